// The processes of a run: each started in a session of its own (no controlling terminal; the
// session's process group is its own), in the run directory, with
// standard input from /dev/null, no descriptors but 0, 1, 2 and the ones it is handed, every
// signal at its default action and an empty signal mask (dispositions and the mask are
// inherited across exec, whatever loadrun does with its own signals), ended as a group and
// reaped on every path.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace loadrun {

using clock_type = std::chrono::steady_clock;

// Where a child's standard output or error goes.
enum class output_to {
    file,      // a file in the run directory
    terminal,  // a pseudo-terminal whose master loadrun reads (the C library then line-buffers)
    pipe,      // a pipe that loadrun reads
};

// A user the child runs as (the server of --server-user): set in the child before exec, after it
// joined its cgroups and before its working directory is entered.
struct run_as_user {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // its supplementary groups
};

// The user of that name (or number) with its primary and supplementary groups, from the user
// database; none with `error` set when there is none.
std::optional<run_as_user> user_named(const std::string& name, std::string& error);

struct spawn_request {
    std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up in PATH
    std::string dir;                // the working directory
    output_to out = output_to::file;
    output_to err = output_to::file;
    std::string out_file, err_file;  // for output_to::file
    // For output_to::file, a descriptor loadrun opened (output_file) given instead of the name.
    int out_fd = -1, err_fd = -1;
    // Descriptors the child gets as 3, 4, ... in this order (a sender's stream memfd). Every other
    // descriptor above 2 is closed in the child, whatever its close-on-exec flag.
    std::vector<int> keep_fds;
    // The most address space the child may map (RLIMIT_AS), or 0 for no bound of loadrun's: a
    // helper whose memory a server's files decide (a demangler) fails at it instead.
    std::uint64_t address_space = 0;
    // cgroup.procs files, open for writing, that the child writes itself into before it runs
    // anything: whatever it starts is in those cgroups from its first instruction.
    std::vector<int> join_fds;
    std::optional<run_as_user> user;  // none: as loadrun
};

struct child_end {
    bool exited = false;
    int exit_status = 0;  // when exited
    int signal = 0;       // otherwise, the signal that ended it
    rusage usage{};
    clock_type::time_point at;
};

class child {
  public:
    // Starts the program; throws std::runtime_error naming what could not be done (including a
    // program that cannot be executed, which the child reports back before it would run).
    explicit child(const spawn_request& request);
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }
    clock_type::time_point started() const { return started_; }
    int out_fd() const { return out_.get(); }  // terminal master or pipe; -1 for a file
    int err_fd() const { return err_.get(); }
    void close_out() { out_.reset(); }
    void close_err() { err_.reset(); }

    bool running() const { return !end_; }
    const std::optional<child_end>& end() const { return end_; }
    // Records the end that wait4 reported for this child.
    void ended(int wait_status, const rusage& usage, clock_type::time_point at);

    // Sends `signal` to the child's whole process group, as long as the group may exist; false
    // when it reached none of it (errno says why: EPERM for a group of another user's).
    bool signal_group(int signal) const;

  private:
    pid_t pid_ = -1;
    clock_type::time_point started_;
    unique_fd out_, err_;
    std::optional<child_end> end_;
};

// Becomes the reaper of orphaned descendants, so that a server's own children are reaped here
// and cannot outlive the run.
void adopt_orphans();

// Makes loadrun's own /proc/PID files root's (not dumpable), so that a server of the same user
// cannot open loadrun's descriptors through /proc/PID/fd (its terminal among them). A child's
// exec makes the child dumpable again: what loadrun reads of its children is unchanged.
void close_own_proc_files();

// Reaps one ended child, `wanted` (-1: any), waiting for it to end when `wait` says so. It is
// handed to `before_reap` (its pid) while it is still a zombie, whose /proc/PID files the kernel
// keeps until it is reaped (its io counts to its end among them), then reaped and handed to
// `on_end` with its pid, status and usage. Returns its pid; 0 when none had ended (not waiting),
// -1 when there is no such child.
template <typename BeforeReap, typename OnEnd>
pid_t reap_child(pid_t wanted, bool wait, BeforeReap&& before_reap, OnEnd&& on_end);

