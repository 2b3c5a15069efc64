// A hint: what to try on a slow or costly server, with the figures its rule read and the bounds
// they crossed. Made by the rules of figures/hints (which also hold their version); kept here so
// that a run read back from a saved report carries the hints that were saved with it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loadrun {

struct hint_figure {
    std::string name;  // as in figures_of's structure: "running_share", "bytes_per_read"
    double value = 0;
    std::string unit;       // "" for a share or a ratio
    std::string threshold;  // the rule's bound on it, in words: ">= 0.5"
};

struct hint {
    hint() = default;
    hint(std::string id_, std::string text_, std::vector<hint_figure> figures_,
         std::optional<double> explains_ = std::nullopt)
        : id(std::move(id_)), text(std::move(text_)), figures(std::move(figures_)), explains(explains_) {}

    std::string id;  // "sleeps_while_data_waits", ...
    std::string text;
    std::vector<hint_figure> figures;
    // The share of the clients' waiting this hint explains, 0 to 1, and the figure it was taken
    // from ("profile: the stacks in write calls"); hints are shown largest first. A hint of a
    // saved report from before it was given has none.
    std::optional<double> explains;
    std::string explains_from;
};

// The hints a saved report held for a run, and the version of the rules that made them.
struct saved_hints {
    std::vector<hint> hints;
    int rules_version = 0;  // 0: not said (a report from before versions were saved)
};

}  // namespace loadrun
