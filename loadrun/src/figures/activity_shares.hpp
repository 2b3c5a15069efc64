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

// The read and write system calls the kernel counted over the server's tree, per MB, and the
// bytes of a read on average. /proc/PID/io counts read, readv and pread, not recv or recvmsg:
// where the tree read under a MB after it listened while its clients, every one finished,
// delivered a MB or more, its connections' bytes did not pass through the reads it counted, and
// the calls are per MB received, with no figure of reads, which would be its start-up's and not
// its connections'. nullopt when they were not counted, or neither comes to a MB (a client that
// did not finish may have sent what a server ended or reaped before its last sample read).
struct call_figures {
    std::optional<double> read_calls_per_mb, write_calls_per_mb, bytes_per_read;
    // Per MB received rather than read: its reads of the connections were not counted.
    bool per_mb_received = false;
};
call_figures call_figures_of(const run_result& run);
// Whether the machine was busy while the clients ran: more tasks runnable at once, on average,
// than it has processors, or the clients waiting for a processor more than CLIENTS_CPU_WAIT_SHARE
// of their runnable time. Then the CPU figures, the threads found running and the clients' waits
// are the machine's as much as the server's. nullopt when it was not measured.
inline constexpr double CLIENTS_CPU_WAIT_SHARE = 0.10;
struct busy_machine {
    bool busy = false;
    bool overloaded = false;      // runnable tasks above the processors
    bool clients_queued = false;  // the clients' run-queue wait above its share
    double runnable_mean = 0;
    int processors = 0;
    std::optional<double> clients_cpu_wait_share;
};
std::optional<busy_machine> busy_machine_of(const machine_info& machine);

// "read" or "received": what the figures are per MB of.
const char* calls_per_mb_of(const call_figures& figures);

}  // namespace loadrun
