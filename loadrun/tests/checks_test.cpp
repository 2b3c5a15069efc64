// Checks on a run's figures: what parses and what each rejection says, how a check is held
// against a value at, below and above its bound, and how the outcome is shown.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "figures/checks.hpp"
#include "figures/compare.hpp"
#include "report/checks_text.hpp"
#include "report/hints_text.hpp"
#include "report/schema.hpp"

namespace {

using namespace loadrun;

// Parses a check the calling test takes to be valid. A failure is recorded with the parser's own
// message and a default check comes back, so the helper can sit inside an expression; ASSERT_TRUE
// could not be used here, as it returns without a value.
check parsed(const std::string& text) {
    std::string error;
    auto c = parse_check(text, error);
    if (!c) ADD_FAILURE() << text << ": " << error;
    return c.value_or(check{});
}

// Each row pins the four fields a parsed check carries. Blanks around the whole text are dropped,
// while those between its parts are optional and stay in the stored text.
TEST(CheckParse, AcceptedForms) {
    struct row {
        const char* text;
        const char* stored;  // the text kept for the report
        const char* metric;
        check::op op;
        double value;
    };
    // The "<=" and ">=" rows also show that the longer operator wins: were "<" taken alone from
    // "lookup.wall_ratio<=1.5", the value left would be "=1.5". In "store.mb_per_s>+1.5E+2" the
    // sign and the capital E are both read, giving 1.5 * 100 = 150.
    const row rows[] = {
        {"store.wall_s < 60", "store.wall_s < 60", "store.wall_s", check::op::less, 60},
        {"store.wall_s<60", "store.wall_s<60", "store.wall_s", check::op::less, 60},
        {"  lookup.wall_ratio<=1.5 ", "lookup.wall_ratio<=1.5", "lookup.wall_ratio", check::op::less_equal,
         1.5},
        {"server.max_rss_mib >= 2e3", "server.max_rss_mib >= 2e3", "server.max_rss_mib",
         check::op::greater_equal, 2000},
        // The name it had before it said its unit still names it; the report keeps the text given.
        {"server.max_rss_mb >= 2e3", "server.max_rss_mb >= 2e3", "server.max_rss_mib",
         check::op::greater_equal, 2000},
        {"server.cpu_s_per_gb > -0.5", "server.cpu_s_per_gb > -0.5", "server.cpu_s_per_gb",
         check::op::greater, -0.5},
        {"store.mb_per_s>+1.5E+2", "store.mb_per_s>+1.5E+2", "store.mb_per_s", check::op::greater, 150},
        {"store.unread_max_bytes\t<\t212992", "store.unread_max_bytes\t<\t212992", "store.unread_max_bytes",
         check::op::less, 212992},
        {"lookup.waited_s < .5", "lookup.waited_s < .5", "lookup.waited_s", check::op::less, 0.5},
        {"server.max_threads <= 8.", "server.max_threads <= 8.", "server.max_threads", check::op::less_equal,
         8},
        {"server.cpu_s < 2.5e-1", "server.cpu_s < 2.5e-1", "server.cpu_s", check::op::less, 0.25},
    };
    for (const auto& r : rows) {
        std::string error;
        const auto c = parse_check(r.text, error);
        // Fatal, because the lines below dereference the result; the first row that does not parse
        // ends the test and leaves the later rows untried.
        ASSERT_TRUE(c) << r.text << ": " << error;
        EXPECT_EQ(c->text, r.stored);
        EXPECT_EQ(c->metric, r.metric) << r.text;
        EXPECT_EQ(c->comparison, r.op) << r.text;
        EXPECT_DOUBLE_EQ(c->value, r.value) << r.text;
    }
}

// Only fragments of each message are held fixed, so the wording around them can change without
// breaking a row.
TEST(CheckParse, RejectionsSayWhatIsWrong) {
    struct row {
        const char* text;
        std::vector<const char*> said;  // each must be in the error
    };
    // A run of comparison signs is judged as a whole, so "=<" is named in full and not as "=".
    // Only the first run counts as the operator: in "store.wall_s < 1 < 2" the value is "1 < 2",
    // which is no number. 1e999 is well formed but beyond a double's largest value, about 1.8e308,
    // hence its separate message. The "store.wal_s" row expects two names side by side, so it also
    // depends on the order in which the known metrics are listed.
    const std::vector<row> rows = {
        {"", {"empty check", "METRIC OP VALUE"}},
        {"   ", {"empty check"}},
        {"store.wall_s 60", {"no comparison", "METRIC OP VALUE", "<, <=, >, >="}},
        {"< 60", {"no metric before '<'"}},
        {"store.wall_s = 60", {"unknown comparison '='", "<, <=, > or >="}},
        {"store.wall_s == 60", {"unknown comparison '=='"}},
        {"store.wall_s =< 60", {"unknown comparison '=<'"}},
        {"store.wall_s <> 60", {"unknown comparison '<>'"}},
        {"store.wall_s != 60", {"unknown comparison '!='"}},
        {"store.wall_s <", {"no value after '<'"}},
        {"store.wall_s >=   ", {"no value after '>='"}},
        {"store.wal_s < 60",
         {"unknown metric 'store.wal_s'", "store.wall_s, lookup.wall_s", "server.max_threads"}},
        {"wall_s < 60", {"unknown metric 'wall_s'"}},
        {"store.wall_s < nan", {"finite number, not 'nan'"}},
        {"store.wall_s < inf", {"finite number, not 'inf'"}},
        {"store.wall_s > -Infinity", {"finite number"}},
        {"store.wall_s < 60s", {"'60s'", "not a plain decimal number"}},
        {"store.wall_s < 60 70", {"not a plain decimal number"}},
        {"store.wall_s < 0x10", {"not a plain decimal number"}},
        {"store.wall_s < 1e", {"not a plain decimal number"}},
        {"store.wall_s < .", {"not a plain decimal number"}},
        {"store.wall_s < --1", {"not a plain decimal number"}},
        {"store.wall_s < 1 < 2", {"not a plain decimal number"}},
        {"store.wall_s < 1e999", {"out of range"}},
    };
    for (const auto& r : rows) {
        std::string error;
        EXPECT_FALSE(parse_check(r.text, error)) << r.text;
        for (const char* part : r.said)
            EXPECT_NE(error.find(part), std::string::npos) << r.text << " -> " << error;
    }
}

// The two needs are independent: a wall ratio needs a baseline but no flood, a rate needs a flood,
// and plain times need neither of the two tested for them here.
TEST(CheckParse, WhichChecksNeedABaselineOrAFlood) {
    EXPECT_TRUE(needs_baseline(parsed("store.wall_ratio < 1.5")));
    EXPECT_TRUE(needs_baseline(parsed("lookup.wall_ratio < 1.5")));
    EXPECT_FALSE(needs_baseline(parsed("store.wall_s < 60")));
    EXPECT_TRUE(needs_flood(parsed("lookup.mb_per_s > 100")));
    EXPECT_FALSE(needs_flood(parsed("lookup.wall_ratio < 1.5")));
    EXPECT_FALSE(needs_flood(parsed("server.cpu_s < 10")));
}

// The same check is evaluated three times in one call, against a value just below its bound, on it
// and just above it, so each operator is told apart from the other three by its row.
TEST(CheckEvaluate, EachComparisonBelowAtAndAboveItsBound) {
    struct row {
        const char* op;
        bool below, at, above;
    };
    const row rows[] = {
        {"<", true, false, false},
        {"<=", true, true, false},
        {">", false, false, true},
        {">=", false, true, true},
    };
    for (const auto& r : rows) {
        const check c = parsed(std::string("store.wall_s ") + r.op + " 60");
        // The getter ignores the metric's name and counts its calls: 59.5, 60.0, 60.5. This relies
        // on evaluate asking once per check, in the order given; an extra or cached call would
        // shift the values against the results.
        const auto results = evaluate({c, c, c}, [n = 0](std::string_view) mutable -> std::optional<double> {
            return 59.5 + 0.5 * n++;
        });
        // Guards the indexing below, which would read past the end of a shorter vector.
        ASSERT_EQ(results.size(), 3U);
        EXPECT_EQ(results[0].passed, r.below) << r.op;
        EXPECT_EQ(results[1].passed, r.at) << r.op;
        EXPECT_EQ(results[2].passed, r.above) << r.op;
        // Halves are exact in binary, so plain equality holds here. An empty value would compare
        // unequal to 60.0 and fail too.
        EXPECT_EQ(results[1].value, 60.0);
    }
}

TEST(CheckEvaluate, AMetricNotMeasuredFails) {
    // The transparent std::less<> lets find take the string_view the getter receives without
    // building a std::string first.
    const std::map<std::string, double, std::less<>> measured{{"store.wall_s", 41.0},
                                                              {"server.cpu_s", std::nan("")}};
    std::vector<std::string> asked;
    const auto results =
        evaluate({parsed("store.wall_s < 60"), parsed("store.wall_ratio > 0"), parsed("server.cpu_s < 1e9")},
                 [&](std::string_view metric) -> std::optional<double> {
                     // Stored as a string of its own, so the list does not depend on how long the
                     // viewed name lives. The conversion from string_view is explicit, which
                     // emplace_back allows and push_back would not.
                     asked.emplace_back(metric);
                     const auto it = measured.find(metric);
                     if (it == measured.end()) return std::nullopt;
                     return it->second;
                 });
    // Every metric is asked for once and in order, including those after one that was not
    // measured: a missing figure does not stop the evaluation.
    EXPECT_EQ(asked, (std::vector<std::string>{"store.wall_s", "store.wall_ratio", "server.cpu_s"}));
    ASSERT_EQ(results.size(), 3U);
    EXPECT_TRUE(results[0].passed);
    EXPECT_FALSE(results[1].passed);  // a bound every value passes, but nothing measured
    EXPECT_FALSE(results[1].value);
    EXPECT_FALSE(results[2].passed);  // a figure that is not a number counts as not measured
    EXPECT_FALSE(results[2].value);
}

// Ten results shared by the text and JSON tests, which rely on their order and number. Seven
// metrics have values and the last three checks have none; of the seven, the ratio (1.7234 against
// 1.5) and the memory (1234.6 against 1000) miss their bounds, which leaves 5 of 10 held. The
// memory check is typed with the old name but looked up under server.max_rss_mib, the name the
// parser stores.
std::vector<check_result> sample_results() {
    const std::map<std::string, double, std::less<>> measured{
        {"store.wall_s", 41.2345},       {"lookup.wall_s", 59.996},      {"lookup.wall_ratio", 1.7234},
        {"server.max_threads", 12},      {"server.max_rss_mib", 1234.6}, {"store.unread_max_bytes", 212992},
        {"lookup.waited_s", 0.00123456},
    };
    return evaluate(
        {parsed("store.wall_s < 60"), parsed("lookup.wall_s<60"), parsed("lookup.wall_ratio <= 1.5"),
         parsed("server.max_threads <= 16"), parsed("server.max_rss_mb < 1000"),
         parsed("store.unread_max_bytes < 1e6"), parsed("lookup.waited_s < 0.01"),
         parsed("store.wall_ratio < 2"), parsed("store.mb_per_s > 100"), parsed("server.cpu_s < 5")},
        [&](std::string_view metric) -> std::optional<double> {
            const auto it = measured.find(metric);
            if (it == measured.end()) return std::nullopt;
            return it->second;
        });
}

TEST(CheckReport, OneLinePerCheckWithTheValueInItsUnit) {
    // 59.996 s is shown with the digits that keep it below the bound it passed.
    EXPECT_EQ(render_checks_text(sample_results()),
              "checks: 5 of 10 held\n"
              "  ✓ store.wall_s < 60              41.2 s\n"
              "  ✓ lookup.wall_s<60               59.996 s\n"
              "  ✗ lookup.wall_ratio <= 1.5       1.72\n"
              "  ✓ server.max_threads <= 16       12 threads\n"
              "  ✗ server.max_rss_mb < 1000       1235 MiB\n"
              "  ✓ store.unread_max_bytes < 1e6   212992 bytes\n"
              "  ✓ lookup.waited_s < 0.01         0.00123 s\n"
              "  ✗ store.wall_ratio < 2           not measured (only with --baseline)\n"
              "  ✗ store.mb_per_s > 100           not measured (only in flood runs)\n"
              "  ✗ server.cpu_s < 5               not measured\n");
    // With no checks there is no heading either, so a run without them prints nothing for this
    // part.
    EXPECT_EQ(render_checks_text({}), "");
}

TEST(CheckReport, ShownValueNeverLandsOnTheWrongSideOfTheBound) {
    struct row {
        const char* check;
        double value;
        const char* shown;
    };
    const row rows[] = {
        {"store.wall_s < 60", 60.004, "60.004 s"},     // fails; "60.0 s" would read as on the bound
        {"store.wall_s <= 60", 60.0004, "60.0004 s"},  // fails; "60.0 s" would read as passing
        {"store.wall_s > 60.01", 60.04, "60.04 s"},    // passes; "60.0 s" would read as failing
        {"store.wall_s < 60", 60, "60.0 s"},           // on the bound, and shown so
    };
    for (const auto& r : rows) {
        const auto results =
            evaluate({parsed(r.check)}, [&](std::string_view) { return std::optional(r.value); });
        const std::string text = render_checks_text(results);
        // The blanks before and the line end after make this match the whole value column, so
        // extra digits or a missing unit fail it.
        EXPECT_NE(text.find(std::string("   ") + r.shown + "\n"), std::string::npos) << text;
    }
}

// Unlike the text report, JSON carries the figure unrounded (1234.6, where the text shows 1235)
// and null for one not measured. The check keeps its typed spelling, old metric name included.
TEST(CheckReport, JsonListsEachCheckAsGiven) {
    const auto json = checks_json(sample_results());
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 10U);
    EXPECT_EQ(json[1],
              nlohmann::json::parse(R"({"check": "lookup.wall_s<60", "value": 59.996, "passed": true})"));
    EXPECT_EQ(json[4], nlohmann::json::parse(R"({"check": "server.max_rss_mb < 1000", "value": 1234.6,
                                                 "passed": false})"));
    EXPECT_EQ(json[7],
              nlohmann::json::parse(R"({"check": "store.wall_ratio < 2", "value": null, "passed": false})"));
    // Covers the entries not compared in full above: a key added to or missing from any of them
    // shows here.
    for (const auto& entry : json) EXPECT_EQ(entry.size(), 3U) << entry;
    // An empty list must stay an array; a default-constructed json value would be null.
    EXPECT_EQ(checks_json({}), nlohmann::json::array());
}

