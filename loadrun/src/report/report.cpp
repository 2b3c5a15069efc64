/*
 * Turns a finished invocation into its reports: text, JSON, a CSV table and a gnuplot picture. The
 * text, the JSON and the plot each ask whether there is a single round to tell in full or several
 * rounds to compare, and hand the second case to the comparison renderers; the CSV simply walks
 * every run. Text and JSON take their derived figures from the same helpers, such as
 * wait_figures_of and stream_figures_of, so a change there shows in both. The run pointers
 * collected along the way point into the invocation, which has to stay in place and unchanged
 * during a call. The plot also needs a work directory for its data files and script.
 */
#include "report/report.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>

#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "measure/activity.hpp"
#include "model/status.hpp"
#include "util/child.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// Used for the text's comparison and for the JSON's rows alike, so both list the same steps.
constexpr std::size_t SLOWEST_STEPS_SHOWN = 3;
constexpr double UNREAD_WINDOW_S = 1;  // the plot's unread bytes: the most over this many seconds

// A missing figure becomes null, which keeps its key in the report and sets it apart from a
// measured 0.
nlohmann::json optional(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// A dash stands for a time that was not reached or not known, so that it is not read as 0.00 s.
std::string seconds_text(const std::optional<double>& seconds) {
    return seconds ? format("%.2f s", *seconds) : std::string("-");
}

// Puts the prefix before each line and ends each with a line break, whether or not the text ended
// with one: "a\nb" gives two whole lines. Empty text gives nothing, and a final line break adds no
// blank line.
std::string indent(const std::string& text, const char* prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without another line break find returns npos, the largest value there is, so the minimum
        // falls on the end of the text.
        const auto end = std::min(text.find('\n', at), text.size());
        out += prefix + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// The pair's number is added only where several pairs ran; with one pair the program's name is
// enough to tell its two clients apart.
std::string client_name(const client_result& c, bool several) {
    return several ? c.program + " " + std::to_string(c.pair) : c.program;
}

// One pair is two clients, one for each stream, so a third client means a second pair.
bool several_pairs(const run_result& run) { return run.clients.size() > 2; }

// Bytes in MB (10^6), with three decimals below 10 MB so that a socket buffer's worth shows, and
// six below a thousandth so that a few hundred bytes are not shown as none.
std::string mb_text(double bytes) {
    // For example 12,340,000 bytes give "12.3 MB", 208,000 give "0.208 MB" and 300 give "0.000300
    // MB". Exactly 0 takes the three-decimal form, "0.000 MB".
    const double mb = mb_of(bytes);
    return format(mb >= 10 ? "%.1f MB" : mb >= 0.001 || mb == 0 ? "%.3f MB" : "%.6f MB", mb);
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

// Tells how a server that was set up came to its end, then what went wrong with its processes,
// then what it wrote. An external server is dealt with at once, since loadrun has no end of it to
// report. For the others answer_to_term decides the account: filled, loadrun had to send SIGTERM;
// empty, the server ended by itself.
std::string server_text(const run_result& run) {
    const server_result& s = run.server;
    if (s.kind == server_kind::external)
        return "  already running in " + s.dir + "; loadrun neither started nor stopped it\n";
    std::string text = resolved_text(s);
    // In the background, one account: of the process that served, its first one only handed over.
    const std::string who = !s.went_background ? std::string("  ")
                            : s.served_by_pid != 0
                                ? format("  it went on in the background, where pid %d (%s) served; it ",
                                         s.served_by_pid, s.served_by_command.c_str())
                                : std::string("  it went on in the background; it ");
    if (!s.answer_to_term.empty()) {
        const std::string why = run.stopped ? "the run was stopped by " + run.stop_reason
                                            : "still running when the clients had ended";
        // The background forms end in "it", so the reason needs a "was" there to make a sentence;
        // the plain form is only an indent and goes without.
        text += (s.went_background ? who + "was " : who) + why + "; loadrun sent it SIGTERM, and it " +
                s.answer_to_term + "\n";
    } else {
        const std::string how = s.exited ? format("exited with status %d", s.exit_status)
                                         : "was killed by " + signal_phrase(s.signal);
        // An end whose time is not known is shown as 0.0 s after the start.
        std::string when = format("%.1f s after its start", s.ended_s.value_or(0));
        // An end during the run outranks the time after the last client. Below 0.05 s that time
        // would round to 0.0, so the words say "as the last client ended" instead: 0.3 s is given
        // as a figure, 0.02 s is not.
        if (s.ended_during_run)
            when += ", while clients were still running";
        else if (s.after_last_client_s && *s.after_last_client_s >= 0.05)
            when += format(", by itself %.1f s after the last client", *s.after_last_client_s);
        else if (s.after_last_client_s)
            when += ", by itself as the last client ended";
        text += who + how + ", " + when + "\n";
    }
    if (s.failed) text += "  the server failed: " + s.failure + "\n";
    // Processes flagged as the one that served are passed over here; the JSON lists them all, with
    // the flag.
    for (const auto& m : s.crashes)
        if (!m.served)
            text += format(
                "  pid %d (%s) of its processes was killed by %s at %.1f s, a signal loadrun did not send\n",
                m.pid, m.command.c_str(), signal_phrase(m.signal).c_str(), m.at_s);
    for (const auto& m : s.left_running)
        text += format("  pid %d (%s) of its processes could not be signalled (%s) and was left running\n",
                       m.pid, m.command.c_str(), m.error.c_str());
    // The tail of standard error is printed only when something went wrong: the server failed, it
    // ended too early, or a client did not finish. The path to the whole of it follows whenever
    // there is one.
    const bool show_stderr = s.failed || s.ended_during_run || !run.clients_finished();
    if (show_stderr && !s.stderr_tail.empty())
        text += "  its standard error:\n" + indent(s.stderr_tail, "    ");
    if (!s.stderr_path.empty()) text += "  all of its standard error: " + s.stderr_path + "\n";
    text += stdout_text(s);
    return text;
}

// Nothing at all is printed for a server that was not measured, rather than a row of zeros.
std::string resources_text(const run_result& run) {
    const server_figures f = server_figures_of(run);
    if (!f.measured) return {};
    // Start-up CPU is told apart because the next line counts only the span between the first
    // sample and the last.
    std::string text =
        format("  server CPU %.2f s user + %.2f s sys, %.2f s of it before the first sample (start-up)\n",
               f.user_s, f.sys_s, f.startup_cpu_s);
    // The line is left open here: the average and the cost per GB are added only where they exist,
    // and the line break that closes it comes with the peak figures below.
    text += format("  %.2f s CPU in the %.2f s from the first sample to the last", f.span_cpu_s, f.span_s);
    if (f.cores_busy) text += format(": %.2f cores busy on average", *f.cores_busy);
    if (f.cpu_s_per_gb) text += format(", %.2f s per GB received", *f.cpu_s_per_gb);
    text += format("\n  peak %.1f MiB resident, %d thread%s, %d process%s (%d samples)\n", f.max_rss_mib,
                   f.max_threads, f.max_threads == 1 ? "" : "s", f.max_processes,
                   f.max_processes == 1 ? "" : "es", f.samples);
    return text;
}

// How long the server kept a client waiting, from the samples: "waited 12.4 s of 31.6 s (39 %)
// on the server (...); up to 0.208 MB lay unread", or "never waited".
std::string waited_phrase(const client_result& c) {
    // An unset waited_s means that waiting could not be observed, which is not the same as no
    // waiting. That case is therefore tested first, before the count of blocked samples is trusted
    // to mean anything.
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
        text = format("waited %.1f s of %.1f s (%.0f %%) on the server (%d of %d samples)", *w.waited_s,
                      c.wall_s, 100.0 * w.waited_share.value_or(0), w.blocked_samples, w.samples);
    // The unread bytes are told even when the waiting is unknown, as they are a separate figure.
    // Only the client that neither waited nor had anything unread returned earlier, without this
    // part.
    return text + format("; up to %s lay unread (mean %s)",
                         mb_text(static_cast<double>(w.unread_max_bytes)).c_str(),
                         mb_text(w.unread_mean_bytes).c_str());
}

// Without samples nothing is claimed; the phrase would otherwise say that the client never waited,
// on the strength of 0 samples. The empty 12-character field lines the text up under the client's
// own row.
std::string waited_text(const client_result& c) {
    if (c.samples == 0) return {};
    return format("  %-12s %s\n", "", waited_phrase(c).c_str());
}

// Clients that took no part in a flood have no such figures and get no line. A rate that cannot be
// worked out prints as 0, and records are shown in millions: 2,500,000 a second is "2.50 M
// records/s".
std::string flood_text(const client_result& c) {
    if (!c.flood) return {};
    const flood_figures& f = *c.flood;
    return format("  %-12s flood: %.1f MB in %.3f s, %.0f MB/s, %.2f M records/s\n", "", mb_of(f.bytes),
                  f.seconds, mb_per_s(f).value_or(0), records_per_s(f).value_or(0) / 1e6);
}

// The first two rows are printed for every client passed in; flood, waiting, diagnosis and bytes
// left unread add a row each only when there is something to say.
std::string client_text(const client_result& c, bool several) {
    std::string text = format(
        "  %-12s %-16s wall %7.2f s   user %.2f s   sys %.2f s   peak %.1f MiB   "
        "failed connects %d\n",
        client_name(c, several).c_str(), end_name(c.end), c.wall_s, c.user_s, c.sys_s,
        mib_of_kib(c.max_rss_kb), c.connect_failures);
    // Connecting is often a matter of milliseconds, so it gets three decimals where seconds_text
    // would give two.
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

// No ratio leaves the column blank, which the fixed field width of the callers turns into spaces,
// so the table keeps its shape.
std::string ratio_text(const std::optional<double>& mine, const std::optional<double>& theirs) {
    const auto ratio = ratio_of(mine, theirs);
    return ratio ? format("%.3f", *ratio) : std::string();
}

// The figures of one client beside those of its counterpart in the baseline.
std::string comparison_text(const client_result& mine, const client_result& theirs, bool several) {
    const std::string name = client_name(mine, several);
    // Times of a client that broke off measure how soon it failed and not how fast its server was,
    // so both clients must have finished before any figure is set beside another.
    if (mine.end != client_end::finished || theirs.end != client_end::finished)
        return format("  %s against the baseline: no comparison, it ended %s here and %s in the baseline\n",
                      name.c_str(), end_name(mine.end), end_name(theirs.end));
    std::string text = format("  %s against the baseline\n", name.c_str());
    text += format("    %-14s %12s %12s %8s\n", "", "this server", "baseline", "ratio");
    // Times of a few milliseconds (connecting) get their milliseconds; the extra seconds are shown
    // where they add up to the run's.
    const auto row = [&](const char* what, std::optional<double> a, std::optional<double> b, bool extra,
                         bool milliseconds = false) {
        // Missing values fall through to seconds_text in either mode and come out as the dash.
        const auto shown = [&](const std::optional<double>& v) {
            return milliseconds && v ? format("%.3f s", *v) : seconds_text(v);
        };
        std::string line = format("    %-14s %12s %12s %8s", what, shown(a).c_str(), shown(b).c_str(),
                                  ratio_text(a, b).c_str());
        // The sign is kept: 12.50 s here against 10.00 s in the baseline gives "+2.50 s", and a
        // faster run gives a minus. Without both values there is no difference to show.
        if (extra && a && b) line += format("   %+.2f s", *a - *b);
        text += line + "\n";
    };
    // The rows follow the course of a run. Connecting and CPU time show no difference in seconds,
    // as only the other rows are parts of the wall time that the reader may want to add up.
    row("wall", mine.wall_s, theirs.wall_s, true);
    row("to connect", mine.connect_s, theirs.connect_s, false, true);
    row("to 50 %", mine.half_s, theirs.half_s, true);
    row("to finish", mine.finish_s, theirs.finish_s, true);
    row("clients' CPU", cpu_s_of(mine), cpu_s_of(theirs), false);
    // Nothing is printed when no step can be compared; otherwise the steps share one line, parted
    // by commas.
    const auto steps = slowest_steps(mine, theirs, SLOWEST_STEPS_SHOWN);
    if (!steps.empty()) {
        text += "    slowest steps against the baseline:";
        for (std::size_t i = 0; i < steps.size(); ++i)
            text += format("%sto %d %% %.2f s (baseline %.2f s)", i == 0 ? " " : ", ", steps[i].percent,
                           steps[i].seconds, steps[i].baseline_seconds);
        text += "\n";
    }
    return text;
}

// The slowest, median and fastest wall time of one stream's clients beside the baseline's.
std::string spread_comparison_text(const run_result& run, const run_result& baseline, stream_kind stream) {
    const stream_figures mine = stream_figures_of(run, stream);
    const stream_figures theirs = stream_figures_of(baseline, stream);
    // Half of the clients belong to each stream, so a run with 8 clients speaks of "its 4
    // clients".
    std::string text = format("  %s against the baseline, wall time of its %zu clients\n",
                              program_of(stream).program, run.clients.size() / 2);
    text += format("    %-14s %12s %12s %8s\n", "", "this server", "baseline", "ratio");
    // Either side may be missing; the row then keeps its dash and leaves out the ratio and the
    // difference.
    const auto row = [&](const char* what, const std::optional<double>& a, const std::optional<double>& b) {
        text += format("    %-14s %12s %12s %8s", what, seconds_text(a).c_str(), seconds_text(b).c_str(),
                       ratio_text(a, b).c_str());
        text += a && b ? format("   %+.2f s\n", *a - *b) : std::string("\n");
    };
    row("slowest", mine.slowest_wall_s, theirs.slowest_wall_s);
    row("median", mine.median_wall_s, theirs.median_wall_s);
    row("fastest", mine.fastest_wall_s, theirs.fastest_wall_s);
    return text;
}

// One run in full: the server's end, its resources, its threads' activity, then its clients. With
// one pair each client is told in detail; with several there is a summary per stream, and in
// detail only the clients that did not finish.
std::string run_text(const run_result& run, const char* title) {
    std::string text = format("%s: %s\n", title, run.label.c_str());
    // A run that was not set up has no clients' figures to tell, so the section stops after the
    // error and whatever the server wrote, which is where the cause is likely to be found.
    if (!run.set_up) {
        text += "  not run: " + run.setup_error + "\n";
        if (!run.server.stderr_tail.empty())
            text += "  the server's standard error:\n" + indent(run.server.stderr_tail, "    ");
        if (!run.server.stderr_path.empty())
            text += "  all of its standard error: " + run.server.stderr_path + "\n";
        text += stdout_text(run.server) + resolved_text(run.server);
        return text;
    }
    text += server_text(run);
    text += resources_text(run);
    text += activity_text(run);
    const bool several = several_pairs(run);
    if (!several) {
        for (const auto& c : run.clients) text += client_text(c, false);
        return text;
    }
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        const stream_figures s = stream_figures_of(run, stream);
        // The wall times below are read from their optionals without a test, so a stream without
        // clients has to be skipped before them.
        if (s.clients == 0) continue;
        text += format(
            "  %-10s %d of %d finished   wall slowest %.2f s, median %.2f s, fastest %.2f s, "
            "spread %.2f s\n",
            program_of(stream).program, s.finished, s.clients, *s.slowest_wall_s, *s.median_wall_s,
            *s.fastest_wall_s, *s.slowest_wall_s - *s.fastest_wall_s);
        // One client whose system call could not be read is enough to leave the longest wait
        // unknown, since it may be the one that waited longest. The other branch is therefore
        // tried only when every wait is known.
        if (s.wait_unknown)
            text += format(
                "  %-10s how long its clients waited on the server is unknown: a client's system call "
                "(/proc/PID/syscall) could not be read, which needs ptrace access to it\n",
                "");
        else if (s.most_waited != nullptr)
            text += format("  %-10s the longest wait: %s %s\n", "", client_name(*s.most_waited, true).c_str(),
                           waited_phrase(*s.most_waited).c_str());
        // The slowest sender's rate doubles as the sign that there are flood figures for this
        // stream.
        if (s.slowest_mb_per_s)
            text += format("  %-10s flood: %.0f MB/s together, the slowest sender %.0f MB/s\n", "",
                           s.flood_mb_per_s.value_or(0), *s.slowest_mb_per_s);
    }
    // Clients that finished are covered by the summaries above; the others each need their own end
    // and diagnosis.
    for (const auto& c : run.clients)
        if (c.end != client_end::finished) text += client_text(c, true);
    return text;
}

// Finds the client with the same stream and the same pair number in another run. The result points
// into that run and is null when it has no such client, which both callers test for.
const client_result* counterpart(const run_result& run, const client_result& client) {
    for (const auto& c : run.clients)
        if (c.stream == client.stream && c.pair == client.pair) return &c;
    return nullptr;
}

// The runs of a single round in the order the report tells them: the user's server first, as it
// is what the run is about, then the baseline and the others in the order given.
std::vector<const run_result*> runs_to_tell(const invocation& runs) {
    // The pointers lead into the first round of the invocation, and without rounds the list is
    // empty. The order is that of the runs themselves; other code here counts on the user's server
    // being at the front.
    std::vector<const run_result*> told;
    if (runs.rounds.empty()) return told;
    for (const auto& run : runs.rounds.front().runs) told.push_back(&run);
    return told;
}

// Builds the report of a single round in a fixed order: how a flood was made, each run, the
// comparison with the baseline, and last the flood's rates side by side.
std::string single_text(const invocation& runs) {
    std::string text = "loadrun report\n\n";
    const auto told = runs_to_tell(runs);
    if (runs.flood && !told.empty()) {
        // Only what happened is claimed: a stop can come before any sender started, or during.
        const bool any_sender =
            std::any_of(told.begin(), told.end(), [](const run_result* r) { return !r->clients.empty(); });
        // The streams are made once for all servers, so the time is taken from the first run told.
        const std::string made = format("the streams were made in memory in %.2f s before any clock started",
                                        told.front()->flood_prepare_s);
        // Three cases: no run had a sender, senders were cut short by a stop, or all ran their
        // course. The first is tested before the stop reason because it needs that reason too, but
        // with other words.
        if (!any_sender)
            text += "flood: stopped by " + runs.stop_reason +
                    " before any sender started, so nothing was sent; " + made + "\n\n";
        else if (!runs.stop_reason.empty())
            text +=
                "flood: the senders wrote both streams as fast as each server took them until stopped by " +
                runs.stop_reason + "; " + made + "\n\n";
        else
            text +=
                "flood: the senders wrote both streams as fast as each server took them; " + made + "\n\n";
    }
    // The index counts servers, and the runs of a round stand in the same order, so it picks the
    // baseline's run as well.
    const auto baseline_index = runs.baseline();
    const run_result* baseline = baseline_index ? &runs.rounds.front().runs[*baseline_index] : nullptr;
    for (const run_result* run : told) {
        if (run == nullptr) continue;
        // The baseline is recognised by its address and not by its name. A run on its own is
        // titled "run", as a name would tell it from nothing.
        const char* title = run == baseline ? "baseline" : told.size() > 1 ? run->name.c_str() : "run";
        text += run_text(*run, title) + "\n";
    }
    // Both sides must have been set up, and the first run must not be the baseline itself, or the
    // server would be compared with its own figures.
    if (baseline != nullptr && baseline->set_up) {
        const run_result& main = runs.rounds.front().runs.front();
        if (main.set_up && &main != baseline) {
            if (several_pairs(main)) {
                // Client by client would be a page per pair; the JSON has them, the text the spread.
                for (const stream_kind stream : {stream_kind::store, stream_kind::lookup})
                    text += spread_comparison_text(main, *baseline, stream);
            } else {
                // A client without a counterpart in the baseline is left out without a word.
                for (const auto& c : main.clients)
                    if (const client_result* theirs = counterpart(*baseline, c))
                        text += comparison_text(c, *theirs, false);
            }
            text += "\n";
        }
    }
    // A flood places the server between the ideal checking server and the machine's ceiling.
    if (runs.flood && runs.servers.size() > 1) {
        // The sum is there only when the figure for a finished flood exists; without it the words
        // replace the rate, so that a partial transfer is not read as a speed.
        const auto rate = [](const run_result& run, stream_kind stream) {
            const auto sum = stream_figures_of(run, stream).flood_finished_mb_per_s;
            return sum ? format("%.0f MB/s", *sum) : std::string("did not finish");
        };
        const round_result& round = runs.rounds.front();
        for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
            std::string line =
                format("%s: %s", stream_name(stream), rate(round.runs.front(), stream).c_str());
            // The first run opened the line, so the loop starts at 1 and adds the others after it:
            // "850 MB/s; loadcheck 1200 MB/s; read-only ceiling 3000 MB/s" behind the stream's
            // name.
            for (std::size_t s = 1; s < round.runs.size(); ++s) {
                const std::string& name = runs.servers[s].name;
                // The names used inside the program are replaced by what the reader knows; any
                // other server keeps its own.
                const std::string who = name == "baseline"   ? "loadcheck"
                                        : name == "readonly" ? "read-only ceiling"
                                                             : name;
                line += "; " + who + " " + rate(round.runs[s], stream);
            }
            text += line + "\n";
        }
        text += "\n";
    }
    return text;
}

}  // namespace

// Puts the parts in reading order: the runs or the comparison, hints, checks, then the result.
// Hints and checks bring a blank line with them only when they have text.
std::string render_text(const invocation& runs, const std::vector<server_summary>& summary,
                        const verdict_parts& verdict) {
    // A flood stopped while its streams were being made is tested first, because no server had
    // started by then and the other two forms would have nothing to tell.
    std::string text = runs.flood_stopped ? "loadrun report\n\nflood: stopped by " + runs.stop_reason +
                                                " while both streams were being made in memory, before any "
                                                "server or sender started: nothing was sent\n\n"
                       : runs.single() ? single_text(runs)
                                       : render_comparison_text(runs, summary) + "\n";
    if (const std::string hints = hints_text(invocation_hints(runs)); !hints.empty()) text += hints + "\n";
    if (!verdict.checks_text.empty()) text += verdict.checks_text + "\n";  // under its own heading
    text += verdict.result.text + "\n";
    // loadcheck's own report, when it was the only server of a single run.
    if (runs.single() && runs.servers.size() == 1) {
        const run_result& run = runs.rounds.front().runs.front();
        if (run.server.kind == server_kind::loadcheck && !run.loadcheck_text.empty())
            text += "\nloadcheck's report\n\n" + run.loadcheck_text;
    }
    return text;
}

// The points that both the plot and the JSON draw on. Status lines without a percentage are
// skipped. A client that finished gets a last point of 100 at its wall time, so a line of 50 % at
// 1.0 s and an end at 2.1 s give (1.0, 50) and (2.1, 100). A client that ended otherwise stops at
// its last known percentage.
std::vector<std::pair<double, int>> percent_curve(const client_result& c) {
    std::vector<std::pair<double, int>> curve;
    for (const auto& line : c.lines)
        if (const auto percent = percent_of(program_of(c.stream), line.text))
            curve.emplace_back(line.at_s, *percent);
    if (c.end == client_end::finished) curve.emplace_back(c.wall_s, 100);
    return curve;
}

// Figures that may be unknown keep their key with a null; the flood's part is the exception and is
// missing altogether for a client that took no part in one.
nlohmann::json client_json(const client_result& c) {
    nlohmann::json j;
    j["program"] = c.program;
    j["stream"] = stream_name(c.stream);
    j["pair"] = c.pair;
    j["end"] = end_name(c.end);
    // Exactly one of the two keys is written, so a reader can tell from its presence how the
    // process ended.
    if (c.exited)
        j["exit_status"] = c.exit_status;
    else
        j["signal"] = c.signal;
    j["wall_s"] = c.wall_s;
    j["user_s"] = c.user_s;
    j["sys_s"] = c.sys_s;
    j["max_rss_kb"] = c.max_rss_kb;  // KiB, as the kernel counts it
    j["max_rss_mib"] = mib_of_kib(c.max_rss_kb);
    j["connect_failures"] = c.connect_failures;
    j["connect_s"] = optional(c.connect_s);
    j["half_s"] = optional(c.half_s);
    j["finish_s"] = optional(c.finish_s);
    // Two arrays in step: entry i of one belongs to entry i of the other, so both are filled in
    // the same loop. They start as arrays because a fresh JSON value is null, and a client without
    // status lines should give [] instead.
    nlohmann::json times = nlohmann::json::array(), texts = nlohmann::json::array();
    for (const auto& line : c.lines) {
        times.push_back(line.at_s);
        texts.push_back(line.text);
    }
    j["progress_s"] = times;
    j["status_lines"] = texts;  // the text of each line of progress_s
    nlohmann::json percent = nlohmann::json::array();
    // Each point becomes an array of two numbers, time first.
    for (const auto& [t, p] : percent_curve(c)) percent.push_back({t, p});
    j["percent"] = percent;
    j["last_line"] = c.lines.empty() ? nlohmann::json() : nlohmann::json(c.lines.back().text);
    j["diagnosis"] = c.diagnosis.empty() ? nlohmann::json() : nlohmann::json(c.diagnosis);
    j["stderr"] = c.stderr_text;
    j["bytes_sent"] = c.bytes_sent ? nlohmann::json(*c.bytes_sent) : nlohmann::json();
    // The text's waiting phrase uses the same figures, so the two reports agree.
    const wait_figures w = wait_figures_of(c);
    j["waited_s"] = optional(w.waited_s);  // null: unknown, its system call could not be read
    j["waited_samples"] = w.blocked_samples;
    j["samples"] = w.samples;
    j["unread_max_bytes"] = w.unread_max_bytes;
    j["unread_mean_bytes"] = w.unread_mean_bytes;
    j["unread_at_end_bytes"] = c.unread_at_end_bytes;
    nlohmann::json unread = nlohmann::json::array();
    for (const auto& [t, bytes] : c.unread) unread.push_back({t, bytes});
    j["unread"] = unread;  // (seconds since the run's start, bytes) per sample
    // A braced list whose entries are each a string and a value becomes an object, so the inner
    // pairs are keys here and not nested arrays.
    if (c.flood)
        j["flood"] = {{"bytes", c.flood->bytes},
                      {"records", c.flood->records},
                      {"seconds", c.flood->seconds},
                      {"mb_per_s", optional(mb_per_s(*c.flood))},
                      {"records_per_s", optional(records_per_s(*c.flood))}};
    return j;
}

namespace {

// An unmeasured server gives null for the whole part, where the text prints nothing.
nlohmann::json resources_json(const run_result& run) {
    const server_figures f = server_figures_of(run);
    if (!f.measured) return nullptr;
    nlohmann::json samples = nlohmann::json::array();
    // Each sample is needed together with the one before it to work out the cores, hence the loop
    // by index.
    const auto& all = run.server.resources.samples;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const resource_sample& sample = all[i];
        // Cores busy over the interval that ends at this sample; null at the first.
        const auto cores = i > 0 ? cores_between(all[i - 1], sample) : std::nullopt;
        samples.push_back({{"t_s", sample.t_s},
                           {"cpu_s", sample.cpu_s},
                           {"cores", cores ? nlohmann::json(*cores) : nlohmann::json()},
                           {"rss_mib", mib_of_kib(sample.rss_kb)},
                           {"rss_kb", sample.rss_kb},  // KiB, the name and unit of older reports
                           {"threads", sample.threads},
                           {"processes", sample.processes}});
    }
    return {{"user_s", f.user_s},
            {"sys_s", f.sys_s},
            {"cpu_s", f.cpu_s},
            {"startup_cpu_s", f.startup_cpu_s},
            {"span_s", f.span_s},
            {"span_cpu_s", f.span_cpu_s},
            {"bytes_received", f.bytes_received},
            {"cpu_s_per_gb", optional(f.cpu_s_per_gb)},
            {"cores", optional(f.cores_busy)},
            {"max_rss_mib", f.max_rss_mib},
            {"max_rss_kb", run.server.resources.max_rss_kb},  // KiB, the name of older reports
            {"max_threads", f.max_threads},
            {"max_processes", f.max_processes},
            {"samples", samples}};
}

// A flood run's figures per stream: the sum over its senders and the slowest, and each sender.
nlohmann::json flood_json(const run_result& run) {
    nlohmann::json j;
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        const stream_figures f = stream_figures_of(run, stream);
        nlohmann::json senders = nlohmann::json::array();
        // Starts as "finished" and is overwritten by any sender that did not finish, so one broken
        // sender marks the whole stream. With several of them the last one's end is given.
        std::string end = "finished";
        for (const auto& c : run.clients) {
            if (c.stream != stream) continue;
            if (c.end != client_end::finished) end = end_name(c.end);
            // A sender without flood figures still gets an entry, with its pair and its end, so
            // the list accounts for every sender of the stream.
            if (!c.flood) {
                senders.push_back({{"pair", c.pair}, {"end", end_name(c.end)}});
                continue;
            }
            senders.push_back({{"pair", c.pair},
                               {"bytes", c.flood->bytes},
                               {"seconds", c.flood->seconds},
                               {"mb_per_s", optional(mb_per_s(*c.flood))},
                               {"records_per_s", optional(records_per_s(*c.flood))},
                               {"end", end_name(c.end)}});
        }
        nlohmann::json part;
        part["bytes"] = f.flood_bytes;
        part["seconds"] = f.flood_seconds;
        part["mb_per_s"] = optional(f.flood_mb_per_s);
        part["records_per_s"] = optional(f.flood_records_per_s);
        part["slowest_mb_per_s"] = optional(f.slowest_mb_per_s);
        // Without clients the loop changed nothing and the end would still read "finished", so the
        // count is asked first.
        part["end"] = f.clients > 0 ? end : "not_run";
        // With a single sender the stream's own figures already say everything, and the list is
        // left out.
        if (senders.size() > 1) part["senders"] = senders;
        j[stream_name(stream)] = part;
    }
    return j;
}

}  // namespace

