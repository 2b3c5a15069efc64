// --profile's recording weighed against loadrun's view of the run, on the same clock: the time of
// each user-space stack while clients waited, from perf's samples and switches.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "measure/perf_trace.hpp"
#include "measure/sampler.hpp"
#include "model/profile.hpp"

namespace loadrun {

// The largest stacks kept; the time of the rest is summed up (left_out_s).
inline constexpr std::size_t PROFILE_STACKS_KEPT = 500;

// At most this many wakers are kept for each stack, the largest; the rest's time is in none.
inline constexpr std::size_t WAKERS_KEPT = 8;

struct profile_timeline {
    // When a client was blocked on the server: sorted, disjoint, half-open [first, second).
    std::vector<std::pair<std::int64_t, std::int64_t>> waiting;
    // When perf recorded (every span outside is not seen); sorted, disjoint.
    std::vector<std::pair<std::int64_t, std::int64_t>> recorded;
    bool gated = true;
    // Each thread's classification at loadrun's samples: idle or not, by time.
    struct mark {
        std::int64_t t_ns = 0;
        bool idle = false;
    };
    std::map<pid_t, std::vector<mark>> threads;
};

// One client's connection samples, and when it ended, in seconds since the clients started.
struct client_waits {
    std::span<const connection_sample> samples;
    double end_s = 0;
};

// When some client was blocked, in CLOCK_MONOTONIC nanoseconds from `origin_ns` (when the clients
// started): sorted, disjoint, half-open. It follows the gate that turns perf on (run_watch.cpp):
// perf goes on at the sample that finds a client blocked and off at the next that finds none, so
// a blocked sample counts the interval forward to that client's next sample (to its end after its
// last). Counted backward, as a client's waited time is, the first interval of every wait would
// fall before perf was on, and the interval after it, which perf did record, outside.
std::vector<std::pair<std::int64_t, std::int64_t>> waiting_timeline(const std::vector<client_waits>& clients,
                                                                    std::int64_t origin_ns);

// The time of every stack while clients waited (and over the whole run when not gated), each
// span split at the edges of the waiting intervals and joined to its thread's classification at
// the nearest sample (an estimate: a thread is classified every interval, not at every switch).
// Stacks are not resolved to source lines here; frames are in perf's order.
// A sampled switch stands for its share of its bucket's whole off time, not for SWITCH_PERIOD
// switches: the switch records give that whole.
server_profile weigh_profile(const perf_trace& trace, const profile_timeline& timeline);

}  // namespace loadrun
