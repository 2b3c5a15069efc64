// fake_server: a record server that misbehaves on request, for the tests of whatever runs the
// clients against a server. It makes server_put_socket and server_get_socket in its working
// directory and, in its default mode, reads and discards everything; the other modes close,
// stall, answer, give up or crash the way real servers do. One thread, one poll over both
// listeners and every connection.
//
// Standard output is line-buffered, so a saved log is current: one line once listening, then
// per connection (numbered per socket from 1)
//   store #1 accepted on server_put_socket
//   store #1 stalled after N bytes, left open
//   store #1 reply blocks after N bytes read: the client does not read
//   store #1 closed by the client|closed by the client (stalled)|reset by the client|closed by
//            the server after N bytes
// and a last line when --exit-when-done ends it (with --end-by-abort it then aborts instead). Standard error
// gets only the mode's own reports and set-up failures.
//
// For the tests of what measures a server's processes, it can also hold memory, burn CPU in a
// child, leave that child to whoever adopts orphans, have the kernel reap its children, or
// daemonize (fork, setsid, the parent exiting 0) before it listens.
//
// Exit status: 0 with --exit-when-done once everything has closed, 2 for a usage or set-up
// error, 3 in mode exit, 4 in mode exit-early. Mode crash and --end-by-abort end by SIGABRT; SIGTERM and
// SIGINT end it by their default action.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "loadgen/link.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_GAVE_UP = 3;
constexpr int EXIT_EARLY = 4;

constexpr int DEFAULT_BACKLOG = 16;
constexpr std::uint64_t DEFAULT_REPLY_BYTES = 64;
constexpr std::size_t READ_BUFFER_BYTES = std::size_t{1} << 18;
// A throttled connection is read in slices of this many seconds' worth.
constexpr double THROTTLE_SLICE_S = 0.01;

enum class server_mode { read, close, stall, reply, never_listen, no_sockets, exit_early, exit, crash };

const std::map<std::string, server_mode> MODE_NAMES = {
    {"read", server_mode::read},
    {"close", server_mode::close},
    {"stall", server_mode::stall},
    {"reply", server_mode::reply},
    {"never-listen", server_mode::never_listen},
    {"no-sockets", server_mode::no_sockets},
    {"exit-early", server_mode::exit_early},
    {"exit", server_mode::exit},
    {"crash", server_mode::crash},
};

bool needs_bytes(server_mode mode) {
    return mode == server_mode::close || mode == server_mode::stall || mode == server_mode::exit ||
           mode == server_mode::crash;
}

bool reads(server_mode mode) {
    return mode != server_mode::never_listen && mode != server_mode::no_sockets &&
           mode != server_mode::exit_early;
}

struct options {
    std::string mode_name = "read";
    server_mode mode = server_mode::read;
    std::string stream;  // "store", "lookup" or "both"; empty for the mode's default
    std::array<bool, 2> selected{};
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> reply_bytes;
    double rate_mbps = 0;
    bool serial = false;
    int backlog = DEFAULT_BACKLOG;
    bool exit_when_done = false;
    bool end_by_abort = false;
    bool ignore_term = false;
    std::string spawn_child_file;
    std::string peer_log_file;
    unsigned hold_mb = 0;
    double burn_child_s = 0;
    bool burner_orphaned = false;
    bool ignore_children = false;
    bool daemonize = false;
};

// One of the two sockets: index 0 is the store socket, 1 the lookup socket.
struct socket_slot {
    const char* stream;
    const char* path;
    int fd = -1;
    int accepted = 0;
    int open = 0;
    std::uint64_t bytes = 0;  // read on all of its connections
};

struct connection {
    int fd;
    int slot;
    int number;  // per socket, from 1
    std::uint64_t bytes = 0;
    bool stalled = false;
    clock_type::time_point next_read{};  // throttled: not before this
};

[[noreturn]] void fail_setup(const std::string& what) {
    (void)std::fprintf(stderr, "fake_server: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(EXIT_USAGE);
}

[[noreturn]] void sleep_until_signalled() {
    for (;;) pause();
}

// The child that stands for a helper process a real server might leave running: it shares the
// server's process group and sleeps until something kills it.
void spawn_child(const std::string& pid_file) {
    const pid_t child = fork();
    if (child < 0) fail_setup("fork");
    if (child == 0) sleep_until_signalled();
    // Written whole under another name and renamed, so a reader never sees half a number.
    const std::string partial = pid_file + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr) fail_setup("open " + partial);
    (void)std::fprintf(out, "%d\n", static_cast<int>(child));
    if (std::fclose(out) != 0) fail_setup("write " + partial);
    if (std::rename(partial.c_str(), pid_file.c_str()) != 0) fail_setup("rename to " + pid_file);
}

