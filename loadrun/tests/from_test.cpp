// Saved reports rendered again with --from: a run, its JSON, and the same outputs made from the
// JSON alone; several reports side by side; and what --from refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

// One run writes its text, CSV, Markdown, page and plot. A second call then gets nothing but the
// saved JSON, and its outputs are compared with the first ones.
TEST(From, ARunRenderedFromItsJsonGivesTheSameReportsAgain) {
    loadrun_case run;
    const auto at = [&](const char* name) { return (run.scratch / name).string(); };
    // Every output of the run written, the JSON among them.
    run.run({"--server", server_command("--mode read --rate 2"), "--baseline", "--csv", at("first.csv"),
             "--export-markdown", at("first.md"), "--html", at("first.html"), "--plot", at("first.svg")},
            120s);
    // The assertion ends the test here, because everything below compares against the report and
    // files of a run that succeeded.
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // Named as it ran: a report alone is otherwise named by its file.
    const auto again = render_from(run, {"--from", "server=" + run.json.string(), "--json", at("again.json"),
                                         "--csv", at("again.csv"), "--export-markdown", at("again.md")});
    ASSERT_EQ(again.result.status, 0) << again.out << again.err;
    // Every figure, status line and sample came back: the documents are equal, field for field.
    const auto reread = read_json(at("again.json"));
    // Going part by part first makes a failure name the field that differs. The comparison of
    // whole documents after the loop covers what the list leaves out, such as the summary.
    for (const char* field : {"clients", "server", "hints", "status", "baseline", "machine"})
        EXPECT_EQ(reread.at(field), run.report.at(field)) << field;
    EXPECT_EQ(reread, run.report);
    // The count depends on the machine running the test, so a lower bound is all that can be
    // asked.
    EXPECT_GE(run.report.at("machine").at("processors").get<int>(), 1);
    // The text is compared as one string, so wording, column widths and the order of lines must
    // all follow from the JSON.
    EXPECT_EQ(again.out, run.out);
    EXPECT_EQ(testsupport::read_file(at("again.csv")), testsupport::read_file(at("first.csv")));
    EXPECT_EQ(testsupport::read_file(at("again.md")), testsupport::read_file(at("first.md")));
    // What the plot and the page draw is in the document: percent and unread bytes over time,
    // cores busy per sample.
    const auto& store = run.client("storeload");
    // back() on an empty array is undefined, so an empty one has to end the test before the next
    // line.
    ASSERT_FALSE(store.at("percent").empty());
    // The braces make an array of two numbers, time and percent. The curve must end at the
    // client's own wall time: with a wall_s of 2.5, the last entry has to be [2.5, 100].
    EXPECT_EQ(store.at("percent").back(), nlohmann::json({store.at("wall_s"), 100}));
    // The two arrays run in parallel, one time for each status line, so a difference in length
    // would pair lines with the wrong times.
    EXPECT_EQ(store.at("status_lines").size(), store.at("progress_s").size());
    EXPECT_FALSE(store.at("unread").empty());
    // This asks the second sample, so the run must have lasted long enough for two; at(1) throws
    // on a shorter array.
    EXPECT_TRUE(run.report.at("server").at("resources").at("samples").at(1).contains("cores"));
    EXPECT_EQ(run.report.at("format"), "loadrun-report");
    EXPECT_EQ(run.report.at("version"), 2);
}

