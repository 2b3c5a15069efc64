// flood_bench: what a flood costs and reaches. Makes both streams of a full run the way loadrun
// does (time, memory), then sends each stream alone into loadsink, with loadflood and with the
// plainest sender of the same mapped bytes in the same write size, in turn (A B A B ...), and
// prints medians as Markdown.
//
//   flood_bench [-n ROUNDS] [--sizes 65536,262144,1048576,batch] [--bin DIR]
//
// DIR holds loadflood and loadsink (default: this program's own directory).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/streams.hpp"
#include "util/child.hpp"

namespace {

namespace fs = std::filesystem;
using loadrun::flood_stream;

// The vector is taken by value because sorting reorders it, so the caller's list keeps its round
// order. An even count averages the two middle values: {1, 2, 4, 9} gives 3. An empty list gives 0
// and not a division or an index out of range.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `field` must carry its colon, as in "VmRSS:", since it is matched as a prefix of the line and
// the number is read from right behind it. strtol skips the blanks and stops at the unit.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    // No line began with the field.
    return -1;
}

std::int64_t monotonic_ns() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    // The cast comes before the multiplication, so the product is formed in 64 bits whatever the
    // width of tv_sec.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Waits for the child; returns its CPU seconds, user and system.
double wait_pid(pid_t pid) {
    // wait4 gives the usage of this one child, where getrusage could only give the sum over all
    // children. It also reaps the process, so a pid can be passed here once; callers that hold a
    // loadrun::child must then tell it that the process has ended.
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A figure stays at -1 when no measurement arrived, for instance because the sender ended before
// reporting.
struct send_figures {
    double seconds = -1;  // first write's return to the last one's
    double cpu = -1;      // of the sender process, start-up included
};

// The plainest sender: the mapped stream, written in `write_bytes` pieces, timed from the first
// write's return to the last one's. Runs in a child of its own, as loadflood does.
send_figures plain_send(const fs::path& dir, const flood_stream& s, bool store, std::size_t write_bytes) {
    int report[2];
    if (::pipe(report) != 0) std::exit(2);
    // The child leaves through _exit on each of its paths, so it neither flushes a copy of the
    // parent's buffered output nor runs the parent's destructors.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        // MAP_POPULATE faults the pages in before the connection is made. That work counts in the
        // child's CPU time but not in its seconds.
        const auto* data = static_cast<const char*>(
            ::mmap(nullptr, s.bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, s.fd.get(), 0));
        const std::string path = (dir / (store ? "server_put_socket" : "server_get_socket")).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy includes the terminating zero and needs a path shorter than sun_path.
        // one_send's directories give 41 characters, as in
        // /tmp/flood_bench.XXXXXX/server_put_socket.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // A socket's file appears at bind, before listen, so a connection can still be refused
        // although one_send has seen the file. The retry has no limit.
        while (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::usleep(100);
        std::uint64_t sent = 0;
        std::int64_t first = 0;
        while (sent < s.bytes) {
            // send may take less than it was offered. The next piece then starts at the byte after
            // the last one taken and is again up to write_bytes long; only the end of the stream
            // makes it shorter.
            const std::size_t length = std::min<std::uint64_t>(write_bytes, s.bytes - sent);
            const ssize_t n = ::send(sock, data + sent, length, 0);
            if (n <= 0) ::_exit(1);
            // Zero means that no write has returned yet, so the clock is read here once.
            if (first == 0) first = monotonic_ns();
            sent += static_cast<std::uint64_t>(n);
        }
        const double seconds = static_cast<double>(monotonic_ns() - first) / 1e9;
        ::close(sock);
        [[maybe_unused]] const ssize_t written = ::write(report[1], &seconds, sizeof seconds);
        ::_exit(0);
    }
    ::close(report[1]);
    send_figures figures;
    // This blocks until the child reports or exits. The parent closed its own write end first;
    // with that still open, a child that failed would leave this read waiting forever. At end of
    // file the seconds keep their -1.
    [[maybe_unused]] const ssize_t got = ::read(report[0], &figures.seconds, sizeof figures.seconds);
    ::close(report[0]);
    figures.cpu = wait_pid(pid);
    return figures;
}

// The sender runs inside `dir`, next to the sink's sockets, and leaves its figures there in
// result.json. That file is read only after the process has been waited for, when it can no longer
// change.
send_figures loadflood_send(const fs::path& bin, const fs::path& dir, const flood_stream& s, bool store,
                            const std::string& size) {
    loadrun::spawn_request r;
    r.argv = loadrun::loadflood_argv((bin / "loadflood").string(), store, "result.json", size);
    r.dir = dir.string();
    r.out_file = "loadflood.stdout";
    r.err_file = "loadflood.stderr";
    r.keep_fds = {s.fd.get()};
    loadrun::child sender(r);
    send_figures figures;
    figures.cpu = wait_pid(sender.pid());
    // wait_pid has already reaped the process, so the object is told here. The zero status and
    // empty usage carry no information; the CPU time is in `figures`.
    sender.ended(0, {}, loadrun::clock_type::now());
    std::ifstream in(dir / "result.json");
    // The false argument turns a parse error into a discarded value instead of an exception, so a
    // missing or truncated file leaves seconds at -1. An object without a numeric "seconds" does
    // throw, and ends the program through main.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object()) figures.seconds = j["seconds"].get<double>();
    return figures;
}

// One send of a stream into a fresh loadsink.
send_figures one_send(const fs::path& bin, const flood_stream& s, bool store, const std::string& size,
                      bool plain) {
    // mkdtemp writes the final name into this array, so it can't be a string literal. A new
    // directory for each send matters: a socket file left by an earlier sink would end the wait
    // below too soon.
    char pattern[] = "/tmp/flood_bench.XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    loadrun::spawn_request r;
    r.argv = {(bin / "loadsink").string(), "--expect", store ? "store" : "lookup"};
    r.dir = dir.string();
    r.out_file = "loadsink.stdout";
    r.err_file = "loadsink.stderr";
    send_figures figures;
    {
        // The inner scope destroys the child object before its directory is removed.
        loadrun::child sink(r);
        while (!fs::exists(dir / "server_put_socket") || !fs::exists(dir / "server_get_socket"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The plain sender needs a number, so "batch" becomes the batch size of the stream's own
        // kind, while loadflood gets the text unchanged. Text that doesn't start with a number
        // makes stoul throw, whichever sender is due.
        const std::size_t write_bytes =
            size == "batch" ? (store ? PUT_BATCH_BYTES : GET_BATCH_BYTES) : std::stoul(size);
        figures = plain ? plain_send(dir, s, store, write_bytes) : loadflood_send(bin, dir, s, store, size);
        (void)wait_pid(sink.pid());
        // No signal was sent: the wait above lasts until the sink exits by itself.
        sink.ended(0, {}, loadrun::clock_type::now());
    }
    fs::remove_all(dir);
    return figures;
}

// From the start of loadflood to its first failed connection attempt in a directory with no
// server: mapping (populated) and reading the stream's keys, before any byte can go. Also its
// peak resident set, which counts the mapped stream's shared pages.
std::pair<double, long> loadflood_startup(const fs::path& bin, const flood_stream& s, bool store) {
    char pattern[] = "/tmp/flood_bench.XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    loadrun::spawn_request r;
    r.argv = loadrun::loadflood_argv((bin / "loadflood").string(), store, "result.json");
    r.dir = dir.string();
    r.out_file = "loadflood.stdout";
    r.err = loadrun::output_to::pipe;
    r.keep_fds = {s.fd.get()};
    double seconds = -1;
    long rss_kb = -1;
    {
        loadrun::child sender(r);
        pollfd p{sender.err_fd(), POLLIN, 0};
        // The first output on standard error is taken as the failed attempt. If none comes within
        // 60 seconds, the figure stays at -1.
        if (::poll(&p, 1, 60'000) == 1)
            seconds = std::chrono::duration<double>(loadrun::clock_type::now() - sender.started()).count();
        // With no server to send to, the sender is stopped by force once the moment has been
        // measured.
        sender.signal_group(SIGKILL);
        int status = 0;
        rusage usage{};
        // wait_pid would drop the peak resident set, so the usage is collected here. Linux gives
        // ru_maxrss in kilobytes.
        while (::wait4(sender.pid(), &status, 0, &usage) < 0 && errno == EINTR) {
        }
        sender.ended(status, usage, loadrun::clock_type::now());
        rss_kb = usage.ru_maxrss;
    }
    fs::remove_all(dir);
    return {seconds, rss_kb};
}

// Options are read as name and value pairs. Unknown names are skipped with their value, and a last
// word without a partner is ignored.
int run(int argc, char** argv) {
    int rounds = 5;
    std::vector<std::string> sizes{"65536", "262144", "1048576", "batch"};
    fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "-n") {
            rounds = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
        } else if (arg == "--sizes") {
            // A given list replaces the default one: "65536,batch" leaves two sizes. They stay
            // text because they serve as map keys and table labels too.
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(item);
        } else if (arg == "--bin") {
            bin = argv[i + 1];
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Generation, three times over; the last streams are kept for the sends.
    std::vector<double> generation;
    // Read before any stream exists, as the base for the figure printed after generation.
    const long rss_before = status_kb("VmRSS:");
    loadrun::flood_streams streams;
    for (int g = 0; g < 3; ++g) {
        // Drops the previous pair first. Without this, the old streams would live until the
        // assignment below and two pairs would be held at once.
        streams = {};
        streams = loadrun::make_flood_streams();
        generation.push_back(streams.seconds);
    }
    // ru_maxrss is a high-water mark, so it covers all three generations.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("## generation\n\n| figure | value |\n|---|---|\n");
    std::printf("| seconds, median of 3 (both streams, sealed) | %.3f |\n", median(generation));
    std::printf("| store memfd | %llu bytes, %llu records |\n",
                static_cast<unsigned long long>(streams.store.bytes),
                static_cast<unsigned long long>(streams.store.records));
    std::printf("| lookup memfd | %llu bytes, %llu records |\n",
                static_cast<unsigned long long>(streams.lookup.bytes),
                static_cast<unsigned long long>(streams.lookup.records));
    std::printf("| RSS before / after generation | %ld / %ld kB |\n", rss_before, status_kb("VmRSS:"));
    std::printf("| peak RSS of the generating process | %ld kB |\n", usage.ru_maxrss);
    for (int store = 1; store >= 0; --store) {
        std::vector<double> startup;
        long rss = 0;
        for (int i = 0; i < 3; ++i) {
            const auto [seconds, rss_kb] =
                loadflood_startup(bin, store ? streams.store : streams.lookup, store != 0);
            startup.push_back(seconds);
            // The last of the three runs supplies the memory figure; only the time is a median.
            rss = rss_kb;
        }
        std::printf("| loadflood %s: start to first connection attempt, median of 3 | %.3f s |\n",
                    store ? "store" : "lookup", median(startup));
        std::printf("| loadflood %s: peak RSS (the mapped stream's shared pages included) | %ld kB |\n",
                    store ? "store" : "lookup", rss);
    }
    std::printf("\n");
    std::fflush(stdout);

    // (stream, size, kind) -> MB/s of every round; the ratio per round, paired.
    std::map<std::tuple<int, std::string, int>, std::vector<double>> rate, cpu;
    std::map<std::pair<int, std::string>, std::vector<double>> ratio;
    for (int round = 0; round < rounds; ++round)
        for (int store = 1; store >= 0; --store)
            for (const std::string& size : sizes) {
                const flood_stream& s = store ? streams.store : streams.lookup;
                double got[2] = {0, 0};
                for (int k = 0; k < 2; ++k) {
                    // Round 0 runs loadflood and then plain, round 1 plain and then loadflood, so
                    // neither kind always goes second.
                    const int kind = (k + round) % 2;  // 0 loadflood, 1 plain; the order alternates
                    const send_figures f = one_send(bin, s, store != 0, size, kind == 1);
                    // Stored by kind and not by turn, so got[0] is loadflood's rate in either
                    // order. 800,000,000 bytes in 0.5 s give 1600 MB/s.
                    got[kind] = static_cast<double>(s.bytes) / f.seconds / 1e6;
                    rate[{store, size, kind}].push_back(got[kind]);
                    cpu[{store, size, kind}].push_back(f.cpu);
                }
                // Dividing within a round cancels drift between rounds, and the median of these
                // can differ from the ratio of the medians. Rates of 100, 200, 300 against 100,
                // 100, 300 give ratios 1, 2, 1 and so 1, where the medians would give 2.
                ratio[{store, size}].push_back(got[0] / got[1]);
            }

    std::printf("## into loadsink, each stream alone (%d rounds, medians)\n\n", rounds);
    std::printf(
        "| stream | write size | loadflood MB/s | plain sender MB/s | loadflood / plain (paired) | CPU s "
        "loadflood "
        "| CPU s plain |\n|---|---|---|---|---|---|---|\n");
    // With no rounds the maps are empty; operator[] then creates empty lists, and median turns
    // them into zeros.
    for (int store = 1; store >= 0; --store)
        for (const std::string& size : sizes)
            std::printf("| %s | %s | %.0f | %.0f | %.3f | %.3f | %.3f |\n", store ? "store" : "lookup",
                        size.c_str(), median(rate[{store, size, 0}]), median(rate[{store, size, 1}]),
                        median(ratio[{store, size}]), median(cpu[{store, size, 0}]),
                        median(cpu[{store, size, 1}]));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Errors thrown by the file system calls, the JSON access and the size conversion all end
        // here with status 2.
        return run(argc, argv);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "flood_bench: %s\n", e.what());
        return 2;
    }
}
