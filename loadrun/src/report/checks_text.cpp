#include "report/checks_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/text.hpp"

namespace loadrun {

namespace {

int side_of(double v, double bound) { return v < bound ? -1 : (v > bound ? 1 : 0); }

// Three significant digits, or more where fewer would put the shown value on the other side of
// the bound (or on it) from the value itself: "60.0 s" must not fail 'wall_s < 60'.
std::string shown_value(const metric_info& metric, double v, double bound) {
    int decimals = 0;
    if (!metric.whole || v != std::floor(v)) {
        const double magnitude = std::fabs(v);
        // Zero is handled apart because its logarithm is minus infinity, which cannot be cast to
        // int. For 0.0123 the floor of the logarithm is -2, giving 4 decimals and "0.0123".
        decimals =
            magnitude == 0 ? 0 : std::clamp(2 - static_cast<int>(std::floor(std::log10(magnitude))), 0, 6);
    }
    std::string text = format("%.*f", decimals, v);
    // With 59.96 against a bound of 60, one decimal gives "60.0", which lies on the bound, so a
    // second is added and "59.96" stays below it. The limit of 9 ends the loop for values closer
    // than that.
    while (decimals < 9 && side_of(std::strtod(text.c_str(), nullptr), bound) != side_of(v, bound))
        text = format("%.*f", ++decimals, v);
    return *metric.unit != '\0' ? text + " " + metric.unit : text;
}

}  // namespace

std::string check_value_text(const check_result& r) {
    if (!r.c.pattern.empty()) {
        if (r.of_failed_run) return "run failed";
        return r.passed ? "a line matched" : "no line of the end of its output matched";
    }
    const metric_info& metric = metric_of(r.c);
    if (r.value) return shown_value(metric, *r.value, r.c.value) + (r.of_failed_run ? " (run failed)" : "");
    if (!r.not_measured.empty()) return "not measured (" + r.not_measured + ")";
    // A saved check without its reason: what the metric itself tells.
    if (!metric.unmeasured.empty()) return "not measured (" + metric.unmeasured + ")";
    return "not measured";
}

std::string render_checks_text(const std::vector<check_result>& results) {
    if (results.empty()) return "";
    std::size_t held = 0;
    std::size_t width = 0;
    for (const auto& r : results) {
        held += r.passed ? 1 : 0;
        width = std::max(width, r.c.text.size());
    }
    std::string text = format("checks: %zu of %zu held\n", held, results.size());
    for (const auto& r : results) {
        const std::string seen = check_value_text(r);
        text += format("  %s %-*s   %s\n", r.passed ? "✓" : "✗", static_cast<int>(width), r.c.text.c_str(),
                       seen.c_str());
    }
    return text;
}

}  // namespace loadrun
