// Grading without a run: what a label may be and which server it names, checks for one server,
// each server's status from its own runs, the invocation's status from theirs, and the order of
// the table. The process tests (grading_test.cpp) hold the same against real runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cli/grading_options.hpp"
#include "figures/checks.hpp"
#include "figures/grading.hpp"
#include "report/grade.hpp"
#include "testsupport/fixture.hpp"

namespace {

using namespace loadrun;

// label_problem answers with an empty string for a label it accepts and with a message otherwise.
// Each refusal is checked by a fragment of that message, so the rest of the wording can change
// without touching the table.
TEST(Labels, WhatALabelMayBe) {
    struct row {
        std::string label;
        const char* problem;  // nullptr: accepted
    };
    // 64 characters pass and 65 do not, which pins the limit from both sides. A dot is an allowed
    // character, as Bob_2.v-1 shows, so ".." needs a refusal of its own, while "../etc" already
    // fails on its slash.
    const std::vector<row> rows{
        {"alice", nullptr},
        {"Bob_2.v-1", nullptr},
        {std::string(64, 'x'), nullptr},
        {std::string(65, 'x'), "at most 64"},
        {"", "not empty"},
        {"al ice", "letters, digits"},
        {"../etc", "letters, digits"},
        {"a/b", "letters, digits"},
        {"ü", "letters, digits"},
        {"..", "folder"},
        {"baseline", "loadrun's own"},
        {"loadcheck", "loadrun's own"},
    };
    for (const auto& r : rows) {
        const std::string problem = label_problem(r.label);
        // The null case has to be split off first: handing a null pointer to find would be
        // undefined behaviour.
        if (r.problem == nullptr)
            EXPECT_EQ(problem, "") << r.label;
        else
            EXPECT_NE(problem.find(r.problem), std::string::npos) << r.label << ": " << problem;
    }
}

// pair_labels takes the option names in command-line order, without their values, and the label
// texts as a second list. Each --label in the first list uses up the next text in the second and
// goes to the server option before it.
TEST(Labels, EachNamesTheServerOptionBeforeIt) {
    std::optional<std::string> server;
    std::vector<std::optional<std::string>> vs;
    // Traced: alice follows --server, the first --vs is followed by another --vs and gets nothing,
    // and carol follows the second --vs.
    EXPECT_EQ(pair_labels({"--server", "--label", "--vs", "--vs", "--label"}, {"alice", "carol"}, server, vs),
              "");
    EXPECT_EQ(server, "alice");
    ASSERT_EQ(vs.size(), 2U);
    // A --vs without a label still takes a place in the list, so the position in vs stays the
    // position of the --vs it belongs to.
    EXPECT_FALSE(vs[0]);
    EXPECT_EQ(vs[1], "carol");

    struct row {
        std::vector<std::string> given, labels;
        const char* said;
    };
    // In the first row a server does follow the label, but position decides, so it is still
    // refused. The third row pairs up correctly and fails on the repeated name alone.
    const std::vector<row> refused{
        {{"--label", "--server"}, {"a"}, "before it"},
        {{"--server", "--label", "--label"}, {"a", "b"}, "one --label"},
        {{"--server", "--label", "--vs", "--label"}, {"a", "a"}, "twice"},
        {{"--server", "--label"}, {"a b"}, "letters"},
    };
    for (const auto& r : refused) {
        // Fresh outputs for every row, so a label paired in one row cannot count as a duplicate in
        // the next.
        std::optional<std::string> s;
        std::vector<std::optional<std::string>> v;
        const std::string error = pair_labels(r.given, r.labels, s, v);
        EXPECT_NE(error.find(r.said), std::string::npos) << r.said << ": " << error;
    }
}

// Labels come from the paths here: the files have to exist, but each holds just an empty JSON
// object.
TEST(Labels, SavedReportsAreLabelledByFileFolderOrName) {
    testsupport::temp_dir dir;
    for (const char* name : {"good.json", "alice/run.json", "bob/run.json", "odd name!.json", "x=y.json"}) {
        std::filesystem::create_directories((dir / name).parent_path());
        std::ofstream(dir / name) << "{}";
    }
    std::vector<report_source> sources;
    const auto at = [&](const char* name) { return (dir / name).string(); };
    // The list covers each source of a label: the file's stem, the folder when the file is called
    // run.json, and the name before an equals sign. In "odd name!" the space and the exclamation
    // mark each become an underscore, and the second good.json gets "-2" to stay distinct.
    ASSERT_EQ(
        saved_sources({at("good.json"), at("alice/run.json"), at("bob/run.json"), "carol=" + at("good.json"),
                       at("odd name!.json"), at("x=y.json"), at("good.json")},
                      sources),
        "");
    std::vector<std::string> labels;
    labels.reserve(sources.size());
    for (const auto& s : sources) labels.push_back(s.label);
    // An existing file is a file, whatever its name holds; the same file twice is two servers.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"good", "alice", "bob", "carol", "odd_name_", "x_y", "good-2"}));
    EXPECT_EQ(sources[3].path, at("good.json"));
    // Derived labels must satisfy the same rule as typed ones, since checks and --reference name
    // servers by them.
    for (const auto& s : sources) EXPECT_EQ(label_problem(s.label), "") << s.label;

    // No file has this whole string as its path, so the part before the equals sign is read as a
    // label and held to the label rule.
    EXPECT_NE(saved_sources({"a b=" + at("good.json")}, sources).find("letters"), std::string::npos);
}

// parse_check splits a prefix off into target and leaves the metric without it. An empty target
// means the check is for every server.
TEST(Labels, ACheckForOneServerNamesItBeforeAColon) {
    std::string error;
    const auto one = parse_check("alice: store.wall_ratio <= 1.1", error);
    ASSERT_TRUE(one) << error;
    EXPECT_EQ(one->target, "alice");
    EXPECT_EQ(one->metric, "store.wall_ratio");
    // The text keeps the prefix as it was typed.
    EXPECT_EQ(one->text, "alice: store.wall_ratio <= 1.1");
    const auto every = parse_check("store.wall_ratio <= 1.1", error);
    ASSERT_TRUE(every) << error;
    EXPECT_EQ(every->target, "");
    // A saved report's server of several is label/name, and a check may name it so.
    const auto part = parse_check("paired/baseline:store.wall_s<5", error);
    ASSERT_TRUE(part) << error;
    EXPECT_EQ(part->target, "paired/baseline");
    EXPECT_FALSE(parse_check("a b: store.wall_s < 5", error));
    EXPECT_NE(error.find("label"), std::string::npos) << error;
    // An empty name before the colon is refused rather than read as a check for every server.
    EXPECT_FALSE(parse_check(": store.wall_s < 5", error));
}

TEST(ExpectStdoutMatch, ALineOfTheKeptEndMatchesInLinearTime) {
    std::string error;
    const auto c = stdout_check("^records: [0-9]+$", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->text, "^records: [0-9]+$");
    // The matching line sits between two others, so ^ and $ have to anchor at line ends and not at
    // the ends of the whole text.
    EXPECT_TRUE(stdout_matches(*c, "listening\nrecords: 18245100\nbye\n"));
    EXPECT_FALSE(stdout_matches(*c, "records: many\n"));
    EXPECT_FALSE(stdout_matches(*c, ""));
    // What backtracking matchers take exponential time over is a plain no here.
    const auto hostile = stdout_check("^(a|aa)*(a|aa)*b$", error);
    ASSERT_TRUE(hostile) << error;
    // There is no b in the line, so a backtracking matcher would try every way of splitting the
    // run of a's before giving up.
    EXPECT_FALSE(stdout_matches(*hostile, std::string(200000, 'a') + "\n"));
    // Bytes that are not UTF-8, and NUL, are matched over, not a crash.
    EXPECT_TRUE(stdout_matches(*c, std::string("\xff\xfe\x00", 3) + "\nrecords: 1\n"));
    EXPECT_FALSE(stdout_check("(unclosed", error));
    EXPECT_NE(error.find("missing )"), std::string::npos) << error;
}

// A run of a server whose every client finished, with the server's end as asked.
run_result finished_run() {
    run_result run;
    run.set_up = true;
    run.server.kind = server_kind::command;
    run.server.end = server_end_kind::exited;
    run.server.exited = true;
    run.server.resources.emplace();
    run.server.resources->samples.push_back({0.1, 0.0, 1024, 1, 1});
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        client_result c;
        c.program = stream == stream_kind::store ? "storeload" : "fetchload";
        c.stream = stream;
        c.end = client_end::finished;
        run.clients.push_back(c);
    }
    return run;
}

