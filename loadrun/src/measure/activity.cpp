#include "measure/activity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "measure/procfs.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// The x86-64 system call numbers, 0 to 450, as the kernel's unistd_64.h has them; {} where the
// number is unused.
// clang-format off
constexpr std::string_view SYSCALL_NAMES[] = {
    "read", "write", "open", "close", "stat", "fstat", "lstat", "poll", "lseek", "mmap", "mprotect", "munmap",
    "brk", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "ioctl", "pread64", "pwrite64", "readv",
    "writev", "access", "pipe", "select", "sched_yield", "mremap", "msync", "mincore", "madvise", "shmget",
    "shmat", "shmctl", "dup", "dup2", "pause", "nanosleep", "getitimer", "alarm", "setitimer", "getpid",
    "sendfile", "socket", "connect", "accept", "sendto", "recvfrom", "sendmsg", "recvmsg", "shutdown", "bind",
    "listen", "getsockname", "getpeername", "socketpair", "setsockopt", "getsockopt", "clone", "fork",
    "vfork", "execve", "exit", "wait4", "kill", "uname", "semget", "semop", "semctl", "shmdt", "msgget",
    "msgsnd", "msgrcv", "msgctl", "fcntl", "flock", "fsync", "fdatasync", "truncate", "ftruncate", "getdents",
    "getcwd", "chdir", "fchdir", "rename", "mkdir", "rmdir", "creat", "link", "unlink", "symlink", "readlink",
    "chmod", "fchmod", "chown", "fchown", "lchown", "umask", "gettimeofday", "getrlimit", "getrusage",
    "sysinfo", "times", "ptrace", "getuid", "syslog", "getgid", "setuid", "setgid", "geteuid", "getegid",
    "setpgid", "getppid", "getpgrp", "setsid", "setreuid", "setregid", "getgroups", "setgroups", "setresuid",
    "getresuid", "setresgid", "getresgid", "getpgid", "setfsuid", "setfsgid", "getsid", "capget", "capset",
    "rt_sigpending", "rt_sigtimedwait", "rt_sigqueueinfo", "rt_sigsuspend", "sigaltstack", "utime", "mknod",
    "uselib", "personality", "ustat", "statfs", "fstatfs", "sysfs", "getpriority", "setpriority",
    "sched_setparam", "sched_getparam", "sched_setscheduler", "sched_getscheduler", "sched_get_priority_max",
    "sched_get_priority_min", "sched_rr_get_interval", "mlock", "munlock", "mlockall", "munlockall",
    "vhangup", "modify_ldt", "pivot_root", "_sysctl", "prctl", "arch_prctl", "adjtimex", "setrlimit",
    "chroot", "sync", "acct", "settimeofday", "mount", "umount2", "swapon", "swapoff", "reboot",
    "sethostname", "setdomainname", "iopl", "ioperm", "create_module", "init_module", "delete_module",
    "get_kernel_syms", "query_module", "quotactl", "nfsservctl", "getpmsg", "putpmsg", "afs_syscall",
    "tuxcall", "security", "gettid", "readahead", "setxattr", "lsetxattr", "fsetxattr", "getxattr",
    "lgetxattr", "fgetxattr", "listxattr", "llistxattr", "flistxattr", "removexattr", "lremovexattr",
    "fremovexattr", "tkill", "time", "futex", "sched_setaffinity", "sched_getaffinity", "set_thread_area",
    "io_setup", "io_destroy", "io_getevents", "io_submit", "io_cancel", "get_thread_area", "lookup_dcookie",
    "epoll_create", "epoll_ctl_old", "epoll_wait_old", "remap_file_pages", "getdents64", "set_tid_address",
    "restart_syscall", "semtimedop", "fadvise64", "timer_create", "timer_settime", "timer_gettime",
    "timer_getoverrun", "timer_delete", "clock_settime", "clock_gettime", "clock_getres", "clock_nanosleep",
    "exit_group", "epoll_wait", "epoll_ctl", "tgkill", "utimes", "vserver", "mbind", "set_mempolicy",
    "get_mempolicy", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr",
    "kexec_load", "waitid", "add_key", "request_key", "keyctl", "ioprio_set", "ioprio_get", "inotify_init",
    "inotify_add_watch", "inotify_rm_watch", "migrate_pages", "openat", "mkdirat", "mknodat", "fchownat",
    "futimesat", "newfstatat", "unlinkat", "renameat", "linkat", "symlinkat", "readlinkat", "fchmodat",
    "faccessat", "pselect6", "ppoll", "unshare", "set_robust_list", "get_robust_list", "splice", "tee",
    "sync_file_range", "vmsplice", "move_pages", "utimensat", "epoll_pwait", "signalfd", "timerfd_create",
    "eventfd", "fallocate", "timerfd_settime", "timerfd_gettime", "accept4", "signalfd4", "eventfd2",
    "epoll_create1", "dup3", "pipe2", "inotify_init1", "preadv", "pwritev", "rt_tgsigqueueinfo",
    "perf_event_open", "recvmmsg", "fanotify_init", "fanotify_mark", "prlimit64", "name_to_handle_at",
    "open_by_handle_at", "clock_adjtime", "syncfs", "sendmmsg", "setns", "getcpu", "process_vm_readv",
    "process_vm_writev", "kcmp", "finit_module", "sched_setattr", "sched_getattr", "renameat2", "seccomp",
    "getrandom", "memfd_create", "kexec_file_load", "bpf", "execveat", "userfaultfd", "membarrier", "mlock2",
    "copy_file_range", "preadv2", "pwritev2", "pkey_mprotect", "pkey_alloc", "pkey_free", "statx",
    "io_pgetevents", "rseq", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, "pidfd_send_signal", "io_uring_setup",
    "io_uring_enter", "io_uring_register", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount",
    "fspick", "pidfd_open", "clone3", "close_range", "openat2", "pidfd_getfd", "faccessat2",
    "process_madvise", "epoll_pwait2", "mount_setattr", "quotactl_fd", "landlock_create_ruleset",
    "landlock_add_rule", "landlock_restrict_self", "memfd_secret", "process_mrelease", "futex_waitv",
    "set_mempolicy_home_node",
};
// clang-format on

