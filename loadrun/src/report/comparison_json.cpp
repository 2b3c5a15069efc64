// The JSON of a comparison over rounds.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "figures/compare.hpp"
#include "model/server_end.hpp"
#include "model/status.hpp"
#include "report/report.hpp"
#include "util/child.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

nlohmann::json range_json(const std::optional<figure_range>& r) {
    if (!r) return nullptr;
    return {{"median", r->median}, {"min", r->min}, {"max", r->max}, {"rounds", r->count}};
}

}  // namespace

nlohmann::json comparison_json(const invocation& rounds, const std::vector<server_summary>& summary) {
    nlohmann::json j;
    j["warmup"] = rounds.warmup;
    j["runs"] = rounds.runs;  // counted rounds asked for; "rounds" holds those that ran
    nlohmann::json all_rounds = nlohmann::json::array();
    for (const auto& round : rounds.rounds) {
        nlohmann::json servers = nlohmann::json::array();
        for (const auto& run : round.runs) servers.push_back(run_json(run));
        nlohmann::json ran = nlohmann::json::array();
        for (const std::size_t s : round.order) ran.push_back(rounds.servers[s].name);
        all_rounds.push_back({{"round", round.number}, {"order", ran}, {"servers", servers}});
    }
    j["rounds"] = all_rounds;
    nlohmann::json sums = nlohmann::json::array();
    for (const auto& s : summary) {
        nlohmann::json one{{"name", s.name}, {"label", s.label}, {"rounds_counted", s.rounds_counted}};
        for (const stream_kind stream : STREAMS) {
            const stream_summary& st = s.of(stream);
            nlohmann::json part{
                {"wall_s", range_json(st.wall_s)},     {"half_s", range_json(st.half_s)},
                {"cpu_s", range_json(st.cpu_s)},       {"slowest_wall_s", range_json(st.slowest_wall_s)},
                {"waited_s", range_json(st.waited_s)}, {"unread_max_bytes", range_json(st.unread_max_bytes)},
                {"mb_per_s", range_json(st.mb_per_s)}, {"baseline_ratio", range_json(st.baseline_ratio)}};
            if (&s != &summary.front()) {
                nlohmann::json ratio = range_json(st.ratio);
                if (!ratio.is_null()) ratio["within_noise"] = st.within_noise;
                part["ratio"] = ratio;
            }
            one[stream_name(stream)] = part;
        }
        one["server_ends"] = s.bad_ends;
        one["server"] = {{"cpu_s", range_json(s.server.cpu_s)},
                         {"cpu_s_per_gb", range_json(s.server.cpu_s_per_gb)},
                         {"startup_cpu_s", range_json(s.server.startup_cpu_s)},
                         {"max_rss_mib", range_json(s.server.max_rss_mib)},
                         // The same figure under the name it had before it said its unit (MiB).
                         {"max_rss_mb", range_json(s.server.max_rss_mib)},
                         {"max_threads", range_json(s.server.max_threads)},
                         {"cores", range_json(s.server.cores)}};
        sums.push_back(one);
    }
    j["summary"] = sums;
    return j;
}

}  // namespace loadrun
