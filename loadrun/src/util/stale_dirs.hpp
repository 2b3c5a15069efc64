// The folders an invocation keeps its run directories in ("loadrun-XXXXXX" in $TMPDIR) are
// removed at its end; one killed outright (SIGKILL, the machine's memory running out) cannot.
// Each folder therefore names the process it belongs to, and a later invocation removes the
// folders of invocations that are gone. A folder kept with --keep names none and stays.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace loadrun {

// Writes into `dir` which process it belongs to: the pid and the start time of `owner`.
void mark_owner(const std::string& dir, pid_t owner);

// Takes the mark away: the folder is then never removed by another invocation.
void unmark_owner(const std::string& dir);

// Removes each "loadrun-XXXXXX" folder directly in `root` that belongs to this user and whose
// mark names a process that no longer runs (no such pid, or one started at another time).
// Returns the folders removed.
std::vector<std::string> remove_stale_dirs(const std::string& root);

}  // namespace loadrun
