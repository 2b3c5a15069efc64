/*
 * One constant table says how a figure is named, derived and shown, and the rest of the code
 * expands its rows and reads their values. figures_in picks rows by place and turns them into
 * small figure objects that point back at the row, a stream's row giving one for each stream kind.
 * Names and headings are built from the row on request. A server's values are derived ahead of
 * that: server_ranges_of runs each row's function over the counted runs and keeps the ranges by
 * key, and figure::range asks the summary by that key. A value that was not measured travels as
 * nullopt.
 */
#include "figures/figure_list.hpp"

#include <algorithm>
#include <stdexcept>

#include "model/status.hpp"

namespace loadrun {

namespace {

// Carries "not measured" through to the result, so that callers need not test the range before
// they take its median.
std::optional<double> median_of_range(const std::optional<figure_range>& r) {
    return r ? std::optional<double>(r->median) : std::nullopt;
}

// The longer wait of the two stream kinds' slowest clients, of those known.
std::optional<double> longest_wait_of(const server_summary& s) {
    const auto store = median_of_range(s.store.waited_s), lookup = median_of_range(s.lookup.waited_s);
    // With medians of 3.2 s and 1.5 s the result is 3.2 s; with one kind unmeasured, the other's
    // median stands alone, and with neither the result is nullopt.
    if (store && lookup) return std::max(*store, *lookup);
    return store ? store : lookup;
}

// A stream's figure of the summary, shown in seconds in the tables.
constexpr figure_row stream_seconds(const char* key, std::optional<figure_range> stream_summary::*field,
                                    std::optional<double> stream_figures::*of_round, const char* heading) {
    // No check name is set, so metric_name() gives "" for these rows and they are no metrics of
    // --check or --sort.
    return {.owner = figure_owner::stream,
            .key = key,
            .unit = "s",
            .places = IN_SUMMARY | IN_STREAM_TABLE,
            .of_stream = field,
            .of_round = of_round,
            .suffix = " s",
            .heading = heading};
}

// The member pointer is a template argument, so each instance is a plain function whose address
// fits a row's of_run. The result converts to an optional, which lets the same template serve
// plain numbers and fields that are optional themselves, such as cores_busy.
template <auto Field>
std::optional<double> of_server(const run_result&, const server_figures& f) {
    return f.*Field;
}

// The tree's CPU from the first sample to the last per GB received: its start-up, before any
// client, left out.
std::optional<double> cpu_per_gb_of(const run_result&, const server_figures& f) {
    // With a single sample the first and the last are the same one and the span is 0: there is no
    // interval to measure over.
    if (f.span_s <= 0) return std::nullopt;
    // 12 CPU seconds over 4 * 10^9 bytes received give 3 s per GB; with no bytes received
    // seconds_per_gb returns nullopt.
    return seconds_per_gb(f.span_cpu_s, f.bytes_received);
}

std::optional<double> peak_mib_of(const run_result&, const server_figures& f) {
    return mib_of_kib(f.max_rss_kb);
}

// The tree's minor page faults from the first sample to the last per MB received: a server that
// takes fresh memory for what it receives faults on each new page of it.
std::optional<double> minor_faults_per_mb_of(const run_result& run, const server_figures& f) {
    // The order of the tests matters: the resources must be known to exist before their samples
    // are counted. Two samples are the least that have a difference, and zero bytes would be a
    // division by zero.
    if (!run.server.resources || run.server.resources->samples.size() < 2 || f.bytes_received == 0)
        return std::nullopt;
    const auto& first = run.server.resources->samples.front().minor_faults;
    const auto& last = run.server.resources->samples.back().minor_faults;
    if (!first || !last) return std::nullopt;
    // A counter that goes from 1,000 to 51,000 while 100 MB arrive gives 500 faults per MB. Faults
    // before the first sample cancel out in the difference.
    return static_cast<double>(*last - *first) / mb_of(f.bytes_received);
}

// The order here is the order of every output that walks the list. Each row sets the one source
// its owner is read through: of_run for a server's, of_stream for a stream's, of_summary for the
// clients'. The initializers must follow the order in which figure_row declares its members. A key
// may occur for two owners, as cpu_s does, but must be unique within one.
constexpr figure_row ROWS[]{
    stream_seconds("wall_s", &stream_summary::wall_s, &stream_figures::median_wall_s, "wall"),
    stream_seconds("half_s", &stream_summary::half_s, &stream_figures::median_half_s, "to 50 %"),
    stream_seconds("cpu_s", &stream_summary::cpu_s, &stream_figures::median_cpu_s, "clients' CPU"),
    {.owner = figure_owner::stream,
     .key = "slowest_wall_s",
     .check = "wall_s",
     .unit = "s",
     .description = "{program}'s wall time; with several pairs, the slowest client's",
     .places = IN_SUMMARY,
     .of_stream = &stream_summary::slowest_wall_s,
     .of_round = &stream_figures::slowest_wall_s,
     .suffix = " s"},
    {.owner = figure_owner::stream,
     .key = "waited_s",
     .check = "waited_s",
     .unit = "s",
     .description = "{program}'s time blocked writing to the server; the slowest client's",
     .needs_client_calls = true,
     .unmeasured = "no sample of it, or a client's system call could not be read",
     .places = IN_SUMMARY | IN_MARKDOWN | IN_STREAM_WAITS,
     .of_stream = &stream_summary::waited_s,
     .of_round = &stream_figures::most_waited_s,
     .suffix = " s",
     .heading = "waited on the server",
     .markdown_heading = "waited median (s)"},
    {.owner = figure_owner::stream,
     .key = "baseline_ratio",
     .check = "wall_ratio",
     .description = "{stream} wall time over the baseline's (needs --baseline)",
     .needs_baseline = true,
     .places = IN_SUMMARY | IN_GRADING,
     .of_stream = &stream_summary::baseline_ratio,
     .decimals = 3,
     .grading_heading = "ratio",
     .grading_format = "%.3f"},
    {.owner = figure_owner::stream,
     .key = "mb_per_s",
     .check = "mb_per_s",
     .unit = "MB/s",
     .description = "rate the server took the {stream} stream at, slowest sender (flood runs)",
     .needs_flood = true,
     .places = IN_SUMMARY,
     .of_stream = &stream_summary::mb_per_s,
     .of_round = &stream_figures::slowest_mb_per_s,
     .decimals = 0},
    {.key = "cpu_s",
     .check = "cpu_s",
     .unit = "s",
     .description = "user + system CPU time of the server's process tree, start-up included",
     .needs_own_server = true,
     .places = IN_SUMMARY | IN_SERVERS_TABLE | IN_MARKDOWN,
     .of_run = of_server<&server_figures::cpu_s>,
     .suffix = " s",
     .heading = "CPU user+sys",
     .markdown_heading = "CPU median (s)"},
    {.key = "startup_cpu_s",
     .unit = "s",
     .needs_own_server = true,
     .places = IN_SUMMARY | IN_SERVERS_TABLE,
     .of_run = of_server<&server_figures::startup_cpu_s>,
     .suffix = " s",
     .heading = "of it at start-up"},
    {.key = "cpu_s_per_gb",
     .check = "cpu_s_per_gb",
     .unit = "s/GB",
     .description = "the server's CPU time from the first sample to the last per GB (10^9 bytes) received",
     .needs_own_server = true,
     .places = IN_SUMMARY | IN_SERVERS_TABLE | IN_MARKDOWN | IN_GRADING,
     .of_run = cpu_per_gb_of,
     .suffix = " s",
     .heading = "CPU s per GB",
     .markdown_heading = "CPU per GB median (s)",
     .grading_heading = "CPU s/GB",
     .grading_format = "%.2f"},
    {.key = "minor_faults_per_mb",
     .check = "minor_faults_per_mb",
     .unit = "faults/MB",
     .description = "minor page faults of the server's process tree from the first sample to the last per MB "
                    "(10^6 bytes) received",
     .needs_own_server = true,
     .places = IN_SUMMARY | IN_SERVERS_TABLE | IN_GRADING,
     .of_run = minor_faults_per_mb_of,
     .decimals = 1,
     .heading = "minor faults per MB",
     .grading_heading = "faults/MB",
     .grading_format = "%.1f"},
    {.key = "max_rss_mib",
     .check = "max_rss_mib",
     .unit = "MiB",
     .description = "peak resident memory of the server's process tree, shared pages counted once",
     .needs_own_server = true,
     .old_name = "server.max_rss_mb",
     .places = IN_SUMMARY | IN_SERVERS_TABLE | IN_MARKDOWN | IN_GRADING,
     .of_run = peak_mib_of,
     .suffix = " MiB",
     .heading = "peak resident",
     .markdown_heading = "peak resident median (MiB)",
     .grading_heading = "peak MiB",
     .grading_format = "%.1f"},
    {.key = "max_threads",
     .check = "max_threads",
     .unit = "threads",
     .description = "most threads the server's process tree ran at once",
     .whole = true,
     .needs_own_server = true,
     .places = IN_SUMMARY | ON_PAGE_ONLY,
     .of_run = of_server<&server_figures::max_threads>,
     .decimals = 0,
     .heading = "threads at most"},
    {.key = "cores",
     .unit = "cores",
     .needs_own_server = true,
     .places = IN_SUMMARY | IN_SERVERS_TABLE,
     .of_run = of_server<&server_figures::cores_busy>,
     .heading = "cores busy"},
    {.owner = figure_owner::stream,
     .key = "unread_max_bytes",
     .check = "unread_max_bytes",
     .unit = "bytes",
     .description = "most bytes of the {stream} connection waiting unread by the server",
     .whole = true,
     .places = IN_SUMMARY,
     .of_stream = &stream_summary::unread_max_bytes,
     .of_round = &stream_figures::most_unread_bytes,
     .decimals = 0},
    {.owner = figure_owner::stream,
     .key = "together_mb_per_s",
     .unit = "MB/s",
     .needs_flood = true,
     .places = IN_SUMMARY,
     .of_stream = &stream_summary::together_mb_per_s,
     .of_round = &stream_figures::flood_mb_per_s,
     .decimals = 0},
    {.owner = figure_owner::clients,
     .key = "longest_wait_s",
     .unit = "s",
     .places = IN_GRADING | IN_GRADING_TABLE,
     .of_summary = longest_wait_of,
     .decimals = 1,
     .suffix = " s",
     .grading_heading = "longest wait",
     .grading_format = "%.1f s"},
};

// The search resumes behind the inserted text, so a replacement that contains the token itself is
// not replaced again. The token must not be empty, since find() would match it at each position
// and the loop would not end.
std::string replaced(std::string text, std::string_view token, std::string_view by) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size()))
        text.replace(at, token.size(), by);
    return text;
}

}  // namespace

