// feed: sends a captured stream from memory into a server's socket as fast as the socket takes
// it, to measure what the server ingests with the real clients' bytes but without their pacing.
// The file is mapped and faulted in before the clock starts; each connection sends all of it in
// writes of WRITE bytes, then shuts its side and waits for the server to close, so the time runs
// from the first byte accepted to the server having read the last.
//
//   feed [-c CONNECTIONS] [-w WRITE] FILE SOCKET
//
// Prints one line per connection and, with several, one for all, on standard output:
//   feed CONNECTION BYTES bytes START END s   (CLOCK_MONOTONIC seconds, to combine processes)
//   feed total BYTES bytes START END s RATE GB/s
// Exit status: 0 sent, 1 a system failure, 2 usage.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        (void)std::fprintf(stderr, "feed: path too long: %s\n", path.c_str());
        std::exit(2);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The server may still be starting: retry for up to ten seconds.
    for (int attempt = 0;; ++attempt) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("socket");
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        (void)close(fd);
        if (attempt == 10'000) fail("connect");
        usleep(1000);
    }
}

struct result {
    std::size_t bytes = 0;
    double start = 0, end = 0;
};

void send_all(const char* data, std::size_t size, std::size_t piece, const std::string& path, result& r) {
    const int fd = connect_to(path);
    bool first = true;
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = send(fd, data + at, std::min(piece, size - at), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("send");
        if (first) {
            r.start = now_s();
            first = false;
        }
        at += static_cast<std::size_t>(n);
    }
    r.bytes = size;
    // The server has read everything once it closes its side.
    (void)shutdown(fd, SHUT_WR);
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    r.end = now_s();
    (void)close(fd);
}

bool parse_size(const char* text, std::size_t& value) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value > 0;
}

int usage() {
    (void)std::fputs("usage: feed [-c CONNECTIONS] [-w WRITE] FILE SOCKET\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t connections = 1;
    std::size_t piece = std::size_t{64} * 1024;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string opt = argv[i];
        if (opt == "-c" && parse_size(argv[i + 1], connections) && connections <= 4096) continue;
        if (opt == "-w" && parse_size(argv[i + 1], piece)) continue;
        return usage();
    }
    if (argc - i != 2) return usage();
    const std::string file = argv[i], path = argv[i + 1];

    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(file.c_str());
    struct stat st {};
    if (fstat(fd, &st) != 0) fail("fstat");
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        (void)std::fprintf(stderr, "feed: %s is empty\n", file.c_str());
        return 2;
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) fail("mmap");
    (void)close(fd);
    const char* data = static_cast<const char*>(map);

    std::vector<result> results(connections);
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < connections; ++c)
        threads.emplace_back(send_all, data, size, piece, std::cref(path), std::ref(results[c]));
    for (auto& t : threads) t.join();

    double from = results[0].start, to = results[0].end;
    std::size_t total = 0;
    for (std::size_t c = 0; c < connections; ++c) {
        const result& r = results[c];
        (void)std::printf("feed %zu %zu bytes %.6f %.6f s\n", c + 1, r.bytes, r.start, r.end);
        total += r.bytes;
        from = std::min(from, r.start);
        to = std::max(to, r.end);
    }
    (void)std::printf("feed total %zu bytes %.6f %.6f s %.3f GB/s\n", total, from, to,
                      static_cast<double>(total) / (to - from) / 1e9);
    return 0;
}
