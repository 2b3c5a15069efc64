// loadsink: the plainest possible record server, the baseline for benchmarks and floods. It makes the
// two socket files, accepts one connection on each (or N with --connections), reads and discards
// everything with large blocking reads (one thread per connection, so a write wakes exactly one
// plain read), and ends when the connections it waits for have closed. It checks nothing.
//
//   loadsink [--dir DIR] [--expect store|lookup] [--connections N]
//
// Prints one line per stream (bytes and seconds from accept to close) on standard output; with
// N > 1 one line per connection, numbered in order of arrival, then the stream's total.
// Exit status: 0 done, 1 stopped by SIGINT or SIGTERM, 2 usage or set-up error.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

struct connection {
    std::atomic<bool> done{false};
    bool connected = false;
    std::uint64_t bytes = 0;
    clock_type::time_point opened{}, closed{};
    int number = 0;  // order of arrival, from 1
};

struct stream {
    stream(const char* label_text, const char* file_name) : label(label_text), file(file_name) {}
    const char* label;
    const char* file;
    bool wanted = true;
    std::string path;
    int listener = -1;
    bool owns_file = false;  // only a file this process bound is removed
    std::unique_ptr<connection[]> connections;
    std::atomic<int> arrivals{0};
};

int usage() {
    (void)std::fputs("usage: loadsink [--dir DIR] [--expect store|lookup] [--connections N]\n", stderr);
    return 2;
}

// A stale socket (nobody listening) is replaced; anything else at the path is left alone.
bool clear_path(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        (void)std::fprintf(stderr, "loadsink: %s exists and is not a socket\n", path.c_str());
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe == -1) return false;
    const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    (void)close(probe);
    if (live) {
        (void)std::fprintf(stderr, "loadsink: something already listens on %s\n", path.c_str());
        return false;
    }
    return unlink(path.c_str()) == 0;
}

bool open_listener(stream& s, int backlog) {
    sockaddr_un addr{};
    if (s.path.size() >= sizeof addr.sun_path) {
        (void)std::fprintf(stderr, "loadsink: path too long: %s\n", s.path.c_str());
        return false;
    }
    if (!clear_path(s.path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    s.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listener == -1) return false;
    const mode_t old_mask = umask(077);
    const bool bound = bind(s.listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    umask(old_mask);
    s.owns_file = bound;
    if (!bound || listen(s.listener, backlog) != 0) {
        (void)std::fprintf(stderr, "loadsink: cannot listen on %s: %s\n", s.path.c_str(),
                           std::strerror(errno));
        return false;
    }
    return true;
}

// One thread per connection: each takes the next connection on its socket and reads it to the end.
void drain(stream& s, connection& c) {
    const int conn = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn == -1) {
        c.done = true;
        return;
    }
    c.connected = true;
    c.number = ++s.arrivals;
    c.opened = clock_type::now();
    const auto buffer = std::make_unique<std::array<char, 1 << 20>>();
    for (;;) {
        const ssize_t got = read(conn, buffer->data(), buffer->size());
        if (got > 0) {
            c.bytes += static_cast<std::uint64_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    c.closed = clock_type::now();
    (void)close(conn);
    c.done = true;
}

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void remove_files(std::array<stream, 2>& streams) {
    for (stream& s : streams)
        if (s.owns_file) (void)unlink(s.path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = ".";
    int connections = 1;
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
        } else if (arg == "--connections" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 4096) return usage();
            connections = static_cast<int>(n);
        } else {
            return usage();
        }
    }

    // SIGINT and SIGTERM are taken by the main thread alone, through sigtimedwait, so that the
    // socket files are removed however the run ends; the reader threads inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    (void)pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    for (stream& s : streams) {
        s.path = dir + "/" + s.file;
        s.connections = std::make_unique<connection[]>(static_cast<std::size_t>(connections));
        if (!open_listener(s, std::max(1, connections))) {
            remove_files(streams);
            return 2;
        }
    }

    // Both streams are read; only the wanted ones are waited for.
    for (stream& s : streams)
        for (int i = 0; i < connections; ++i)
            std::thread(drain, std::ref(s), std::ref(s.connections[i])).detach();

    const timespec tick{0, 20'000'000};
    for (;;) {
        bool waiting = false;
        for (const stream& s : streams)
            for (int i = 0; i < connections; ++i) waiting = waiting || (s.wanted && !s.connections[i].done);
        if (!waiting) break;
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
            remove_files(streams);
            std::_Exit(1);
        }
    }

    remove_files(streams);
    for (const stream& s : streams) {
        if (!s.wanted) continue;
        if (connections == 1) {
            const connection& c = s.connections[0];
            if (c.connected)
                (void)std::printf("%s %llu bytes %.3f s\n", s.label, static_cast<unsigned long long>(c.bytes),
                                  seconds_between(c.opened, c.closed));
            continue;
        }
        // In order of arrival, then the total from the first accept to the last close.
        std::uint64_t total = 0;
        auto from = clock_type::time_point::max();
        auto to = clock_type::time_point::min();
        for (int n = 1; n <= connections; ++n)
            for (int i = 0; i < connections; ++i) {
                const connection& c = s.connections[i];
                if (!c.connected || c.number != n) continue;
                (void)std::printf("%s %d %llu bytes %.3f s\n", s.label, n,
                                  static_cast<unsigned long long>(c.bytes),
                                  seconds_between(c.opened, c.closed));
                total += c.bytes;
                from = std::min(from, c.opened);
                to = std::max(to, c.closed);
            }
        if (total > 0 || from != clock_type::time_point::max())
            (void)std::printf("%s total %llu bytes %.3f s\n", s.label, static_cast<unsigned long long>(total),
                              seconds_between(from, to));
    }
    (void)std::fflush(stdout);
    // The threads of streams not waited for may still be blocked; end without joining them.
    std::_Exit(0);
}