// The table has static storage, so the span, and the row pointers kept in figure objects, stay
// valid as long as the program runs.
std::span<const figure_row> figure_rows() { return ROWS; }

// Rows without of_run are passed over before the key is compared, so "cpu_s" finds the server's
// row and not the stream's row of the same key that stands earlier in the table.
std::optional<double> run_figure(const run_result& run, const server_figures& figures, std::string_view key) {
    for (const figure_row& row : ROWS)
        if (row.of_run && key == row.key) return row.of_run(run, figures);
    throw std::logic_error("no server figure is called " + std::string(key));
}

namespace {

// A name such as "wall_s" becomes "store.wall_s" for a stream's figure and "server.wall_s" for a
// server's; the clients' case leaves the switch and returns the name without a prefix.
std::string owned(const figure& f, const char* name) {
    switch (f.row->owner) {
        case figure_owner::server:
            return std::string("server.") + name;
        case figure_owner::stream:
            return std::string(stream_name(f.stream)) + "." + name;
        case figure_owner::clients:
            break;
    }
    return name;
}

}  // namespace

std::string figure::metric_name() const {
    // A metric is recognised by its non-empty check name. The pointer is dereferenced without a
    // null test, so a row must leave check at "" and not set it to null.
    return *row->check != '\0' ? owned(*this, row->check) : std::string();
}

