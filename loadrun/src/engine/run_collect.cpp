/*
 * Turns what one run left behind (wait statuses, resource usage, status lines, samples, captured
 * output) into the figures and sentences of result_. run() comes here once the server has been
 * ended and record_end has booked what was reaped, so these methods mostly read state that no
 * longer changes. The clients are collected first, and only in a run that was set up. The server
 * follows in every run: its members' ends are gathered, the process that served is settled, and
 * only then is its end judged, because a server in the background is judged by another process
 * than the one loadrun started.
 */
#include "engine/run_engine.hpp"
#include "model/server_end.hpp"

#include <signal.h>
#include <sys/wait.h>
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
#include "util/file_read.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// loadcheck's own reports are a few KiB; what is larger is not its.
constexpr std::size_t LOADCHECK_REPORT_LIMIT = std::size_t{16} * 1024 * 1024;

// Trailing newlines are dropped so that the line can be quoted in the middle of a diagnosis.
std::string last_line_of(const std::string& text) {
    std::string line = tail_of_text(text, 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// What a flood sender wrote at its end into its own memfd: nothing when its stream did not go
// through.
std::optional<flood_figures> read_flood_result(int fd) {
    // Read by position from 0, so the result does not depend on where the descriptor's own offset
    // stands.
    std::string text;
    std::array<char, 4096> chunk{};
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), at);
        // An interrupted read is tried again. Another error ends the loop like the end of the
        // file, and a text cut short by it fails to parse below.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
    if (text.empty()) return std::nullopt;
    // With false as the third argument, malformed text gives a discarded value instead of an
    // exception.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    flood_figures f;
    f.bytes = j.value("bytes", std::uint64_t{0});
    f.records = j.value("records", std::uint64_t{0});
    f.seconds = j.value("seconds", 0.0);
    // A missing moment stays empty rather than becoming 0 as the counts above do, since 0 would
    // pass for a real time stamp.
    const auto moment = [&](const char* name) -> std::optional<std::int64_t> {
        const auto it = j.find(name);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    f.first_start_ns = moment("first_start_ns");
    f.last_return_ns = moment("last_return_ns");
    return f;
}

}  // namespace

// Empty while the listener is unknown, is the first process itself, or has no recorded end yet.
// Otherwise the last end in the tree's list is taken, which may be the listener's own or that of a
// member that outlived it.
std::optional<run_engine::served_ending> run_engine::served_end() const {
    if (!tree_ || listener_pid_ == 0 || (server_process_ && listener_pid_ == server_process_->pid()))
        return std::nullopt;
    const auto& ends = tree_->ends();
    const auto listener =
        std::find_if(ends.begin(), ends.end(), [&](const member_end& e) { return e.pid == listener_pid_; });
    if (listener == ends.end()) return std::nullopt;
    const member_end& last = ends.back();
    // The tree's times are seconds since the clients started, as record_end books them, so they
    // are added to that moment: 12.5 becomes 12.5 s after the clients' start. Without clients the
    // server's start stands in.
    const auto base = clients_started_.value_or(server_started_);
    return served_ending{
        last.pid, last.command, last.wait_status,
        base + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(last.t_s))};
}

