/*
 * Derives activity shares, per-MB call figures and a busy verdict from the counts a finished run
 * left behind, changing none of them. The activity shares rest on one sum of thread-samples, which
 * share_of_activity takes once and hands to the two-argument form for each entry. Where a
 * measurement is missing, the result is nullopt, zero or a set of empty figures, so callers need
 * not test for it first.
 */
#include "figures/activity_shares.hpp"

#include <algorithm>

#include "figures/figures.hpp"

namespace loadrun {

std::int64_t activity_samples_of(const server_activity& activity) {
    // Wide: a saved report's counts are each an int, their sum need not be.
    std::int64_t all = 0;
    for (const auto& s : activity.while_waiting) all += s.thread_samples;
    return all;
}

double activity_share_of(const activity_share& share, std::int64_t all) {
    return all > 0 ? static_cast<double>(share.thread_samples) / static_cast<double>(all) : 0;
}

double activity_share_of(const server_activity& activity, const activity_share& share) {
    return activity_share_of(share, activity_samples_of(activity));
}

std::optional<double> share_of_activity(const server_activity& activity, std::string_view what) {
    if (!activity.measured) return std::nullopt;
    const std::int64_t all = activity_samples_of(activity);
    double share = 0;
    for (const auto& s : activity.while_waiting)
        if (s.what == what) share += activity_share_of(s, all);
    return share;
}

// Asked for 2 s, samples kept 3 s apart already count as stretched. Without the test above zero,
// an interval of 0 would pass as 0 >= 0.
bool interval_stretched(const server_activity& activity) {
    return activity.measured && activity.asked_interval_s > 0 &&
           activity.kept_interval_s >= INTERVAL_STRETCH * activity.asked_interval_s;
}

double running_waiting_for_cpu_of(const server_activity& activity) {
    if (activity.running_runnable_ns <= 0) return 0;
    return activity.running_waiting_ns / activity.running_runnable_ns;
}

call_figures call_figures_of(const run_result& run) {
    const server_activity& activity = run.server.activity;
    call_figures f;
    if (!activity.calls_measured) return f;
    // The min keeps the unsigned subtraction from wrapping: a listening count above the total
    // gives 0, not a huge number.
    const std::uint64_t read_since_listening =
        activity.read_bytes - std::min(activity.read_bytes, activity.listening_read_bytes);
    if (static_cast<double>(read_since_listening) >= BYTES_PER_MB) {
        const double mb = mb_of(activity.read_bytes);
        f.read_calls_per_mb = static_cast<double>(activity.read_calls) / mb;
        f.write_calls_per_mb = static_cast<double>(activity.write_calls) / mb;
        if (activity.read_calls > 0)
            f.bytes_per_read =
                static_cast<double>(activity.read_bytes) / static_cast<double>(activity.read_calls);
        return f;
    }
    // From here the two figures of reads stay nullopt; only the writes are given, over the bytes
    // the clients received.
    const std::uint64_t received = run.bytes_received();
    if (!run.clients_finished() || static_cast<double>(received) < BYTES_PER_MB) return f;
    f.per_mb_received = true;
    f.write_calls_per_mb = static_cast<double>(activity.write_calls) / mb_of(received);
    return f;
}

std::optional<busy_machine> busy_machine_of(const machine_info& machine) {
    if (!machine.load_measured) return std::nullopt;
    busy_machine b;
    b.runnable_mean = machine.runnable_mean;
    b.processors = machine.processors;
    b.clients_cpu_wait_share = machine.clients_cpu_wait_share;
    // Exactly as many runnable tasks as processors is not overload. An unknown count of 0 must not
    // be compared, or any load would exceed it.
    b.overloaded = machine.processors > 0 && machine.runnable_mean > machine.processors;
    // A missing share counts as 0 here, while the copied optional still tells it from a measured
    // 0.
    b.clients_queued = machine.clients_cpu_wait_share.value_or(0) > CLIENTS_CPU_WAIT_SHARE;
    b.busy = b.overloaded || b.clients_queued;
    return b;
}

const char* calls_per_mb_of(const call_figures& figures) {
    return figures.per_mb_received ? "received" : "read";
}

}  // namespace loadrun
