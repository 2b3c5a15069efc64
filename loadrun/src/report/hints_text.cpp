#include "report/hints_text.hpp"

#include "model/invocation.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// "  - (87 % of the waiting) many system calls: ... [many_syscalls]"; a hint that explains none
// of it (the clients did not wait, or memory) or a saved one that did not say, without.
std::string hint_line(const hint& h) {
    const std::string share =
        h.explains && *h.explains > 0 ? "(" + percent_text(*h.explains) + " of the waiting) " : "";
    return "  - " + share + h.text + " [" + h.id + "]\n";
}

}  // namespace

std::string hints_text(const std::vector<hint>& hints, const std::string& note) {
    if (hints.empty()) return {};
    std::string text = note.empty() ? "hints\n" : "hints (" + note + ")\n";
    for (const auto& h : hints) text += hint_line(h);
    return text;
}

std::string other_runs_hints_text(const invocation& runs) {
    std::string text;
    for (std::size_t r = 0; r < runs.rounds.size(); ++r)
        for (std::size_t s = 0; s < runs.rounds[r].runs.size(); ++s) {
            if (r == 0 && s == 0) continue;
            const std::vector<hint> hints = hints_of_run(runs, r, s);
            if (hints.empty()) continue;
            text += format("hints, round %d, %s\n", runs.rounds[r].number, runs.servers[s].name.c_str());
            for (const auto& h : hints) text += hint_line(h);
        }
    return text;
}

}  // namespace loadrun
