// The report on standard output.
#include "report/activity_text.hpp"
#include "report/figure_text.hpp"
#include "report/grade.hpp"
#include "report/hints_text.hpp"
#include "report/profile_report.hpp"
#include "report/report.hpp"
#include "report/run_text.hpp"

#include <algorithm>

#include "figures/figure_list.hpp"
#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "model/status.hpp"
#include "report/shared.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// Puts `prefix` before each line of `text` and a newline after it, so a last line without one gets
// it, and a final newline makes no extra empty line: "a\nb" and "a\nb\n" with the prefix "> " both
// give "> a\n> b\n". Empty text gives an empty string.
std::string indent(const std::string& text, const char* prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // For a last line with no newline, find() returns npos, which min() turns into the end of
        // the text. `at` then becomes one past the size, and the loop ends.
        const auto end = std::min(text.find('\n', at), text.size());
        out += prefix + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// The words of the command taken from where loadrun was started, one line each.
std::string resolved_text(const server_result& s) {
    std::string text;
    for (const auto& line : s.resolved) text += "  " + line + "\n";
    return text;
}

// The end of what the server wrote on its standard output (a summary, often), when it wrote any.
std::string stdout_text(const server_result& s) {
    if (s.stdout_tail.empty()) return {};
    return "  the end of its standard output:\n" + indent(s.stdout_tail, "    ");
}

// Gives the bare lines that server_facts() and resources_lines() return their two-space indent and
// their newline. server_text() relies on exactly this form when it looks for a line to move.
std::string lines_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "  " + line + "\n";
    return text;
}

// Starts from the facts about how the server ran and ended, adds the excerpt of its standard error
// when something went wrong, and closes with the end of its standard output. A server that was
// already running has just its one fact, as loadrun held neither of its outputs.
std::string server_text(const run_result& run) {
    const server_result& s = run.server;
    std::string text = lines_text(server_facts(run));
    if (s.kind == server_kind::external) return text;
    // A server that did its work may still write to its standard error, so the excerpt is held
    // back unless the server failed, ended during the run, or left clients unfinished. The path to
    // the whole of it is in the facts either way.
    const bool show_stderr = s.failed || s.ended_during_run || !run.clients_finished();
    // The excerpt of its standard error before where the whole of it is.
    if (show_stderr && !s.stderr_tail.empty()) {
        // This has to match, to the letter, the last fact of server_facts() as lines_text() lays
        // it out, indent and newline included. If the two wordings part, ends_with() no longer
        // finds the line and the path is printed twice.
        const std::string whole = "  all of its standard error: " + s.stderr_path + "\n";
        // Takes the path off the end of the facts, so that it can be put back after the excerpt.
        if (!s.stderr_path.empty() && text.ends_with(whole)) text.erase(text.size() - whole.size());
        text += "  its standard error:\n" + indent(s.stderr_tail, "    ");
        if (!s.stderr_path.empty()) text += whole;
    }
    text += stdout_text(s);
    return text;
}

// Empty when no figures of the server were measured, as resources_lines() then has no lines.
std::string resources_text(const run_result& run) { return lines_text(resources_lines(run)); }

// How long the server kept a client waiting, from the samples: "waited 12.4 s of 31.6 s (39 %)
// on the server (...); up to 0.208 MB lay unread", or "never waited".
std::string waited_phrase(const client_result& c) {
    // The unknown case is tested first, since a count of zero blocked samples means nothing when
    // the system call could not be read. By the last branch the wait is known and not zero, so
    // waited_figure_text() gives its "X s of Y s" form there, not "unknown" or "never".
    const wait_figures w = wait_figures_of(c);
    std::string text;
    if (!w.waited_s)
        text =
            "how long it waited on the server is unknown: its system call (/proc/PID/syscall) could not "
            "be read, which needs ptrace access to it";
    else if (w.blocked_samples == 0 && w.unread_max_bytes == 0)
        return format("never waited on the server (%d samples)", w.samples);
    else if (w.blocked_samples == 0)
        text = "never waited on the server";
    else
        text = format("waited %s on the server (%d of %d samples)", waited_figure_text(c).c_str(),
                      w.blocked_samples, w.samples);
    // Reached by each case but that of a client never blocked with nothing unread. A client can
    // have bytes waiting for it without a sample having found it blocked, so the unread figures
    // are told beside "never waited" and beside an unknown wait too.
    return text + format("; up to %s lay unread (mean %s)",
                         mb_text(static_cast<double>(w.unread_max_bytes)).c_str(),
                         mb_text(w.unread_mean_bytes).c_str());
}