// Builds an invocation of a single round in which runs[s] belongs to servers[s]. The servers, the
// runs and the order are filled in step, because the tests address a server by its index.
invocation one_round(const std::vector<run_result>& runs) {
    invocation inv;
    round_result round;
    round.number = 1;
    for (std::size_t s = 0; s < runs.size(); ++s) {
        compared_server server;
        // Servers are called s0, s1 and so on, which is what a check prefixed "s1:" refers to.
        server.name = "s" + std::to_string(s);
        inv.servers.push_back(server);
        round.runs.push_back(runs[s]);
        round.order.push_back(s);
    }
    inv.rounds.push_back(round);
    return inv;
}

TEST(GradeStatus, EachServerFromItsOwnRuns) {
    struct row {
        const char* what;
        // A plain function pointer is enough because none of the lambdas in the table captures
        // anything.
        void (*change)(run_result&);
        int status;
        const char* ended;
    };
    // Status and ending are judged separately: a stalled client or unread bytes fail the run with
    // 1 while the server's end still reads "exited 0".
    const std::vector<row> rows{
        {"passed", [](run_result&) {}, 0, "exited 0"},
        {"exited 3 by itself",
         [](run_result& r) {
             r.server.exit_status = 3;
             r.server.failed = true;
         },
         1, "exited 3"},
        {"crashed",
         [](run_result& r) {
             r.server.end = server_end_kind::killed;
             r.server.exited = false;
             r.server.signal = 11;
             r.server.failed = true;
         },
         1, "crashed by SIGSEGV"},
        {"a client did not finish", [](run_result& r) { r.clients[1].end = client_end::stalled; }, 1,
         "exited 0"},
        {"bytes left unread", [](run_result& r) { r.clients[0].unread_at_end_bytes = 10; }, 1, "exited 0"},
        {"never listened",
         [](run_result& r) {
             r.set_up = false;
             r.clients.clear();
         },
         2, "not set up"},
        {"answered SIGTERM", [](run_result& r) { r.server.answer_to_term = "was killed by signal 15"; }, 0,
         "answered SIGTERM"},
        {"needed SIGKILL",
         [](run_result& r) {
             // Needing SIGKILL changes the words for the server's end but not its status: failed
             // stays false, so the run still comes to 0.
             r.server.answer_to_term = "needed SIGKILL";
             r.server.needed_kill = true;
         },
         0, "needed SIGKILL"},
    };
    for (const auto& r : rows) {
        run_result run = finished_run();
        r.change(run);
        const invocation inv = one_round({run});
        EXPECT_EQ(run_status(inv, 0), r.status) << r.what;
        EXPECT_EQ(ended_words(inv, 0), r.ended) << r.what;
    }
}

