/*
 * Carries out one round: it starts the server or looks for one already there, waits until both
 * sockets listen, starts a store and a lookup client for each pair, watches them to their end,
 * then ends the server and fills a run_result. Control runs through poll loops that wake on a
 * signalfd owned by run_control; ended children are reaped and handed by pid to the server, a
 * client or the process tree. The order matters, since collecting reads the ends that reaping
 * recorded. Exceptions during the run become a setup_error, after which the children are killed.
 * The verdicts on a finished result stand at the end.
 */
#include "run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "activity.hpp"
#include "loadgen/sockdiag.hpp"
#include "procfs.hpp"
#include "report.hpp"
#include "sampler.hpp"
#include "server_end.hpp"
#include "status.hpp"
#include "text.hpp"

namespace loadrun {

using loadgen::socket_inodes_of;
using loadgen::socket_table;
using loadgen::unix_socket;

namespace {

using namespace std::chrono_literals;

// With no event, poll returns after this step, so a timeout is noticed up to about 100 ms late. A
// shorter step would sharpen the timers at the price of more wakeups during the measurement.
constexpr auto POLL_STEP = 100ms;            // timers and the display are looked at this often
constexpr auto LISTEN_POLL_STEP = 10ms;      // while waiting for the server to listen
// The time is tested once per pass of the watch loop: a client sent SIGTERM at 5.0 s gets SIGKILL
// in the first pass at or after 6.0 s.
constexpr auto CLIENT_GRACE = 1s;            // SIGTERM to SIGKILL for a client loadrun stops
// This limit applies only when every client connected; otherwise the ordinary grace from the
// options is used.
constexpr auto LOADCHECK_REPORT_WAIT = 60s;  // loadcheck ends by itself once its connections closed
constexpr int STDOUT_LINES_KEPT = 8;         // of the server's standard output, for the report

// A missing file and an empty one both give an empty string, which the callers take as "nothing
// was written".
std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// All newlines at the end are stripped, so that the line can stand inside quotes or in the middle
// of a diagnosis. Text made only of newlines gives an empty string.
std::string last_line_of(const std::string& text) {
    std::string line = tail_of_text(text, 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// What a flood sender wrote at its end: nothing when its stream did not go through.
std::optional<flood_figures> read_flood_result(const std::string& path) {
    // A missing or empty file and one that holds no JSON object all come back as nullopt, so the
    // caller needs no case of its own for a sender that was cut off.
    const std::string text = read_whole_file(path);
    if (text.empty()) return std::nullopt;
    // The last argument turns exceptions off: malformed text, such as half an object, gives a
    // discarded value instead of throwing out of the collection of results.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    flood_figures f;
    // A key that is absent counts as zero, so an object with only "bytes" still gives figures.
    f.bytes = j.value("bytes", std::uint64_t{0});
    f.records = j.value("records", std::uint64_t{0});
    f.seconds = j.value("seconds", 0.0);
    return f;
}

// One client from before its start until its result is complete. The entries are created for all
// clients first and get their process later, so a spawn that throws half-way leaves entries
// without one.
struct watched_client {
    // Points at STORE_CLIENT or LOOKUP_CLIENT and is not owned.
    const client_program* program = nullptr;
    // Null until start_clients spawns it. Code that can run before or after a failed spawn has to
    // test it; the watch loop does not, because it runs only once all were started.
    std::unique_ptr<child> process;
    client_result result;
    // The bytes after the last newline of each stream, kept until a later read brings the rest of
    // the line.
    std::string out_partial, err_partial;
    error_log errors;
    // Both are set by status lines and not by the socket: the first line marks the client as
    // connected, and each line restarts the stall clock.
    std::optional<clock_type::time_point> connected_at, last_line_at;
    std::optional<client_end> stop_as;  // the end loadrun gave it, when loadrun stopped it
    // Starts the CLIENT_GRACE countdown to SIGKILL in check_timers.
    std::optional<clock_type::time_point> term_sent;
    // Set once the result is complete and the observer was told. The watch loop ends when it is
    // true for every client.
    bool reported_end = false;
    std::unique_ptr<connection_sampler> connection;
    std::string flood_result;  // the flood sender's figures, a file in the run directory

    // An ended process may have left output in its terminal or pipe. Both descriptors must have
    // been read to their end and closed, or the last status lines would be missing from the
    // result.
    bool done() const { return !process->running() && process->out_fd() < 0 && process->err_fd() < 0; }
};

// Holds the state of a single run. The server and client ends, the samples and the time stamps
// gathered by the loops stay here until the collect methods turn them into the result.
class run_engine {
  public:
    // Server, options, control and observer are kept as references and must outlive the engine.
    run_engine(std::string name, const server_spec& server, std::string dir, const run_options& options,
               run_control& control, run_observer& observer)
        : server_(server), options_(options), control_(control), observer_(observer) {
        result_.name = std::move(name);
        result_.dir = std::move(dir);
        result_.label = server.kind == server_kind::loadcheck ? "loadcheck" : server.command;
        result_.server.kind = server.kind;
        result_.server.dir = result_.dir;
        if (options.flood) {
            result_.flood = true;
            result_.flood_prepare_s = options.flood->prepare_s;
        }
    }

    // The steps share members and depend on their order. A set-up that fails without an exception
    // still passes through end_server, so that a server which started but did not listen is
    // stopped too.
    run_result run() {
        const auto began = clock_type::now();
        try {
            start_server();
            if (wait_listening()) {
                // Set before the clients start, because end_server grants its grace only to a
                // server that was set up, and client results are collected only then.
                result_.set_up = true;
                result_.setup_s = seconds_between(began, clock_type::now());
                start_clients();
                watch_clients();
            }
            end_server();
        } catch (const std::exception& e) {
            // An exception takes the set-up back even when clients were already running: some of
            // them may have no process or no end, and collect_clients must not read those.
            result_.set_up = false;
            result_.setup_error = e.what();
            stop_everything();
        }
        // Remaining children are recorded through the same path as during the run, so that their
        // objects know their end before collect_server asks for it.
        end_all_children([&](pid_t pid, int status, const rusage& usage) {
            record_end(pid, status, usage, clock_type::now());
        });
        // The last sample holds what the tree's last processes used.
        if (tree_) tree_->sample(seconds_since_clients(clock_type::now()));
        // Needs the ends recorded above; finish_client reads the end of a process without testing
        // for it.
        if (result_.set_up) collect_clients();
        collect_server();
        lead_with_server_end(result_);
        result_.stopped = control_.stopping();
        // The reason is kept by the control object, so asking again here gives the one that
        // stopped the clients.
        if (result_.stopped) result_.stop_reason = control_.stop_reason(clock_type::now());
        result_.run_s = seconds_between(began, clock_type::now());
        // A member is not moved by a plain return, so the move is spelled out. It empties result_,
        // which is why an engine can run once only.
        return std::move(result_);
    }

  private:
    std::string path_in_dir(const char* file) const { return result_.dir + "/" + file; }

    // For an external server neither a process nor a tree is made. The null tests on
    // server_process_ and tree_ elsewhere stand for this case.
    void start_server() {
        if (server_.kind == server_kind::external) {
            result_.server.command = server_.command;
            result_.server.end = "external";
            return;
        }
        spawn_request request;
        if (server_.kind == server_kind::loadcheck) {
            // The JSON name is relative to the run directory, where the process is started;
            // collect_server reads the file back from there.
            request.argv = {options_.bin_dir + "/loadcheck", "--json", "loadcheck.json"};
            // With 3 pairs this adds "--connections 3". A single pair leaves loadcheck to its own
            // default.
            if (options_.pairs > 1)
                request.argv.insert(request.argv.end(), {"--connections", std::to_string(options_.pairs)});
            if (options_.sha256) request.argv.push_back("--sha256");
            std::string line;
            // The words are joined by single spaces without quoting. The text is for display; the
            // process itself is given argv.
            for (const auto& word : request.argv) line += (line.empty() ? "" : " ") + word;
            result_.server.command = line;
        } else {
            request.argv = server_.argv;
            result_.server.command = server_.command;
            result_.server.resolved = server_.resolved;
        }
        request.dir = result_.dir;
        // Output goes to files, so nobody has to drain it during the run and a talkative server
        // cannot block on a full pipe. collect_server reads both files by these names.
        request.out_file = "server.stdout";
        request.err_file = "server.stderr";
        // Taken before the spawn, so that the times told since the server's start include the
        // start itself.
        server_started_ = clock_type::now();
        server_process_ = std::make_unique<child>(request);
        tree_ = std::make_unique<process_tree>(server_process_->pid());
        // A descendant whose parent has ended can be handed to loadrun as its new parent. Naming
        // loadrun's pid here lets the tree go on counting such processes as the server's.
        tree_->adopt_orphans_of(::getpid());
    }

    // Reaps whatever has ended and hands each end to its owner.
    // Hands an end that wait4 reported to its owner. Every end is recorded, so that nothing
    // signals a process group whose last member is gone (its id may be another's by then).
    void record_end(pid_t pid, int status, const rusage& usage, clock_type::time_point now) {
        // Matched by pid. The usage goes both to the tree and to the activity sampler, because
        // each keeps its own account of CPU time.
        if (server_process_ && pid == server_process_->pid()) {
            server_process_->ended(status, usage, now);
            if (tree_) tree_->add_reaped(pid, usage);
            activity_.add_reaped(pid, usage);
            return;
        }
        // Entries not yet spawned have no process and are passed over. A client's usage stays out
        // of the server's accounts and reaches the result through finish_client.
        for (auto& client : clients_)
            if (client.process && client.process->pid() == pid) {
                client.process->ended(status, usage, now);
                return;
            }
        // Anything else is a descendant of the server that loadrun adopted (the clients fork
        // nothing), also one born and ended between two samples: its CPU time stays in the
        // server's account.
        if (tree_) tree_->add_reaped(pid, usage);
        // Without a tree there is no server of ours, so the usage belongs to no account.
        if (tree_) activity_.add_reaped(pid, usage);
    }

    // One time stamp serves the whole pass: two children found ended together get equal times,
    // even if one ended a little earlier. watch_clients allows for that when it compares ends.
    void reap() {
        const auto now = clock_type::now();
        reap_ended([&](pid_t pid, int status, const rusage& usage) { record_end(pid, status, usage, now); });
    }

    // Waits for a signal, or for `timeout`, then reaps what has ended.
    void wait_and_reap(std::chrono::milliseconds timeout) {
        // An ending child raises SIGCHLD, which makes this descriptor readable and ends the wait
        // early. The result of poll is not needed, since draining and reaping follow in any case.
        pollfd entry{control_.signal_fd(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(timeout.count()));
        // Drained before the next wait: a pending signal left in the descriptor would make poll
        // return at once and turn the waiting loops into busy ones.
        control_.take_signals();
        reap();
    }

    // Returns an empty string when the socket is ready, else the first obstacle in the order file,
    // type, listener.
    std::string listen_problem(const char* file, const socket_table* table) const {
        const std::string path = path_in_dir(file);
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a socket is reported as not being a
        // socket.
        if (::lstat(path.c_str(), &st) != 0) return std::string(file) + " does not exist";
        if (!S_ISSOCK(st.st_mode)) return std::string(file) + " is not a socket";
        // The file alone proves nothing: a socket file stays behind when its server dies. Only the
        // kernel's table tells whether somebody listens.
        if (table == nullptr || table->listener_at(path) == nullptr)
            return std::string(file) + " exists, but no socket listens on it";
        return {};
    }

    // Looks at the files and the kernel's table instead of connecting, so the server sees no trial
    // connection. Readiness is tested first in each pass, so a server that listens by the last
    // look passes even if the deadline has gone by. Every return of false leaves a setup_error.
    bool wait_listening() {
        const auto deadline = clock_type::now() + options_.connect_timeout;
        for (;;) {
            std::string error;
            // Read afresh in each pass, since it is a snapshot. Failure to read it throws and ends
            // the run, as waiting on would not help.
            const auto table = socket_table::read(error);
            if (!table) throw std::runtime_error("cannot read the kernel's socket table: " + error);
            // Both sockets are checked each time, so that the message can name both troubles,
            // joined by "; ", and not just the first.
            std::string problem = listen_problem(STORE_CLIENT.socket_file, &*table);
            const std::string lookup_problem = listen_problem(LOOKUP_CLIENT.socket_file, &*table);
            if (problem.empty())
                problem = lookup_problem;
            else if (!lookup_problem.empty())
                problem += "; " + lookup_problem;
            if (problem.empty()) return true;

            // A first process that is gone ends the wait, unless it left a daemon behind that may
            // yet listen.
            if (server_process_ && !server_process_->running() && !went_background()) {
                const auto& end = *server_process_->end();
                result_.setup_error = "the server " +
                                      (end.exited ? format("exited with status %d", end.exit_status)
                                                  : "was killed by " + signal_phrase(end.signal)) +
                                      format(" %.1f s after its start, before it listened (%s)",
                                             seconds_between(server_started_, end.at), problem.c_str()) +
                                      server_.listen_hint;
                return false;
            }
            const auto now = clock_type::now();
            // The signal or the overall time limit is checked before the deadline, so a run cut
            // short is not blamed on the server.
            if (const std::string reason = control_.stop_reason(now); !reason.empty()) {
                result_.setup_error = "stopped by " + reason + " while waiting for the server to listen";
                return false;
            }
            if (now >= deadline) {
                result_.setup_error =
                    format("nothing listens in %s after %g s: ", result_.dir.c_str(),
                           std::chrono::duration<double>(options_.connect_timeout).count()) +
                    problem;
                result_.setup_error += server_.listen_hint;
                if (server_.kind == server_kind::external)
                    result_.setup_error +=
                        " (loadrun does not start a server given with --dir: one that ends after a run, as "
                        "loadcheck does, must be started again before each round)";
                return false;
            }
            // The wait also reaps, which is how a server that died is seen in the next pass.
            wait_and_reap(LISTEN_POLL_STEP);
        }
    }

    // A server whose first process exited with status 0 while a descendant goes on has gone to
    // the background, as a daemon does: it is served like any other.
    bool went_background() {
        // Also has an effect: once a living descendant is found, the flag in the result is set and
        // not cleared again, and server_alive goes by it. A first process still running means
        // there is nothing to decide yet.
        if (!tree_ || !server_process_ || server_process_->running()) return false;
        const auto& end = *server_process_->end();
        if (!end.exited || end.exit_status != 0) return false;
        // The tree's view is only as fresh as its last sample, so one is taken right before asking
        // whether anything lives.
        tree_->sample(seconds_since_clients(clock_type::now()));
        if (tree_->alive()) result_.server.went_background = true;
        return tree_->alive();
    }

    // Whether anything of the server is still running: its first process, or a descendant.
    bool server_alive() {
        // After the first process has ended, descendants count only if went_background() noted
        // them before. Leftovers of a server that crashed therefore do not prolong the waits in
        // end_server, which ends the process group separately.
        if (server_process_ && server_process_->running()) return true;
        if (!result_.server.went_background || !tree_) return false;
        tree_->sample(seconds_since_clients(clock_type::now()));
        return tree_->alive();
    }

    // Before the clients start the time is 0, so samples taken during set-up all stand at the
    // origin of the time axis.
    double seconds_since_clients(clock_type::time_point now) const {
        return clients_started_ ? seconds_between(*clients_started_, now) : 0.0;
    }

    // Every interval: the server's tree, and each client's connection.
    void sample(clock_type::time_point now) {
        // next_sample_ starts at the clock's epoch, so the first call samples at once.
        if (now < next_sample_) return;
        // Counted from now and not from the time that was due: with an interval of 0.5 s a sample
        // at 1.08 s is followed at 1.58 s or later. A delayed pass shifts the schedule and causes
        // no burst of samples.
        next_sample_ = now + options_.sample_interval;
        // One value for the tree, the connections and the activity, so that samples of one pass
        // can be matched by equal time.
        const double t = seconds_since_clients(now);
        if (tree_) tree_->sample(t);
        for (auto& client : clients_)
            if (client.process->running() && client.connection) client.connection->sample(t);
        if (tree_) sample_activity(t);
    }

    // What the server's threads are doing, told against the clients' connections just sampled.
    void sample_activity(double t) {
        // Must run after the connections were sampled in the same pass, since it takes the newest
        // sample of each.
        std::vector<connection_view> connections;
        for (const auto& client : clients_) {
            if (!client.process->running() || !client.connection || client.connection->samples().empty())
                continue;
            const connection_sample& last = client.connection->samples().back();
            // Comparing doubles for equality works because sample() hands the very same value to
            // both sides. A client whose newest sample is from an earlier pass is left out, so
            // that old queue figures are not set against the threads' present state.
            if (!last.connected || last.t_s != t) continue;
            connections.push_back({client.connection->peer(), stream_name(client.program->stream),
                                   last.unread_bytes, last.blocked_in_write});
        }
        activity_.sample(t, tree_->live_members(), connections);
    }

    void start_clients() {
        // The origin for the sample times. A client's own status lines count from the start of its
        // process instead.
        clients_started_ = clock_type::now();
        // Two clients per pair: 3 pairs reserve 6 entries, so that filling the vector does not
        // relocate them.
        clients_.reserve(static_cast<std::size_t>(options_.pairs) * 2);
        // Every client is made ready first, then all are started back to back.
        for (int pair = 1; pair <= options_.pairs; ++pair) {
            // The order fixes the indices: store before lookup within a pair, so pair 2 has
            // indices 2 and 3. The observer is given these indices later.
            for (const client_program* program : {&STORE_CLIENT, &LOOKUP_CLIENT}) {
                watched_client client;
                client.program = program;
                client.result.program = program->program;
                client.result.stream = program->stream;
                client.result.pair = pair;
                clients_.push_back(std::move(client));
            }
        }
        std::vector<client_result> shown;
        for (const auto& client : clients_) shown.push_back(client.result);
        // Told before the first process starts, with the entries in index order, so that later
        // calls naming an index find their client.
        observer_.run_started(result_.label, shown);
        for (auto& client : clients_) {
            spawn_request request;
            if (const flood_plan* flood = options_.flood) {
                // The sender of the same stream at full speed, from the memfd it is handed as 3.
                const bool store = client.program->stream == stream_kind::store;
                // Stream and pair are part of the name, because all senders write into the same
                // run directory and would otherwise overwrite each other.
                client.flood_result =
                    format("flood-%s-%d.json", stream_name(client.program->stream), client.result.pair);
                request.argv = {options_.bin_dir + "/loadflood",
                                store ? "store" : "lookup",
                                "--stream-fd",
                                "3",
                                "--result",
                                client.flood_result};
                if (!flood->write_size.empty())
                    request.argv.insert(request.argv.end(), {"--write-size", flood->write_size});
                // Exactly one descriptor is handed on, the one of this client's stream, to match
                // the 3 on the command line.
                request.keep_fds = {store ? flood->store_fd : flood->lookup_fd};
            } else {
                request.argv = {options_.bin_dir + "/" + client.program->program};
            }
            request.dir = result_.dir;
            // C stdio buffers by line on a terminal and in blocks on a pipe. With a terminal,
            // status lines printed that way arrive as they are written; through a pipe they would
            // come late and in lumps, and their times would mean little.
            request.out = output_to::terminal;
            request.err = output_to::pipe;
            client.process = std::make_unique<child>(request);
            // The clients are children of loadrun, just as adopted orphans are. Without this the
            // tree could take them for the server's and charge it with their CPU time and memory.
            if (tree_) tree_->exclude(client.process->pid());
            client.connection = std::make_unique<connection_sampler>(client.process->pid(), 0.0);
        }
    }

    // The time is that of the pass that read the line, so lines read together share one stamp.
    // Resets the stall clock, and with the first line ends the connect timeout.
    void take_line(std::size_t index, std::string_view text, clock_type::time_point now) {
        auto& client = clients_[index];
        // A terminal usually turns a newline into carriage return and newline, and the split at
        // the newline leaves the former at the end.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        client.result.lines.push_back({seconds_between(client.process->started(), now), std::string(text)});
        client.last_line_at = now;
        if (!client.connected_at) client.connected_at = now;
        observer_.status_line(index, client.result);
    }

    // Reads what a client wrote; closes the descriptor at its end.
    void read_output(std::size_t index, bool error_stream, clock_type::time_point now) {
        // Reads until the descriptor has no more for now, which needs it to be non-blocking:
        // otherwise the last read would hold up all other clients and the timers.
        auto& client = clients_[index];
        const int fd = error_stream ? client.process->err_fd() : client.process->out_fd();
        // Already closed by an earlier call. The watch loop calls again for ended clients, so this
        // has to be harmless.
        if (fd < 0) return;
        std::string& partial = error_stream ? client.err_partial : client.out_partial;
        std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) {
                // End of the pipe, or EIO from a terminal whose other side has closed.
                if (!partial.empty()) {
                    // A last line without a newline still counts as a line, which matters for a
                    // client that died while writing.
                    if (error_stream)
                        client.errors.add_line(partial);
                    else
                        take_line(index, partial, now);
                    partial.clear();
                }
                if (error_stream)
                    client.process->close_err();
                else
                    client.process->close_out();
                return;
            }
            partial.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t start = 0;
            // Traced for "10%\n20": the line "10%" is taken, start becomes 4, and "20" stays in
            // partial until its newline comes.
            for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
                // The view points into partial, so the buffer must not change before the line was
                // handed on. That is why the used part is erased once, after the loop.
                const std::string_view line(partial.data() + start, end - start);
                if (error_stream)
                    client.errors.add_line(line);
                else
                    take_line(index, line, now);
            }
            partial.erase(0, start);
            // A line without an end cannot grow without limit.
            if (partial.size() > error_log::KEEP_BYTES) partial.clear();
        }
    }

    // The first reason wins: a client already being stopped keeps its end and diagnosis, and one
    // that has ended by itself is left to finish_client to judge.
    void stop_client(watched_client& client, client_end end, std::string diagnosis) {
        if (client.stop_as || !client.process->running()) return;
        // From here on finish_client takes this end as it stands. Without it the SIGTERM sent
        // below would be read as a failure of the client.
        client.stop_as = end;
        client.result.diagnosis = std::move(diagnosis);
        client.process->signal_group(SIGTERM);
        client.term_sent = clock_type::now();
    }

    // Looks at the live process and its sockets, so it has to be called before the client is
    // signalled. check_timers builds the text first and then calls stop_client for that reason.
    std::string connection_diagnosis(const watched_client& client) const {
        const char* stream = stream_name(client.program->stream);
        const char* program = client.program->program;
        std::string error;
        const auto table = socket_table::read(error);
        const auto inodes = socket_inodes_of(client.process->pid());
        const unix_socket* own = nullptr;
        // A client may have several sockets open; the first one that is found in the table of Unix
        // sockets is taken as its connection.
        if (table)
            for (const auto inode : inodes)
                if ((own = table->find(inode)) != nullptr) break;
        if (own == nullptr) return format("loadrun could not find %s's socket", program);

        std::string text;
        // No peer, or one that has left the table, has two possible causes: the connection still
        // waits to be accepted, or the server's end has closed. A listener that holds it as
        // pending tells the first from the second.
        if (own->peer == 0 || table->find(own->peer) == nullptr) {
            // The queue figures mean different things by socket: for a listener they are the
            // waiting connections and its backlog, for a connected socket they are bytes.
            if (const unix_socket* holder = table->holding_pending(own->inode)) {
                text = format(
                    "its %s connection was never accepted: it waits in the listening socket's backlog "
                    "(%u connections waiting, backlog %u), with about %u bytes written into it",
                    stream, holder->receive_queue, holder->send_queue, own->send_queue);
            } else {
                text = format("its %s connection has no server end any more", stream);
            }
        } else {
            // What the client wrote waits in the receive queue of the server's end. With 4096
            // there, the text says that 4096 bytes wait unread.
            const unix_socket& peer = *table->find(own->peer);
            if (peer.receive_queue > 0)
                text =
                    format("the server stopped reading the %s connection: %u bytes that %s wrote wait unread",
                           stream, peer.receive_queue, program);
            else
                text = format("the server's end of the %s connection holds no unread bytes", stream);
            // The other direction is looked at as well, since a server can be stuck on its own
            // replies while the client's data piles up.
            if (own->receive_queue > 0)
                text += format(
                    "; the server has written %u bytes towards %s, which never reads them: the server "
                    "writes replies that nobody reads, and once that buffer is full its writes block",
                    own->receive_queue, program);
        }
        if (const std::string where = blocked_in(client.process->pid()); !where.empty())
            text += format("; %s is %s", program, where.c_str());
        return text;
    }

    // How full the listening socket's backlog is, for a client that waits in connect.
    std::string backlog_phrase(const client_program& program) const {
        std::string error;
        const auto table = socket_table::read(error);
        // For a listener, receive_queue is the number of waiting connections and send_queue the
        // backlog. With a backlog of 5, 6 waiting connections are "full" and 5 are "not full".
        const unix_socket* listener = table ? table->listener_at(path_in_dir(program.socket_file)) : nullptr;
        if (listener == nullptr) return format("; nothing listens on %s any more", program.socket_file);
        return format("; the backlog of %s is %s: %u connections waiting, backlog %u", program.socket_file,
                      // Linux queues backlog + 1 connections before connect blocks.
                      listener->receive_queue > listener->send_queue ? "full" : "not full",
                      listener->receive_queue, listener->send_queue);
    }

    // The tests stand in order of precedence: finish a stop already begun, then a stop of the
    // whole run, then the connect timeout, then the stall. A client gets at most one of them per
    // pass.
    void check_timers(clock_type::time_point now) {
        // Asked once before the loop, so that all clients stopped in this pass are given the same
        // reason.
        const std::string reason = control_.stop_reason(now);
        for (auto& client : clients_) {
            if (!client.process->running()) continue;
            // The SIGTERM went unanswered for the whole grace. The signal is repeated in each pass
            // until the client's end is reaped.
            if (client.term_sent && now - *client.term_sent >= CLIENT_GRACE) {
                client.process->signal_group(SIGKILL);
                continue;
            }
            // Still within its grace: a second diagnosis must not be made for it.
            if (client.stop_as) continue;
            const char* program = client.program->program;
            if (!reason.empty()) {
                stop_client(client, client_end::stopped,
                            format("stopped by loadrun (%s) after %.1f s, ", reason.c_str(),
                                   seconds_between(client.process->started(), now)) +
                                last_line_phrase(client.result));
            } else if (!client.connected_at && now - client.process->started() >= options_.connect_timeout) {
                std::string text = format("%s did not connect within %.0f s", program,
                                          std::chrono::duration<double>(options_.connect_timeout).count());
                // Failed attempts are the better explanation, so they come first. Without them the
                // client may be waiting inside connect, and then the state of the backlog is
                // added.
                if (client.errors.connect_failures > 0)
                    text += format(": %d attempts failed, the last with \"%s\"",
                                   client.errors.connect_failures, client.errors.last_connect.c_str());
                else if (const std::string where = blocked_in(client.process->pid()); !where.empty())
                    text +=
                        format(" (%s is %s", program, where.c_str()) + backlog_phrase(*client.program) + ")";
                stop_client(client, client_end::never_connected, text);
            } else if (client.last_line_at && now - *client.last_line_at >= options_.stall_timeout) {
                // last_line_at is set only after a line was stored, so the last line can be read
                // here without testing for an empty list.
                const std::string text =
                    format("no status line for %.0f s after \"%s\" (at %.1f s): ",
                           std::chrono::duration<double>(options_.stall_timeout).count(),
                           client.result.lines.back().text.c_str(), client.result.lines.back().at_s) +
                    connection_diagnosis(client);
                stop_client(client, client_end::stalled, text);
            }
        }
    }

    // Each pass reads output, reaps, completes ended clients, then samples and checks the timers.
    // Reading comes before the timers, so that a line which has just arrived counts before its
    // client could be called stalled.
    void watch_clients() {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> owners;  // client index, error stream
        for (;;) {
            // Built anew in each pass, because descriptors close as clients end. Slot 0 is the
            // signal descriptor, and the placeholder in owners keeps both vectors in step.
            fds.assign(1, pollfd{control_.signal_fd(), POLLIN, 0});
            owners.assign(1, {0, false});
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                const auto& process = *clients_[i].process;
                if (process.out_fd() >= 0) {
                    fds.push_back({process.out_fd(), POLLIN, 0});
                    owners.emplace_back(i, false);
                }
                if (process.err_fd() >= 0) {
                    fds.push_back({process.err_fd(), POLLIN, 0});
                    owners.emplace_back(i, true);
                }
            }
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(POLL_STEP.count()));
            const auto now = clock_type::now();
            if (ready > 0) {
                // Starts behind the signal descriptor. Any event counts and not just POLLIN, since
                // a hang-up without data must also lead to the read that closes the descriptor.
                for (std::size_t f = 1; f < fds.size(); ++f)
                    if (fds[f].revents != 0) read_output(owners[f].first, owners[f].second, now);
            }
            control_.take_signals();
            reap();
            // The recorded flag is tested before the call, so that a known daemon does not cause
            // another sample of the tree in each pass.
            if (server_process_ && !server_process_->running() && !server_ended_during_run_ &&
                !result_.server.went_background && !went_background()) {
                // Provisional: whether this was during the run can only be told after the loop,
                // when the end of the last client is known.
                server_ended_during_run_ = true;
                server_ended_at_ = server_process_->end()->at;
            }
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                auto& client = clients_[i];
                // Only ended clients go further. Their output is read again although poll may have
                // reported nothing, because the end was perhaps reaped after this pass had polled.
                if (client.process->running()) continue;
                // Whatever it wrote before it ended is still in the terminal and the pipe.
                read_output(i, false, now);
                read_output(i, true, now);
                // Waits for both streams to close, so the result is completed exactly once and
                // with all its lines.
                if (!client.reported_end && client.done()) {
                    client.reported_end = true;
                    finish_client(client);
                    observer_.client_ended(i, client.result);
                }
            }
            sample(now);
            check_timers(now);
            observer_.tick(now);
            // Timeouts and stop signals do not leave the loop directly; they stop the clients,
            // whose ends then satisfy this test.
            if (std::all_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.reported_end; }))
                break;
        }
        // Every client has been reported by now and so has an end, which makes it valid to read
        // them here. An example for what follows: a last client reaped at 9.2 s and a server at
        // 9.3 s clear the flag; both at 9.2 s leave it set unless all clients finished.
        const auto last_client = std::max_element(
            clients_.begin(), clients_.end(),
            [](const auto& a, const auto& b) { return a.process->end()->at < b.process->end()->at; });
        if (last_client != clients_.end()) last_client_end_ = last_client->process->end()->at;
        // A server that ended only after the last client is not an end during the run, nor is
        // one that ended while the last clients were exiting after they had sent everything.
        const bool all_finished = std::all_of(clients_.begin(), clients_.end(), [](const watched_client& c) {
            // Goes by the exit status alone: not stopped by loadrun, exited, status 0. A client
            // that failed keeps the server's end on record as one during the run.
            return c.stop_as == std::nullopt && c.process->end() && c.process->end()->exited &&
                   c.process->end()->exit_status == 0;
        });
        // Ends reaped together carry one time stamp: only an end strictly after the last client's
        // is after the run.
        if (server_ended_during_run_ &&
            ((last_client_end_ && server_ended_at_ > *last_client_end_) || all_finished))
            server_ended_during_run_ = false;
        observer_.run_ended();
    }

    // Turns the raw record of an ended client into its result. The process must have ended. Called
    // once per client, since the unread samples are appended and would otherwise appear twice.
    void finish_client(watched_client& client) {
        client_result& r = client.result;
        const child_end& end = *client.process->end();
        r.exited = end.exited;
        r.exit_status = end.exit_status;
        r.signal = end.signal;
        r.wall_s = seconds_between(client.process->started(), end.at);
        r.user_s = seconds_of(end.usage.ru_utime);
        r.sys_s = seconds_of(end.usage.ru_stime);
        // Linux gives ru_maxrss in kilobytes, which is the unit of the field.
        r.max_rss_kb = end.usage.ru_maxrss;
        r.connect_failures = client.errors.connect_failures;
        r.stderr_text = client.errors.text;
        // Samples taken without a connection are left out of the curve, so that they do not look
        // like an empty queue.
        if (client.connection) {
            const connection_summary waited = client.connection->summary();
            r.samples = waited.samples;
            r.blocked_samples = waited.blocked_samples;
            r.waited_s = waited.waited_s;
            r.unread_max_bytes = waited.unread_max_bytes;
            r.unread_mean_bytes = waited.unread_mean_bytes;
            for (const auto& sample : client.connection->samples())
                if (sample.connected) r.unread.emplace_back(sample.t_s, sample.unread_bytes);
        }
        if (!client.flood_result.empty())
            r.flood = read_flood_result(path_in_dir(client.flood_result.c_str()));
        // Is given the result as filled so far, so the lines and the flood figures have to be in
        // place before.
        r.bytes_sent = bytes_sent_by(*client.program, r);
        // Only a first line at 0 percent tells when the client connected. If the first line seen
        // shows progress already, the connect time stays unset instead of being too late.
        if (!r.lines.empty() && percent_of(*client.program, r.lines.front().text) == 0)
            r.connect_s = r.lines.front().at_s;
        r.half_s = time_to(*client.program, r.lines, 50);
        const char* program = client.program->program;
        const char* stream = stream_name(client.program->stream);
        // Whoever stopped the client has already written the diagnosis. The return keeps it and
        // leaves finish_s unset; the measured figures above are kept all the same.
        if (client.stop_as) {
            r.end = *client.stop_as;
            return;
        }
        // Judged from exit, signal, lines and standard error together, since a status of 0 does
        // not prove that the whole stream was sent.
        r.end =
            classify_end(*client.program, end.exited, end.exit_status, end.signal, r.lines, r.stderr_text);
        switch (r.end) {
            case client_end::finished:
                r.finish_s = r.wall_s;
                break;
            case client_end::server_closed: {
                // The same event shows in two ways: a client that ignores SIGPIPE sees its write
                // fail and exits, another is killed by the signal.
                const std::string how = end.exited ? format("%s's write failed with \"%s\"", program,
                                                            last_line_of(r.stderr_text).c_str())
                                                   : format("%s was ended by SIGPIPE", program);
                r.diagnosis = format("the server closed the %s connection: %s after %.1f s, ", stream,
                                     how.c_str(), r.wall_s) +
                              last_line_phrase(r);
                break;
            }
            default: {
                // Three cases: killed by a signal, status 0 with status lines missing, or another
                // exit status. Standard error is quoted only if there was some.
                std::string how;
                if (!end.exited)
                    how = format("%s was killed by %s", program, signal_phrase(end.signal).c_str());
                else if (end.exit_status == 0)
                    how = format("%s exited with status 0 after only %zu status lines", program,
                                 r.lines.size());
                else
                    how = format("%s exited with status %d", program, end.exit_status);
                r.diagnosis = how + format(" after %.1f s, ", r.wall_s) + last_line_phrase(r);
                if (!r.stderr_text.empty())
                    r.diagnosis += "; its standard error ends: " + last_line_of(r.stderr_text);
                break;
            }
        }
    }

    // Whether every client got as far as connecting: a loadcheck still waiting for a client that
    // never came would wait for ever.
    bool every_client_connected() const {
        return std::all_of(clients_.begin(), clients_.end(),
                           [](const watched_client& c) { return c.connected_at.has_value(); });
    }

    // Waits until the server ends by itself, `limit` at most, or the invocation is stopped.
    void wait_for_server(std::chrono::milliseconds limit) {
        // A stop of the invocation ends this wait early too, after which end_server goes on to
        // SIGTERM at once.
        const auto deadline = clock_type::now() + limit;
        while (server_alive() && clock_type::now() < deadline &&
               control_.stop_reason(clock_type::now()).empty()) {
            wait_and_reap(LISTEN_POLL_STEP);
        }
    }

    // The server has `grace` to end by itself once the last client has ended (loadcheck longer,
    // since it reports at its end); then SIGTERM, and SIGKILL if it is still there after
    // server_grace. What it did is said in the report.
    void end_server() {
        // An external server has no process here and is left running.
        if (!server_process_) return;
        // A server that was not set up gets no grace, as there is no work it could be completing.
        if (result_.set_up && server_alive()) {
            const bool loadcheck_reports = server_.kind == server_kind::loadcheck && every_client_connected();
            wait_for_server(loadcheck_reports
                                ? std::chrono::duration_cast<std::chrono::milliseconds>(LOADCHECK_REPORT_WAIT)
                                : options_.grace);
        }
        if (server_alive()) {
            // Set before the signal goes out: collect_server uses it to tell an end that loadrun
            // caused from one the server came to by itself.
            stopped_server_ = true;
            signal_server(SIGTERM);
            // Unlike the wait before, this one ignores a stop of the invocation, so the server has
            // its full server_grace to shut down even after Ctrl-C.
            const auto deadline = clock_type::now() + options_.server_grace;
            while (server_alive() && clock_type::now() < deadline) wait_and_reap(LISTEN_POLL_STEP);
            if (server_alive()) {
                result_.server.needed_kill = true;
                signal_server(SIGKILL);
            }
            while (server_alive()) wait_and_reap(LISTEN_POLL_STEP);
        }
        // Whatever else is left of its process group goes with it, as long as the group can
        // still be there: once its last member is reaped, the id may be another's.
        if (group_may_live(server_process_->pid())) server_process_->signal_group(SIGKILL);
        if (tree_) tree_->sample(seconds_since_clients(clock_type::now()));
    }

    // The server's process group, and every process of its tree that left the group (a daemon
    // makes a session of its own).
    void signal_server(int signal) {
        // The group is signalled only while it may still have members, for the id of an empty
        // group can be given to others. Members of the tree that are also in the group may get the
        // signal twice.
        if (server_process_->running() || group_may_live(server_process_->pid()))
            server_process_->signal_group(signal);
        if (tree_)
            for (const pid_t pid : tree_->live_members()) ::kill(pid, signal);
    }

    // For the path after an exception: SIGKILL at once, with no grace. It does not wait;
    // end_all_children in run() collects the ends. Clients whose spawn was not reached have no
    // process and are skipped.
    void stop_everything() {
        for (auto& client : clients_)
            if (client.process && client.process->running()) client.process->signal_group(SIGKILL);
        if (server_process_ && server_process_->running()) server_process_->signal_group(SIGKILL);
    }

    // Keeps the start order, store before lookup in each pair. The reported_end test keeps
    // finish_client from being applied twice.
    void collect_clients() {
        for (auto& client : clients_) {
            if (!client.reported_end && client.process->end()) finish_client(client);
            result_.clients.push_back(client.result);
        }
    }

    void collect_server() {
        server_result& s = result_.server;
        // For an external server the result keeps the "external" that start_server put there.
        if (!server_process_) return;
        const auto& end = server_process_->end();
        if (!end) return;
        s.exited = end->exited;
        s.exit_status = end->exit_status;
        s.signal = end->signal;
        // "running" means that the server was still up when loadrun stopped it, whatever its exit
        // looked like after that.
        s.end = stopped_server_ ? "running" : end->exited ? "exited" : "killed";
        if (!stopped_server_) {
            s.ended_s = seconds_between(server_started_, end->at);
            // Given only for an end that did not count as one during the run, so the figure tells
            // how long the server went on after its last client.
            if (!server_ended_during_run_ && last_client_end_)
                s.after_last_client_s = seconds_between(*last_client_end_, end->at);
        } else {
            // In the background its first process had long gone: what answered was the rest.
            s.answer_to_term = s.needed_kill
                                   ? format("needed SIGKILL: it was still running %.0f s after SIGTERM",
                                            std::chrono::duration<double>(options_.server_grace).count())
                               : s.went_background ? std::string("ended")
                               : end->exited       ? format("exited with status %d", end->exit_status)
                                                   : "was killed by " + signal_phrase(end->signal);
        }
        s.ended_during_run = server_ended_during_run_;
        // A crash or a failed exit that loadrun did not cause is a bug of the server, even when
        // every client finished. Only a server loadrun started can be judged so.
        if (server_.kind == server_kind::command) {
            // Only SIGTERM and SIGKILL after loadrun's stop are put down to loadrun. A server that
            // dies of SIGSEGV while it shuts down is still counted as failed.
            const bool own_signal = stopped_server_ && (end->signal == SIGTERM || end->signal == SIGKILL);
            if (!end->exited && !own_signal) {
                s.failed = true;
                s.failure = "it was killed by " + signal_phrase(end->signal) +
                            (stopped_server_ ? ", which loadrun did not send" : "");
            } else if (end->exited && end->exit_status != 0 && !stopped_server_) {
                // A non-zero status after loadrun's SIGTERM is no failure, since many programs
                // report such an end that way: exiting with 143 when stopped passes, exiting with
                // 1 unasked does not.
                s.failed = true;
                s.failure = format("it exited with status %d", end->exit_status);
            }
        }
        // Without samples, measured stays as it was, so that figures of zero are not taken for
        // measurements.
        if (tree_ && !tree_->samples().empty()) {
            const tree_summary t = tree_->summary();
            server_resources& r = s.resources;
            r.measured = true;
            r.user_s = t.user_s;
            r.sys_s = t.sys_s;
            r.span_s = t.span_s;
            r.max_rss_kb = t.max_rss_kb;
            r.max_threads = static_cast<int>(t.max_threads);
            r.max_processes = t.max_processes;
            for (const auto& sample : tree_->samples())
                r.samples.push_back({sample.t_s, sample.cpu_s(), sample.rss_kb,
                                     static_cast<int>(sample.threads), sample.processes});
        }
        if (tree_) s.activity = activity_.summary();
        const std::string stderr_file = path_in_dir("server.stderr");
        s.stderr_tail = stderr_excerpt(head_and_tail_of_file(stderr_file));
        // The path is named only if the directory is kept.
        if (options_.keep_dir) s.stderr_path = stderr_file;
        // A server's summary is often what it prints last; loadcheck's own report is read below.
        if (server_.kind != server_kind::loadcheck)
            s.stdout_tail = tail_of_file(path_in_dir("server.stdout"), STDOUT_LINES_KEPT);
        if (server_.kind == server_kind::loadcheck) {
            result_.loadcheck_text = read_whole_file(path_in_dir("server.stdout"));
            const std::string json = read_whole_file(path_in_dir("loadcheck.json"));
            if (!json.empty()) {
                // Text that does not parse leaves the report unset instead of throwing, and
                // loadcheck's text output is still there to be shown.
                auto parsed = nlohmann::json::parse(json, nullptr, false);
                if (!parsed.is_discarded()) result_.loadcheck = std::move(parsed);
            }
        }
    }

    const server_spec& server_;
    const run_options& options_;
    run_control& control_;
    run_observer& observer_;
    run_result result_;
    // Null for an external server, and before start_server has spawned one.
    std::unique_ptr<child> server_process_;
    // The second is meaningful only while server_ended_during_run_ is set.
    clock_type::time_point server_started_, server_ended_at_;
    bool server_ended_during_run_ = false;
    bool stopped_server_ = false;
    // Empty when no client was watched to its end; comparisons with the server's end are skipped
    // then.
    std::optional<clock_type::time_point> last_client_end_;
    std::optional<clock_type::time_point> clients_started_;
    clock_type::time_point next_sample_{};
    // Exists together with server_process_, so that an external server is neither sampled nor
    // charged with anything.
    std::unique_ptr<process_tree> tree_;
    activity_sampler activity_;
    std::vector<watched_client> clients_;
};

}  // namespace

