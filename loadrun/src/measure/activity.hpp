// What the server's threads were doing while its clients waited on it: at every sample each
// thread of the tree is running (state R), waiting on the disk (state D), idle (blocked on input
// that is not there: a read of a connection with nothing unread, an accept with no connection
// waiting, a poll while none of its process's connections has bytes, a join or a wait for a
// child), parked (in a futex wait it was already in, while its process leaves a full connection
// unread), or blocked in a named system call, read from /proc/PID/task/TID/syscall. Only the
// samples in which at least one client was blocked writing to the server count: those are the
// moments the server kept its clients waiting.
//
// A runtime's own threads (Go's sysmon, the idle workers of Node.js or the JVM) sleep and park
// whatever the clients do, and are housekeeping, shown apart. They are told by what they are: every
// wait of a Go program's threads (its goroutines park without a system call, and a thread waits
// only when the scheduler has nothing for it), a thread the runtime named (the JVM's); and by
// their behaviour: the threads are also read, less often, while no client waits, and a thread
// that waits there as it waits while clients wait is housekeeping. A thread parked while its
// process leaves a full connection unread is the server's own, never housekeeping. Three
// figures do not depend on what a runtime shows of its threads: whether a process held a full
// connection that none of its threads ran or read (parked), how many futex waiters shared a word
// while another thread ran (contended), and the read and write calls the kernel counted for the
// tree (/proc/PID/io). The context switches of the tree, and how busy its busiest thread was,
// come from the same reads.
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
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loadgen/sockdiag.hpp"
#include "measure/procfs.hpp"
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

// The name of a system call of this machine's architecture ("read", "clock_nanosleep"), as
// libseccomp knows it; empty for a number it has none.
std::string_view syscall_name(long number);

// Whether the executable at `path` is a Go program: its ELF file has Go's build information
// (.go.buildinfo) or build-id note (.note.go.buildid), which every Go linker writes. Its threads
// are the runtime's: the goroutines' waits (a mutex, a channel, time.Sleep, input) park
// goroutines, not threads, and a thread waits in a futex, a sleep or epoll only when the runtime
// has nothing for it (an idle P, sysmon, the network poller).
bool go_executable(const char* path);

// What a thread's descriptor is, as far as telling idle from busy needs.
struct descriptor_view {
    enum class kind { unknown, connection, listener, socket, other };
    kind type = kind::unknown;
    std::string name;          // "store connection", "lookup connection"; empty for the others
    std::uint64_t unread = 0;  // bytes unread (a listener: connections waiting to be accepted)
    bool has_bytes() const { return unread > 0; }
};

struct thread_activity {
    std::string what;     // running, idle, disk, page_fault, stopped, or a system call's name
    std::string on;       // the connection a read or accept is on, when known
    bool parked = false;  // idle as a futex wait it was already in (not a join)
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
    // The interval the samples are asked to come at (--sample-interval), against which the
    // summary holds the interval they kept.
    void set_interval(double seconds) { asked_interval_s_ = seconds; }
    // What wait4 reported for a member loadrun reaped: its context switches, every thread's and
    // its reaped children's, replace what the samples saw of it.
    void add_reaped(pid_t pid, const rusage& usage);
    // Reads the calls of member `pid` once more as it ended, before loadrun reaps it (a zombie's
    // /proc/PID/io holds them to its end), so that add_reaped counts what it did after its last
    // sample too; one born since then is counted whole.
    void read_ended(pid_t pid);
    // Once loadrun has reaped what it could of the tree: the calls summed again over the members,
    // with the last figures of those it reaped, as a sample would sum them.
    void count_calls_at_end();
    server_activity summary() const;

    // While no client waits, the threads are read at one sample in this many (and at the first):
    // enough to know a runtime's housekeeping, a small part of the cost of a waiting sample.
    static constexpr int QUIET_EVERY = 5;

    // Each thread at every sample in which a client waited, left out of the busy time or not:
    // what --profile joins its spans to. Kept only when asked for. Left out is what the busy
    // shares leave out, idle or the runtime's housekeeping; housekeeping is known only once every
    // quiet sample is in, so the marks are told at the end.
    struct idle_mark {
        double t_s = 0;
        pid_t tid = 0;
        bool idle = false;
    };
    void keep_idle_marks() { keep_marks_ = true; }
    std::vector<idle_mark> idle_marks() const;

