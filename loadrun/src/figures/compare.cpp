#include "figures/compare.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "measure/activity.hpp"
#include "model/server_end.hpp"
#include "model/status.hpp"
#include "report/report.hpp"
#include "util/child.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

constexpr stream_kind STREAMS[] = {stream_kind::store, stream_kind::lookup};

// A round's figures of one run for one stream kind, only from a run whose every client finished.
std::optional<stream_figures> figures_of(const run_result& run, stream_kind stream) {
    if (!run.clients_finished()) return std::nullopt;
    stream_figures f = stream_figures_of(run, stream);
    if (!f.median_wall_s) return std::nullopt;
    return f;
}

// Rows of cells as columns, each as wide as its widest cell, so that no figure runs into the next.
std::string aligned(const std::vector<std::vector<std::string>>& rows, const char* indent) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    std::string text;
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t c = 0; c < row.size(); ++c)
            line += row[c] + std::string(c + 1 < row.size() ? widths[c] - row[c].size() + 2 : 0, ' ');
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

// How the server of a run ended, when that is why the run did not count or did not pass; empty
// when it ended as it should.
std::string bad_end_of(const run_result& run) {
    if (!run.set_up) {
        if (run.stopped) return {};
        std::string text = "not set up: " + run.setup_error;
        if (const std::string said = error_line_of(run.server.stderr_tail); !said.empty())
            text += " (" + said + ")";
        return text;
    }
    if (std::string ended = server_end_phrase(run); !ended.empty()) return ended;
    if (run.server.failed) {
        std::string text = "the server failed: " + run.server.failure;
        if (const std::string said = error_line_of(run.server.stderr_tail); !said.empty())
            text += " (" + said + ")";
        return text;
    }
    return {};
}

std::string range_text(const std::optional<figure_range>& r, const char* unit) {
    if (!r) return "-";
    return format("%.2f%s [%.2f, %.2f]", r->median, unit, r->min, r->max);
}

// "slower", "faster", or the noise, in words.
std::string ratio_words(const server_summary& server, const server_summary& first, const stream_summary& s) {
    if (!s.ratio) return "no round in which both finished";
    const figure_range& r = *s.ratio;
    std::string text =
        format("%.3f times the wall time of %s (median of %d rounds, %.3f to %.3f): ", r.median,
               first.name.c_str(), r.count, r.min, r.max);
    if (s.within_noise) return text + "the difference is within the noise of this machine";
    if (r.count < 2) text += "one round only, so nothing is known of the noise; ";
    return text + server.name + (r.median > 1 ? " is slower" : r.median < 1 ? " is faster" : " is as fast");
}

nlohmann::json range_json(const std::optional<figure_range>& r) {
    if (!r) return nullptr;
    return {{"median", r->median}, {"min", r->min}, {"max", r->max}, {"rounds", r->count}};
}

}  // namespace

namespace {

// Whether the run failed for the server itself, rather than for what it left unread.
bool server_at_fault(const server_result& server) {
    if (server.kind == server_kind::loadcheck) return !(server.end == "exited" && server.exit_status == 0);
    return server.failed;
}

}  // namespace

std::string server_fault(const server_result& server, const std::string& which) {
    if (server.kind != server_kind::loadcheck) return "the server" + which + " failed: " + server.failure;
    // Only a status loadcheck gave by itself is its verdict on the streams.
    if (server.end == "exited")
        return "loadcheck" + which + format(" reported a failed check (status %d)", server.exit_status);
    if (server.end == "killed")
        return "loadcheck" + which + " was killed by " + signal_phrase(server.signal) + " before it reported";
    return "loadcheck" + which + " did not end by itself and was stopped" +
           (server.answer_to_term.empty() ? std::string() : " (it " + server.answer_to_term + ")") +
           ", so it reported nothing";
}

std::vector<std::size_t> round_order(std::size_t servers, int round) {
    std::vector<std::size_t> order(servers);
    for (std::size_t i = 0; i < servers; ++i) order[i] = i;
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    return order;
}

std::optional<std::size_t> invocation::baseline() const {
    for (std::size_t s = 0; s < servers.size(); ++s)
        if (servers[s].name == "baseline") return s;
    return std::nullopt;
}

