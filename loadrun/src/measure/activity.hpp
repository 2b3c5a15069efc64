// What the server's threads were doing while its clients waited on it: at every sample each
// thread of the tree is running (state R), waiting on the disk (state D), idle (blocked on input
// that is not there: a read of a connection with nothing unread, an accept with no connection
// waiting, a poll while none of its process's connections has bytes, a join or a wait for a
// child), or blocked in a named system call, read from /proc/PID/task/TID/syscall. Only the
// samples in which at least one client was blocked writing to the server count: those are the
// moments the server kept its clients waiting. The voluntary and involuntary context switches of
// the tree, and how busy its busiest thread was, come from the same reads.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loadgen/sockdiag.hpp"
#include "model/call_kinds.hpp"
#include "model/result.hpp"

namespace loadrun {

// One line of /proc/PID/task/TID/syscall: "running"; the number of the system call a thread is
// blocked in, its six arguments, stack and instruction pointers ("0 0x3 0x7f... ..."); "-1 SP PC"
// for a thread blocked outside any system call (a kernel thread, a page fault); or nothing when
// the file cannot be read (another user's process, one that ended).
struct syscall_line {
    enum class kind { running, blocked, outside, unreadable };
    kind state = kind::unreadable;
    long number = -1;
    std::array<std::uint64_t, 6> args{};
};
syscall_line parse_syscall_line(std::string_view text);

// The x86-64 name of a system call ("read", "clock_nanosleep"), empty for a number it has none.
std::string_view syscall_name(long number);

// What a thread's descriptor is, as far as telling idle from busy needs.
struct descriptor_view {
    enum class kind { unknown, connection, listener, socket, other };
    kind type = kind::unknown;
    std::string name;          // "store connection", "lookup connection"; empty for the others
    std::uint64_t unread = 0;  // bytes unread (a listener: connections waiting to be accepted)
    bool has_bytes() const { return unread > 0; }
};

struct thread_activity {
    std::string what;  // running, idle, disk, page_fault, stopped, or a system call's name
    std::string on;    // the connection a read or accept is on, when known
};

// The classification of one thread at one sample. `state` from its stat line; `fd_of` says what
// a descriptor of its process is; `process_has_bytes` whether any connection its process holds
// has bytes waiting (for the polls, whose descriptors live in the process's memory); `tids` the
// threads of its process (a futex wait on a thread's id is a join). nullopt when nothing can be
// said: the thread ended, or its syscall file could not be read while it slept.
//
// Two futex waits tell more with the thread's history. One without a timeout that the thread was
// already in at an earlier sample, on the same word, without a context switch since, is parked:
// a join (CPython's joins are such locks), a worker waiting for a task. It waits for nothing the
// clients sent: idle. One with a timeout, woken since the last sample, while another thread of
// its process runs, is taking turns with that thread on one lock, as CPython's threads take
// turns on the interpreter lock: what it waits for is CPU work, so it counts as running.
struct classify_inputs {
    char state = '?';
    syscall_line call;
    const std::set<pid_t>* tids = nullptr;
    bool parked = false;           // in this untimed futex wait since an earlier sample, unswitched
    bool switched = false;         // a context switch since the last sample
    bool sibling_running = false;  // another thread of its process in state R at this sample
};
template <typename Fd, typename Poll>
std::optional<thread_activity> classify(const classify_inputs& in, Fd&& fd_of, Poll&& process_has_bytes);

// The connections of the run as the activity needs them: the server's end of each client's
// connection, its bytes unread, and whether its client was found blocked writing at this sample.
struct connection_view {
    std::uint32_t server_inode = 0;
    const char* stream = "";  // "store", "lookup"
    std::uint64_t unread = 0;
    bool client_blocked = false;
};

class activity_sampler {
  public:
    // Reads every thread of `processes` (the tree's live members); the activities count only when
    // one of `connections` has its client blocked.
    void sample(double t_s, const std::vector<pid_t>& processes,
                const std::vector<connection_view>& connections);
    // What wait4 reported for a member loadrun reaped: its context switches, every thread's and
    // its reaped children's, replace what the samples saw of it.
    void add_reaped(pid_t pid, const rusage& usage);
    server_activity summary() const;

    // Each thread's classification at every sample in which a client waited, idle or not: what
    // --profile joins its spans to. Kept only when asked for.
    struct idle_mark {
        double t_s = 0;
        pid_t tid = 0;
        bool idle = false;
    };
    void keep_idle_marks() { keep_marks_ = true; }
    const std::vector<idle_mark>& idle_marks() const { return marks_; }

