/*
 * Checks how the last draw and the progress value together decide the number of sends and whether
 * a pause comes first. One test lists exact results around the limits, the other sweeps a grid for
 * a single rule.
 */
#include "send_plan.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SendPlan, DecisionTable) {
    struct Case {
        std::int32_t last_draw;
        std::int32_t progress;
        bool pause;
        int sends;
    };
    // last draws: 0 and 30*k (all divisors), 10*k not 30, 5*k not 10, none of them.
    const Case cases[] = {
        {0, 0, true, 20},    {0, 19, true, 20},
        {0, 20, false, 20},  {1'234'567'890, 10, true, 20},
        {90, 11, true, 20},  {90, 19, true, 20},
        {90, 20, false, 20}, {90, 99, false, 20},
        {40, 0, false, 20},  {40, 10, false, 20},
        {40, 11, false, 20}, {40, 19, false, 20},
        {40, 20, false, 20}, {40, 99, false, 20},
        {25, 0, false, 1},   {25, 10, false, 1},
        {25, 11, false, 1},  {25, 19, false, 1},
        {25, 20, false, 1},  {2'147'483'645, 99, false, 1},
        {7, 0, false, 0},    {7, 10, false, 0},
        {7, 11, false, 1},   {7, 19, false, 1},
        {7, 20, false, 1},   {2'147'483'647, 99, false, 1},
        {31, 10, false, 0},  {31, 11, false, 1},
    };
    for (const auto& c : cases) {
        // Multiples of 10 give 20 sends, and those of 30 also pause while progress is below 20.
        // Other multiples of 5 give one send; the rest give one only from progress 11, so 7 sends
        // nothing at 10.
        const send_plan plan = plan_sends(c.last_draw, c.progress);
        EXPECT_EQ(plan.pause_first, c.pause) << c.last_draw << " at " << c.progress;
        EXPECT_EQ(plan.sends, c.sends) << c.last_draw << " at " << c.progress;
    }
}

TEST(SendPlan, PauseOnlyBeforeTwentySends) {
    for (std::int32_t draw = 0; draw < 600; ++draw)
        for (std::int32_t progress = 0; progress < 100; ++progress) {
            const send_plan plan = plan_sends(draw, progress);
            // The rule runs one way: 20 sends without a pause are fine, as for draw 40.
            if (plan.pause_first) {
                EXPECT_EQ(plan.sends, LOOKUP_REPEAT_SENDS) << draw << "/" << progress;
            }
        }
}

}  // namespace
