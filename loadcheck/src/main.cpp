// loadcheck: plays the record server for storeload and fetchload. It makes both socket files,
// takes up to --connections clients on each, checks every byte it receives, and reports.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "checker.hpp"
#include "listener.hpp"
#include "loadgen/cli_checks.hpp"
#include "loadgen/cli_errors.hpp"
#include "loadgen/link.hpp"
#include "loadgen/output_file.hpp"
#include "reader.hpp"
#include "report.hpp"

namespace {

using namespace loadcheck;
using clock_type = std::chrono::steady_clock;

constexpr int EXIT_SETUP = 2;
constexpr auto TIMELINE_STEP = std::chrono::milliseconds(100);
constexpr auto STATUS_STEP = std::chrono::milliseconds(250);
// How long a socket is not looked at after accepting on it failed for want of descriptors or
// memory: the connection stays in the backlog, and polling again at once would only spin.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
constexpr std::uint32_t MOST_CONNECTIONS = 4096;
constexpr double MOST_READ_RATE_MBPS = 100'000;
// Each connection holds its socket and its reader's stop event.
constexpr std::uint64_t DESCRIPTORS_PER_CONNECTION = 2;
// Besides those open when the budget is made: the two listening sockets, a connection beyond
// the limit (closed at once), and a report file written at the end.
constexpr std::uint64_t DESCRIPTORS_BESIDES = 4;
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
    bool sha256 = false;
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
    // Accepting failed for want of resources: the socket rests until then.
    clock_type::time_point resting_until{};
    std::uint64_t accept_failures = 0;
    int accept_error = 0;  // the first failure's errno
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

std::string format(const char* fmt, auto... args) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// The descriptors open now (the listing's own is not counted).
std::uint64_t open_descriptors() {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.') ++count;
    closedir(listing);
    return count > 0 ? count - 1 : 0;
}

// Whether N connections on each socket fit in the limit of open files, raised first as far as
// the hard limit allows. Empty if so, else what they need and what fits.
std::string descriptor_problem(std::uint32_t connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return {};
    const std::uint64_t per_n = 2 * DESCRIPTORS_PER_CONNECTION;  // one connection on each socket
    const std::uint64_t besides = open_descriptors() + DESCRIPTORS_BESIDES;
    const std::uint64_t needed = besides + per_n * connections;
    const auto most = static_cast<std::uint64_t>(limit.rlim_cur);
    if (needed <= most) return {};
    const std::uint64_t fits = most > besides ? (most - besides) / per_n : 0;
    return format(
        "--connections %u needs %llu open files (%llu for each of the %u connections on each of the two "
        "sockets, %llu besides), but the limit is %llu (the hard limit, ulimit -Hn); %s",
        connections, static_cast<unsigned long long>(needed),
        static_cast<unsigned long long>(DESCRIPTORS_PER_CONNECTION), connections,
        static_cast<unsigned long long>(besides), static_cast<unsigned long long>(most),
        fits == 0 ? "not even one connection fits"
                  : format("at most --connections %llu fits", static_cast<unsigned long long>(fits)).c_str());
}

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts a connection on a stream's socket: the first `limit` each get a reader of their own,
// any later one is closed at once and reported.
void accept_on(stream_slot& s, std::uint32_t limit, bool sha256, key_table& table, int done_fd,
               finding_log& findings) {
    const int fd = accept4(s.socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // Otherwise the client gave up in between; nothing to do.
        if (!out_of_resources(error)) return;
        // The connection waits in the backlog: try again after a pause, and say so once.
        if (s.accept_failures++ == 0) {
            s.accept_error = error;
            std::fprintf(stderr, "loadcheck: accepting a connection on %s: %s; trying again every %lld ms\n",
                         s.file, std::strerror(error), static_cast<long long>(ACCEPT_PAUSE.count()));
        }
        s.resting_until = clock_type::now() + ACCEPT_PAUSE;
        return;
    }
    const std::uint32_t number = ++s.arrivals;
    if (s.readers.size() < limit) {
        // Until its reader runs, the connection is closed here on every failure.
        try {
            s.readers.push_back(
                std::make_unique<stream_reader>(s.kind, table, s.faults, done_fd, number, sha256, limit));
        } catch (...) {
            close(fd);
            throw;
        }
        try {
            s.readers.back()->start(fd);
        } catch (const std::system_error& e) {
            close(fd);
            throw std::runtime_error(format("%s connection %u: cannot start its reader: %s",
                                            stream_name(s.kind), number, e.what()));
        } catch (...) {
            close(fd);
            throw;
        }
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
    using loadgen::cli::whole_count;
    app.add_option("--dir", opt.dir, "Directory for the socket files (default: the working directory)")
        ->option_text("DIR")
        ->check(CLI::ExistingDirectory);
    app.add_option("--connections", opt.connections,
                   "Accept N connections on each socket and check each on its own (1 to 4096, default 1)")
        ->option_text("N")
        ->transform(whole_count(1, MOST_CONNECTIONS));
    app.add_option("--expect", opt.expect, "End when only this stream's connections have closed")
        ->option_text("store|lookup")
        ->check(CLI::IsMember({"store", "lookup"}));
    app.add_flag("--sha256", opt.sha256,
                 "Also give the SHA-256 of every stream (each computed in a thread of its own), beside its "
                 "XXH3-128");
    app.add_option("--json", opt.json_path, "Also write the report as JSON to FILE")->option_text("FILE");
    app.add_option("--timeline", opt.timeline_path,
                   "Write records received per 100 ms per stream as CSV to FILE")
        ->option_text("FILE");
    const auto bytes_option = [&](const char* name, std::optional<std::uint64_t>& value, const char* text) {
        app.add_option(name, value, text)->option_text("BYTES")->transform(whole_count(0, UINT64_MAX));
    };
    bytes_option("--store-close-after", opt.store_close_after,
                 "Close the store connection after BYTES (0 or more)");
    bytes_option("--lookup-close-after", opt.lookup_close_after,
                 "Close the lookup connection after BYTES (0 or more)");
    bytes_option("--store-stall-after", opt.store_stall_after,
                 "Stop reading the store connection after BYTES (0 or more), without closing it");
    bytes_option("--lookup-stall-after", opt.lookup_stall_after,
                 "Stop reading the lookup connection after BYTES (0 or more), without closing it");
    app.add_option("--read-rate", opt.read_rate,
                   "Read each connection at most at MB/S megabytes (10^6) per second (at most 100000)")
        ->option_text("MB/S")
        ->check(loadgen::cli::positive_number(MOST_READ_RATE_MBPS, "MB/s"));
    app.footer(
        "Exit status:\n"
        "  0  every check passed\n"
        "  1  a check failed, the run was interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT: partial\n"
        "     report), or the report could not be written (standard output, --json, --timeline)\n"
        "  2  usage or set-up error (bad option, socket path taken, a server already listening, an\n"
        "     output file that cannot be written, too few descriptors for --connections), or a\n"
        "     system failure that stopped the run");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return loadgen::cli::exit_for(app, e, EXIT_SETUP);
    }
    // Before anything is made: a report that cannot be written is found now, not after the
    // run; the files themselves are written only at the end.
    for (const std::string* path : {&opt.json_path, &opt.timeline_path})
        if (!path->empty())
            if (const std::string error = loadgen::check_writable(*path); !error.empty())
                return fail_setup(error);

    // The signals are taken through a descriptor so that the report and the clean-up happen in
    // the ordinary flow; the reading threads inherit the mask and never see them.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, stop);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    // A reader of the report that goes away must not keep the socket files from being removed.
    signal(SIGPIPE, SIG_IGN);
    const int done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd < 0 || done_fd < 0)
        return fail_setup(std::string("signalfd/eventfd: ") + std::strerror(errno));
    if (const std::string problem = descriptor_problem(opt.connections); !problem.empty())
        return fail_setup(problem);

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
    timeline records_per_step(TIMELINE_STEP);
    auto next_status = started + STATUS_STEP;
    std::array<std::uint64_t, 2> status_bytes{};
    finding_log connection_findings;
    bool interrupted = false;
    bool reader_failed = false;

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
    const auto any_reader_failed = [&] {
        for (const auto& s : slots)
            for (const auto& r : s.readers)
                if (r->finished() && !r->error().empty()) return true;
        return false;
    };

