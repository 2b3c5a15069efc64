// Readers of an invocation's results: the report on standard output, the JSON document, the CSV
// of status lines and samples, and the plot. None of them measures or decides anything itself:
// the figures come from the runs and the summary, the outcome from decide().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/checks.hpp"
#include "figures/compare.hpp"
#include "figures/grading.hpp"
#include "figures/hints.hpp"
#include "model/result.hpp"
#include "util/text_sink.hpp"

namespace loadrun {

// What the report says besides the runs: the thresholds and the outcome.
struct verdict_parts {
    std::string checks_text;  // one line per check, or empty
    nlohmann::json checks_json = nlohmann::json::array();
    outcome result;
    // A saved report whose hints cannot be made again from what it holds (a report of version 1
    // lacks the processor count): its hints as it saved them, and why they are shown so.
    std::optional<std::vector<hint>> saved_hints;
    std::string saved_hints_note;
    grading grades;  // every server judged by itself, and the table of it
};

// The hints the outputs show: those made from the first server's run, or the saved ones.
std::vector<hint> hints_of(const invocation& runs, const verdict_parts& verdict);
// Sets a run's hints and the version of their rules in the server object of its JSON: those of
// server `server` in round `round` of the invocation (see hints_of_run).
void add_run_hints(nlohmann::json& run, const invocation& runs, std::size_t round, std::size_t server);

std::string render_text(const invocation& runs, const std::vector<server_summary>& summary,
                        const verdict_parts& verdict);
nlohmann::json render_json(const invocation& runs, const std::vector<server_summary>& summary,
                           const verdict_parts& verdict);

// The same document made to be written, not read: the lists that hold most of a long run (the
// server's samples, each client's unread rows, progress times, status lines and percent curve,
// the activity's shares, the profile's stacks) are left out of the tree, each a placeholder
// (left_out_list), and written element by element from the model as the document is written
// (write_json), so that the tree of a long run costs no more than its short lists. Its lists
// point into the runs it was made of, which must outlive it.
// (Its json member is taken to throw from the members made for it, as tree_builder's.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct json_document {
    nlohmann::json tree;
    // Each list left out, by its placeholder's number: gives the list's elements, in order.
    using element_out = std::function<void(const nlohmann::json&)>;
    std::vector<std::function<void(const element_out&)>> lists;
};
json_document render_json_document(const invocation& runs, const std::vector<server_summary>& summary,
                                   const verdict_parts& verdict);
// The number of the list of a json_document whose place `value` holds, or none.
std::optional<std::size_t> left_out_list(const nlohmann::json& value);

// The tables of every server side by side: per stream kind, and the server's own figures.
std::string render_comparison_tables(const invocation& runs, const std::vector<server_summary>& summary);
// The text of an invocation of several rounds: the tables, loadcheck's word in every round, and
// every run that did not pass. The checks and the result line follow it.
std::string render_comparison_text(const invocation& runs, const std::vector<server_summary>& summary);
// The Markdown tables of a comparison, the ratios against the invocation's reference.
std::string render_markdown(const invocation& runs, const std::vector<server_summary>& summary);
// The JSON of an invocation of several rounds: every round's runs and the summary.
nlohmann::json comparison_json(const invocation& runs, const std::vector<server_summary>& summary);

// A client's percent of the run over time, (seconds since it started, percent): every status line
// that gives one, and 100 at its end when it finished. What the plot and the JSON draw from.
std::vector<std::pair<double, int>> percent_curve(const client_result& client);

// The CSV: one wide table whose header names every column. A row is written by column name: each
// kind of row fills the columns it names and leaves the others blank, so that a column added for
// one kind keeps every other in its place.
struct csv_row {
    // Room for the most cells a kind of row fills, so that a row takes one allocation.
    csv_row() { cells.reserve(16); }
    // (column, cell as written); the column's name outlives the row's writing.
    std::vector<std::pair<std::string_view, std::string>> cells;
    csv_row& set(std::string_view column, std::string cell) {
        cells.emplace_back(column, std::move(cell));
        return *this;
    }
};

// Writes the header at once and then each row as it comes, so that a long run's rows are never
// held twice. A column named twice, or a row that names a column the header lacks, is a fault of
// the code that made it (std::logic_error).
class csv_writer {
  public:
    // Into `out` in pieces as the rows come; without a sink, kept whole for take().
    csv_writer(std::vector<std::string> columns, text_sink& out);
    explicit csv_writer(std::vector<std::string> columns);
    csv_writer(const csv_writer&) = delete;
    csv_writer& operator=(const csv_writer&) = delete;
    void write(const csv_row& row);
    // Everything written, of a writer made without a sink.
    std::string take() {
        text_.flush();
        return kept_.take();
    }

  private:
    std::vector<std::string> columns_;  // plain names bare in the header, any other text quoted
    std::unordered_map<std::string_view, std::size_t> at_;
    std::vector<const std::string*> cells_;
    string_sink kept_;
    sink_buffer text_;
};

// The runs' columns, and their rows: one per status line of every client of every run (kind
// "line"), then one per sample of the server's resources (kind "server") and of each connection's
// unread bytes (kind "unread"), of the activities while clients waited (kind "activity") and of a
// flood's senders (kind "flood").
std::vector<std::string> csv_columns();
void write_csv_rows(csv_writer& out, const invocation& runs);
std::string render_csv(const invocation& runs);
// The same, written into `out` as it is made.
void render_csv(const invocation& runs, text_sink& out);

// Percent reached over time for every client, and under it the server's memory, cores and
// unread bytes, drawn by gnuplot into `png` (or any file plot_format knows, in its format); the first server
// solid, the others dashed. With several rounds, the wall times of every round instead. Returns an error
// text, empty on success.
std::string render_plot(const invocation& runs, const std::vector<server_summary>& summary,
                        const std::string& png, const std::string& work_dir);

// The wall time of every round per server and stream kind as points beside a box of their range.
std::string render_rounds_plot(const invocation& runs, const std::vector<server_summary>& summary,
                               const std::string& png, const std::string& work_dir);
// The formats --plot draws, by the file's extension: "png", "svg" or "pdf"; empty for any other.
std::string plot_format(const std::string& path);
// gnuplot's "set terminal" line for that format, `width` by `height` pixels (in inches at 100
// pixels an inch for PDF).
std::string plot_terminal(const std::string& format, int width, int height);

}  // namespace loadrun
