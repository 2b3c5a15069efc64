// What loadrun says of loadcheck's digests: each round's line gives each stream's XXH3-128, and
// with --sha256, passed on to loadcheck, its SHA-256 as well.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

// Runs loadrun once without and once with --sha256, two rounds each time, and looks for the
// digests both in the lines it prints and in its JSON report. Neither is read unless the run ended
// with status 0. Without the option the SHA-256 must be absent, from the streams and from their
// single connections alike.
TEST(Loadrun, RoundLinesGiveLoadchecksDigestsAndSha256WhenAskedFor) {
    for (const bool sha256 : {false, true}) {
        loadrun_case run;
        std::vector<std::string> args{"--runs", "2"};
        if (sha256) args.push_back("--sha256");
        run.run(args);
        ASSERT_EQ(run.result.status, 0) << run.out << run.err;
        // A hex digit holds 4 bits, so 128 bits take 32 digits and 256 take 64. The line break
        // after the last digest keeps a line with anything more from matching.
        const std::regex line(
            sha256 ? "round [12], loadcheck: no findings; store xxh128 [0-9a-f]{32}; store sha256 "
                     "[0-9a-f]{64}; lookup xxh128 [0-9a-f]{32}; lookup sha256 [0-9a-f]{64}\n"
                   : "round [12], loadcheck: no findings; store xxh128 [0-9a-f]{32}; lookup xxh128 "
                     "[0-9a-f]{32}\n");
        const auto lines = std::distance(std::sregex_iterator(run.out.begin(), run.out.end(), line), {});
        EXPECT_EQ(lines, 2) << run.out;
        for (const auto& round : run.report.at("rounds")) {
            const auto& check = round.at("servers")[0].at("loadcheck");
            for (const char* stream : {"store", "lookup"}) {
                EXPECT_EQ(check.at(stream).at("xxh128").get<std::string>().size(), 32U) << stream;
                EXPECT_EQ(check.at(stream).contains("sha256"), sha256) << stream;
                for (const auto& connection : check.at(stream).at("connections"))
                    EXPECT_EQ(connection.contains("sha256"), sha256) << stream;
            }
        }
    }
}

}  // namespace
