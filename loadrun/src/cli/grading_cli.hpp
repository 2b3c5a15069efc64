// The command-line side of grading: its options, and the labels of --server and --vs in the order
// they were given. Only the option parser (cli/options.cpp) includes it: it needs CLI11.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/grading_options.hpp"

namespace loadrun {

inline void add_grading_options(CLI::App& app, std::vector<std::string>& labels,
                                std::vector<std::string>& expect_stdout, std::string& sort,
                                std::string& reference) {
    app.add_option("--label", labels,
                   "Name the server of the --server or --vs before it in every output (letters, digits, . _ "
                   "-; at most 64)")
        ->option_text("NAME");
    app.add_option("--expect-stdout", expect_stdout,
                   "A check on every server: a line of the end of its standard output matches REGEX (RE2 "
                   "syntax); repeatable")
        ->option_text("REGEX");
    app.add_option("--sort", sort, "Order the grading table by a check metric, ascending; -METRIC descending")
        ->option_text("METRIC|-METRIC");
    app.add_option("--reference", reference,
                   "The server, by its label, every ratio is taken against (default: the baseline, else the "
                   "first server)")
        ->option_text("LABEL");
}

// The --label of --server and of each --vs, from the order the options came in.
inline std::string server_labels(const CLI::App& app, const std::vector<std::string>& labels,
                                 server_names& names) {
    std::vector<std::string> given;
    for (const CLI::Option* option : app.parse_order())
        for (const char* name : {"--server", "--vs", "--label"})
            if (option->check_name(name)) given.emplace_back(name);
    return pair_labels(given, labels, names.server, names.vs);
}

}  // namespace loadrun