std::string figure::path() const { return owned(*this, row->key); }

std::string figure::grading_key() const {
    // A stream's grading key is built from check, not key: the row baseline_ratio gives
    // "store_wall_ratio". A stream's row marked for the grading therefore needs a check name, or
    // its key would end in the underscore.
    if (row->owner == figure_owner::stream) return std::string(stream_name(stream)) + "_" + row->check;
    return row->key;
}

std::string figure::grading_heading() const {
    // The two kinds share one row and so one heading; the kind's name in front tells their columns
    // apart, as in "store ratio" and "lookup ratio".
    if (row->owner == figure_owner::stream)
        return std::string(stream_name(stream)) + " " + row->grading_heading;
    return row->grading_heading;
}

std::string figure::markdown_heading() const {
    if (row->owner == figure_owner::stream)
        return std::string(stream_name(stream)) + " " + row->markdown_heading;
    return row->markdown_heading;
}

std::string figure::description() const {
    // Both tokens are looked for in every row's text; a description without them, as the server
    // rows have, comes back unchanged.
    return replaced(replaced(row->description, "{program}", program_of(stream).program), "{stream}",
                    stream_name(stream));
}

std::string figure::unmeasured() const {
    // A missing baseline or flood is named before the row's own reason, since without it the
    // figure could not have been measured at all.
    if (row->needs_baseline) return "only with --baseline";
    if (row->needs_flood) return "only in flood runs";
    return row->unmeasured;
}