bool invocation::single() const {
    if (runs != 1 || warmup != 0 || rounds.size() != 1) return false;
    for (std::size_t s = 1; s < servers.size(); ++s)
        if (servers[s].name != "baseline" && servers[s].name != "readonly") return false;
    return true;
}

std::vector<server_summary> summarize(const invocation& runs) {
    std::vector<server_summary> summary;
    const auto baseline = runs.baseline();
    for (std::size_t s = 0; s < runs.servers.size(); ++s) {
        server_summary out;
        out.name = runs.servers[s].name;
        for (const auto& round : runs.rounds) {
            if (out.label.empty()) out.label = round.runs[s].label;
            if (round.runs[s].clients_finished()) ++out.rounds_counted;
        }
        for (const stream_kind stream : STREAMS) {
            std::vector<double> walls, halves, cpus, ratios, slowest, waited, unread, rates, baseline_ratios,
                rate_ratios;
            for (const auto& round : runs.rounds) {
                const run_result& run = round.runs[s];
                const auto mine = figures_of(run, stream);
                if (!mine) continue;
                const double wall = *mine->median_wall_s;
                walls.push_back(wall);
                if (mine->median_cpu_s) cpus.push_back(*mine->median_cpu_s);
                if (mine->median_half_s) halves.push_back(*mine->median_half_s);
                if (mine->slowest_wall_s) slowest.push_back(*mine->slowest_wall_s);
                if (mine->most_waited_s) waited.push_back(*mine->most_waited_s);
                if (mine->most_unread_bytes) unread.push_back(*mine->most_unread_bytes);
                const auto rate = mine->slowest_mb_per_s;
                if (rate) rates.push_back(*rate);
                if (const auto first = figures_of(round.runs[0], stream); s > 0 && first) {
                    if (const auto r = ratio_of(wall, first->median_wall_s)) ratios.push_back(*r);
                    if (const auto r = ratio_of(rate, first->slowest_mb_per_s)) rate_ratios.push_back(*r);
                }
                if (baseline && s != *baseline)
                    if (const auto theirs = figures_of(round.runs[*baseline], stream))
                        if (const auto r = ratio_of(wall, theirs->median_wall_s))
                            baseline_ratios.push_back(*r);
            }
            stream_summary& st = stream == stream_kind::store ? out.store : out.lookup;
            st.wall_s = range_of(walls);
            st.half_s = range_of(halves);
            st.cpu_s = range_of(cpus);
            st.slowest_wall_s = range_of(slowest);
            st.waited_s = range_of(waited);
            st.unread_max_bytes = range_of(unread);
            st.mb_per_s = range_of(rates);
            st.ratio = range_of(ratios);
            st.within_noise = st.ratio && st.ratio->min < 1 && st.ratio->max > 1;
            st.baseline_ratio = range_of(baseline_ratios);
            st.mb_per_s_ratio = range_of(rate_ratios);
        }
        // The server's own figures, from every round in which it was measured and every client
        // finished (a cut-short run costs less and says nothing of the whole load).
        std::vector<double> cpu, startup, per_gb, rss, threads, cores;
        for (const auto& round : runs.rounds) {
            const run_result& run = round.runs[s];
            const server_figures f = server_figures_of(run);
            if (!f.measured || !run.clients_finished()) continue;
            cpu.push_back(f.cpu_s);
            startup.push_back(f.startup_cpu_s);
            if (f.cpu_s_per_gb) per_gb.push_back(*f.cpu_s_per_gb);
            rss.push_back(f.max_rss_mib);
            threads.push_back(f.max_threads);
            if (f.cores_busy) cores.push_back(*f.cores_busy);
        }
        out.server = {range_of(cpu), range_of(startup), range_of(per_gb),
                      range_of(rss), range_of(threads), range_of(cores)};
        for (const auto& round : runs.rounds)
            if (const std::string end = bad_end_of(round.runs[s]); !end.empty())
                out.bad_ends.push_back(format("round %d: ", round.number) + end);
        summary.push_back(std::move(out));
    }
    return summary;
}