// Every metric parses, and both the help text and the manual page describe it.
TEST(CheckMetrics, EveryMetricIsDocumented) {
    // The path is a macro that has to be defined when the test is built. An unreadable page stops
    // the test at once, instead of reporting each metric as undocumented.
    std::ifstream in(LOADRUN_MAN_PAGE);
    ASSERT_TRUE(in) << LOADRUN_MAN_PAGE;
    std::stringstream page;
    page << in.rdbuf();
    const std::string help = metrics_help();
    for (const auto& m : known_metrics()) {
        std::string error;
        EXPECT_TRUE(parse_check(std::string(m.name) + " < 1", error)) << error;
        // The blanks on both sides make the name match whole: without the last one, server.cpu_s
        // would be found inside server.cpu_s_per_gb. The asterisks do the same in the page.
        EXPECT_NE(help.find(std::string("  ") + m.name + " "), std::string::npos) << m.name;
        EXPECT_NE(page.str().find(std::string("*") + m.name + "*"), std::string::npos) << m.name;
    }
}

}  // namespace

namespace {

using namespace loadrun;

// Puts the same number in the first three fields, so a getter gives v whichever of those it reads.
figure_range one(double v) { return figure_range{v, v, v, 1}; }

// A server whose every figure differs, so that a getter reading the wrong one shows.
server_summary distinct_summary() {
    server_summary s;
    s.store.slowest_wall_s = one(1);
    s.lookup.slowest_wall_s = one(2);
    s.store.waited_s = one(3);
    s.lookup.waited_s = one(4);
    s.store.baseline_ratio = one(5);
    s.lookup.baseline_ratio = one(6);
    s.store.mb_per_s = one(7);
    s.lookup.mb_per_s = one(8);
    s.server.figures.emplace("cpu_s", one(9));
    s.server.figures.emplace("cpu_s_per_gb", one(10));
    s.server.figures.emplace("max_rss_mib", one(11));
    s.server.figures.emplace("max_threads", one(12));
    s.store.unread_max_bytes = one(13);
    s.lookup.unread_max_bytes = one(14);
    s.server.figures.emplace("minor_faults_per_mb", one(15));
    // Not zero, so that the activity shares count as measured; the last test sets it to 0 to take
    // that away.
    s.server.activity_rounds = 2;
    s.server.activity_share.emplace("futex", one(0.25));
    return s;
}

}  // namespace

