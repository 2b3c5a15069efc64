// loadflood: writes one client's whole stream to the record server as fast as the server takes
// it, for loadrun --flood. The stream comes ready-made in a memfd that loadrun hands down (see
// loadrun/src/streams.hpp); this program only connects the way the client does, prints the
// client's status lines at the same places in the stream, and walks through the bytes.
//
//   loadflood store|lookup --stream-fd N --result FILE [--write-size BYTES|batch]
//
// BYTES may end in K or M (binary). With `batch`, one write per batch, as the clients make them.
// The socket, the retry pause and every message about connecting or sending are the client's
// own (connect_with_retry, send_all), and SIGPIPE keeps whatever disposition it was given, so a
// server that closes early ends this program as it would end the client.
//
// At the end, after the last write has returned, FILE gets one line of JSON: the stream, bytes,
// records, writes, write size, the CLOCK_MONOTONIC times in nanoseconds when the first write
// started, when it returned and when the last one returned, and the seconds from the first of
// these to the last: the time every byte
// counted took, whatever the write size (one write of the whole stream included). Nothing is
// written when the stream did not go through.
// Exit status: 0 sent, 1 a failed write (as the client), 2 usage or set-up error.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "loadgen/link.hpp"
#include "loadgen/records.hpp"

namespace {

// Measured into loadsink (docs/flood.md): 1 MiB writes go faster than 256 KiB or 64 KiB ones,
// and 4 MiB ones no faster again.
constexpr std::size_t DEFAULT_WRITE_BYTES = std::size_t{1} << 20;
constexpr std::size_t MAX_WRITE_BYTES = std::size_t{1} << 30;

struct options {
    bool store = true;
    std::size_t write_bytes = DEFAULT_WRITE_BYTES;
    bool per_batch = false;
    int stream_fd = -1;
    std::string result;
};

[[noreturn]] void usage(const char* why) {
    (void)std::fprintf(
        stderr,
        "loadflood: %s\n"
        "usage: loadflood store|lookup --stream-fd N --result FILE [--write-size BYTES|batch]\n",
        why);
    std::exit(2);
}

[[noreturn]] void setup_failure(const char* what) {
    (void)std::fprintf(stderr, "loadflood: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// A whole number, with K or M (binary) after it; false for anything else, a sign, or a value
// beyond 64 bits once multiplied.
bool parse_count(const char* text, unsigned long long& value) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text) return false;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k') {
        shift = 10;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        shift = 20;
        ++end;
    }
    if (*end != '\0') return false;
    if (shift > 0 && value > (~0ULL >> shift)) return false;
    value <<= shift;
    return true;
}

options parse(int argc, char** argv) {
    if (argc < 2) usage("which stream?");
    options opt;
    const std::string which = argv[1];
    if (which != "store" && which != "lookup") usage("the stream is store or lookup");
    opt.store = which == "store";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage("an option lacks its value");
        const char* value = argv[++i];
        unsigned long long n = 0;
        if (arg == "--write-size") {
            if (std::strcmp(value, "batch") == 0) {
                opt.per_batch = true;
            } else if (parse_count(value, n) && n > 0 && n <= MAX_WRITE_BYTES) {
                opt.write_bytes = static_cast<std::size_t>(n);
            } else {
                usage("--write-size takes a number of bytes (at most 1G) or batch");
            }
        } else if (arg == "--stream-fd") {
            if (!parse_count(value, n) || n > 1'000'000) usage("--stream-fd takes a descriptor number");
            opt.stream_fd = static_cast<int>(n);
        } else if (arg == "--result") {
            opt.result = value;
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    if (opt.stream_fd < 0) usage("--stream-fd is required");
    if (opt.result.empty()) usage("--result is required");
    return opt;
}

std::int64_t monotonic_ns() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The first key of every batch, read back from the stream: the client prints "P n" / "G n" at
// the end of the cycle whose keys start at n * PROGRESS_UNIT + KEY_OFFSET, after that cycle's
// writes, so the line belongs at the end of the last batch whose first key is not above it. A
// lookup cycle that sent nothing leaves the line after the writes of the cycles before.
std::vector<std::uint64_t> progress_positions(const char* stream, std::uint64_t batches,
                                              std::size_t batch_bytes) {
    std::vector<std::uint64_t> positions;
    std::uint64_t batch = 0;
    for (int percent = 1; percent < 100; ++percent) {
        const unsigned long threshold = static_cast<unsigned long>(percent) * PROGRESS_UNIT + KEY_OFFSET;
        unsigned long first_key = 0;
        while (batch < batches) {
            char text[KEY_WIDTH + 1] = {};
            std::memcpy(text, stream + batch * batch_bytes, KEY_WIDTH);
            first_key = std::strtoul(text, nullptr, 16);
            if (first_key > threshold) break;
            ++batch;
        }
        // A stream that stops short of the cycle prints no line for it, as the client would not.
        if (batch == batches && first_key < threshold) break;
        positions.push_back(batch * batch_bytes);
    }
    return positions;
}

}  // namespace

