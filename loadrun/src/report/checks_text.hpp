// The outcome of the checks in the report.
#pragma once

#include <string>
#include <vector>

#include "figures/checks.hpp"

namespace loadrun {

// "checks: 1 of 2 held" and a line per check: ✓ or ✗, the check as given, the value seen with
// its unit (or that it was not measured, and why it may not have been). Empty for no checks.
std::string render_checks_text(const std::vector<check_result>& results);

// The value a check saw with its unit, or that it was not measured and why it may not have been.
std::string check_value_text(const check_result& result);

}  // namespace loadrun
