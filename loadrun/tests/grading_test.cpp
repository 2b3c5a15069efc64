// Grading: every server of an invocation named, judged by itself and ranked in one table, from
// live runs and saved ones alike. Real loadrun processes against fake_server with the stand-in
// clients; what tells the servers apart is a figure the load cannot move (memory a server holds,
// a crash, a line it prints), never a speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

std::string fake(const std::string& args) { return FAKE_SERVER + " " + args; }

// Servers that differ in what a check can hold them to: one that reads and exits when done, one
// that holds 64 MiB while it does the same, one that aborts part way into the store stream.
const std::string GOOD = fake("--mode read --exit-when-done");
const std::string HEAVY = fake("--mode read --hold-mb 64 --exit-when-done");
const std::string CRASH = fake("--mode crash --bytes 200000");
const std::string RUBRIC = "server.max_rss_mib < 40";

// loadrun with `args` in the scratch directory of `where` (nothing is run with --from alone),
// its JSON written to `json` there: a grading run is judged by its JSON too.
run_outcome loadrun_in(const loadrun_case& where, std::vector<std::string> args, const std::string& json) {
    // The stand-in clients for a run; saved reports alone take no option of a run.
    const bool live = std::find(args.begin(), args.end(), "--server") != args.end();
    run_setup how;
    how.limit = 120s;
    if (!live) how.bin.clear();
    how.json = where.scratch / json;
    how.label = "loadrun-grade";
    return where.run_with(std::move(args), how);
}

const nlohmann::json& summary_of(const nlohmann::json& report, const std::string& label) {
    for (const auto& s : report.at("summary"))
        if (s.at("label") == label) return s;
    throw std::runtime_error("no server labelled " + label + " in " + report.at("summary").dump());
}

std::vector<std::string> labels_of(const nlohmann::json& rows) {
    std::vector<std::string> labels;
    for (const auto& row : rows) labels.push_back(row.at("label").get<std::string>());
    return labels;
}

// What the text's grading says of the server: its row of each table (the line that starts with
// its label) and what is said of it below the tables (from "LABEL: " to the next server's).
std::string grade_line(const std::string& out, const std::string& label) {
    std::string row, below;
    bool in_notes = false;
    for (const auto& line : testsupport::split_lines(out)) {
        if (in_notes && line.starts_with("    ")) {
            below += " " + line.substr(4);
            continue;
        }
        in_notes = false;
        if (line.starts_with("  " + label + " ")) row += (row.empty() ? "" : "\n") + line;
        if (below.empty() && line.starts_with("  " + label + ": ")) {
            below = line.substr(2);
            in_notes = true;
        }
    }
    return row.empty() ? row : row + "\n" + below;
}

// A run of one server saved as `name` in the scratch directory of `where`.
void save_run(const loadrun_case& where, const std::string& server, const std::string& name,
              std::vector<std::string> more = {}) {
    loadrun_case run;
    std::vector<std::string> args{"--server", server};
    args.insert(args.end(), more.begin(), more.end());
    run.run(args, 120s);
    ASSERT_TRUE(fs::exists(run.json)) << run.out << run.err;
    const fs::path to = where.scratch / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(run.json, to, fs::copy_options::overwrite_existing);
}

