// The JSON report's stream fields: the digests each carries (XXH3-128 always, SHA-256 only when
// asked for), and every field of a stream and of a connection named in the manual page.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "report.hpp"

namespace {

using loadcheck::run_report;
using loadcheck::stream_kind;
using loadcheck::stream_summary;

// Checks the JSON that render_json makes from a report filled in by hand, with no process or
// socket involved. report_with gives both streams the same summary, with two copies of it as their
// connections, so the tests can loop over store and lookup alike. One test compares the digests
// with SHA-256 off and on, the other searches the manual page's text for each rendered key.
run_report report_with(bool sha256) {
    run_report r;
    r.sha256 = sha256;
    for (const stream_kind kind : {stream_kind::store, stream_kind::lookup}) {
        stream_summary s;
        s.kind = kind;
        s.connected = true;
        s.end = "closed by the client";
        s.bytes = 3300;
        s.xxh128 = "0123456789abcdef0123456789abcdef";
        if (sha256) s.sha256 = std::string(64, 'a');
        auto& group = kind == stream_kind::store ? r.stores : r.lookups;
        group.connections = {s, s};
        (kind == stream_kind::store ? r.store : r.lookup) = s;
    }
    return r;
}

// A page that cannot be opened yields an empty string, which the caller asserts against before it
// searches for fields.
std::string manual() {
    std::ifstream in(LOADCHECK_MAN_PAGE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(JsonReport, CarriesTheXxh128AlwaysAndTheSha256OnlyWhenAskedFor) {
    for (const bool sha256 : {false, true}) {
        const nlohmann::json j = loadcheck::render_json(report_with(sha256));
        for (const char* stream : {"store", "lookup"}) {
            EXPECT_EQ(j[stream]["xxh128"], "0123456789abcdef0123456789abcdef") << stream;
            EXPECT_EQ(j[stream].contains("sha256"), sha256) << stream;
            for (const auto& c : j[stream]["connections"]) {
                EXPECT_EQ(c["xxh128"], "0123456789abcdef0123456789abcdef") << stream;
                EXPECT_EQ(c.contains("sha256"), sha256) << stream;
            }
            EXPECT_EQ(j[stream]["identical"], true) << stream;
        }
    }
}

TEST(JsonReport, EveryFieldOfAStreamAndOfAConnectionIsInTheManual) {
    const std::string man = manual();
    ASSERT_FALSE(man.empty()) << LOADCHECK_MAN_PAGE;
    // Rendered with SHA-256 on, so that the optional digest is among the keys looked up.
    const nlohmann::json j = loadcheck::render_json(report_with(true));
    for (const char* stream : {"store", "lookup"}) {
        // As *field*, or as the last part of a path, *store.field*.
        const auto named = [&](const std::string& field) {
            // The asterisks and the dot stop a match inside a longer word: "bytes" is found in
            // *bytes* or *store.bytes*, but not in *max_bytes*.
            return man.find("*" + field + "*") != std::string::npos ||
                   man.find("." + field + "*") != std::string::npos;
        };
        for (const auto& [field, value] : j[stream].items())
            EXPECT_TRUE(named(field)) << stream << "." << field;
        for (const auto& [field, value] : j[stream]["connections"][0].items())
            EXPECT_TRUE(named(field)) << stream << ".connections[]." << field;
    }
}

}  // namespace
