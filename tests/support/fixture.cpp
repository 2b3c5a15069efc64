/*
 * Runs a real program as a child process, talks to it over Unix sockets and collects what it
 * leaves behind: exit status, output files, trace lines and a digest of the bytes it sent. The
 * waits that take a timeout turn a hung peer into a false, empty or timed_out result. Setup errors
 * are thrown by way of errno, while connect_to and send_bytes report failure in their return
 * value. Within process, reaped_ is the shared state: poll_child sets it once wait4 has collected
 * the child, and the methods that wait for or signal the child consult it first.
 */
#include "testsupport/fixture.hpp"

#include "loadgen/sockdiag.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

// Takes the error from errno, so it has to be called before anything else can overwrite the value
// the failing call left there.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Returns 0 only on a timeout. A hangup or error counts as ready even though it is not in
// `events`, so the caller's next accept or read is what reports it. After an interrupting signal
// the full timeout starts again.
int poll_one(int fd, short events, milliseconds timeout) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int n = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (n >= 0) return n;
        if (errno != EINTR) fail("poll");
    }
}

// The address of `path`. A path that does not fit would name another socket; it is refused
// (ENAMETOOLONG) rather than cut short.
bool unix_address(const std::filesystem::path& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating NUL needs a byte too: with the 108-byte sun_path of Linux, 107 characters
    // fit and 108 are refused.
    if (text.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void unique_fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the object empty, so that a later reset or the destructor cannot close a number the
    // system has since given to another file.
    fd_ = -1;
}

temp_dir::temp_dir() {
    const char* root = std::getenv("TMPDIR");
    std::string pattern =
        std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/loadgen-test-XXXXXX";
    // mkdtemp writes the generated name over the X's in place, so `pattern` holds the real
    // directory only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern);
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // The error_code overload reports a failed removal here instead of throwing, which in a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

unix_listener::unix_listener(std::filesystem::path path, bool listening) : path_(std::move(path)) {
    sockaddr_un address{};
    const std::string text = path_.string();
    if (!unix_address(path_, address)) fail("socket path " + text);
    // Close-on-exec keeps a spawned program from inheriting the socket. If bind or listen then
    // throws, the fd_ member still closes it, although the destructor body does not run.
    fd_ = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) fail("socket");
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("bind " + text);
    if (listening) listen();
}

unix_listener::~unix_listener() {
    fd_.reset();
    std::error_code ignored;
    // Closing a bound Unix socket leaves its file in place, and a later bind to the same path
    // would fail with EADDRINUSE.
    std::filesystem::remove(path_, ignored);
}

void unix_listener::listen() {
    if (::listen(fd_.get(), 4) != 0) fail("listen " + path_.string());
}

unique_fd unix_listener::accept(milliseconds timeout) {
    // Polling first is what bounds the wait: accept4 on this blocking socket has no timeout of its
    // own.
    if (poll_one(fd_.get(), POLLIN, timeout) == 0) return unique_fd();
    unique_fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) fail("accept " + path_.string());
    return conn;
}

std::uint32_t socket_inode_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 64> target{};
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    // readlink does not terminate its result, so the length comes from n; a failed call gives an
    // empty name.
    const std::string_view name(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    return loadgen::socket_inode_in_link(name).value_or(0);
}

std::string describe(const exit_result& result) {
    // Tested first because a process killed at the deadline normally has SIGKILL in `signal` as
    // well, and would otherwise read like one killed by someone else.
    if (result.timed_out) return "still running at the deadline, killed";
    if (result.exited) return "exit status " + std::to_string(result.status);
    return std::string("killed by signal ") + std::to_string(result.signal) + " (" +
           ::strsignal(result.signal) + ")";
}

