// The text of a comparison over rounds: the tables and every run that did not pass.

#include <cmath>

#include "figures/compare.hpp"
#include "figures/figure_list.hpp"
#include "model/server_end.hpp"
#include "model/status.hpp"
#include "report/figure_text.hpp"
#include "report/grade.hpp"
#include "report/report.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// How far apart two wall times are, as a share of the reference's: "0.04 %", "12 %".
std::string apart_text(double ratio) {
    // The sign is dropped, so ratios of 0.88 and 1.12 both read "12 %"; the caller's words or the
    // ratio beside it tell the direction. Decimals shrink as the difference grows: 1.0004 gives
    // "0.04 %", 1.034 gives "3.4 %". The steps are chosen before rounding, so 0.996 still takes
    // two decimals and prints "1.00 %".
    const double percent = std::fabs(ratio - 1) * 100;
    if (percent < 1) return format("%.2f %%", percent);
    return percent < 10 ? format("%.1f %%", percent) : format("%.0f %%", percent);
}

// "slower", "faster", or the noise, in words; where the rounds cannot tell, the difference alone.
std::string ratio_words(const server_summary& server, const server_summary& reference,
                        const stream_summary& s) {
    // Without a ratio there is nothing to call; which reason is given depends on whether the ratio
    // was to be taken between medians or round by round.
    if (!s.ratio) return s.ratio_of_medians ? "no median of both" : "no round in which both finished";
    const figure_range& r = *s.ratio;
    const char* name = reference.name.c_str();
    // The two calls that cannot separate a difference from noise return here, without a verdict.
    // Every other call goes on to the sentence with the median and its range.
    switch (s.call) {
        case ratio_call::unpaired:
            return format(
                "%.3f times the median wall time of %s, %s apart, from another invocation: no "
                "rounds interleaved, so nothing tells it from the noise",
                r.median, name, apart_text(r.median).c_str());
        case ratio_call::one_round:
            // Four decimals here against three elsewhere, so that a small gap still shows: 1.0004
            // would read 1.000 with three.
            return format("%s apart, one round: run `--runs 5` to tell (%.4f times the wall time of %s)",
                          apart_text(r.median).c_str(), r.median, name);
        default:
            break;
    }
    // The part shared by the remaining calls; the verdict is appended after the colon. The range
    // is that of the ratios, not of the wall times.
    std::string text =
        format("%.3f times the wall time of %s (median of %d rounds, %.3f to %.3f): ", r.median, name,
               r.count, r.min, r.max);
    if (s.call == ratio_call::within_noise)
        return text + "the difference is within the noise of this machine";
    // A call that is neither slower, faster nor within the noise ends up as "is as fast", so a new
    // ratio_call value would read that way until it gets its own case.
    return text + server.name +
           (s.call == ratio_call::slower   ? " is slower"
            : s.call == ratio_call::faster ? " is faster"
                                           : " is as fast");
}

}  // namespace

