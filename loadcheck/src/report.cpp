#include "report.hpp"

#include <cstdio>

namespace loadcheck {

namespace {

double rate(std::uint64_t amount, double seconds) {
    return seconds > 0 ? static_cast<double>(amount) / seconds : 0;
}

std::string format(const char* fmt, auto... args) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::string stream_text(const stream_summary& s) {
    const bool lookup = s.kind == stream_kind::lookup;
    std::string out = format("%-7s%s\n", stream_name(s.kind), s.end.c_str());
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
    out += "       sha256 " + s.sha256 + "\n";
    return out;
}

nlohmann::json stream_json(const stream_summary& s) {
    nlohmann::json j = {
        {"connected", s.connected},
        {"end", s.end},
        {"bytes", s.bytes},
        {"records", s.records},
        {"batches", s.batches},
        {"seconds", s.seconds},
        {"mb_per_s", rate(s.bytes, s.seconds) / 1e6},
        {"records_per_s", rate(s.records, s.seconds)},
        {"sha256", s.sha256},
        {"complete", s.complete},
    };
    j["last_key"] = s.any_key ? nlohmann::json(s.last_key) : nlohmann::json(nullptr);
    if (s.kind == stream_kind::lookup) {
        j["sends"] = s.batches;
        j["repeats"] = s.repeats;
    }
    return j;
}

}  // namespace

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
    c.never_stored = c.keys - resolved;
    c.matched = c.keys - c.never_stored - c.mismatched;
    return c;
}

std::string render_text(const run_report& r) {
    std::string out = r.interrupted ? "loadcheck report (interrupted)\n" : "loadcheck report\n";
    out += stream_text(r.store);
    out += stream_text(r.lookup);
    out +=
        format("cross  %llu keys looked up: %llu matched, %llu mismatched, %llu never stored\n",
               ull(r.cross.keys), ull(r.cross.matched), ull(r.cross.mismatched), ull(r.cross.never_stored));
    const std::uint64_t total = r.findings.total();
    if (total == 0) {
        out += "findings: none\n";
    } else {
        out += format("findings: %llu\n", ull(total));
        for (int k = 0; k < FINDING_KINDS; ++k) {
            const auto kind = static_cast<finding_kind>(k);
            if (r.findings.count(kind) == 0) continue;
            out += format("  %s: %llu\n", finding_name(kind), ull(r.findings.count(kind)));
            for (const auto& f : r.findings.kept())
                if (f.kind == kind)
                    out += format("    %s at byte %llu: expected %s, found %s\n", f.stream.c_str(),
                                  ull(f.offset), f.expected.c_str(), f.found.c_str());
        }
    }
    out += format("status %d\n", r.status());
    return out;
}

nlohmann::json render_json(const run_report& r) {
    nlohmann::json findings = nlohmann::json::array();
    for (const auto& f : r.findings.kept())
        findings.push_back({{"stream", f.stream},
                            {"kind", finding_name(f.kind)},
                            {"offset", f.offset},
                            {"expected", f.expected},
                            {"found", f.found}});
    nlohmann::json counts = nlohmann::json::object();
    for (int k = 0; k < FINDING_KINDS; ++k) {
        const auto kind = static_cast<finding_kind>(k);
        if (r.findings.count(kind) > 0) counts[finding_name(kind)] = r.findings.count(kind);
    }
    return {
        {"store", stream_json(r.store)},
        {"lookup", stream_json(r.lookup)},
        {"cross",
         {{"keys", r.cross.keys},
          {"matched", r.cross.matched},
          {"mismatched", r.cross.mismatched},
          {"never_stored", r.cross.never_stored}}},
        {"findings", findings},
        {"finding_counts", counts},
        {"interrupted", r.interrupted},
        {"status", r.status()},
    };
}

}  // namespace loadcheck
