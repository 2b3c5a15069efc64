// The figure list: every figure of a server or of its clients that the summary over rounds holds,
// one row each. A row says the figure's name (in the JSON's summary, the CSV, --check and --sort),
// its unit, how it is derived, how it is shown and where it appears; the servers' tables of the
// text, the Markdown and the page, the JSON's summary, the grading table in every output (the
// CSV's grade columns among them) and the metric table of --check and --sort take their figures
// from here, so that a figure the run already holds is one row, and a new one its measurement,
// its way into the model and one row.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "figures/compare.hpp"
#include "figures/figures.hpp"

namespace loadrun {

enum class figure_owner {
    server,   // the server's process tree: "server.KEY"
    stream,   // one stream kind's clients, a figure for each kind: "store.KEY", "lookup.KEY"
    clients,  // every client of both kinds together
};

// Where a figure appears. The JSON's summary has every figure marked for it; a figure with a
// check name is a metric of --check and --sort wherever it appears.
enum figure_place : unsigned {
    IN_SUMMARY = 1U << 0,        // the JSON's summary, under its owner
    IN_SERVERS_TABLE = 1U << 1,  // the servers' own figures in the text and on the page
    ON_PAGE_ONLY = 1U << 2,      // the same table on the page alone
    IN_MARKDOWN = 1U << 3,       // the Markdown's table of the servers' own figures
    IN_GRADING = 1U << 4,        // a column of the grading table (text, Markdown, JSON, CSV)
    // Of those, a column of the table read at a glance (the text's and the page's, narrow enough
    // for a terminal of 132 columns); the others are said below it, by server.
    IN_GRADING_TABLE = 1U << 5,
    // A stream's: a column of each stream kind's table in the text and on the page, after the
    // rounds counted.
    IN_STREAM_TABLE = 1U << 6,
    // A stream's: a column of what the clients waited, in the same tables on the page and in the
    // text's second table of the stream kind, which it brings where any server has it.
    IN_STREAM_WAITS = 1U << 7,
};

struct figure_row {
    figure_owner owner = figure_owner::server;
    // Its name in the JSON's summary, under its owner ("max_threads" in "server"), and in the
    // grading's JSON and CSV (after "store_" or "lookup_" for a stream's, "store_wall_ratio").
    const char* key = "";
    // Its name in --check after the owner's ("wall_s" for store.wall_s); "" when it is no metric.
    const char* check = "";
    const char* unit = "";          // shown after a checked value; "" for a plain ratio or share
    const char* description = "";   // one line of --help; {program} and {stream} stand for the stream's
    bool needs_baseline = false;    // measured only against a baseline or another server
    bool needs_flood = false;       // measured only in flood runs
    bool whole = false;             // a count: a checked value shown without decimals
    bool needs_own_server = false;  // of the server's processes: not of a server given with --dir
    // Read from the clients' system calls in their samples: unknown where one could not be read.
    bool needs_client_calls = false;
    // The whole metric name it had before, still taken; a server's is also its key in the JSON's
    // summary before, still written beside. "" for none.
    const char* old_name = "";
    // Why a check may find it not measured, beside the baseline or flood it needs; "" for no
    // reason worth saying.
    const char* unmeasured = "";
    unsigned places = 0;

    // How it is derived. A server's figure: its value in one run from the run's figures (nullopt
    // when not measured), taken over the rounds counted for it by summarize(). A stream's: its
    // range in the summary. Of the clients together: from the server's summary.
    std::optional<double> (*of_run)(const run_result& run, const server_figures& figures) = nullptr;
    std::optional<figure_range> stream_summary::*of_stream = nullptr;
    // A stream's, in one round: the figure of that round's clients whose range over the rounds
    // of_stream holds (null for a ratio, which is of two servers' rounds).
    std::optional<double> stream_figures::*of_round = nullptr;
    std::optional<double> (*of_summary)(const server_summary& server) = nullptr;

    // How it is shown: decimals and the unit after the figure in the tables ("" for a ratio or a
    // count), the heading of the servers' table or of a stream kind's (text and page), of the
    // Markdown's (after the
    // stream's name for a stream's), and the grading table's short heading and form of a value.
    int decimals = 2;
    const char* suffix = "";
    const char* heading = "";
    const char* markdown_heading = "";
    const char* grading_heading = "";
    const char* grading_format = "";
};

// Every row, in the order the tables and the help give them.
std::span<const figure_row> figure_rows();
// A server's figure in one run by its row's key, as the row derives it; nullopt when not
// measured. A key that is no server figure's is the caller's mistake: a logic_error.
std::optional<double> run_figure(const run_result& run, const server_figures& figures, std::string_view key);

// One row for one owner: a server's or clients' figure, or a stream's for one stream kind.
struct figure {
    const figure_row* row = nullptr;
    stream_kind stream = stream_kind::store;  // of a stream's figure

    // Its metric's name in --check and --sort, "store.wall_s"; "" for a figure that is no metric.
    std::string metric_name() const;
    // Where the JSON's summary has it, its key after its owner's name: "store.slowest_wall_s",
    // "server.cpu_s"; of every client together, its key alone. One figure's own.
    std::string path() const;
    std::string grading_key() const;  // "store_wall_ratio", "max_threads", "longest_wait_s"
    std::string grading_heading() const;
    std::string markdown_heading() const;
    std::string description() const;
    std::string unmeasured() const;  // why a check may find it not measured; "" for nothing to say
    // Its median and range over the rounds counted for the server; nullopt when not measured.
    std::optional<figure_range> range(const server_summary& server) const;
    // Its median as a check reads it: nullopt when not measured, and for a flood's figure in a
    // run of the clients.
    std::optional<double> value(const server_summary& server, bool flood) const;
};

// The figures that appear in any of `places` (figure_place bits), in the list's order, a stream's
// figure for store and then for lookup at its row's place; every figure for ALL_PLACES.
inline constexpr unsigned ALL_PLACES = ~0U;
std::vector<figure> figures_in(unsigned places);
// Of those, a stream's figures of one stream kind.
std::vector<figure> figures_in(unsigned places, stream_kind stream);

// The server's figures of the summary from the figures of the runs counted for it: each server
// figure's range over the values of those runs.
std::map<std::string, figure_range, std::less<>> server_ranges_of(
    const std::vector<std::pair<const run_result*, server_figures>>& counted);

}  // namespace loadrun
