// Saved reports read back: the JSON that --json wrote, turned into the invocation it was made
// from, so that every renderer (text, HTML, Markdown, CSV, plot, JSON) works on it as on a run
// that has just ended. Nothing is measured or summed up again here; the summary and the outcome
// are made from the runs by the same code as after a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/checks.hpp"
#include "figures/compare.hpp"
#include "figures/hints.hpp"

namespace loadrun {

struct saved_reports {
    invocation runs;
    std::vector<check_result> checks;  // as they were held, when one report was read
    // The hints as the report saved them, when they cannot be made again from it (version 1),
    // and why they are shown so.
    std::optional<std::vector<hint>> hints;
    std::string hints_note;
    // By server (as runs.servers): the checks each was graded by when saved, and its status then.
    std::vector<std::vector<check_result>> server_checks;
    std::vector<std::optional<int>> server_status;
};

// A saved report to read, with the label its first server takes when it is read beside others
// (or, when `named`, also alone).
struct report_source {
    std::string path;
    std::string label;
    bool named = false;
};

// One report document into its invocation; an empty string, or what is wrong with it in one
// line ("not a loadrun report", "a report of version 3; this loadrun reads versions 1 to 2").
std::string invocation_from_json(const nlohmann::json& report, saved_reports& out);

// The most a saved report may hold: a single run with 64 pairs is about 8 MB, five rounds of a
// server, the baseline and another server at 64 pairs about 115 MB.
inline constexpr std::size_t REPORT_LIMIT = std::size_t{256} * 1000 * 1000;
// Lists and objects nest about ten deep in a report; deeper ones are refused before parsing.
inline constexpr int REPORT_DEPTH_LIMIT = 64;

// A report's text, as read from a file, into its invocation: checked for its depth, parsed and
// read as invocation_from_json reads it; an empty string, or what is wrong with it in one line.
std::string read_report_text(std::string_view text, saved_reports& out);

// The reports in `paths`: one is read as it was; several become one comparison, every server of
// every report side by side and named by its server, round by round. An empty string, or one
// line that names the file and what is wrong with it.
std::string read_reports(const std::vector<std::string>& paths, saved_reports& out);
// The same with labels: beside another (or when named), a report's first server takes its label
// and the others label/name; each report is an invocation of its own (compared_server::group).
std::string read_reports(const std::vector<report_source>& sources, saved_reports& out,
                         bool beside_run = false);

// The servers of saved reports beside those of a run made now: round r of each beside round r of
// the run, the saved ones after the run's, in groups after the run's own.
void put_beside(invocation& now, saved_reports& saved, std::vector<std::vector<check_result>>& server_checks,
                std::vector<std::optional<int>>& server_status);

}  // namespace loadrun
