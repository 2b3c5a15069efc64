// What /proc tells about a process without stopping or tracing it: its parent, CPU times, threads
// and resident memory from /proc/PID/stat, the signals it ignores, and the system call it is
// blocked in.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace loadrun {

// A small /proc file read whole with one read: these are made at read time and fit a page.
// Returns the number of bytes read, 0 when the file cannot be read.
std::size_t read_small_file(const char* path, std::span<char> buffer);

// A /proc file kept open and read again from its start: the kernel makes its text afresh at
// every read, and a read costs far less than an open, a read and a close (loadrun reads the same
// few files ten times a second). Once the process of a /proc/PID file has gone, its reads fail,
// even if the pid is reused.
class proc_file {
  public:
    proc_file() = default;
    explicit proc_file(const char* path);
    bool is_open() const { return static_cast<bool>(fd_); }
    // The number of bytes read, 0 when the file cannot be read.
    std::size_t read(std::span<char> buffer) const;

  private:
    unique_fd fd_;
};

// The fields of /proc/PID/stat that loadrun reads. Times are in clock ticks (ticks_per_second).
struct proc_stat {
    pid_t pid = 0;
    // The name the kernel keeps for it (at most 15 bytes of its program's file name), which an
    // exec changes.
    std::string name;
    char state = '?';  // R, S, D, Z (ended, not reaped yet), ...
    pid_t ppid = 0;
    std::uint64_t minflt = 0, cminflt = 0;  // page faults served without I/O: its own, its children's
    std::uint64_t utime = 0, stime = 0;     // the process itself, every thread it had
    std::uint64_t cutime = 0, cstime = 0;   // the children it reaped, and theirs
    long threads = 0;
    std::uint64_t start = 0;  // since boot, in ticks: with the pid, names one process over time
    std::uint64_t rss_pages = 0;
    std::optional<int> exit_code;  // the wait status, meaningful once ended()

    bool ended() const { return state == 'Z' || state == 'X'; }
};

// What the kernel counts for a process and hands on to its reaper: the process's own and that
// of the children it reaped, as its stat line has them, or as wait4's rusage gives them to the
// one that reaped it. A tree's sum of these is what it used.
struct reaped_counts {
    double user_s = 0, sys_s = 0;
    std::uint64_t minor_faults = 0;

    reaped_counts& operator+=(const reaped_counts& other);
};
reaped_counts counts_of(const proc_stat& stat);
reaped_counts counts_of(const rusage& usage);

struct server_resources;
struct resource_sample;
// Adds a sample of the tree to those taken, with the tree's counts so far; a count is never less
// than at the sample before, since a member reaped in between reaches its reaper's stat line only
// when that is read again. `sample` brings the rest (its time, memory, threads and processes).
void add_counted_sample(server_resources& taken, reaped_counts counted, resource_sample sample);

// A process's proportional share of its resident memory in KiB, the Pss line of
// /proc/PID/smaps_rollup: each page it shares with n processes counts 1/n. nullopt when the file
// cannot be read (another user's process, or one gone). Reading it walks the process's page
// tables: it costs far more than the stat line, the more the larger the process.
std::optional<long> read_pss_kb(pid_t pid);
// The Pss figure of the text of a smaps_rollup file.
std::optional<long> parse_pss_kb(std::string_view text);

// Parses the text of a /proc/PID/stat file; the command name may hold spaces and parentheses.
std::optional<proc_stat> parse_proc_stat(std::string_view text);
// Reads /proc/PID/stat; nullopt once the process has been reaped.
std::optional<proc_stat> read_proc_stat(pid_t pid);
// The same from the file held open, which `stat` opens first if it is not.
std::optional<proc_stat> read_proc_stat(pid_t pid, proc_file& stat);

// The entries of a /proc folder that are numbers (processes, a process's threads), in the order
// the directory lists them.
std::vector<pid_t> numbered_entries(const char* dir);
// Every process in /proc, in the order the directory lists them.
std::vector<pid_t> list_pids();
// The children of a process, from each of its threads' /proc/PID/task/TID/children: far cheaper
// than listing /proc, whose every entry the kernel looks up.
std::vector<pid_t> child_pids_of(pid_t pid);
// The newest pid the machine has handed out (the last field of /proc/loadavg): while it stays
// the same, no process was made anywhere. nullopt when it cannot be read.
std::optional<long> last_pid();
// The same from /proc/loadavg held open, which `loadavg` opens first if it is not.
std::optional<long> last_pid(proc_file& loadavg);
// The children of this process, which forks from its main thread only: one file to read.
std::vector<pid_t> own_child_pids();
// The command line of a process, its words joined by blanks (its name from the stat line when
// it has none, as for a zombie); empty once it is gone.
std::string command_of(pid_t pid);

// Which of the CPU flags avx2, avx512f and sha_ni /proc/cpuinfo lists, in that order, by blanks.
std::string notable_cpu_flags();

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
