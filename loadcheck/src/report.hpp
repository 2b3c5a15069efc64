// What loadcheck tells at the end: the short text on standard output and the JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checker.hpp"

namespace loadcheck {

struct stream_summary {
    stream_kind kind = stream_kind::store;
    bool connected = false;
    std::string end;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    std::uint64_t batches = 0;
    std::uint64_t repeats = 0;  // lookup stream only
    double seconds = 0;
    std::string sha256;
    bool any_key = false;
    std::uint32_t last_key = 0;
    bool complete = false;
    std::uint32_t connection = 1;  // its number among the connections of its stream
    std::uint64_t findings = 0;    // found on this connection's stream
};

// Every connection of one stream, in order of arrival.
struct stream_group {
    std::vector<stream_summary> connections;
    double seconds = 0;  // from the start of the first to the end of the last
};

struct cross_summary {
    std::uint64_t keys = 0;
    std::uint64_t matched = 0;
    std::uint64_t mismatched = 0;
    std::uint64_t never_stored = 0;
};

struct run_report {
    // The first connection of each stream, as when there is only one.
    stream_summary store;
    stream_summary lookup;
    stream_group stores;
    stream_group lookups;
    std::uint32_t connections_per_socket = 1;
    cross_summary cross;
    finding_log findings;
    bool interrupted = false;

    // 0 when every check passed, 1 on any finding or an interrupted run.
    int status() const { return interrupted || findings.total() > 0 ? 1 : 0; }
};

stream_summary summarize(const stream_checker& checker);
cross_summary combine(const cross_counts& store, const cross_counts& lookup);

std::string render_text(const run_report& report);
nlohmann::json render_json(const run_report& report);

}  // namespace loadcheck
