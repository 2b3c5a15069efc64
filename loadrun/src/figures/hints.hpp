// Hints that name what to try on a slow or costly server: a small set of rules, each firing on
// measured figures only, each naming the figures it used and the threshold they crossed. The
// rules read a plain structure of figures, so that they are held against cases in tests without
// a run; figures_of() takes those figures from a run and, when there is one, its baseline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/result.hpp"

namespace loadrun {

struct hint_figures {
    // How much the clients waited: the most any client was found blocked writing, as a share of
    // its samples while connected (of samples, not of time).
    double blocked_sample_share = 0;
    // The samples in which a client waited, and what the server's threads were doing then, as
    // shares of the thread-samples that were not idle.
    int waiting_samples = 0;
    int busy_thread_samples = 0;  // not idle
    double running = 0, sleeping = 0, futex = 0, disk = 0;
    std::string sleep_call;  // the sleep call seen most, for the text
    std::string disk_call;   // the disk wait seen most ("fsync", "disk" for state D)
    // The busiest thread while clients waited and all the others together, in cores; the
    // processors of the machine that ran it (0 when not known, and then the rule that needs them
    // does not fire).
    double busiest_thread_cores = 0, other_threads_cores = 0;
    std::string busiest_thread;
    int processors = 1;
    // CPU per GB received, and the baseline's (loadcheck) when it ran beside.
    std::optional<double> cpu_s_per_gb, baseline_cpu_s_per_gb;
    // Resident memory the server grew by (peak over its first sample) and the store records it
    // received.
    double rss_growth_mb = 0;
    std::uint64_t store_records = 0;
    // Voluntary context switches per MB received, and the baseline's.
    std::optional<double> switches_per_mb, baseline_switches_per_mb;
};

struct hint_figure {
    std::string name;  // as in figures_of's structure: "running_share", "cpu_s_per_gb"
    double value = 0;
    std::string unit;       // "" for a share or a ratio
    std::string threshold;  // the rule's bound on it, in words: ">= 0.5"
};

struct hint {
    std::string id;  // "sleeps_while_data_waits", ...
    std::string text;
    std::vector<hint_figure> figures;
};

// The thresholds, for the manual and the tests.
inline constexpr double WAITED_SHARE_MIN = 0.10;  // clients blocked in at least this share of samples
inline constexpr int WAITING_SAMPLES_MIN = 3;
inline constexpr double DOMINANT_SHARE = 0.5;  // of the busy thread-samples while clients waited
inline constexpr double DISK_SHARE = 0.3;
inline constexpr double SATURATED_CORES = 0.85;  // the busiest thread
inline constexpr double OTHERS_IDLE_CORES = 0.25;
inline constexpr double RECORD_BYTES = 33;
inline constexpr double MEMORY_PER_RECORD_RATIO = 2.0;  // peak growth per stored record over 33 bytes
inline constexpr double MEMORY_GROWTH_MIN_MB = 64;
inline constexpr double SWITCHES_RATIO = 4.0;          // over the baseline's per MB
inline constexpr double SWITCHES_PER_MB_MIN = 100;     // with a baseline
inline constexpr double SWITCHES_PER_MB_ALONE = 1000;  // without one

std::vector<hint> hints_for(const hint_figures& f);

// The figures of a run; `baseline` is loadcheck's run of the same round, or null.
hint_figures figures_of(const run_result& run, const run_result* baseline);

struct invocation;
// The hints of an invocation: those of the first server's run in the first round, with the
// baseline of that round.
std::vector<hint> invocation_hints(const invocation& runs);

}  // namespace loadrun
