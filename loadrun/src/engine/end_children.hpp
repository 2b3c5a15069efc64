// The end of every run: no child of loadrun outlives it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>

namespace loadrun {

// Kills and reaps whatever child loadrun still has, adopted ones included. The last step of a run:
// each end is handed to `on_end` (pid, wait status, usage), so that its owner knows it is gone.
void end_all_children(const std::function<void(pid_t, int, const rusage&)>& on_end = {});

}  // namespace loadrun
