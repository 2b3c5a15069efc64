/*
 * Turns hints into report lines through one phrase builder, so the invocation's own list and those
 * of the other runs read alike. The other runs are first gathered with their labels, then written
 * in that order.
 */
#include "report/hints_text.hpp"

#include "model/invocation.hpp"
#include "util/text.hpp"

namespace loadrun {

std::string hint_phrase(const hint& h) {
    // The optional is tested before it is read.
    const std::string share =
        h.explains && *h.explains > 0 ? "(" + percent_text(*h.explains) + " of the waiting) " : "";
    return share + h.text + " [" + h.id + "]";
}

namespace {

std::string hint_line(const hint& h) { return "  - " + hint_phrase(h) + "\n"; }

}  // namespace

std::string hints_text(const std::vector<hint>& hints, const std::string& note) {
    if (hints.empty()) return {};
    std::string text = note.empty() ? "hints\n" : "hints (" + note + ")\n";
    for (const auto& h : hints) text += hint_line(h);
    return text;
}

std::vector<run_hints> other_runs_hints(const invocation& runs) {
    std::vector<run_hints> out;
    // One index serves the round's runs and the servers, so it stops at the shorter of the two.
    for (std::size_t r = 0; r < runs.rounds.size(); ++r)
        for (std::size_t s = 0; s < runs.rounds[r].runs.size() && s < runs.servers.size(); ++s) {
            // Two rounds of two servers leave (0,1), (1,0) and (1,1): the first server's later
            // rounds stay in.
            if (r == 0 && s == 0) continue;
            std::vector<hint> hints = hints_of_run(runs, r, s);
            if (hints.empty()) continue;
            out.push_back({format("round %d, %s", runs.rounds[r].number, runs.servers[s].name.c_str()),
                           std::move(hints)});
        }
    return out;
}

std::string other_runs_hints_text(const invocation& runs) {
    std::string text;
    for (const run_hints& run : other_runs_hints(runs)) {
        text += "hints, " + run.where + "\n";
        for (const auto& h : run.hints) text += hint_line(h);
    }
    return text;
}

}  // namespace loadrun