// A client without samples gets no line, as "never waited on the server (0 samples)" would claim
// something nobody looked at. The empty first column keeps the line under the client's own.
std::string waited_text(const client_result& c) {
    if (wait_figures_of(c).samples == 0) return {};
    return format("  %-12s %s\n", "", waited_phrase(c).c_str());
}

// Empty for a client that sent no flood.
std::string flood_text(const client_result& c) {
    if (!c.flood) return {};
    const flood_figures& f = *c.flood;
    // A clock that did not run gives no rate: "-", as every unknown figure, not 0.
    const auto rate = mb_per_s(f);
    // Shown in millions below: 2,500,000 records per second is printed as "2.50 M records/s".
    const auto records = records_per_s(f);
    // The strings made inside the arguments live until the end of this whole statement, so their
    // c_str() pointers hold while the outer format() reads them. Moving one into a pointer
    // variable beforehand would leave it dangling.
    return format("  %-12s flood: %.1f MB in %.3f s, %s MB/s, %s M records/s\n", "", mb_of(f.bytes),
                  f.seconds, rate ? format("%.0f", *rate).c_str() : "-",
                  records ? format("%.2f", *records / 1e6).c_str() : "-");
}

// One client in full: a first line with its end, times and memory, then lines under an empty name
// column. The flood, wait, diagnosis and unread lines come only when there is something to tell.
// `several` adds the pair's number to the name, which is needed once two clients run the same
// program.
std::string client_text(const client_result& c, bool several) {
    std::string text = format(
        "  %-12s %-16s wall %7.2f s   user %.2f s   sys %.2f s   peak %.1f MiB   "
        "failed connects %d\n",
        client_name(c, several).c_str(), end_name(c.end), c.wall_s, c.user_s, c.sys_s,
        mib_of_kib(c.max_rss_kb), c.connect_failures);
    // Kept in a named string because its c_str() is used in the next statement. A client that
    // never connected has no time, shown as "-".
    const std::string connected = c.connect_s ? format("%.3f s", *c.connect_s) : std::string("-");
    text += format("  %-12s connected %s   50 %% at %s   finished %s\n", "", connected.c_str(),
                   seconds_text(c.half_s).c_str(), seconds_text(c.finish_s).c_str());
    text += flood_text(c);
    text += waited_text(c);
    if (!c.diagnosis.empty()) text += format("  %-12s %s\n", "", c.diagnosis.c_str());
    if (c.unread_at_end_bytes > 0)
        text += format("  %-12s %s\n", "",
                       unread_at_end_phrase(c.unread_at_end_bytes, stream_name(c.stream)).c_str());
    return text;
}

// The figures of one client beside those of its counterpart in the baseline.
std::string comparison_text(const client_result& mine, const client_result& theirs, bool several) {
    const std::string name = client_name(mine, several);
    // A client cut short has a small wall time for the wrong reason, so the two ends are told in
    // place of a ratio.
    if (!comparable(mine, theirs))
        return format("  %s against the baseline: no comparison, it ended %s here and %s in the baseline\n",
                      name.c_str(), end_name(mine.end), end_name(theirs.end));
    std::string text = format("  %s against the baseline\n", name.c_str());
    const auto rows = baseline_rows(mine, theirs);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // The widths fit the five cells that baseline_rows() puts in each row. The fifth, the
        // extra seconds, is added apart so that a row without it ends at its ratio.
        std::string line =
            format("    %-14s %12s %12s %8s", row[0].c_str(), row[1].c_str(), row[2].c_str(), row[3].c_str());
        if (i > 0 && !row[4].empty()) line += "   " + row[4];  // the header names no extra column
        text += line + "\n";
    }
    if (const std::string steps = slowest_steps_text(mine, theirs); !steps.empty())
        text += "    slowest steps against the baseline: " + steps + "\n";
    return text;
}

