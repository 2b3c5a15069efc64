// The figure list drives the summary's JSON, the metric table, the grading table in every output
// and the CSV's columns: each row's figure must reach each of them under its own name.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "figures/figure_list.hpp"
#include "model/status.hpp"
#include "report/grade.hpp"
#include "report/report.hpp"
#include "report/schema.hpp"
#include "util/text.hpp"

namespace {

using namespace loadrun;

// Gives each figure a number of its own, so that a value filed under the wrong name shows up as a
// wrong number. The tests walk the list of figures by index and work out the expected value from
// that index, through the summary's JSON, the metrics and then the grading outputs. Two further
// tests use hand-made input: one for how runs are combined into ranges, one for the CSV writer's
// columns. Every range built here lies 0.5 either side of its median and counts two rounds.
figure_range one(double v) { return figure_range{v, v - 0.5, v + 0.5, 2}; }

// A server whose every figure of the summary differs from every other: the i-th is 10 + i.
server_summary numbered_summary(const std::vector<figure>& figures) {
    server_summary s;
    s.name = "mine";
    // The index ties the summary to the caller's list: a test must walk the same list in the same
    // order, or 10 + i belongs to another figure.
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const figure& f = figures[i];
        const figure_range r = one(10.0 + static_cast<double>(i));
        // emplace keeps the first value for a key, so two server rows sharing a key would leave
        // the second one's expected number missing.
        if (f.row->owner == figure_owner::server) s.server.figures.emplace(f.row->key, r);
        if (f.row->owner == figure_owner::stream) {
            stream_summary& st = f.stream == stream_kind::store ? s.store : s.lookup;
            // The row holds a pointer to a member, so one row serves both streams and the figure's
            // stream picks the object it is applied to.
            st.*(f.row->of_stream) = r;
        }
    }
    return s;
}

TEST(FigureList, EveryFigureOfTheSummaryIsInTheJsonUnderItsOwnerAndKey) {
    const auto figures = figures_in(IN_SUMMARY);
    const server_summary s = numbered_summary(figures);
    const nlohmann::json j = summary_json({s}, 1).at(0);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const figure& f = figures[i];
        const std::string owner = f.row->owner == figure_owner::stream ? stream_name(f.stream) : "server";
        // This must stop the test: j is const, and operator[] on a const JSON object may not be
        // given a missing key.
        ASSERT_TRUE(j.contains(owner) && j[owner].contains(f.row->key)) << f.path();
        const nlohmann::json& r = j[owner][f.row->key];
        EXPECT_EQ(r["median"], 10.0 + static_cast<double>(i)) << f.path();
        // For i = 3 the median is 13 and the minimum 12.5, so a swap of the two fields is noticed.
        EXPECT_EQ(r["min"], 9.5 + static_cast<double>(i)) << f.path();
        EXPECT_EQ(r["rounds"], 2) << f.path();
    }
    // Not measured: null, never 0.
    const nlohmann::json empty = summary_json({server_summary{}}, 1).at(0);
    for (const figure& f : figures)
        EXPECT_TRUE(empty[f.row->owner == figure_owner::stream ? stream_name(f.stream) : "server"][f.row->key]
                        .is_null())
            << f.path();
}

TEST(FigureList, AFigureWithACheckNameIsAMetricThatReadsItsOwnMedian) {
    const auto figures = figures_in(ALL_PLACES);
    const server_summary s = numbered_summary(figures);
    std::set<std::string> paths, names;
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const figure& f = figures[i];
        EXPECT_TRUE(paths.insert(f.path()).second) << f.path() << " is two figures' path";
        // An empty check name means the figure is no metric. It is skipped before the names are
        // collected, where a second empty name would count as a duplicate.
        if (*f.row->check == '\0') {
            EXPECT_EQ(f.metric_name(), "") << f.path();
            continue;
        }
        EXPECT_TRUE(names.insert(f.metric_name()).second) << f.metric_name() << " is two metrics' name";
        const metric_info* m = find_metric(f.metric_name());
        // Stops the test on an unknown name, since m is dereferenced below.
        ASSERT_NE(m, nullptr) << f.metric_name();
        EXPECT_EQ(m->unit, std::string(f.row->unit));
        EXPECT_EQ(metric_value(s, true, f.metric_name()), 10.0 + static_cast<double>(i)) << f.metric_name();
        // Help text with the stream's own words, never a placeholder.
        EXPECT_EQ(m->description.find('{'), std::string::npos) << m->description;
    }
    // The summary is the one used above with true; only the flag differs, so the flag alone
    // withholds the value.
    EXPECT_EQ(metric_value(s, false, "store.mb_per_s"), std::nullopt) << "a flood's figure outside a flood";
}

TEST(FigureList, AServersFiguresAreRangesOverTheRunsThatMeasuredThem) {
    // Both pairs point at this one run, so the ranges can differ only through the two sets of
    // figures.
    const run_result run;
    server_figures first, second;
    first.cpu_s = 2;
    second.cpu_s = 4;
    // The first spanned 2 s and received 1 GB; the second received nothing: no figure per GB.
    first.span_s = 2;
    first.span_cpu_s = 1.5;
    first.bytes_received = 1'000'000'000;
    second.span_s = 2;
    // CPU times of 2 s and 4 s give a median of 3, the mean of the middle two.
    const auto ranges = server_ranges_of({{&run, first}, {&run, second}});
    ASSERT_TRUE(ranges.contains("cpu_s"));
    EXPECT_EQ(ranges.at("cpu_s").count, 2);
    EXPECT_EQ(ranges.at("cpu_s").median, 3);
    ASSERT_TRUE(ranges.contains("cpu_s_per_gb"));
    // The run without bytes is left out, not counted as 0, which would have made the median 0.75
    // instead of 1.5.
    EXPECT_EQ(ranges.at("cpu_s_per_gb").count, 1);
    EXPECT_DOUBLE_EQ(ranges.at("cpu_s_per_gb").median, 1.5);
    EXPECT_FALSE(ranges.contains("cores")) << "no span between samples: not measured, not 0";
    EXPECT_TRUE(server_ranges_of({}).empty());
}