  private:
    // One thread's samples of one kind: what it was found in (`call`: the system call or state,
    // before idle or parked were told; `word`: a futex wait's word) and what that was taken for.
    struct thread_key {
        std::string call;
        std::uint64_t word = 0;
        std::string what, on;
        bool contended = false;
        bool one_of_many = false;     // its process had other threads
        bool serves = false;          // an epoll wait on a set that holds a client's connection or a listener
        bool runtime_thread = false;  // named as a runtime names its own threads (the JVM's)
        bool operator<(const thread_key& o) const {
            return std::tie(call, word, what, on, contended, one_of_many, serves, runtime_thread) <
                   std::tie(o.call, o.word, o.what, o.on, o.contended, o.one_of_many, o.serves,
                            o.runtime_thread);
        }
    };
    // One sample: the counts of the tree's calls and switches, then its threads, read closely
    // while a client waits and now and then while none does.
    void sample_once(double t_s, const std::vector<pid_t>& processes,
                     const std::vector<connection_view>& connections, int& threads_read);
    // Reads the threads of `processes` while no client waits, for the housekeeping.
    void sample_quiet(const std::vector<pid_t>& processes, const std::vector<connection_view>& connections);
    // The read and write calls of every live member, from its /proc/PID/io.
    void count_calls(const std::vector<pid_t>& processes);
    // Whether a thread's waits of one kind are housekeeping: it waits so when no client waits.
    bool housekeeping(pid_t pid, pid_t tid, const thread_key& key) const;
    struct thread_seen {
        std::uint64_t ticks = 0;  // user + system
        std::string name;
        std::uint64_t switches = 0;  // its context switches
        bool sched_valid = false;
        std::uint64_t on_cpu_ns = 0, waiting_ns = 0;  // from its schedstat
        // The word of the untimed futex wait it was last seen in, and its switches then.
        std::uint64_t futex_word = 0, futex_switches = 0;
    };
    // A sample in which a client waited, as its processes are read one by one: every thread as
    // now seen (threads_ once all are read), and whether a process was found parked yet.
    struct waiting_sample {
        double t_s = 0;
        bool interval_waited = false;  // the sample before was one in which a client waited too
        const std::vector<connection_view>& connections;
        std::map<pid_t, thread_seen> now;
        bool any_parked = false;
    };
    struct read_thread {
        pid_t tid = 0;
        proc_stat stat;
        classify_inputs in;
    };
    struct classified {
        pid_t tid = 0;
        thread_key key;
        bool parked = false;
    };
    // A process's threads as classified, whether one of them runs, waits on the disk or reads a
    // connection (`working`), and the connections they read.
    struct process_found {
        std::vector<classified> threads;
        bool working = false;
        std::set<std::string> read_on;
    };
    // Reads and counts every thread of `pid` while a client waits; gives the threads read.
    int sample_waiting_process(waiting_sample& sample, pid_t pid);
    // Whether `pid` runs a Go program, looked at once per process.
    void note_go_program(pid_t pid);
    // Each thread's stat line and schedstat: its CPU over the interval, its time waiting for a
    // processor while it ran; the threads that ended meanwhile are left out.
    std::vector<read_thread> read_thread_stats(waiting_sample& sample, pid_t pid,
                                               const std::set<pid_t>& tids);
    // The system call each waiting thread is in, and how long it was in a futex wait; gives the
    // number of lock waiters on each futex word.
    std::map<std::uint64_t, int> read_thread_calls(waiting_sample& sample, pid_t pid,
                                                   const std::set<pid_t>& tids, int running,
                                                   std::vector<read_thread>& read);
    // What each thread was doing, by what it was found in and what its descriptors are.
    process_found classify_threads(waiting_sample& sample, pid_t pid, const std::set<pid_t>& tids,
                                   int running, const std::vector<read_thread>& read,
                                   const std::map<std::uint64_t, int>& futex_waiters);
    // The fullest connection a waiting client has to `pid` that none of its threads reads, near
    // the most seen unread on it: what a parked reader leaves; nullptr when none.
    const connection_view* parked_connection(pid_t pid, const std::set<std::string>& read_on,
                                             const std::vector<connection_view>& connections);
    // Every thread's context switches, from its status file, into live_switches_.
    void count_switches(const std::vector<pid_t>& processes);
    struct switches {
        std::uint64_t voluntary = 0, involuntary = 0;
    };