bool take_word(std::string_view& text, std::string_view& word) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    if (text.empty()) return false;
    const auto end = std::min(text.find_first_of(" \n"), text.size());
    word = text.substr(0, end);
    text.remove_prefix(end);
    return true;
}

// "0x7ffd..." as the kernel prints an argument.
bool hex_number(std::string_view word, std::uint64_t& value) {
    if (!word.starts_with("0x")) return false;
    word.remove_prefix(2);
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    return ec == std::errc() && end == word.data() + word.size();
}

std::uint64_t status_number(std::string_view status, std::string_view key) {
    const auto at = status.find(key);
    if (at == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    const char* first = status.data() + at + key.size();
    (void)std::from_chars(first, status.data() + status.size(), value);
    return value;
}

// The thread ids of a process, from /proc/PID/task.
std::set<pid_t> threads_of(pid_t pid) {
    std::set<pid_t> tids;
    std::array<char, 48> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/task", static_cast<int>(pid));
    DIR* listing = ::opendir(path.data());
    if (listing == nullptr) return tids;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        pid_t tid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
        if (ec == std::errc() && end == name.data() + name.size()) tids.insert(tid);
    }
    ::closedir(listing);
    return tids;
}

// A thread's schedstat: its time on a processor and waiting for one (ns), and the times it was put
// on one, a count of its context switches. `valid` is false on a kernel without schedstat.
struct sched_times {
    bool valid = false;
    std::uint64_t on_cpu_ns = 0, waiting_ns = 0, switches = 0;
};

sched_times sched_of(pid_t pid, pid_t tid) {
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/schedstat", static_cast<int>(pid),
                        static_cast<int>(tid));
    std::array<char, 128> text{};
    std::string_view sched(text.data(), read_small_file(path.data(), text));
    sched_times times;
    std::array<std::uint64_t*, 3> fields{&times.on_cpu_ns, &times.waiting_ns, &times.switches};
    std::string_view word;
    for (std::uint64_t* field : fields) {
        if (!take_word(sched, word)) return times;
        if (std::from_chars(word.data(), word.data() + word.size(), *field).ec != std::errc()) return times;
    }
    times.valid = true;
    return times;
}

