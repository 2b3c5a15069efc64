// The files other programs read keep their shape whatever a server command holds: a Markdown
// table its columns, a CSV its columns and no formula, an SVG plot well-formed XML.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "figures/compare.hpp"
#include "figures/grading.hpp"
#include "report/exporter.hpp"
#include "report/html.hpp"
#include "report/page_view.hpp"
#include "report/report.hpp"
#include "testsupport/fixture.hpp"

namespace {

using namespace loadrun;

// One finished run of a server named `command`, whose store client is called `program`.
invocation run_of(const std::string& command, const std::string& program = "storeload") {
    invocation runs;
    runs.servers.push_back({"server", {}});
    runs.servers.back().setup.kind = server_kind::command;
    runs.servers.back().setup.command = command;
    round_result round;
    round.number = 1;
    round.order = {0};
    run_result run;
    run.name = "server";
    run.label = command;
    run.set_up = true;
    run.server.kind = server_kind::command;
    run.server.command = command;
    run.server.end = server_end_kind::exited;
    run.server.exited = true;
    run.server.resources.emplace();
    run.server.resources->samples = {{0.1, 0.0, 10240, 1, 1}, {0.2, 0.05, 20480, 2, 1}};
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        client_result c;
        c.program = stream == stream_kind::store ? program : "fetchload";
        c.stream = stream;
        c.end = client_end::finished;
        c.exited = true;
        c.wall_s = 2.0;
        c.lines = {{0.01, stream == stream_kind::store ? "PUT CONNECTED." : "WAITING "},
                   {1.0, stream == stream_kind::store ? "P 50" : "G 50"}};
        c.sampled.samples = {{0.1, true, 4096, false}, {0.2, true, 0, false}};
        run.clients.push_back(c);
    }
    round.runs.push_back(run);
    runs.rounds.push_back(round);
    return runs;
}

// The cells of a Markdown table row, split where a renderer splits them: at bars that are not
// escaped.
std::vector<std::string> markdown_cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t at = 1; at < row.size(); ++at) {
        if (row[at] == '\\' && at + 1 < row.size()) {
            cell += row.substr(at, 2);
            ++at;
        } else if (row[at] == '|') {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += row[at];
        }
    }
    return cells;
}

// The fields of each CSV record (RFC 4180: quotes doubled, line breaks inside quotes).
std::vector<std::vector<std::string>> csv_records(const std::string& text) {
    std::vector<std::vector<std::string>> records(1);
    std::string field;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            if (c == '"' && at + 1 < text.size() && text[at + 1] == '"') {
                field += '"';
                ++at;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            records.back().push_back(field);
            field.clear();
        } else if (c == '\n') {
            records.back().push_back(field);
            field.clear();
            records.emplace_back();
        } else {
            field += c;
        }
    }
    if (records.back().empty()) records.pop_back();
    return records;
}

TEST(Exports, MarkdownRowsKeepTheirColumnsAndShowMarkupAsText) {
    for (const std::string command : {"./srv --threads 4 | cat", "srv `x` ``y`` <b>bold</b> & [a](b)"}) {
        auto runs = run_of(command);
        const std::string table = render_markdown(runs, summarize(runs));
        std::size_t rows = 0, columns = 0;
        for (const auto& line : testsupport::split_lines(table)) {
            // Each row has as many cells as its table's header (one round's wall-time tables have
            // 6 columns, the server's own figures 7).
            if (line.starts_with("| server |")) columns = markdown_cells(line).size();
            if (!line.starts_with("| server: `")) continue;
            ++rows;
            const auto cells = markdown_cells(line);
            EXPECT_TRUE(cells.size() == 6 || cells.size() == 7) << cells.size() << " in " << line;
            EXPECT_EQ(cells.size(), columns) << line;
        }
        EXPECT_EQ(rows, 3U) << table;
    }
    // A code span as long as its longest run of backticks needs; markup outside it as text.
    auto runs = run_of("a`b``c");
    runs.servers[0].name = runs.rounds[0].runs[0].name = "<i>x|y</i>";
    const std::string table = render_markdown(runs, summarize(runs));
    EXPECT_NE(table.find("| &lt;i&gt;x\\|y&lt;/i&gt;: ```a`b``c``` |"), std::string::npos) << table;
    EXPECT_EQ(table.find("<i>"), std::string::npos) << table;
}

TEST(Exports, CsvRowsKeepTheirColumnsAndNoCellIsAFormula) {
    auto runs = run_of("=HYPERLINK(\"x\")", "store,load\n+1");
    const auto records = csv_records(render_csv(runs));
    ASSERT_GT(records.size(), 1U);
    for (const auto& record : records) {
        EXPECT_EQ(record.size(), records.front().size()) << record.front();
        // A cell a spreadsheet would evaluate: what starts like a formula and is no number.
        for (const auto& cell : record)
            if (!cell.empty() && std::string("=+-@\t\r").find(cell[0]) != std::string::npos) {
                EXPECT_NO_THROW(std::stod(cell)) << cell;
            }
    }
    const auto& line = records[1];
    EXPECT_EQ(line[0], "line");
    EXPECT_EQ(line[3], "'=HYPERLINK(\"x\")");
    EXPECT_EQ(line[4], "store,load\n+1");
}

