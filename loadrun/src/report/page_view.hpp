// What the HTML page shows beside the JSON report it carries: every figure and sentence as the
// text report writes it (the same units, the same decimals, the same words), the series its charts
// draw where they are not the document's own samples, and the unit and decimals of each chart. The
// page's script only lays these out and draws them: it computes no figure of its own.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "figures/compare.hpp"
#include "model/invocation.hpp"
#include "report/report.hpp"

namespace loadrun {

// {"single": bool, "rounds": [[run view, one per server in the servers' order], ...],
//  "checks": [...], "tables": [...], "activity_bars": {...}, "charts": {...},
//  "order_known": bool, "per_round_charts": bool, "grading": {the grading at a glance}}
nlohmann::json page_view(const invocation& runs, const std::vector<server_summary>& summary,
                         const verdict_parts& verdict);

}  // namespace loadrun
