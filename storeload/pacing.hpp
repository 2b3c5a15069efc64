// When the store client slows down: in the later part of the run, cycles whose base falls in
// a window at the start of each span pause briefly after their send.
#pragma once

#include <unistd.h>

#include <cstdint>

inline constexpr int STORE_PACING_THRESHOLD = 30;  // percent; pacing only above this
inline constexpr int STORE_PACING_SPAN = 101;      // divisor is this minus the percent reached
inline constexpr int STORE_PACING_WINDOW = 10;     // pause when the remainder is at most this
inline constexpr useconds_t STORE_PACING_PAUSE_US = 500;

// `progress` is the percentage left by the previous cycle, so it lies in 0..99 and the
// divisor is never below 2.
constexpr bool store_cycle_pauses(std::int32_t base, std::int32_t progress) {
    return progress > STORE_PACING_THRESHOLD && base % (STORE_PACING_SPAN - progress) <= STORE_PACING_WINDOW;
}
