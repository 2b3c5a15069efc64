// sink: the plainest possible record server, used as the baseline in benchmarks. It makes the
// two socket files, accepts one connection on each, reads and discards everything with large
// reads, and ends when the connections it waits for have closed. It checks nothing.
//
//   sink [--dir DIR] [--expect store|lookup]
//
// Prints one line per stream (bytes and seconds from accept to close) on standard output.
// Exit status: 0 done, 1 stopped by SIGINT or SIGTERM, 2 usage or set-up error.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One record stream's state as it moves from listening to connected to done. A descriptor of -1
// means not opened yet; conn keeps its old number after the close, so done has to be tested before
// conn is polled or read again.
struct stream {
    stream(const char* label_text, const char* file_name) : label(label_text), file(file_name) {}
    const char* label;
    const char* file;
    // Decides only whether the main loop keeps waiting for this stream; an unwanted stream is
    // still opened, polled and drained.
    bool wanted = true;
    std::string path;
    int listener = -1;
    bool owns_file = false;  // only a file this process bound is removed
    int conn = -1;
    bool done = false;
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point opened{};
    std::chrono::steady_clock::time_point closed{};
};

// The handler does nothing but set this flag, and the main loop tests it before each poll.
volatile std::sig_atomic_t stop_requested = 0;
void on_stop(int /*signal*/) { stop_requested = 1; }

int usage() {
    (void)std::fputs("usage: sink [--dir DIR] [--expect store|lookup]\n", stderr);
    return 2;
}

// A stale socket (nobody listening) is replaced; anything else at the path is left alone.
bool clear_path(const std::string& path) {
    struct stat st {};
    // lstat judges a symbolic link itself, not its target. A missing path counts as clear; any
    // other lookup failure does not.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        (void)std::fprintf(stderr, "sink: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // This copy, terminating zero included, has no bound of its own: open_listener must have
    // checked the length first.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe == -1) return false;
    // A successful connect proves that a server is listening, so the file is unlinked only after a
    // failed one.
    const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    (void)close(probe);
    if (live) {
        (void)std::fprintf(stderr, "sink: something already listens on %s\n", path.c_str());
        return false;
    }
    return unlink(path.c_str()) == 0;
}

bool open_listener(stream& s) {
    sockaddr_un addr{};
    // Equality is refused too, because the terminating zero needs the last byte of sun_path.
    if (s.path.size() >= sizeof addr.sun_path) {
        (void)std::fprintf(stderr, "sink: path too long: %s\n", s.path.c_str());
        return false;
    }
    if (!clear_path(s.path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    s.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listener == -1) return false;
    // bind creates the socket file under this mask, so group and others get no access; the mask is
    // process-wide and is put back at once.
    const mode_t old_mask = umask(077);
    const bool bound = bind(s.listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    umask(old_mask);
    // Recorded before listen is tried, so the file is still removed at exit if listen fails.
    s.owns_file = bound;
    if (!bound || listen(s.listener, 1) != 0) {
        (void)std::fprintf(stderr, "sink: cannot listen on %s: %s\n", s.path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = ".";
    // The order matters: --expect addresses store as index 0 and lookup as index 1.
    std::array<stream, 2> streams{stream{"store", "server_put_socket"},
                                  stream{"lookup", "server_get_socket"}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--expect" && i + 1 < argc) {
            const std::string which = argv[++i];
            if (which != "store" && which != "lookup") return usage();
            streams[0].wanted = which == "store";
            streams[1].wanted = which == "lookup";
        } else {
            return usage();
        }
    }

    struct sigaction action {};
    action.sa_handler = on_stop;  // no SA_RESTART: poll returns, and the files get removed
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);

    bool ready = true;
    for (stream& s : streams) {
        s.path = dir + "/" + s.file;
        if (ready && !open_listener(s)) ready = false;
    }

    // Static keeps this 1 MiB buffer off the stack; both streams can share it since the contents
    // are discarded.
    static std::array<char, 1 << 20> buffer;
    while (ready && stop_requested == 0) {
        std::array<pollfd, 2> fds{};
        std::array<stream*, 2> owners{};
        nfds_t count = 0;
        for (stream& s : streams) {
            if (s.done) continue;
            // Once a client is accepted its connection takes the listener's place, so no second
            // client is accepted on that stream.
            const int fd = s.conn != -1 ? s.conn : s.listener;
            if (fd == -1) continue;
            fds[count] = {fd, POLLIN, 0};
            // Finished streams are skipped, so positions shift: with store done, lookup sits at
            // index 0, and owners leads back to it.
            owners[count++] = &s;
        }
        bool waiting = false;
        for (const stream& s : streams) waiting = waiting || (s.wanted && !s.done);
        if (!waiting) break;

        if (poll(fds.data(), count, -1) == -1) {
            // Going round again re-tests stop_requested, which is how a signal ends a blocked
            // poll.
            if (errno == EINTR) continue;
            ready = false;
            break;
        }
        for (nfds_t n = 0; n < count; ++n) {
            if (fds[n].revents == 0) continue;
            stream& s = *owners[n];
            if (s.conn == -1) {
                s.conn = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
                // Timing starts here, not at the first byte. Reading waits for the next poll,
                // since this event concerned only the listener.
                if (s.conn != -1) s.opened = std::chrono::steady_clock::now();
                continue;
            }
            const ssize_t got = read(s.conn, buffer.data(), buffer.size());
            if (got > 0) {
                s.bytes += static_cast<std::uint64_t>(got);
            } else if (got == 0 || errno != EINTR) {
                // End of stream and any read error but an interruption both finish the stream.
                s.closed = std::chrono::steady_clock::now();
                s.done = true;
                (void)close(s.conn);
            }
        }
    }

    // Set-up failures come through here as well, hence the test of each descriptor and of file
    // ownership.
    for (stream& s : streams) {
        if (s.listener != -1) (void)close(s.listener);
        if (s.owns_file) (void)unlink(s.path.c_str());
        if (s.conn == -1) continue;
        // Meaningful only for a done stream; one still open at a stop has no closing time and is
        // printed as 0.000 s.
        const double seconds = std::chrono::duration<double>(s.closed - s.opened).count();
        (void)std::printf("%s %llu bytes %.3f s\n", s.label, static_cast<unsigned long long>(s.bytes),
                          s.done ? seconds : 0.0);
    }
    if (!ready) return 2;
    return stop_requested != 0 ? 1 : 0;
}