outcome decide(const invocation& runs, bool checks_failed, const std::vector<std::string>& output_errors) {
    std::vector<std::string> problems;
    bool setup_failed = false;
    for (const auto& round : runs.rounds)
        for (std::size_t s = 0; s < round.runs.size(); ++s) {
            const run_result& run = round.runs[s];
            const std::string which =
                (runs.servers.size() > 1 ? " of " + runs.servers[s].name : std::string()) +
                (runs.rounds.size() > 1 ? format(" in round %d", round.number) : std::string());
            if (!run.set_up) {
                if (run.stopped) continue;  // said below, with what stopped it
                setup_failed = true;
                problems.push_back("the server" + which + " could not be set up");
                continue;
            }
            int missing = 0;
            for (const auto& c : run.clients) missing += c.end == client_end::finished ? 0 : 1;
            // A server that ended under its clients is why they did not finish: it leads.
            if (std::string ended = server_end_phrase(run); !ended.empty() && missing > 0)
                problems.push_back(
                    ended.insert(std::string_view("the server").size(), which) +
                    format(", and %d of %zu clients did not finish", missing, run.clients.size()));
            else if (missing > 0)
                problems.push_back(format("%d of %zu clients", missing, run.clients.size()) + which +
                                   " did not finish");
            // The clients' last writes returned, but that is not the server having read them.
            for (const auto& c : run.clients)
                if (c.end == client_end::finished && c.unread_at_end_bytes > 0)
                    problems.push_back(unread_at_end_phrase(c.unread_at_end_bytes, stream_name(c.stream)) +
                                       (run.clients.size() > 2 ? format(" %d", c.pair) : std::string()) +
                                       which);
            if (run.clients_finished() && server_at_fault(run.server))
                problems.push_back(server_fault(run.server, which));
        }
    for (const auto& error : output_errors) problems.push_back("cannot write " + error);

    outcome out;
    std::string text;
    if (!runs.stop_reason.empty()) {
        // Stopped: whatever ran, the invocation did not do what was asked.
        text = "stopped by " + runs.stop_reason;
        if (runs.flood_stopped)
            text += " while the flood's streams were made, before it began";
        else if (runs.rounds.empty() && runs.warmups_run > 0)
            text += " during the warm-up, before any counted round";
        else if (runs.rounds.empty())
            text += " before any run";
        else if (runs.rounds.size() < static_cast<std::size_t>(runs.runs))
            text += format(" after %zu of %d rounds", runs.rounds.size(), runs.runs);
        out.status = 1;
    } else if (runs.rounds.empty()) {
        text = "no round was run";
        out.status = 1;
    } else if (setup_failed) {
        out.status = 2;
    } else if (!problems.empty()) {
        out.status = 1;
    } else if (checks_failed) {
        text = "every client finished, but a check did not hold";
        out.status = 3;
    } else {
        text = runs.rounds.size() > 1 ? "every client of every round finished" : "every client finished";
    }
    for (const auto& problem : problems) text += (text.empty() ? "" : "; ") + problem;
    if (checks_failed && out.status != 3 && out.status != 0) text += "; a check did not hold";
    out.text = "result: " + text + format(" (status %d)", out.status);
    return out;
}