// The client's process must have a recorded end, which is dereferenced unchecked.
void run_engine::finish_client(watched_client& client) {
    client_result& r = client.result;
    const child_end& end = *client.process->end();
    r.exited = end.exited;
    r.exit_status = end.exit_status;
    r.signal = end.signal;
    r.wall_s = seconds_between(client.process->started(), end.at);
    r.user_s = seconds_of(end.usage.ru_utime);
    r.sys_s = seconds_of(end.usage.ru_stime);
    r.max_rss_kb = end.usage.ru_maxrss;
    r.connect_failures = client.errors.connect_failures;
    r.stderr_text = client.errors.text;
    if (client.connection) r.sampled = client.connection->seen();
    if (client.flood_result) r.flood = read_flood_result(client.flood_result.get());
    // The first status line marks the connection only when it stands at 0 %. A client whose first
    // line is further on gets no connect time, because that line would overstate it.
    if (!r.lines.empty() && percent_of(*client.program, r.lines.front().text) == 0)
        r.connect_s = r.lines.front().at_s;
    r.half_s = time_to(*client.program, r.lines, 50);
    const char* program = client.program->program;
    const char* stream = stream_name(client.program->stream);
    // The bytes are booked once the end is known: a client that finished wrote its whole stream,
    // past the last progress line (the lookup client prints none after 99 %).
    if (client.stop_as) {
        // The end loadrun gave it stands: classifying the exit would report the signal loadrun
        // sent as the client's own failure.
        r.end = *client.stop_as;
        r.bytes_sent = bytes_sent_by(*client.program, r);
        return;
    }
    r.end = classify_end(*client.program, end.exited, end.exit_status, end.signal, r.lines, r.stderr_text);
    r.bytes_sent = bytes_sent_by(*client.program, r);
    switch (r.end) {
        case client_end::finished:
            r.finish_s = r.wall_s;
            break;
        case client_end::server_closed: {
            const std::string how = end.exited ? format("%s's write failed with \"%s\"", program,
                                                        last_line_of(r.stderr_text).c_str())
                                               : format("%s was ended by SIGPIPE", program);
            r.diagnosis = format("the server closed the %s connection: %s after %.1f s, ", stream,
                                 how.c_str(), r.wall_s) +
                          last_line_phrase(r);
            break;
        }
        // Status 0 gets here only when classify_end did not accept the run as finished, so the
        // number of status lines is given to show how far it came.
        default: {
            std::string how;
            if (!end.exited)
                how = format("%s was killed by %s", program, signal_phrase(end.signal).c_str());
            else if (end.exit_status == 0)
                how = format("%s exited with status 0 after only %zu status lines", program, r.lines.size());
            else
                how = format("%s exited with status %d", program, end.exit_status);
            r.diagnosis = how + format(" after %.1f s, ", r.wall_s) + last_line_phrase(r);
            if (!r.stderr_text.empty())
                r.diagnosis += "; its standard error ends: " + last_line_of(r.stderr_text);
            break;
        }
    }
}

// A client already reported is not finished a second time, and one without a recorded end keeps
// the result it has. The unread bytes must be set before the result is copied.
void run_engine::collect_clients() {
    for (auto& client : clients_) {
        if (!client.reported_end && client.process->end()) finish_client(client);
        client.result.unread_at_end_bytes = client.drain.unread_at_end().value_or(0);
        result_.clients.push_back(client.result);
    }
}