TEST(Grading, EachServerOfARunIsJudgedByItselfUnderItsLabel) {
    loadrun_case run;
    run.run({"--server", GOOD, "--label", "alice", "--vs", HEAVY, "--label", "bob", "--vs", CRASH, "--label",
             "carol", "--check", RUBRIC, "--check", "bob: store.wall_s < 100000"},
            180s);
    // One server's run failed: the invocation's status is 1, whatever the others did.
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    const auto& alice = summary_of(run.report, "alice");
    const auto& bob = summary_of(run.report, "bob");
    const auto& carol = summary_of(run.report, "carol");
    EXPECT_EQ(alice.at("command"), GOOD);
    EXPECT_EQ(bob.at("command"), HEAVY);
    EXPECT_EQ(alice.at("status"), 0) << alice.dump();
    EXPECT_EQ(bob.at("status"), 3) << bob.dump();
    EXPECT_EQ(carol.at("status"), 1) << carol.dump();
    // The check without a prefix is every server's; the one for bob is his alone.
    ASSERT_EQ(alice.at("checks").size(), 1U) << alice.dump();
    EXPECT_EQ(alice.at("checks")[0].at("check"), RUBRIC);
    EXPECT_TRUE(alice.at("checks")[0].at("passed").get<bool>());
    ASSERT_EQ(bob.at("checks").size(), 2U) << bob.dump();
    EXPECT_FALSE(bob.at("checks")[0].at("passed").get<bool>());
    EXPECT_GT(bob.at("checks")[0].at("value").get<double>(), 40.0);
    EXPECT_TRUE(bob.at("checks")[1].at("passed").get<bool>());
    EXPECT_EQ(carol.at("checks").size(), 1U) << carol.dump();
    // The grading table comes first and names every server by its label, with its status, its
    // end, its clients and its checks.
    const auto table = run.out.find("grading");
    ASSERT_NE(table, std::string::npos) << run.out;
    EXPECT_LT(table, run.out.find("store (storeload)")) << run.out;
    const std::string a = grade_line(run.out, "alice"), b = grade_line(run.out, "bob"),
                      c = grade_line(run.out, "carol");
    EXPECT_NE(a.find("exited 0"), std::string::npos) << run.out;
    EXPECT_NE(a.find("2 of 2"), std::string::npos) << run.out;
    EXPECT_NE(a.find("✓"), std::string::npos) << run.out;
    EXPECT_NE(b.find("✗"), std::string::npos) << run.out;
    EXPECT_NE(c.find("crashed by SIGABRT"), std::string::npos) << run.out;
    // The other tables call them by their labels too.
    EXPECT_EQ(run.out.find("\n  vs "), std::string::npos) << run.out;
    ASSERT_TRUE(run.report.contains("grading")) << run.report.dump();
    EXPECT_EQ(labels_of(run.report.at("grading")), (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST(Grading, OneServerKeepsItsStatusesAndAPrefixedCheckNamesIt) {
    loadrun_case run;
    run.run({"--server", HEAVY, "--label", "solo", "--check", "solo: " + RUBRIC});
    EXPECT_EQ(run.result.status, 3) << run.out << run.err;
    EXPECT_EQ(summary_of(run.report, "solo").at("status"), 3) << run.report.dump();
    EXPECT_NE(grade_line(run.out, "solo").find("✗"), std::string::npos) << run.out;
}

TEST(Grading, LabelsAndTheirChecksAreRefusedBeforeAnythingRuns) {
    struct row {
        std::vector<std::string> args;
        const char* said;
    };
    const std::string long_label(65, 'a');
    const std::vector<row> rows{
        {{"--label", "alice"}, "--label names the server of the --server or --vs before it"},
        {{"--server", GOOD, "--label", "al ice"}, "letters, digits"},
        {{"--server", GOOD, "--label", "alice/bob"}, "letters, digits"},
        {{"--server", GOOD, "--label", long_label}, "at most 64"},
        {{"--server", GOOD, "--label", "a", "--label", "b"}, "one --label"},
        {{"--server", GOOD, "--label", "a", "--vs", GOOD, "--label", "a"}, "twice"},
        {{"--server", GOOD, "--label", "a", "--check", "dave: store.wall_s < 5"},
         "no server is labelled dave"},
        {{"--server", GOOD, "--check", "a b: store.wall_s < 5"}, "letters, digits"},
        {{"--server", GOOD, "--expect-stdout", "(unclosed"}, "--expect-stdout"},
        {{"--server", GOOD, "--sort", "store.no_such"}, "--sort"},
        {{"--server", GOOD, "--reference", "nobody"}, "no server is labelled nobody"},
    };
    for (const auto& r : rows) {
        loadrun_case run;
        process loadrun(LOADRUN, run.scratch.path(), "loadrun", run.options(r.args));
        const exit_result result = loadrun.wait(30s);
        EXPECT_EQ(result.status, 2) << r.said;
        const std::string error = loadrun.stderr_text();
        EXPECT_NE(error.find(r.said), std::string::npos) << r.said << "\n" << error;
        EXPECT_TRUE(error.starts_with("loadrun: ")) << error;
        EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
        // Nothing ran: no server left a directory behind.
        run.expect_nothing_left();
    }
}

// Three saved runs, a rubric applied later: labels from the file names, each server its own
// status and check, one table.
class SavedRuns : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        where = new loadrun_case;
        save_run(*where, GOOD, "good.json");
        save_run(*where, CRASH, "crash.json");
        save_run(*where, HEAVY, "heavy.json");
        // A run graded when it ran: its failed check is in the file.
        save_run(*where, HEAVY, "graded.json", {"--check", RUBRIC});
        save_run(*where, GOOD, "alice/run.json");
        save_run(*where, HEAVY, "bob/run.json");
        save_run(*where, GOOD, "paired.json", {"--baseline"});
    }
    static void TearDownTestSuite() {
        delete where;
        where = nullptr;
    }
    static std::string at(const char* name) { return (where->scratch / name).string(); }
    static loadrun_case* where;
};
loadrun_case* SavedRuns::where = nullptr;

TEST_F(SavedRuns, AreGradedByTheRubricGivenNowEachByItself) {
    const auto graded = loadrun_in(*where,
                                   {"--from", at("good.json"), "--from", at("crash.json"), "--from",
                                    at("heavy.json"), "--check", RUBRIC},
                                   "three.json");
    EXPECT_EQ(graded.result.status, 1) << graded.out << graded.err;
    ASSERT_TRUE(graded.report.is_object()) << graded.err;
    EXPECT_EQ(labels_of(graded.report.at("summary")), (std::vector<std::string>{"good", "crash", "heavy"}));
    EXPECT_EQ(summary_of(graded.report, "good").at("status"), 0);
    EXPECT_EQ(summary_of(graded.report, "crash").at("status"), 1);
    EXPECT_EQ(summary_of(graded.report, "heavy").at("status"), 3);
    for (const char* label : {"good", "crash", "heavy"})
        EXPECT_EQ(summary_of(graded.report, label).at("checks").size(), 1U) << label;
    EXPECT_TRUE(summary_of(graded.report, "good").at("checks")[0].at("passed").get<bool>());
    EXPECT_FALSE(summary_of(graded.report, "heavy").at("checks")[0].at("passed").get<bool>());
    EXPECT_NE(grade_line(graded.out, "crash").find("crashed by SIGABRT"), std::string::npos) << graded.out;
    // Alone, each saved run comes to its own status under the same rubric.
    EXPECT_EQ(loadrun_in(*where, {"--from", at("heavy.json"), "--check", RUBRIC}, "h.json").result.status, 3);
    EXPECT_EQ(loadrun_in(*where, {"--from", at("good.json"), "--check", RUBRIC}, "g.json").result.status, 0);
}

TEST_F(SavedRuns, ASavedFailedCheckSurvivesAMergeAndARegradeReplacesIt) {
    // Read alone and merged, the check that failed when it ran still fails.
    EXPECT_EQ(loadrun_in(*where, {"--from", at("graded.json")}, "a.json").result.status, 3);
    const auto twice =
        loadrun_in(*where, {"--from", at("graded.json"), "--from", at("graded.json")}, "b.json");
    EXPECT_EQ(twice.result.status, 3) << twice.out << twice.err;
    EXPECT_EQ(twice.out.find("every client finished\n"), std::string::npos) << twice.out;
    const auto beside =
        loadrun_in(*where, {"--from", at("graded.json"), "--from", at("good.json")}, "c.json");
    EXPECT_EQ(beside.result.status, 3) << beside.out << beside.err;
    EXPECT_EQ(summary_of(beside.report, "graded").at("status"), 3);
    EXPECT_EQ(summary_of(beside.report, "good").at("status"), 0);
    // good was graded by no check: its cell of the other's check is blank, not a failure.
    EXPECT_TRUE(summary_of(beside.report, "good").at("checks").empty());
    EXPECT_EQ(grade_line(beside.out, "good").find("✗"), std::string::npos) << beside.out;
    // A rubric given now replaces the saved one.
    const auto regraded =
        loadrun_in(*where, {"--from", at("graded.json"), "--check", "server.max_rss_mib < 100000"}, "d.json");
    EXPECT_EQ(regraded.result.status, 0) << regraded.out << regraded.err;
    // A figure the saved run lacks is not measured: the check fails.
    const auto lacking =
        loadrun_in(*where, {"--from", at("good.json"), "--check", "store.wall_ratio < 2"}, "e.json");
    EXPECT_EQ(lacking.result.status, 3) << lacking.out << lacking.err;
    EXPECT_NE(lacking.out.find("not measured"), std::string::npos) << lacking.out;
}

TEST_F(SavedRuns, AreLabelledByFileFolderOrName) {
    const auto folders = loadrun_in(*where,
                                    {"--from", at("alice/run.json"), "--from", at("bob/run.json"), "--from",
                                     "carol=" + at("good.json"), "--check", "bob: " + RUBRIC},
                                    "f.json");
    EXPECT_EQ(folders.result.status, 3) << folders.out << folders.err;
    EXPECT_EQ(labels_of(folders.report.at("summary")), (std::vector<std::string>{"alice", "bob", "carol"}));
    EXPECT_TRUE(summary_of(folders.report, "alice").at("checks").empty());
    EXPECT_EQ(summary_of(folders.report, "bob").at("status"), 3);
    // A report of several servers: the first takes the label, the others label/name; the
    // baseline keeps its part, so the ratios to loadcheck come back.
    const auto paired =
        loadrun_in(*where, {"--from", at("paired.json"), "--from", at("good.json")}, "g.json");
    EXPECT_EQ(paired.result.status, 0) << paired.out << paired.err;
    EXPECT_EQ(labels_of(paired.report.at("summary")),
              (std::vector<std::string>{"paired", "paired/baseline", "good"}));
    EXPECT_FALSE(summary_of(paired.report, "paired").at("store").at("baseline_ratio").is_null())
        << paired.report.at("summary").dump();
    EXPECT_TRUE(summary_of(paired.report, "good").at("store").at("baseline_ratio").is_null());
}

TEST_F(SavedRuns, OneReportIsNamedByItsFileAsSeveralAre) {
    // A check for the one report's server by its file's name.
    const auto one =
        loadrun_in(*where, {"--from", at("heavy.json"), "--check", "heavy: " + RUBRIC}, "one.json");
    EXPECT_EQ(one.result.status, 3) << one.out << one.err;
    ASSERT_TRUE(one.report.is_object()) << one.err;
    EXPECT_EQ(labels_of(one.report.at("summary")), std::vector<std::string>{"heavy"});
    EXPECT_EQ(summary_of(one.report, "heavy").at("status"), 3);
    EXPECT_NE(grade_line(one.out, "heavy").find("✗"), std::string::npos) << one.out;
    // Named, as several are; alone, loadrun's own baseline keeps its name.
    EXPECT_EQ(
        labels_of(
            loadrun_in(*where, {"--from", "carol=" + at("good.json")}, "two.json").report.at("summary")),
        std::vector<std::string>{"carol"});
    const auto paired = loadrun_in(*where, {"--from", at("paired.json")}, "three.json");
    EXPECT_EQ(labels_of(paired.report.at("summary")), (std::vector<std::string>{"paired", "baseline"}));
}

TEST_F(SavedRuns, TheBaselineStandsFirstMarkedAsTheReferenceApartFromTheSorted) {
    // Sorted by memory, loadcheck's 40 MiB would stand between the small servers and heavy.
    const auto graded = loadrun_in(*where,
                                   {"--from", at("paired.json"), "--from", at("good.json"), "--from",
                                    at("heavy.json"), "--sort", "server.max_rss_mib"},
                                   "k.json");
    ASSERT_EQ(graded.result.status, 0) << graded.out << graded.err;
    const auto order = labels_of(graded.report.at("grading"));
    ASSERT_EQ(order.size(), 4U) << graded.report.at("grading").dump();
    EXPECT_EQ(order.front(), "paired/baseline");
    EXPECT_EQ(order.back(), "heavy");
    EXPECT_TRUE(graded.report.at("grading")[0].at("reference").get<bool>());
    EXPECT_FALSE(graded.report.at("grading")[1].at("reference").get<bool>());
    // The text's first row (after the heading's lines) is the reference, marked so.
    const auto table = graded.out.find("\n  server ");
    ASSERT_NE(table, std::string::npos) << graded.out;
    std::string first = graded.out.substr(graded.out.find('\n', table + 1) + 1);
    while (first.starts_with("   ")) first.erase(0, first.find('\n') + 1);
    EXPECT_TRUE(first.starts_with("  paired/baseline (reference) ")) << graded.out;
}

TEST_F(SavedRuns, AFailedRunShowsWhatItMeasuredAndSortsLast) {
    const auto graded = loadrun_in(*where,
                                   {"--from", at("crash.json"), "--from", at("heavy.json"), "--from",
                                    at("good.json"), "--check", RUBRIC, "--sort", "server.max_rss_mib"},
                                   "l.json");
    EXPECT_EQ(graded.result.status, 1) << graded.out << graded.err;
    ASSERT_TRUE(graded.report.is_object()) << graded.err;
    // Its memory as sampled before it crashed, well under the bound, and the check still fails.
    const auto& check = summary_of(graded.report, "crash").at("checks").at(0);
    ASSERT_TRUE(check.at("value").is_number()) << check.dump();
    EXPECT_LT(check.at("value").get<double>(), 40.0) << check.dump();
    EXPECT_FALSE(check.at("passed").get<bool>());
    EXPECT_TRUE(check.at("run_failed").get<bool>());
    EXPECT_NE(grade_line(graded.out, "crash").find(" MiB (run failed)"), std::string::npos) << graded.out;
    EXPECT_EQ(grade_line(graded.out, "crash").find("not measured"), std::string::npos) << graded.out;
    // Sorted by memory, the failed run comes after the others, whatever its figure.
    EXPECT_EQ(labels_of(graded.report.at("grading")), (std::vector<std::string>{"good", "heavy", "crash"}));
    // Read again, its check says the same.
    const auto again = loadrun_in(*where, {"--from", "crash=" + at("l.json")}, "m.json");
    EXPECT_NE(again.out.find(" MiB (run failed)"), std::string::npos) << again.out;
}

TEST_F(SavedRuns, SortedByACheckMetric) {
    const std::vector<std::string> from{"--from", at("heavy.json"), "--from", at("good.json")};
    auto args = from;
    args.insert(args.end(), {"--sort", "server.max_rss_mib"});
    const auto up = loadrun_in(*where, args, "up.json");
    ASSERT_EQ(up.result.status, 0) << up.out << up.err;
    EXPECT_EQ(labels_of(up.report.at("grading")), (std::vector<std::string>{"good", "heavy"}));
    // The order given stays everywhere else.
    EXPECT_EQ(labels_of(up.report.at("summary")), (std::vector<std::string>{"heavy", "good"}));
    EXPECT_LT(up.out.find("  good "), up.out.find("  heavy ")) << up.out;
    args = from;
    args.insert(args.end(), {"--sort", "-server.max_rss_mib"});
    const auto down = loadrun_in(*where, args, "down.json");
    EXPECT_EQ(labels_of(down.report.at("grading")), (std::vector<std::string>{"heavy", "good"}));
}

TEST_F(SavedRuns, TheTableIsInEveryOutput) {
    const std::string csv = at("grades.csv"), md = at("grades.md");
    const auto both = loadrun_in(*where,
                                 {"--from", at("good.json"), "--from", at("crash.json"), "--check", RUBRIC,
                                  "--csv", csv, "--export-markdown", md},
                                 "h.json");
    EXPECT_EQ(both.result.status, 1) << both.out << both.err;
    const auto lines = testsupport::split_lines(testsupport::read_file(csv));
    ASSERT_FALSE(lines.empty());
    // Today's columns keep their places; the grade's come after them.
    const std::string today =
        "kind,round,run,server,program,stream,pair,line,time_s,percent,text,cpu_s,rss_mib,threads,processes,"
        "unread_bytes,share,";
    EXPECT_TRUE(lines[0].starts_with(today)) << lines[0];
    // The commas outside quoted cells: one fewer than the row's cells (no cell here breaks a line).
    const auto separators = [](const std::string& line) {
        std::size_t commas = 0;
        bool quoted = false;
        for (const char c : line) {
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) ++commas;
        }
        return commas;
    };
    const std::size_t columns = separators(lines[0]);
    std::vector<std::string> grades;
    for (const auto& line : lines) {
        if (line.starts_with("grade,")) grades.push_back(line);
        EXPECT_EQ(separators(line), columns) << line;  // every row has every column
    }
    ASSERT_EQ(grades.size(), 2U);
    EXPECT_NE(grades[0].find("\"good\""), std::string::npos) << grades[0];
    EXPECT_NE(grades[1].find("\"crash\""), std::string::npos) << grades[1];
    const std::string tables = testsupport::read_file(md);
    EXPECT_TRUE(tables.starts_with("### grading")) << tables;
    EXPECT_NE(tables.find("| good |"), std::string::npos) << tables;
}