// A crash or a server never set up is made by setting fields on a finished run, so each row
// differs from a passing one in known ways.
TEST(GradeStatus, TheInvocationComesToTheWorstOfItsServers) {
    run_result good = finished_run(), crashed = finished_run(), unset = finished_run();
    crashed.server.failed = true;
    crashed.server.failure = "it crashed";
    unset.set_up = false;
    unset.setup_error = "it never listened";
    unset.clients.clear();
    std::string error;
    const check holds = *parse_check("server.max_threads >= 0", error);
    // No wall time is below 0, so this check fails for s1 by construction and leaves s0 alone.
    const check fails_for_s1 = *parse_check("s1: store.wall_s < 0", error);
    struct row {
        const char* what;
        std::vector<run_result> runs;
        std::vector<check> checks;
        std::vector<int> statuses;
        int status;
    };
    // In the third row s1 has both a failed run and a failed check, and the run wins: 1, not 3. In
    // the last row there is no s1, so the check for it costs s0 nothing.
    const std::vector<row> rows{
        {"every server passed", {good, good}, {}, {0, 0}, 0},
        {"one check failed", {good, good}, {fails_for_s1}, {0, 3}, 3},
        {"one run failed", {good, crashed}, {fails_for_s1}, {0, 1}, 1},
        // Of several servers, one never set up fails the invocation with 1, not 2.
        {"one not set up", {unset, good}, {}, {2, 0}, 1},
        // One server alone keeps the statuses it always had.
        {"one server not set up", {unset}, {}, {2}, 2},
        {"one server, a check", {good}, {holds, fails_for_s1}, {0}, 0},
    };
    for (const auto& r : rows) {
        // The steps build on each other: summarize works on the invocation, grade needs both, and
        // decide_graded turns the servers' statuses into one.
        const invocation inv = one_round(r.runs);
        const auto summary = summarize(inv);
        rubric given;
        given.checks = r.checks;
        const grading graded = grade(inv, summary, given);
        std::vector<int> statuses;
        for (const auto& g : graded.servers) statuses.push_back(g.status);
        EXPECT_EQ(statuses, r.statuses) << r.what;
        const outcome out = decide_graded(inv, graded, {});
        EXPECT_EQ(out.status, r.status) << r.what << ": " << out.text;
        EXPECT_TRUE(out.text.ends_with("(status " + std::to_string(r.status) + ")")) << out.text;
    }
}