// Resident memory held to the end: written, so that every page is really there.
std::vector<char> held;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[noreturn]] void burn(double seconds) {
    volatile std::uint64_t sum = 0;
    while (cpu_seconds() < seconds)
        for (int i = 0; i < 100'000; ++i) sum = sum + static_cast<std::uint64_t>(i);
    _exit(0);
}

void reap_children(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// The burning child while it is the server's own (not orphaned).
pid_t burner = -1;

// A child that burns `seconds` of CPU and exits. The server reaps it as it ends, unless it
// ignores SIGCHLD (the kernel reaps it then); orphaned, its parent is a short-lived child of ours,
// so whatever adopts orphans reaps it.
void spawn_burner(double seconds, bool orphaned) {
    if (!orphaned) {
        burner = fork();
        if (burner < 0) fail_setup("fork");
        if (burner == 0) burn(seconds);
        return;
    }
    const pid_t middle = fork();
    if (middle < 0) fail_setup("fork");
    if (middle == 0) {
        if (fork() == 0) burn(seconds);
        _exit(0);
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A socket bound at `path` (relative: in the working directory). A socket file left by an
// earlier server is replaced; any other file there is an error.
int bind_socket(const char* path) {
    struct stat st {};
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            fail_setup(std::string("bind ") + path);
        }
        if (unlink(path) != 0) fail_setup(std::string("remove stale ") + path);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_setup("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail_setup(std::string("bind ") + path);
    return fd;
}

// The three signal masks of `pid` as /proc shows them, or "?" for those it no longer shows.
std::string signal_masks(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::map<std::string, std::string> found{{"SigBlk", "?"}, {"SigIgn", "?"}, {"SigCgt", "?"}};
    std::string line;
    while (std::getline(status, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto entry = found.find(line.substr(0, colon));
        if (entry == found.end()) continue;
        const auto value = line.find_first_not_of(" \t", colon + 1);
        entry->second = value == std::string::npos ? "" : line.substr(value);
    }
    return "SigBlk=" + found["SigBlk"] + " SigIgn=" + found["SigIgn"] + " SigCgt=" + found["SigCgt"];
}

class server {
  public:
    explicit server(const options& opt) : opt_(opt), buffer_(READ_BUFFER_BYTES) {
        if (opt_.rate_mbps > 0) {
            const double bytes_per_s = opt_.rate_mbps * 1e6;
            slice_bytes_ = static_cast<std::size_t>(
                std::clamp(bytes_per_s * THROTTLE_SLICE_S, 1.0, static_cast<double>(READ_BUFFER_BYTES)));
        }
        if (!opt_.peer_log_file.empty()) {
            peer_log_ = std::fopen(opt_.peer_log_file.c_str(), "a");
            if (peer_log_ == nullptr) fail_setup("open " + opt_.peer_log_file);
        }
        if (opt_.mode == server_mode::reply)
            reply_.assign(opt_.reply_bytes.value_or(DEFAULT_REPLY_BYTES), 'R');
    }
    ~server() {
        if (peer_log_ != nullptr) (void)std::fclose(peer_log_);
    }
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    void bind_both() {
        for (auto& slot : slots_) slot.fd = bind_socket(slot.path);
    }

    void listen_both() {
        for (auto& slot : slots_)
            if (listen(slot.fd, opt_.backlog) != 0) fail_setup(std::string("listen ") + slot.path);
        std::printf("fake_server: mode %s, listening on %s and %s\n", opt_.mode_name.c_str(), slots_[0].path,
                    slots_[1].path);
    }

    // The poll loop; returns only with --exit-when-done.
    int run() {
        std::vector<pollfd> polled;
        for (;;) {
            if (opt_.exit_when_done && slots_[0].accepted > 0 && slots_[1].accepted > 0 && conns_.empty()) {
                // Like a server that waits for its helpers: the burner is done and reaped before
                // it exits, however long the machine took to give it its CPU.
                if (burner > 0)
                    while (waitpid(burner, nullptr, 0) < 0 && errno == EINTR) {
                    }
                if (opt_.end_by_abort) {
                    std::printf("fake_server: every connection has closed, aborting\n");
                    std::abort();
                }
                std::printf("fake_server: every connection has closed, exiting\n");
                return EXIT_DONE;
            }
            const int timeout_ms = prepare_poll(polled);
            const int ready = poll(polled.data(), polled.size(), timeout_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                fail_setup("poll");
            }
            // Connections first, by descriptor: accepting may grow conns_, closing shrinks it.
            for (const pollfd& entry : polled) {
                if (entry.revents == 0) continue;
                const auto at = std::find_if(conns_.begin(), conns_.end(),
                                             [&](const connection& c) { return c.fd == entry.fd; });
                if (at != conns_.end()) serve(at);
            }
            for (const pollfd& entry : polled)
                for (int s = 0; s < 2; ++s)
                    if (entry.revents != 0 && entry.fd == slots_[s].fd) accept_on(s);
        }
    }

  private:
    bool limited(const connection& c) const { return needs_bytes(opt_.mode) && opt_.selected[c.slot]; }

    // What poll watches: the listeners (in serial mode only those with no connection open),
    // connections to be read, stalled ones for their hang-up only; throttled ones not yet due
    // are left out and bound the time-out instead.
    int prepare_poll(std::vector<pollfd>& polled) const {
        polled.clear();
        for (const auto& slot : slots_)
            if (!opt_.serial || slot.open == 0) polled.push_back({slot.fd, POLLIN, 0});
        const auto now = clock_type::now();
        std::optional<clock_type::duration> wait;
        for (const auto& c : conns_) {
            if (c.stalled) {
                polled.push_back({c.fd, 0, 0});
            } else if (slice_bytes_ > 0 && c.next_read > now) {
                wait = std::min(wait.value_or(c.next_read - now), c.next_read - now);
            } else {
                polled.push_back({c.fd, POLLIN, 0});
            }
        }
        if (!wait) return -1;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count());
    }

    void accept_on(int s) {
        socket_slot& slot = slots_[s];
        const int fd = accept4(slot.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the client went away before we took it
        ++slot.accepted;
        ++slot.open;
        conns_.push_back({fd, s, slot.accepted});
        conns_.back().next_read = clock_type::now();
        std::printf("%s #%d accepted on %s\n", slot.stream, slot.accepted, slot.path);
        if (peer_log_ != nullptr) log_peer(fd, slot.path);
        // A limit of 0 bytes acts before the first read.
        apply_limit(conns_.end() - 1);
    }

    void log_peer(int fd, const char* path) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            (void)std::fprintf(peer_log_, "socket=%s pid=? %s\n", path, std::strerror(errno));
        } else {
            (void)std::fprintf(peer_log_, "socket=%s pid=%d %s\n", path, static_cast<int>(peer.pid),
                               signal_masks(peer.pid).c_str());
        }
        (void)std::fflush(peer_log_);
    }

    void serve(std::vector<connection>::iterator c) {
        if (c->stalled) {
            // Only a hang-up wakes a stalled connection: the client has gone.
            end_connection(c, "closed by the client (stalled)");
            return;
        }
        std::size_t want = buffer_.size();
        if (limited(*c)) want = std::min<std::uint64_t>(want, *opt_.bytes - limit_count(*c));
        if (slice_bytes_ > 0) want = std::min(want, slice_bytes_);
        const ssize_t n = read(c->fd, buffer_.data(), want);
        if (n < 0 && errno == EINTR) return;
        if (n < 0 && errno == ECONNRESET) {
            end_connection(c, "reset by the client");
            return;
        }
        if (n < 0) fail_setup(std::string("read on ") + slots_[c->slot].path);
        if (n == 0) {
            end_connection(c, "closed by the client");
            return;
        }
        const auto got = static_cast<std::uint64_t>(n);
        c->bytes += got;
        slots_[c->slot].bytes += got;
        if (slice_bytes_ > 0) {
            const auto cost =
                std::chrono::duration<double>(static_cast<double>(got) / (opt_.rate_mbps * 1e6));
            c->next_read = std::max(c->next_read, clock_type::now()) +
                           std::chrono::duration_cast<clock_type::duration>(cost);
        }
        if (opt_.mode == server_mode::reply && opt_.selected[c->slot]) send_reply(*c);
        apply_limit(c);
    }

    // The count that the byte limit applies to: per connection for close and stall, per stream
    // for exit and crash.
    std::uint64_t limit_count(const connection& c) const {
        const bool per_stream = opt_.mode == server_mode::exit || opt_.mode == server_mode::crash;
        return per_stream ? slots_[c.slot].bytes : c.bytes;
    }

    void apply_limit(std::vector<connection>::iterator c) {
        if (!limited(*c) || c->stalled || limit_count(*c) < *opt_.bytes) return;
        switch (opt_.mode) {
            case server_mode::close:
                end_connection(c, "closed by the server");
                return;
            case server_mode::stall:
                c->stalled = true;
                std::printf("%s #%d stalled after %llu bytes, left open\n", slots_[c->slot].stream, c->number,
                            static_cast<unsigned long long>(c->bytes));
                return;
            case server_mode::exit:
                (void)std::fprintf(stderr, "fake_server: giving up after %llu bytes\n",
                                   static_cast<unsigned long long>(*opt_.bytes));
                std::exit(EXIT_GAVE_UP);
            case server_mode::crash:
                (void)std::fprintf(stderr, "fake_server: aborting after %llu bytes\n",
                                   static_cast<unsigned long long>(*opt_.bytes));
                std::abort();
            default:
                return;
        }
    }

    // A blocking write of the whole reply, as a naive request/reply server makes. The clients
    // never read, so once their receive queue is full this write never returns and the whole
    // server stands still; the line before it says where it stopped.
    void send_reply(connection& c) {
        std::size_t sent = 0;
        bool announced = false;
        while (sent < reply_.size()) {
            const int flags = announced ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT;
            const ssize_t n = send(c.fd, reply_.data() + sent, reply_.size() - sent, flags);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !announced) {
                std::printf("%s #%d reply blocks after %llu bytes read: the client does not read\n",
                            slots_[c.slot].stream, c.number, static_cast<unsigned long long>(c.bytes));
                announced = true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // the client has gone; its hang-up comes with the next read
            }
        }
    }

    void end_connection(std::vector<connection>::iterator c, const char* how) {
        socket_slot& slot = slots_[c->slot];
        std::printf("%s #%d %s after %llu bytes\n", slot.stream, c->number, how,
                    static_cast<unsigned long long>(c->bytes));
        close(c->fd);
        --slot.open;
        conns_.erase(c);
    }

    const options& opt_;
    std::array<socket_slot, 2> slots_{{{"store", STORE_SOCKET_PATH}, {"lookup", LOOKUP_SOCKET_PATH}}};
    std::vector<connection> conns_;
    std::vector<char> buffer_;
    std::vector<char> reply_;
    std::size_t slice_bytes_ = 0;  // 0: not throttled
    std::FILE* peer_log_ = nullptr;
};

// Parses and cross-checks the options; a usage error ends the program here with status 2 (0
// for --help).
options parse_options(int argc, char** argv) {
    options opt;
    CLI::App app{
        "fake_server: a record server for tests. It creates server_put_socket and server_get_socket in\n"
        "the working directory and reads both; the modes make it misbehave as real servers do.",
        "fake_server"};
    std::vector<std::string> mode_list;
    mode_list.reserve(MODE_NAMES.size());
    for (const auto& [name, mode] : MODE_NAMES) mode_list.push_back(name);
    app.add_option("--mode", opt.mode_name, "What to do (default read)")->check(CLI::IsMember(mode_list));
    app.add_option("--stream", opt.stream,
                   "The stream a mode acts on: store (default for close, stall, exit, crash), lookup, "
                   "or both (default for reply)")
        ->check(CLI::IsMember({"store", "lookup", "both"}));
    app.add_option("--bytes", opt.bytes,
                   "Bytes read before close, stall (per connection), exit or crash (per stream)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--reply-bytes", opt.reply_bytes, "Bytes written back after every read in mode reply")
        ->check(CLI::PositiveNumber);
    app.add_option("--rate", opt.rate_mbps,
                   "Read each connection at most at MBPS megabytes (10^6) per second")
        ->check(CLI::PositiveNumber);
    app.add_flag("--serial", opt.serial,
                 "Accept the next connection on a socket only once the last has closed");
    app.add_option("--backlog", opt.backlog, "listen() backlog of both sockets (default 16)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--exit-when-done", opt.exit_when_done,
                 "Exit 0 once both sockets have had a connection and every connection has closed "
                 "(and the child of --burn-child has ended)");
    app.add_flag("--end-by-abort", opt.end_by_abort,
                 "With --exit-when-done, end by SIGABRT instead of exiting 0 once everything has closed");
    app.add_flag("--ignore-term", opt.ignore_term, "Ignore SIGTERM (the spawned child too)");
    app.add_option("--spawn-child", opt.spawn_child_file,
                   "Fork a child that sleeps until killed, and write its pid to FILE");
    app.add_option("--peer-log", opt.peer_log_file,
                   "Append the pid and signal masks of every connecting peer to FILE");
    app.add_option("--hold-mb", opt.hold_mb, "Hold M MiB of written memory to the end");
    app.add_option("--burn-child", opt.burn_child_s, "Fork a child that burns S seconds of CPU and exits")
        ->check(CLI::PositiveNumber);
    app.add_flag("--burner-orphaned", opt.burner_orphaned,
                 "The burning child's parent exits at once: it is reaped by whatever adopts orphans");
    app.add_flag("--ignore-children", opt.ignore_children,
                 "Ignore SIGCHLD, so that the kernel reaps the children");
    app.add_flag("--daemonize", opt.daemonize,
                 "Fork and setsid before anything else; the parent exits 0, the child serves");
    app.footer(
        "Exit status:\n"
        "  0  --exit-when-done, and everything has closed\n"
        "  2  usage or set-up error\n"
        "  3  mode exit, after --bytes\n"
        "  4  mode exit-early\n"
        "Mode crash ends by SIGABRT; SIGTERM and SIGINT keep their default action.");
    try {
        app.parse(argc, argv);
        opt.mode = MODE_NAMES.at(opt.mode_name);
        if (needs_bytes(opt.mode) && !opt.bytes)
            throw CLI::ValidationError("--mode " + opt.mode_name, "needs --bytes");
        if (!needs_bytes(opt.mode) && opt.bytes)
            throw CLI::ValidationError("--bytes", "only for modes close, stall, exit and crash");
        if (opt.mode != server_mode::reply && opt.reply_bytes)
            throw CLI::ValidationError("--reply-bytes", "only for mode reply");
        if (opt.end_by_abort && !opt.exit_when_done)
            throw CLI::ValidationError("--end-by-abort", "needs --exit-when-done");
        if (opt.burner_orphaned && opt.burn_child_s <= 0)
            throw CLI::ValidationError("--burner-orphaned", "needs --burn-child");
        if (!reads(opt.mode) && !opt.stream.empty())
            throw CLI::ValidationError("--stream", "not for mode " + opt.mode_name);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        std::exit(rc == 0 ? 0 : EXIT_USAGE);
    }
    const std::string stream = !opt.stream.empty()              ? opt.stream
                               : opt.mode == server_mode::reply ? "both"
                                                                : "store";
    opt.selected = {stream != "lookup", stream != "store"};
    return opt;
}

int run(int argc, char** argv) {
    const options opt = parse_options(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (opt.daemonize) {
        const pid_t daemon = fork();
        if (daemon < 0) fail_setup("fork");
        if (daemon > 0) _exit(EXIT_DONE);
        if (setsid() < 0) fail_setup("setsid");
    }
    if (opt.ignore_term) signal(SIGTERM, SIG_IGN);
    if (opt.ignore_children) {
        signal(SIGCHLD, SIG_IGN);
    } else if (opt.burn_child_s > 0) {
        struct sigaction reap {};
        reap.sa_handler = reap_children;
        reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigaction(SIGCHLD, &reap, nullptr);
    }
    if (!opt.spawn_child_file.empty()) spawn_child(opt.spawn_child_file);
    if (opt.burn_child_s > 0) spawn_burner(opt.burn_child_s, opt.burner_orphaned);
    if (opt.hold_mb > 0) held.assign(std::size_t{opt.hold_mb} << 20U, 'h');

    switch (opt.mode) {
        case server_mode::exit_early:
            (void)std::fprintf(stderr,
                               "fake_server: cannot start: told to fail at start (--mode exit-early)\n");
            return EXIT_EARLY;
        case server_mode::no_sockets:
            (void)std::fprintf(stderr, "fake_server: made no sockets, sleeping\n");
            sleep_until_signalled();
        default:
            break;
    }

    server srv(opt);
    srv.bind_both();
    if (opt.mode == server_mode::never_listen) {
        (void)std::fprintf(stderr, "fake_server: bound, not listening\n");
        sleep_until_signalled();
    }
    srv.listen_both();
    return srv.run();
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever fails unexpectedly (memory, mostly) is a set-up error like any other.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "fake_server: %s\n", e.what());
        return EXIT_USAGE;
    }
}