TEST_F(SavedRuns, OneRoundGivesSingleValuesAndSaysSoOnce) {
    const auto both = loadrun_in(*where, {"--from", at("good.json"), "--from", at("heavy.json")}, "i.json");
    ASSERT_EQ(both.result.status, 0) << both.out << both.err;
    static const std::regex range(R"(\[-?[0-9.]+, -?[0-9.]+\])");
    EXPECT_FALSE(std::regex_search(both.out, range)) << both.out;
    std::size_t said = 0;
    for (std::size_t at = both.out.find("one round"); at != std::string::npos;
         at = both.out.find("one round", at + 1))
        ++said;
    EXPECT_EQ(said, 1U) << both.out;
}

TEST_F(SavedRuns, ARunNowBesideASavedOneSaysWhichIsWhich) {
    const auto beside = loadrun_in(*where,
                                   {"--server", GOOD, "--label", "now", "--from", at("heavy.json"),
                                    "--reference", "heavy", "--check", RUBRIC},
                                   "j.json");
    EXPECT_EQ(beside.result.status, 3) << beside.out << beside.err;
    EXPECT_EQ(labels_of(beside.report.at("summary")), (std::vector<std::string>{"now", "heavy"}));
    EXPECT_EQ(summary_of(beside.report, "now").at("status"), 0);
    EXPECT_EQ(summary_of(beside.report, "heavy").at("status"), 3);
    const std::string now = grade_line(beside.out, "now"), read = grade_line(beside.out, "heavy");
    EXPECT_NE(now.find("run now"), std::string::npos) << beside.out;
    EXPECT_NE(read.find("read"), std::string::npos) << beside.out;
    // The saved one says when and where it ran.
    EXPECT_NE(beside.out.find("cores"), std::string::npos) << beside.out;
    // Rounds of separate invocations are not interleaved: no verdict on the noise between them.
    EXPECT_EQ(beside.out.find("within the noise"), std::string::npos) << beside.out;
    EXPECT_NE(beside.out.find("against heavy"), std::string::npos) << beside.out;
}