// An old report is made from a fresh one by editing a copy. The run's own report stays untouched,
// and the rewritten document is compared with it at the end.
TEST(From, AVersion1ReportIsRenderedWithTheHintsItSaved) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read")});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // The report as version 1 wrote it: no processor count, and its hints with their figures
    // under the names of then.
    auto v1 = run.report;
    v1["version"] = 1;
    v1.erase("machine");
    v1.erase("summary");
    // The hint's text is one that can be recognised: finding it in the output shows that the hints
    // were taken from the file and not worked out again from the figures.
    v1["hints"] = nlohmann::json::parse(R"([{"id": "cpu_bound", "text": "CPU-bound: as it was saved",
        "figures": {"waited_share": {"value": 0.5, "threshold": ">= 0.10"}}}])");
    const fs::path saved = run.scratch / "v1.json";
    testsupport::write_file(saved, v1.dump());
    const std::string again = (run.scratch / "again.json").string();
    const auto from = render_from(run, {"--from", saved.string(), "--json", again});
    ASSERT_EQ(from.result.status, 0) << from.out << from.err;
    // The heading, the bullet and the id in brackets are matched as one string, so they must
    // follow each other directly, with the heading at the start of a line.
    EXPECT_NE(from.out.find(
                  "\nhints (as saved in a version-1 report)\n  - CPU-bound: as it was saved [cpu_bound]\n"),
              std::string::npos)
        << from.out;
    const auto written = read_json(again);
    // Reading an old report and writing it again brings it up to the current format.
    EXPECT_EQ(written.at("version"), 2);
    // The figure is renamed on the way, from waited_share to blocked_sample_share, while its value
    // 0.5 and its threshold come through unchanged.
    EXPECT_EQ(written.at("hints")[0].at("figures"),
              nlohmann::json::parse(R"({"blocked_sample_share": {"value": 0.5, "threshold": ">= 0.10"}})"));
    // The comparison is with the report before the edits. The machine and the summary were erased
    // from the copy and the hints replaced, so those fields are left out.
    for (const char* field : {"clients", "server", "status"})
        EXPECT_EQ(written.at(field), run.report.at(field)) << field;
}

TEST(From, ALoadcheckRunRenderedFromItsJsonGivesLoadchecksReportToo) {
    loadrun_case run;
    const std::string again = (run.scratch / "again.json").string();
    run.run({});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // Without this guard the comparison of the two texts below could pass with loadcheck's report
    // absent from both.
    ASSERT_NE(run.out.find("loadcheck's report"), std::string::npos) << run.out;
    const auto from = render_from(run, {"--from", run.json.string(), "--json", again});
    ASSERT_EQ(from.result.status, 0) << from.out << from.err;
    EXPECT_EQ(read_json(again), run.report);
    EXPECT_EQ(from.out, run.out);
}

// Of the two checks, the bound of 1000 seconds is there to pass and a wait below 0 cannot be met.
// The run therefore ends with status 3, which the saved report has to reproduce.
TEST(From, RoundsRenderedFromTheirJsonGiveTheSameReportAgain) {
    loadrun_case run;
    const std::string again = (run.scratch / "again.json").string();
    run.run({"--server", server_command("--mode read"), "--vs", server_command("--mode read --rate 2"),
             "--runs", "2", "--check", "store.wall_s < 1000", "--check", "lookup.waited_s < 0"},
            180s);
    ASSERT_EQ(run.result.status, 3) << run.out << run.err;
    const auto from = render_from(run, {"--from", run.json.string(), "--json", again});
    // No check is given on this command line, so status 3 has to come from the checks saved in the
    // JSON.
    EXPECT_EQ(from.result.status, 3) << from.out << from.err;
    EXPECT_EQ(read_json(again), run.report);
    EXPECT_EQ(from.out, run.out);
    EXPECT_NE(from.out.find("✗ lookup.waited_s < 0"), std::string::npos) << from.out;
}