// One run as an object, used for the run at the top of the report and for the baseline and
// read-only runs nested in it, so all of them have the same shape.
nlohmann::json run_json(const run_result& run) {
    nlohmann::json j;
    j["name"] = run.name;
    j["round"] = run.round;
    j["label"] = run.label;
    j["dir"] = run.dir;
    j["set_up"] = run.set_up;
    if (!run.setup_error.empty()) j["setup_error"] = run.setup_error;
    j["stopped"] = run.stopped;
    if (!run.stop_reason.empty()) j["stop_reason"] = run.stop_reason;
    j["setup_s"] = run.setup_s;
    j["run_s"] = run.run_s;
    nlohmann::json clients = nlohmann::json::array();
    for (const auto& c : run.clients) clients.push_back(client_json(c));
    j["clients"] = clients;
    const server_result& s = run.server;
    nlohmann::json server;
    server["kind"] = s.kind == server_kind::loadcheck ? "loadcheck"
                     : s.kind == server_kind::command ? "command"
                                                      : "external";
    server["command"] = s.command.empty() ? nlohmann::json() : nlohmann::json(s.command);
    server["end"] = s.end;
    // The two tests are independent: a server with neither an exit nor a signal to report gets
    // neither key. A signal of 0 stands for none.
    if (s.exited) server["exit_status"] = s.exit_status;
    if (s.signal != 0) server["signal"] = s.signal;
    if (s.ended_s) server["ended_s"] = *s.ended_s;
    server["ended_during_run"] = s.ended_during_run;
    if (s.after_last_client_s) server["after_last_client_s"] = *s.after_last_client_s;
    // "stopped" here means that loadrun ended the server with SIGTERM, read from whether there is
    // an answer to it. The key of the same name one level up tells whether the run itself was
    // stopped.
    server["stopped"] = !s.answer_to_term.empty();
    if (!s.answer_to_term.empty()) server["answer_to_term"] = s.answer_to_term;
    server["needed_kill"] = s.needed_kill;
    server["went_background"] = s.went_background;
    // A pid of 0 means that no process in the background was found to have served.
    if (s.served_by_pid != 0)
        server["served_by"] = {{"pid", s.served_by_pid}, {"command", s.served_by_command}};
    // An explicit array, so that a run without crashes reports [] and not null.
    nlohmann::json crashes = nlohmann::json::array();
    for (const auto& m : s.crashes)
        crashes.push_back({{"pid", m.pid},
                           {"command", m.command},
                           {"signal", m.signal},
                           {"at_s", m.at_s},
                           {"served", m.served}});
    server["crashes"] = crashes;
    nlohmann::json left = nlohmann::json::array();
    for (const auto& m : s.left_running)
        left.push_back({{"pid", m.pid}, {"command", m.command}, {"error", m.error}});
    server["left_running"] = left;
    server["failed"] = s.failed;
    if (s.failed) server["failure"] = s.failure;
    server["stderr_tail"] = s.stderr_tail;
    server["stdout_tail"] = s.stdout_tail;
    if (!s.resolved.empty()) server["resolved"] = s.resolved;
    if (!s.stderr_path.empty()) server["stderr_path"] = s.stderr_path;
    server["resources"] = resources_json(run);
    server["activity_while_waiting"] = activity_while_waiting_json(s.activity);
    server["activity"] = activity_json(run);
    j["server"] = server;
    if (run.flood) {
        // The per-stream object has to be assigned before the time is added to it; the other order
        // would wipe the time out.
        j["flood"] = flood_json(run);
        j["flood"]["prepare_s"] = run.flood_prepare_s;
    }
    if (run.loadcheck) j["loadcheck"] = *run.loadcheck;
    if (!run.loadcheck_text.empty()) j["loadcheck_text"] = run.loadcheck_text;
    return j;
}

