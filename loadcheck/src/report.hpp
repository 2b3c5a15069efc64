// What loadcheck tells at the end: the short text on standard output and the JSON document.
#pragma once

#include <cstdint>
#include <string>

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
};

struct cross_summary {
    std::uint64_t keys = 0;
    std::uint64_t matched = 0;
    std::uint64_t mismatched = 0;
    std::uint64_t never_stored = 0;
};

struct run_report {
    stream_summary store;
    stream_summary lookup;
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