TEST(From, SeveralReportsSideBySideNameEveryServer) {
    loadrun_case fast, slow;
    fast.run({"--server", server_command("--mode read")});
    slow.run({"--server", server_command("--mode read --rate 2")}, 120s);
    ASSERT_EQ(fast.result.status, 0) << fast.out << fast.err;
    ASSERT_EQ(slow.result.status, 0) << slow.out << slow.err;
    // A server is labelled by its report's file name, so the second report is copied under a name
    // of its own, which gives the labels "report" and "slow".
    const fs::path saved = fast.scratch / "slow.json";
    fs::copy_file(slow.json, saved);
    const std::string merged = (fast.scratch / "merged.json").string();
    const auto both = render_from(fast, {"--from", fast.json.string(), "--from", saved.string(), "--json",
                                         merged, "--export-markdown", (fast.scratch / "both.md").string()});
    ASSERT_EQ(both.result.status, 0) << both.out << both.err;
    // A line of the report names each server with its command.
    const auto lines = testsupport::split_lines(both.out);
    for (const auto& server : {std::pair{std::string("report"), server_command("--mode read")},
                               std::pair{std::string("slow"), server_command("--mode read --rate 2")}}) {
        // The command is matched at the end of the line because the first server's options,
        // "--mode read", also begin the second's, "--mode read --rate 2". A plain search would
        // accept the slow server's line for the fast one.
        const auto names = [&](const std::string& line) {
            return line.find(server.first + " ") != std::string::npos && line.ends_with(" " + server.second);
        };
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), names)) << server.first << "\n" << both.out;
    }
    // One comparison: each report's server labelled by its file, set against the first.
    const auto report = read_json(merged);
    // The entries are indexed below, and an index past the end of a const JSON array is undefined,
    // so a wrong size has to stop the test.
    ASSERT_EQ(report.at("summary").size(), 2U) << report.at("summary");
    EXPECT_EQ(report.at("summary")[0].at("name"), "report");
    EXPECT_EQ(report.at("summary")[1].at("name"), "slow");
    // The ratio is taken against the first report, so a value above 1.0 puts the slow server
    // behind. Timing varies between machines, so no exact figure is asked.
    EXPECT_GT(report.at("summary")[1].at("store").at("ratio").at("median").get<double>(), 1.0);
    // Medians of separate invocations: the difference, and no winner named on it.
    EXPECT_NE(both.out.find("slow against report: "), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("nothing tells it from the noise"), std::string::npos) << both.out;
    // The ratio above exceeds 1.0, yet the text must not turn it into a verdict.
    EXPECT_EQ(both.out.find("slow is slower"), std::string::npos) << both.out;
    const std::string tables = testsupport::read_file(fast.scratch / "both.md");
    EXPECT_NE(tables.find("slow: `" + server_command("--mode read --rate 2") + "`"), std::string::npos)
        << tables;
}

// A server started with an assignment before its program is named by its report, never after the
// value assigned (which named it "out1.bin" when servers were named by their command's first word).
TEST(From, ServersSideBySideAreNotNamedAfterAnAssignmentBeforeTheirProgram) {
    loadrun_case run;
    const std::string out = (run.scratch / "out1.bin").string();
    run.run({"--server", "OUT=" + out + " " + server_command("--mode read"), "--grace", "0.2"});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // Both files hold the same report with the same command, so the file name is all that can tell
    // the two servers apart.
    const fs::path copy = run.scratch / "copy.json";
    fs::copy_file(run.json, copy);
    const std::string merged = (run.scratch / "merged.json").string();
    const auto both =
        render_from(run, {"--from", run.json.string(), "--from", copy.string(), "--json", merged});
    ASSERT_EQ(both.result.status, 0) << both.out << both.err;
    const auto report = read_json(merged);
    ASSERT_EQ(report.at("summary").size(), 2U) << report.at("summary");
    EXPECT_EQ(report.at("summary")[0].at("name"), "report");
    EXPECT_EQ(report.at("summary")[1].at("name"), "copy");
    // The colon matters: the command itself contains "out1.bin" followed by a blank and may well
    // be printed, while "out1.bin:" would be the value used as a label.
    EXPECT_EQ(both.out.find("out1.bin:"), std::string::npos) << both.out;
}