    descriptor_view descriptor(pid_t pid, std::uint64_t fd, const std::vector<connection_view>& connections);
    bool process_has_bytes(pid_t pid, const std::vector<connection_view>& connections);
    // Whether the epoll set `epfd` of process `pid` watches a client's connection or a listener:
    // the set of the server's own loop, whatever its runtime (/proc/PID/fdinfo/EPFD).
    bool epoll_serves(pid_t pid, std::uint64_t epfd, const std::vector<connection_view>& connections);
    // Whether process `pid` holds the server's end `inode` of a client's connection.
    bool holds(pid_t pid, std::uint32_t inode);
    std::map<std::pair<pid_t, std::uint32_t>, bool> holds_;

    // Per process and thread, while clients waited.
    std::map<std::pair<pid_t, pid_t>, std::map<thread_key, int>> counts_;
    // Per thread, while no client waited: its calls and how many quiet samples read it; per
    // process, the futex words its threads waited on then (a runtime's idle workers share one).
    std::map<pid_t, std::map<std::string, int>> quiet_;
    std::map<pid_t, int> quiet_reads_;
    std::map<pid_t, std::set<std::uint64_t>> quiet_words_;
    // Per process, the futex words several of its threads waited on while another ran.
    std::map<pid_t, std::set<std::uint64_t>> contended_cells_;
    int samples_ = 0, waiting_samples_ = 0, thread_samples_ = 0, unreadable_ = 0;
    int quiet_samples_ = 0, not_waiting_ = 0;
    // Parked: waiting samples in which a process held a full connection that none of its threads
    // ran or read; by connection, and the unread bytes summed over them.
    int parked_samples_ = 0;
    std::map<std::string, int> parked_on_;
    double parked_unread_sum_ = 0;
    std::map<std::uint32_t, std::uint64_t> most_unread_;  // by the server's end of a connection
    // /proc/PID/io per live member as last read, and the last figures of those loadrun reaped.
    struct io_calls {
        std::uint64_t read_calls = 0, write_calls = 0, read_bytes = 0, write_bytes = 0;
    };
    // A process's /proc/PID/io; nullopt when it cannot be read (gone, another user's).
    static std::optional<io_calls> calls_of(const proc_file& file);
    std::map<pid_t, io_calls> live_io_;
    std::map<pid_t, proc_file> io_files_;
    io_calls reaped_io_, most_io_;
    io_calls listening_io_;  // as the first sample found them: once it listened, before any client
    bool any_io_ = false;
    std::optional<double> last_t_s_;
    // The samples' pace: the interval asked for, the first and last sample after the one taken
    // at set-up (at 0) and how many, the most threads read at one, and the time the samples took.
    double asked_interval_s_ = 0;
    std::optional<double> first_paced_t_s_;
    double last_paced_t_s_ = 0;
    int paced_samples_ = 0, most_threads_read_ = 0;
    double reading_s_ = 0;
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
    std::map<pid_t, std::optional<bool>> has_bytes_cache_;          // per sample
    std::map<std::pair<pid_t, std::uint64_t>, bool> serves_cache_;  // per sample
    // The processes of the tree that run a Go program (its executable's build information), and
    // every process looked at.
    std::set<pid_t> go_;
    std::map<pid_t, bool> go_known_;
    bool keep_marks_ = false;
    // A mark as sampled: its thread and what it was found in, a key of counts_ (whose nodes stay;
    // the sampler is never copied, as its socket query is not).
    struct kept_mark {
        double t_s = 0;
        pid_t pid = 0, tid = 0;
        const thread_key* key = nullptr;
    };
    std::vector<kept_mark> marks_;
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
    if (is_poll_call(name)) {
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
        if (wait && !timed && in.parked) return thread_activity{"idle", {}, true};
        if (wait && timed && in.switched && in.sibling_running) return thread_activity{"running", {}};
    }
    return thread_activity{what, {}};
}

}  // namespace loadrun
