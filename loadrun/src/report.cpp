/*
 * Renders the results of an invocation as a text report, JSON, CSV or a plot, and works out the
 * exit status. Clients are matched with the baseline by stream and pair number, and slowest_steps
 * supplies the step figures for both text and JSON. The text has two shapes: a run of one pair
 * shows every client in full, a larger one shows the spread per stream and details only for
 * clients that did not finish. Text helpers return whole lines with their line ends, so callers
 * simply append them. Only render_plot writes files and starts a program.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "child.hpp"
#include "status.hpp"
#include "text.hpp"

namespace loadrun {

namespace {

constexpr std::size_t SLOWEST_STEPS_SHOWN = 3;

// The dash keeps a column filled when there is no time to show.
std::string seconds_text(const std::optional<double>& seconds) {
    return seconds ? format("%.2f s", *seconds) : std::string("-");
}

// Puts the prefix before each line, blank ones included. A last line without a line end gets one,
// so whatever is appended next starts on its own line; an empty text stays empty.
std::string indent(const std::string& text, const char* prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        out += prefix + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

std::string client_name(const client_result& c, bool several) {
    return several ? c.program + " " + std::to_string(c.pair) : c.program;
}

// One pair is two clients, a store and a lookup. From three clients on, names carry the pair
// number and the report switches to its summary form.
bool several_pairs(const run_result& run) { return run.clients.size() > 2; }

std::string server_text(const run_result& run) {
    const server_result& s = run.server;
    std::string text;
    // Tested before the end, because loadrun did not start an external server and so has no exit
    // to describe.
    if (s.kind == server_kind::external) {
        text = "  already running in " + s.dir + "; loadrun neither started nor stopped it\n";
    } else if (s.end == "running") {
        text = "  still running when the clients had ended; stopped by loadrun\n";
    } else {
        const std::string how = s.exited ? format("exited with status %d", s.exit_status)
                                         : "was killed by " + signal_phrase(s.signal);
        text = format("  %s, %.1f s after its start%s\n", how.c_str(), s.ended_s.value_or(0),
                      s.ended_during_run ? ", while clients were still running" : "");
        // An exit with status 0 is reported without the standard error; any other status, or a
        // signal, brings the tail along.
        const bool failed = !s.exited || s.exit_status != 0;
        if (failed && !s.stderr_tail.empty())
            text += "  its standard error ends:\n" + indent(s.stderr_tail, "    ");
    }
    return text;
}

std::string client_text(const client_result& c, bool several) {
    // The later lines of a client print an empty name in the same 12-character column, so their
    // text lines up under this one. Memory is held in kilobytes: 2048 is shown as 2.0 MB.
    std::string text = format(
        "  %-12s %-16s wall %7.2f s   user %.2f s   sys %.2f s   peak %.1f MB   "
        "failed connects %d\n",
        client_name(c, several).c_str(), end_name(c.end), c.wall_s, c.user_s, c.sys_s,
        static_cast<double>(c.max_rss_kb) / 1024.0, c.connect_failures);
    // Three decimals here, since connecting in 4 ms would read 0.00 s with the two that
    // seconds_text gives.
    const std::string connected = c.connect_s ? format("%.3f s", *c.connect_s) : std::string("-");
    text += format("  %-12s connected %s   50 %% at %s   finished %s\n", "", connected.c_str(),
                   seconds_text(c.half_s).c_str(), seconds_text(c.finish_s).c_str());
    if (!c.diagnosis.empty()) text += format("  %-12s %s\n", "", c.diagnosis.c_str());
    return text;
}

// Blank when a side is missing or the baseline is zero, which also avoids the division. 12 s
// against 8 s gives "1.500": above 1 means more than the baseline.
std::string ratio_text(const std::optional<double>& mine, const std::optional<double>& theirs) {
    if (!mine || !theirs || *theirs <= 0) return "";
    return format("%.3f", *mine / *theirs);
}

// The figures of one client beside those of its counterpart in the baseline.
std::string comparison_text(const client_result& mine, const client_result& theirs, bool several) {
    const std::string name = client_name(mine, several);
    // Times of a client that broke off cover only part of the stream, so a ratio would mislead;
    // the two ends are named instead.
    if (mine.end != client_end::finished || theirs.end != client_end::finished)
        return format("  %s against the baseline: no comparison, it ended %s here and %s in the baseline\n",
                      name.c_str(), end_name(mine.end), end_name(theirs.end));
    std::string text = format("  %s against the baseline\n", name.c_str());
    text += format("    %-14s %12s %12s %8s\n", "", "this server", "baseline", "ratio");
    // Times of a few milliseconds (connecting) get their milliseconds; the extra seconds are shown
    // where they add up to the run's.
    const auto row = [&](const char* what, std::optional<double> a, std::optional<double> b, bool extra,
                         bool milliseconds = false) {
        const auto shown = [&](const std::optional<double>& v) {
            return milliseconds && v ? format("%.3f s", *v) : seconds_text(v);
        };
        std::string line = format("    %-14s %12s %12s %8s", what, shown(a).c_str(), shown(b).c_str(),
                                  ratio_text(a, b).c_str());
        // The sign is printed either way: 12 s against 8 s adds "+4.00 s", a faster client a
        // minus.
        if (extra && a && b) line += format("   %+.2f s", *a - *b);
        text += line + "\n";
    };
    // Plain doubles turn into filled optionals here, so wall and CPU rows always have both
    // figures, while the connect, half and finish times may be missing and show a dash.
    row("wall", mine.wall_s, theirs.wall_s, true);
    row("to connect", mine.connect_s, theirs.connect_s, false, true);
    row("to 50 %", mine.half_s, theirs.half_s, true);
    row("to finish", mine.finish_s, theirs.finish_s, true);
    row("CPU user+sys", mine.user_s + mine.sys_s, theirs.user_s + theirs.sys_s, false);
    // The steps are ranked by time lost but not filtered, so a client faster than the baseline
    // throughout still lists its least favourable ones.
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

struct spread {
    double slowest = 0, median = 0, fastest = 0;
};

// Takes in every client of the stream however it ended, so the wall time of one that broke off
// early can be the fastest. Without clients of that stream all three figures are zero.
spread wall_spread(const run_result& run, stream_kind stream) {
    std::vector<double> walls;
    for (const auto& c : run.clients)
        if (c.stream == stream) walls.push_back(c.wall_s);
    std::sort(walls.begin(), walls.end());
    // Must come before the median and the front and back below, which need at least one element.
    if (walls.empty()) return {};
    const std::size_t n = walls.size();
    // An odd count has a middle element: of 3, walls[1]. An even count averages the two in the
    // middle: of 4, walls[1] and walls[2].
    const double median = n % 2 == 1 ? walls[n / 2] : (walls[n / 2 - 1] + walls[n / 2]) / 2;
    return {walls.back(), median, walls.front()};
}

// The slowest, median and fastest wall time of one stream's clients beside the baseline's.
std::string spread_comparison_text(const run_result& run, const run_result& baseline, stream_kind stream) {
    const spread mine = wall_spread(run, stream);
    const spread theirs = wall_spread(baseline, stream);
    // Halving the count relies on each pair having one client of each stream.
    std::string text = format("  %s against the baseline, wall time of its %zu clients\n",
                              program_of(stream).program, run.clients.size() / 2);
    text += format("    %-14s %12s %12s %8s\n", "", "this server", "baseline", "ratio");
    const auto row = [&](const char* what, double a, double b) {
        text += format("    %-14s %10.2f s %10.2f s %8s   %+.2f s\n", what, a, b, ratio_text(a, b).c_str(),
                       a - b);
    };
    row("slowest", mine.slowest, theirs.slowest);
    row("median", mine.median, theirs.median);
    row("fastest", mine.fastest, theirs.fastest);
    return text;
}

std::string run_text(const run_result& run, const char* title) {
    std::string text = format("%s: %s\n", title, run.label.c_str());
    // Without a set-up there are no client figures worth printing, so the report stops at the
    // error and the server's last words.
    if (!run.set_up) {
        text += "  not run: " + run.setup_error + "\n";
        if (!run.server.stderr_tail.empty())
            text += "  the server's standard error ends:\n" + indent(run.server.stderr_tail, "    ");
        return text;
    }
    text += server_text(run);
    const bool several = several_pairs(run);
    if (!several) {
        for (const auto& c : run.clients) text += client_text(c, false);
        return text;
    }
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        // The spread includes unfinished clients, which is why the line also says how many of them
        // finished.
        const spread s = wall_spread(run, stream);
        int finished = 0, all = 0;
        for (const auto& c : run.clients)
            if (c.stream == stream) {
                ++all;
                finished += c.end == client_end::finished ? 1 : 0;
            }
        text += format(
            "  %-10s %d of %d finished   wall slowest %.2f s, median %.2f s, fastest %.2f s, "
            "spread %.2f s\n",
            program_of(stream).program, finished, all, s.slowest, s.median, s.fastest, s.slowest - s.fastest);
    }
    // Finished clients are covered by the summary lines above; the others are listed one by one
    // for the sake of their diagnosis.
    for (const auto& c : run.clients)
        if (c.end != client_end::finished) text += client_text(c, true);
    return text;
}

// The result points into run.clients, so it holds only while that vector is left unchanged. It is
// null when the run has no client with that stream and pair, and callers must check for that.
const client_result* counterpart(const run_result& run, const client_result& client) {
    for (const auto& c : run.clients)
        if (c.stream == client.stream && c.pair == client.pair) return &c;
    return nullptr;
}

std::string verdict(const invocation& runs) {
    const auto count = [](const run_result& run) {
        int missing = 0;
        for (const auto& c : run.clients) missing += c.end == client_end::finished ? 0 : 1;
        return missing;
    };
    const run_result& main = runs.main;
    // A set-up failure ends the verdict at once, the main run's before the baseline's, because
    // counting unfinished clients means nothing for a run that never began.
    if (!main.set_up) return "result: the server could not be set up (status 2)\n";
    if (runs.baseline && !runs.baseline->set_up)
        return "result: the baseline could not be set up (status 2)\n";
    std::string problems;
    const auto add = [&](const std::string& problem) {
        // Problems are joined into one line, as in "1 of 2 clients did not finish; 2 of 2 clients
        // of the baseline did not finish".
        problems += (problems.empty() ? "" : "; ") + problem;
    };
    // The baseline's place holds a null pointer when there is none, so one loop serves both cases.
    for (const run_result* run : {&main, runs.baseline ? &*runs.baseline : nullptr}) {
        if (run == nullptr) continue;
        const char* which = run == &main ? "" : " of the baseline";
        if (const int missing = count(*run); missing > 0)
            add(format("%d of %zu clients%s did not finish", missing, run->clients.size(), which));
        // The server is blamed only when clients_finished() holds and the run still did not pass.
        // Otherwise the missing clients are already named, and a second problem would repeat the
        // same failure.
        if (run->clients_finished() && !run->passed()) {
            if (run->server.kind == server_kind::loadcheck)
                add(format("loadcheck%s reported a failed check (status %d)", which,
                           run->server.exit_status));
            else
                add("the server failed");
        }
    }
    if (problems.empty()) return "result: every client finished (status 0)\n";
    // Both runs were set up by this point, so the status can only be 0 or 1 here.
    return "result: " + problems + format(" (status %d)\n", exit_status_of(runs));
}

}  // namespace

// 0 when every run passed, 1 when one did not or was interrupted before it began, 2 when a set-up
// failed. The set-up is tested first, so a failed one is never reported as an ordinary failed run.
int exit_status_of(const invocation& runs) {
    if (!runs.main.set_up || (runs.baseline && !runs.baseline->set_up)) {
        // A run cut short by SIGINT or SIGTERM before it began is not a set-up error.
        const bool interrupted = runs.main.stopped || (runs.baseline && runs.baseline->stopped);
        return interrupted ? 1 : 2;
    }
    // The baseline counts too: if it fails, the status is 1 even though the main run passed.
    const bool passed = runs.main.passed() && (!runs.baseline || runs.baseline->passed());
    return passed ? 0 : 1;
}

std::string render_text(const invocation& runs) {
    std::string text = "loadrun report\n\n";
    if (runs.baseline) text += run_text(*runs.baseline, "baseline") + "\n";
    // The main run is titled "server" only when a baseline stands beside it; alone it is just
    // "run".
    text += run_text(runs.main, runs.baseline ? "server" : "run") + "\n";
    // Both sides must have been set up; otherwise the comparison is left out and the two run
    // sections speak for themselves.
    if (runs.baseline && runs.baseline->set_up && runs.main.set_up) {
        if (several_pairs(runs.main)) {
            // Client by client would be a page per pair; the JSON has them, the text the spread.
            for (const stream_kind stream : {stream_kind::store, stream_kind::lookup})
                text += spread_comparison_text(runs.main, *runs.baseline, stream);
        } else {
            // A client without a counterpart is passed over silently; its own figures are already
            // in the run section.
            for (const auto& c : runs.main.clients)
                if (const client_result* theirs = counterpart(*runs.baseline, c))
                    text += comparison_text(c, *theirs, false);
        }
        text += "\n";
    }
    text += verdict(runs);
    if (runs.main.server.kind == server_kind::loadcheck && !runs.main.loadcheck_text.empty())
        text += "\nloadcheck's report\n\n" + runs.main.loadcheck_text;
    return text;
}

// Keys stay present with null where a value is missing, so readers can rely on them. The exception
// is exit_status and signal: exactly one of the two appears, depending on how the client ended.
nlohmann::json client_json(const client_result& c) {
    nlohmann::json j;
    j["program"] = c.program;
    j["stream"] = stream_name(c.stream);
    j["pair"] = c.pair;
    j["end"] = end_name(c.end);
    if (c.exited)
        j["exit_status"] = c.exit_status;
    else
        j["signal"] = c.signal;
    j["wall_s"] = c.wall_s;
    j["user_s"] = c.user_s;
    j["sys_s"] = c.sys_s;
    j["max_rss_kb"] = c.max_rss_kb;
    j["connect_failures"] = c.connect_failures;
    // A default-made json value is null, which is how an empty optional is written.
    const auto optional = [](const std::optional<double>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json();
    };
    j["connect_s"] = optional(c.connect_s);
    j["half_s"] = optional(c.half_s);
    j["finish_s"] = optional(c.finish_s);
    // Holds one time per status line, in order of arrival, including lines that stand for no
    // percent. A position is therefore a percent only when the client printed its complete set.
    nlohmann::json times = nlohmann::json::array();
    for (const auto& line : c.lines) times.push_back(line.at_s);
    j["progress_s"] = times;
    j["last_line"] = c.lines.empty() ? nlohmann::json() : nlohmann::json(c.lines.back().text);
    j["diagnosis"] = c.diagnosis.empty() ? nlohmann::json() : nlohmann::json(c.diagnosis);
    j["stderr"] = c.stderr_text;
    return j;
}

nlohmann::json run_json(const run_result& run) {
    nlohmann::json j;
    j["name"] = run.name;
    j["label"] = run.label;
    j["dir"] = run.dir;
    j["set_up"] = run.set_up;
    // Unlike the client's keys, several here appear only when they apply: setup_error,
    // exit_status, signal, ended_s and loadcheck. A reader has to test for them.
    if (!run.setup_error.empty()) j["setup_error"] = run.setup_error;
    j["stopped"] = run.stopped;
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
    if (s.end == "exited") server["exit_status"] = s.exit_status;
    if (s.end == "killed") server["signal"] = s.signal;
    if (s.ended_s) server["ended_s"] = *s.ended_s;
    server["ended_during_run"] = s.ended_during_run;
    server["stderr_tail"] = s.stderr_tail;
    j["server"] = server;
    if (run.loadcheck) j["loadcheck"] = *run.loadcheck;
    return j;
}

nlohmann::json render_json(const invocation& runs) {
    // The main run's fields form the top level, and the baseline is nested under its own key in
    // the same shape.
    nlohmann::json j = run_json(runs.main);
    if (runs.baseline) {
        j["baseline"] = run_json(*runs.baseline);
        nlohmann::json comparison = nlohmann::json::array();
        for (const auto& c : runs.main.clients) {
            const client_result* theirs = counterpart(*runs.baseline, c);
            // When either run was not set up, every client is skipped and "comparison" stays an
            // empty array.
            if (theirs == nullptr || !runs.main.set_up || !runs.baseline->set_up) continue;
            nlohmann::json row;
            row["program"] = c.program;
            row["stream"] = stream_name(c.stream);
            row["pair"] = c.pair;
            // Null stands in for a ratio when the baseline's wall time is zero. Unfinished clients
            // get a row here too, unlike in the text report, so a reader should look at each
            // client's "end" before using the figures.
            row["wall_ratio"] =
                theirs->wall_s > 0 ? nlohmann::json(c.wall_s / theirs->wall_s) : nlohmann::json();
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
    j["loadrun"] = {{"user_s", runs.harness_user_s}, {"sys_s", runs.harness_sys_s}};
    j["status"] = exit_status_of(runs);
    return j;
}

std::string render_csv(const std::vector<const run_result*>& runs) {
    // Wraps a field in quotes and doubles the quotes inside it, so say "hi" becomes "say ""hi""".
    // Commas and line breaks in a label then stay within their field.
    const auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    };
    // The column order must match the concatenation below, which writes the fields by position.
    std::string text = "round,run,server,program,stream,pair,line,time_s,percent,text\n";
    for (const run_result* run : runs)
        for (const auto& c : run->clients)
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                // A line that stands for no percent still gets its row, with the percent field
                // empty. Line numbers start at 1 for each client.
                const auto percent = percent_of(program_of(c.stream), c.lines[i].text);
                text += std::to_string(run->round) + "," + quoted(run->name) + "," + quoted(run->label) +
                        "," + c.program + "," + stream_name(c.stream) + "," + std::to_string(c.pair) + "," +
                        std::to_string(i + 1) + "," + format("%.6f", c.lines[i].at_s) + "," +
                        (percent ? std::to_string(*percent) : "") + "," + quoted(c.lines[i].text) + "\n";
            }
    return text;
}

// Writes one data file per client and a script into work_dir, then runs gnuplot on it. The result
// is a message when a file cannot be written or there is nothing to draw, and otherwise whatever
// run_to_end returns.
std::string render_plot(const std::vector<const run_result*>& runs, const std::string& png,
                        const std::string& work_dir) {
    // Grows into the argument of a single plot command, its entries joined by a comma, a backslash
    // and a line break, which is how gnuplot continues a line.
    std::string plots;
    int file_number = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const run_result& run = *runs[r];
        const bool several = several_pairs(run);
        for (const auto& c : run.clients) {
            // The counter runs on across all runs, so two runs with the same clients never share a
            // data file.
            const std::string data = work_dir + format("/plot-%d.dat", ++file_number);
            // The stream closes at the end of each pass, so every data file is complete before
            // gnuplot starts.
            std::ofstream out(data);
            for (const auto& line : c.lines)
                if (const auto percent = percent_of(program_of(c.stream), line.text))
                    out << format("%.6f %d\n", line.at_s, *percent);
            // Carries the curve up to 100: the lookup client prints no line for it, so its curve
            // would otherwise stop at 99.
            if (c.end == client_end::finished) out << format("%.6f 100\n", c.wall_s);
            if (!out) return "cannot write " + data;
            // The first run shows only its label; later ones put their name in front, so that
            // curves of runs with equal labels can be told apart.
            std::string title =
                client_name(c, several) + " (" + (r == 0 ? run.label : run.name + ": " + run.label) + ")";
            std::string escaped;
            // Quotes and backslashes are special inside gnuplot's double-quoted strings; left
            // bare, a quote in a label would end the title early.
            for (const char ch : title)
                escaped += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
            // The store stream in one colour and the lookup stream in another; the first run solid.
            plots += format("%s\"%s\" using 1:2 with lines lw 2 lc %d dt %d title \"%s\"",
                            plots.empty() ? "" : ", \\\n  ", data.c_str(),
                            c.stream == stream_kind::store ? 1 : 2, r == 0 ? 1 : 2, escaped.c_str());
        }
    }
    // An empty plot command would be an error in gnuplot, so this stops before the script is
    // written.
    if (plots.empty()) return "nothing to plot: no client ran";
    const std::string script_path = work_dir + "/plot.gp";
    std::string png_escaped;
    for (const char ch : png)
        png_escaped += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    std::ofstream script(script_path);
    script << "set terminal pngcairo size 1000,560 font \",10\"\n"
           << "set output \"" << png_escaped << "\"\n"
           << "set xlabel \"seconds since the client started\"\n"
           << "set ylabel \"percent of the run\"\n"
           << "set yrange [0:100]\nset grid\nset key bottom right\n"
           << "set title \"Progress of the clients\"\n"
           << "plot " << plots << "\n";
    // Closing flushes the script, so a late write error shows in the check below and gnuplot finds
    // the whole file.
    script.close();
    if (!script) return "cannot write " + script_path;
    return run_to_end({"gnuplot", script_path}, work_dir);
}

}  // namespace loadrun