  private:
    struct thread_seen {
        std::uint64_t ticks = 0;  // user + system
        std::string name;
        std::uint64_t switches = 0;  // its context switches
        bool sched_valid = false;
        std::uint64_t on_cpu_ns = 0, waiting_ns = 0;  // from its schedstat
        // The word of the untimed futex wait it was last seen in, and its switches then.
        std::uint64_t futex_word = 0, futex_switches = 0;
    };
    // Every thread's context switches, from its status file, into live_switches_.
    void count_switches(const std::vector<pid_t>& processes);
    struct switches {
        std::uint64_t voluntary = 0, involuntary = 0;
    };

    descriptor_view descriptor(pid_t pid, std::uint64_t fd, const std::vector<connection_view>& connections);
    bool process_has_bytes(pid_t pid, const std::vector<connection_view>& connections);

    std::map<std::pair<std::string, std::string>, int> counts_;
    int samples_ = 0, waiting_samples_ = 0, thread_samples_ = 0, unreadable_ = 0;
    std::optional<double> last_t_s_;
    std::map<pid_t, thread_seen> threads_;       // by thread id, as of the last waiting sample
    bool last_waiting_ = false;                  // whether the last sample was one
    std::map<pid_t, std::uint64_t> busy_ticks_;  // per thread, over the waiting intervals
    std::map<pid_t, std::string> names_;
    double waiting_span_s_ = 0;
    std::uint64_t running_on_cpu_ns_ = 0, running_waiting_ns_ = 0;
    std::map<pid_t, switches> live_switches_;  // per process: its threads' sums at the last sample
    switches reaped_switches_;
    bool any_switches_ = false;
    loadgen::socket_query query_;
    std::map<pid_t, std::optional<bool>> has_bytes_cache_;  // per sample
    bool keep_marks_ = false;
    std::vector<idle_mark> marks_;
};

// --- template definition ---

template <typename Fd, typename Poll>
std::optional<thread_activity> classify(const classify_inputs& in, Fd&& fd_of, Poll&& process_has_bytes) {
    switch (in.state) {
        case 'R':
            return thread_activity{"running", {}};
        case 'D':
            return thread_activity{"disk", {}};
        case 'Z':
        case 'X':
        case 'x':
            return std::nullopt;
        case 'T':
        case 't':
            return thread_activity{"stopped", {}};
        default:
            break;
    }
    switch (in.call.state) {
        case syscall_line::kind::running:
            return thread_activity{"running", {}};  // woke between the two reads
        case syscall_line::kind::outside:
            return thread_activity{"page_fault", {}};
        case syscall_line::kind::unreadable:
            return std::nullopt;
        case syscall_line::kind::blocked:
            break;
    }
    const std::string_view name = syscall_name(in.call.number);
    std::string what = name.empty() ? "syscall_" + std::to_string(in.call.number) : std::string(name);
    const auto& a = in.call.args;
    if (name == "read" || name == "readv" || name == "recvfrom" || name == "recvmsg" || name == "recvmmsg" ||
        name == "accept" || name == "accept4") {
        const descriptor_view d = fd_of(a[0]);
        const bool socket = d.type == descriptor_view::kind::connection ||
                            d.type == descriptor_view::kind::listener ||
                            d.type == descriptor_view::kind::socket;
        // Blocked with nothing to read: the server waits for its clients, not they for it.
        if (socket && !d.has_bytes()) return thread_activity{"idle", {}};
        return thread_activity{what, d.name};
    }
    if (name == "poll" || name == "ppoll" || name == "select" || name == "pselect6" || name == "epoll_wait" ||
        name == "epoll_pwait" || name == "epoll_pwait2") {
        if (!process_has_bytes()) return thread_activity{"idle", {}};
        return thread_activity{what, {}};
    }
    if (name == "wait4" || name == "waitid") return thread_activity{"idle", {}};
    if (name == "futex") {
        // pthread_join waits on the joined thread's id word with that id as the value.
        constexpr std::uint64_t COMMAND_MASK = 0x7f;  // without FUTEX_PRIVATE_FLAG, FUTEX_CLOCK_REALTIME
        const std::uint64_t command = a[1] & COMMAND_MASK;
        const bool wait = command == 0 || command == 9;  // FUTEX_WAIT, FUTEX_WAIT_BITSET
        if (wait && in.tids != nullptr && a[2] != 0 && in.tids->contains(static_cast<pid_t>(a[2])))
            return thread_activity{"idle", {}};
        const bool timed = a[3] != 0;
        if (wait && !timed && in.parked) return thread_activity{"idle", {}};
        if (wait && timed && in.switched && in.sibling_running) return thread_activity{"running", {}};
    }
    return thread_activity{what, {}};
}

}  // namespace loadrun
