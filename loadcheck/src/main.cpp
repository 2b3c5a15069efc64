// loadcheck: plays the record server for storeload and fetchload. It makes both socket files,
// takes up to --connections clients on each, checks every byte it receives, and reports.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checker.hpp"
#include "listener.hpp"
#include "loadgen/link.hpp"
#include "reader.hpp"
#include "report.hpp"

namespace {

using namespace loadcheck;
using clock_type = std::chrono::steady_clock;

constexpr int EXIT_SETUP = 2;
constexpr auto TIMELINE_STEP = std::chrono::milliseconds(100);
constexpr auto STATUS_STEP = std::chrono::milliseconds(250);
// Threads that fault the key table in ahead of the checkers: zeroing fresh pages is slow on some
// machines (a virtual machine's first touch of its memory), so one thread may not keep up.
constexpr int PAGER_THREADS = 4;

struct options {
    std::string dir = ".";
    std::string expect;
    std::string json_path;
    std::string timeline_path;
    std::optional<std::uint64_t> store_close_after, lookup_close_after, store_stall_after, lookup_stall_after;
    double read_rate = 0;
    std::uint32_t connections = 1;
};

// One stream's socket and the connections taken on it, each read by a reader of its own.
struct stream_slot {
    stream_kind kind;
    const char* file;
    fault_plan faults;
    int record_bytes;
    listener socket;
    std::vector<std::unique_ptr<stream_reader>> readers;  // in order of arrival
    std::uint32_t arrivals = 0;                           // also those closed as extra
};

std::uint64_t bytes_of(const stream_slot& s) {
    std::uint64_t sum = 0;
    for (const auto& r : s.readers) sum += r->bytes_so_far();
    return sum;
}

std::uint64_t records_of(const stream_slot& s) {
    std::uint64_t sum = 0;
    for (const auto& r : s.readers) sum += r->bytes_so_far() / s.record_bytes;
    return sum;
}

int fail_setup(const std::string& message) {
    std::fprintf(stderr, "loadcheck: %s\n", message.c_str());
    return EXIT_SETUP;
}

// Accepts a connection on a stream's socket: the first `limit` each get a reader of their own,
// any later one is closed at once and reported.
void accept_on(stream_slot& s, std::uint32_t limit, key_table& table, int done_fd, finding_log& findings) {
    const int fd = accept4(s.socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // the client gave up in between; nothing to do
    const std::uint32_t number = ++s.arrivals;
    if (s.readers.size() < limit) {
        try {
            s.readers.push_back(std::make_unique<stream_reader>(s.kind, table, s.faults, done_fd, number));
        } catch (...) {
            close(fd);
            throw;
        }
        s.readers.back()->start(fd);
        return;
    }
    close(fd);
    const std::string expected = limit == 1 ? std::string("one connection on ") + s.file
                                            : std::to_string(limit) + " connections on " + s.file;
    findings.add({stream_name(s.kind), finding_kind::extra_connection, bytes_of(s), expected,
                  "another connection, closed at once", number});
}

std::string status_line(const std::array<stream_slot, 2>& slots,
                        const std::array<std::uint64_t, 2>& last_bytes, double seconds, std::uint32_t limit) {
    std::string line = "\rloadcheck:";
    for (int i = 0; i < 2; ++i) {
        const auto& s = slots[i];
        const std::uint64_t bytes = bytes_of(s);
        char part[160];
        std::snprintf(part, sizeof part, " %s %llu records %.1f MB/s%s", stream_name(s.kind),
                      static_cast<unsigned long long>(records_of(s)),
                      seconds > 0 ? static_cast<double>(bytes - last_bytes[i]) / seconds / 1e6 : 0.0,
                      i == 0 ? "," : "");
        line += part;
        if (limit > 1) {
            // The sums of all connections; how many of them have come so far.
            std::snprintf(part, sizeof part, " (%zu/%u connections)", s.readers.size(), limit);
            const std::size_t comma = line.size() - (i == 0 ? 1 : 0);
            line.insert(comma, part);
        }
    }
    return line + "\033[K";
}

int run(int argc, char** argv) {
    options opt;
    CLI::App app{
        "loadcheck: plays the record server for storeload and fetchload. It creates server_put_socket and\n"
        "server_get_socket, accepts one connection on each (or --connections N), checks every record of\n"
        "every stream and that every looked-up key carries the name stored with it, and prints a report\n"
        "when all connections have closed.",
        "loadcheck"};
    app.add_option("--dir", opt.dir, "Directory for the socket files (default: the working directory)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--connections", opt.connections,
                   "Accept N connections on each socket and check each on its own (default 1)")
        ->check(CLI::Range(1u, 4096u));
    app.add_option("--expect", opt.expect, "End when only this stream's connections have closed")
        ->check(CLI::IsMember({"store", "lookup"}));
    app.add_option("--json", opt.json_path, "Also write the report as JSON to FILE");
    app.add_option("--timeline", opt.timeline_path,
                   "Write records received per 100 ms per stream as CSV to FILE");
    app.add_option("--store-close-after", opt.store_close_after, "Close the store connection after BYTES")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--lookup-close-after", opt.lookup_close_after, "Close the lookup connection after BYTES")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--store-stall-after", opt.store_stall_after,
                   "Stop reading the store connection after BYTES, without closing it")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--lookup-stall-after", opt.lookup_stall_after,
                   "Stop reading the lookup connection after BYTES, without closing it")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--read-rate", opt.read_rate,
                   "Read each connection at most at MBPS megabytes (10^6) per second")
        ->check(CLI::PositiveNumber);
    app.footer(
        "Exit status:\n"
        "  0  every check passed\n"
        "  1  a check failed, or the run was interrupted (SIGINT, SIGTERM: partial report)\n"
        "  2  usage or set-up error (bad option, socket path taken, a server already listening),\n"
        "     or a system failure that stopped the run");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_SETUP;
    }

    // The signals are taken through a descriptor so that the report and the clean-up happen in
    // the ordinary flow; the reading threads inherit the mask and never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    // A reader of the report that goes away must not keep the socket files from being removed.
    signal(SIGPIPE, SIG_IGN);
    const int done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd < 0 || done_fd < 0)
        return fail_setup(std::string("signalfd/eventfd: ") + std::strerror(errno));

    std::ofstream json_file, timeline_file;
    if (!opt.json_path.empty()) {
        json_file.open(opt.json_path);
        if (!json_file) return fail_setup(opt.json_path + ": cannot write");
    }
    if (!opt.timeline_path.empty()) {
        timeline_file.open(opt.timeline_path);
        if (!timeline_file) return fail_setup(opt.timeline_path + ": cannot write");
        timeline_file << "time_s,store_records,lookup_records\n";
    }

    key_table table;
    table.start_paging(PAGER_THREADS);
    const auto plan = [&](const std::optional<std::uint64_t>& close_after,
                          const std::optional<std::uint64_t>& stall_after) {
        fault_plan f;
        if (close_after) f.close_after = *close_after;
        if (stall_after) f.stall_after = *stall_after;
        f.read_rate_mbps = opt.read_rate;
        return f;
    };
    // The fault options apply to every connection of their stream.
    std::array<stream_slot, 2> slots{{
        {stream_kind::store,
         STORE_SOCKET_PATH,
         plan(opt.store_close_after, opt.store_stall_after),
         static_cast<int>(sizeof(put_record)),
         {},
         {},
         0},
        {stream_kind::lookup,
         LOOKUP_SOCKET_PATH,
         plan(opt.lookup_close_after, opt.lookup_stall_after),
         static_cast<int>(sizeof(get_record)),
         {},
         {},
         0},
    }};
    for (auto& s : slots) {
        const std::string error = s.socket.open(opt.dir, s.file, static_cast<int>(opt.connections));
        if (!error.empty()) return fail_setup(error);  // the other socket, if made, goes with its destructor
    }

    const bool show_status = isatty(STDERR_FILENO) == 1;
    const auto started = clock_type::now();
    auto next_tick = started + TIMELINE_STEP;
    auto next_status = started + STATUS_STEP;
    std::array<std::uint64_t, 2> timeline_records{}, status_bytes{};
    finding_log connection_findings;
    bool interrupted = false;

    const auto awaited_done = [&] {
        for (const auto& s : slots) {
            const bool awaited = opt.expect.empty() || opt.expect == stream_name(s.kind);
            if (!awaited) continue;
            if (s.readers.size() < opt.connections) return false;
            for (const auto& r : s.readers)
                if (!r->finished()) return false;
        }
        return true;
    };
    const auto write_timeline = [&](clock_type::time_point at) {
        if (!timeline_file.is_open()) return;
        char line[96];
        const std::uint64_t store = records_of(slots[0]), lookup = records_of(slots[1]);
        std::snprintf(line, sizeof line, "%.1f,%llu,%llu\n",
                      std::chrono::duration<double>(at - started).count(),
                      static_cast<unsigned long long>(store - timeline_records[0]),
                      static_cast<unsigned long long>(lookup - timeline_records[1]));
        timeline_file << line;
        timeline_records = {store, lookup};
    };

    while (!awaited_done()) {
        const auto now = clock_type::now();
        const auto wake = show_status ? std::min(next_tick, next_status) : next_tick;
        const int timeout =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        pollfd fds[4] = {{signal_fd, POLLIN, 0},
                         {done_fd, POLLIN, 0},
                         {slots[0].socket.fd(), POLLIN, 0},
                         {slots[1].socket.fd(), POLLIN, 0}};
        const int n = poll(fds, 4, std::max(timeout, 0));
        if (n < 0 && errno != EINTR) return fail_setup(std::string("poll: ") + std::strerror(errno));
        if (n > 0 && (fds[0].revents & POLLIN)) {
            interrupted = true;
            break;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] const auto r = read(done_fd, &count, sizeof count);
        }
        for (int i = 0; i < 2; ++i)
            if (n > 0 && (fds[2 + i].revents & POLLIN))
                accept_on(slots[i], opt.connections, table, done_fd, connection_findings);

        const auto after = clock_type::now();
        while (after >= next_tick) {
            write_timeline(next_tick);
            next_tick += TIMELINE_STEP;
        }
        if (show_status && after >= next_status) {
            const double step = std::chrono::duration<double>(STATUS_STEP).count();
            std::fputs(status_line(slots, status_bytes, step, opt.connections).c_str(), stderr);
            status_bytes = {bytes_of(slots[0]), bytes_of(slots[1])};
            next_status += STATUS_STEP;
            if (next_status < after) next_status = after + STATUS_STEP;
        }
    }

    // Whatever is still connected is no longer awaited (or the run was interrupted).
    for (auto& s : slots) {
        for (auto& r : s.readers) r->stop();
        for (auto& r : s.readers) r->join();
        s.socket.remove();
    }
    write_timeline(clock_type::now());
    if (show_status) std::fputs("\r\033[K", stderr);

    run_report report;
    report.interrupted = interrupted;
    report.connections_per_socket = opt.connections;
    cross_counts store_cross, lookup_cross;
    for (auto& s : slots) {
        const bool store = s.kind == stream_kind::store;
        stream_group& group = store ? report.stores : report.lookups;
        stream_summary& first = store ? report.store : report.lookup;
        first.kind = s.kind;
        first.end = stream_end_text(stream_end::not_connected);
        clock_type::time_point from = clock_type::time_point::max(), to = clock_type::time_point::min();
        for (const auto& r : s.readers) {
            stream_summary summary = summarize(r->checker());
            summary.connected = r->connected();
            summary.end = stream_end_text(r->end());
            summary.seconds = r->seconds();
            summary.sha256 = r->digest();
            summary.connection = r->checker().connection();
            summary.findings = r->checker().findings().total();
            if (!r->error().empty()) summary.end += " (" + r->error() + ")";
            group.connections.push_back(summary);
            report.findings.merge(r->checker().findings());
            (store ? store_cross : lookup_cross) += r->checker().cross();
            from = std::min(from, r->started_at());
            to = std::max(to, r->ended_at());
        }
        if (!group.connections.empty()) {
            first = group.connections.front();
            group.seconds = std::chrono::duration<double>(to - from).count();
        }
    }
    report.findings.merge(connection_findings);
    report.cross = combine(store_cross, lookup_cross);

    std::fputs(render_text(report).c_str(), stdout);
    std::fflush(stdout);
    if (json_file.is_open()) {
        json_file << render_json(report).dump(2) << "\n";
        json_file.close();
        if (!json_file) return fail_setup(opt.json_path + ": write failed");
    }
    return report.status();
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever fails unexpectedly is reported like a set-up error; unwinding stops the readers
    // and removes the socket files.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "loadcheck: %s\n", e.what());
        return EXIT_SETUP;
    }
}