TEST(From, WhatIsNotAReportOfThisVersionIsRefusedInOneLine) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read")});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    auto other_version = run.report;
    // One above the highest version that is read, in a report that is otherwise intact.
    other_version["version"] = 3;
    auto damaged = run.report;
    // The document is still valid JSON with the right format and version, so the refusal has to
    // come from reading the field itself.
    damaged["clients"][0]["wall_s"] = "fast";
    auto unknown_end = run.report;
    // Here the type is right, a string, and it is the value that is unknown.
    unknown_end["clients"][0]["end"] = "vanished";
    struct row {
        const char* name;
        // The content is owned by the row because dump() returns a temporary; the other two
        // members point at string literals, which outlive the table.
        std::string content;
        const char* said;
    };
    // The rows go from text that is not JSON, through JSON that is no report, to reports with a
    // single thing wrong. The last column is the beginning of the message, so further detail may
    // follow it.
    const std::vector<row> rows{
        {"text.json", "PUT CONNECTED.\n", "not a loadrun report (not JSON)"},
        {"other.json", R"({"store": {"bytes": 5}, "status": 0})", "not a loadrun report"},
        {"list.json", "[1, 2, 3]", "not a loadrun report"},
        {"version.json", other_version.dump(), "a report of version 3; this loadrun reads versions 1 to 2"},
        {"damaged.json", damaged.dump(), "a damaged report: the field \"wall_s\""},
        {"end.json", unknown_end.dump(), "a damaged report: a client's end \"vanished\""},
    };
    for (const row& r : rows) {
        const fs::path file = run.scratch / r.name;
        testsupport::write_file(file, r.content);
        const std::string html = (run.scratch / "page.html").string();
        // The good report comes first, so one bad file among several must be enough to refuse the
        // whole call.
        const auto refused =
            render_from(run, {"--from", run.json.string(), "--from", file.string(), "--html", html});
        EXPECT_EQ(refused.result.status, 2) << r.name << refused.out;
        EXPECT_TRUE(refused.err.starts_with("loadrun: --from " + file.string() + ": " + r.said))
            << r.name << refused.err;
        EXPECT_EQ(testsupport::split_lines(refused.err).size(), 1U) << r.name << refused.err;
        EXPECT_TRUE(refused.out.empty()) << r.name << refused.out;
        // Nothing may be written for the good report either. The path is the same for each row, so
        // a page left by one row would fail the later ones too.
        EXPECT_FALSE(fs::exists(html)) << r.name;
    }
}

TEST(From, OptionsOfARunDoNotGoWithSavedReports) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read")});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // A check grades the saved figures again, and --server runs a server beside them; what only a
    // run takes needs that server.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--baseline"},
                                                  {"--runs", "2"},
                                                  {"--vs", "sleep 1"},
                                                  {"--flood"},
                                                  {"--sha256"},
                                                  {"--no-shell"}}) {
        // The saved report is a valid one, so the added option is the sole cause for refusal.
        std::vector<std::string> args{"--from", run.json.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto refused = render_from(run, args);
        EXPECT_EQ(refused.result.status, 2) << extra[0];
        // The message names the option without its value: for "--runs 2" it says "--runs".
        EXPECT_EQ(refused.err, "loadrun: --from renders saved reports and runs nothing: " + extra[0] +
                                   " does not go with it (give --server to run one beside them)\n");
    }
    // A file that does not exist gets the same status 2 as a refused option.
    const auto missing = render_from(run, {"--from", (run.scratch / "none.json").string()});
    EXPECT_EQ(missing.result.status, 2) << missing.err;
}

TEST(From, AServerRunBesideSavedReportsNeedsItsClients) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read")});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // The programs a live run starts are looked for before it, saved reports beside it or not.
    const fs::path none = run.scratch / "no-programs";
    // The directory exists but is empty, so the error is about the program missing from it and not
    // about the directory.
    fs::create_directory(none);
    const std::vector<std::string> live{"--server", server_command("--mode read"), "--bin", none.string()};
    // The same refusal, word for word, is expected without a saved report and with one, so adding
    // --from must not skip or delay the search for the programs.
    for (const bool beside : {false, true}) {
        std::vector<std::string> args = live;
        if (beside) args.insert(args.end(), {"--from", run.json.string()});
        const auto refused = render_from(run, args);
        EXPECT_EQ(refused.result.status, 2) << beside << refused.out << refused.err;
        // The reason is taken from strerror, so the expected text follows the wording of the
        // platform's C library. The message names storeload, the program reported missing first.
        EXPECT_EQ(refused.err, "loadrun: " + (none / "storeload").string() + ": " +
                                   std::string(std::strerror(ENOENT)) +
                                   " (give the directory of the programs with --bin)\n")
            << beside;
        EXPECT_EQ(refused.out, "") << beside;
    }
}

}  // namespace