// Builds the part below the title: for each stream a main table, an optional second one for rates
// and waits, and the lines against the reference; then the servers' own figures and their notable
// ends. The rows follow the order of `summary`, and `runs` gives only the number of rounds, the
// reference and whether it was a flood.
std::string render_comparison_tables(const invocation& runs, const std::vector<server_summary>& summary) {
    std::string text;
    const bool rounds = runs.rounds.size() > 1;
    const std::size_t reference = runs.reference_of();
    for (const stream_kind stream : STREAMS) {
        text += format("\n%s (%s)%s\n", stream_name(stream), program_of(stream).program,
                       rounds ? ": median [min, max] over the rounds" : "");
        const std::vector<figure> columns = figures_in(IN_STREAM_TABLE, stream);
        const std::vector<figure> waits = figures_in(IN_STREAM_WAITS, stream);
        // The header's first cell is blank because the server names stand below it. The header and
        // the rows both walk `columns`, so each cell lands under its own heading.
        std::vector<std::vector<std::string>> rows{{"", "rounds"}};
        for (const figure& f : columns) rows.front().emplace_back(f.row->heading);
        for (const auto& s : summary) {
            const stream_summary& st = s.of(stream);
            // The count is that of the values behind the wall time, not of the rounds run: a
            // server with no wall time at all shows 0.
            std::vector<std::string> row{s.name, std::to_string(st.wall_s ? st.wall_s->count : 0)};
            for (const figure& f : columns) row.push_back(range_text(f, s));
            rows.push_back(std::move(row));
        }
        text += aligned_columns(rows, "  ");
        // Looks through every server before the second table is laid out, since one server with a
        // value is enough to give all of them the column.
        bool any_waited = false, any_rate = false;
        for (const auto& s : summary) {
            for (const figure& f : waits) any_waited = any_waited || f.range(s).has_value();
            any_rate = any_rate || s.of(stream).mb_per_s.has_value();
        }
        if (any_waited || any_rate) {
            // The rate columns appear only when some server has a rate, while all the wait columns
            // appear once the table is shown, even if only a rate brought it about.
            std::vector<std::vector<std::string>> more{{""}};
            if (any_rate) more.front().insert(more.front().end(), {"MB/s together", "MB/s (slowest sender)"});
            for (const figure& f : waits) more.front().emplace_back(f.row->heading);
            for (const auto& s : summary) {
                const stream_summary& st = s.of(stream);
                std::vector<std::string> row{s.name};
                // The same condition as for the header: adding these two cells on one side only
                // would shift every wait under the wrong heading.
                if (any_rate)
                    row.insert(row.end(),
                               {range_text(st.together_mb_per_s, ""), range_text(st.mb_per_s, "")});
                for (const figure& f : waits) row.push_back(range_text(f, s));
                more.push_back(std::move(row));
            }
            text += aligned_columns(more, "  ");
        }
        // One line per server other than the reference, and none when the reference's index lies
        // outside the summary.
        for (std::size_t i = 0; i < summary.size(); ++i)
            if (i != reference && reference < summary.size())
                text += "  " + summary[i].name + " against " + summary[reference].name + ": " +
                        ratio_words(summary[i], summary[reference], summary[i].of(stream)) + "\n";
        // A flood also compares rates, where a ratio above 1 means faster, the reverse of the wall
        // time's. A single round gives the bare ratio, as its range would only repeat it.
        if (runs.flood)
            for (std::size_t i = 0; i < summary.size(); ++i)
                if (const auto& r = summary[i].of(stream).mb_per_s_ratio; r && i != reference)
                    text += r->count < 2
                                ? format("  %s: %.3f times the rate of %s\n", summary[i].name.c_str(),
                                         r->median, summary[reference].name.c_str())
                                : format("  %s: %.3f times the rate of %s (median, %.3f to %.3f)\n",
                                         summary[i].name.c_str(), r->median, summary[reference].name.c_str(),
                                         r->min, r->max);
    }
    // Any server measured in a counted round.
    bool any_resources = false;
    for (const auto& s : summary) any_resources = any_resources || !s.server.figures.empty();
    if (any_resources) {
        text += rounds ? "\nthe server's own figures: median [min, max] over the rounds\n"
                       : "\nthe server's own figures\n";
        text += aligned_columns(servers_table_cells(summary, IN_SERVERS_TABLE, ""), "  ");
    }
    // How a server ended where it did not end by itself: why it has no figures, or how it answered
    // when loadrun stopped it.
    for (const auto& s : summary)
        for (const auto* ends : {&s.bad_ends, &s.stopped_ends})
            for (const auto& end : *ends) text += "  " + s.name + ", " + end + "\n";
    return text;
}

