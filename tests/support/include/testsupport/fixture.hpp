// Building blocks for tests that run the real programs over real sockets: a scratch directory,
// a listening Unix-domain socket in it or a connection to one, a spawned process with its output
// captured, and a reader that drains a connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using std::chrono::milliseconds;

// A descriptor closed exactly once, when its owner goes.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A stream socket bound at `path`. Bound but not yet listening, connections to it are refused;
// that is what a socket file nobody listens on looks like. The file is removed at the end.
class unix_listener {
  public:
    explicit unix_listener(std::filesystem::path path, bool listening = true);
    ~unix_listener();
    unix_listener(const unix_listener&) = delete;
    unix_listener& operator=(const unix_listener&) = delete;

    void listen();
    // The next connection, or an empty descriptor if none came within `timeout`.
    unique_fd accept(milliseconds timeout);

  private:
    std::filesystem::path path_;
    unique_fd fd_;
};

// The inode of the socket behind a descriptor of this process, from its /proc/self/fd link
// ("socket:[12345]"); 0 when the descriptor is not a socket.
std::uint32_t socket_inode_of(int fd);

struct spawn_options {
    std::vector<std::string> args;                         // after argv[0]
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
    bool ignore_sigpipe = false;                           // else SIGPIPE is reset to default
};

// Options that only give the program its arguments.
inline spawn_options with_args(std::vector<std::string> args) {
    spawn_options options;
    options.args = std::move(args);
    return options;
}

struct exit_result {
    bool timed_out = false;  // killed by us after the deadline
    bool exited = false;
    int status = -1;      // exit status when exited
    int signal = 0;       // terminating signal otherwise
    long max_rss_kb = 0;  // peak resident set size, from the rusage of wait4
};
std::string describe(const exit_result& result);

// A program (a client, or loadcheck) started in `dir` with standard input from /dev/null, its
// standard output and error going to DIR/<label>.stdout and DIR/<label>.stderr, and SIGINT,
// SIGTERM and (unless ignore_sigpipe) SIGPIPE at their default dispositions. A process still
// running when its owner goes is killed and reaped.
class process {
  public:
    process(const std::filesystem::path& binary, const std::filesystem::path& dir, std::string label,
            const spawn_options& options = {});
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Waits for the end; after `timeout` the process is killed and the result says so.
    exit_result wait(std::chrono::seconds timeout);
    // Whether it has not ended yet (a stopped process still runs). Does not wait.
    bool running();
    // Sends `signal` unless the process has already been reaped.
    void send_signal(int signal);
    void kill_now();
    // For a client that stops itself (the interposer can): waits until it has, then lets it go on.
    bool wait_stopped(std::chrono::seconds timeout);
    void resume();

    pid_t pid() const { return pid_; }
    std::string stdout_text() const;
    std::string stderr_text() const;
    std::filesystem::path stdout_path() const { return dir_ / (label_ + ".stdout"); }
    std::filesystem::path stderr_path() const { return dir_ / (label_ + ".stderr"); }

  private:
    enum class child_state { running, stopped, ended };
    // One wait4 for the child with `flags`; an end is kept (status and rusage) for wait().
    child_state poll_child(int flags);

    std::filesystem::path dir_;
    std::string label_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int ended_status_ = 0;
    long max_rss_kb_ = 0;
};

std::string read_file(const std::filesystem::path& path);
// Writes `text` to `path` whole (made or emptied first); a file it cannot write ends the test.
void write_file(const std::filesystem::path& path, std::string_view text);
std::vector<std::string> split_lines(std::string_view text);  // without the line ends

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, milliseconds timeout);

// Waits until a socket file exists at `path` (a server has bound it), at most `timeout`.
bool wait_for_socket(const std::filesystem::path& path, milliseconds timeout);

// A connection to the stream socket at `path`, or an empty descriptor if it cannot be made.
unique_fd connect_to(const std::filesystem::path& path);

// Writes all of `data` to the socket `fd` without raising SIGPIPE; false if it could not.
bool send_bytes(int fd, std::string_view data);

// Waits until the peer has read every byte written to the Unix stream socket `fd`, at most
// `timeout`: what a test waits for before it looks at what the peer made of them, rather than
// guessing how long the peer takes on a busy machine.
bool wait_until_read(int fd, milliseconds timeout);

struct drain_options {
    std::size_t batch_bytes = 0;  // when set, on_batch sees every complete batch in order
    std::function<void(std::span<const unsigned char>)> on_batch;
    std::uint64_t stop_after = UINT64_MAX;  // read no more than this many bytes
    milliseconds idle_timeout{120'000};     // give up when nothing arrives for this long
};

struct drain_result {
    std::uint64_t bytes = 0;
    std::string sha256;  // lower-case hex of all bytes read
    bool end_of_stream = false;
    bool timed_out = false;
};

// Reads `fd` with large reads until the peer closes, `stop_after` bytes or the idle timeout.
drain_result drain(int fd, const drain_options& options);

// Calls `line` for every line of a trace file written by the interposer: the call's name and its
// blank-separated fields (everything after the name).
void for_each_trace_line(
    const std::filesystem::path& path,
    const std::function<void(std::string_view name, const std::vector<std::string_view>& fields)>& line);

}  // namespace testsupport