TEST(GradeStatus, ASavedFailureIsNeverTurnedIntoAPass) {
    const invocation inv = one_round({finished_run(), finished_run()});
    const auto summary = summarize(inv);
    std::string error;
    const check_result saved_fail{*parse_check("server.max_rss_mib < 1", error), 5.0, false};
    // saved and saved_status have one entry per server, in server order. Both runs finished
    // cleanly, so the 3 and the 1 expected below can come from these entries alone.
    rubric kept;
    kept.saved = {{saved_fail}, {}};
    kept.saved_status = {3, 1};
    const grading graded = grade(inv, summary, kept);
    EXPECT_EQ(graded.servers[0].status, 3);
    EXPECT_EQ(graded.servers[1].status, 1);  // stopped when it ran, say: its report knows
    // The worst status is not the largest number: a failed run (1) outranks a failed check (3).
    EXPECT_EQ(decide_graded(inv, graded, {}).status, 1);
    // A rubric given now replaces the saved checks, not a saved failed run.
    rubric regrade = kept;
    regrade.checks = {*parse_check("server.max_threads >= 0", error)};
    const grading again = grade(inv, summary, regrade);
    // The 3 came from the saved check, which is now replaced by one that holds, so it drops to 0.
    // The 1 stands for a failed run, which no rubric can undo.
    EXPECT_EQ(again.servers[0].status, 0);
    EXPECT_EQ(again.servers[1].status, 1);
    EXPECT_EQ(again.columns, std::vector<std::string>{"server.max_threads >= 0"});
}

TEST(GradeOrder, BySortMetricWithTheUnmeasuredLast) {
    std::vector<run_result> runs(3, finished_run());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].server.resources->samples.clear();
        runs[i].server.resources->samples.push_back({0.1, 0.0,
                                                     1024L * (i == 0   ? 30
                                                              : i == 1 ? 10
                                                                       : 20),
                                                     1, 1});
    }
    runs.push_back(finished_run());
    runs.back().server.resources = {};  // never measured
    const invocation inv = one_round(runs);
    const auto summary = summarize(inv);
    for (const auto& [sort, order] : std::vector<std::pair<std::string, std::vector<std::size_t>>>{
             {"", {0, 1, 2, 3}},
             {"server.max_rss_mib", {1, 2, 0, 3}},
             {"-server.max_rss_mib", {0, 2, 1, 3}}}) {
        rubric given;
        given.sort = sort;
        EXPECT_EQ(grade(inv, summary, given).order, order) << sort;
    }
    EXPECT_EQ(sort_problem("-server.max_rss_mib"), "");
    EXPECT_NE(sort_problem("store.speed"), "");
}

// A run whose server crashed with `rss_mib` resident, its clients cut short; `connected` says
// whether the store client had connected.
run_result crashed_run(long rss_mib, bool connected) {
    run_result run = finished_run();
    run.server.end = server_end_kind::killed;
    run.server.exited = false;
    run.server.signal = 6;
    run.server.failed = true;
    run.server.resources->samples.clear();
    run.server.resources->samples.push_back({0.1, 0.0, 1024L * rss_mib, 1, 1});
    for (auto& c : run.clients) {
        c.end = client_end::server_closed;
        c.wall_s = 0.5;
        if (connected || c.stream != stream_kind::store) c.connect_s = 0.01;
    }
    return run;
}

