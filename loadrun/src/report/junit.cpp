// The JUnit XML of an invocation, as CI systems and autograders read test results: one test suite,
// and per server a test case "run" (an error when its run failed or it was not set up) and one
// test case per check applied to it (a failure when it did not hold; skipped when its run failed).
#include <unistd.h>

#include <climits>
#include <string_view>

#include "report/checks_text.hpp"
#include "report/exporter.hpp"
#include "report/junit.hpp"
#include "report/run_text.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// Text for XML 1.0, which allows no control character but tab and line breaks, not even as a
// reference: a server's bytes written out as the text report writes them (and valid UTF-8), the
// two characters XML forbids outside controls (U+FFFE, U+FFFF) as U+FFFD, and markup escaped. In
// an attribute a line break is a reference, since a parser makes a blank of it.
std::string xml_text(std::string_view text, bool attribute = false) {
    const std::string shown = terminal_safe(text);
    std::string out;
    out.reserve(shown.size());
    for (std::size_t at = 0; at < shown.size(); ++at) {
        const char c = shown[at];
        if (c == '\xef' && shown.compare(at, 2, "\xef\xbf") == 0 && at + 2 < shown.size() &&
            (shown[at + 2] == '\xbe' || shown[at + 2] == '\xbf')) {
            out += "\xef\xbf\xbd";
            at += 2;
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string attr(const char* name, std::string_view value) {
    return std::string(" ") + name + "=\"" + xml_text(value, true) + "\"";
}

std::string seconds(double s) { return format("%.3f", s); }

// "2027-01-03 12:36 UTC", as a run saves when it started, in the form JUnit gives it; empty when
// the report does not say.
std::string timestamp_of(const std::string& started_at) {
    // "YYYY-MM-DD HH:MM UTC": digits where the digits go, the rest as written.
    constexpr std::string_view shape = "0000-00-00 00:00 UTC";
    if (started_at.size() != shape.size()) return {};
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = started_at[i] >= '0' && started_at[i] <= '9';
        if (shape[i] == '0' ? !digit : started_at[i] != shape[i]) return {};
    }
    return started_at.substr(0, 10) + "T" + started_at.substr(11, 5) + ":00";
}

std::string threshold_text(const check& c) {
    if (!c.pattern.empty()) return "a line of the end of its output matches " + c.pattern;
    const char* op = c.comparison == check::op::less         ? "<"
                     : c.comparison == check::op::less_equal ? "<="
                     : c.comparison == check::op::greater    ? ">"
                                                             : ">=";
    const metric_info& metric = metric_of(c);
    std::string text = std::string(op) + " " + format("%g", c.value);
    if (*metric.unit != '\0') text += std::string(" ") + metric.unit;
    return text;
}

// What the server's runs came to, for its "run" case: its status, how it ended, its clients, and
// why the first run that failed did.
std::string run_error(const invocation& runs, const graded_server& g) {
    std::string text = format("status %d: %s, %d of %d clients finished", g.status, g.ended.c_str(),
                              g.clients_finished, g.clients);
    for (const round_result& round : runs.rounds) {
        if (g.server >= round.runs.size()) continue;
        const run_result& run = round.runs[g.server];
        if (!run.set_up) return text + "; not run: " + run.setup_error;
        for (const client_result& c : run.clients)
            if (c.end != client_end::finished && !c.diagnosis.empty()) return text + "; " + c.diagnosis;
    }
    return text;
}

struct counts {
    std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
    double time_s = 0;
};

std::string suite_counts(const counts& n) {
    return format(" tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" skipped=\"%zu\" time=\"%s\"", n.tests,
                  n.failures, n.errors, n.skipped, seconds(n.time_s).c_str());
}

// The server's cases, and what they add to the counts.
std::string server_cases(const invocation& runs, const verdict_parts& verdict, const graded_server& g,
                         counts& n) {
    double time_s = 0;
    std::string out_text;
    for (const round_result& round : runs.rounds) {
        if (g.server >= round.runs.size()) continue;
        const run_result& run = round.runs[g.server];
        time_s += run.run_s;
        const std::string title =
            runs.rounds.size() > 1 ? format("round %d", round.number) : std::string("run");
        out_text += server_run_text(run, title.c_str());
    }
    if (const std::string checks = render_checks_text(g.checks); !checks.empty()) out_text += "\n" + checks;
    const bool failed = g.status == GRADE_RUN_FAILED || g.status == GRADE_NOT_SET_UP;
    std::string xml = "    <testcase" + attr("name", "run") + attr("classname", g.label) +
                      attr("time", seconds(time_s)) + ">\n";
    if (failed) {
        const std::string error = run_error(runs, g);
        xml += "      <error" + attr("message", error) +
               attr("type", g.status == GRADE_NOT_SET_UP ? "not set up" : "run failed") + ">" +
               xml_text(error + "\n" + verdict.result.text) + "</error>\n";
        ++n.errors;
    }
    xml += "      <system-out>" + xml_text(out_text) + "</system-out>\n    </testcase>\n";
    ++n.tests;
    n.time_s += time_s;
    for (const check_result& r : g.checks) {
        xml += "    <testcase" + attr("name", r.c.text) + attr("classname", g.label) + attr("time", "0.000");
        ++n.tests;
        const std::string seen = check_value_text(r);
        if (failed) {
            xml +=
                ">\n      <skipped" +
                attr("message", format("its run failed (status %d): a check is held only against a run that "
                                       "finished; seen: %s",
                                       g.status, seen.c_str())) +
                "/>\n    </testcase>\n";
            ++n.skipped;
        } else if (!r.passed) {
            const std::string said = seen + ", threshold " + threshold_text(r.c);
            xml += ">\n      <failure" + attr("message", said) + attr("type", "check") + ">" +
                   xml_text(r.c.text + ": " + said) + "</failure>\n    </testcase>\n";
            ++n.failures;
        } else {
            xml += "/>\n";
        }
    }
    return xml;
}

}  // namespace

void render_junit(const invocation& runs, const verdict_parts& verdict, const std::string& hostname,
                  text_sink& out) {
    counts n;
    std::string cases;
    for (const std::size_t s : verdict.grades.order)
        cases += server_cases(runs, verdict, verdict.grades.servers[s], n);
    // When the first run started; none when the reports do not say (those of older loadruns).
    std::string started;
    for (const round_result& round : runs.rounds)
        for (const run_result& run : round.runs)
            if (started.empty()) started = timestamp_of(run.machine.started_at);
    out.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + attr("name", "loadrun") +
              suite_counts(n) + ">\n  <testsuite" + attr("name", "loadrun") + suite_counts(n) +
              (started.empty() ? std::string() : attr("timestamp", started)) + attr("hostname", hostname) +
              ">\n");
    out.write("    <properties>\n      <property" + attr("name", "result") +
              attr("value", verdict.result.text) + "/>\n    </properties>\n");
    out.write(cases);
    out.write("  </testsuite>\n</testsuites>\n");
}

std::unique_ptr<exporter> junit_exporter(const std::string&) {
    class junit final : public exporter {
      public:
        std::string write(const report_input& in, text_sink& out) const override {
            char host[HOST_NAME_MAX + 1] = {};
            if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
            render_junit(in.runs, in.verdict, host, out);
            return {};
        }
    };
    return std::make_unique<junit>();
}

}  // namespace loadrun
