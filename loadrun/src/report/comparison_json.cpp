// The JSON of a comparison over rounds.

#include "figures/compare.hpp"
#include "report/report.hpp"
#include "report/schema.hpp"
#include "util/text.hpp"

namespace loadrun {

nlohmann::json comparison_json(const invocation& rounds, const std::vector<server_summary>& summary) {
    nlohmann::json j;
    nlohmann::json all_rounds = nlohmann::json::array();
    for (std::size_t r = 0; r < rounds.rounds.size(); ++r) {
        all_rounds.push_back(round_json(rounds.rounds[r], rounds.servers));
        // Every server's hints beside its run, with that round's baseline.
        for (std::size_t s = 0; s < rounds.rounds[r].runs.size(); ++s)
            add_run_hints(all_rounds.back()["servers"][s], rounds, r, s);
    }
    j["rounds"] = all_rounds;
    j["summary"] = summary_json(summary, rounds.reference_of());
    return j;
}

}  // namespace loadrun
