/*
 * Turns the text of a check into a comparison with a known metric or a pattern for output lines,
 * and decides whether it holds. Metric checks go through one table, built on first use from the
 * list of figures plus a single entry for the open-ended activities; parsing, value lookup, the
 * needs_* answers and the help text all read it. Both parsers return nullopt with `error` filled
 * in when they refuse their input. A parsed metric check is later weighed by evaluate, which gets
 * its values from a function the caller passes, while a pattern check is tried by stdout_matches.
 */
#include "figures/checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "figures/figure_list.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

constexpr std::string_view ACTIVITY_PREFIX = "server.activity.";

// Has the getter signature of the table, hence the unnamed flood flag. Once activity was sampled,
// a name that never came up is a measured 0, so a check such as 'server.activity.futex < 0.1'
// holds; with no rounds it is unmeasured and fails.
std::optional<double> activity_share_of(const server_summary& s, bool, std::string_view metric) {
    if (s.server.activity_rounds == 0 || !metric.starts_with(ACTIVITY_PREFIX)) return std::nullopt;
    const auto found = s.server.activity_share.find(metric.substr(ACTIVITY_PREFIX.size()));
    return found != s.server.activity_share.end() ? found->second.median : 0.0;
}

// The figures with a check name, in the list's order, then the activities' entry.
std::vector<metric_info> metrics_of_figures() {
    std::vector<metric_info> metrics;
    for (const figure& f : figures_in(ALL_PLACES)) {
        const figure_row& row = *f.row;
        // A figure without a check name cannot be asked for in a check, so it gets no entry.
        if (*row.check == '\0') continue;
        // The getter captures a copy of the figure, because the table keeps it long after the
        // loop's reference is gone.
        metrics.push_back(
            {f.metric_name(), row.unit, f.description(), row.needs_baseline, row.needs_flood, row.whole,
             row.needs_own_server, row.needs_client_calls, row.old_name, f.unmeasured(),
             [f](const server_summary& s, bool flood, std::string_view) { return f.value(s, flood); }});
    }
    // NAME is a placeholder for the help text and the list of known names. find_metric leads real
    // activity names to this entry, and its getter then picks the activity out of the name it is
    // passed, which is why getters take the metric's name at all.
    metrics.push_back({"server.activity.NAME", "",
                       "share of the server's thread-samples in NAME while clients waited (running, idle, "
                       "disk, futex, ...)",
                       false, false, false, true, false, "", "", activity_share_of});
    return metrics;
}

const std::vector<metric_info>& metric_table() {
    // Never changed once built, so the pointers and references that find_metric and metric_of give
    // out stay valid.
    static const std::vector<metric_info> metrics = metrics_of_figures();
    return metrics;
}

