// Thresholds on a run's figures (`--check 'store.wall_s < 60'`), for graders and CI: the known
// metrics, parsing a check, holding it against the figures of a run, and showing the outcome in
// the report and the JSON.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "figures/compare.hpp"

namespace re2 {
class RE2;
}

namespace loadrun {

// A metric: a figure of the figure list (figures/figure_list.hpp) that has a check name, or the
// open-ended share of an activity.
struct metric_info {
    std::string name;         // "store.wall_s"
    const char* unit;         // shown after a value; "" for a plain ratio
    std::string description;  // one line
    bool needs_baseline;      // measured only against a baseline or another server
    bool needs_flood;         // measured only in flood runs
    bool whole;               // a count: shown without decimals
    bool needs_own_server;    // a figure of the server's processes: not of a server given with --dir
    bool needs_client_calls;  // read from the clients' system calls: unknown where one was unreadable
    const char* old_name;     // the name it had before, still accepted; "" for none
    std::string unmeasured;   // why it may not be measured, in words; "" for nothing to say
    // Its value for one server: the server's medians over the rounds counted for it (`metric`
    // is the whole name, for the open-ended activity entry); nullopt when not measured.
    std::function<std::optional<double>(const server_summary& server, bool flood, std::string_view metric)>
        value;
};

// Every metric a check may name, in the order the help lists them.
std::span<const metric_info> known_metrics();
// By its name or its old name.
const metric_info* find_metric(std::string_view name);

struct check {
    enum class op { less, less_equal, greater, greater_equal };
    std::string text;    // as given, for the report
    std::string metric;  // the name of one of known_metrics(), also when given by its old name
    op comparison = op::less;
    double value = 0;    // the bound, finite
    std::string target;  // the label of the one server it is for; empty: every server
    // --expect-stdout: a line of the kept end of the server's standard output must match this
    // (RE2) expression; then `text` is the expression and `metric` empty.
    std::string pattern;
    std::shared_ptr<const re2::RE2> compiled;
};

// 'METRIC OP VALUE' with OP one of <, <=, >, >=, blanks around OP optional, VALUE a decimal
// number (sign, fraction and exponent allowed; no nan, inf or hexadecimal), for one server when
// 'LABEL: ' comes first. nullopt with `error` saying what is wrong and how a check is written.
std::optional<check> parse_check(std::string_view text, std::string& error);

// A check that one of the last lines the server printed matches `regex` (RE2 syntax, matched
// anywhere in the line unless anchored). RE2 matches in time linear in the line, with bounded
// memory, whatever the server printed. nullopt with `error` when the expression does not compile.
std::optional<check> stdout_check(std::string_view regex, std::string& error);

// Whether a line of `tail` (the kept end of a server's standard output) matches the check's
// expression; false for a check without one.
bool stdout_matches(const check& c, const std::string& tail);

// The row of the check's metric; a check made by hand with a metric outside the table gets a
// row with no unit that needs nothing.
const metric_info& metric_of(const check& c);

// A metric's value for one server, by its table row's getter; nullopt for a name outside the table.
std::optional<double> metric_value(const server_summary& server, bool flood, std::string_view metric);

bool needs_baseline(const check& c);
bool needs_flood(const check& c);
bool needs_own_server(const check& c);

// Whether `measured` satisfies the check's comparison with its bound.
bool holds(const check& c, double measured);

struct check_result {
    check c;
    std::optional<double> value;  // absent: not measured in this run
    bool passed = false;          // a metric not measured does not pass
    // The server's run failed: the check does not hold whatever its value, which is what the
    // failed run measured.
    bool of_failed_run = false;
    // Why the value is absent, where the runs tell: "no baseline in this invocation".
    std::string not_measured = {};
};

// Asks `value_of` for each check's metric; a value that is not finite counts as not measured.
std::vector<check_result> evaluate(
    const std::vector<check>& checks,
    const std::function<std::optional<double>(std::string_view metric)>& value_of);

// The metric table as text, for --help and the manual page.
std::string metrics_help();

}  // namespace loadrun