    while (!awaited_done()) {
        const auto now = clock_type::now();
        auto wake = started + records_per_step.next_end();
        if (show_status) wake = std::min(wake, next_status);
        for (const auto& s : slots)
            if (s.resting_until > now) wake = std::min(wake, s.resting_until);
        const int timeout =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        // A resting socket is left out (poll skips a negative descriptor).
        pollfd fds[4] = {{signal_fd, POLLIN, 0},
                         {done_fd, POLLIN, 0},
                         {slots[0].resting_until > now ? -1 : slots[0].socket.fd(), POLLIN, 0},
                         {slots[1].resting_until > now ? -1 : slots[1].socket.fd(), POLLIN, 0}};
        const int n = poll(fds, 4, std::max(timeout, 0));
        if (n < 0 && errno != EINTR) return fail_setup(std::string("poll: ") + std::strerror(errno));
        if (n > 0 && (fds[0].revents & POLLIN)) {
            interrupted = true;
            break;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] const auto r = read(done_fd, &count, sizeof count);
            // A reader that could not go on ends the run: its stream is no longer checked.
            if (any_reader_failed()) {
                reader_failed = true;
                break;
            }
        }
        for (int i = 0; i < 2; ++i)
            if (n > 0 && (fds[2 + i].revents & POLLIN))
                accept_on(slots[i], opt.connections, opt.sha256, table, done_fd, connection_findings);