// The slowest, median and fastest wall time of one stream's clients beside the baseline's.
std::string spread_comparison_text(const run_result& run, const run_result& baseline, stream_kind stream) {
    const stream_figures mine = stream_figures_of(run, stream);
    const stream_figures theirs = stream_figures_of(baseline, stream);
    // Half of the run's clients belong to each stream, as a pair has one of each: a run of 8
    // clients is told as "its 4 clients".
    std::string text = format("  %s against the baseline, wall time of its %zu clients\n",
                              program_of(stream).program, run.clients.size() / 2);
    text += format("    %-14s %12s %12s %8s\n", "", "this server", "baseline", "ratio");
    // One line of the table. Both figures are optional, and the ratio comes from against(), as it
    // does in baseline_rows().
    const auto row = [&](const char* what, const std::optional<double>& a, const std::optional<double>& b) {
        const against_baseline vs = against(a, b);
        text += format("    %-14s %12s %12s %8s", what, seconds_text(a).c_str(), seconds_text(b).c_str(),
                       ratio_text(vs.ratio).c_str());
        // Either way the line gets its newline. The plus in the format prints the sign of a
        // positive difference too, as in "+2.50 s".
        text += vs.extra_s ? format("   %+.2f s\n", *vs.extra_s) : std::string("\n");
    };
    row("slowest", mine.slowest_wall_s, theirs.slowest_wall_s);
    row("median", mine.median_wall_s, theirs.median_wall_s);
    row("fastest", mine.fastest_wall_s, theirs.fastest_wall_s);
    return text;
}

// One run from the server to its clients. A single pair is told client by client; with more pairs,
// each stream is summed up and just the clients that did not finish are told in full.
std::string run_text(const run_result& run, const char* title) {
    std::string text = format("%s: %s\n", title, run.label.c_str());
    // A run that was not set up has no figures worth telling, so it ends here with the reason and
    // whatever the server wrote.
    if (!run.set_up) {
        text += "  not run: " + run.setup_error + "\n";
        if (!run.server.stderr_tail.empty())
            text += "  the server's standard error:\n" + indent(run.server.stderr_tail, "    ");
        if (!run.server.stderr_path.empty())
            text += "  all of its standard error: " + run.server.stderr_path + "\n";
        // server_facts() opens with the resolved words of the command, but it is not called on
        // this path, so they are added here.
        text += stdout_text(run.server) + resolved_text(run.server);
        return text;
    }
    text += server_text(run);
    text += resources_text(run);
    text += activity_text(run);
    text += profile_text(run.server.profile);
    const bool several = several_pairs(run);
    if (!several) {
        for (const auto& c : run.clients) text += client_text(c, false);
        return text;
    }
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        const stream_figures s = stream_figures_of(run, stream);
        // The wall figures below are dereferenced without a test, so a stream without clients must
        // be passed over here.
        if (s.clients == 0) continue;
        text += format(
            "  %-10s %d of %d finished   wall slowest %.2f s, median %.2f s, fastest %.2f s, "
            "spread %.2f s\n",
            program_of(stream).program, s.finished, s.clients, *s.slowest_wall_s, *s.median_wall_s,
            *s.fastest_wall_s, *s.spread_wall_s);
        // One client whose wait is unknown is enough to hide the longest wait, as that client's
        // may have been longer than those known. So this goes before `most_waited`.
        if (s.wait_unknown)
            text += format(
                "  %-10s how long its clients waited on the server is unknown: a client's system call "
                "(/proc/PID/syscall) could not be read, which needs ptrace access to it\n",
                "");
        else if (s.most_waited != nullptr)
            text += format("  %-10s the longest wait: %s %s\n", "", client_name(*s.most_waited, true).c_str(),
                           waited_phrase(*s.most_waited).c_str());
        if (s.slowest_mb_per_s)
            text += format("  %-10s flood: %s, the slowest sender %.0f MB/s\n", "",
                           flood_together_text(s).c_str(), *s.slowest_mb_per_s);
    }
    // Their ends and diagnoses would be lost in the summed figures above.
    for (const auto& c : run.clients)
        if (c.end != client_end::finished) text += client_text(c, true);
    return text;
}

