// Helpers that more than one of the report's exporters use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/compare.hpp"
#include "model/result.hpp"
#include "util/text.hpp"

namespace loadrun {

inline constexpr std::size_t SLOWEST_STEPS_SHOWN = 3;

inline nlohmann::json optional(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

inline std::string client_name(const client_result& c, bool several) {
    return several ? c.program + " " + std::to_string(c.pair) : c.program;
}

inline bool several_pairs(const run_result& run) { return run.clients.size() > 2; }

// A flood stream's senders together, in the words every output uses: "6002 MB/s together", or,
// in a report whose senders did not say when they wrote, their rates added up, said as such.
inline std::string flood_together_text(const stream_figures& f) {
    if (f.flood_mb_per_s) return format("%.0f MB/s together", *f.flood_mb_per_s);
    if (f.flood_sum_mb_per_s)
        return format("the senders' rates add up to %.0f MB/s (when they wrote is not known)",
                      *f.flood_sum_mb_per_s);
    return "no rate together";
}

inline const client_result* counterpart(const run_result& run, const client_result& client) {
    for (const auto& c : run.clients)
        if (c.stream == client.stream && c.pair == client.pair) return &c;
    return nullptr;
}

// Whether a client is set against its counterpart in the baseline: only when both finished, as
// a client cut short took no time of the whole stream. Every output asks this alike.
inline bool comparable(const client_result& mine, const client_result& theirs) {
    return mine.end == client_end::finished && theirs.end == client_end::finished;
}

// The runs of a single round in the order the report tells them: the user's server first, as it
// is what the run is about, then the baseline and the others in the order given.
inline std::vector<const run_result*> runs_to_tell(const invocation& runs) {
    std::vector<const run_result*> told;
    if (runs.rounds.empty()) return told;
    for (const auto& run : runs.rounds.front().runs) told.push_back(&run);
    return told;
}

inline std::vector<const run_result*> every_run(const invocation& runs) {
    std::vector<const run_result*> all;
    for (const auto& round : runs.rounds)
        for (const auto& run : round.runs) all.push_back(&run);
    return all;
}

}  // namespace loadrun
