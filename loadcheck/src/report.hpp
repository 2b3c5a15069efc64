// What loadcheck tells at the end: the short text on standard output and the JSON document.
#pragma once

#include <chrono>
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
    std::string xxh128;  // XXH3-128 of the bytes read, as `xxhsum -H2` prints it
    std::string sha256;  // only with --sha256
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
    bool sha256 = false;  // the SHA-256 of each stream was asked for, beside its XXH3-128
    cross_summary cross;
    finding_log findings;
    // What went wrong on loadcheck's side without being the clients' fault, such as connections
    // that could not be accepted for a while.
    std::vector<std::string> notes;
    bool interrupted = false;

    // 0 when every check passed, 1 on any finding or an interrupted run.
    int status() const { return interrupted || findings.total() > 0 ? 1 : 0; }
};

stream_summary summarize(const stream_checker& checker);
cross_summary combine(const cross_counts& store, const cross_counts& lookup);

std::string render_text(const run_report& report);

// The records received on both streams in each step of the run, as the rows of the --timeline
// CSV. A row is labelled with the end of its step, counted in whole steps so that labels never
// repeat; the last step, cut short by the end of the run, keeps the label of the step it fell in.
class timeline {
  public:
    // `step` is a multiple of 100 ms, the resolution of the labels.
    explicit timeline(std::chrono::milliseconds step);

    // When the next step ends, from the start of the run.
    std::chrono::milliseconds next_end() const { return step_ * (rows_ + 1); }
    // Closes every step that has ended by `elapsed`, given the records received so far.
    void advance(std::chrono::nanoseconds elapsed, std::uint64_t store_records, std::uint64_t lookup_records);
    // Closes the steps up to `elapsed` and then the one it falls in.
    void finish(std::chrono::nanoseconds elapsed, std::uint64_t store_records, std::uint64_t lookup_records);

    // The header line and every row so far.
    const std::string& csv() const { return csv_; }

  private:
    void add_row(std::uint64_t store_records, std::uint64_t lookup_records);

    std::chrono::milliseconds step_;
    std::uint64_t rows_ = 0;
    std::uint64_t store_ = 0, lookup_ = 0;  // the records counted in the rows so far
    std::string csv_;
};
nlohmann::json render_json(const run_report& report);

}  // namespace loadcheck