// The report of a single round: the flood's opening line if there is one, each run, the first
// server against the baseline, and the rates of a flood. Each part ends in a blank line, so
// render_text() adds none after it.
std::string single_text(const invocation& runs) {
    std::string text = "loadrun report\n\n";
    const auto told = runs_to_tell(runs);
    if (const std::string lead = flood_lead(runs); !lead.empty()) text += lead + "\n\n";
    const auto baseline_index = runs.baseline();
    // Points into the same round as the pointers of runs_to_tell(), which is what lets the
    // comparisons below tell the baseline by its address.
    const run_result* baseline = baseline_index ? &runs.rounds.front().runs[*baseline_index] : nullptr;
    for (const run_result* run : told) {
        if (run == nullptr) continue;
        // The baseline goes by its role, other runs by their server's name, and a run that stands
        // alone is just "run".
        const char* title = run == baseline ? "baseline" : told.size() > 1 ? run->name.c_str() : "run";
        text += run_text(*run, title) + "\n";
    }
    // Figures are set side by side only when both runs were set up. The address test after it
    // leaves out the case where the first server is itself the baseline.
    if (baseline != nullptr && baseline->set_up) {
        const run_result& main = runs.rounds.front().runs.front();
        if (main.set_up && &main != baseline) {
            if (several_pairs(main)) {
                // Client by client would be a page per pair; the JSON has them, the text the spread.
                for (const stream_kind stream : {stream_kind::store, stream_kind::lookup})
                    text += spread_comparison_text(main, *baseline, stream);
            } else {
                for (const auto& c : main.clients)
                    if (const client_result* theirs = counterpart(*baseline, c))
                        text += comparison_text(c, *theirs, false);
            }
            text += "\n";
        }
    }
    // A flood places the server between the ideal checking server and the machine's ceiling.
    if (const auto rates = flood_rate_lines(runs); !rates.empty()) {
        for (const auto& line : rates) text += line + "\n";
        text += "\n";
    }
    return text;
}

}  // namespace

// Lets other files tell one run in the same words as this report, as run_text() is private to this
// one.
std::string server_run_text(const run_result& run, const char* title) { return run_text(run, title); }

// The opening sentence of a flood's report, chosen by how far the run got. Empty when there was no
// flood or no run to tell.
std::string flood_lead(const invocation& runs) {
    const auto told = runs_to_tell(runs);
    if (!runs.flood || told.empty()) return {};
    // Only what happened is claimed: a stop can come before any sender started, or during.
    const bool any_sender =
        std::any_of(told.begin(), told.end(), [](const run_result* r) { return !r->clients.empty(); });
    // The time is taken from the first run told.
    const std::string made = format("the streams were made in memory in %.2f s before any clock started",
                                    told.front()->flood_prepare_s);
    // Has to come before the test of the stop reason: a stop before the first sender has a reason
    // as well, and would otherwise be told as senders writing until stopped.
    if (!any_sender)
        return "flood: stopped by " + runs.stop_reason + " before any sender started, so nothing was sent; " +
               made;
    if (!runs.stop_reason.empty())
        return "flood: the senders wrote both streams as fast as each server took them until stopped by " +
               runs.stop_reason + "; " + made;
    return "flood: the senders wrote both streams as fast as each server took them; " + made;
}