// The grading's part of the text: from its heading to the next part's ("loadrun comparison").
std::vector<std::string> grading_lines(const std::string& out) {
    std::vector<std::string> lines;
    bool in = false;
    for (const auto& line : testsupport::split_lines(out)) {
        if (line.starts_with("grading:")) in = true;
        if (in && line.starts_with("loadrun ")) break;
        if (in) lines.push_back(line);
    }
    return lines;
}

// What a terminal gives a line: a column per code point (✓, ✗ and – are one each).
std::size_t display_columns(const std::string& line) {
    std::size_t n = 0;
    for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

TEST_F(SavedRuns, AClassGradedAtAGlanceFitsATerminalOf132Columns) {
    // Four checks of the kinds a class is given: two waits, memory and a line the server prints.
    const std::vector<std::string> four{
        "--check",         "store.waited_s < 5",  "--check", "lookup.waited_s < 5", "--check", RUBRIC,
        "--expect-stdout", "ready on port [0-9]+"};
    std::vector<std::string> wider = four;
    for (const char* more : {"server.cpu_s < 1000", "store.wall_s < 1000", "lookup.wall_s < 1000",
                             "server.max_threads < 10000", "store.unread_max_bytes < 1000000000000"})
        wider.insert(wider.end(), {"--check", more});
    struct layout {
        const char* name;
        int servers;  // from the saved good, crash and heavy runs in turn; none: those and a paired run
        const std::vector<std::string>* rubric;
        bool one_table;
    };
    for (const layout& l : {layout{"four and a baseline", 0, &four, true}, layout{"forty", 40, &four, true},
                            layout{"four, nine checks", 0, &wider, false}}) {
        SCOPED_TRACE(l.name);
        std::vector<std::string> args, labels;
        if (l.servers == 0) {
            args = {"--from", at("good.json"),  "--from", at("crash.json"),
                    "--from", at("heavy.json"), "--from", at("paired.json")};
            labels = {"paired/baseline", "good", "crash", "heavy", "paired"};
        }
        const char* saved[] = {"good.json", "crash.json", "heavy.json"};
        for (int i = 0; i < l.servers; ++i) {
            labels.push_back("student-" + std::to_string(i + 1));
            args.insert(args.end(), {"--from", labels.back() + "=" + at(saved[i % 3])});
        }
        args.insert(args.end(), l.rubric->begin(), l.rubric->end());
        const auto graded = loadrun_in(*where, args, "class.json");
        EXPECT_EQ(graded.result.status, 1) << graded.out << graded.err;
        const auto lines = grading_lines(graded.out);
        ASSERT_FALSE(lines.empty()) << graded.out;
        for (const auto& line : lines) EXPECT_LE(display_columns(line), 132U) << line;
        // One table, or (for a wider rubric) more, each with the server's column first.
        const auto heads = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("  server ");
        });
        if (l.one_table)
            EXPECT_EQ(heads, 1) << graded.out;
        else
            EXPECT_GE(heads, 2) << graded.out;
        // Every server has a row in each and, below the tables, its own lines under its label.
        for (const auto& label : labels) {
            EXPECT_EQ(
                std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.starts_with("  " + label + " "); }),
                heads)
                << label;
            EXPECT_NE(
                std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with("  " + label + ": "); }),
                lines.end())
                << label;
        }
        // Each check heads a column of some table, whole or broken in two at a dot or a blank.
        std::string table_text;
        for (const auto& line : lines) table_text += line + "\n";
        for (std::size_t i = 1; i < l.rubric->size(); i += 2) {
            const std::string& check = (*l.rubric)[i];
            bool headed = table_text.find(check) != std::string::npos;
            for (std::size_t at = 1; at + 1 < check.size() && !headed; ++at)
                if (check[at] == '.' || check[at] == ' ')
                    headed = table_text.find(check.substr(0, check[at] == '.' ? at + 1 : at)) !=
                                 std::string::npos &&
                             table_text.find(check.substr(at + 1)) != std::string::npos;
            EXPECT_TRUE(headed) << check << "\n" << graded.out;
        }
        // The short forms: a failed run's figure beside its mark, a line not printed, the longest
        // wait, the number of hints; the command and where the report was read from below.
        const std::string crash = grade_line(graded.out, l.servers == 0 ? "crash" : "student-2");
        EXPECT_NE(crash.find("✗ "), std::string::npos) << graded.out;
        EXPECT_NE(crash.find(" MiB (run failed)"), std::string::npos) << graded.out;
        EXPECT_NE(crash.find("command: " + CRASH), std::string::npos) << graded.out;
        EXPECT_NE(crash.find("read " + at("crash.json")), std::string::npos) << graded.out;
        const std::string good = grade_line(graded.out, l.servers == 0 ? "good" : "student-1");
        EXPECT_NE(good.find("✓ "), std::string::npos) << graded.out;
        EXPECT_NE(good.find("✗ not printed"), std::string::npos) << graded.out;
        EXPECT_NE(good.find("exited 0, 2 of 2 clients finished"), std::string::npos) << graded.out;
        EXPECT_TRUE(std::regex_search(good, std::regex(R"(  [0-9]+\.[0-9] s  +[0-9]+\n)"))) << good;
        // The JSON keeps every field of every server.
        const auto& rows = graded.report.at("grading");
        ASSERT_EQ(rows.size(), labels.size());
        for (const auto& row : rows) {
            // A check without a label is of the user's servers, not of loadcheck's baseline.
            const bool baseline = row.at("label") == "paired/baseline";
            EXPECT_EQ(row.at("checks").size(), baseline ? 0 : l.rubric->size() / 2) << row.dump();
            for (const char* field : {"command", "ended", "hints", "longest_wait_s", "cpu_s_per_gb"})
                EXPECT_TRUE(row.contains(field)) << field;
        }
    }
}

