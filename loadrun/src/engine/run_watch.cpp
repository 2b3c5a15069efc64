/*
 * Follows the clients of a run until each has ended and been reported, and stops those that
 * overrun a limit. watch_clients waits in poll for output or the next sample, then takes one time
 * stamp for reading, sampling and timers of that round. read_output cuts the bytes into lines, and
 * the times that take_line leaves on a client are what check_timers measures against. Stopping
 * takes two steps, SIGTERM in stop_client and SIGKILL from a later round, with the loop running on
 * in between. Each client must have its process before the loop begins.
 */
#include "engine/run_engine.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/procfs.hpp"
#include "util/text.hpp"

namespace loadrun {

// Relies on went_background having been called after the first process ended: until that sets the
// flag, a server that moved to the background reads as ended here. An external server has neither
// process nor tree, and gives false.
bool run_engine::server_alive() {
    if (server_process_ && server_process_->running()) return true;
    if (!result_.server.went_background || !tree_) return false;
    sample_tree(clock_type::now());
    // Asked of /proc now, not of the last sample: the samples keep their interval while loadrun
    // waits, and a long one would hold the end of a server that has ended, up to a SIGKILL.
    return tree_->runs_now();
}

// Does nothing before next_tree_sample_, which sample pushes on as well, so callers may ask at
// each poll without the tree being read more than once an interval. A caller that needs the
// present state has to ask the tree itself afterwards.
void run_engine::sample_tree(clock_type::time_point now) {
    if (!tree_ || now < next_tree_sample_) return;
    next_tree_sample_ = now + options_.sample_interval;
    tree_->sample(seconds_since_clients(now));
}

// Takes one sample of everything at a single time t. The tree comes first, because the check of
// connection holders and the activity sample below both work from its live members.
void run_engine::sample(clock_type::time_point now) {
    if (now < next_sample_) return;
    // Counted from now, not from the time the sample was due, so a late round is not followed by a
    // burst of samples. At an interval of 1 s, a sample due at 5.0 s but taken at 5.3 s puts the
    // next at 6.3 s.
    next_sample_ = now + options_.sample_interval;
    const double t = seconds_since_clients(now);
    if (tree_) tree_->sample(t);
    // The tree was just read, so sample_tree has nothing to do until the next full sample.
    next_tree_sample_ = next_sample_;
    for (auto& client : clients_) {
        if (client.process->running() && client.connection) {
            const connection_sample& c = client.connection->sample(t);
            client.drain.connected(client.process->pid(), client.connection->inode(),
                                   client.connection->peer(), c.unread_bytes);
            // Only a connected socket has a server end whose holder can be looked for.
            if (c.connected) check_connection_holder(client, now);
        }
        // Outside the test above, so the drain of a client that has already ended is still looked
        // at and can stop waiting.
        client.drain.look(now, options_.stall_timeout);
    }
    std::vector<pid_t> clients;
    for (const auto& client : clients_)
        if (client.process->running()) clients.push_back(client.process->pid());
    machine_load_.sample(clients);
    // Must follow the loop over the clients and use the same t: connections_at takes only samples
    // made at exactly that time.
    const std::vector<connection_view> connections = connections_at(t);
    if (tree_) activity_.sample(t, tree_->live_members(), connections);
    if (profiler_ && profiler_->running()) {
        // On from a sample that finds a client blocked to the next that finds none: the waiting
        // timeline the recording is weighed against counts the same intervals (waiting_timeline).
        profiler_->record(std::any_of(connections.begin(), connections.end(),
                                      [](const connection_view& c) { return c.client_blocked; }),
                          now);
        if (profiler_->spinning(now)) {
            profiler_->set_note(
                format("perf was stopped %.1f s into the run, keeping what it had recorded: it used "
                       "more than %.1f cores (perf 6.1 polls without pause once a thread it "
                       "records has exited)",
                       t, PERF_CPU_LIMIT));
            // The loop goes on with the clients from here. If perf is still running when
            // stop_profiler is called, that is where its end is waited for.
            profiler_->stop(now);
        }
    }
}

// Looks for a process outside the server that holds the server's end of this client's connection.
// The sampled members are tried first, and the search over other processes is made only when none
// of them holds it. Once a holder in the server is found, held_peer keeps this peer from being
// looked up again, and the first foreign connection found ends the checks for all clients.
void run_engine::check_connection_holder(watched_client& client, clock_type::time_point now) {
    const std::uint32_t peer = client.connection->peer();
    if (!tree_ || server_.kind != server_kind::command || peer == 0 || peer == client.held_peer ||
        now < client.next_holder_look || !foreign_connection_.empty())
        return;
    for (const pid_t pid : tree_->live_members()) {
        const auto inodes = socket_inodes_of(pid);
        if (std::find(inodes.begin(), inodes.end(), peer) != inodes.end()) {
            client.held_peer = peer;
            return;
        }
    }
    pid_t outsider = 0;
    for (const pid_t pid : processes_holding(peer)) {
        if (pid == ::getpid()) continue;
        // Catches a server process that the last sample did not see yet, by its cgroup or its
        // descent.
        if (of_server(pid)) {
            client.held_peer = peer;
            return;
        }
        // Only remembered, since several processes can hold one socket: a later holder that is
        // part of the server still settles it in the server's favour.
        if (outsider == 0) outsider = pid;
    }
    if (outsider == 0) {
        // Still waiting to be accepted: looked at again a second later, not at every sample.
        client.next_holder_look = now + std::chrono::seconds(1);
        return;
    }
    foreign_connection_ =
        format("the connection of %s (pair %d) was accepted by pid %d (%s), which is not part of the server",
               client.program->program, client.result.pair, outsider, command_of(outsider).c_str());
}

std::vector<connection_view> run_engine::connections_at(double t) const {
    std::vector<connection_view> connections;
    for (const auto& client : clients_) {
        if (!client.process->running() || !client.connection || client.connection->samples().empty())
            continue;
        const connection_sample& last = client.connection->samples().back();
        // Comparing doubles for equality works because sample hands the same t to the sampler and
        // to this method. An older sample would describe a connection as it was, not as it is at
        // t.
        if (!last.connected || last.t_s != t) continue;
        connections.push_back({client.connection->peer(), stream_name(client.program->stream),
                               last.unread_bytes, last.blocked_in_write});
    }
    return connections;
}

bool run_engine::draining() const {
    return std::any_of(clients_.begin(), clients_.end(),
                       [](const watched_client& c) { return c.drain.waiting(); });
}

// Takes one line of a client's standard output, without its newline. The first status line is also
// the sign that the client has connected, which ends the connect timeout in check_timers.
void run_engine::take_line(std::size_t index, std::string_view text, clock_type::time_point now) {
    auto& client = clients_[index];
    // A terminal turns the newline a program writes into "\r\n", and read_output cuts at '\n'
    // only.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // The size of the client's stream, said before anything else, is no status line of its run.
    if (client.result.lines.empty() && !client.result.stream_bytes)
        if (const auto bytes = declared_stream_bytes(text)) {
            client.result.stream_bytes = bytes;
            client.last_line_at = now;
            return;
        }
    // The text is copied because the view points into the partial buffer, which read_output erases
    // afterwards.
    client.result.lines.push_back({seconds_between(client.process->started(), now), std::string(text)});
    client.last_line_at = now;
    if (!client.connected_at) client.connected_at = now;
    observer_.status_line(index, client.result);
}

// Reads until nothing is left for now, which needs a descriptor that does not block: otherwise the
// loop would hang in read with the whole watch. A stream already closed has a negative descriptor
// and returns at once, so it may be called again after the end.
void run_engine::read_output(std::size_t index, bool error_stream, clock_type::time_point now) {
    auto& client = clients_[index];
    const int fd = error_stream ? client.process->err_fd() : client.process->out_fd();
    if (fd < 0) return;
    std::string& partial = error_stream ? client.err_partial : client.out_partial;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // Nothing more for now: an unfinished line stays in partial and is completed by a later
        // call.
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            // End of the pipe, or EIO from a terminal whose other side has closed.
            if (!partial.empty()) {
                // A last line that ended without a newline still counts.
                if (error_stream)
                    client.errors.add_line(partial);
                else
                    take_line(index, partial, now);
                partial.clear();
            }
            // Closing takes the descriptor out of the next poll set. Left in, a pipe at its end
            // would make each poll return at once.
            if (error_stream)
                client.process->close_err();
            else
                client.process->close_out();
            return;
        }
        partial.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        // With "ab\ncd\nef" in partial, the lines are "ab" and "cd", start ends at 6, and the
        // erase below leaves "ef" for the next read. Erasing only after the loop keeps the views
        // valid while they are used.
        for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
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

// The first reason to stop a client wins: a second call, or one for a client that has ended,
// changes neither its end nor its diagnosis. term_sent starts the grace period after which
// check_timers sends SIGKILL.
void run_engine::stop_client(watched_client& client, client_end end, std::string diagnosis) {
    if (client.stop_as || !client.process->running()) return;
    client.stop_as = end;
    client.result.diagnosis = std::move(diagnosis);
    client.process->signal_group(SIGTERM);
    client.term_sent = clock_type::now();
}

// Reads the state of both ends from the kernel's socket table, so it has to run while the client
// still lives and holds its socket. check_timers therefore builds the text before it calls
// stop_client.
std::string run_engine::connection_diagnosis(const watched_client& client) const {
    const char* stream = stream_name(client.program->stream);
    const char* program = client.program->program;
    std::string error;
    const auto table = read_sockets(error);
    const auto inodes = socket_inodes_of(client.process->pid());
    const unix_socket* own = nullptr;
    if (table)
        for (const auto inode : inodes)
            if ((own = table->find(inode)) != nullptr) break;
    // Past this line the table is known to have been read, since own points into it.
    if (own == nullptr) return format("loadrun could not find %s's socket", program);

    std::string text;
    // No visible peer has two meanings, told apart by the listener: the connection is still queued
    // there, or its server end is gone.
    if (own->peer == 0 || table->find(own->peer) == nullptr) {
        if (const unix_socket* holder = table->holding_pending(own->inode)) {
            text = format(
                "its %s connection was never accepted: it waits in the listening socket's backlog "
                "(%u connections waiting, backlog %u), with about %u bytes written into it",
                stream, holder->receive_queue, holder->send_queue, own->send_queue);
        } else {
            text = format("its %s connection has no server end any more", stream);
        }
    } else {
        const unix_socket& peer = *table->find(own->peer);
        if (peer.receive_queue > 0)
            text = format("the server stopped reading the %s connection: %u bytes that %s wrote wait unread",
                          stream, peer.receive_queue, program);
        else
            text = format("the server's end of the %s connection holds no unread bytes", stream);
        // Bytes waiting at the client's own end come from the server. This can hold together with
        // unread bytes at the other end, so it is added to the text and does not replace it.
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

std::string run_engine::backlog_phrase(const client_program& program) const {
    std::string error;
    const auto table = read_sockets(error);
    const unix_socket* listener = table ? table->listener_at(path_in_dir(program.socket_file)) : nullptr;
    if (listener == nullptr) return format("; nothing listens on %s any more", program.socket_file);
    // For a listening socket, receive_queue is the number of connections waiting and send_queue
    // the backlog it asked for. With a backlog of 5, 6 waiting connections read as "full" and 5 as
    // "not full".
    return format("; the backlog of %s is %s: %u connections waiting, backlog %u", program.socket_file,
                  // Linux queues backlog + 1 connections before connect blocks.
                  listener->receive_queue > listener->send_queue ? "full" : "not full",
                  listener->receive_queue, listener->send_queue);
}

// Applies at most one step to each running client, in a fixed order: SIGKILL for one past its
// grace, nothing more for one already being stopped, then the run's stop reason, the connect
// timeout and the stall timeout.
void run_engine::check_timers(clock_type::time_point now) {
    const std::string reason = control_.stop_reason(now);
    for (auto& client : clients_) {
        if (!client.process->running()) continue;
        // Tested before stop_as, which is set along with term_sent and would otherwise skip the
        // client before its grace could run out.
        if (client.term_sent && now - *client.term_sent >= CLIENT_GRACE) {
            client.process->signal_group(SIGKILL);
            continue;
        }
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
            // Failed attempts explain themselves. Without one, the client may be blocked inside
            // connect, and then the state of the backlog tells why.
            if (client.errors.connect_failures > 0)
                text += format(": %d attempts failed, the last with \"%s\"", client.errors.connect_failures,
                               client.errors.last_connect.c_str());
            else if (const std::string where = blocked_in(client.process->pid()); !where.empty())
                text += format(" (%s is %s", program, where.c_str()) + backlog_phrase(*client.program) + ")";
            stop_client(client, client_end::never_connected, text);
        } else if (client.last_line_at && now - *client.last_line_at >= options_.stall_timeout) {
            const std::string text =
                format("no status line for %.0f s after \"%s\" (at %.1f s): ",
                       std::chrono::duration<double>(options_.stall_timeout).count(),
                       client.result.lines.back().text.c_str(), client.result.lines.back().at_s) +
                connection_diagnosis(client);
            stop_client(client, client_end::stalled, text);
        }
    }
}

void run_engine::watch_clients() {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, bool>> owners;  // client index, error stream
    for (;;) {
        // Entry 0 is the signal descriptor, and owners gets a placeholder there so that both
        // vectors share one index. The reading loop below starts at 1 for this reason.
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
        // No longer than to the next sample: a short --sample-interval is kept.
        const auto until_sample =
            std::chrono::ceil<std::chrono::milliseconds>(next_sample_ - clock_type::now());
        // An overdue sample gives a negative time, which poll would take as waiting without limit,
        // so it becomes 0. Rounding up above matters too: 0.4 ms left waits 1 ms, where rounding
        // down would poll without pause until the sample is due.
        const auto step = std::clamp(until_sample, std::chrono::milliseconds(0),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(POLL_STEP));
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(step.count()));
        const auto now = clock_type::now();
        if (ready > 0) {
            for (std::size_t f = 1; f < fds.size(); ++f)
                if (fds[f].revents != 0) read_output(owners[f].first, owners[f].second, now);
        }
        control_.take_signals();
        // Comes before the tests of running() below, so that processes that ended during the poll
        // are dealt with in this round.
        reap();
        // went_background is asked last because it samples the tree and sets the flag. Once the
        // flag is set, the first process having ended no longer counts as the server's end.
        if (server_process_ && !server_process_->running() && !server_ended_during_run_ &&
            !result_.server.went_background && !went_background()) {
            server_ended_during_run_ = true;
            server_ended_at_ = server_process_->end()->at;
        }
        // In the background, the process that served is the one whose end counts.
        if (result_.server.went_background && !server_ended_during_run_)
            if (const auto served = served_end()) {
                server_ended_during_run_ = true;
                server_ended_at_ = served->at;
            }
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            auto& client = clients_[i];
            if (client.process->running()) continue;
            // Whatever it wrote before it ended is still in the terminal and the pipe.
            read_output(i, false, now);
            read_output(i, true, now);
            // A client that has ended but is not yet done is tried again next round. reported_end
            // makes sure that it is finished and announced once, and the loop ends when it is set
            // for all.
            if (!client.reported_end && client.done()) {
                client.reported_end = true;
                finish_client(client);
                observer_.client_ended(i, client.result);
            }
        }
        sample(now);
        // After the reading, so a line that arrived in this round has already reset the stall time
        // it is tested against.
        check_timers(now);
        observer_.tick(now);
        if (std::all_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.reported_end; }))
            break;
    }
    const auto last_client = std::max_element(
        clients_.begin(), clients_.end(),
        [](const auto& a, const auto& b) { return a.process->end()->at < b.process->end()->at; });
    // Stays unset when there were no clients. With the last client ended at 10.0 s, a server end
    // at 10.2 s is dropped below, while one at 10.0 s still counts unless all clients finished by
    // themselves with status 0.
    if (last_client != clients_.end()) last_client_end_ = last_client->process->end()->at;
    // A server that ended only after the last client is not an end during the run, nor is
    // one that ended while the last clients were exiting after they had sent everything.
    const bool all_finished = std::all_of(clients_.begin(), clients_.end(), [](const watched_client& c) {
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

}  // namespace loadrun