// The activities are open-ended (any system call's name): server.activity. and a name of lower-case
// letters, digits and underscores stand for the table's one entry.
bool activity_metric(std::string_view name) {
    // The bare prefix names no activity and is refused; 'server.activity.pread64' passes,
    // 'server.activity.Idle' does not.
    if (!name.starts_with(ACTIVITY_PREFIX) || name.size() == ACTIVITY_PREFIX.size()) return false;
    for (const char c : name.substr(ACTIVITY_PREFIX.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

constexpr const char* FORM =
    "a check is 'METRIC OP VALUE', such as 'store.wall_s < 60', with OP one of <, <=, >, >=";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with an optional fraction (at least one digit), optional exponent: nothing else.
bool plain_decimal(std::string_view text) {
    std::size_t i = 0;
    // Moves `i` past a run of digits and returns its length, so that 0 tells the caller there was
    // none.
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // Counted over both sides of the point: '5.' and '.5' pass, '.' alone does not.
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    // Whatever is left over refuses the text: '60s' stops at the 's', '0x10' at the 'x'.
    return i == text.size();
}

// Only chooses the wording of an error, after plain_decimal has refused the text, so a loose
// search that also finds '-inf' and 'Infinity' is enough.
bool names_infinity_or_nan(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower.find("nan") != std::string::npos || lower.find("inf") != std::string::npos;
}

std::optional<check::op> op_of(std::string_view text) {
    if (text == "<") return check::op::less;
    if (text == "<=") return check::op::less_equal;
    if (text == ">") return check::op::greater;
    if (text == ">=") return check::op::greater_equal;
    return std::nullopt;
}

std::string known_names() {
    std::string names;
    for (const auto& m : metric_table()) names += (names.empty() ? "" : ", ") + m.name;
    return names;
}

}  // namespace

// A check made by hand with a metric outside the table is shown without a unit and needs nothing.
const metric_info& metric_of(const check& c) {
    // Static because a reference to it is returned. Pattern checks end here too, as they carry no
    // metric name.
    static const metric_info UNKNOWN{"", "", "", false, false, false, false, false, "", "", nullptr};
    const metric_info* m = find_metric(c.metric);
    return m != nullptr ? *m : UNKNOWN;
}

std::span<const metric_info> known_metrics() { return metric_table(); }

std::optional<double> metric_value(const server_summary& server, bool flood, std::string_view metric) {
    const metric_info* m = find_metric(metric);
    if (m == nullptr || !m->value) return std::nullopt;
    // An old name reaches the getter as the name the table has now.
    return m->value(server, flood,
                    *m->old_name != '\0' && metric == m->old_name ? std::string_view(m->name) : metric);
}

// Takes a current name, an old name or any well-formed activity name. Entries without an old name
// hold an empty string there, which must be skipped, or an empty `name` would match the first of
// them.
const metric_info* find_metric(std::string_view name) {
    for (const auto& m : metric_table())
        if (name == m.name || (*m.old_name != '\0' && name == m.old_name) ||
            (activity_metric(name) && m.name.starts_with(ACTIVITY_PREFIX)))
            return &m;
    return nullptr;
}

namespace {

// A server's label before a check, as --label gives it, or as label/name for a server of a saved
// report of several.
bool target_char(char c) { return label_char(c) || c == '/'; }

}  // namespace

// Takes the text apart from the left: label, metric, comparison, value. ' web: store.wall_s <= 60
// ' gives target 'web', metric 'store.wall_s', less_equal and 60, and keeps the trimmed whole,
// label included, as its text. The first fault found is the one reported, and `error` is left
// alone on success.
std::optional<check> parse_check(std::string_view given, std::string& error) {
    const std::string_view whole = trimmed(given);
    std::string_view text = whole;
    const std::string quoted = "'" + std::string(given) + "'";
    std::string target;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view label = trimmed(text.substr(0, colon));
        if (label.empty() || !std::all_of(label.begin(), label.end(), target_char)) {
            error =
                "'" + std::string(label) + "' before the ':' in " + quoted +
                " is no server's label (letters, digits, '.', '_' and '-'): 'LABEL: METRIC OP VALUE' is a "
                "check for one server";
            return std::nullopt;
        }
        target = label;
        text = trimmed(text.substr(colon + 1));
    }
    if (text.empty()) {
        error = std::string("empty check: ") + FORM;
        return std::nullopt;
    }
    // '=' and '!' are looked for as well, although no comparison starts with them, so that 'x ==
    // 5' is told its comparison is unknown rather than that it has none.
    const std::size_t op_at = text.find_first_of("<>=!");
    if (op_at == std::string_view::npos) {
        error = "no comparison in " + quoted + ": " + FORM;
        return std::nullopt;
    }
    // Takes the whole run of such characters, so '<=' is not read as '<' with a value of '= 60'.
    std::size_t op_end = op_at;
    while (op_end < text.size() && std::string_view("<>=!").find(text[op_end]) != std::string_view::npos)
        ++op_end;
    const std::string_view op_text = text.substr(op_at, op_end - op_at);
    const std::string_view metric = trimmed(text.substr(0, op_at));
    const std::string_view value_text = trimmed(text.substr(op_end));

    if (metric.empty()) {
        error = "no metric before '" + std::string(op_text) + "' in " + quoted + ": " + FORM;
        return std::nullopt;
    }
    const auto comparison = op_of(op_text);
    if (!comparison) {
        error = "unknown comparison '" + std::string(op_text) + "' in " + quoted + ": use <, <=, > or >=";
        return std::nullopt;
    }
    const metric_info* known = find_metric(metric);
    if (known == nullptr) {
        error = "unknown metric '" + std::string(metric) + "' in " + quoted + "; the known metrics are " +
                known_names();
        return std::nullopt;
    }
    if (value_text.empty()) {
        error = "no value after '" + std::string(op_text) + "' in " + quoted + ": " + FORM;
        return std::nullopt;
    }
    // Must come before from_chars, which would itself accept 'inf' and 'nan'.
    if (!plain_decimal(value_text)) {
        error =
            names_infinity_or_nan(value_text)
                ? "the value in " + quoted + " must be a finite number, not '" + std::string(value_text) + "'"
                : "the value '" + std::string(value_text) + "' in " + quoted +
                      " is not a plain decimal number (such as 60, 0.5, -2 or 1e9)";
        return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    const std::string_view digits = value_text.front() == '+' ? value_text.substr(1) : value_text;
    double value = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A well-formed number can still be too large for a double, such as 1e999.
    if (failure != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
        error = "the value '" + std::string(value_text) + "' in " + quoted + " is out of range";
        return std::nullopt;
    }
    // An old name becomes the metric's own; an activity keeps the name it was given.
    return check{std::string(whole),
                 activity_metric(metric) ? std::string(metric) : known->name,
                 *comparison,
                 value,
                 std::move(target),
                 {},
                 {}};
}

// The metric and comparison keep their defaults: such a check is decided by stdout_matches, not by
// holds. The expression is compiled once and shared, so copies of the check do not compile it
// again.
std::optional<check> stdout_check(std::string_view regex, std::string& error) {
    RE2::Options options;
    // RE2 would otherwise log a bad expression itself, besides the message returned here.
    options.set_log_errors(false);
    // A bound on what the compiled expression may take, whatever it is.
    constexpr std::int64_t MOST_MEMORY = std::int64_t{8} << 20;
    // 8 MiB. An expression that needs more fails to compile and is refused below like a malformed
    // one.
    options.set_max_mem(MOST_MEMORY);
    auto compiled = std::make_shared<const RE2>(re2::StringPiece(regex.data(), regex.size()), options);
    if (!compiled->ok()) {
        error = "'" + std::string(regex) + "' is not a regular expression RE2 takes: " + compiled->error();
        return std::nullopt;
    }
    check made;
    made.text = regex;
    made.pattern = regex;
    made.compiled = std::move(compiled);
    return made;
}

// Tries the pattern on one line at a time, so '^' and '$' mean the ends of a line and no match
// spans two. In 'a\nb' the passes see 'a' (0 to 1) and 'b' (2 to 3). Empty output has no lines and
// matches nothing, not even a pattern that accepts empty text.
bool stdout_matches(const check& c, const std::string& tail) {
    if (!c.compiled) return false;
    std::size_t at = 0;
    while (at < tail.size()) {
        const std::size_t end = std::min(tail.find('\n', at), tail.size());
        if (RE2::PartialMatch(re2::StringPiece(tail.data() + at, end - at), *c.compiled)) return true;
        at = end + 1;
    }
    return false;
}

bool needs_baseline(const check& c) { return metric_of(c).needs_baseline; }
bool needs_flood(const check& c) { return metric_of(c).needs_flood; }
bool needs_own_server(const check& c) { return metric_of(c).needs_own_server; }

bool holds(const check& c, double measured) {
    switch (c.comparison) {
        case check::op::less:
            return measured < c.value;
        case check::op::less_equal:
            return measured <= c.value;
        case check::op::greater:
            return measured > c.value;
        case check::op::greater_equal:
            return measured >= c.value;
    }
    // Reached only by a value outside the enumerators; such a check does not hold.
    return false;
}

// Gives one result per check, in the same order. The check's target is not looked at, so
// `value_of` must already stand for the server the checks are meant for.
std::vector<check_result> evaluate(
    const std::vector<check>& checks,
    const std::function<std::optional<double>(std::string_view metric)>& value_of) {
    std::vector<check_result> results;
    results.reserve(checks.size());
    for (const auto& c : checks) {
        std::optional<double> value = value_of(c.metric);
        // Counts as unmeasured and so fails; an infinite ratio would otherwise pass any '>' check.
        if (value && !std::isfinite(*value)) value.reset();
        const bool passed = value && holds(c, *value);
        results.push_back({c, value, passed});
    }
    return results;
}

std::string metrics_help() {
    std::string text =
        "Checks: --check 'METRIC OP VALUE', repeatable, OP one of <, <=, >, >= (such as 'store.wall_s < "
        "60').\n"
        "When every client finished and the server did not fail, a check that did not hold (a metric\n"
        "not measured does not hold) makes the exit status 3. The server.* metrics are figures of a\n"
        "server loadrun starts: with --dir they are refused, as the ratios are without --baseline.\n"
        "Metrics:\n";
    // The longest name is found first, so that the units line up in one column.
    std::size_t width = 0;
    for (const auto& m : metric_table()) width = std::max(width, m.name.size());
    for (const auto& m : metric_table())
        text += format("  %-*s  %-7s  %s%s\n", static_cast<int>(width), m.name.c_str(),
                       *m.unit != '\0' ? m.unit : "ratio", m.description.c_str(),
                       *m.old_name != '\0' ? format(" (also by its old name %s)", m.old_name).c_str() : "");
    return text;
}

}  // namespace loadrun
