#include "pacing.hpp"

#include <gtest/gtest.h>

#include "loadgen/records.hpp"

namespace {

TEST(StorePacing, PauseWindowFollowsProgress) {
    struct Case {
        std::int32_t base;
        std::int32_t progress;
        bool pauses;
    };
    const Case cases[] = {
        {6'200'000, 30, false},                            // the cycle that prints 31 still sees 30
        {6'200'100, 31, false},                            // 6,200,100 mod 70 = 30
        {6'200'400, 31, true},                             // first pause of a run: remainder 0
        {12'200'000, 61, true},                            // divisor 40: every second cycle
        {12'200'100, 61, false}, {17'799'300, 88, false},  // the last cycle without a pause
        {17'799'400, 88, true},  {19'999'900, 99, true},   // divisor 2: every remainder is at most 10
        {0, 0, false},           {6'000'000, 100 - 70, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store_cycle_pauses(c.base, c.progress), c.pauses) << c.base << " at " << c.progress;
}

TEST(StorePacing, WholeRunProfile) {
    int pausing = 0;
    std::int32_t first_pause = -1;
    std::int32_t last_without = -1;
    std::int32_t progress = 0;
    for (std::int32_t base = 0; base < TOTAL_RECORDS; base += RECORDS_PER_BATCH) {
        if (store_cycle_pauses(base, progress)) {
            ++pausing;
            if (first_pause < 0) first_pause = base;
        } else {
            last_without = base;
        }
        progress = base / PROGRESS_UNIT;
    }
    EXPECT_EQ(pausing, 67'821);
    EXPECT_EQ(first_pause, 6'200'400);
    EXPECT_EQ(last_without, 17'799'300);
}

}  // namespace