// Builds the body first, either one run or the comparison of rounds, and then adds the keys common
// to both. The order matters: each branch assigns the whole object and would drop anything set
// earlier.
nlohmann::json render_json(const invocation& runs, const std::vector<server_summary>& summary,
                           const verdict_parts& verdict) {
    nlohmann::json j;
    if (runs.single()) {
        // One round of one server: the run itself at the top, as it always was.
        const round_result& round = runs.rounds.front();
        j = run_json(round.runs.front());
        if (const auto b = runs.baseline()) {
            const run_result& main = round.runs.front();
            const run_result& baseline = round.runs[*b];
            j["baseline"] = run_json(baseline);
            nlohmann::json comparison = nlohmann::json::array();
            for (const auto& c : main.clients) {
                const client_result* theirs = counterpart(baseline, c);
                // The comparison array is written whenever there is a baseline, but stays empty if
                // either run was not set up. Unlike the text, it has a row even for clients that
                // did not finish, so a reader has to look at their "end" before using the ratio.
                if (theirs == nullptr || !main.set_up || !baseline.set_up) continue;
                nlohmann::json row;
                row["program"] = c.program;
                row["stream"] = stream_name(c.stream);
                row["pair"] = c.pair;
                row["wall_ratio"] = optional(ratio_of(c.wall_s, theirs->wall_s));
                // Seconds above the baseline, negative when this server was faster: 12.5 against
                // 10.0 gives 2.5.
                row["extra_s"] = c.wall_s - theirs->wall_s;
                nlohmann::json steps = nlohmann::json::array();
                for (const auto& step : slowest_steps(c, *theirs, SLOWEST_STEPS_SHOWN))
                    steps.push_back({{"percent", step.percent},
                                     {"seconds", step.seconds},
                                     {"baseline_seconds", step.baseline_seconds}});
                row["slowest_steps"] = steps;
                comparison.push_back(row);
            }
            j["comparison"] = comparison;
        }
        // A flood's ceiling, the server that only reads.
        for (std::size_t s = 1; s < runs.servers.size(); ++s)
            if (runs.servers[s].name == "readonly") j["readonly"] = run_json(round.runs[s]);
    } else {
        j = comparison_json(runs, summary);
    }
    // For a single run this key lies at the same level as the run's own stop_reason and takes its
    // place when both are set.
    if (!runs.stop_reason.empty()) j["stop_reason"] = runs.stop_reason;
    j["hints"] = hints_json(invocation_hints(runs));
    // Present only when true; a reader has to take its absence as false.
    if (runs.flood_stopped) j["flood_stopped_before_start"] = true;
    j["checks"] = verdict.checks_json;
    j["loadrun"] = {{"user_s", runs.harness_user_s}, {"sys_s", runs.harness_sys_s}};
    j["result"] = verdict.result.text;
    j["status"] = verdict.result.status;
    j["format"] = REPORT_FORMAT;
    j["version"] = REPORT_VERSION;
    return j;
}