std::string render_comparison_tables(const invocation& runs, const std::vector<server_summary>& summary) {
    std::string text;
    for (const stream_kind stream : STREAMS) {
        text += format("\n%s (%s): median [min, max] over the rounds\n", stream_name(stream),
                       program_of(stream).program);
        std::vector<std::vector<std::string>> rows{{"", "rounds", "wall", "to 50 %", "clients' CPU"}};
        for (const auto& s : summary) {
            const stream_summary& st = s.of(stream);
            rows.push_back({s.name, std::to_string(st.wall_s ? st.wall_s->count : 0),
                            range_text(st.wall_s, " s"), range_text(st.half_s, " s"),
                            range_text(st.cpu_s, " s")});
        }
        text += aligned(rows, "  ");
        bool any_waited = false, any_rate = false;
        for (const auto& s : summary) {
            any_waited = any_waited || s.of(stream).waited_s.has_value();
            any_rate = any_rate || s.of(stream).mb_per_s.has_value();
        }
        if (any_waited || any_rate) {
            std::vector<std::vector<std::string>> more{{""}};
            if (any_rate) more.front().push_back("MB/s (slowest sender)");
            more.front().push_back("waited on the server");
            for (const auto& s : summary) {
                const stream_summary& st = s.of(stream);
                std::vector<std::string> row{s.name};
                if (any_rate) row.push_back(range_text(st.mb_per_s, ""));
                row.push_back(range_text(st.waited_s, " s"));
                more.push_back(std::move(row));
            }
            text += aligned(more, "  ");
        }
        for (std::size_t i = 1; i < summary.size(); ++i)
            text += "  " + summary[i].name + ": " +
                    ratio_words(summary[i], summary[0], summary[i].of(stream)) + "\n";
        if (runs.flood)
            for (std::size_t i = 1; i < summary.size(); ++i)
                if (const auto& r = summary[i].of(stream).mb_per_s_ratio)
                    text +=
                        format("  %s: %.3f times the rate of %s (median, %.3f to %.3f)\n",
                               summary[i].name.c_str(), r->median, summary[0].name.c_str(), r->min, r->max);
    }
    bool any_resources = false;
    for (const auto& s : summary) any_resources = any_resources || s.server.cpu_s.has_value();
    if (any_resources) {
        text += "\nthe server's own figures: median [min, max] over the rounds\n";
        std::vector<std::vector<std::string>> rows{
            {"", "CPU user+sys", "of it at start-up", "CPU s per GB", "peak resident", "cores busy"}};
        for (const auto& s : summary)
            rows.push_back({s.name, range_text(s.server.cpu_s, " s"),
                            range_text(s.server.startup_cpu_s, " s"), range_text(s.server.cpu_s_per_gb, " s"),
                            range_text(s.server.max_rss_mib, " MiB"), range_text(s.server.cores, "")});
        text += aligned(rows, "  ");
    }
    // A server without figures says why: how it ended.
    for (const auto& s : summary)
        for (const auto& end : s.bad_ends) text += "  " + s.name + ", " + end + "\n";
    return text;
}

std::string render_comparison_text(const invocation& runs, const std::vector<server_summary>& summary) {
    std::string text =
        format("loadrun comparison: %zu round%s", runs.rounds.size(), runs.rounds.size() == 1 ? "" : "s");
    if (runs.warmup > 0)
        text += format(" after %d warm-up round%s", runs.warmup, runs.warmup == 1 ? "" : "s");
    text +=
        runs.servers.size() > 1 ? ", the order of the servers alternating from round to round\n\n" : "\n\n";
    for (const auto& s : summary)
        text += s.name == s.label ? format("  %s\n", s.name.c_str())
                                  : format("  %-9s %s\n", s.name.c_str(), s.label.c_str());
    text += render_comparison_tables(runs, summary);
    // What loadcheck said in each round, wherever it was a server.
    std::string checked;
    for (const auto& round : runs.rounds)
        for (std::size_t s = 0; s < round.runs.size(); ++s) {
            const run_result& run = round.runs[s];
            if (run.server.kind != server_kind::loadcheck || !run.set_up) continue;
            std::string line = format("  round %d, %s: ", round.number, runs.servers[s].name.c_str());
            if (!run.loadcheck) {
                line += "no report";
            } else {
                const nlohmann::json& j = *run.loadcheck;
                std::uint64_t findings = 0;
                if (j.contains("finding_counts"))
                    for (const auto& [kind, count] : j["finding_counts"].items())
                        findings += count.get<std::uint64_t>();
                line += findings == 0 ? "no findings"
                                      : format("%llu finding%s", static_cast<unsigned long long>(findings),
                                               findings == 1 ? "" : "s");
                for (const char* stream : {"store", "lookup"})
                    for (const char* digest : {"xxh128", "sha256"})
                        if (j.contains(stream) && j[stream].contains(digest))
                            line += format("; %s %s %s", stream, digest,
                                           j[stream][digest].get<std::string>().c_str());
            }
            checked += line + "\n";
        }
    if (!checked.empty()) text += "\nloadcheck in every round\n" + checked;
    // Every run that did not count, with how its clients ended.
    std::string left_out;
    for (const auto& round : runs.rounds)
        for (std::size_t s = 0; s < round.runs.size(); ++s) {
            const run_result& run = round.runs[s];
            if (run.passed()) continue;
            left_out += format("  round %d, %s:", round.number, runs.servers[s].name.c_str());
            if (!run.set_up) {
                left_out += " not run: " + run.setup_error + "\n";
                continue;
            }
            left_out += "\n";
            const std::string ended = server_end_phrase(run);
            if (!ended.empty()) left_out += "    " + ended + "\n";
            for (const auto& c : run.clients)
                if (c.end != client_end::finished) {
                    // The server's end is said once above, not again before every client's cause.
                    std::string cause = c.diagnosis;
                    if (!ended.empty() && cause.starts_with(ended + "; ")) cause.erase(0, ended.size() + 2);
                    left_out += format("    %s %s: %s\n", c.program.c_str(), end_name(c.end), cause.c_str());
                }
            for (const auto& c : run.clients)
                if (c.end == client_end::finished && c.unread_at_end_bytes > 0)
                    left_out +=
                        "    " + unread_at_end_phrase(c.unread_at_end_bytes, stream_name(c.stream)) + "\n";
            if (run.clients_finished() && server_at_fault(run.server))
                left_out += "    every client finished, but " +
                            (run.server.kind == server_kind::loadcheck ? server_fault(run.server, "")
                                                                       : bad_end_of(run)) +
                            "\n";
        }
    if (!left_out.empty())
        text +=
            "\nrounds that did not pass (left out of the figures where a client did not finish)\n" + left_out;
    return text;
}