process::process(const std::filesystem::path& binary, const std::filesystem::path& dir, std::string label,
                 const spawn_options& options)
    : dir_(dir), label_(std::move(label)) {
    // Everything the child needs is prepared here: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argv_text{binary.string()};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view current(*entry);
        bool replaced = false;
        // Requiring '=' right after the name keeps longer names apart: PATH replaces "PATH=/bin"
        // but leaves "PATHX=1", whose character at index 4 is 'X'.
        for (const auto& [name, value] : options.env)
            replaced = replaced || (current.starts_with(name) && current.size() > name.size() &&
                                    current[name.size()] == '=');
        if (!replaced) env_text.emplace_back(current);
    }
    for (const auto& [name, value] : options.env) {
        std::string entry = name;
        entry += '=';
        entry += value;
        env_text.push_back(std::move(entry));
    }

    // These pointers lead into the strings' own storage, so argv_text and env_text must stay
    // unchanged from here until execve.
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& var : env_text) envp.push_back(var.data());
    envp.push_back(nullptr);
    const std::string dir_text = dir_.string();
    const std::string out_text = stdout_path().string();
    const std::string err_text = stderr_path().string();

    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    // The child leaves this branch only through execve or _exit. An exception or return would run
    // the test's remaining code and destructors a second time in the copy, removing directories
    // the parent still uses. A failed setup or exec shows up in wait() as exit status 127.
    if (pid_ == 0) {
        // The disposition is inherited through exec: this is how a client comes to run with
        // SIGPIPE ignored. Otherwise the default is put back, whatever our own parent chose; so
        // it is for SIGINT and SIGTERM, which an ignored disposition would discard before a
        // program that blocks them to read them from a signalfd (loadcheck does) could see them.
        struct sigaction action {};
        action.sa_handler = options.ignore_sigpipe ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // The signal mask also survives exec, so a signal blocked in the calling thread would stay
        // blocked in the program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        // The output files are opened before chdir so that a relative `dir` still resolves from
        // the parent's directory. A relative `binary`, in contrast, is looked up from `dir`,
        // because execve comes after it.
        const int out = ::open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(dir_text.c_str()) != 0)
            ::_exit(127);
        // A number of 2 or below means the parent had that standard stream closed and open reused
        // it; closing it here would take the stream away again.
        for (const int fd : {in, out, err})
            if (fd > 2) ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

process::~process() {
    // A child that has ended but was not collected still holds its pid, so the kill cannot hit a
    // stranger, and waitpid then removes the zombie.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// With WNOHANG it returns at once, with 0 it blocks until the child ends, and WUNTRACED adds stops
// to what is reported. Callers check reaped_ first: once the child is collected, wait4 has nothing
// left to report and the call would throw.
process::child_state process::poll_child(int flags) {
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid_, &status, flags, &usage);
        if (done == 0) return child_state::running;
        if (done < 0) {
            if (errno == EINTR) continue;
            fail("wait4");
        }
        if (WIFSTOPPED(status)) return child_state::stopped;
        reaped_ = true;
        ended_status_ = status;
        max_rss_kb_ = usage.ru_maxrss;  // in kilobytes on Linux
        return child_state::ended;
    }
}

bool process::wait_stopped(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        // An end instead is kept for wait().
        const child_state state = poll_child(WNOHANG | WUNTRACED);
        // wait4 reports a given stop once, so a second call succeeds only after the child has been
        // resumed and stops again.
        if (state == child_state::stopped) return true;
        if (state == child_state::ended) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
}

void process::resume() { send_signal(SIGCONT); }

// May itself collect the child; the status is then kept, and a following wait() returns it without
// waiting.
bool process::running() { return !reaped_ && poll_child(WNOHANG) != child_state::ended; }

void process::send_signal(int signal) {
    // Once reaped, the process id may already be another process's.
    if (!reaped_) ::kill(pid_, signal);
}

void process::kill_now() { send_signal(SIGKILL); }

exit_result process::wait(std::chrono::seconds timeout) {
    exit_result result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        if (poll_child(WNOHANG) == child_state::ended) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // Blocks until the kill has taken effect, so that ended_status_ and max_rss_kb_ are
            // filled in before they are read below.
            poll_child(0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    // Exit code 3 gives exited = true, status = 3, signal = 0; death by SIGTERM gives exited =
    // false, status = -1, signal = 15.
    const int status = ended_status_;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.max_rss_kb = max_rss_kb_;
    return result;
}

std::string process::stdout_text() const { return read_file(stdout_path()); }
std::string process::stderr_text() const { return read_file(stderr_path()); }

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered text may reach the file only on close, so the stream is checked after it to catch a
    // late failure such as a full disk.
    out.close();
    if (!out) fail("write " + path.string());
}

