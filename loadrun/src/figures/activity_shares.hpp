// The shares of the activities the server's threads were found in, and the system calls counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/result.hpp"

namespace loadrun {

// The share of one activity among every thread-sample classified while clients waited: its
// samples over those of the whole list (which a saved report holds as it was classified); 0 when
// there are none.
double activity_share_of(const server_activity& activity, const activity_share& share);
// The same over a list whose thread-samples, all together, are `all` (activity_samples_of): a
// walk over the shares does not add them up again for each one.
double activity_share_of(const activity_share& share, std::int64_t all);
std::int64_t activity_samples_of(const server_activity& activity);

// The share of `what` among the activities (every entry of that name, whatever it was on); 0
// when it never came up, nullopt when no activity was measured.
std::optional<double> share_of_activity(const server_activity& activity, std::string_view what);

// Whether the samples came much further apart than asked (INTERVAL_STRETCH times the interval
// or more): reading the tree's threads took longer than the interval, as thousands of threads do.
inline constexpr double INTERVAL_STRETCH = 1.5;
bool interval_stretched(const server_activity& activity);

// Of the runnable time of the threads found running while clients waited, the share spent
// waiting for a processor; 0 when none was measured.
double running_waiting_for_cpu_of(const server_activity& activity);

// The read and write system calls the kernel counted over the tree, per MB the tree read
// (read, readv and pread count there; recv does not), and the bytes of a read on average.
// nullopt when they were not counted, or the tree read less than a MB (a server that reads with
// recv).
struct call_figures {
    std::optional<double> read_calls_per_mb, write_calls_per_mb, bytes_per_read;
};
call_figures call_figures_of(const server_activity& activity);

}  // namespace loadrun