// One line per stream, with the first server's rate right after the stream's name and the others
// after semicolons, in the form "store: 6002 MB/s; loadcheck 7100 MB/s". Empty unless there was a
// flood, at least two servers and a round.
std::vector<std::string> flood_rate_lines(const invocation& runs) {
    std::vector<std::string> lines;
    if (!runs.flood || runs.servers.size() < 2 || runs.rounds.empty()) return lines;
    // Tells apart a rate, clients that finished without a known rate, and no client finished, so
    // that a missing figure is not taken for a failure.
    const auto rate = [](const run_result& run, stream_kind stream) {
        const stream_figures f = stream_figures_of(run, stream);
        if (f.flood_finished_mb_per_s) return format("%.0f MB/s", *f.flood_finished_mb_per_s);
        return f.finished > 0 ? std::string("a rate not known") : std::string("did not finish");
    };
    const round_result& round = runs.rounds.front();
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        std::string line = format("%s: %s", stream_name(stream), rate(round.runs.front(), stream).c_str());
        // The same index is used for the runs and for the servers, so a round's runs must be in
        // the servers' order. It starts at 1 because the first server's rate already opens the
        // line.
        for (std::size_t s = 1; s < round.runs.size(); ++s) {
            const compared_server& server = runs.servers[s];
            const std::string who = server.role == server_role::baseline   ? "loadcheck"
                                    : server.role == server_role::readonly ? "read-only ceiling"
                                                                           : server.name;
            line += "; " + who + " " + rate(round.runs[s], stream);
        }
        lines.push_back(line);
    }
    return lines;
}

// The story of the server's process in order: its command, how it ended, what became of its other
// processes, and how it was held. The lines have no indent and no newline; the caller adds them.
std::vector<std::string> server_facts(const run_result& run) {
    const server_result& s = run.server;
    if (s.kind == server_kind::external)
        return {"already running in " + s.dir + "; loadrun neither started nor stopped it"};
    std::vector<std::string> facts(s.resolved.begin(), s.resolved.end());
    // In the background, one account: of the process that served, its first one only handed over.
    const std::string who = !s.went_background ? std::string()
                            : s.served_by_pid != 0
                                ? format("it went on in the background, where pid %d (%s) served; it ",
                                         s.served_by_pid, one_line_safe(s.served_by_command).c_str())
                                : std::string("it went on in the background; it ");
    // An answer to SIGTERM means that loadrun ended the server. Without one the server ended by
    // itself, and its exit status or signal is told.
    if (!s.answer_to_term.empty()) {
        const std::string why = run.stopped ? "the run was stopped by " + run.stop_reason
                                            : "still running when the clients had ended";
        facts.push_back((s.went_background ? who + "was " : who) + why +
                        "; loadrun sent it SIGTERM, and it " + s.answer_to_term);
    } else {
        const std::string how = s.exited ? format("exited with status %d", s.exit_status)
                                         : "was killed by " + signal_phrase(s.signal);
        // A saved report may lack the time; then the end is told without one.
        std::string when = s.ended_s ? format(", %.1f s after its start", *s.ended_s) : std::string();
        // Under 0.05 s the time would print as "0.0 s", so such an end is told as coming with the
        // last client's. An end 0.03 s later reads "by itself as the last client ended", and one
        // 1.24 s later "by itself 1.2 s after the last client".
        if (s.ended_during_run)
            when += ", while clients were still running";
        else if (s.after_last_client_s && *s.after_last_client_s >= 0.05)
            when += format(", by itself %.1f s after the last client", *s.after_last_client_s);
        else if (s.after_last_client_s)
            when += ", by itself as the last client ended";
        facts.push_back(who + how + when);
    }
    if (s.failed) facts.push_back("the server failed: " + s.failure);
    // A member's command line is its own: kept on one line of the report.
    for (const auto& m : s.crashes)
        if (!m.served)
            facts.push_back(
                format("pid %d (%s) of its processes was killed by %s at %.1f s, a signal loadrun did "
                       "not send",
                       m.pid, one_line_safe(m.command).c_str(), signal_phrase(m.signal).c_str(), m.at_s));
    // Each of these gets a line of its own, with the error that kept the signal from it, as the
    // process may still be there for the user to deal with.
    for (const auto& m : s.left_running)
        facts.push_back(
            format("pid %d (%s) of its processes could not be signalled (%s) and was left running", m.pid,
                   one_line_safe(m.command).c_str(), m.error.c_str()));
    if (!s.killed_at_end.empty()) {
        // The first few by name: a server can leave thousands.
        std::string named;
        for (std::size_t i = 0; i < s.killed_at_end.size() && i < 3; ++i)
            named += format("%spid %d (%s)", i == 0 ? "" : ", ", s.killed_at_end[i].pid,
                            one_line_safe(s.killed_at_end[i].command).c_str());
        // The sentence below still gives the full count: of five processes, three are named,
        // followed by the ellipsis, after "5 of its processes were still running".
        if (s.killed_at_end.size() > 3) named += ", …";
        facts.push_back(
            format("%zu of its processes %s still running once it had ended, and %s killed at the end: ",
                   s.killed_at_end.size(), s.killed_at_end.size() == 1 ? "was" : "were",
                   s.killed_at_end.size() == 1 ? "was" : "were") +
            named);
    }
    if (!s.run_as.empty()) facts.push_back("it ran as " + one_line_safe(s.run_as));
    // Following parents is the fallback, so it is told with the reason there was no cgroup. Any
    // other value goes into the sentence as it stands, and an empty one, where nothing was
    // recorded, adds no line.
    if (s.held_by == "process tree")
        facts.push_back("its processes were followed through their parents (no cgroup: " +
                        one_line_safe(s.no_cgroup_reason) + ")");
    else if (!s.held_by.empty())
        facts.push_back("its processes were held in a " + s.held_by + " of their own");
    // Must stay the last fact: server_text() looks for this line at the very end in order to move
    // it below the excerpt.
    if (!s.stderr_path.empty()) facts.push_back("all of its standard error: " + s.stderr_path);
    return facts;
}

