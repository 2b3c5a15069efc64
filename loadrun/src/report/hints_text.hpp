// The hints in the report.
#pragma once

#include <string>
#include <vector>

#include "figures/hints.hpp"

namespace loadrun {

// "hints\n  - text [id]\n"; empty without hints. A note says where they come from when they
// were not made here: "hints (as saved in a version-1 report)".
std::string hints_text(const std::vector<hint>& hints, const std::string& note = {});
// For a comparison: the hints of every server and round but the first server's first round (the
// invocation's own, above them), each under "hints, round R, NAME"; empty when none has any.
std::string other_runs_hints_text(const invocation& runs);

}  // namespace loadrun
