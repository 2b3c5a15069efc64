// loadblast: writes valid store or lookup batches into a server's socket as fast as it can, to
// measure how fast the server takes them. Names follow from the key, so a store and a lookup
// blast run side by side also pass the cross-check.
//
//   loadblast store|lookup DIR BATCHES [REPEAT]
//
// BATCHES (at most 200000) distinct batches from key 100 on; lookup batches are each sent REPEAT
// times (default 1). Prints the bytes written and the rate to standard output.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loadgen/records.hpp"
#include "valid_record.hpp"

namespace {

constexpr int BATCHES_PER_WRITE = 64;

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "loadblast: path too long: %s\n", path.c_str());
        std::exit(2);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int attempt = 0;; ++attempt) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) {
            std::perror("socket");
            std::exit(1);
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        if (attempt == 10'000) {
            std::perror("connect");
            std::exit(1);
        }
        usleep(1000);
    }
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            std::perror("send");
            std::exit(1);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "store") != 0 && std::strcmp(argv[1], "lookup") != 0)) {
        std::fprintf(stderr, "usage: loadblast store|lookup DIR BATCHES [REPEAT]\n");
        return 2;
    }
    const bool store = std::strcmp(argv[1], "store") == 0;
    const long batches = std::strtol(argv[3], nullptr, 10);
    const long repeat = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 1;
    if (batches < 1 || batches > TOTAL_RECORDS / RECORDS_PER_BATCH || repeat < 1 || (store && repeat != 1)) {
        std::fprintf(stderr, "loadblast: BATCHES 1..200000, REPEAT >= 1 (lookup only)\n");
        return 2;
    }
    const std::string path = std::string(argv[2]) + "/" + (store ? "server_put_socket" : "server_get_socket");
    const std::size_t batch_bytes = store ? PUT_BATCH_BYTES : GET_BATCH_BYTES;

    // One write carries several batches (or the repeats of one), so the sender's own cost stays
    // far below the server's.
    std::vector<char> chunk(batch_bytes * BATCHES_PER_WRITE);
    const int fd = connect_to(path);
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    std::size_t used = 0;
    const auto flush = [&] {
        write_all(fd, chunk.data(), used);
        written += used;
        used = 0;
    };
    std::vector<char> one(batch_bytes);
    std::uint32_t key = FIRST_KEY;
    for (long done = 0; done < batches; ++done, key += RECORDS_PER_BATCH) {
        for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
            const std::uint32_t k = key + static_cast<std::uint32_t>(i);
            if (store)
                reinterpret_cast<put_batch*>(one.data())->records[i] = valid::make_record<put_record>(k);
            else
                reinterpret_cast<get_batch*>(one.data())->records[i] = valid::make_record<get_record>(k);
        }
        for (long r = 0; r < repeat; ++r) {
            if (used + batch_bytes > chunk.size()) flush();
            std::memcpy(chunk.data() + used, one.data(), batch_bytes);
            used += batch_bytes;
        }
    }
    flush();
    close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s %llu bytes %.3f s %.1f MB/s\n", argv[1], static_cast<unsigned long long>(written),
                seconds, static_cast<double>(written) / seconds / 1e6);
    return 0;
}
