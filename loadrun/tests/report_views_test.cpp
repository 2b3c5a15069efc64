// Every output of an invocation says the same of it: the ratios against the same server, no
// figure where the text says there is none, an unknown figure as unknown. Built in-process from
// runs made up here, so that each case is exactly the one it is about.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/compare.hpp"
#include "figures/grading.hpp"
#include "report/grade.hpp"
#include "report/page_view.hpp"
#include "report/report.hpp"
#include "report/run_text.hpp"
#include "testsupport/fixture.hpp"
#include "util/cells.hpp"

namespace {

using namespace loadrun;

// A run of `name` whose clients took `wall_s` each and ended `end`.
run_result run_of(const std::string& name, server_kind kind, double wall_s,
                  client_end end = client_end::finished) {
    run_result run;
    run.name = name;
    run.label = kind == server_kind::loadcheck ? "loadcheck" : "./" + name;
    run.set_up = true;
    run.server.kind = kind;
    run.server.command = run.label;
    run.server.end = server_end_kind::exited;
    run.server.exited = true;
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        client_result c;
        c.program = stream == stream_kind::store ? "storeload" : "fetchload";
        c.stream = stream;
        c.pair = 1;
        c.end = end;
        c.exited = true;
        c.wall_s = wall_s;
        c.lines = {{0.01, stream == stream_kind::store ? "PUT CONNECTED." : "WAITING "},
                   {wall_s / 2, stream == stream_kind::store ? "P 50" : "G 50"}};
        run.clients.push_back(c);
    }
    return run;
}

// Servers named `names` over `rounds` rounds, the i-th taking walls[i] in each.
invocation comparison_of(const std::vector<std::string>& names, const std::vector<double>& walls,
                         int rounds) {
    invocation runs;
    runs.runs = rounds;
    for (const auto& name : names) {
        runs.servers.push_back({name, {}});
        runs.servers.back().setup.kind = server_kind::command;
        runs.servers.back().setup.command = "./" + name;
    }
    for (int r = 1; r <= rounds; ++r) {
        round_result round;
        round.number = r;
        round.order = round_order(names.size(), r);
        for (std::size_t s = 0; s < names.size(); ++s)
            round.runs.push_back(run_of(names[s], server_kind::command, walls[s]));
        runs.rounds.push_back(round);
    }
    return runs;
}

verdict_parts verdict_of(const invocation& runs) {
    verdict_parts verdict;
    verdict.result = decide(runs, false, {});
    return verdict;
}