namespace {

// Quotes inside the text are doubled, as CSV wants, so a"b becomes "a""b". Commas and line breaks
// need no change once they stand between quotes.
std::string csv_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// For the paths and the titles of the plot script, where backslashes and quotes in a name would
// otherwise end the string early or change it.
std::string gnuplot_quoted(const std::string& text) { return "\"" + gnuplot_escaped(text) + "\""; }

// A title on one line of the plot's key: the line breaks of a server command become blanks.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return text;
}

// Round by round, and within a round in the order of its runs. Both loops go by reference, as the
// addresses taken have to be those of the invocation and not of copies that end with the loop.
std::vector<const run_result*> every_run(const invocation& runs) {
    std::vector<const run_result*> all;
    for (const auto& round : runs.rounds)
        for (const auto& run : round.runs) all.push_back(&run);
    return all;
}

}  // namespace

// The table has 17 columns, so each kind of row must carry 16 separators, whatever it leaves
// empty. A new column means adding a comma to all four kinds of row below, or their values shift
// under the wrong heading.
std::string render_csv(const invocation& runs) {
    // One table, a row per status line or sample: `kind` says which columns a row fills.
    std::string text =
        "kind,round,run,server,program,stream,pair,line,time_s,percent,text,cpu_s,rss_mib,threads,processes,"
        "unread_bytes,share\n";
    for (const run_result* run : every_run(runs)) {
        // These four columns open every row once the kind is put before them. Name and label are
        // quoted because a server's command may hold commas or quotes.
        const std::string lead =
            std::to_string(run->round) + "," + csv_quoted(run->name) + "," + csv_quoted(run->label) + ",";
        // Lines are numbered from 1 within each client. The percentage stays empty for a line that
        // has none, while its text is kept, so no status line is lost.
        for (const auto& c : run->clients)
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                const auto percent = percent_of(program_of(c.stream), c.lines[i].text);
                text += "line," + lead + c.program + "," + stream_name(c.stream) + "," +
                        std::to_string(c.pair) + "," + std::to_string(i + 1) + "," +
                        format("%.6f", c.lines[i].at_s) + "," + (percent ? std::to_string(*percent) : "") +
                        "," + csv_quoted(c.lines[i].text) + ",,,,,,\n";
            }
        // Program, stream, pair and line are empty, as a sample belongs to the server and not to a
        // client. The time is in column 9, as in the client rows, so one column can serve as the
        // axis for all three.
        for (const auto& sample : run->server.resources.samples)
            text += "server," + lead + ",,,," + format("%.6f", sample.t_s) + ",,," +
                    format("%.6f", sample.cpu_s) + "," + format("%.3f", mib_of_kib(sample.rss_kb)) + "," +
                    std::to_string(sample.threads) + "," + std::to_string(sample.processes) + ",,\n";
        // A second pass over the clients keeps these rows together after the server's samples; the
        // value goes into column 16.
        for (const auto& c : run->clients)
            for (const auto& [t, bytes] : c.unread)
                text += "unread," + lead + c.program + "," + stream_name(c.stream) + "," +
                        std::to_string(c.pair) + ",," + format("%.6f", t) + ",,,,,,," +
                        std::to_string(bytes) + ",\n";
        // What the server's threads did while clients waited: one row per activity.
        for (const auto& share : run->server.activity.while_waiting)
            text += "activity," + lead + ",,,,,," +
                    csv_quoted(share.on.empty() ? share.what : share.what + " on the " + share.on) +
                    ",,,,,," + format("%.6f", share.share) + "\n";
    }
    return text;
}

