// What /proc tells about a process without stopping or tracing it: its parent, CPU times, threads
// and resident memory from /proc/PID/stat, the signals it ignores, and the system call it is
// blocked in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loadrun {

// The fields of /proc/PID/stat that loadrun reads. Times are in clock ticks (ticks_per_second).
struct proc_stat {
    pid_t pid = 0;
    char state = '?';  // R, S, D, Z (ended, not reaped yet), ...
    pid_t ppid = 0;
    std::uint64_t utime = 0, stime = 0;    // the process itself, every thread it had
    std::uint64_t cutime = 0, cstime = 0;  // the children it reaped, and theirs
    long threads = 0;
    std::uint64_t start = 0;  // since boot, in ticks: with the pid, names one process over time
    std::uint64_t rss_pages = 0;

    bool ended() const { return state == 'Z' || state == 'X'; }
};

// Parses the text of a /proc/PID/stat file; the command name may hold spaces and parentheses.
std::optional<proc_stat> parse_proc_stat(std::string_view text);
// Reads /proc/PID/stat; nullopt once the process has been reaped.
std::optional<proc_stat> read_proc_stat(pid_t pid);

// Every process in /proc, in the order the directory lists them.
std::vector<pid_t> list_pids();
// The children of a process, from each of its threads' /proc/PID/task/TID/children: far cheaper
// than listing /proc, whose every entry the kernel looks up.
std::vector<pid_t> child_pids_of(pid_t pid);
// The newest pid the machine has handed out (the last field of /proc/loadavg): while it stays
// the same, no process was made anywhere. nullopt when it cannot be read.
std::optional<long> last_pid();
// The children of this process, which forks from its main thread only: one file to read.
std::vector<pid_t> own_child_pids();

// Whether `pid` ignores SIGCHLD, from /proc/PID/status: its children are then reaped by the
// kernel, which adds their CPU time to nobody's account.
bool ignores_sigchld(pid_t pid);

long ticks_per_second();
long page_kb();

// What a blocked process waits for, from /proc/PID/syscall (the main thread's system call).
// unknown: the process is there but its system call cannot be read (that needs ptrace access).
enum class waiting_in { nothing, write, connect, sleep, unknown };
waiting_in waiting_of(pid_t pid);
// The same in words for a diagnosis ("blocked in a write"), empty when it waits for none.
std::string blocked_in(pid_t pid);

}  // namespace loadrun