// The signals must be blocked before the descriptor is of use: an unblocked SIGCHLD is discarded
// by default and would not show up there. This object has to exist before the first child starts,
// or an early end would not wake the loops.
run_control::run_control() {
    sigset_t signals;
    ::sigemptyset(&signals);
    // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) would otherwise end loadrun on the spot
    // and leave the run's processes, which sit in process groups of their own, behind.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaddset(&signals, signal);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Non-blocking, because take_signals reads until nothing is left; close-on-exec, so that the
    // servers and clients do not inherit it.
    signal_fd_ = unique_fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signal_fd_) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

// Returns whether at least one child ended. Pending signals of the same kind are merged, so one
// SIGCHLD may stand for several children, and reaping must not count on one signal for each.
bool run_control::take_signals() {
    bool child_ended = false;
    signalfd_siginfo info{};
    // Ends when the descriptor is drained: the read then fails and gives no full record.
    while (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // SIGCHLD is not a reason to stop. Of the others the first one is kept: after SIGINT a
        // later SIGTERM changes nothing, and the reason stays "SIGINT".
        if (info.ssi_signo == SIGCHLD)
            child_ended = true;
        else if (stop_reason_.empty())
            stop_reason_ = std::string("SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo));
    }
    return child_ended;
}

// Drains the signals first, so a signal that is already pending comes before a deadline passed at
// the same time. A SIGCHLD consumed here loses no child, since the loops reap in each pass whether
// or not one was seen. Once set, the reason stays.
std::string run_control::stop_reason(clock_type::time_point now) {
    take_signals();
    if (stop_reason_.empty() && deadline_ && now >= *deadline_) stop_reason_ = "--timeout";
    return stop_reason_;
}

// The test for an empty list is needed because all_of is true for no elements: a run without
// clients must not count as finished.
bool run_result::clients_finished() const {
    return set_up && !clients.empty() && std::all_of(clients.begin(), clients.end(), [](const auto& c) {
               return c.end == client_end::finished;
           });
}

// A loadcheck must have exited by itself with status 0, so one that loadrun had to stop does not
// pass. For a command the failed flag decides; it is not set for an external server, where the
// clients alone count.
bool run_result::passed() const {
    if (!clients_finished()) return false;
    if (server.kind == server_kind::loadcheck) return server.end == "exited" && server.exit_status == 0;
    return !server.failed;
}

// Adds up what the clients sent, as no count is taken at the server. A client whose figure is
// unknown adds nothing: 100, unknown and 50 give 150.
std::uint64_t run_result::bytes_received() const {
    std::uint64_t bytes = 0;
    for (const auto& c : clients) bytes += c.bytes_sent.value_or(0);
    return bytes;
}

// Each call makes a fresh engine, so no state passes from one round to the next except through the
// control object. As that keeps its stop reason, a stop in one round also holds for later ones.
run_result run_once(const std::string& name, const server_spec& server, const std::string& dir,
                    const run_options& options, run_control& control, run_observer& observer) {
    return run_engine(name, server, dir, options, control, observer).run();
}

}  // namespace loadrun