// Its two counts of context switches from its status file, where there is no schedstat.
std::uint64_t status_switches_of(pid_t pid, pid_t tid) {
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/status", static_cast<int>(pid),
                        static_cast<int>(tid));
    std::array<char, 2048> text{};
    const std::string_view status(text.data(), read_small_file(path.data(), text));
    return status_number(status, "\nvoluntary_ctxt_switches:\t") +
           status_number(status, "\nnonvoluntary_ctxt_switches:\t");
}

// The name between the parentheses of a stat line.
std::string comm_of(std::string_view stat) {
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    return std::string(stat.substr(open + 1, close - open - 1));
}

}  // namespace

syscall_line parse_syscall_line(std::string_view text) {
    syscall_line line;
    std::string_view word;
    if (!take_word(text, word)) return line;  // unreadable
    if (word == "running") {
        line.state = syscall_line::kind::running;
        return line;
    }
    long number = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (ec != std::errc() || end != word.data() + word.size() || number < -1) return line;
    if (number == -1) {
        line.state = syscall_line::kind::outside;
        return line;
    }
    // Six arguments, then the stack and instruction pointers.
    std::array<std::uint64_t, 6> args{};
    for (auto& arg : args) {
        if (!take_word(text, word) || !hex_number(word, arg)) return line;
    }
    for (int pointer = 0; pointer < 2; ++pointer) {
        std::uint64_t ignored = 0;
        if (!take_word(text, word) || !hex_number(word, ignored)) return line;
    }
    line.state = syscall_line::kind::blocked;
    line.number = number;
    line.args = args;
    return line;
}

std::string_view syscall_name(long number) {
    if (number < 0 || static_cast<std::size_t>(number) >= std::size(SYSCALL_NAMES)) return {};
    return SYSCALL_NAMES[number];
}

descriptor_view activity_sampler::descriptor(pid_t pid, std::uint64_t fd,
                                             const std::vector<connection_view>& connections) {
    descriptor_view d;
    std::array<char, 64> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/fd/%llu", static_cast<int>(pid),
                        static_cast<unsigned long long>(fd));
    std::array<char, 128> target{};
    const ssize_t length = ::readlink(path.data(), target.data(), target.size() - 1);
    if (length <= 0) return d;
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    constexpr std::string_view SOCKET = "socket:[";
    if (!link.starts_with(SOCKET)) {
        d.type = descriptor_view::kind::other;
        return d;
    }
    std::uint32_t inode = 0;
    (void)std::from_chars(link.data() + SOCKET.size(), link.data() + link.size(), inode);
    for (const connection_view& c : connections)
        if (c.server_inode == inode && inode != 0) {
            d.type = descriptor_view::kind::connection;
            d.name = std::string(c.stream) + " connection";
            d.unread = c.unread;
            return d;
        }
    std::string error;
    const auto socket = query_.find(inode, error);
    if (!socket || !socket->has_queues) return d;  // not a Unix socket: say nothing of it
    d.type = socket->listening() ? descriptor_view::kind::listener : descriptor_view::kind::socket;
    d.unread = socket->receive_queue;
    return d;
}

bool activity_sampler::process_has_bytes(pid_t pid, const std::vector<connection_view>& connections) {
    auto& known = has_bytes_cache_[pid];
    if (!known) {
        bool any = false;
        const auto inodes = loadgen::socket_inodes_of(pid);
        for (const connection_view& c : connections)
            if (c.unread > 0 && std::find(inodes.begin(), inodes.end(), c.server_inode) != inodes.end())
                any = true;
        known = any;
    }
    return *known;
}

