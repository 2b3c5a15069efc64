// The outcome of the checks in the report and the JSON.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/checks.hpp"

namespace loadrun {

// "checks: 1 of 2 held" and a line per check: ✓ or ✗, the check as given, the value seen with
// its unit (or that it was not measured, and why it may not have been). Empty for no checks.
std::string render_checks_text(const std::vector<check_result>& results);

// [{"check": text as given, "value": number or null, "passed": bool}, ...]
nlohmann::json checks_json(const std::vector<check_result>& results);

}  // namespace loadrun