// Up to three lines: the whole CPU time, the part of it between the first and last samples, and
// the peaks. Empty when the server's figures were not measured.
std::vector<std::string> resources_lines(const run_result& run) {
    const std::optional<server_figures> measured = server_figures_of(run);
    if (!measured) return {};
    const server_figures& f = *measured;
    std::vector<std::string> lines;
    lines.push_back(
        format("server CPU %.2f s user + %.2f s sys, %.2f s of it before the first sample (start-up)",
               f.user_s, f.sys_s, f.startup_cpu_s));
    // The span leaves out the CPU time used before the first sample, which the line above gives,
    // so that start-up does not count in the average: 30 s of CPU in a span of 20 s is 1.50 cores
    // busy.
    std::string span =
        format("%.2f s CPU in the %.2f s from the first sample to the last", f.span_cpu_s, f.span_s);
    if (f.cores_busy) span += format(": %.2f cores busy on average", *f.cores_busy);
    // Left out when the figure is not known, as is the number of cores above.
    if (const auto per_gb = run_figure(run, f, "cpu_s_per_gb"))
        span += format(", %.2f s per GB received", *per_gb);
    lines.push_back(span);
    lines.push_back(format("peak %s resident, %d thread%s, %d process%s (%d samples)",
                           mib_text(run_figure(run, f, "max_rss_mib").value_or(0)).c_str(), f.max_threads,
                           f.max_threads == 1 ? "" : "s", f.max_processes, f.max_processes == 1 ? "" : "es",
                           f.samples));
    return lines;
}

// Cuts activity_text() back into lines, so that an output with its own layout tells the activity
// in the same words. Indents are stripped and blank lines dropped.
std::vector<std::string> activity_lines(const run_result& run) {
    std::vector<std::string> lines;
    const std::string text = activity_text(run);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        const auto first = line.find_first_not_of(' ');
        // A line that is empty or all spaces gives npos, and substr() from there would throw, so
        // the test is needed for more than looks.
        if (first != std::string::npos) lines.push_back(line.substr(first));
        at = end + 1;
    }
    return lines;
}

// "unknown" when the system call could not be read, "never" when no sample found the client
// blocked, and otherwise the time, the client's wall time and the share.
std::string waited_figure_text(const client_result& c) {
    const wait_figures w = wait_figures_of(c);
    if (!w.waited_s) return "unknown";
    if (w.blocked_samples == 0) return "never";
    return format("%.1f s of %.1f s (%s)", *w.waited_s, c.wall_s,
                  w.waited_share ? percent_text(*w.waited_share).c_str() : "-");
}

