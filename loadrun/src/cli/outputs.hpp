// The files an invocation can write, one row each: the option that asks for one, its help, where
// its path is kept, the exporter that renders it and what it needs. The options, the plan's checks
// before the run, the writing at the end, --help, the fuzz target and the manual's list are all
// made from this table, so an output is its exporter and one row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "report/exporter.hpp"

namespace loadrun {

struct output_row {
    std::string kind;    // its name: "json"
    std::string option;  // the option that asks for it: "--json"
    std::string value;   // what the option takes, as --help shows it: "FILE"
    std::string help;
    std::string options::*path;  // the file given, empty when the output is not asked for
    std::unique_ptr<exporter> (*make)(const std::string& path);
    // What the path must be beyond writable, checked before the run: empty, or the message.
    std::string (*check)(const std::string& path) = nullptr;
    // It holds the invocation's status, so it is rendered after every other and rendered again when
    // one of those failed after it was made.
    bool carries_status = false;
    bool may_be_empty = false;  // an empty file is a right output (no profile, no server)
    bool needs_helper = false;  // rendering starts another program (gnuplot)
};

// Every output but the text on standard output, in the order they are rendered and written.
const std::vector<output_row>& output_table();

}  // namespace loadrun