int main(int argc, char** argv) {
    const options opt = parse(argc, argv);
    const std::size_t batch_bytes = opt.store ? PUT_BATCH_BYTES : GET_BATCH_BYTES;
    const std::size_t write_bytes = opt.per_batch ? batch_bytes : opt.write_bytes;

    struct stat st {};
    if (fstat(opt.stream_fd, &st) != 0) setup_failure("the stream descriptor");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || size % batch_bytes != 0) {
        errno = EINVAL;
        setup_failure("the stream is not a whole number of batches");
    }
    // Every page mapped before connecting, so the writes copy and never fault.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, opt.stream_fd, 0);
    if (mapped == MAP_FAILED) setup_failure("mapping the stream");
    (void)close(opt.stream_fd);
    const char* const stream = static_cast<const char*>(mapped);
    const std::uint64_t batches = size / batch_bytes;
    const std::vector<std::uint64_t> lines = progress_positions(stream, batches, batch_bytes);
    const bool whole_run = std::strtoul(std::string(stream + (batches - 1) * batch_bytes, KEY_WIDTH).c_str(),
                                        nullptr, 16) == LAST_KEY - RECORDS_PER_BATCH + 1;

    // As on the terminal the client's output goes to: each line leaves when it is complete.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int sock = opt.store ? connect_with_retry(STORE_SOCKET_PATH, STORE_RETRY_PAUSE_US)
                               : connect_with_retry(LOOKUP_SOCKET_PATH, LOOKUP_RETRY_PAUSE_US);
    (void)std::puts(opt.store ? "PUT CONNECTED." : "WAITING ");
    const char letter = opt.store ? 'P' : 'G';

    std::uint64_t sent = 0;
    std::uint64_t writes = 0;
    std::size_t next_line = 0;
    std::int64_t first_start = 0, first_return = 0;
    while (sent < size) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(write_bytes, size - sent));
        if (writes++ == 0) first_start = monotonic_ns();
        send_all(sock, stream + sent, static_cast<std::int32_t>(length));
        if (writes == 1) first_return = monotonic_ns();
        sent += length;
        while (next_line < lines.size() && lines[next_line] <= sent)
            (void)std::printf("%c %zu\n", letter, ++next_line);
    }
    const std::int64_t last_return = monotonic_ns();
    if (opt.store && whole_run) (void)std::printf("PUT ENVIADOS %d\n", TOTAL_RECORDS);
    (void)close(sock);

    FILE* result = std::fopen(opt.result.c_str(), "w");
    if (result == nullptr) setup_failure(opt.result.c_str());
    const std::size_t record_bytes = opt.store ? sizeof(put_record) : sizeof(get_record);
    (void)std::fprintf(
        result,
        "{\"stream\":\"%s\",\"bytes\":%llu,\"records\":%llu,\"writes\":%llu,\"write_size\":%zu,"
        "\"first_start_ns\":%lld,\"first_return_ns\":%lld,\"last_return_ns\":%lld,\"seconds\":%.6f}\n",
        opt.store ? "store" : "lookup", static_cast<unsigned long long>(size),
        static_cast<unsigned long long>(size / record_bytes), static_cast<unsigned long long>(writes),
        write_bytes, static_cast<long long>(first_start), static_cast<long long>(first_return),
        static_cast<long long>(last_return), static_cast<double>(last_return - first_start) / 1e9);
    if (std::fclose(result) != 0) setup_failure(opt.result.c_str());
    return 0;
}