void activity_sampler::count_switches(const std::vector<pid_t>& processes) {
    std::map<pid_t, switches> live;
    std::array<char, 64> path{};
    for (const pid_t pid : processes) {
        switches& sum = live[pid];
        for (const pid_t tid : threads_of(pid)) {
            (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/status", static_cast<int>(pid),
                                static_cast<int>(tid));
            std::array<char, 2048> text{};
            const std::string_view status(text.data(), read_small_file(path.data(), text));
            if (status.empty()) continue;
            sum.voluntary += status_number(status, "\nvoluntary_ctxt_switches:\t");
            sum.involuntary += status_number(status, "\nnonvoluntary_ctxt_switches:\t");
            any_switches_ = true;
        }
    }
    live_switches_ = std::move(live);
}

void activity_sampler::sample(double t_s, const std::vector<pid_t>& processes,
                              const std::vector<connection_view>& connections) {
    // The totals of context switches matter only for processes loadrun does not reap (the rusage
    // of those it reaps has them whole, every thread's and every reaped child's): every 50
    // samples, 5 s at the default interval, is enough.
    constexpr int SWITCHES_EVERY = 50;
    if (samples_ % SWITCHES_EVERY == 0) count_switches(processes);
    ++samples_;
    const bool waiting =
        std::any_of(connections.begin(), connections.end(), [](const auto& c) { return c.client_blocked; });
    const double interval = last_t_s_ ? t_s - *last_t_s_ : 0.0;
    last_t_s_ = t_s;
    const bool interval_waited = waiting && last_waiting_;
    last_waiting_ = waiting;
    // While no client waits, nothing of the threads is read: a server that keeps up costs nothing.
    if (!waiting) return;
    ++waiting_samples_;
    if (interval_waited) waiting_span_s_ += interval;
    has_bytes_cache_.clear();
    std::map<pid_t, thread_seen> now;
    struct read_thread {
        pid_t tid = 0;
        proc_stat stat;
    };
    std::array<char, 64> path{};
    for (const pid_t pid : processes) {
        const std::set<pid_t> tids = threads_of(pid);
        std::vector<read_thread> read;
        int running = 0;
        for (const pid_t tid : tids) {
            (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/stat", static_cast<int>(pid),
                                static_cast<int>(tid));
            std::array<char, 1024> stat_text{};
            const std::string_view stat_line(stat_text.data(), read_small_file(path.data(), stat_text));
            const auto stat = parse_proc_stat(stat_line);
            if (!stat) continue;  // ended meanwhile
            thread_seen& seen = now[tid];
            seen.ticks = stat->utime + stat->stime;
            seen.name = comm_of(stat_line);
            const auto before = threads_.find(tid);
            if (before != threads_.end()) {
                seen.futex_word = before->second.futex_word;
                seen.futex_switches = before->second.futex_switches;
            }
            if (interval_waited && before != threads_.end() && seen.ticks >= before->second.ticks) {
                busy_ticks_[tid] += seen.ticks - before->second.ticks;
                names_[tid] = seen.name;
            }
            const sched_times sched = sched_of(pid, tid);
            seen.sched_valid = sched.valid;
            seen.on_cpu_ns = sched.on_cpu_ns;
            seen.waiting_ns = sched.waiting_ns;
            seen.switches = sched.valid                ? sched.switches
                            : before != threads_.end() ? before->second.switches
                                                       : 0;
            // How much of its runnable time over the interval a thread found running spent waiting
            // for a processor rather than on one.
            if (stat->state == 'R' && interval_waited && sched.valid && before != threads_.end() &&
                before->second.sched_valid && sched.on_cpu_ns >= before->second.on_cpu_ns &&
                sched.waiting_ns >= before->second.waiting_ns) {
                running_on_cpu_ns_ += sched.on_cpu_ns - before->second.on_cpu_ns;
                running_waiting_ns_ += sched.waiting_ns - before->second.waiting_ns;
            }
            if (stat->state == 'R') ++running;
            read.push_back({tid, *stat});
        }
        for (const read_thread& r : read) {
            thread_seen& seen = now[r.tid];
            classify_inputs in;
            in.state = r.stat.state;
            in.tids = &tids;
            in.sibling_running = running - (r.stat.state == 'R' ? 1 : 0) > 0;
            // The system call of a thread that runs or waits on the disk says nothing more.
            if (in.state != 'R' && in.state != 'D') {
                (void)std::snprintf(path.data(), path.size(), "/proc/%d/task/%d/syscall",
                                    static_cast<int>(pid), static_cast<int>(r.tid));
                std::array<char, 256> call_text{};
                in.call = parse_syscall_line(
                    std::string_view(call_text.data(), read_small_file(path.data(), call_text)));
                const bool futex =
                    in.call.state == syscall_line::kind::blocked && syscall_name(in.call.number) == "futex";
                // Only a futex wait needs the thread's switches: since when it was last read.
                if (futex) {
                    const auto before = threads_.find(r.tid);
                    if (!seen.sched_valid) seen.switches = status_switches_of(pid, r.tid);
                    in.switched = before == threads_.end() || seen.switches != before->second.switches;
                }
                const bool untimed_futex = futex && in.call.args[3] == 0;
                if (untimed_futex) {
                    in.parked = seen.futex_word == in.call.args[0] && seen.futex_switches == seen.switches;
                    seen.futex_word = in.call.args[0];
                    seen.futex_switches = seen.switches;
                } else {
                    seen.futex_word = 0;
                }
            }
            const auto activity = classify(
                in, [&](std::uint64_t fd) { return descriptor(pid, fd, connections); },
                [&] { return process_has_bytes(pid, connections); });
            if (!activity) {
                if (!r.stat.ended()) ++unreadable_;
                continue;
            }
            ++thread_samples_;
            ++counts_[{activity->what, activity->on}];
            if (keep_marks_) marks_.push_back({t_s, r.tid, activity->what == "idle"});
        }
    }
    threads_ = std::move(now);
}