// Reaps every ended child without waiting: each is handed to `on_end` with its pid, status and
// usage (descendants that loadrun adopted included), and first to `before_reap` while it is
// still a zombie.
template <typename BeforeReap, typename OnEnd>
void reap_ended(BeforeReap before_reap, OnEnd on_end);
template <typename OnEnd>
void reap_ended(OnEnd on_end);

// Runs a helper program (gnuplot) in `dir` to its end, its output in files there. Returns what
// went wrong, or an empty text when it ended with status 0.
std::string run_to_end(const std::vector<std::string>& argv, const std::string& dir);
// The same, handing back loadrun's own descriptor of the helper's standard output to read it
// (bounded_fd_stream): opened before the helper started, it is the file the helper wrote, whatever
// lies at its name by then.
std::string run_to_end(const std::vector<std::string>& argv, const std::string& dir, unique_fd& output);

// How a helper that streamed its output ended.
struct streamed_end {
    enum class how { finished, failed, cut_bytes, cut_time, stopped } why = how::finished;
    std::string error;  // when failed: its status and the last lines of its standard error
};

// Bounds of a helper whose output is read as it comes: at most `bytes` of it, until `deadline`,
// and while `stop` (asked between reads) says nothing. Past one, the helper's process group is
// killed and reaped, and what was read stays read.
struct stream_bounds {
    std::size_t bytes = 0;
    clock_type::time_point deadline;
    std::function<bool()> stop;
    std::uint64_t address_space = 0;  // spawn_request's
};

// Runs a helper in `dir` (its standard error in a file there), handing its standard output to
// `take` piece by piece as it comes, through a pipe: nothing of it is written to a disk.
streamed_end run_streamed(const std::vector<std::string>& argv, const std::string& dir,
                          const stream_bounds& bounds, const std::function<void(std::string_view)>& take);

// Whether a program can be found the way execvp would find it: a name with a slash as it is, any
// other along PATH (an empty entry is the working directory).
bool on_path(const std::string& program);

// Whether a process group may still have members: a member of it is still alive or unreaped.
// Signalling a group after its last member is reaped could reach whoever has the id since.
bool group_may_live(pid_t group);

// A file in a run directory that a child writes as its standard output or error, and that
// loadrun reads back after it: both descriptors are opened before the child starts, so that
// whatever the child later puts at that name (a FIFO, a link to /dev/zero) is never read.
struct output_file {
    unique_fd write;  // handed to the child (spawn_request's out_fd or err_fd)
    unique_fd read;   // loadrun's own, for reading it back
};
// Throws std::runtime_error naming what could not be done.
output_file open_output_file(const std::string& path);

// The start and the end of what the file open as `fd` holds (16 KiB of each at most), "…" between
// them when a part is left out: a server that writes without end must not make the report huge.
std::string head_and_tail_of(int fd);

// The last `lines` lines of what the file open as `fd` holds (of its last 16 KiB), for messages
// about a failed server or helper.
std::string tail_of(int fd, int lines);
std::string tail_of_text(const std::string& text, int lines);

}  // namespace loadrun

#include <sys/wait.h>

#include <cerrno>

template <typename BeforeReap, typename OnEnd>
pid_t loadrun::reap_child(pid_t wanted, bool wait, BeforeReap&& before_reap, OnEnd&& on_end) {
    for (;;) {
        // Told that it ended without reaping it (WNOWAIT): a reaped process's files are gone.
        siginfo_t info{};
        if (::waitid(wanted > 0 ? P_PID : P_ALL, wanted > 0 ? static_cast<id_t>(wanted) : 0, &info,
                     WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        const pid_t pid = info.si_pid;
        if (pid == 0) return 0;
        before_reap(pid);
        int status = 0;
        rusage usage{};
        pid_t reaped;
        while ((reaped = ::wait4(pid, &status, WNOHANG, &usage)) < 0 && errno == EINTR) {
        }
        if (reaped == pid) {
            on_end(pid, status, usage);
            return pid;
        }
        // Reaped meanwhile by another of loadrun's threads (a helper's own wait): look again.
        if (reaped < 0 && errno == ECHILD) continue;
        return 0;
    }
}

template <typename BeforeReap, typename OnEnd>
void loadrun::reap_ended(BeforeReap before_reap, OnEnd on_end) {
    while (reap_child(-1, false, before_reap, on_end) > 0) {
    }
}

template <typename OnEnd>
void loadrun::reap_ended(OnEnd on_end) {
    reap_ended([](pid_t) {}, on_end);
}
