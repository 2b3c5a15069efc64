// figures/: every number and judgement derived from the runs: figures, summaries over rounds,
// the verdict, the metric table, checks and hints.
//
// Every figure loadrun derives from what a run measured: the server's CPU, cores busy and memory,
// CPU per GB, the flood rates, the spread of the clients' wall times, the longest wait, the most
// bytes left unread, and the medians and ranges over rounds. Each is computed here once; the
// text report, the JSON, the CSV, the Markdown, the plots and the checks only format what this
// unit gives, so that every renderer shows the same number in the same unit.
//
// Units, one per quantity, the same wherever it is shown:
//   time            seconds
//   bytes           counted as bytes; shown in MB (10^6 bytes) and GB (10^9 bytes)
//   rates           MB/s (10^6 bytes a second)
//   memory          as the kernel counts it (KiB), shown in MiB (2^20 bytes)
//   CPU per volume  CPU seconds per GB (10^9 bytes) received
// An absent value (std::nullopt) is one that was not measured, never a zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loadgen/records.hpp"
#include "model/result.hpp"

namespace loadrun {

constexpr double BYTES_PER_MB = 1e6;
constexpr double BYTES_PER_GB = 1e9;
constexpr double KIB_PER_MIB = 1024;

inline double mb_of(std::uint64_t bytes) { return static_cast<double>(bytes) / BYTES_PER_MB; }
inline double mb_of(double bytes) { return bytes / BYTES_PER_MB; }
inline double mib_of_kib(long kib) { return static_cast<double>(kib) / KIB_PER_MIB; }

// The median of a list, the mean of the middle two for an even count; nullopt when empty.
std::optional<double> median_of(std::vector<double> values);

// The median, least and most of a figure over rounds (or clients), and how many there were.
struct figure_range {
    double median = 0, min = 0, max = 0;
    int count = 0;
};
std::optional<figure_range> range_of(std::vector<double> values);

// One figure over another (a wall time over the baseline's); nullopt when either is missing or
// the other is not above 0.
std::optional<double> ratio_of(const std::optional<double>& mine, const std::optional<double>& theirs);

// A figure of a client against its counterpart in the baseline: the ratio (nullopt unless both are
// there and the baseline's is above 0) and the extra seconds (nullopt unless both are there).
struct against_baseline {
    std::optional<double> ratio, extra_s;
};
against_baseline against(const std::optional<double>& mine, const std::optional<double>& theirs);

// Seconds (of CPU, say) per GB received; nullopt when nothing was received.
std::optional<double> seconds_per_gb(double seconds, std::uint64_t bytes);

// A flood sender's rates over its own clock; nullopt for a clock that did not run.
std::optional<double> mb_per_s(const flood_figures& flood);
std::optional<double> records_per_s(const flood_figures& flood);

// Several senders together: all their bytes and records over the span from the earliest start of
// a first write to the latest return of a last one (for one sender, its own clock). nullopt when
// a sender's moments are not known or the span is not above 0.
struct flood_together {
    double seconds = 0;
    double mb_per_s = 0, records_per_s = 0;
};
std::optional<flood_together> together_of(const std::vector<const flood_figures*>& senders);

// The server's figures of one run, from the samples of its process tree.
struct server_figures {
    double user_s = 0, sys_s = 0;
    double cpu_s = 0;          // all the tree used, start-up included
    double startup_cpu_s = 0;  // used before the first sample: starting up, before the clients
    double span_s = 0;         // from the first sample to the last
    double span_cpu_s = 0;     // used between the first sample and the last
    // span_cpu_s over span_s: the one formula for cores busy, over the run and per interval.
    std::optional<double> cores_busy;
    std::uint64_t bytes_received = 0;  // on both streams, by every client that says so
    // The most of each over the samples; memory also as grown from the first sample to its peak.
    // The figures of the figure list that these give (the CPU per GB, the peak in MiB) are its
    // rows' to derive (run_figure).
    long max_rss_kb = 0;  // as the kernel counts it
    double rss_growth_mib = 0;
    int max_threads = 0, max_processes = 0;
    int samples = 0;
};
// nullopt when the tree was not sampled.
std::optional<server_figures> server_figures_of(const run_result& run);

// The server tree's context switches per MB received, nullopt when they were not measured or
// nothing was received.
struct switch_figures {
    std::optional<double> voluntary_per_mb, involuntary_per_mb;
};
switch_figures switches_per_mb_of(const run_result& run);

// Cores busy between two samples, the same formula as the run's: nullopt for no time between.
std::optional<double> cores_between(const resource_sample& from, const resource_sample& to);
// Cores busy over the interval that ends at each sample, one rule for every output: nullopt at
// the first sample, which ends no interval, and where no time passed since the sample before.
std::vector<std::optional<double>> cores_per_sample(const server_resources& resources);

// The server over time, for the plot: memory at every sample the server was alive at, and cores
// busy over every interval between two samples, at the interval's end (the samples that end no
// interval, but the first, left out).
struct server_point {
    double t_s = 0;
    std::optional<double> rss_mib;     // nullopt once no process of the tree is left
    std::optional<double> cores_busy;  // nullopt at the first sample
};
std::vector<server_point> server_over_time(const server_resources& resources);

// How long a client was blocked writing to the server, estimated from its samples: each sample that
// found it blocked counts the whole interval since the sample before (connected or not; for the
// first, since the client started) as waited. Sampling every 0.1 s, a client that blocks briefly
// and often is over- or under-counted per interval, but not on average over many. Unknown when a
// sample could not read its system call.
std::optional<double> waited_s_of(const connection_samples& sampled);

// How long a client waited on the server, and its share of the client's wall time: the counts
// (saved_wait) from its samples, or as a saved report holds them. The time waited is nullopt when
// not known, since the client's system call could not be read (it needs ptrace access to the
// client); then no figure of it is made up.
struct wait_figures : saved_wait {
    std::optional<double> waited_share;  // of the wall time, 0 to 1
    // The share of its samples that found it blocked: of samples, not of time; nullopt when it
    // was never sampled.
    std::optional<double> blocked_sample_share;
    // The most and the mean that lay unread at the server's end, over the samples while connected.
    std::uint64_t unread_max_bytes = 0;
    double unread_mean_bytes = 0;
};
wait_figures wait_figures_of(const client_result& client);

// The most that lay unread over the last second at each sample, (seconds since the run's start,
// bytes): single samples jump too much to be read, and the peaks tell how far the server fell
// behind. What the plot and the page draw.
inline constexpr double UNREAD_WINDOW_S = 1;
std::vector<std::pair<double, std::uint64_t>> unread_most_per_second(const client_result& client);

// The busiest thread of the server while clients waited, and every other thread together, in
// cores: their CPU over the time in which clients waited; nullopt when clients never waited over a
// whole interval.
struct thread_cores {
    std::optional<double> busiest, others;
};
thread_cores thread_cores_of(const server_activity& activity);

// What the server's busy threads did while clients waited, as shares of the thread-samples that
// were neither idle nor the runtime's housekeeping: running, asleep, waiting on each other (futex) or on the
// disk, and the sleep call and the disk wait seen most.
struct busy_shares {
    int busy_thread_samples = 0;
    double running = 0, sleeping = 0, futex = 0, disk = 0;
    std::string sleep_call, disk_call;
};
busy_shares busy_shares_of(const server_activity& activity);

// The store records the server received: the store clients' bytes over a record's, as the
// clients lay it out.
inline constexpr std::uint64_t STORE_RECORD_BYTES = sizeof(::put_record);
std::uint64_t store_records_of(const run_result& run);

// The figures of one stream kind's clients in one run.
struct stream_figures {
    int clients = 0, finished = 0;
    std::optional<double> slowest_wall_s, median_wall_s, fastest_wall_s;
    std::optional<double> spread_wall_s;  // the slowest's wall time less the fastest's
    std::optional<double> median_cpu_s;   // user + system, median over the clients
    std::optional<double> median_half_s;  // over the clients that reached 50 %
    // The slowest client by its wait: nullopt when one client's wait is not known, or no client
    // was sampled.
    std::optional<double> most_waited_s;
    const client_result* most_waited = nullptr;  // the one that waited longest, of those known
    bool wait_unknown = false;                   // a sampled client's wait could not be read
    std::optional<double> most_unread_bytes;     // over the clients that were sampled
    // Flood: the senders that have figures together, and the slowest sender's rate. Together is
    // every byte over the span from the earliest start of a first write to the latest return of
    // a last one, on the one clock of the machine: unknown when a sender's moments are not.
    bool flood = false;
    std::uint64_t flood_bytes = 0, flood_records = 0;
    std::optional<double> flood_seconds;            // that span
    std::optional<double> flood_mb_per_s;           // all the bytes over the span
    std::optional<double> flood_finished_mb_per_s;  // the same over the senders that finished
    std::optional<double> flood_records_per_s;      // all the records over the span
    // The senders' own rates added up: what earlier versions called the rate together, more than
    // the stream moved at when the senders did not run over the same interval.
    std::optional<double> flood_sum_mb_per_s;
    std::optional<double> slowest_mb_per_s;
};
stream_figures stream_figures_of(const run_result& run, stream_kind stream);

// What one client's CPU time was: user + system.
inline double cpu_s_of(const client_result& client) { return client.user_s + client.sys_s; }

}  // namespace loadrun