TEST(FigureList, TheGradingTableHasAColumnPerGradingFigureInEveryOutput) {
    const auto figures = figures_in(IN_GRADING);
    grading graded;
    graded_server g;
    g.label = "mine";
    g.command = "./server";
    // Values run parallel to the list of grading figures: the first is unmeasured, and the one at
    // index 3 is 3.0.
    for (std::size_t i = 0; i < figures.size(); ++i)
        g.figures.push_back(i == 0 ? std::nullopt : std::optional<double>(static_cast<double>(i)));
    graded.servers.push_back(g);
    // The order holds indexes into the servers, so 0 places the only one.
    graded.order.push_back(0);

    const auto cells = grade_table_cells(graded);
    const nlohmann::json row = grading_json(graded).at(0);
    // Beside the runs' columns, so that a grading figure named like a column of the samples shows.
    std::vector<std::string> columns = csv_columns();
    const std::vector<std::string> grade_columns = grade_csv_columns(graded);
    columns.insert(columns.end(), grade_columns.begin(), grade_columns.end());
    // The constructor throws on a repeated column name, so building it over both lists shows that
    // they don't collide.
    EXPECT_NO_THROW(csv_writer{columns});
    for (std::size_t i = 0; i < figures.size(); ++i) {
        // The heading's position in the first row finds the value in the second, so the test
        // doesn't depend on column order.
        const auto column = std::find(cells[0].begin(), cells[0].end(), figures[i].grading_heading());
        ASSERT_NE(column, cells[0].end()) << figures[i].grading_heading();
        const std::string& cell = cells[1][static_cast<std::size_t>(column - cells[0].begin())];
        EXPECT_EQ(cell, i == 0 ? "-" : format(figures[i].row->grading_format, static_cast<double>(i)));
        ASSERT_TRUE(row.contains(figures[i].grading_key())) << figures[i].grading_key();
        // An unmeasured figure keeps its key, with null as its value.
        EXPECT_EQ(row[figures[i].grading_key()],
                  i == 0 ? nlohmann::json() : nlohmann::json(static_cast<double>(i)));
        EXPECT_NE(std::find(grade_columns.begin(), grade_columns.end(), figures[i].grading_key()),
                  grade_columns.end());
    }
    // At a glance, the figures marked for that table are its columns, each measured one of the
    // others is said below it, and one not measured is left out there.
    const grade_glance glance = grade_glance_of(graded);
    ASSERT_EQ(glance.rows.size(), 1U);
    std::string below;
    // The line break keeps a search from matching across the end of one note and the start of the
    // next.
    for (const auto& note : glance.rows[0].notes) below += note + "\n";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const std::string shown =
            i == 0 ? "-" : format(figures[i].row->grading_format, static_cast<double>(i));
        const auto column = std::find(glance.head.begin(), glance.head.end(), figures[i].grading_heading());
        // The places are bit flags, so a grading figure may or may not also carry the one for this
        // table.
        if ((figures[i].row->places & IN_GRADING_TABLE) != 0) {
            ASSERT_NE(column, glance.head.end()) << figures[i].grading_heading();
            const auto& cell = glance.rows[0].cells[static_cast<std::size_t>(column - glance.head.begin())];
            EXPECT_EQ(cell.text, shown);
            // The key holds the unformatted number, empty for the unmeasured figure, while the
            // text holds what is shown.
            EXPECT_EQ(cell.key, g.figures[i]);
        } else {
            EXPECT_EQ(column, glance.head.end()) << figures[i].grading_heading();
            // Checks both directions at once: a measured figure's heading and value must be found,
            // and for index 0 the heading followed by "-" must not.
            EXPECT_EQ(below.find(figures[i].grading_heading() + " " + shown) != std::string::npos, i != 0)
                << below;
        }
    }
}

TEST(CsvWriter, RowsAreWrittenByColumnNameWhateverTheOrderTheySetThem) {
    csv_writer out({"kind", "time_s", "text", "check: a < 1"});
    // The value brings its own quotes and comes out unchanged, whereas the writer itself quotes
    // the last column's heading.
    out.write(csv_row().set("text", "\"x\"").set("kind", "line"));
    out.write(csv_row().set("check: a < 1", "held").set("time_s", "1.5").set("kind", "grade"));
    // The refused row must leave nothing behind: the text taken next holds only the header and the
    // two good rows.
    EXPECT_THROW(out.write(csv_row().set("no_such_column", "1")), std::logic_error);
    // Columns a row never set stay as empty fields, so each record keeps its three separating
    // commas.
    EXPECT_EQ(out.take(), "kind,time_s,text,\"check: a < 1\"\nline,,\"x\",\ngrade,1.5,,held\n");
    EXPECT_THROW(csv_writer({"kind", "text", "kind"}), std::logic_error) << "a column named twice";
}

}  // namespace