void activity_sampler::add_reaped(pid_t pid, const rusage& usage) {
    reaped_switches_.voluntary += static_cast<std::uint64_t>(std::max(0L, usage.ru_nvcsw));
    reaped_switches_.involuntary += static_cast<std::uint64_t>(std::max(0L, usage.ru_nivcsw));
    any_switches_ = true;
    // Every thread of it and its reaped children are in the rusage now.
    live_switches_.erase(pid);
}

server_activity activity_sampler::summary() const {
    server_activity a;
    a.measured = samples_ > 0;
    a.samples = samples_;
    a.waiting_samples = waiting_samples_;
    a.thread_samples = thread_samples_;
    a.unreadable_thread_samples = unreadable_;
    for (const auto& [key, count] : counts_)
        a.while_waiting.push_back({key.first, key.second, count,
                                   thread_samples_ > 0 ? static_cast<double>(count) / thread_samples_ : 0});
    std::stable_sort(a.while_waiting.begin(), a.while_waiting.end(),
                     [](const auto& x, const auto& y) { return x.thread_samples > y.thread_samples; });
    a.switches_measured = any_switches_;
    a.voluntary_switches = reaped_switches_.voluntary;
    a.involuntary_switches = reaped_switches_.involuntary;
    for (const auto& [pid, sum] : live_switches_) {
        a.voluntary_switches += sum.voluntary;
        a.involuntary_switches += sum.involuntary;
    }
    a.waiting_span_s = waiting_span_s_;
    if (running_on_cpu_ns_ + running_waiting_ns_ > 0)
        a.running_waiting_for_cpu = static_cast<double>(running_waiting_ns_) /
                                    static_cast<double>(running_on_cpu_ns_ + running_waiting_ns_);
    if (waiting_span_s_ > 0) {
        std::uint64_t busiest = 0, all = 0;
        pid_t who = 0;
        for (const auto& [tid, ticks] : busy_ticks_) {
            all += ticks;
            if (ticks > busiest) {
                busiest = ticks;
                who = tid;
            }
        }
        const double per_second = static_cast<double>(ticks_per_second());
        a.busiest_thread_cores = static_cast<double>(busiest) / per_second / waiting_span_s_;
        a.other_threads_cores = static_cast<double>(all - busiest) / per_second / waiting_span_s_;
        if (const auto name = names_.find(who); name != names_.end()) a.busiest_thread = name->second;
    }
    return a;
}

}  // namespace loadrun