std::optional<figure_range> figure::range(const server_summary& server) const {
    switch (row->owner) {
        case figure_owner::server:
            // The range is looked up by the row's key, so a key changed in the table changes what
            // is asked for here too.
            return server.server.figure(row->key);
        case figure_owner::stream:
            // The member pointer is applied without a null test: every row owned by a stream must
            // set of_stream.
            return server.of(stream).*(row->of_stream);
        case figure_owner::clients:
            // A figure of all clients together has no range over rounds, only the single value
            // that value() takes from of_summary.
            break;
    }
    return std::nullopt;
}

std::optional<double> figure::value(const server_summary& server, bool flood) const {
    // A flood's rates are not measured in a run of the clients.
    if (row->needs_flood && !flood) return std::nullopt;
    // This must come before the range is tried, because range() returns nullopt for the clients'
    // figures and their value would be lost.
    if (row->of_summary != nullptr) return row->of_summary(server);
    return median_of_range(range(server));
}

std::vector<figure> figures_in(unsigned places) {
    std::vector<figure> shown;
    for (const figure_row& row : ROWS) {
        // ALL_PLACES is tested apart from the bits so that a row with no place at all is still
        // listed; a bit test alone would drop it.
        if (places != ALL_PLACES && (row.places & places) == 0) continue;
        if (row.owner == figure_owner::stream)
            for (const stream_kind stream : STREAMS) shown.push_back({&row, stream});
        else
            shown.push_back({&row});
    }
    return shown;
}

// Filtering the full selection keeps the list's order, and drops the server's and the clients'
// figures along with the other kind's.
std::vector<figure> figures_in(unsigned places, stream_kind stream) {
    std::vector<figure> shown = figures_in(places);
    std::erase_if(shown, [stream](const figure& f) {
        return f.row->owner != figure_owner::stream || f.stream != stream;
    });
    return shown;
}

// Walks the table once for each server figure and the runs inside it, so that each range covers
// exactly the runs the caller counted. The run pointers are dereferenced unchecked and must not be
// null.
std::map<std::string, figure_range, std::less<>> server_ranges_of(
    const std::vector<std::pair<const run_result*, server_figures>>& counted) {
    std::map<std::string, figure_range, std::less<>> ranges;
    for (const figure_row& row : ROWS) {
        if (row.of_run == nullptr) continue;
        std::vector<double> values;
        values.reserve(counted.size());
        // A run without a value is left out and not counted as zero: of three runs with 2.0,
        // nothing and 4.0 the range has median 3.0 and count 2.
        for (const auto& [run, figures] : counted)
            if (const auto v = row.of_run(*run, figures)) values.push_back(*v);
        // A figure that no run measured gets no entry, so an absent key in the map means "not
        // measured".
        if (auto r = range_of(std::move(values))) ranges.emplace(row.key, *r);
    }
    return ranges;
}

}  // namespace loadrun
