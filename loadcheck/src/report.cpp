/*
 * Turns the counts and digests of the streams into a text report, a JSON report and a CSV
 * timeline. A checker's statistics and the cross counts of both streams are first reduced to plain
 * summaries; both renderers then read one run_report without changing it, and take their group
 * totals from the same helper, so that the two forms agree. The timeline stands apart and keeps
 * state between calls: it is fed running totals through advance, and finish comes last to write
 * what remains.
 */
#include "report.hpp"

#include <cstdio>

namespace loadcheck {

namespace {

// Zero seconds gives a rate of 0 instead of a division by zero, whose infinity or NaN has no JSON
// number.
double rate(std::uint64_t amount, double seconds) {
    return seconds > 0 ? static_cast<double>(amount) / seconds : 0;
}

// The arguments go to snprintf as they are, so strings must be passed as C strings and each type
// must fit its conversion. One call yields at most 511 characters and the rest is cut, so longer
// text is put together from several calls.
std::string format(const char* fmt, auto... args) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// uint64_t is unsigned long on some platforms, while %llu needs unsigned long long.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// The digests of a stream as the report gives them: "xxh128 HEX", then ", sha256 HEX" if asked.
std::string digests_text(const stream_summary& s, bool sha256, const char* between) {
    std::string out = "xxh128 " + s.xxh128;
    // The separator is the caller's choice: a comma keeps both digests on one line, a line break
    // with indent gives the second its own. One operand has to be a std::string, since two char
    // pointers cannot be added.
    if (sha256) out += between + std::string("sha256 ") + s.sha256;
    return out;
}

std::string stream_text(const stream_summary& s, bool sha256) {
    const bool lookup = s.kind == stream_kind::lookup;
    std::string out = format("%-7s%s\n", stream_name(s.kind), s.end.c_str());
    // A stream that never connected has no figures worth showing, so only its name and end are
    // given.
    if (!s.connected) return out;
    out +=
        format("       %llu bytes, %llu records, %llu batches", ull(s.bytes), ull(s.records), ull(s.batches));
    if (lookup) out += format(" (%llu of them repeats)", ull(s.repeats));
    out += "\n";
    out += format("       %.3f s, %.2f MB/s, %.0f records/s\n", s.seconds, rate(s.bytes, s.seconds) / 1e6,
                  rate(s.records, s.seconds));
    if (s.any_key)
        out += format("       last key %s, %s\n", key_text(s.last_key).c_str(),
                      s.complete ? "full run" : "short of a full run");
    out += "       " + digests_text(s, sha256, "\n       ") + "\n";
    return out;
}

struct group_totals {
    std::uint64_t bytes = 0, records = 0, batches = 0, repeats = 0, findings = 0;
    std::size_t count = 0;
    bool identical = false;  // at least one connection, and all carried the same bytes
};

group_totals totals_of(const stream_group& g) {
    group_totals t;
    t.count = g.connections.size();
    // No connections must not count as identical, and the loop below would leave a plain true
    // untouched.
    t.identical = t.count > 0;
    for (const auto& c : g.connections) {
        t.bytes += c.bytes;
        t.records += c.records;
        t.batches += c.batches;
        t.repeats += c.repeats;
        t.findings += c.findings;
        // Every connection is compared with the first, itself included, so a single connection
        // always comes out identical.
        t.identical = t.identical && c.xxh128 == g.connections.front().xxh128 &&
                      c.sha256 == g.connections.front().sha256;
    }
    return t;
}

const char* plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Several connections per stream: the totals, then one line per connection.
std::string group_text(stream_kind kind, const stream_group& g, std::uint32_t expected, bool sha256) {
    const bool lookup = kind == stream_kind::lookup;
    const group_totals t = totals_of(g);
    std::string out = format("%-7s", stream_name(kind));
    // With 3 connected out of 4 expected this reads "3 of 4 connections"; when all came, just "4
    // connections".
    if (t.count < expected) out += format("%zu of ", t.count);
    out += format("%u connections", expected);
    if (t.count == 0) return out + ": not connected\n";
    out += format(": %llu bytes, %llu records, %llu batches", ull(t.bytes), ull(t.records), ull(t.batches));
    if (lookup) out += format(" (%llu of them repeats)", ull(t.repeats));
    // The rate divides the summed bytes by the group's own seconds, not by the sum of the
    // connections' seconds, which would count parallel time several times over.
    out += format(", %.3f s, %.2f MB/s, %.0f records/s\n", g.seconds, rate(t.bytes, g.seconds) / 1e6,
                  rate(t.records, g.seconds));
    // Equal digests are printed once below the list instead of on each line. A single connection
    // is identical too, but keeps its digest on its own line.
    const bool one_digest = t.identical && t.count > 1;
    for (const auto& c : g.connections) {
        out += format("  %-4u %s: %llu bytes, %llu records, %llu batches", c.connection, c.end.c_str(),
                      ull(c.bytes), ull(c.records), ull(c.batches));
        if (lookup) out += format(" (%llu of them repeats)", ull(c.repeats));
        out += format(", %.3f s, %.2f MB/s", c.seconds, rate(c.bytes, c.seconds) / 1e6);
        if (c.any_key)
            out += format(", last key %s, %s", key_text(c.last_key).c_str(),
                          c.complete ? "full run" : "short of a full run");
        if (c.findings > 0)
            out += format(", %llu %s", ull(c.findings), plural(c.findings, "finding", "findings"));
        if (!one_digest) out += ", " + digests_text(c, sha256, ", ");
        out += "\n";
    }
    if (one_digest)
        out += format("       all %zu identical, %s\n", t.count,
                      digests_text(g.connections.front(), sha256, ", ").c_str());
    return out;
}

nlohmann::json stream_json(const stream_summary& s, bool sha256) {
    nlohmann::json j = {
        {"connected", s.connected},
        {"end", s.end},
        {"bytes", s.bytes},
        {"records", s.records},
        {"batches", s.batches},
        {"seconds", s.seconds},
        {"mb_per_s", rate(s.bytes, s.seconds) / 1e6},
        {"records_per_s", rate(s.records, s.seconds)},
        {"xxh128", s.xxh128},
        {"complete", s.complete},
    };
    if (sha256) j["sha256"] = s.sha256;
    // null tells that no key was seen, so that the field's initial value is not taken for a real
    // key.
    j["last_key"] = s.any_key ? nlohmann::json(s.last_key) : nlohmann::json(nullptr);
    if (s.kind == stream_kind::lookup) {
        // For lookups the batch count is also given under this second name; both must stay equal.
        j["sends"] = s.batches;
        j["repeats"] = s.repeats;
    }
    return j;
}

// The first connection's figures under today's names, then every connection and the totals.
nlohmann::json group_json(const stream_summary& first, const stream_group& g, bool sha256) {
    // The first connection's fields stay at the top level, and the group's figures are added
    // beside them under names of their own, so neither overwrites the other.
    nlohmann::json j = stream_json(first, sha256);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : g.connections) {
        nlohmann::json one = stream_json(c, sha256);
        one["connection"] = c.connection;
        one["findings"] = c.findings;
        list.push_back(std::move(one));
    }
    const group_totals t = totals_of(g);
    j["connections"] = std::move(list);
    j["connection_count"] = t.count;
    j["identical"] = t.identical;
    j["total_bytes"] = t.bytes;
    j["total_records"] = t.records;
    j["total_batches"] = t.batches;
    j["total_seconds"] = g.seconds;
    j["total_mb_per_s"] = rate(t.bytes, g.seconds) / 1e6;
    j["total_findings"] = t.findings;
    if (first.kind == stream_kind::lookup) {
        j["total_sends"] = t.batches;
        j["total_repeats"] = t.repeats;
    }
    return j;
}

}  // namespace