// Draws a single round and leaves several rounds to render_rounds_plot. Data files and script stay
// in work_dir, and the picture goes to the path given. An empty list of clients, or a file that
// cannot be written, comes back as a message before gnuplot is started.
std::string render_plot(const invocation& runs, const std::vector<server_summary>& summary,
                        const std::string& png, const std::string& work_dir) {
    if (!runs.single()) return render_rounds_plot(runs, summary, png, work_dir);
    const auto told = runs_to_tell(runs);
    // The user's server first (solid), the others dashed.
    std::vector<const run_result*> ordered;
    if (!runs.rounds.empty()) ordered.push_back(&runs.rounds.front().runs.front());
    // Without rounds both lists are empty and the loop has no turn, so front() is not asked of an
    // empty list.
    for (const run_result* run : told)
        if (run != ordered.front()) ordered.push_back(run);

    // Four of these collect the curves of one plot command each; marks collects whole script
    // lines, set before the first panel is drawn.
    std::string progress, memory, cores, unread, marks;
    int file_number = 0;
    double last_t = 0;  // one time axis for every panel
    // The first item goes in bare and each later one behind a comma and a continued line, so the
    // result can follow the word "plot" as it is.
    const auto add = [](std::string& plots, const std::string& item) {
        plots += (plots.empty() ? "" : ", \\\n  ") + item;
    };
    for (std::size_t r = 0; r < ordered.size(); ++r) {
        const run_result& run = *ordered[r];
        const bool several = several_pairs(run);
        // A server's command may span several lines, which would break up the key, so the label is
        // flattened once here for all the curves of the run.
        const std::string whose = one_line(r == 0 ? run.label : run.name + ": " + run.label);
        const int dash = r == 0 ? 1 : 2;
        for (const auto& c : run.clients) {
            const std::string data = work_dir + format("/plot-%d.dat", ++file_number);
            std::ofstream out(data);
            for (const auto& [t, percent] : percent_curve(c)) out << format("%.6f %d\n", t, percent);
            out.close();
            if (!out) return "cannot write " + data;
            // Every kind of data moves the common end of the axis outwards, here the client's wall
            // time, later the marks and the server's samples.
            last_t = std::max(last_t, c.wall_s);
            // The store stream in one colour and the lookup stream in another.
            const int colour = c.stream == stream_kind::store ? 1 : 2;
            add(progress,
                format("%s using 1:2 with lines lw 2 lc %d dt %d title %s", gnuplot_quoted(data).c_str(),
                       colour, dash, gnuplot_quoted(client_name(c, several) + " (" + whose + ")").c_str()));
            if (!c.unread.empty()) {
                const std::string unread_data = work_dir + format("/plot-%d.dat", ++file_number);
                std::ofstream u(unread_data);
                // The most that lay unread over the last second: single samples jump too much to
                // be read, and it is the peaks that tell how far the server fell behind.
                std::deque<std::pair<double, std::uint64_t>> window;
                // The window holds candidates for the maximum in falling order, oldest first, so
                // its front is the answer. A new sample removes smaller or equal ones from the
                // back, as it outlasts them. With 5 at 0.0 s, 3 at 0.5 s and 4 at 1.2 s the file
                // gets 5, 5 and 4: the 3 gives way to the 4, and the 5 is by then more than a
                // second old. Samples have to come in order of time.
                for (const auto& [t, bytes] : c.unread) {
                    while (!window.empty() && window.back().second <= bytes) window.pop_back();
                    // The sample just added is not older than the window, so the loop that follows
                    // stops at it at the latest and front() has something to return.
                    window.emplace_back(t, bytes);
                    while (window.front().first < t - UNREAD_WINDOW_S) window.pop_front();
                    u << format("%.6f %.6f\n", t, mb_of(window.front().second));
                }
                u.close();
                if (!u) return "cannot write " + unread_data;
                add(unread,
                    format("%s using 1:2 with lines lw 1.5 lc %d dt %d title %s",
                           gnuplot_quoted(unread_data).c_str(), colour, dash,
                           gnuplot_quoted("unread " + client_name(c, several) + " (" + whose + ")").c_str()));
            }
        }
        // A server that ended while its clients ran is marked where it ended.
        if (const server_result& s = run.server; s.ended_during_run && s.ended_s) {
            // The server's end is counted from its own start, the axis from that of the clients.
            // Taking off the set-up time turns 8.0 s with 2.0 s of set-up into 6.0 s.
            const double t = std::max(0.0, *s.ended_s - run.setup_s);
            const std::string how = s.exited ? format("exited with status %d", s.exit_status)
                                             : "was killed by " + signal_phrase(s.signal);
            // The y values are in graph units, 0 at the bottom and 1 at the top, so the line spans
            // the panel whatever its scale.
            marks += format("set arrow from %.3f, graph 0 to %.3f, graph 1 nohead lc rgb \"red\" lw 2 dt 3\n",
                            t, t);
            marks += format(
                "set label %s at %.3f, graph %.2f right offset -0.5,0 tc rgb \"red\"\n",
                gnuplot_quoted((r == 0 ? std::string("the server ") : run.name + ": the server ") + how)
                    .c_str(),
                t, 0.92 - 0.08 * static_cast<double>(r));
            // The mark may lie beyond the last client's time, and the axis has to reach it.
            last_t = std::max(last_t, t);
        }
        const auto points = server_over_time(run.server.resources);
        if (!points.empty()) {
            const std::string data = work_dir + format("/plot-%d.dat", ++file_number);
            std::ofstream out(data);
            // Cores busy over the interval that ends at each sample, by the formula of the report's
            // average. NaN where there is no figure (gnuplot draws no point): the first sample ends
            // no interval, and a server that has gone has no memory.
            const auto column = [](const std::optional<double>& v) {
                // The leading blank parts the columns, and a missing value still fills its place,
                // so the third column stays the third.
                return v ? format(" %.3f", *v) : std::string(" NaN");
            };
            for (const server_point& p : points) {
                last_t = std::max(last_t, p.t_s);
                out << format("%.6f", p.t_s) << column(p.rss_mib) << column(p.cores_busy) << "\n";
            }
            out.close();
            if (!out) return "cannot write " + data;
            add(memory,
                format("%s using 1:2 with lines lw 2 lc 3 dt %d title %s", gnuplot_quoted(data).c_str(), dash,
                       gnuplot_quoted("resident MiB (" + whose + ")").c_str()));
            // Reads the third column of the file just written for memory, against the second y
            // axis.
            add(cores, format("%s using 1:3 axes x1y2 with lines lw 1.5 lc 4 dt %d title %s",
                              gnuplot_quoted(data).c_str(), dash,
                              gnuplot_quoted("cores busy (" + whose + ")").c_str()));
        }
    }
    // Asked before the bars and the script are written: the other panels depend on a time axis
    // that only makes sense beside the clients' progress.
    if (progress.empty()) return "nothing to plot: no client ran";
    std::vector<std::pair<std::string, const server_activity*>> activities;
    // Runs whose activity was not measured get no bar, so there may be fewer bars than servers.
    for (const run_result* run : ordered)
        if (run->server.activity.measured) activities.emplace_back(run->label, &run->server.activity);
    const activity_bars bars = activity_bar_data(activities);
    const std::string bars_path = work_dir + format("/plot-%d.dat", ++file_number);
    if (bars.columns > 0) {
        std::ofstream out(bars_path);
        out << bars.data;
        out.close();
        if (!out) return "cannot write " + bars_path;
    }
    const bool server_panel = !memory.empty();
    const bool unread_panel = !unread.empty();
    // The layout is fixed before the first panel is drawn, so this count has to match the
    // conditions under which the panels below are written.
    const int panels = 1 + (server_panel ? 1 : 0) + (unread_panel ? 1 : 0) + (bars.columns > 0 ? 1 : 0);
    const std::string script_path = work_dir + "/plot.gp";
    std::ofstream script(script_path);
    // A kind that plot_format does not know gives the PNG terminal. Settings stay in force across
    // the panels of a multiplot, which is why the red marks are unset after the first plot and why
    // the time range is given only once.
    script << plot_terminal(plot_format(png), 1000, 360 + 280 * (panels - 1))
           << "set termoption noenhanced\n"  // a server command's underscores are not subscripts
           << "set output " << gnuplot_quoted(png) << "\n"
           << format("set xrange [0:%.3f]\n", last_t > 0 ? last_t * 1.02 : 1.0)
           << format("set multiplot layout %d,1\n", panels) << "set grid\nset key bottom right\n"
           << "set xlabel \"seconds since the clients started\"\n"
           << "set ylabel \"percent of the run\"\nset yrange [0:100]\n"
           << "set title \"Progress of the clients\"\n"
           << marks << "plot " << progress << "\n"
           << "unset arrow\nunset label\n";
    // Memory and cores share one plot command, on the left and the right axis. The tics are
    // mirrored again afterwards, so the next panel gets its ordinary frame back.
    if (server_panel)
        script
            // The time axis is named once, above: here the legend goes below in its place.
            << "set title \"The server: resident memory and cores busy\"\nset key below\nunset xlabel\n"
            << "set ylabel \"MiB resident\"\nset yrange [0:*]\nset y2label \"cores busy\"\nset y2range "
               "[0:*]\n"
            << "set ytics nomirror\nset y2tics\n"
            << "plot " << memory << ", \\\n  " << cores << "\n"
            << "unset y2tics\nunset y2label\nset ytics mirror\n";
    // The time range of the first panel still holds here, so a peak can be read straight up to the
    // progress above it.
    if (unread_panel)
        script
            << "set title \"Bytes unread at the server's end of each connection, the most in each second\"\n"
            << "set key below\nunset xlabel\n"
            << "set ylabel \"MB unread\"\nset yrange [0:*]\n"
            << "plot " << unread << "\n";
    // The bars stand by server and not by time, so the range is released and the axis label
    // emptied. The first line of the data gives the names for the key, and the loop over i stacks
    // one activity after another, from column 2 to the last.
    if (bars.columns > 0)
        script << "set title \"What the server's threads did while its clients waited\"\n"
               << "set xrange [*:*]\nset xlabel \"\"\nset ylabel \"percent of thread-samples\"\nset yrange "
                  "[0:100]\n"
               << "set style data histograms\nset style histogram rowstacked\nset style fill solid 0.8 "
                  "border -1\n"
               << "set boxwidth 0.5\nset key outside right top\n"
               << format("plot for [i=2:%d] %s using i:xtic(1) title columnheader(i)\n", bars.columns + 1,
                         gnuplot_quoted(bars_path).c_str());
    script << "unset multiplot\n";
    // The test after closing covers every write since the file was opened, as a stream that failed
    // once stays failed.
    script.close();
    if (!script) return "cannot write " + script_path;
    return run_to_end({"gnuplot", script_path}, work_dir);
}