// "a\n\nb" gives "a", "" and "b". A final newline adds no empty line, so "a\n" gives just "a", and
// empty text gives none.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool wait_until(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so even a zero timeout tries it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// The file appears at bind, before the server listens, so a connection made right after this
// returns may still be refused.
bool wait_for_socket(const std::filesystem::path& path, milliseconds timeout) {
    return wait_until(
        [&path] {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        timeout);
}

bool wait_until_read(int fd, milliseconds timeout) {
    // A Unix socket's bytes count against its writer until the reader has taken them.
    return wait_until(
        [fd] {
            int queued = 0;
            // Only zero is meaningful here, as the kernel counts buffer memory rather than payload
            // bytes. A failing ioctl counts as not yet read and ends in a timeout.
            return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
        },
        timeout);
}

unique_fd connect_to(const std::filesystem::path& path) {
    sockaddr_un address{};
    if (!unix_address(path, address)) return unique_fd();
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return unique_fd();
    }
    return fd;
}

bool send_bytes(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Part of the data may already have been sent when this returns false.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

drain_result drain(int fd, const drain_options& options) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");

    // Large reads keep the reader well ahead of the clients; a partial batch at the end of one
    // read is carried over to the front of the buffer for the next.
    constexpr std::size_t read_size = std::size_t{1} << 20;
    const std::size_t batch = options.on_batch ? options.batch_bytes : 0;
    // Fewer than `batch` bytes are carried over, so a full read behind them still fits.
    std::vector<unsigned char> buffer(read_size + batch);
    std::size_t carried = 0;
    drain_result result;

    // Reaching stop_after leaves both end_of_stream and timed_out false, which tells it apart from
    // the other two endings.
    while (result.bytes < options.stop_after) {
        if (poll_one(fd, POLLIN, options.idle_timeout) == 0) {
            result.timed_out = true;
            break;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(read_size, options.stop_after - result.bytes));
        const ssize_t n = ::read(fd, buffer.data() + carried, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read");
        }
        if (n == 0) {
            result.end_of_stream = true;
            break;
        }
        const auto got = static_cast<std::size_t>(n);
        // Hashes just the new bytes; the carried ones were hashed with the read that brought them.
        EVP_DigestUpdate(digest.get(), buffer.data() + carried, got);
        result.bytes += got;
        if (batch == 0) continue;
        const std::size_t available = carried + got;
        std::size_t at = 0;
        // With a batch of 100, 30 bytes carried and 250 read, 280 are available: batches go out at
        // 0 and 100, and 80 bytes are carried. The span points into the reused buffer, so on_batch
        // must copy what it keeps. An incomplete batch at the end of the stream is counted and
        // hashed but not passed on.
        for (; at + batch <= available; at += batch) options.on_batch({buffer.data() + at, batch});
        carried = available - at;
        // If no batch was complete, `at` is 0 and source and target coincide, which memmove allows
        // and memcpy does not.
        std::memmove(buffer.data(), buffer.data() + at, carried);
    }

    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sum_length = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &sum_length);
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < sum_length; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        result.sha256 += hex[sum[i] >> 4];
        result.sha256 += hex[sum[i] & 15];
    }
    return result;
}

void for_each_trace_line(
    const std::filesystem::path& path,
    const std::function<void(std::string_view name, const std::vector<std::string_view>& fields)>& line) {
    std::ifstream in(path);
    std::string text;
    std::vector<std::string_view> fields;
    // The name and fields are views into `text`, which the next getline overwrites, so the
    // callback must copy what it wants to keep.
    while (std::getline(in, text)) {
        fields.clear();
        std::string_view rest(text);
        const auto name_end = rest.find(' ');
        const std::string_view name = rest.substr(0, name_end);
        rest = name_end == std::string_view::npos ? std::string_view() : rest.substr(name_end + 1);
        // "x 5 64" gives the name "x" and the fields "5" and "64". Two blanks in a row make an
        // empty field; one trailing blank adds none.
        while (!rest.empty()) {
            const auto end = rest.find(' ');
            fields.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        line(name, fields);
    }
}

}  // namespace testsupport