// Copies only what the checker knows. The connection number, end, seconds, digests, connected flag
// and finding count are not set here and have to be filled in separately before rendering.
stream_summary summarize(const stream_checker& checker) {
    stream_summary s;
    const auto& st = checker.stats();
    s.kind = checker.kind();
    s.bytes = st.bytes;
    s.records = st.records;
    s.batches = st.batches;
    s.repeats = st.repeats;
    s.any_key = st.any_key;
    s.last_key = st.last_key;
    s.complete = checker.complete();
    return s;
}

cross_summary combine(const cross_counts& store, const cross_counts& lookup) {
    cross_summary c;
    c.keys = store.keys + lookup.keys;
    const std::uint64_t resolved = store.resolved + lookup.resolved;
    c.mismatched = store.mismatched + lookup.mismatched;
    // Keys that were not resolved are the never stored ones, and the rest splits into mismatched
    // and matched. With 6 + 4 keys, 5 + 3 resolved and 0 + 1 mismatched, that is 2 never stored, 1
    // mismatched and 7 matched. The numbers are unsigned, so resolved may not exceed keys, nor
    // mismatched exceed resolved, or the subtraction wraps.
    c.never_stored = c.keys - resolved;
    c.matched = c.keys - c.never_stored - c.mismatched;
    return c;
}

