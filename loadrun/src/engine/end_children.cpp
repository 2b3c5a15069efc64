#include "engine/end_children.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>
#include <vector>

#include "measure/procfs.hpp"

namespace loadrun {

void end_all_children(const std::function<void(pid_t, int, const rusage&)>& on_end) {
    const auto reap = [&](pid_t wanted, int options) {
        int status = 0;
        rusage usage{};
        pid_t pid;
        while ((pid = ::wait4(wanted, &status, options, &usage)) < 0 && errno == EINTR) {
        }
        if (pid > 0 && on_end) on_end(pid, status, usage);
        return pid;
    };
    // A child that may not be signalled (another user's, behind sudo) is not waited for: it
    // would keep loadrun for as long as it runs.
    std::set<pid_t> unkillable;
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> children = own_child_pids();
        std::erase_if(children, [&](pid_t pid) { return unkillable.contains(pid); });
        if (children.empty()) break;
        for (const pid_t pid : children)
            if (::kill(pid, SIGKILL) != 0 && errno == EPERM) unkillable.insert(pid);
        for (const pid_t pid : children)
            if (!unkillable.contains(pid)) reap(pid, 0);
    }
    while (reap(-1, WNOHANG) > 0) {
    }
}

}  // namespace loadrun
