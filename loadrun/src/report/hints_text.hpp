// The hints in the report.
#pragma once

#include <string>
#include <vector>

#include "figures/hints.hpp"

namespace loadrun {

// "hints\n  - text [id]\n"; empty without hints. A note says where they come from when they
// were not made here: "hints (as saved in a version-1 report)".
std::string hints_text(const std::vector<hint>& hints, const std::string& note = {});
// One hint as the report lists it: "(87 % of the waiting) many system calls: ... [many_syscalls]";
// a hint that explains none of the waiting (the clients did not wait, or memory), or a saved one
// that did not say, without the share.
std::string hint_phrase(const hint& h);
// For a comparison: the hints of every server and round but the first server's first round (the
// invocation's own), each run's with where the report says they come from ("round 2, NAME"), in
// the report's order; runs without any left out.
struct run_hints {
    std::string where;
    std::vector<hint> hints;
};
std::vector<run_hints> other_runs_hints(const invocation& runs);
// Those as the text gives them, each run's under "hints, round R, NAME"; empty when none has any.
std::string other_runs_hints_text(const invocation& runs);

}  // namespace loadrun