        const auto after = clock_type::now();
        records_per_step.advance(after - started, records_of(slots[0]), records_of(slots[1]));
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
    records_per_step.finish(clock_type::now() - started, records_of(slots[0]), records_of(slots[1]));
    if (show_status) std::fputs("\r\033[K", stderr);

    run_report report;
    report.interrupted = interrupted;
    report.connections_per_socket = opt.connections;
    report.sha256 = opt.sha256;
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
            summary.xxh128 = r->xxh128();
            summary.sha256 = r->sha256();
            summary.connection = r->checker().connection();
            summary.findings = r->checker().findings().total();
            if (!r->error().empty()) {
                summary.end += " (" + r->error() + ")";
                std::fprintf(stderr, "loadcheck: %s connection %u: %s\n", stream_name(s.kind),
                             summary.connection, r->error().c_str());
                reader_failed = true;
            }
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
    for (const auto& s : slots)
        if (s.accept_failures > 0)
            report.notes.push_back(
                format("accepting on %s failed %llu times (%s); loadcheck tried again every %lld ms", s.file,
                       static_cast<unsigned long long>(s.accept_failures), std::strerror(s.accept_error),
                       static_cast<long long>(ACCEPT_PAUSE.count())));

    // Every output is attempted even when one fails; each failure is said on standard error.
    bool lost = false;
    const auto check = [&](const std::string& error) {
        if (error.empty()) return;
        std::fprintf(stderr, "loadcheck: %s\n", error.c_str());
        lost = true;
    };
    std::fputs(render_text(report).c_str(), stdout);
    check(loadgen::finish_stdout());
    if (!opt.json_path.empty())
        check(loadgen::write_output(opt.json_path, render_json(report).dump(2) + "\n"));
    if (!opt.timeline_path.empty()) check(loadgen::write_output(opt.timeline_path, records_per_step.csv()));
    if (reader_failed) return EXIT_SETUP;
    return lost ? std::max(report.status(), 1) : report.status();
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
