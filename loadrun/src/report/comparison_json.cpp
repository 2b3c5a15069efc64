// The JSON of a comparison over rounds.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "figures/compare.hpp"
#include "model/server_end.hpp"
#include "model/status.hpp"
#include "report/report.hpp"
#include "report/schema.hpp"
#include "util/child.hpp"
#include "util/text.hpp"

namespace loadrun {

nlohmann::json comparison_json(const invocation& rounds, const std::vector<server_summary>& summary) {
    nlohmann::json j;
    nlohmann::json all_rounds = nlohmann::json::array();
    for (const auto& round : rounds.rounds) all_rounds.push_back(round_json(round, rounds.servers));
    j["rounds"] = all_rounds;
    j["summary"] = summary_json(summary);
    return j;
}

}  // namespace loadrun