std::string render_comparison_text(const invocation& runs, const std::vector<server_summary>& summary) {
    std::string text = runs.rounds.size() == 1 ? std::string("loadrun comparison: one round")
                                               : format("loadrun comparison: %zu rounds", runs.rounds.size());
    if (runs.warmup > 0)
        text += format(" after %d warm-up round%s", runs.warmup, runs.warmup == 1 ? "" : "s");
    // Stays true only while all servers share the first one's group; it decides below whether the
    // rounds may be described as alternating.
    bool one_invocation = true;
    for (const auto& server : runs.servers)
        one_invocation = one_invocation && server.group == runs.servers[0].group;
    if (runs.rounds.size() == 1) text += ", so every figure is that round's own and none has a spread";
    if (runs.servers.size() > 1 && runs.rounds.size() > 1)
        text += one_invocation
                    ? ", the order of the servers alternating from round to round"
                    : "; the servers of separate invocations side by side, their rounds not interleaved";
    text += "\n\n";
    // A server named by its command is printed once; otherwise the name is padded to nine
    // characters so that the commands line up.
    for (const auto& s : summary)
        text += s.name == s.command ? format("  %s\n", s.name.c_str())
                                    : format("  %-9s %s\n", s.name.c_str(), s.command.c_str());
    text += render_comparison_tables(runs, summary);
    // What loadcheck said in each round, wherever it was a server.
    std::string checked;
    // A round's runs are in the order of `runs.servers`, so one index serves both, here and in the
    // loop over the runs left out.
    for (const auto& round : runs.rounds)
        for (std::size_t s = 0; s < round.runs.size(); ++s) {
            const run_result& run = round.runs[s];
            if (run.server.kind != server_kind::loadcheck || !run.set_up) continue;
            std::string line = format("  round %d, %s: ", round.number, runs.servers[s].name.c_str());
            // A missing report is said as such, so that it is not mistaken for a report without
            // findings.
            if (!run.loadcheck) {
                line += "no report";
            } else {
                // A saved report's loadcheck object is anyone's: a count that is no count, or a
                // digest that is no text, is left out rather than read.
                const nlohmann::json& j = *run.loadcheck;
                std::uint64_t findings = 0;
                // Adds up the counts of all kinds: {"a": 2, "b": 1} gives "3 findings". Negative
                // numbers, fractions and text are skipped.
                if (const auto counts = j.find("finding_counts"); counts != j.end() && counts->is_object())
                    for (const auto& count : *counts)
                        if (count.is_number_unsigned()) findings += count.get<std::uint64_t>();
                line += findings == 0 ? "no findings"
                                      : format("%llu finding%s", static_cast<unsigned long long>(findings),
                                               findings == 1 ? "" : "s");
                // Each level is checked before it is read, because operator[] on a const json
                // object must not be given an absent key.
                for (const char* stream : {"store", "lookup"})
                    for (const char* digest : {"xxh128", "sha256"})
                        if (j.contains(stream) && j[stream].contains(digest) && j[stream][digest].is_string())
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
            // A run that was never set up has only its setup error to tell, so the lines on the
            // server's end and the clients are skipped.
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
                    // Drops the server's end and the "; " after it, hence the 2: "E; reset"
                    // becomes "reset" when `ended` is "E". An empty `ended` is ruled out first, or
                    // a cause that itself began with "; " would lose those characters.
                    if (!ended.empty() && cause.starts_with(ended + "; ")) cause.erase(0, ended.size() + 2);
                    left_out += format("    %s %s: %s\n", c.program.c_str(), end_name(c.end), cause.c_str());
                }
            // A second pass, so that the clients that finished with bytes left unread come after
            // all those that did not finish.
            for (const auto& c : run.clients)
                if (c.end == client_end::finished && c.unread_at_end_bytes > 0)
                    left_out +=
                        "    " + unread_at_end_phrase(c.unread_at_end_bytes, stream_name(c.stream)) + "\n";
            // With every client finished, the lines above name no failed client, so the server's
            // fault is given as the reason the run did not pass.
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

}  // namespace loadrun
