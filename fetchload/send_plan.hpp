// How often the lookup client sends a cycle's batch, decided from the cycle's last draw and the
// percentage reached: early on most batches are skipped, some are sent twenty times over, and
// some of those are preceded by a short pause.
#pragma once

#include <unistd.h>

#include <cstdint>

inline constexpr int LOOKUP_SEND_DIVISOR = 5;
inline constexpr int LOOKUP_SEND_THRESHOLD = 10;  // percent; above it every cycle sends
inline constexpr int LOOKUP_PAUSE_DIVISOR = 30;
inline constexpr int LOOKUP_PAUSE_LIMIT = 19;  // percent; pauses only up to this
inline constexpr useconds_t LOOKUP_PAUSE_US = 10'000;
inline constexpr int LOOKUP_REPEAT_DIVISOR = 10;
inline constexpr int LOOKUP_REPEAT_SENDS = 20;  // sends in all of a repeated batch

struct send_plan {
    bool pause_first;
    int sends;  // 0, 1 or LOOKUP_REPEAT_SENDS
};

// `last_draw` is a rand() value, never negative; `progress` is the previous cycle's percentage.
constexpr send_plan plan_sends(std::int32_t last_draw, std::int32_t progress) {
    if (last_draw % LOOKUP_SEND_DIVISOR != 0 && progress <= LOOKUP_SEND_THRESHOLD) return {false, 0};
    const bool pause = last_draw % LOOKUP_PAUSE_DIVISOR == 0 && progress <= LOOKUP_PAUSE_LIMIT;
    const int sends = last_draw % LOOKUP_REPEAT_DIVISOR == 0 ? LOOKUP_REPEAT_SENDS : 1;
    return {pause, sends};
}