TEST(GradeChecks, AFailedRunsFiguresAreShownAndItsEveryCheckFails) {
    // s1 crashed holding 2205 MiB; s0 passed with 1 MiB.
    const invocation inv = one_round({finished_run(), crashed_run(2205, false)});
    const auto summary = summarize(inv);
    ASSERT_EQ(summary[1].rounds_counted, 0);
    EXPECT_FALSE(summary[1].server.figure("max_rss_mib").has_value());  // the tables leave a failed run out
    ASSERT_TRUE(summary[1].checked().server.figure("max_rss_mib").has_value());
    std::string error;
    rubric given;
    for (const char* text : {"server.max_rss_mib < 4096", "store.wall_s < 100", "store.wall_ratio < 2"})
        given.checks.push_back(*parse_check(text, error));
    const grading graded = grade(inv, summary, given);
    const auto& crashed = graded.servers[1];
    EXPECT_EQ(crashed.status, GRADE_RUN_FAILED);
    ASSERT_EQ(crashed.checks.size(), 3U);
    // Its memory as measured, under the bound, and still a failure: its run failed.
    EXPECT_DOUBLE_EQ(*crashed.checks[0].value, 2205.0);
    EXPECT_FALSE(crashed.checks[0].passed);
    EXPECT_TRUE(crashed.checks[0].of_failed_run);
    // Not measured, each with the true reason.
    EXPECT_FALSE(crashed.checks[1].value.has_value());
    EXPECT_EQ(crashed.checks[1].not_measured, "the run failed before the store client connected");
    EXPECT_EQ(crashed.checks[2].not_measured, "no baseline in this invocation");
    // The server that passed keeps its checks as they came out.
    EXPECT_TRUE(graded.servers[0].checks[0].passed);
    EXPECT_FALSE(graded.servers[0].checks[0].of_failed_run);
}

TEST(GradeOrder, FailedRunsSortAfterTheOthersByTheirFigures) {
    // s0 and s2 failed with 5 and 1 MiB; s1 and s3 passed with 30 and 10 MiB.
    std::vector<run_result> runs{crashed_run(5, true), finished_run(), crashed_run(1, true), finished_run()};
    runs[1].server.resources->samples = {{0.1, 0.0, 1024L * 30, 1, 1}};
    runs[3].server.resources->samples = {{0.1, 0.0, 1024L * 10, 1, 1}};
    const invocation inv = one_round(runs);
    const auto summary = summarize(inv);
    rubric given;
    given.sort = "server.max_rss_mib";
    EXPECT_EQ(grade(inv, summary, given).order, (std::vector<std::size_t>{3, 1, 2, 0}));
    given.sort = "-server.max_rss_mib";
    EXPECT_EQ(grade(inv, summary, given).order, (std::vector<std::size_t>{1, 3, 0, 2}));
}

TEST(GradeOrder, TheReferenceStandsFirstApartFromTheSortedServers) {
    // s1 is loadcheck's baseline, with the most memory of all: sorted, it would stand last.
    std::vector<run_result> runs(3, finished_run());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].server.resources->samples.clear();
        runs[i].server.resources->samples.push_back(
            {0.1, 0.0, 1024L * (i == 1 ? 40 : 10 - static_cast<long>(i)), 1, 1});
    }
    invocation inv = one_round(runs);
    inv.servers[1].role = server_role::baseline;
    rubric given;
    given.sort = "server.max_rss_mib";
    const grading graded = grade(inv, summarize(inv), given);
    EXPECT_EQ(graded.reference, std::optional<std::size_t>(1));
    EXPECT_EQ(graded.order, (std::vector<std::size_t>{1, 2, 0}));
    given.sort = "-server.max_rss_mib";
    EXPECT_EQ(grade(inv, summarize(inv), given).order, (std::vector<std::size_t>{1, 0, 2}));
    // --reference names another: that one stands first, the baseline among the others.
    inv.reference = 2;
    given.sort = "server.max_rss_mib";
    const grading other = grade(inv, summarize(inv), given);
    EXPECT_EQ(other.order, (std::vector<std::size_t>{2, 0, 1}));
    // Neither a baseline nor --reference: no reference row, every server sorted.
    inv.reference.reset();
    inv.servers[1].role = server_role::server;
    const grading none = grade(inv, summarize(inv), given);
    EXPECT_FALSE(none.reference.has_value());
    EXPECT_EQ(none.order, (std::vector<std::size_t>{2, 0, 1}));
}