std::string render_markdown(const std::vector<server_summary>& summary, int rounds) {
    std::string text;
    for (const stream_kind stream : STREAMS) {
        text += format("### %s (%s), %d rounds\n\n", stream_name(stream), program_of(stream).program, rounds);
        text +=
            "| server | rounds | wall median (s) | min | max | to 50 % median (s) | clients' CPU median (s) "
            "| ratio "
            "to " +
            (summary.empty() ? std::string() : summary[0].name) + " |\n";
        text += "|---|---:|---:|---:|---:|---:|---:|---|\n";
        for (std::size_t i = 0; i < summary.size(); ++i) {
            const stream_summary& st = summary[i].of(stream);
            const auto cell = [](const std::optional<figure_range>& r, double figure_range::*field) {
                return r ? format("%.2f", (*r).*field) : std::string("-");
            };
            std::string ratio = i == 0 ? std::string("1") : std::string("-");
            // No figure at all: say why, where the figures would be.
            if (!st.wall_s && !summary[i].bad_ends.empty())
                ratio = "- (no round finished: see the server's end below)";
            if (i > 0 && st.ratio)
                ratio = format("%.3f [%.3f, %.3f]%s", st.ratio->median, st.ratio->min, st.ratio->max,
                               st.within_noise ? ", within the noise" : "");
            std::string label = summary[i].name + ": `" + summary[i].label + "`";
            text += format("| %s | %d | %s | %s | %s | %s | %s | %s |\n", label.c_str(),
                           st.wall_s ? st.wall_s->count : 0, cell(st.wall_s, &figure_range::median).c_str(),
                           cell(st.wall_s, &figure_range::min).c_str(),
                           cell(st.wall_s, &figure_range::max).c_str(),
                           cell(st.half_s, &figure_range::median).c_str(),
                           cell(st.cpu_s, &figure_range::median).c_str(), ratio.c_str());
        }
        text += "\n";
    }
    // The server's own figures, and how it ended where that went wrong.
    text += format("### the server's own figures, %d rounds\n\n", rounds);
    text +=
        "| server | CPU median (s) | CPU per GB median (s) | peak resident median (MiB) | store waited "
        "median "
        "(s) "
        "| lookup waited median (s) | server's end |\n";
    text += "|---|---:|---:|---:|---:|---:|---|\n";
    for (const auto& s : summary) {
        const auto cell = [](const std::optional<figure_range>& r) {
            return r ? format("%.2f", r->median) : std::string("-");
        };
        std::string end = "ended as it should in every round";
        if (!s.bad_ends.empty()) {
            end.clear();
            for (const auto& e : s.bad_ends) end += (end.empty() ? "" : "; ") + e;
        }
        // A cell holds no line break and no bar of its own.
        for (char& c : end)
            if (c == '|' || c == '\n') c = c == '|' ? '/' : ' ';
        text += format("| %s | %s | %s | %s | %s | %s | %s |\n", (s.name + ": `" + s.label + "`").c_str(),
                       cell(s.server.cpu_s).c_str(), cell(s.server.cpu_s_per_gb).c_str(),
                       cell(s.server.max_rss_mib).c_str(), cell(s.store.waited_s).c_str(),
                       cell(s.lookup.waited_s).c_str(), end.c_str());
    }
    text += "\n";
    return text;
}