TEST(ExpectStdout, ALineOfTheServersOutputIsACheck) {
    loadrun_case run;
    run.run({"--server", GOOD, "--label", "fine", "--vs", GOOD, "--label", "other", "--expect-stdout",
             "every connection has closed, (exiting|aborting)$", "--check",
             "other: server.max_rss_mib < 100000"});
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& fine = summary_of(run.report, "fine");
    ASSERT_EQ(fine.at("checks").size(), 1U) << fine.dump();
    EXPECT_TRUE(fine.at("checks")[0].at("passed").get<bool>());
    EXPECT_TRUE(fine.at("checks")[0].at("value").is_null());

    loadrun_case missing;
    missing.run({"--server", GOOD, "--expect-stdout", "^records: [0-9]+$"});
    EXPECT_EQ(missing.result.status, 3) << missing.out << missing.err;
    const auto& check = missing.report.at("summary")[0].at("checks")[0];
    EXPECT_EQ(check.at("check"), "^records: [0-9]+$");
    EXPECT_FALSE(check.at("passed").get<bool>());
}

TEST(ExpectStdout, AHostileLineNeitherHangsNorCrashesTheMatcher) {
    // A line of 100,000 'a' and a pattern that backtracking matchers take exponential time on.
    loadrun_case run;
    run.run({"--server", "head -c 100000 /dev/zero | tr '\\0' a; echo; exec " + GOOD, "--expect-stdout",
             "^(a|aa)*(a|aa)*b$"});
    EXPECT_EQ(run.result.status, 3) << run.out << run.err;
    EXPECT_NE(run.out.find("✗"), std::string::npos) << run.out;
}

}  // namespace
