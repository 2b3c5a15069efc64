// The end of every run: no child of loadrun outlives it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <vector>

namespace loadrun {

// Kills and reaps whatever child loadrun still has, adopted ones included, and every process
// `also_alive` names (the members of the server's tree that still run, wherever they are), round
// after round until none is left: a process whose parent is killed becomes loadrun's child, so a
// chain of any depth ends. The last step of a run: each end is handed to `on_end` (pid, wait
// status, usage), so that its owner knows it is gone. Processes that may not be signalled (another
// user's) are left; so are any still there after a long while without progress (stuck in the
// kernel). Returns those left. Each is handed to `before_reap` (its pid) once it ended, while it is
// still a zombie whose /proc/PID files can be read.
std::vector<pid_t> end_all_children(const std::function<void(pid_t, int, const rusage&)>& on_end = {},
                                    const std::function<std::vector<pid_t>()>& also_alive = {},
                                    const std::function<void(pid_t)>& before_reap = {});

}  // namespace loadrun