// A table of five cells a row, the first row being the header. comparison_text() reads the cells
// by position, so a new column or another order has to be followed there.
std::vector<std::vector<std::string>> baseline_rows(const client_result& mine, const client_result& theirs) {
    std::vector<std::vector<std::string>> rows{{"", "this server", "baseline", "ratio", "extra"}};
    // Times of a few milliseconds (connecting) get their milliseconds; the extra seconds are shown
    // where they add up to the run's.
    const auto row = [&](const char* what, std::optional<double> a, std::optional<double> b, bool extra,
                         bool milliseconds = false) {
        const auto shown = [&](const std::optional<double>& v) {
            return milliseconds ? short_seconds_text(v) : seconds_text(v);
        };
        // A time that either client lacks goes through as an empty optional; the extra cell is
        // then left empty rather than missing, which keeps each row at five cells.
        const against_baseline vs = against(a, b);
        rows.push_back({what, shown(a), shown(b), ratio_text(vs.ratio),
                        extra && vs.extra_s ? format("%+.2f s", *vs.extra_s) : std::string()});
    };
    row("wall", mine.wall_s, theirs.wall_s, true);
    row("to connect", mine.connect_s, theirs.connect_s, false, true);
    row("to 50 %", mine.half_s, theirs.half_s, true);
    row("to finish", mine.finish_s, theirs.finish_s, true);
    row("clients' CPU", cpu_s_of(mine), cpu_s_of(theirs), false);
    return rows;
}

// Joins the steps with commas, in the form "to 30 % 4.20 s (baseline 1.10 s), to 70 % ...", at
// most SLOWEST_STEPS_SHOWN of them. Empty when slowest_steps() finds none, and the caller then
// leaves out its heading.
std::string slowest_steps_text(const client_result& mine, const client_result& theirs) {
    std::string text;
    const auto steps = slowest_steps(mine, theirs, SLOWEST_STEPS_SHOWN);
    for (std::size_t i = 0; i < steps.size(); ++i)
        text += format("%sto %d %% %.2f s (baseline %.2f s)", i == 0 ? "" : ", ", steps[i].percent,
                       steps[i].seconds, steps[i].baseline_seconds);
    return text;
}

// Puts the whole report together: grades, the body, hints, a note on a busy machine, checks and
// the verdict. Parts that can be empty are tested first, so that none leaves a stray blank line.
std::string render_text(const invocation& runs, const std::vector<server_summary>& summary,
                        const verdict_parts& verdict) {
    std::string text = render_grade_text(verdict.grades);
    if (!text.empty()) text += "\n";
    // A flood stopped while its streams were being made has no run to tell, so it is tested before
    // the two usual forms. The newline at the end belongs to the comparison alone, as
    // single_text() ends in its own.
    text += runs.flood_stopped ? "loadrun report\n\nflood: stopped by " + runs.stop_reason +
                                     " while both streams were being made in memory, before any "
                                     "server or sender started: nothing was sent\n\n"
            : runs.single() ? single_text(runs)
                            : render_comparison_text(runs, summary) + "\n";
    if (const std::string hints = hints_text(hints_of(runs, verdict), verdict.saved_hints_note);
        !hints.empty())
        text += hints + "\n";
    // A comparison gives every other server's and round's hints as well.
    if (!runs.single())
        if (const std::string others = other_runs_hints_text(runs); !others.empty()) text += others + "\n";
    // Beside the hints: a machine too busy to take them, or the figures they read, at their word.
    if (!runs.rounds.empty() && !runs.rounds.front().runs.empty())
        if (const std::string busy = busy_machine_text(runs); !busy.empty()) text += busy + "\n";
    if (!verdict.checks_text.empty()) text += verdict.checks_text + "\n";  // under its own heading
    text += verdict.result.text + "\n";
    // loadcheck's own report, when it was the only server of a single run.
    if (runs.single() && runs.servers.size() == 1) {
        const run_result& run = runs.rounds.front().runs.front();
        // The heading goes out just when the run kept a text of loadcheck's, so that it does not
        // stand over nothing.
        if (run.server.kind == server_kind::loadcheck && !run.loadcheck_text.empty())
            text += "\nloadcheck's report\n\n" + run.loadcheck_text;
    }
    return text;
}

}  // namespace loadrun
