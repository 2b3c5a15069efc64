#include "engine/end_children.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "measure/procfs.hpp"
#include "util/child.hpp"

namespace loadrun {

namespace {

// The same processes still there after SIGKILL for this long are stuck in the kernel (an
// uninterruptible wait): loadrun does not wait for ever on them.
constexpr std::chrono::seconds STUCK_LIMIT{10};

}  // namespace

std::vector<pid_t> end_all_children(const std::function<void(pid_t, int, const rusage&)>& on_end,
                                    const std::function<std::vector<pid_t>()>& also_alive,
                                    const std::function<void(pid_t)>& before_reap) {
    const auto reap = [&](pid_t wanted, bool wait) {
        return reap_child(
            wanted, wait,
            [&](pid_t pid) {
                if (before_reap) before_reap(pid);
            },
            [&](pid_t pid, int status, const rusage& usage) {
                if (on_end) on_end(pid, status, usage);
            });
    };
    // A child that may not be signalled (another user's, behind sudo) is not waited for: it
    // would keep loadrun for as long as it runs.
    std::set<pid_t> unkillable;
    std::set<pid_t> last;
    auto progress_at = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<pid_t> children = own_child_pids();
        std::set<pid_t> alive(children.begin(), children.end());
        if (also_alive)
            for (const pid_t pid : also_alive()) alive.insert(pid);
        std::erase_if(alive, [&](pid_t pid) { return unkillable.contains(pid); });
        if (alive.empty()) break;
        const auto now = std::chrono::steady_clock::now();
        if (alive != last) {
            last = alive;
            progress_at = now;
        } else if (now - progress_at > STUCK_LIMIT) {
            return {alive.begin(), alive.end()};
        }
        for (const pid_t pid : alive)
            if (::kill(pid, SIGKILL) != 0 && errno == EPERM) unkillable.insert(pid);
        bool reaped = false;
        for (const pid_t pid : children)
            if (!unkillable.contains(pid)) reaped = reap(pid, true) > 0 || reaped;
        // Only others' children were left: they end by themselves, and their orphans come here.
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (reap(-1, false) > 0) {
    }
    return {unkillable.begin(), unkillable.end()};
}

}  // namespace loadrun