// Gives "png", "svg" or "pdf" in lower case, so "Run.SVG" gives "svg", and an empty string for
// anything else, which includes a path without an extension and one that ends in a dot.
std::string plot_format(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return {};
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "png" || extension == "svg" || extension == "pdf" ? extension : std::string();
}

// The same width and height serve all three kinds; for a PDF they are divided by 100 to give
// inches, and the font is smaller to suit.
std::string plot_terminal(const std::string& kind, int width, int height) {
    if (kind == "svg")
        return format("set terminal svg size %d,%d font \",10\" background \"white\"\n", width, height);
    if (kind == "pdf")
        return format("set terminal pdfcairo size %.2fin,%.2fin font \",7\"\n", width / 100.0,
                      height / 100.0);
    return format("set terminal pngcairo size %d,%d font \",10\"\n", width, height);
}

// Shortens a long standard error to the lines most likely to explain it: up to three early ones
// that read like an error, and the last eight. Of 30 lines with errors on the 5th and 12th it
// keeps those two and 23 to 30, with an ellipsis line for each stretch left out.
std::string stderr_excerpt(const std::string& text) {
    constexpr std::size_t WHOLE_LINES = 16;  // up to this many, everything is shown
    constexpr std::size_t ERROR_LINES = 3;   // the first lines that read like an error
    constexpr std::size_t TAIL_LINES = 8;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Short text goes back untouched, down to whether it ends in a line break. Past this point
    // there are at least 17 lines, which the subtractions of TAIL_LINES below rely on, as an
    // unsigned size would wrap round.
    if (lines.size() <= WHOLE_LINES) return text;
    // Words that runtimes and programs put on the line that says what went wrong.
    static const char* const ERROR_WORDS[] = {
        "error",  "Error",   "ERROR",     "exception",    "Exception", "panic",  "fatal",  "Fatal",  "FATAL",
        "abort",  "Abort",   "terminate", "Segmentation", "Traceback", "failed", "Failed", "cannot", "Cannot",
        "denied", "refused", "killed",    "Killed",       "assert",    "Assert", "what():"};
    // Looks for the words anywhere in the line and in the spellings listed, so "errors" counts as
    // well, and a spelling with other capitals does not.
    const auto reads_like_error = [&](const std::string& line) {
        for (const char* word : ERROR_WORDS)
            if (line.find(word) != std::string::npos) return true;
        return false;
    };
    std::vector<bool> shown(lines.size(), false);
    std::size_t found = 0;
    // The tail is left out of the search because it is shown anyway; an error found there would
    // use up one of the three places for nothing.
    for (std::size_t i = 0; i < lines.size() - TAIL_LINES && found < ERROR_LINES; ++i)
        if (reads_like_error(lines[i])) {
            shown[i] = true;
            ++found;
        }
    if (found == 0) shown[0] = true;  // no line says it: the start sets the scene
    for (std::size_t i = lines.size() - TAIL_LINES; i < lines.size(); ++i) shown[i] = true;
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!shown[i]) {
            gap = true;
            continue;
        }
        // One mark for a whole stretch of hidden lines, however long. The last lines are all
        // shown, so no stretch is left open when the loop ends.
        if (gap) out += "…\n";
        gap = false;
        out += lines[i] + "\n";
    }
    return out;
}

}  // namespace loadrun
