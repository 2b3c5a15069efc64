// loadblast: writes valid store or lookup batches into a server's socket as fast as it can, to
// measure how fast the server takes them. Names follow from the key, so a store and a lookup
// blast run side by side also pass the cross-check.
//
//   loadblast [-c CONNECTIONS] store|lookup DIR BATCHES [REPEAT]
//
// BATCHES (at most 200000) distinct batches from key 100 on; lookup batches are each sent REPEAT
// times (default 1). With -c, that many connections at once, each sending the whole stream from a
// thread of its own, as that many clients would. Prints the bytes written and the rate to
// standard output, per connection and, with several, in all.
#include <getopt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

struct blast {
    bool store;
    long batches;
    long repeat;
    std::string path;
};

struct outcome {
    std::uint64_t written = 0;
    std::chrono::steady_clock::time_point started, ended;
};

template <typename Record>
void stamp_batch(char* batch, std::uint32_t first) {
    auto* records = reinterpret_cast<Record*>(batch);
    for (int i = 0; i < RECORDS_PER_BATCH; ++i)
        valid::put_key(records[i].key, first + static_cast<std::uint32_t>(i));
}

// One connection's whole stream.
outcome send_stream(const blast& b) {
    const std::size_t batch_bytes = b.store ? PUT_BATCH_BYTES : GET_BATCH_BYTES;
    const std::size_t record_bytes = b.store ? sizeof(put_record) : sizeof(get_record);
    // One write carries several batches (or the repeats of one), so the sender's own cost stays
    // far below the server's. The names follow from key % 4, the same in every batch of 100, so
    // the batch is built once and only its keys change.
    std::vector<char> one(batch_bytes);
    for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
        const auto k = static_cast<std::uint32_t>(FIRST_KEY + i);
        if (b.store) {
            const put_record r = valid::make_record<put_record>(k);
            std::memcpy(one.data() + static_cast<std::size_t>(i) * record_bytes, &r, sizeof r);
        } else {
            const get_record r = valid::make_record<get_record>(k);
            std::memcpy(one.data() + static_cast<std::size_t>(i) * record_bytes, &r, sizeof r);
        }
    }
    std::vector<char> chunk(batch_bytes * BATCHES_PER_WRITE);
    for (int i = 0; i < BATCHES_PER_WRITE; ++i)
        std::memcpy(chunk.data() + static_cast<std::size_t>(i) * batch_bytes, one.data(), batch_bytes);

    const int fd = connect_to(b.path);
    outcome out;
    out.started = std::chrono::steady_clock::now();
    std::size_t used = 0;
    const auto flush = [&] {
        write_all(fd, chunk.data(), used);
        out.written += used;
        used = 0;
    };
    std::uint32_t key = FIRST_KEY;
    for (long done = 0; done < b.batches; ++done, key += RECORDS_PER_BATCH) {
        for (long r = 0; r < b.repeat; ++r) {
            if (used + batch_bytes > chunk.size()) flush();
            if (b.store)
                stamp_batch<put_record>(chunk.data() + used, key);
            else
                stamp_batch<get_record>(chunk.data() + used, key);
            used += batch_bytes;
        }
    }
    flush();
    close(fd);
    out.ended = std::chrono::steady_clock::now();
    return out;
}

void print_line(const char* label, std::uint64_t written, double seconds) {
    std::printf("%s %llu bytes %.3f s %.1f MB/s\n", label, static_cast<unsigned long long>(written), seconds,
                static_cast<double>(written) / seconds / 1e6);
}

int usage() {
    std::fprintf(stderr, "usage: loadblast [-c CONNECTIONS] store|lookup DIR BATCHES [REPEAT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long connections = 1;
    for (int opt; (opt = getopt(argc, argv, "+c:")) != -1;) {
        if (opt != 'c') return usage();
        char* end = nullptr;
        connections = std::strtol(optarg, &end, 10);
        if (*end != '\0' || connections < 1 || connections > 1024) {
            std::fprintf(stderr, "loadblast: CONNECTIONS 1..1024\n");
            return 2;
        }
    }
    argv += optind;
    argc -= optind;
    if (argc < 3 || (std::strcmp(argv[0], "store") != 0 && std::strcmp(argv[0], "lookup") != 0))
        return usage();
    blast b;
    b.store = std::strcmp(argv[0], "store") == 0;
    b.batches = std::strtol(argv[2], nullptr, 10);
    b.repeat = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (b.batches < 1 || b.batches > TOTAL_RECORDS / RECORDS_PER_BATCH || b.repeat < 1 ||
        (b.store && b.repeat != 1)) {
        std::fprintf(stderr, "loadblast: BATCHES 1..200000, REPEAT >= 1 (lookup only)\n");
        return 2;
    }
    b.path = std::string(argv[1]) + "/" + (b.store ? "server_put_socket" : "server_get_socket");

    std::vector<outcome> outcomes(static_cast<std::size_t>(connections));
    std::vector<std::thread> threads;
    threads.reserve(outcomes.size());
    for (auto& o : outcomes) threads.emplace_back([&o, &b] { o = send_stream(b); });
    for (auto& t : threads) t.join();

    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    std::uint64_t total = 0;
    auto from = outcomes.front().started;
    auto to = outcomes.front().ended;
    for (const auto& o : outcomes) {
        if (connections > 1) print_line(argv[0], o.written, seconds(o.started, o.ended));
        total += o.written;
        from = std::min(from, o.started);
        to = std::max(to, o.ended);
    }
    const std::string label = connections > 1 ? std::string(argv[0]) + " total" : std::string(argv[0]);
    print_line(label.c_str(), total, seconds(from, to));
    return 0;
}
