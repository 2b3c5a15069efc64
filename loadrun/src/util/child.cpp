#include "util/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "util/file_read.hpp"

namespace loadrun {

bool on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

std::optional<run_as_user> user_named(const std::string& name, std::string& error) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(1 << 16);
    int failed = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr && failed == 0 && !name.empty() &&
        name.find_first_not_of("0123456789") == std::string::npos) {
        const auto uid = static_cast<uid_t>(std::strtoul(name.c_str(), nullptr, 10));
        failed = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    }
    if (found == nullptr) {
        error = failed != 0 ? "cannot look up user " + name + ": " + std::strerror(failed)
                            : "no user named " + name;
        return std::nullopt;
    }
    run_as_user user;
    user.name = entry.pw_name;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
        groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    user.groups = std::move(groups);
    if (user.uid == 0) {
        error = "user " + name + " is root: the server would run as root";
        return std::nullopt;
    }
    return user;
}

namespace {

// Of a child's output, read back for the report: a server that writes without end must not make
// it huge.
constexpr std::size_t OUTPUT_KEPT_BYTES = std::size_t{16} * 1024;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_flags(int fd, int status_flags) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | status_flags);
}

// Reports `error` to the parent through the exec-status pipe and ends the child. Only
// async-signal-safe calls are allowed here.
[[noreturn]] void child_fail(int report_fd, int error) {
    [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

namespace {

// A pipe or a terminal for a child's output of `kind`: loadrun's end, non-blocking, and the
// child's; neither for a file.
void make_output(output_to kind, unique_fd& mine, unique_fd& theirs) {
    int fds[2] = {-1, -1};
    if (kind == output_to::terminal) {
        // Raw, so that line ends arrive as the program wrote them.
        termios mode{};
        ::cfmakeraw(&mode);
        if (::openpty(&fds[0], &fds[1], nullptr, &mode, nullptr) != 0) fail("openpty");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    } else if (kind == output_to::pipe) {
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    } else {
        return;
    }
    set_flags(fds[0], O_NONBLOCK);
    mine = unique_fd(fds[0]);
    theirs = unique_fd(fds[1]);
}

// What the child needs between fork and exec, all of it made before the fork.
struct child_side {
    const spawn_request& request;
    char** argv;
    const std::string& out_file;
    const std::string& err_file;
    int out_child, err_child;  // its ends of the pipes or terminals, -1 for a file
    int report_write;          // the exec-status pipe
    int first_free;            // the first descriptor above those it keeps
    std::vector<int>& staged;  // where the kept descriptors are copied first
    pid_t parent;
};

// The child, from fork to exec: its session, cgroups, user, signals, limits, folder and
// descriptors. Only async-signal-safe calls here; a failure goes to the parent through the
// exec-status pipe.
[[noreturn]] void become_program(const child_side& side) {
    const int report_fd = ::fcntl(side.report_write, F_DUPFD_CLOEXEC, side.first_free);
    if (report_fd < 0) ::_exit(127);
    for (std::size_t i = 0; i < side.staged.size(); ++i)
        if ((side.staged[i] = ::fcntl(side.request.keep_fds[i], F_DUPFD_CLOEXEC, side.first_free)) < 0)
            child_fail(report_fd, errno);
    // A session of its own, with no controlling terminal: /dev/tty fails in it (ENXIO), so a
    // server can neither write to the user's terminal nor push input into it. A session
    // leader leads its process group too, which is what signalling the group relies on.
    if (::setsid() < 0) child_fail(report_fd, errno);
    for (const int fd : side.request.join_fds)
        if (::write(fd, "0", 1) != 1) child_fail(report_fd, -errno);
    if (side.request.user &&
        (::setgroups(side.request.user->groups.size(), side.request.user->groups.data()) != 0 ||
         ::setgid(side.request.user->gid) != 0 || ::setuid(side.request.user->uid) != 0))
        child_fail(report_fd, errno);
    // Set after the change of user, which clears it. Should loadrun itself be killed outright, its
    // children go with it rather than run on unwatched; a child whose parent is already gone ends at
    // once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != side.parent) ::_exit(127);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (side.request.address_space > 0) {
        const rlimit limit{side.request.address_space, side.request.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) child_fail(report_fd, errno);
    }
    if (::chdir(side.request.dir.c_str()) != 0) child_fail(report_fd, errno);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = side.request.out != output_to::file ? side.out_child
                    : side.request.out_fd >= 0
                        ? side.request.out_fd
                        : ::open(side.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = side.request.err != output_to::file ? side.err_child
                    : side.request.err_fd >= 0
                        ? side.request.err_fd
                        : ::open(side.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) child_fail(report_fd, errno);
    // dup2 clears close-on-exec on the copies, which are all the child keeps.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fail(report_fd, errno);
    for (std::size_t i = 0; i < side.staged.size(); ++i)
        if (::dup2(side.staged[i], 3 + static_cast<int>(i)) < 0) child_fail(report_fd, errno);
    // Whatever else loadrun holds (other children's pipes, a server's descriptors, a
    // descriptor some library opened without close-on-exec) goes at exec; the report pipe is
    // among them and stays usable until then.
    if (::close_range(static_cast<unsigned>(side.first_free), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        child_fail(report_fd, errno);
    ::execvpe(side.argv[0], side.argv, environ);
    child_fail(report_fd, errno);
}

// Waits for the child's exec (the report pipe closes at it) or its report of why it could not.
void wait_for_exec(const spawn_request& request, unique_fd& report_read, pid_t& pid) {
    int error = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        // The child could not start and has ended; it is reaped here so that nobody sees it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        // A negative error is of joining its cgroups, before anything of the program ran.
        errno = error < 0 ? -error : error;
        if (error < 0) fail("cannot place " + request.argv.front() + " in its cgroup");
        fail("cannot start " + request.argv.front() + " in " + request.dir);
    }
}

}  // namespace

child::child(const spawn_request& request) {
    if (request.argv.empty()) throw std::runtime_error("no program to start");
    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argv_text = request.argv;
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out_file = request.dir + "/" + request.out_file;
    const std::string err_file = request.dir + "/" + request.err_file;

    // The child's ends, closed here once it has them.
    unique_fd out_child, err_child;
    make_output(request.out, out_, out_child);
    make_output(request.err, err_, err_child);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
    unique_fd report_read(report[0]), report_write(report[1]);
    // In the child, the descriptors it keeps are first copied above the numbers they go to, so
    // that no copy overwrites another or the report pipe.
    const int first_free = 3 + static_cast<int>(request.keep_fds.size());
    std::vector<int> staged(request.keep_fds.size(), -1);

    started_ = clock_type::now();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0)
        become_program({request, argv.data(), out_file, err_file, out_child.get(), err_child.get(),
                        report_write.get(), first_free, staged, parent});
    // The child's setsid came before its exec, and the report pipe closes only at that exec: once
    // the constructor returns, the group exists.
    report_write.reset();
    out_child.reset();
    err_child.reset();
    wait_for_exec(request, report_read, pid_);
}

child::~child() {
    if (pid_ > 0 && !end_) {
        // One that may not be signalled (another user's) would keep this wait for ever.
        if (!signal_group(SIGKILL) && errno == EPERM) return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void child::ended(int wait_status, const rusage& usage, clock_type::time_point at) {
    child_end end;
    end.exited = WIFEXITED(wait_status);
    end.exit_status = end.exited ? WEXITSTATUS(wait_status) : 0;
    end.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    end.usage = usage;
    end.at = at;
    end_ = end;
}

bool child::signal_group(int signal) const {
    // Once the leader is reaped its id may be reused, but only after its whole group has gone.
    return pid_ > 0 && ::kill(-pid_, signal) == 0;
}

void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void close_own_proc_files() { ::prctl(PR_SET_DUMPABLE, 0); }

std::string run_to_end(const std::vector<std::string>& argv, const std::string& dir) {
    unique_fd output;
    return run_to_end(argv, dir, output);
}

std::string run_to_end(const std::vector<std::string>& argv, const std::string& dir, unique_fd& output) {
    spawn_request request;
    request.argv = argv;
    request.dir = dir;
    try {
        // In the invocation's directory, where a server's process could have put anything first.
        output_file out = open_output_file(dir + "/" + argv.front() + ".stdout");
        const output_file err = open_output_file(dir + "/" + argv.front() + ".stderr");
        request.out_fd = out.write.get();
        request.err_fd = err.write.get();
        child helper(request);
        int status = 0;
        rusage usage{};
        while (::wait4(helper.pid(), &status, 0, &usage) < 0 && errno == EINTR) {
        }
        helper.ended(status, usage, clock_type::now());
        output = std::move(out.read);
        const auto& end = *helper.end();
        if (end.exited && end.exit_status == 0) return {};
        std::string error =
            argv.front() + (end.exited ? " exited with status " + std::to_string(end.exit_status)
                                       : " was killed by signal " + std::to_string(end.signal));
        const std::string tail = tail_of(err.read.get(), 5);
        return tail.empty() ? error : error + ":\n" + tail;
    } catch (const std::exception& e) {
        return e.what();
    }
}

streamed_end run_streamed(const std::vector<std::string>& argv, const std::string& dir,
                          const stream_bounds& bounds, const std::function<void(std::string_view)>& take) {
    streamed_end end;
    try {
        spawn_request request;
        request.argv = argv;
        request.dir = dir;
        request.out = output_to::pipe;
        request.address_space = bounds.address_space;
        const output_file err = open_output_file(dir + "/" + argv.front() + ".stderr");
        request.err_fd = err.write.get();
        child helper(request);
        std::size_t read_so_far = 0;
        std::array<char, std::size_t{1} << 16> buffer{};
        for (;;) {
            if (bounds.stop && bounds.stop()) {
                end.why = streamed_end::how::stopped;
                break;
            }
            if (clock_type::now() >= bounds.deadline) {
                end.why = streamed_end::how::cut_time;
                break;
            }
            pollfd entry{helper.out_fd(), POLLIN, 0};
            if (::poll(&entry, 1, 100) < 0 && errno != EINTR) fail("poll");
            const ssize_t got = ::read(helper.out_fd(), buffer.data(), buffer.size());
            if (got == 0) break;
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                fail("read");
            }
            const std::size_t room = bounds.bytes - read_so_far;
            take(std::string_view(buffer.data(), std::min(room, static_cast<std::size_t>(got))));
            read_so_far += std::min(room, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) > room) {
                end.why = streamed_end::how::cut_bytes;
                break;
            }
        }
        if (end.why != streamed_end::how::finished) helper.signal_group(SIGKILL);
        helper.close_out();
        int status = 0;
        rusage usage{};
        while (::wait4(helper.pid(), &status, 0, &usage) < 0 && errno == EINTR) {
        }
        helper.ended(status, usage, clock_type::now());
        if (end.why != streamed_end::how::finished) return end;
        const auto& ended = *helper.end();
        if (ended.exited && ended.exit_status == 0) return end;
        end.why = streamed_end::how::failed;
        end.error = argv.front() + (ended.exited ? " exited with status " + std::to_string(ended.exit_status)
                                                 : " was killed by signal " + std::to_string(ended.signal));
        const std::string tail = tail_of(err.read.get(), 5);
        if (!tail.empty()) end.error += ":\n" + tail;
    } catch (const std::exception& e) {
        end.why = streamed_end::how::failed;
        end.error = e.what();
    }
    return end;
}

bool group_may_live(pid_t group) {
    if (group <= 0) return false;
    // kill with signal 0 only asks; ESRCH means no process has that group id.
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

output_file open_output_file(const std::string& path) {
    output_file file;
    // Not through a link, and never a FIFO's open that waits for a reader.
    file.write = unique_fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file.write) fail("cannot create " + path);
    struct stat st {};
    if (::fstat(file.write.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EEXIST;
        fail("cannot create " + path + " as a regular file");
    }
    // A writer's descriptor blocks as any file's would; only the open was not to wait.
    ::fcntl(file.write.get(), F_SETFL, ::fcntl(file.write.get(), F_GETFL) & ~O_NONBLOCK);
    // The same file, read on its own offset: /proc/self/fd reopens the very inode.
    const std::string self = "/proc/self/fd/" + std::to_string(file.write.get());
    file.read = unique_fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.read) fail("cannot read " + path + " back");
    return file;
}

std::string head_and_tail_of(int fd) { return head_and_tail_of_fd(fd, OUTPUT_KEPT_BYTES); }

std::string tail_of_text(const std::string& text, int lines) {
    std::size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n') --at;
    int seen = 0;
    while (at > 0) {
        if (text[at - 1] == '\n' && ++seen == lines) break;
        --at;
    }
    return text.substr(at);
}

std::string tail_of(int fd, int lines) { return tail_of_text(tail_of_fd(fd, OUTPUT_KEPT_BYTES), lines); }

}  // namespace loadrun