// The row of a Markdown table whose first cell starts with `name`.
std::string markdown_row(const std::string& table, const std::string& name) {
    const auto at = table.find("\n| " + name);
    if (at == std::string::npos) return {};
    return table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

TEST(ReportViews, EveryOutputTakesTheRatiosAgainstTheReferenceEvenWhenItIsNotFirst) {
    // "slow" takes twice the time of "fast"; the ratios are taken against "fast", given second.
    invocation runs = comparison_of({"slow", "fast"}, {4.0, 2.0}, 3);
    runs.reference = 1;
    const auto summary = summarize(runs);
    ASSERT_TRUE(summary[0].store.ratio.has_value());
    EXPECT_DOUBLE_EQ(summary[0].store.ratio->median, 2.0);

    const std::string markdown = render_markdown(runs, summary);
    EXPECT_NE(markdown.find("| ratio to fast |"), std::string::npos) << markdown;
    EXPECT_NE(markdown_row(markdown, "slow").find("| 2.000 [2.000, 2.000] |"), std::string::npos) << markdown;
    EXPECT_TRUE(markdown_row(markdown, "fast").ends_with("| 1 |")) << markdown;

    const nlohmann::json page = page_view(runs, summary, verdict_of(runs));
    const nlohmann::json& store = page.at("tables").at(0);
    const auto& head = store.at("head");
    const auto column = static_cast<std::size_t>(
        std::find(head.begin(), head.end(), nlohmann::json("ratio to fast")) - head.begin());
    ASSERT_LT(column, head.size()) << head.dump();
    EXPECT_EQ(store.at("rows").at(0).at(column), "2.000 [2.000, 2.000]") << store.dump();
    EXPECT_EQ(store.at("rows").at(1).at(column), "1") << store.dump();

    const nlohmann::json json = render_json(runs, summary, verdict_of(runs));
    const auto& sums = json.at("summary");
    EXPECT_DOUBLE_EQ(sums.at(0).at("store").at("ratio").at("median").get<double>(), 2.0) << sums.dump();
    EXPECT_FALSE(sums.at(1).at("store").contains("ratio")) << sums.dump();

    const std::string text = render_text(runs, summary, verdict_of(runs));
    EXPECT_NE(text.find("slow against fast: 2.000 times the wall time of fast"), std::string::npos) << text;
}

// The ratio cell of `name`'s row in the page's first table (store), under "ratio to ...".
std::string page_ratio(const nlohmann::json& page, std::size_t row, const std::string& head_name) {
    const nlohmann::json& store = page.at("tables").at(0);
    const auto& head = store.at("head");
    const auto column = static_cast<std::size_t>(
        std::find(head.begin(), head.end(), nlohmann::json(head_name)) - head.begin());
    if (column >= head.size()) return "no column " + head_name + " in " + head.dump();
    return store.at("rows").at(row).at(column).get<std::string>();
}

TEST(ReportViews, OneRoundTellsTheDifferenceAndNamesNoWinner) {
    // rust takes 0.04 % less than c: one round cannot tell that from the noise.
    const invocation once = comparison_of({"c", "rust"}, {2.0, 1.9992}, 1);
    const auto summary = summarize(once);
    EXPECT_EQ(summary[1].store.call, ratio_call::one_round);
    const std::string text = render_text(once, summary, verdict_of(once));
    EXPECT_NE(text.find("rust against c: 0.04 % apart, one round: run `--runs 5` to tell (0.9996 times the "
                        "wall time of c)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("is faster"), std::string::npos) << text;
    EXPECT_EQ(text.find("is slower"), std::string::npos) << text;
    // Every output gives one round's single value, and says "1 round".
    const std::string markdown = render_markdown(once, summary);
    EXPECT_NE(markdown.find("### store (storeload), 1 round\n"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find("1 rounds"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find('['), std::string::npos) << markdown;
    EXPECT_TRUE(markdown_row(markdown, "rust").ends_with("| 1 | 2.00 | - | 0.00 | 1.000 |")) << markdown;
    EXPECT_NE(markdown.find("| server | rounds | wall (s) | to 50 % (s) | clients' CPU (s) | ratio to c |"),
              std::string::npos)
        << markdown;
    EXPECT_EQ(page_ratio(page_view(once, summary, verdict_of(once)), 1, "ratio to c"), "1.000");
    const auto verdict = [](const nlohmann::json& report) {
        return report.at("summary").at(1).at("store").at("ratio").at("verdict").get<std::string>();
    };
    EXPECT_EQ(verdict(render_json(once, summary, verdict_of(once))), "one_round");

    // The same difference in every one of three rounds: the ratios lie on one side of 1, and by that
    // rule rust is faster.
    const invocation thrice = comparison_of({"c", "rust"}, {2.0, 1.9992}, 3);
    const auto three = summarize(thrice);
    EXPECT_EQ(three[1].store.call, ratio_call::faster);
    const std::string told = render_text(thrice, three, verdict_of(thrice));
    EXPECT_NE(
        told.find("rust against c: 1.000 times the wall time of c (median of 3 rounds, 1.000 to 1.000): "
                  "rust is faster"),
        std::string::npos)
        << told;
    EXPECT_NE(render_markdown(thrice, three).find("### store (storeload), 3 rounds\n"), std::string::npos);
    EXPECT_EQ(verdict(render_json(thrice, three, verdict_of(thrice))), "faster");
}

// One round of `server` beside loadcheck's baseline, as a run with --baseline makes it.
invocation beside_baseline(run_result server) {
    invocation runs;
    runs.servers.push_back({"server", {}});
    runs.servers.back().setup.kind = server_kind::command;
    runs.servers.push_back({"baseline", {}, server_role::baseline});
    runs.servers.back().setup.kind = server_kind::loadcheck;
    round_result round;
    round.number = 1;
    round.order = {0, 1};
    round.runs.push_back(std::move(server));
    round.runs.push_back(run_of("baseline", server_kind::loadcheck, 1.0));
    runs.rounds.push_back(round);
    return runs;
}

TEST(ReportViews, ThePageGivesTheRatioToTheBaselineOnceWhereTheBaselineIsTheReference) {
    // server and other beside one baseline: every ratio is to the baseline, one column of them.
    invocation runs = beside_baseline(run_of("server", server_kind::command, 2.0));
    runs.servers.push_back({"other", {}});
    runs.servers.back().setup.kind = server_kind::command;
    runs.rounds[0].runs.push_back(run_of("other", server_kind::command, 4.0));
    runs.rounds[0].order = {0, 1, 2};
    const nlohmann::json page = page_view(runs, summarize(runs), verdict_of(runs));
    const auto& head = page.at("tables").at(0).at("head");
    EXPECT_EQ(std::count(head.begin(), head.end(), nlohmann::json("ratio to baseline")), 1) << head.dump();
    EXPECT_EQ(std::count(head.begin(), head.end(), nlohmann::json("ratio to the baseline")), 0)
        << head.dump();
    EXPECT_EQ(page_ratio(page, 2, "ratio to baseline"), "4.000");
    // Against another reference, the ratio to the baseline is a column of its own again.
    runs.reference = 2;
    const nlohmann::json other = page_view(runs, summarize(runs), verdict_of(runs));
    EXPECT_EQ(page_ratio(other, 0, "ratio to other"), "0.500");
    EXPECT_EQ(page_ratio(other, 0, "ratio to the baseline"), "2.000");
}

TEST(ReportViews, TheGradingHeadingSaysWhatItsRatiosAreTakenAgainst) {
    invocation runs = beside_baseline(run_of("server", server_kind::command, 2.0));
    runs.servers.push_back({"table", {}});
    runs.servers.back().setup.kind = server_kind::command;
    runs.rounds[0].runs.push_back(run_of("table", server_kind::command, 1.0));
    runs.rounds[0].order = {0, 1, 2};
    const auto heading = [&] { return grade_table_note(grade(runs, summarize(runs), rubric{})); };
    EXPECT_TRUE(heading().ends_with("; ratios to loadcheck, the baseline")) << heading();
    // --reference table: the table's ratios are still the baseline's, and it says so.
    runs.reference = 2;
    EXPECT_TRUE(heading().ends_with("; ratios to loadcheck, the baseline, not to the reference table"))
        << heading();
    // No baseline: no ratio to claim.
    const invocation alone = comparison_of({"a", "b"}, {1.0, 2.0}, 1);
    EXPECT_TRUE(grade_table_note(grade(alone, summarize(alone), rubric{}))
                    .ends_with("no baseline ran, so no ratios"));
}

TEST(ReportViews, AClientThatDidNotFinishHasNoFigureAgainstTheBaselineInAnyOutput) {
    run_result server = run_of("server", server_kind::command, 3.0);
    server.clients[0].end = client_end::stalled;  // storeload; fetchload finished
    const invocation runs = beside_baseline(server);
    ASSERT_TRUE(runs.single());
    const auto summary = summarize(runs);
    const verdict_parts verdict = verdict_of(runs);

    const std::string text = render_text(runs, summary, verdict);
    EXPECT_NE(text.find("storeload against the baseline: no comparison, it ended stalled here and finished "
                        "in the baseline"),
              std::string::npos)
        << text;

    const nlohmann::json json = render_json(runs, summary, verdict);
    const auto& rows = json.at("comparison");
    ASSERT_EQ(rows.at(0).at("program"), "storeload") << rows.dump();
    EXPECT_TRUE(rows.at(0).at("wall_ratio").is_null()) << rows.dump();
    EXPECT_TRUE(rows.at(0).at("extra_s").is_null()) << rows.dump();
    EXPECT_EQ(rows.at(0).at("slowest_steps"), nlohmann::json::array()) << rows.dump();
    EXPECT_DOUBLE_EQ(rows.at(1).at("wall_ratio").get<double>(), 3.0) << rows.dump();

    const nlohmann::json page = page_view(runs, summary, verdict);
    const auto& against = page.at("rounds").at(0).at(0).at("against_baseline");
    ASSERT_EQ(against.size(), 2U) << against.dump();
    EXPECT_EQ(against.at(0).at("rows").at(1),
              nlohmann::json({"end", "stalled", "finished", "no comparison", ""}))
        << against.dump();
    EXPECT_EQ(against.at(0).at("rows").size(), 2U) << against.dump();
    EXPECT_EQ(against.at(1).at("rows").at(1).at(3), "3.000") << against.dump();
}

TEST(ReportViews, TheViewOfAServerThatWasNotSetUpTellsNoEndOfIt) {
    invocation runs = comparison_of({"good", "broken"}, {2.0, 2.0}, 2);
    for (auto& round : runs.rounds) {
        run_result& broken = round.runs[1];
        broken = run_result{};
        broken.name = "broken";
        broken.label = "./broken";
        broken.setup_error = "cannot start ./broken: No such file or directory";
    }
    const nlohmann::json page = page_view(runs, summarize(runs), verdict_of(runs));
    for (const auto& round : page.at("rounds")) {
        EXPECT_EQ(round.at(1).at("server_end"), nlohmann::json::array()) << round.at(1).dump();
        EXPECT_EQ(round.at(1).at("round").at("clients"),
                  "not run: cannot start ./broken: No such file or directory");
        EXPECT_NE(round.at(0).at("server_end"), nlohmann::json::array()) << round.at(0).dump();
    }
}

// A figure that could not be derived shows as unknown, "-", never as 0.
TEST(ReportViews, AnUnknownRateOrShareShowsAsUnknownNotAsNought) {
    run_result server = run_of("server", server_kind::command, 0.0);
    client_result& store = server.clients[0];
    store.flood =
        flood_figures{1'000'000, 10'000, 0.0, std::nullopt, std::nullopt};  // a clock that did not run
    store.sampled.samples = {{0.5, true, 0, true}, {1.0, true, 0, false}};  // blocked over its first 0.5 s
    invocation runs = beside_baseline(server);
    runs.servers.pop_back();
    runs.rounds[0].runs.pop_back();
    runs.rounds[0].order = {0};
    const std::string text = render_text(runs, summarize(runs), verdict_of(runs));
    EXPECT_NE(text.find("flood: 1.0 MB in 0.000 s, - MB/s, - M records/s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("waited 0.5 s of 0.0 s (-) on the server"), std::string::npos) << text;
}

// A saved report that lacks when the server ended tells its end without a time, not at 0.0 s.
TEST(ReportViews, AServersEndOfUnknownTimeIsToldWithoutOne) {
    run_result server = run_of("server", server_kind::command, 1.0);
    server.server.exit_status = 3;
    server.server.ended_s = std::nullopt;
    const std::vector<std::string> facts = server_facts(server);
    ASSERT_FALSE(facts.empty());
    EXPECT_EQ(facts[0], "exited with status 3");
    server.server.ended_s = 2.25;
    EXPECT_EQ(server_facts(server)[0], "exited with status 3, 2.2 s after its start");
}

// Where each cell of a line of the text starts, counted in characters as a terminal shows them.
std::vector<std::size_t> cell_starts(const std::string& line) {
    std::vector<std::size_t> starts;
    std::size_t shown = 0;
    bool blank = true;
    for (const char byte : line) {
        if ((static_cast<unsigned char>(byte) & 0xC0) == 0x80) continue;  // within a character
        if (byte != ' ' && blank) starts.push_back(shown);
        blank = byte == ' ';
        ++shown;
    }
    return starts;
}

TEST(ReportViews, TheComparisonsColumnsLineUpUnderALabelOfCharactersOfSeveralBytes) {
    const invocation runs = comparison_of({"žluťoučký", "plain"}, {2.0, 3.0}, 2);
    const std::string text = render_comparison_tables(runs, summarize(runs));
    std::vector<std::vector<std::size_t>> rows;
    for (const auto& line : testsupport::split_lines(text))
        if (line.starts_with("  žluťoučký ") || line.starts_with("  plain "))
            rows.push_back(cell_starts(line));
    ASSERT_GE(rows.size(), 2U) << text;
    EXPECT_EQ(rows[0], rows[1]) << text;
}

// The profiler's record in MB a minute, as the JSON gives it: derived from what perf wrote over
// how long it recorded, and none when it did not record.
TEST(ReportViews, TheProfilersRecordIsGivenInMegabytesAMinute) {
    struct row {
        double recorded_s;
        std::uint64_t recorded_bytes;
        nlohmann::json expected;
    };
    for (const row& r : {row{30.0, 3'000'000, 6.0}, row{0.0, 3'000'000, nullptr}}) {
        run_result server = run_of("server", server_kind::command, 2.0);
        server.server.profile.requested = true;
        server.server.profile.available = r.recorded_s > 0;
        server.server.profile.recorded_s = r.recorded_s;
        server.server.profile.recorded_bytes = r.recorded_bytes;
        invocation runs = beside_baseline(server);
        runs.servers.pop_back();
        runs.rounds[0].runs.pop_back();
        runs.rounds[0].order = {0};
        const nlohmann::json json = render_json(runs, summarize(runs), verdict_of(runs));
        EXPECT_EQ(json.at("server").at("profile").at("recorded_mb_per_min"), r.expected)
            << json.at("server").at("profile").dump();
    }
}

// The text's hints, each with the run the text says it is of ("" for the invocation's own, "round
// 2, b" under "hints, round 2, b"), as the lines of its hints blocks give them.
std::vector<std::pair<std::string, std::string>> text_hints(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> hints;
    std::optional<std::string> where;  // inside a hints block
    for (const auto& line : testsupport::split_lines(text)) {
        if (!line.starts_with(" ")) {
            where.reset();
            if (line == "hints" || line.starts_with("hints ("))
                where = "";
            else if (line.starts_with("hints, "))
                where = line.substr(std::string_view("hints, ").size());
        } else if (where && line.starts_with("  - ")) {
            hints.emplace_back(*where, line.substr(4));
        }
    }
    return hints;
}

std::vector<std::pair<std::string, std::string>> page_hints(const nlohmann::json& page) {
    std::vector<std::pair<std::string, std::string>> hints;
    for (const auto& h : page.at("hints")) hints.emplace_back(h.at("where"), h.at("line"));
    return hints;
}

// The page gives each hint as the text does, the share of the clients' waiting it explains
// before it (none where it explains none or a saved report did not say), in the text's order and
// under the same runs.
TEST(ReportViews, ThePageGivesEachHintWithItsShareOfTheWaitingAsTheTextDoes) {
    const hint sleeps("sleeps_while_data_waits", "sleeps while data waits", {}, 0.62);
    const hint syscalls("many_syscalls", "many system calls", {}, 0.254);
    const hint memory("memory_per_record", "memory grows per record", {}, 0.0);
    const hint unsaid("cpu_bound", "CPU-bound", {});  // a saved report that did not say
    struct row {
        const char* what;
        bool comparison;
        std::vector<std::vector<hint>> kept;  // each run's, round by round, server by server
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::vector<row> rows{
        {"shares",
         false,
         {{sleeps, syscalls}},
         {{"", "(62 % of the waiting) sleeps while data waits [sleeps_while_data_waits]"},
          {"", "(25 % of the waiting) many system calls [many_syscalls]"}}},
        {"none explained",
         false,
         {{memory, unsaid}},
         {{"", "memory grows per record [memory_per_record]"}, {"", "CPU-bound [cpu_bound]"}}},
        {"none at all", false, {{}}, {}},
        {"every run of a comparison",
         true,
         {{syscalls}, {}, {memory}, {sleeps, unsaid}},
         {{"", "(25 % of the waiting) many system calls [many_syscalls]"},
          {"round 2, a", "memory grows per record [memory_per_record]"},
          {"round 2, b", "(62 % of the waiting) sleeps while data waits [sleeps_while_data_waits]"},
          {"round 2, b", "CPU-bound [cpu_bound]"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        invocation runs = comparison_of({"a", "b"}, {1.0, 2.0}, 2);
        if (!r.comparison) {
            runs = comparison_of({"a"}, {1.0}, 1);
            runs.runs = 1;
        }
        std::size_t k = 0;
        for (auto& round : runs.rounds)
            for (auto& run : round.runs)
                if (k < r.kept.size()) run.kept_hints = saved_hints{r.kept[k++], 2};
        const auto summary = summarize(runs);
        const verdict_parts verdict = verdict_of(runs);
        const nlohmann::json page = page_view(runs, summary, verdict);
        const std::string text = render_text(runs, summary, verdict);
        EXPECT_EQ(page_hints(page), r.expected) << page.at("hints").dump();
        EXPECT_EQ(text_hints(text), r.expected) << text;
        for (const auto& h : page.at("hints"))
            EXPECT_TRUE(h.at("line").get<std::string>().ends_with(h.at("text").get<std::string>() + " [" +
                                                                  h.at("id").get<std::string>() + "]"))
                << h.dump();
    }
}

// A saved report whose hints are shown as it saved them: the page says so in the text's words.
TEST(ReportViews, ThePageSaysWhereSavedHintsComeFromAsTheTextDoes) {
    invocation runs = comparison_of({"a"}, {1.0}, 1);
    verdict_parts verdict = verdict_of(runs);
    verdict.saved_hints = std::vector<hint>{hint("cpu_bound", "CPU-bound", {})};
    verdict.saved_hints_note = "as saved in a version-1 report";
    const nlohmann::json page = page_view(runs, summarize(runs), verdict);
    const std::string text = render_text(runs, summarize(runs), verdict);
    EXPECT_NE(text.find("hints (as saved in a version-1 report)\n  - CPU-bound [cpu_bound]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(page.at("hints_note"), verdict.saved_hints_note);
    EXPECT_EQ(page_hints(page), text_hints(text));
    // A report made by these rules has no such note, nor one whose saved hints are none.
    EXPECT_FALSE(page_view(runs, summarize(runs), verdict_of(runs)).contains("hints_note"));
    verdict.saved_hints->clear();
    EXPECT_FALSE(page_view(runs, summarize(runs), verdict).contains("hints_note"));
    EXPECT_EQ(render_text(runs, summarize(runs), verdict).find("as saved"), std::string::npos);
}

// The lines of the text's "machine" block, without their indentation.
std::vector<std::string> text_machine_lines(const std::string& text) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const auto& line : testsupport::split_lines(text)) {
        if (!line.starts_with(" "))
            inside = line == "machine";
        else if (inside)
            lines.push_back(line.substr(2));
    }
    return lines;
}

// A machine busy while the clients ran is said beside the hints by the text, the page and the
// Markdown in the same words; a quiet one, or one not measured, by none of them.
TEST(ReportViews, ABusyMachineIsSaidInTheSameWordsByTheTextThePageAndTheMarkdown) {
    struct row {
        const char* what;
        bool measured;
        double runnable_mean;
        std::optional<double> clients_cpu_wait_share;
        std::string said;  // how the line starts, "" for none
    };
    const std::vector<row> rows{
        {"more runnable than processors", true, 6.5, 0.05,
         "the machine was busy while the clients ran (6.5 tasks runnable at once on average on 2 "
         "processors): "},
        {"the clients queued", true, 1.0, 0.3,
         "the machine was busy while the clients ran (the clients waited for a processor 30 % of their "
         "runnable time): "},
        {"both", true, 4.0, 0.25,
         "the machine was busy while the clients ran (4.0 tasks runnable at once on average on 2 processors, "
         "and the clients waited for a processor 25 % of their runnable time): "},
        {"quiet", true, 1.5, 0.02, ""},
        {"not measured", false, 0, std::nullopt, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        invocation runs = comparison_of({"a"}, {1.0}, 1);
        runs.runs = 1;
        machine_info& m = runs.rounds[0].runs[0].machine;
        m.processors = 2;
        m.load_measured = r.measured;
        m.runnable_mean = r.runnable_mean;
        m.clients_cpu_wait_share = r.clients_cpu_wait_share;
        const auto summary = summarize(runs);
        const std::string text = render_text(runs, summary, verdict_of(runs));
        const nlohmann::json page = page_view(runs, summary, verdict_of(runs));
        const std::string markdown = render_markdown(runs, summary);
        const std::vector<std::string> said = text_machine_lines(text);
        EXPECT_EQ(page.at("machine"), nlohmann::json(said)) << text;
        if (r.said.empty()) {
            EXPECT_TRUE(said.empty()) << text;
            EXPECT_EQ(markdown.find("### machine"), std::string::npos) << markdown;
            continue;
        }
        ASSERT_EQ(said.size(), 1U) << text;
        EXPECT_TRUE(said[0].starts_with(r.said)) << said[0];
        EXPECT_NE(markdown.find("### machine\n\n- " + markdown_text(said[0]) + "\n"), std::string::npos)
            << markdown;
    }
}

// Of a comparison, each busy run is said with its round and server, by every output alike.
TEST(ReportViews, ABusyMachineOfAComparisonIsSaidOfItsRoundAndServer) {
    invocation runs = comparison_of({"a", "b"}, {1.0, 2.0}, 2);
    for (auto& round : runs.rounds)
        for (auto& run : round.runs) {
            run.machine.processors = 4;
            run.machine.load_measured = true;
            run.machine.runnable_mean = 1.0;
        }
    runs.rounds[1].runs[1].machine.runnable_mean = 9.0;
    const auto summary = summarize(runs);
    const std::string text = render_text(runs, summary, verdict_of(runs));
    const std::vector<std::string> said = text_machine_lines(text);
    ASSERT_EQ(said.size(), 1U) << text;
    EXPECT_TRUE(said[0].starts_with("round 2, b: the machine was busy while the clients ran (9.0 tasks"))
        << said[0];
    EXPECT_EQ(page_view(runs, summary, verdict_of(runs)).at("machine"), nlohmann::json(said));
    const std::string markdown = render_markdown(runs, summary);
    EXPECT_NE(markdown.find("### machine\n\n- " + markdown_text(said[0]) + "\n\n"), std::string::npos)
        << markdown;
}

// The Markdown's grading table gives each hint with the share of the waiting it explains, in the
// text's words: the median over the rounds whose hint says one, none where it explains none or
// its report did not say. The text's own grading is left as it was.
TEST(ReportViews, TheMarkdownGivesEachHintsShareOfTheWaiting) {
    const auto sleeps = [](double share) { return hint("sleeps_while_data_waits", "sleeps", {}, share); };
    const hint memory("memory_per_record", "memory grows", {}, 0.0);
    const hint unsaid("cpu_bound", "CPU-bound", {});
    invocation runs = comparison_of({"a", "b", "c"}, {1.0, 2.0, 3.0}, 3);
    const std::vector<std::vector<hint>> a{{sleeps(0.5), memory}, {sleeps(0.7)}, {sleeps(0.62)}};
    for (std::size_t r = 0; r < 3; ++r) {
        runs.rounds[r].runs[0].kept_hints = saved_hints{a[r], 2};
        runs.rounds[r].runs[1].kept_hints = saved_hints{{unsaid}, 2};
        runs.rounds[r].runs[2].kept_hints = saved_hints{{}, 2};
    }
    const auto summary = summarize(runs);
    const grading graded = grade(runs, summary, rubric{});
    const std::string markdown = render_grade_markdown(graded);
    EXPECT_NE(markdown_row(markdown, "a")
                  .find("| sleeps_while_data_waits (62 % of the waiting), memory_per_record |"),
              std::string::npos)
        << markdown;
    EXPECT_NE(markdown_row(markdown, "b").find("| cpu_bound |"), std::string::npos) << markdown;
    EXPECT_NE(markdown_row(markdown, "c").find("| - |"), std::string::npos) << markdown;
    // The other outputs' cells keep the ids alone.
    const auto cells = grade_table_cells(graded);
    EXPECT_NE(std::find(cells[1].begin(), cells[1].end(), "sleeps_while_data_waits, memory_per_record"),
              cells[1].end());
}

}  // namespace
