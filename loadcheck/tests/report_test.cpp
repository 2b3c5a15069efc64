// The timeline's rows: one per step, labelled by the end of the step in whole steps, so that no
// label repeats or goes back, whenever the run ends and however late the main loop wakes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "report.hpp"

namespace {

using namespace std::chrono_literals;
using loadcheck::timeline;

std::vector<std::string> rows_of(const timeline& t) {
    std::vector<std::string> rows;
    std::string line;
    for (const char c : t.csv()) {
        if (c != '\n') {
            line += c;
            continue;
        }
        rows.push_back(line);
        line.clear();
    }
    return rows;
}

TEST(Timeline, TheLastStepCutShortKeepsTheLabelOfTheStepItFellIn) {
    timeline t(100ms);
    t.advance(100ms, 10, 20);
    t.advance(250ms, 30, 50);  // no row yet for the step that is still running
    t.advance(300ms, 44'800, 74'968);
    // 40 ms into the fourth step, which a label from the end time rounded to 0.1 s called 0.3
    // again.
    t.finish(340ms, 100'000, 100'000);
    EXPECT_EQ(rows_of(t), (std::vector<std::string>{"time_s,store_records,lookup_records", "0.1,10,20",
                                                    "0.2,20,30", "0.3,44770,74918", "0.4,55200,25032"}));
}

TEST(Timeline, ALateWakeUpClosesEveryStepItMissed) {
    timeline t(100ms);
    t.advance(350ms, 30, 3);
    EXPECT_EQ(t.next_end(), 400ms);
    t.finish(400ms, 31, 3);  // exactly at the end of a step: nothing is left for another row
    EXPECT_EQ(rows_of(t), (std::vector<std::string>{"time_s,store_records,lookup_records", "0.1,30,3",
                                                    "0.2,0,0", "0.3,0,0", "0.4,1,0"}));
}

TEST(Timeline, LabelsOfALongRunAreExactAndIncreasing) {
    timeline t(100ms);
    std::uint64_t records = 0;
    for (auto at = 100ms; at <= 2000s; at += 100ms) t.advance(at + 3ms, ++records, 0);
    t.finish(2000s + 50ms, records, 0);
    const auto rows = rows_of(t);
    ASSERT_EQ(rows.size(), 1U + 20'001U);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%zu.%zu,", k / 10, k % 10);
        ASSERT_EQ(rows[k].rfind(expected, 0), 0U) << rows[k];
    }
}

TEST(Timeline, ARunWithoutAWholeStepHasOneRow) {
    timeline t(100ms);
    t.finish(40ms, 5, 7);
    EXPECT_EQ(rows_of(t), (std::vector<std::string>{"time_s,store_records,lookup_records", "0.1,5,7"}));
}

}  // namespace