// A flood's CSV rows: each sender over its own clock, then the stream's senders together over
// their span, every row as wide as the header.
TEST(Exports, CsvFloodRowsGiveEachSenderAndTheSendersTogether) {
    auto runs = run_of("./srv");
    runs.flood = true;
    run_result& run = runs.rounds[0].runs[0];
    run.flood = true;
    run.clients.push_back(run.clients[0]);
    run.clients.back().pair = 2;
    // Store senders from 0 s to 1 s and from 1 s to 2 s: 660 MB each, 330 MB/s together.
    run.clients[0].flood = flood_figures{660'000'000, 20'000'000, 1.0, 0, 1'000'000'000};
    run.clients.back().flood = flood_figures{660'000'000, 20'000'000, 1.0, 1'000'000'000, 2'000'000'000};
    const auto records = csv_records(render_csv(runs));
    const auto& header = records.front();
    const auto column = [&](const char* name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::vector<std::vector<std::string>> flood;
    for (const auto& record : records) {
        EXPECT_EQ(record.size(), header.size()) << record.front();
        if (record.front() == "flood") flood.push_back(record);
    }
    ASSERT_EQ(flood.size(), 3U);
    EXPECT_EQ(flood[0][column("text")], "sender");
    EXPECT_EQ(flood[0][column("pair")], "1");
    EXPECT_DOUBLE_EQ(std::stod(flood[0][column("mb_per_s")]), 660.0);
    const auto& together = flood[2];
    EXPECT_EQ(together[column("text")], "together");
    EXPECT_EQ(together[column("stream")], "store");
    EXPECT_EQ(together[column("bytes")], "1320000000");
    EXPECT_DOUBLE_EQ(std::stod(together[column("time_s")]), 2.0);
    EXPECT_DOUBLE_EQ(std::stod(together[column("mb_per_s")]), 660.0);  // not 660 + 660
}

// JUnit XML holds no character XML 1.0 forbids, whatever the server command holds: control bytes
// (not allowed even as references), U+FFFE and U+FFFF, broken UTF-8, and markup.
TEST(Exports, JunitIsWellFormedXmlWhateverTheServerCommandHolds) {
    if (std::system("python3 -c 'import xml.dom.minidom' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is missing";
    testsupport::temp_dir dir;
    const std::string hostile = "./srv ]]> \x1b[2J \x01\x7f \xff\xfe \xef\xbf\xbe\xef\xbf\xbf <&> \"q' `id`";
    invocation runs = run_of(hostile);
    runs.rounds[0].runs[0].set_up = false;
    runs.rounds[0].runs[0].setup_error = "it said " + hostile;
    const std::vector<server_summary> summary = summarize(runs);
    verdict_parts verdict;
    verdict.grades = grade(runs, summary, {});
    const report_input in{runs, summary, verdict, dir.path().string()};
    const rendered made = junit_exporter()->render(in);
    ASSERT_EQ(made.error, "");
    const std::string xml = (dir / "junit.xml").string();
    std::ofstream(xml, std::ios::binary) << made.bytes;
    EXPECT_EQ(
        std::system(
            ("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " + xml).c_str()),
        0)
        << made.bytes;
    EXPECT_NE(made.bytes.find("./srv ]]&gt; \\x1b[2J \\x01\\x7f"), std::string::npos) << made.bytes;
    EXPECT_EQ(made.bytes.find("\xef\xbf\xbe"), std::string::npos) << made.bytes;
    EXPECT_NE(made.bytes.find("<error"), std::string::npos) << made.bytes;
}

// A report far larger than a piece reaches its file as a stream: each output in many pieces, none
// of them near the whole.
TEST(Exports, TheOutputsOfALargeReportAreWrittenAsStreams) {
    invocation runs = run_of("./srv");
    run_result& run = runs.rounds[0].runs[0];
    for (int i = 0; i < 40'000; ++i) {
        const double t = 0.3 + 0.001 * i;
        run.server.resources->samples.push_back({t, 0.1, 20480, 2, 1});
        run.clients[0].lines.push_back({t, "P 50"});
    }
    const std::vector<server_summary> summary = summarize(runs);
    const verdict_parts verdict;
    const report_input in{runs, summary, verdict, "/nonexistent"};
    struct pieces final : text_sink {
        std::size_t whole = 0, count = 0, largest = 0;
        void write(std::string_view text) override {
            whole += text.size();
            ++count;
            largest = std::max(largest, text.size());
        }
    };
    const std::pair<const char*, std::unique_ptr<exporter> (*)(const std::string&)> outputs[] = {
        {"csv", csv_exporter}, {"json", json_exporter}, {"html", html_exporter}};
    for (const auto& [name, make] : outputs) {
        pieces out;
        ASSERT_EQ(make({})->write(in, out), "") << name;
        EXPECT_GT(out.whole, 1'000'000U) << name;
        EXPECT_GT(out.count, 4U) << name;
        EXPECT_LT(out.largest, out.whole / 4) << name;
    }
}

// The document --json and the page write, its bulky lists written from the runs in their places,
// is the very text of the whole tree, indented and compact: for a run with every such list (a
// sample with no cores, unread rows, status lines that need escapes or are no UTF-8, a percent
// curve, a client with none of them, the activity's shares, the profile's stacks while clients
// waited and over the whole run), beside a baseline, and over rounds of two servers, one with no
// profile at all.
TEST(Exports, TheDocumentWrittenAsItIsMadeIsTheWholeTreesDump) {
    invocation beside = run_of("./srv \"q\" <b> \xff\xfe");
    run_result& run = beside.rounds[0].runs[0];
    run.clients[0].lines.push_back({1.5, "P 75 \x01 \"\\ </script> \xc3\xa9 \xff"});
    run.server.activity.measured = true;
    run.server.activity.samples = run.server.activity.waiting_samples = 10;
    run.server.activity.thread_samples = 20;
    run.server.activity.while_waiting = {{"futex", "", 15, false, true},
                                         {"read", "client \"1\"", 5, false, false}};
    server_profile& profile = run.server.profile;
    profile.requested = profile.available = profile.on_cpu_recorded = true;
    const profile_stack stack{
        {{"handle <T>", "srv.c", 12, true, "srv", 0x10}, {"\xff read", "libc.so", {}, false, "libc", 0}},
        0.5,
        0.25,
        0.25,
        0,
        0,
        {}};
    profile.while_waiting = {stack, stack};
    profile.whole_run = std::vector<profile_stack>{stack};
    client_result idle = run.clients[1];
    idle.pair = 2;
    idle.end = client_end::stalled;
    idle.lines.clear();
    idle.sampled.samples = {{0.1, false, 0, false}};
    run.clients.push_back(idle);
    beside.servers.push_back({"loadcheck", {}, server_role::baseline});
    beside.servers.back().setup.kind = server_kind::loadcheck;
    beside.rounds[0].runs.push_back(run_of("loadcheck").rounds[0].runs[0]);
    beside.rounds[0].order = {0, 1};

    invocation rounds = run_of("./a");
    rounds.servers.push_back({"b", {}});
    rounds.runs = 2;
    rounds.rounds[0].runs.push_back(run_of("./b").rounds[0].runs[0]);
    rounds.rounds[0].order = {0, 1};
    rounds.rounds.push_back(rounds.rounds[0]);
    rounds.rounds[1].number = 2;
    rounds.rounds[1].order = {1, 0};
    rounds.rounds[1].runs[1].server.resources->samples.clear();

    const invocation one = run_of("./srv");
    const std::pair<const char*, const invocation*> cases[] = {
        {"one run of one server", &one}, {"beside a baseline", &beside}, {"two rounds", &rounds}};
    for (const auto& [name, runs] : cases) {
        const std::vector<server_summary> summary = summarize(*runs);
        verdict_parts verdict;
        verdict.result = decide(*runs, false, {});
        const nlohmann::json whole = render_json(*runs, summary, verdict);
        const json_document streamed = render_json_document(*runs, summary, verdict);
        EXPECT_FALSE(streamed.lists.empty()) << name;  // its lists were left out of the tree
        EXPECT_NE(streamed.tree, whole) << name;
        for (const int indent : {2, -1}) {
            string_sink out;
            write_json(streamed, out, indent);
            EXPECT_EQ(out.text(), whole.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace))
                << name << ", indent " << indent;
        }
        // Written twice, the same: the lists are written from the runs, not used up.
        string_sink again;
        write_json(streamed, again, 2);
        EXPECT_EQ(again.text() + "\n", json_text(whole)) << name;

        const report_input in{*runs, summary, verdict, "/nonexistent"};
        EXPECT_EQ(json_exporter()->render(in).bytes, json_text(whole)) << name;
        EXPECT_EQ(html_exporter()->render(in).bytes, render_html(whole, page_view(*runs, summary, verdict)))
            << name;
    }
}

// gnuplot writes the plot's words into the SVG; what would make it invalid XML is kept out.
TEST(Exports, AnSvgPlotIsWellFormedWhateverTheServerCommandHolds) {
    if (std::system("command -v gnuplot >/dev/null && python3 -c 'import xml.dom.minidom' 2>/dev/null") != 0)
        GTEST_SKIP() << "gnuplot or python3 is missing";
    testsupport::temp_dir dir;
    const auto runs = run_of("./srv ]]> \x1b[2J \xff\xfe <&> \"q' `id`");
    const verdict_parts verdict;
    const report_input in{runs, summarize(runs), verdict, dir.path().string()};
    const rendered made = plot_exporter("x.svg")->render(in);
    ASSERT_EQ(made.error, "");
    const std::string svg = (dir / "x.svg").string();
    std::ofstream(svg, std::ios::binary) << made.bytes;
    EXPECT_EQ(
        std::system(
            ("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " + svg).c_str()),
        0)
        << made.bytes.substr(0, 2000);
    EXPECT_NE(made.bytes.find("./srv ]] > \\x1b[2J"), std::string::npos);
}

}  // namespace