std::string render_text(const run_report& r) {
    std::string out = r.interrupted ? "loadcheck report (interrupted)\n" : "loadcheck report\n";
    // One connection per socket uses the single summaries and the longer layout; more use the
    // groups, and findings then name their connection as well.
    const bool many = r.connections_per_socket > 1;
    if (many) {
        out += group_text(stream_kind::store, r.stores, r.connections_per_socket, r.sha256);
        out += group_text(stream_kind::lookup, r.lookups, r.connections_per_socket, r.sha256);
    } else {
        out += stream_text(r.store, r.sha256);
        out += stream_text(r.lookup, r.sha256);
    }
    out +=
        format("cross  %llu keys looked up: %llu matched, %llu mismatched, %llu never stored\n",
               ull(r.cross.keys), ull(r.cross.matched), ull(r.cross.mismatched), ull(r.cross.never_stored));
    const std::uint64_t total = r.findings.total();
    if (total == 0) {
        out += "findings: none\n";
    } else {
        out += format("findings: %llu\n", ull(total));
        // Walking the kinds in number order groups the findings by kind, which needs the enum's
        // values to run from 0 to FINDING_KINDS - 1. The figure for a kind comes from count(), the
        // lines below it from the findings held in kept().
        for (int k = 0; k < FINDING_KINDS; ++k) {
            const auto kind = static_cast<finding_kind>(k);
            if (r.findings.count(kind) == 0) continue;
            out += format("  %s: %llu\n", finding_name(kind), ull(r.findings.count(kind)));
            for (const auto& f : r.findings.kept())
                if (f.kind == kind) {
                    const std::string where = many ? f.stream + " " + std::to_string(f.connection) : f.stream;
                    out += format("    %s at byte %llu: expected %s, found %s\n", where.c_str(),
                                  ull(f.offset), f.expected.c_str(), f.found.c_str());
                }
        }
    }
    for (const auto& note : r.notes) out += "note: " + note + "\n";
    out += format("status %d\n", r.status());
    return out;
}

nlohmann::json render_json(const run_report& r) {
    // Made an array explicitly, so that a run without findings gives [] and not null; the counts
    // below are made an object for the same reason.
    nlohmann::json findings = nlohmann::json::array();
    for (const auto& f : r.findings.kept())
        findings.push_back({{"stream", f.stream},
                            {"kind", finding_name(f.kind)},
                            {"offset", f.offset},
                            {"connection", f.connection},
                            {"expected", f.expected},
                            {"found", f.found}});
    nlohmann::json counts = nlohmann::json::object();
    for (int k = 0; k < FINDING_KINDS; ++k) {
        const auto kind = static_cast<finding_kind>(k);
        // Kinds that did not occur are left out, so a reader of the JSON must take a missing name
        // as 0.
        if (r.findings.count(kind) > 0) counts[finding_name(kind)] = r.findings.count(kind);
    }
    return {
        {"store", group_json(r.store, r.stores, r.sha256)},
        {"lookup", group_json(r.lookup, r.lookups, r.sha256)},
        {"connections_per_socket", r.connections_per_socket},
        {"cross",
         {{"keys", r.cross.keys},
          {"matched", r.cross.matched},
          {"mismatched", r.cross.mismatched},
          {"never_stored", r.cross.never_stored}}},
        {"findings", findings},
        {"finding_counts", counts},
        {"notes", r.notes},
        {"interrupted", r.interrupted},
        {"status", r.status()},
    };
}

timeline::timeline(std::chrono::milliseconds step)
    : step_(step), csv_("time_s,store_records,lookup_records\n") {}

// Takes running totals and writes the difference from the previous row, so the totals must never
// go down or the unsigned subtraction wraps.
void timeline::add_row(std::uint64_t store_records, std::uint64_t lookup_records) {
    ++rows_;
    // Whole milliseconds from whole steps: a label is never rounded onto its neighbour's.
    const auto ms = static_cast<unsigned long long>(step_.count()) * rows_;
    // The label is the end of the step in seconds, cut to tenths: with a step of 500 ms the third
    // row is at 1500 ms and reads 1.5.
    csv_ += format("%llu.%llu,%llu,%llu\n", ms / 1000, ms % 1000 / 100, ull(store_records - store_),
                   ull(lookup_records - lookup_));
    store_ = store_records;
    lookup_ = lookup_records;
}

// If one call covers several steps, the first row takes all the new records and the following ones
// get 0, because add_row has already moved the previous totals on.
void timeline::advance(std::chrono::nanoseconds elapsed, std::uint64_t store_records,
                       std::uint64_t lookup_records) {
    while (elapsed >= next_end()) add_row(store_records, lookup_records);
}

void timeline::finish(std::chrono::nanoseconds elapsed, std::uint64_t store_records,
                      std::uint64_t lookup_records) {
    // Full steps are written first, so that at most a part of a step is left. With a step of 1 s
    // and 2.3 s elapsed, two rows are full and the third, labelled 3.0, holds the remainder. A run
    // too short for any row still gets one.
    advance(elapsed, store_records, lookup_records);
    // A run that ended exactly where a step did has nothing left for another row.
    if (elapsed > step_ * rows_ || rows_ == 0) add_row(store_records, lookup_records);
}

}  // namespace loadcheck