TEST(CheckMetrics, EveryRowReadsItsOwnFigure) {
    const server_summary s = distinct_summary();
    // The numbers repeat those set in distinct_summary, so a figure added there needs a number of
    // its own and a row here.
    const std::map<std::string, double> expected = {
        {"store.wall_s", 1},
        {"lookup.wall_s", 2},
        {"store.waited_s", 3},
        {"lookup.waited_s", 4},
        {"store.wall_ratio", 5},
        {"lookup.wall_ratio", 6},
        {"store.mb_per_s", 7},
        {"lookup.mb_per_s", 8},
        {"server.cpu_s", 9},
        {"server.cpu_s_per_gb", 10},
        {"server.max_rss_mib", 11},
        {"server.max_threads", 12},
        {"store.unread_max_bytes", 13},
        {"lookup.unread_max_bytes", 14},
        {"server.minor_faults_per_mb", 15},
    };
    // Driven by the program's own list, so a newly added metric fails until it has a row in the
    // table above.
    for (const auto& m : known_metrics()) {
        ASSERT_NE(m.value, nullptr) << m.name << " has no getter: it could never be measured";
        const std::string name = m.name;
        // This name is a pattern, with NAME in the place of an activity, so it has no single
        // figure to compare; the next test reads real activities.
        if (name == "server.activity.NAME") continue;
        // Comes before at(), which would throw on a missing name without saying what to do about
        // it.
        ASSERT_TRUE(expected.contains(name)) << name << ": add it to this table";
        EXPECT_EQ(metric_value(s, true, name), expected.at(name)) << name;
    }
    // By its old name too.
    EXPECT_EQ(metric_value(s, true, "server.max_rss_mb"), 11);
}

// An empty result means not measured, which differs from a measured zero. The summary holds a rate
// of 7 for store.mb_per_s, yet passing false for the flood argument hides it.
TEST(CheckMetrics, FloodRatesAndActivitiesOnlyWhereMeasured) {
    server_summary s = distinct_summary();
    EXPECT_FALSE(metric_value(s, false, "store.mb_per_s")) << "a run of the clients has no flood rate";
    EXPECT_EQ(metric_value(s, false, "server.activity.futex"), 0.25);
    // With rounds measured, an activity absent from the shares reads as 0.0, and comparing with
    // 0.0 would fail on an empty result.
    EXPECT_EQ(metric_value(s, false, "server.activity.fsync"), 0.0)
        << "measured, never seen: none of the time";
    // The futex share of 0.25 stays in the map, so this shows that the count of rounds decides
    // whether an activity was measured, not the presence of its entry.
    s.server.activity_rounds = 0;
    EXPECT_FALSE(metric_value(s, false, "server.activity.futex")) << "no round measured the activity";
    EXPECT_FALSE(metric_value(s, false, "no.such_metric"));
}
