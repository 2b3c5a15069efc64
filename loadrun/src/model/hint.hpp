// A hint: what to try on a slow or costly server, with the figures its rule read and the bounds
// they crossed. Made in figures/hints; kept here so that a run read back from a saved report
// carries the hints that were saved with it.
#pragma once

#include <string>
#include <vector>

namespace loadrun {

// The version of the hints' rules, saved with the hints.
//   1: the rules before the version was saved
//   2: parked connections, housekeeping apart, contended futex waits, counted system calls, the
//      time runnable threads waited for a processor left out of the busy samples
//   3: many_syscalls per MB received where the reads were recv; cpu_bound not said of a server
//      parked in half the samples in which clients waited
inline constexpr int HINT_RULES_VERSION = 3;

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

// The hints a saved report held for a run, and the version of the rules that made them.
struct saved_hints {
    std::vector<hint> hints;
    int rules_version = 0;  // 0: not said (a report from before versions were saved)
};

}  // namespace loadrun