nlohmann::json comparison_json(const invocation& rounds, const std::vector<server_summary>& summary) {
    nlohmann::json j;
    j["warmup"] = rounds.warmup;
    j["runs"] = rounds.runs;  // counted rounds asked for; "rounds" holds those that ran
    nlohmann::json all_rounds = nlohmann::json::array();
    for (const auto& round : rounds.rounds) {
        nlohmann::json servers = nlohmann::json::array();
        for (const auto& run : round.runs) servers.push_back(run_json(run));
        nlohmann::json ran = nlohmann::json::array();
        for (const std::size_t s : round.order) ran.push_back(rounds.servers[s].name);
        all_rounds.push_back({{"round", round.number}, {"order", ran}, {"servers", servers}});
    }
    j["rounds"] = all_rounds;
    nlohmann::json sums = nlohmann::json::array();
    for (const auto& s : summary) {
        nlohmann::json one{{"name", s.name}, {"label", s.label}, {"rounds_counted", s.rounds_counted}};
        for (const stream_kind stream : STREAMS) {
            const stream_summary& st = s.of(stream);
            nlohmann::json part{
                {"wall_s", range_json(st.wall_s)},     {"half_s", range_json(st.half_s)},
                {"cpu_s", range_json(st.cpu_s)},       {"slowest_wall_s", range_json(st.slowest_wall_s)},
                {"waited_s", range_json(st.waited_s)}, {"unread_max_bytes", range_json(st.unread_max_bytes)},
                {"mb_per_s", range_json(st.mb_per_s)}, {"baseline_ratio", range_json(st.baseline_ratio)}};
            if (&s != &summary.front()) {
                nlohmann::json ratio = range_json(st.ratio);
                if (!ratio.is_null()) ratio["within_noise"] = st.within_noise;
                part["ratio"] = ratio;
            }
            one[stream_name(stream)] = part;
        }
        one["server_ends"] = s.bad_ends;
        one["server"] = {{"cpu_s", range_json(s.server.cpu_s)},
                         {"cpu_s_per_gb", range_json(s.server.cpu_s_per_gb)},
                         {"startup_cpu_s", range_json(s.server.startup_cpu_s)},
                         {"max_rss_mib", range_json(s.server.max_rss_mib)},
                         // The same figure under the name it had before it said its unit (MiB).
                         {"max_rss_mb", range_json(s.server.max_rss_mib)},
                         {"max_threads", range_json(s.server.max_threads)},
                         {"cores", range_json(s.server.cores)}};
        sums.push_back(one);
    }
    j["summary"] = sums;
    return j;
}