void run_engine::collect_server() {
    server_result& s = result_.server;
    if (!server_process_) return;
    // A copy, so that putting the serving process's end in its place below leaves the child's own
    // record alone.
    std::optional<child_end> end = server_process_->end();
    // Must come before the serving process is settled, which marks the crashes gathered here.
    collect_members();
    // Another program read what the clients sent: whatever the server did, the run is not its.
    if (!foreign_connection_.empty()) {
        s.failed = true;
        s.failure = foreign_connection_;
    }
    if (!end && stopped_server_) s.answer_to_term = "could not be signalled, and was left running";
    if (!end) return;
    // In the background the first process only handed over: the one that served is judged,
    // exactly as a server in the foreground.
    if (const auto served = served_end(); served && s.went_background) {
        // If the first process exited with status 0 and the listener later died by SIGSEGV, this
        // gives exited false, exit_status 0 and signal SIGSEGV, and the server is judged as killed
        // below.
        end->exited = WIFEXITED(served->wait_status);
        end->exit_status = end->exited ? WEXITSTATUS(served->wait_status) : 0;
        end->signal = WIFSIGNALED(served->wait_status) ? WTERMSIG(served->wait_status) : 0;
        end->at = served->at;
        s.served_by_pid = served->pid;
        s.served_by_command = served->command;
        // collect_members marked the first process as the one that served; the mark moves to the
        // process that did.
        for (auto& crash : s.crashes) crash.served = crash.pid == served->pid;
    } else if (s.went_background && listener_pid_ != 0) {
        // The listener is known but its end was not recorded: it is named, while the end judged
        // stays the first process's.
        s.served_by_pid = listener_pid_;
        s.served_by_command = listener_command_;
    }
    s.exited = end->exited;
    s.exit_status = end->exit_status;
    s.signal = end->signal;
    s.end = stopped_server_ ? server_end_kind::running
            : end->exited   ? server_end_kind::exited
                            : server_end_kind::killed;
    if (!stopped_server_) {
        s.ended_s = seconds_between(server_started_, end->at);
        // Ends reaped with the last client's carry its time stamp or one a sample earlier.
        if (!server_ended_during_run_ && last_client_end_)
            s.after_last_client_s = std::max(0.0, seconds_between(*last_client_end_, end->at));
    } else {
        // In the background its first process had long gone: what answered was the rest.
        s.answer_to_term = s.needed_kill
                               ? format("needed SIGKILL: it was still running %.0f s after SIGTERM",
                                        std::chrono::duration<double>(options_.server_grace).count())
                           : s.went_background && s.served_by_pid == 0 ? std::string("ended")
                           : end->exited ? format("exited with status %d", end->exit_status)
                                         : "was killed by " + signal_phrase(end->signal);
    }
    s.ended_during_run = server_ended_during_run_;
    // A crash or a failed exit that loadrun did not cause is a bug of the server, even when
    // every client finished. Only a server loadrun started can be judged so.
    if (server_.kind == server_kind::command) {
        // Death by SIGTERM or SIGKILL is excused only after loadrun began stopping the server. A
        // SIGKILL before that, or a SIGSEGV during the stop, is a failure.
        const bool own_signal = stopped_server_ && (end->signal == SIGTERM || end->signal == SIGKILL);
        if (!end->exited && !own_signal) {
            s.failure = (s.failed ? s.failure + "; " : std::string()) + "it was killed by " +
                        signal_phrase(end->signal) + (stopped_server_ ? ", which loadrun did not send" : "");
            // A non-zero status after SIGTERM is only told in answer_to_term, not counted as a
            // failure.
            s.failed = true;
        } else if (end->exited && end->exit_status != 0 && !stopped_server_) {
            s.failure = (s.failed ? s.failure + "; " : std::string()) +
                        format("it exited with status %d", end->exit_status);
            s.failed = true;
        }
    }
    if (tree_) s.resources = tree_->resources();
    if (tree_) s.activity = activity_.summary();
    if (const machine_load load = machine_load_.summary(); load.measured) {
        result_.machine.load_measured = true;
        result_.machine.runnable_mean = load.runnable_mean;
        result_.machine.clients_cpu_wait_share = load.clients_cpu_wait_share;
    }
    s.stderr_tail = stderr_excerpt(head_and_tail_of(server_stderr_.read.get()));
    // Named only when the directory is kept, as the path would otherwise lead nowhere once the
    // runs' directory is removed.
    if (options_.keep_dir) s.stderr_path = path_in_dir("server.stderr");
    // A server's summary is often what it prints last; loadcheck's own report is read below.
    if (server_.kind != server_kind::loadcheck)
        s.stdout_tail = tail_of(server_stdout_.read.get(), STDOUT_LINES_KEPT);
    if (server_.kind == server_kind::loadcheck) {
        result_.loadcheck_text = tail_of_fd(server_stdout_.read.get(), LOADCHECK_REPORT_LIMIT);
        const std::string json = read_regular_file(path_in_dir("loadcheck.json"), LOADCHECK_REPORT_LIMIT);
        // An absent or malformed report leaves result_.loadcheck unset; the text from standard
        // output is kept either way.
        if (!json.empty()) {
            auto parsed = nlohmann::json::parse(json, nullptr, false);
            if (!parsed.is_discarded()) result_.loadcheck = std::move(parsed);
        }
    }
}

// Needs server_process_, which collect_server has checked.
void run_engine::collect_members() {
    server_result& s = result_.server;
    if (tree_)
        for (const member_end& e : tree_->ends()) {
            if (!WIFSIGNALED(e.wait_status)) continue;
            const int signal = WTERMSIG(e.wait_status);
            if (signal != SIGSEGV && signal != SIGABRT && signal != SIGBUS && signal != SIGILL &&
                signal != SIGFPE && signal != SIGSYS && signal != SIGTRAP)
                continue;
            // The last field says whether this member served. It assumes the first process did,
            // until collect_server knows better.
            s.crashes.push_back({e.pid, e.command, signal, e.t_s, e.pid == server_process_->pid()});
        }
    for (const pid_t pid : unsignallable_) {
        const auto stat = read_proc_stat(pid);
        // It may have ended since its kill was refused, and then it is not left running.
        if (!stat || stat->ended()) continue;
        const std::string command = tree_ ? tree_->command_of_member(pid) : std::string();
        // The reason can be fixed text because a pid enters unsignallable_ only after EPERM. The
        // name the tree remembers is preferred, and the process is asked only when the tree has
        // none.
        s.left_running.push_back({pid, command.empty() ? command_of(pid) : command, std::strerror(EPERM)});
    }
}

}  // namespace loadrun
