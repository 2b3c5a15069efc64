// Real processes over real sockets for the tests: a fresh directory, loadcheck or a client
// started in it, connections to its sockets, and waiting with a deadline so nothing hangs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace proc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs child processes in a scratch directory and talks to them over Unix sockets. A test makes a
// temp_dir, starts a process in it, waits for the socket file, connects and sends bytes, then
// waits for the exit and reads the captured output or a JSON report. Waits for an exit or a socket
// file poll every 5 ms against a steady clock. Directory and child are cleaned up by destructors,
// so declare the temp_dir before the process that uses it.
struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string t = (fs::temp_directory_path() / "loadcheck-test.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and path is taken
        // from it afterwards.
        if (mkdtemp(t.data()) == nullptr) std::abort();
        path = t;
    }
    ~temp_dir() {
        // With an error code remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct exit_info {
    bool exited = false;
    int status = -1;  // exit status, or the signal number when !exited
    long max_rss_kb = 0;
};

// Owns one child from fork until it is reaped; copying is deleted because two owners would signal
// and reap the same pid.
class process {
  public:
    // Starts `argv` in `dir` with standard output and error into files there.
    process(const std::vector<std::string>& argv, const std::string& dir, const std::string& out_name,
            bool ignore_sigpipe = false) {
        out_path_ = dir + "/" + out_name + ".out";
        err_path_ = dir + "/" + out_name + ".err";
        // Built before the fork, since allocating is not async-signal-safe. The pointers refer to
        // argv's own strings.
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The directory changes only after both files are open, so a relative dir still
            // resolves from the parent's directory. A failure here or in execve shows up as exit
            // status 127.
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
                _exit(127);
            ::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            // The signal mask survives exec, so a signal blocked in the test's thread would
            // otherwise stay blocked in the program.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // execve does not search PATH: argv[0] must be a path to the program.
            execve(args[0], args.data(), environ);
            _exit(127);
        }
    }
    ~process() {
        // Once the child is reaped its pid may be reused, so only an unreaped one is killed. The
        // wait then reaps it, leaving no zombie.
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            wait_for(10s);
        }
    }
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (done_) return false;
        poll_exit();
        return !done_;
    }
    void signal(int sig) { kill(pid_, sig); }

    // The exit, or nothing if the process is still running at the deadline.
    std::optional<exit_info> wait_for(std::chrono::milliseconds limit) {
        // The child is polled before the deadline is checked, so a limit of zero still notices an
        // exit that has already happened. Later calls return the stored result at once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_) {
            poll_exit();
            if (done_) break;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return info_;
    }
    std::string out() const { return slurp(out_path_); }
    std::string err() const { return slurp(err_path_); }

    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    // With WNOHANG, wait4 returns 0 while the child runs. An exit can be collected only once, so
    // it is kept in info_; a child killed by SIGKILL gives exited false and status 9.
    void poll_exit() {
        int status = 0;
        rusage usage{};
        if (wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            done_ = true;
            info_.exited = WIFEXITED(status);
            info_.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
            info_.max_rss_kb = usage.ru_maxrss;
        }
    }

    pid_t pid_ = -1;
    bool done_ = false;
    exit_info info_;
    std::string out_path_, err_path_;
};

inline bool wait_for_socket(const std::string& path, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct stat st;
    while (std::chrono::steady_clock::now() < deadline) {
        // lstat does not follow links, so a symbolic link to a socket does not count.
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The caller owns the returned descriptor and must close it; -1 means failure. Close-on-exec keeps
// a process started later from inheriting the connection and holding it open.
inline int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data: if 4 of 10 bytes go, the next call starts at offset 4.
// MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
// test.
inline bool send_bytes(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

inline nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) return nullptr;
    // The false turns off exceptions: text that does not parse gives a discarded value, distinct
    // from the null for a file that cannot be opened.
    return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace proc