std::string render_rounds_plot(const invocation& rounds, const std::vector<server_summary>& summary,
                               const std::string& png, const std::string& work_dir) {
    // One column per server and stream kind: the rounds as points, and a box from the fastest to
    // the slowest round with a bar at the median.
    const std::string points_path = work_dir + "/rounds.dat";
    const std::string boxes_path = work_dir + "/boxes.dat";
    const std::string failed_path = work_dir + "/failed.dat";
    std::ofstream points(points_path), boxes(boxes_path), failed(failed_path);
    bool any_failed = false;
    std::string tics;
    int column = 0;
    for (std::size_t s = 0; s < summary.size(); ++s)
        for (const stream_kind stream : STREAMS) {
            ++column;
            for (const auto& round : rounds.rounds) {
                if (const auto f = figures_of(round.runs[s], stream))
                    points << format("%d %.6f %d\n", column, *f->median_wall_s,
                                     stream == stream_kind::store ? 1 : 2);
                // A round whose server ended badly has no wall time to show: a cross on the axis.
                if (!bad_end_of(round.runs[s]).empty()) {
                    failed << format("%d 0\n", column);
                    any_failed = true;
                }
            }
            if (const auto& r = summary[s].of(stream).wall_s)
                boxes << format("%d %.6f %.6f %.6f %.6f %.6f\n", column, r->min, r->min, r->max, r->max,
                                r->median);
            tics += format("%s\"%s\\n%s\" %d", tics.empty() ? "" : ", ",
                           gnuplot_escaped(summary[s].name).c_str(), stream_name(stream), column);
        }
    points.close();
    boxes.close();
    failed.close();
    if (!points || !boxes || !failed) return "cannot write the plot's data in " + work_dir;
    if (column == 0) return "nothing to plot";
    // Under it, a stacked bar per server and round of what the server's threads did while its
    // clients waited, in the rounds where that was measured.
    std::vector<std::pair<std::string, const server_activity*>> activities;
    for (std::size_t s = 0; s < summary.size(); ++s)
        for (const auto& round : rounds.rounds)
            if (s < round.runs.size() && round.runs[s].server.activity.measured)
                activities.emplace_back(format("%s, round %d", summary[s].name.c_str(), round.number),
                                        &round.runs[s].server.activity);
    const activity_bars bars = activity_bar_data(activities);
    const std::string bars_path = work_dir + "/activity.dat";
    if (bars.columns > 0) {
        std::ofstream out(bars_path);
        out << bars.data;
        out.close();
        if (!out) return "cannot write " + bars_path;
    }
    const std::string script_path = work_dir + "/rounds.gp";
    std::ofstream script(script_path);
    script << plot_terminal(plot_format(png), 1000, bars.columns > 0 ? 960 : 560)
           << "set termoption noenhanced\n"
           << "set output \"" << gnuplot_escaped(png) << "\"\n"
           << (bars.columns > 0 ? "set multiplot layout 2,1\n" : "")
           << "set title \"Wall time of the clients, every round (" << rounds.rounds.size() << " rounds)"
           << (any_failed ? "; a red cross for each round in which the server ended badly" : "") << "\"\n"
           << "set ylabel \"seconds\"\nset yrange [0:*]\nset grid ytics\nset key off\nset bmargin 5\n"
           << format("set xrange [0.3:%d.7]\n", column) << "set xtics (" << tics << ")\n"
           << "set boxwidth 0.4\nset style fill empty\n"
           << "plot \"" << gnuplot_escaped(boxes_path)
           << "\" using 1:2:3:4:5 with candlesticks lc rgb \"gray40\" lw 1.5 whiskerbars, \\\n"
           << "  \"\" using 1:6:6:6:6 with candlesticks lc rgb \"black\" lw 2, \\\n"
           << "  \"" << gnuplot_escaped(points_path) << "\" using 1:2:3 with points pt 7 ps 1.2 lc variable";
    if (any_failed)
        script << ", \\\n  \"" << gnuplot_escaped(failed_path)
               << "\" using 1:2 with points pt 2 ps 2.5 lw 2 lc rgb \"red\"";
    script << "\n";
    if (bars.columns > 0)
        script << "set title \"What the server's threads did while its clients waited, every round\"\n"
               << "unset xtics\nset xtics rotate by -30\nset xrange [*:*]\nset bmargin 7\n"
               << "set ylabel \"percent of thread-samples\"\nset yrange [0:100]\n"
               << "set style data histograms\nset style histogram rowstacked\nset style fill solid 0.8 "
                  "border -1\n"
               << "set boxwidth 0.5\nset key outside right top\n"
               << format("plot for [i=2:%d] \"%s\" using i:xtic(1) title columnheader(i)\n", bars.columns + 1,
                         gnuplot_escaped(bars_path).c_str())
               << "unset multiplot\n";
    script.close();
    if (!script) return "cannot write " + script_path;
    return run_to_end({"gnuplot", script_path}, work_dir);
}

}  // namespace loadrun
