#include "figures/compare.hpp"

#include "figures/activity_shares.hpp"
#include "figures/figure_list.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "model/server_end.hpp"
#include "model/status.hpp"
#include "util/text.hpp"

namespace loadrun {

// A round's figures of one run for one stream kind, only from a run whose every client finished.
std::optional<stream_figures> figures_of(const run_result& run, stream_kind stream) {
    if (!run.clients_finished()) return std::nullopt;
    stream_figures f = stream_figures_of(run, stream);
    // All clients may have finished without a wall time for this stream; the round then gives no
    // figures for it.
    if (!f.median_wall_s) return std::nullopt;
    return f;
}

// How the server of a run ended, when that is why the run did not count or did not pass; empty
// when it ended as it should.
std::string bad_end_of(const run_result& run) {
    // The tests go from the earliest failure to the latest: set-up, then an end under the clients,
    // then a failure recorded for the server. A run stopped during set-up is no fault of the
    // server, so it gives an empty text.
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

// Covers a server that did nothing wrong but had to be told to end. It asks bad_end_of first, so a
// run never has both texts.
std::string stopped_end_of(const run_result& run) {
    const server_result& s = run.server;
    if (!run.set_up || s.answer_to_term.empty() || !bad_end_of(run).empty()) return {};
    const std::string why = run.stopped ? "the run was stopped by " + run.stop_reason
                                        : std::string("still running when the clients had ended");
    return why + "; loadrun sent it SIGTERM, and it " + s.answer_to_term;
}

ratio_call call_of(const stream_summary& s) {
    if (!s.ratio) return ratio_call::none;
    if (s.ratio_of_medians) return ratio_call::unpaired;
    const figure_range& r = *s.ratio;
    if (r.count < 2) return ratio_call::one_round;
    if (s.within_noise) return ratio_call::within_noise;
    return r.median > 1 ? ratio_call::slower : r.median < 1 ? ratio_call::faster : ratio_call::as_fast;
}

const char* ratio_call_name(ratio_call call) {
    switch (call) {
        case ratio_call::one_round:
            return "one_round";
        case ratio_call::unpaired:
            return "unpaired";
        case ratio_call::within_noise:
            return "within_noise";
        case ratio_call::slower:
            return "slower";
        case ratio_call::faster:
            return "faster";
        case ratio_call::as_fast:
            return "as_fast";
        case ratio_call::none:
            break;
    }
    return "";
}

namespace {

// "round 2", "rounds 1, 3".
std::string rounds_phrase(const std::vector<int>& numbers) {
    std::string text = numbers.size() == 1 ? "round " : "rounds ";
    for (std::size_t i = 0; i < numbers.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(numbers[i]);
    return text;
}

}  // namespace

// For loadcheck the verdict is its own report on the streams; any other server is judged by its
// failed flag.
bool server_at_fault(const server_result& server) {
    if (server.kind == server_kind::loadcheck) return !server.loadcheck_passed();
    return server.failed;
}

// `which` is put straight after the noun, so it must be empty or begin with a space, as in " of a
// in round 2".
std::string server_fault(const server_result& server, const std::string& which) {
    if (server.kind != server_kind::loadcheck) return "the server" + which + " failed: " + server.failure;
    // Only a status loadcheck gave by itself is its verdict on the streams.
    if (server.end == server_end_kind::exited)
        return "loadcheck" + which + format(" reported a failed check (status %d)", server.exit_status);
    if (server.end == server_end_kind::killed)
        return "loadcheck" + which + " was killed by " + signal_phrase(server.signal) + " before it reported";
    return "loadcheck" + which + " did not end by itself and was stopped" +
           (server.answer_to_term.empty() ? std::string() : " (it " + server.answer_to_term + ")") +
           ", so it reported nothing";
}

namespace {

// A round's figures of one run for one stream kind as its clients left them, finished or not:
// the figures of a failed run, of the clients of that stream that connected (one that never did
// measured nothing of the server).
std::optional<stream_figures> failed_figures_of(const run_result& run, stream_kind stream) {
    if (!run.set_up) return std::nullopt;
    const auto unconnected = [stream](const client_result& c) { return c.stream == stream && !c.connect_s; };
    std::optional<run_result> connected;
    if (std::any_of(run.clients.begin(), run.clients.end(), unconnected)) {
        connected = run;
        std::erase_if(connected->clients, unconnected);
    }
    stream_figures f = stream_figures_of(connected ? *connected : run, stream);
    // Its pointer is into the copy, which goes: the figures are what is kept.
    f.most_waited = nullptr;
    if (f.clients == 0 || !f.median_wall_s) return std::nullopt;
    return f;
}

// The server's figures over its rounds: the rounds that counted (every client finished), or,
// with `failed`, every round it was set up for, for the figures of a server none of whose runs
// counted. Ratios are only ever of rounds that counted.
void add_figures(const invocation& runs, std::size_t s, bool failed, server_summary& out) {
    const std::size_t reference = runs.reference_of();
    const auto baseline = runs.baseline_of(s);
    const bool beside_reference =
        !failed && s != reference && runs.servers[s].group == runs.servers[reference].group;
    const auto figures = [failed](const run_result& run, stream_kind stream) {
        return failed ? failed_figures_of(run, stream) : figures_of(run, stream);
    };
    for (const stream_kind stream : STREAMS) {
        // Each stream figure of the figure list, a value a round; the ratios apart.
        std::map<const figure_row*, std::vector<double>> of_rounds;
        std::vector<double> ratios, baseline_ratios, rate_ratios;
        for (const auto& round : runs.rounds) {
            const run_result& run = round.runs[s];
            const auto mine = figures(run, stream);
            if (!mine) continue;
            for (const figure_row& row : figure_rows())
                if (row.of_round)
                    if (const std::optional<double> value = (*mine).*row.of_round)
                        of_rounds[&row].push_back(*value);
            const double wall = *mine->median_wall_s;
            const auto rate = mine->slowest_mb_per_s;
            if (failed) continue;
            if (const auto first = figures_of(round.runs[reference], stream); beside_reference && first) {
                if (const auto r = ratio_of(wall, first->median_wall_s)) ratios.push_back(*r);
                if (const auto r = ratio_of(rate, first->slowest_mb_per_s)) rate_ratios.push_back(*r);
            }
            if (baseline && s != *baseline)
                if (const auto theirs = figures_of(round.runs[*baseline], stream))
                    if (const auto r = ratio_of(wall, theirs->median_wall_s)) baseline_ratios.push_back(*r);
        }
        stream_summary& st = stream == stream_kind::store ? out.store : out.lookup;
        for (const figure_row& row : figure_rows())
            if (row.of_round) st.*row.of_stream = range_of(of_rounds[&row]);
        st.ratio = range_of(ratios);
        st.within_noise = st.ratio && st.ratio->min < 1 && st.ratio->max > 1;
        st.call = call_of(st);
        st.baseline_ratio = range_of(baseline_ratios);
        st.mb_per_s_ratio = range_of(rate_ratios);
    }
    // The server's own figures, from every round in which it was measured and every client
    // finished (a cut-short run costs less and says nothing of the whole load), or, of a server
    // whose every run failed, from every round in which it was measured.
    std::vector<std::pair<const run_result*, server_figures>> counted;
    // Activity shares over the same rounds, a name missing from a measured round as 0.
    std::vector<const server_activity*> measured;
    for (const auto& round : runs.rounds) {
        const run_result& run = round.runs[s];
        const std::optional<server_figures> f = server_figures_of(run);
        if (!f || !(failed ? run.set_up : run.clients_finished())) continue;
        counted.emplace_back(&run, *f);
        if (run.server.activity.measured) measured.push_back(&run.server.activity);
    }
    out.server.figures = server_ranges_of(counted);
    out.server.activity_rounds = static_cast<int>(measured.size());
    // Each round's share of every name, added up in one walk of its list: a saved round may hold
    // any number of names.
    std::map<std::string, std::vector<double>> by_name;
    for (std::size_t m = 0; m < measured.size(); ++m) {
        const std::int64_t all = activity_samples_of(*measured[m]);
        for (const auto& share : measured[m]->while_waiting) {
            auto& shares = by_name[share.what];
            shares.resize(measured.size(), 0.0);
            shares[m] += activity_share_of(share, all);
        }
    }
    for (const auto& [name, shares] : by_name)
        if (auto r = range_of(shares)) out.server.activity_share.emplace(name, *r);
}

}  // namespace

std::vector<server_summary> summarize(const invocation& runs) {
    std::vector<server_summary> summary;
    const std::size_t reference = runs.reference_of();
    for (std::size_t s = 0; s < runs.servers.size(); ++s) {
        server_summary out;
        out.name = runs.servers[s].name;
        bool set_up = false;
        for (const auto& round : runs.rounds) {
            if (out.command.empty()) out.command = round.runs[s].label;
            if (round.runs[s].clients_finished()) ++out.rounds_counted;
            set_up = set_up || round.runs[s].set_up;
        }
        add_figures(runs, s, false, out);
        // None of its runs counted: what they measured all the same, for its checks and --sort.
        if (out.rounds_counted == 0 && set_up) {
            server_summary failed;
            failed.name = out.name;
            failed.command = out.command;
            add_figures(runs, s, true, failed);
            out.of_failed_runs.push_back(std::move(failed));
        }
        std::vector<std::pair<std::string, std::vector<int>>> stopped;  // each answer, and its rounds
        std::unordered_map<std::string, std::size_t> stopped_at;        // an answer's place there
        for (const auto& round : runs.rounds) {
            const run_result& run = round.runs[s];
            if (const std::string end = bad_end_of(run); !end.empty()) {
                out.bad_ends.push_back(format("round %d: ", round.number) + end);
            } else if (const std::string answer = stopped_end_of(run); !answer.empty()) {
                const auto [at, added] = stopped_at.try_emplace(answer, stopped.size());
                if (added) stopped.push_back({answer, {}});
                stopped[at->second].second.push_back(round.number);
            } else if (run.set_up && run.server.kind == server_kind::external) {
                out.external = true;
            } else if (run.set_up) {
                ++out.ended_by_itself;
            }
        }
        for (const auto& [answer, numbers] : stopped)
            out.stopped_ends.push_back(rounds_phrase(numbers) + ": " + answer);
        summary.push_back(std::move(out));
    }
    // A server of another invocation than the reference's: the ratio of the medians, one figure.
    for (std::size_t s = 0; s < summary.size(); ++s) {
        if (s == reference || runs.servers[s].group == runs.servers[reference].group) continue;
        for (const stream_kind stream : STREAMS) {
            stream_summary& mine = stream == stream_kind::store ? summary[s].store : summary[s].lookup;
            const stream_summary& theirs = summary[reference].of(stream);
            const auto median = [](const std::optional<figure_range>& r) {
                return r ? std::optional<double>(r->median) : std::nullopt;
            };
            mine.ratio_of_medians = true;
            if (const auto r = ratio_of(median(mine.wall_s), median(theirs.wall_s)))
                mine.ratio = range_of({*r});
            if (const auto r = ratio_of(median(mine.mb_per_s), median(theirs.mb_per_s)))
                mine.mb_per_s_ratio = range_of({*r});
            mine.call = call_of(mine);
        }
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
    // Not a fault of the run's figures, but never silent: processes it left had to be killed.
    for (const auto& round : runs.rounds)
        for (std::size_t s = 0; s < round.runs.size(); ++s)
            if (const std::size_t left = round.runs[s].server.killed_at_end.size(); left > 0)
                text +=
                    (text.empty() ? "" : "; ") +
                    format("the server%s left %zu process%s running, killed at the end",
                           ((runs.servers.size() > 1 ? " of " + runs.servers[s].name : std::string()) +
                            (runs.rounds.size() > 1 ? format(" in round %d", round.number) : std::string()))
                               .c_str(),
                           left, left == 1 ? "" : "es");
    if (checks_failed && out.status != 3 && out.status != 0) text += "; a check did not hold";
    out.said = text;
    out.text = result_line(out.said, out.status);
    return out;
}

// For example "result: every client finished (status 0)".
std::string result_line(const std::string& said, int status) {
    return "result: " + said + format(" (status %d)", status);
}

}  // namespace loadrun