// What a terminal gives a line: a column per code point.
std::size_t display_columns(const std::string& line) {
    std::size_t n = 0;
    for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string without_blanks(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
}

TEST(GradeText, EveryLineFitsItsWidthWhateverTheLabelsCommandsAndChecksAre) {
    // The longest label there may be, a command of one long word, many hint ids, a failed run
    // beside a pass, and checks of every kind, one an expression far wider than any column.
    const std::string long_label(64, 'x'), command = "/srv/" + std::string(300, 'c') + " --flag value";
    const std::string regex = "^ready:" + std::string(200, 'r') + "$";
    std::vector<check> checks;
    for (const char* text : {"store.waited_s < 5", "lookup.waited_s < 5", "server.max_rss_mib < 1024",
                             "server.cpu_s_per_gb < 50", "store.wall_s < 100"}) {
        std::string error;
        const auto c = parse_check(text, error);
        ASSERT_TRUE(c) << error;
        checks.push_back(*c);
    }
    check printed;
    printed.text = printed.pattern = regex;
    checks.push_back(printed);
    grading graded;
    graded.mixed = true;
    for (const auto& [label, status] :
         {std::pair{long_label, GRADE_RUN_FAILED}, std::pair{std::string("b"), GRADE_PASSED}}) {
        graded_server g;
        g.server = graded.servers.size();
        g.label = label;
        g.command = command;
        g.status = status;
        g.ended = status == GRADE_PASSED ? "exited 0" : "crashed by SIGABRT";
        g.read = true;
        g.read_from = "results/" + label + "/run.json";
        g.ran_at = "2027-01-03 12:36 UTC";
        g.machine = "15 cores, avx2 avx512f sha_ni";
        for (int h = 0; h < 12; ++h) g.hints.push_back("a_hint_of_some_length_" + std::to_string(h));
        for (const auto& c : checks) {
            check_result r;
            r.c = c;
            r.of_failed_run = status == GRADE_RUN_FAILED;
            r.passed = !r.of_failed_run;
            // The failed run measured its figures but the lookup client's wait.
            if (c.pattern.empty() && !(r.of_failed_run && c.metric == "lookup.waited_s")) r.value = 1234.5678;
            if (!r.value && c.pattern.empty())
                r.not_measured = "the lookup client was not sampled before it ended";
            g.checks.push_back(r);
        }
        graded.servers.push_back(g);
        graded.order.push_back(g.server);
    }
    for (const auto& c : checks) graded.columns.push_back(c.text);
    for (const std::size_t width : {132U, 100U, 80U}) {
        SCOPED_TRACE(width);
        const std::string text = render_grade_text(graded, width);
        for (const auto& line : testsupport::split_lines(text))
            EXPECT_LE(display_columns(line), width) << line;
        // What was cut or broken is whole below the tables: the label, the command, where it
        // was read from, every hint id, the checks in full and why one was not measured.
        const std::string whole = without_blanks(text);
        for (const std::string& said : std::vector<std::string>{
                 long_label + ":", "command:" + without_blanks(command),
                 "readresults/" + long_label + "/run.json", "a_hint_of_some_length_11",
                 "thechecksinfull:", without_blanks(regex),
                 "lookup.waited_s<5notmeasured:thelookupclientwasnotsampledbeforeitended"})
            EXPECT_NE(whole.find(said), std::string::npos) << said << "\n" << text;
        // Every row of every table starts with its server's label, cut to fit.
        EXPECT_NE(text.find("\n  b "), std::string::npos) << text;
        EXPECT_NE(text.find("✗ 1235 MiB (run failed)"), std::string::npos) << text;
        EXPECT_NE(text.find("✓ 1235 MiB"), std::string::npos) << text;
        EXPECT_NE(text.find("✗ run failed"), std::string::npos) << text;
        EXPECT_NE(text.find("✓ printed"), std::string::npos) << text;
        // The machine every report ran on, once.
        EXPECT_EQ(text.find("avx512f"), text.rfind("avx512f")) << text;
    }
}

}  // namespace
