// The hints in the report and the JSON.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/hints.hpp"

namespace loadrun {

nlohmann::json hints_json(const std::vector<hint>& hints);
// "hints\n  - text (id)\n"; empty without hints.
std::string hints_text(const std::vector<hint>& hints);

}  // namespace loadrun
