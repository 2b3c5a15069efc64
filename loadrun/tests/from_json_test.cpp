// Reading a report document back into an invocation, and the page that carries the document.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "figures/compare.hpp"
#include "model/hint.hpp"
#include "report/from_json.hpp"
#include "report/html.hpp"
#include "report/report.hpp"
#include "report/schema.hpp"

namespace {

using namespace loadrun;

// A run of one server as the harness would have it after the clients ended.
invocation one_run() {
    invocation runs;
    // The server appears twice: here as configured, and below as the run_result of its round. Both
    // carry the name "server", and a test that adds another server has to extend both, as the one
    // with "other" does, together with round.order.
    runs.servers.push_back({"server", {}});
    runs.servers.back().setup.kind = server_kind::command;
    runs.servers.back().setup.command = "./my-server --threads 4";
    round_result round;
    round.number = 1;
    round.order = {0};
    run_result run;
    run.name = "server";
    run.label = "./my-server --threads 4";
    run.set_up = true;
    run.server.kind = server_kind::command;
    // The command is copied from run.label, so the label has to be set first. In this fixture both
    // hold the whole command line, while the name stays the short "server"; the summary test at
    // the end relies on that difference.
    run.server.command = run.label;
    run.server.end = server_end_kind::exited;
    run.server.exited = true;
    run.server.ended_s = 4.5;
    run.server.after_last_client_s = 0.2;
    // A server's standard error is whatever it wrote, markup and broken UTF-8 included.
    run.server.stderr_tail = "warning: </script><script>alert(1)</script> \xff\xfe\n";
    // resources holds nothing until emplace() creates it, so this line must come before the first
    // use of the arrow below. The figures filled in here are what the tests reach under
    // server.resources in the document.
    run.server.resources.emplace();
    run.server.resources->user_s = 1.5;
    run.server.resources->sys_s = 0.5;
    // Each sample begins with its time, the CPU seconds used so far and the resident size in kB.
    // The CPU figure is a running total, so the cores at a sample come from its difference to the
    // sample before.
    run.server.resources->samples = {
        {0.1, 0.0, 10240, 1, 1}, {0.2, 0.05, 20480, 2, 1}, {0.3, 0.15, 20480, 2, 1}};
    // The store client goes in first and the lookup client second. Tests address them by position,
    // so clients[0] has to stay the one with the "P" lines and clients[1] the one with the "G"
    // lines.
    for (const stream_kind stream : {stream_kind::store, stream_kind::lookup}) {
        client_result c;
        c.program = stream == stream_kind::store ? "storeload" : "fetchload";
        c.stream = stream;
        c.end = client_end::finished;
        c.exited = true;
        // For a finished client the wall time also closes its progress curve: the store client
        // ends at 4.25 s, so its "percent" list ends with [4.25, 100] although no status line says
        // 100.
        c.wall_s = stream == stream_kind::store ? 4.25 : 3.5;
        c.lines = {{0.01, stream == stream_kind::store ? "PUT CONNECTED." : "WAITING "},
                   {2.0, stream == stream_kind::store ? "P 50" : "G 50"}};
        c.bytes_sent = 1000;
        // One sample with 4096 bytes unread and one with none, both taken while connected and
        // neither blocked. The zero is kept in the report's "unread" list as [0.2, 0] rather than
        // dropped.
        c.sampled.samples = {{0.1, true, 4096, false}, {0.2, true, 0, false}};
        run.clients.push_back(c);
    }
    round.runs.push_back(run);
    runs.rounds.push_back(round);
    return runs;
}

// Takes the same steps for a fresh run and for one read back, so that comparing the two documents
// tests the whole way there and back. The verdict gets nothing but its result: hints kept from a
// saved report have to travel inside runs itself, because saved.hints is not passed on here as
// render_saved does.
nlohmann::json report_of(const invocation& runs) {
    verdict_parts verdict;
    verdict.result = decide(runs, false, {});
    return render_json(runs, summarize(runs), verdict);
}

// A document as --json writes it.
std::string text_of(const nlohmann::json& document) {
    // With the default error handler, dump throws on a string that is not valid UTF-8, and the
    // server's standard error here is such a string. The replace handler writes U+FFFD for the bad
    // bytes instead, which is why text and tree can differ in those strings.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The comparison is made on documents, not on the structs: whatever the report derives has to come
// out again from the raw figures that were read. No text is written in between, so the broken
// UTF-8 bytes stay as they are and full equality can be asked for.
TEST(FromJson, ADocumentReadBackGivesTheSameDocument) {
    const nlohmann::json report = report_of(one_run());
    saved_reports saved;
    ASSERT_EQ(invocation_from_json(report, saved), "");
    EXPECT_EQ(report_of(saved.runs), report);
    const auto& store = report.at("clients")[0];
    // The curve is made from the status lines and the end: the connect line at 0.01 s counts as 0,
    // "P 50" at 2.0 s as 50, and finishing at 4.25 s as 100.
    EXPECT_EQ(store.at("percent"), nlohmann::json::parse("[[0.01, 0], [2.0, 50], [4.25, 100]]"));
    EXPECT_EQ(store.at("unread"), nlohmann::json::parse("[[0.1, 4096], [0.2, 0]]"));
    const auto& samples = report.at("server").at("resources").at("samples");
    // The cores are taken between neighbouring samples, not over the whole run: (0.15 - 0.05) /
    // (0.3 - 0.2) is 1, where 0.15 / 0.3 would give 0.5. These decimals have no exact binary form,
    // so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(samples[2].at("cores").get<double>(), 1.0);  // 0.1 s of CPU in 0.1 s
}

// A report's text, parsed with its bulky lists read as they come, gives what its parsed tree
// gives: alone, beside its baseline, and in rounds (where the lists lie deeper).
TEST(FromJson, AReportsTextReadsAsItsTreeDoes) {
    invocation rounds = one_run();
    // The count of runs is set to match the two rounds that the list holds once the copy is pushed
    // below.
    rounds.runs = 2;
    rounds.servers.push_back({"other", {}});
    for (round_result& round : rounds.rounds) {
        // The profile's stacks and the activity's shares are read as they come too.
        server_result& server = round.runs.front().server;
        server.profile.requested = server.profile.available = true;
        server.profile.on_cpu_recorded = server.profile.off_cpu_recorded = true;
        server.profile.samples = 40;
        // One frame has a line number and the other has none, so the reader meets both forms of
        // "line". The second stack begins with the frame that has one, which gives the damaged
        // document below a number to spoil.
        const profile_frame own{"serve", "server.c", 47, true, "", 0};
        const profile_frame libc{"read", "libc.so.6", std::nullopt, false, "", 0};
        server.profile.while_waiting = {{{libc, own}, 0.2, 0.1, 0.1, 0, 0, {}},
                                        {{own}, 0.05, 0, 0, 0, 0, {}}};
        server.profile.whole_run = std::vector<profile_stack>{{{own, libc}, 0.3, 0, 0, 0, 0, {}}};
        server.activity.measured = true;
        // The counts agree with each other: the 8 thread samples are the 5 in "read" and the 3 in
        // "futex" listed below. Whoever changes one of them should change the sum too.
        server.activity.waiting_samples = server.activity.samples = 4;
        server.activity.thread_samples = 8;
        server.activity.while_waiting = {{"read", "store connection", 5}, {"futex", "", 3}};
        server.activity.while_waiting.back().housekeeping = true;
        // The second server starts as a full copy, so the profile and activity set above are in
        // both. Pushing a vector's own element is allowed by the standard even when the vector has
        // to grow.
        round.runs.push_back(round.runs.front());
        round.runs.back().name = "other";
        // This fourth sample exists for "other" alone. The two servers' lists then differ in
        // length, and samples[3] of servers[1] is a real element for the damaged document below to
        // spoil.
        round.runs.back().server.resources->samples.push_back({0.4, 0.2, 30720, 3, 2});
        round.order = {0, 1};
    }
    round_result second = rounds.rounds.front();
    second.number = 2;
    // The second round is copied after the first is complete, so it has both servers, and each run
    // is then given its round number. The added status line ends in a byte that is not UTF-8,
    // which brings the replacement into a list read as it comes, not just into the standard error.
    for (auto& run : second.runs) {
        run.round = 2;
        run.clients.front().lines.push_back({3.0, "P 100 \xff"});
    }
    rounds.rounds.push_back(second);
    // The single run puts "server" and "clients" at the top of the document, while the other puts
    // them under rounds[i].servers[j]. The lists read during parsing have to be recognized at both
    // depths.
    for (const invocation& runs : {one_run(), rounds}) {
        const nlohmann::json report = report_of(runs);
        saved_reports from_tree, from_text;
        ASSERT_EQ(invocation_from_json(report, from_tree), "");
        ASSERT_EQ(read_report_text(text_of(report), from_text), "");
        // As text: the tree keeps a server's broken UTF-8, which the text holds replaced.
        EXPECT_EQ(text_of(report_of(from_text.runs)), text_of(report_of(from_tree.runs)));
        // Agreement of the two readers alone would also hold if both lost the same field.
        // Comparing with the text of the original report rules that out.
        EXPECT_EQ(text_of(report_of(from_text.runs)), text_of(report));
    }
    nlohmann::json damaged = report_of(rounds);
    // The spoiled value lies in the second round, second server and fourth sample, so three
    // different indexes must come out right in the message. A reader that takes the list as it
    // comes has to keep count of them itself.
    damaged["rounds"][1]["servers"][1]["server"]["resources"]["samples"][3]["rss_kb"] = "big";
    saved_reports saved;
    EXPECT_EQ(read_report_text(text_of(damaged), saved),
              "a damaged report: the field \"rss_kb\" of rounds[1].servers[1].server.resources.samples[3] is "
              "not a whole number");
    damaged = report_of(rounds);
    // The same check for a profile's stacks, which nest one list deeper: the path needs the index
    // of the stack as well as that of the frame in it.
    damaged["rounds"][0]["servers"][0]["server"]["profile"]["while_waiting"][1]["frames"][0]["line"] = "x";
    EXPECT_EQ(read_report_text(text_of(damaged), saved),
              "a damaged report: the field \"line\" of "
              "rounds[0].servers[0].server.profile.while_waiting[1].frames[0] is not a whole number");
}

// A report read back shows the hints it was saved with, by the rules of the loadrun that saved it,
// and no other: not those this loadrun's rules would make of its figures.
TEST(FromJson, AReportReadBackKeepsTheHintsItWasSavedWith) {
    invocation runs = one_run();
    server_activity& a = runs.rounds[0].runs[0].server.activity;
    a.measured = true;
    a.classification_version = ACTIVITY_CLASSIFICATION_VERSION;
    // These figures make exactly one hint. The 10,000,000 bytes read are 10 MB, so 400,000 write
    // calls are 40,000 per MB read; the 100 read calls are just 10 per MB. The divisor is the
    // bytes read, not the 4 MB written, which would give 100,000.
    a.calls_measured = true;
    a.read_calls = 100;
    a.read_bytes = 10'000'000;
    a.write_calls = 400'000;  // 40,000 write calls per MB
    a.write_bytes = 4'000'000;
    nlohmann::json report = report_of(runs);
    ASSERT_EQ(report.at("hints").size(), 1U) << report.at("hints");
    EXPECT_EQ(report.at("hints")[0].at("id"), "many_syscalls");
    // In a report of a single run the hints stand both at the top and beside the server. A test
    // that changes the saved hints therefore has to change both places, or the document no longer
    // agrees with itself.
    EXPECT_EQ(report.at("server").at("hints"), report.at("hints"));
    EXPECT_EQ(report.at("hint_rules_version"), HINT_RULES_VERSION);
    EXPECT_EQ(report.at("server").at("activity").at("classification_version"),
              ACTIVITY_CLASSIFICATION_VERSION);

    // The id differs from many_syscalls, which the figures still in the document would give. If
    // the reader made the hints anew, the old id would be gone and the equality below would fail.
    const nlohmann::json older = nlohmann::json::array({{{"id", "many_small_reads"},
                                                         {"text", "as an older loadrun said it"},
                                                         {"figures", nlohmann::json::object()}}});
    report["hints"] = older;
    report["server"]["hints"] = older;
    // The version of the rules is replaced along with the hints, in both places. The equality
    // below then also shows that a saved version is written back as it was read, next to the hints
    // it belongs to.
    report["hint_rules_version"] = 1;
    report["server"]["hint_rules_version"] = 1;
    saved_reports saved;
    ASSERT_EQ(invocation_from_json(report, saved), "");
    EXPECT_EQ(report_of(saved.runs), report);
    verdict_parts verdict;
    verdict.result = decide(saved.runs, false, {});
    EXPECT_NE(render_text(saved.runs, summarize(saved.runs), verdict)
                  .find("as an older loadrun said it [many_small_reads]"),
              std::string::npos);

    // One that held no hints is shown with none.
    report.erase("hints");
    report["server"].erase("hints");
    saved_reports without;
    ASSERT_EQ(invocation_from_json(report, without), "");
    // A report without the field comes back with an empty list. The write calls that lead to
    // many_syscalls are still among its figures, so an empty list here means that no hint was made
    // from them.
    EXPECT_EQ(report_of(without.runs).at("hints"), nlohmann::json::array());
}

// What each hint explains is saved and read back; a saved report's hints keep the order they were
// saved in, with their shares or without them (a report from before they were given).
TEST(FromJson, AHintsShareOfTheWaitingIsReadBackAndSavedHintsKeepTheirOrder) {
    nlohmann::json report = report_of(one_run());
    // The shares are deliberately not in falling order: 0.25 stands before 0.75, and the last hint
    // has none. Sorting by share on the way back would put many_syscalls first and be noticed.
    const nlohmann::json saved_hints = nlohmann::json::array({{{"id", "system_time"},
                                                               {"text", "system CPU dominates, as saved"},
                                                               {"figures", nlohmann::json::object()},
                                                               {"explains", 0.25},
                                                               {"explains_from", "activity: as saved"}},
                                                              {{"id", "many_syscalls"},
                                                               {"text", "many system calls, as saved"},
                                                               {"figures", nlohmann::json::object()},
                                                               {"explains", 0.75},
                                                               {"explains_from", "profile: as saved"}},
                                                              {{"id", "cpu_bound"},
                                                               {"text", "CPU-bound, from before shares"},
                                                               {"figures", nlohmann::json::object()}}});
    report["hints"] = saved_hints;
    report["server"]["hints"] = saved_hints;
    report["hint_rules_version"] = 2;
    report["server"]["hint_rules_version"] = 2;
    saved_reports saved;
    ASSERT_EQ(invocation_from_json(report, saved), "");
    const nlohmann::json again = report_of(saved.runs);
    // Equality with the list as saved covers more than the order: the third hint must also come
    // back without an "explains" field, not with a zero or a null in its place.
    EXPECT_EQ(again.at("hints"), saved_hints);
    EXPECT_EQ(again.at("server").at("hints"), saved_hints);
    verdict_parts verdict;
    verdict.result = decide(saved.runs, false, {});
    const std::string text = render_text(saved.runs, summarize(saved.runs), verdict);
    // In the text a share of 0.25 is written as 25 % before the hint's words, and the id follows
    // in brackets. A hint without a share has no parenthesis at all, as the third search expects.
    const auto system = text.find("  - (25 % of the waiting) system CPU dominates, as saved [system_time]");
    const auto calls = text.find("  - (75 % of the waiting) many system calls, as saved [many_syscalls]");
    const auto cpu = text.find("  - CPU-bound, from before shares [cpu_bound]");
    // All three must be found before their positions are compared. A search that fails gives npos,
    // the largest value of its type, so a lost second hint would otherwise still pass as standing
    // after the first.
    ASSERT_NE(system, std::string::npos) << text;
    ASSERT_NE(calls, std::string::npos) << text;
    ASSERT_NE(cpu, std::string::npos) << text;
    EXPECT_LT(system, calls);
    EXPECT_LT(calls, cpu);
}

// Every server and round has its hints beside its run, and the text of a comparison gives each.
TEST(FromJson, EveryRoundHasItsHintsBesideItsRun) {
    invocation runs = one_run();
    runs.runs = 2;
    // The copy is taken before any activity is filled in. Just the second round gets the write
    // calls that make a hint, which lets the test tell a hint beside its own run from one spread
    // over both rounds.
    round_result second = runs.rounds.front();
    second.number = 2;
    for (auto& run : second.runs) run.round = 2;
    server_activity& a = second.runs[0].server.activity;
    a.measured = true;
    a.classification_version = ACTIVITY_CLASSIFICATION_VERSION;
    a.calls_measured = true;
    a.read_calls = 100;
    a.read_bytes = 10'000'000;
    a.write_calls = 400'000;
    runs.rounds.push_back(second);
    // This loop has to come after the second round is pushed, since it sets the processor count in
    // the runs held by the list.
    for (auto& round : runs.rounds)
        for (auto& run : round.runs) run.machine.processors = 4;
    const nlohmann::json report = report_of(runs);
    const auto& rounds = report.at("rounds");
    ASSERT_EQ(rounds.size(), 2U);
    // A round with nothing to say still has the field, as an empty list, so whoever reads the
    // document need not tell an absent field from one without hints.
    EXPECT_EQ(rounds[0].at("servers")[0].at("server").at("hints"), nlohmann::json::array());
    ASSERT_EQ(rounds[1].at("servers")[0].at("server").at("hints").size(), 1U);
    EXPECT_EQ(rounds[1].at("servers")[0].at("server").at("hints")[0].at("id"), "many_syscalls");
    EXPECT_EQ(rounds[1].at("servers")[0].at("server").at("hint_rules_version"), HINT_RULES_VERSION);
    verdict_parts verdict;
    verdict.result = decide(runs, false, {});
    const std::string text = render_text(runs, summarize(runs), verdict);
    // The heading and the first hint are searched for as one string. That ties the hint to round 2
    // and to this server, where two separate searches could find them in different places.
    EXPECT_NE(text.find("hints, round 2, server\n  - many system calls: 40,000 write calls per MB read"),
              std::string::npos)
        << text;
}

// A machine busy while the clients ran is said beside the hints, naming what to trust less, and a
// saved report says it again as it was measured; a quiet one, or one not measured, is not said.
TEST(FromJson, ABusyMachineIsSaidBesideTheHintsAndKeptWithTheReport) {
    // One row gives the measured load and the sentence expected from it. An absent clients_wait
    // means that this share is not known, which is different from a share of 0; the "overloaded"
    // row still expects the machine to be called busy without it.
    struct load_case {
        const char* name;
        bool measured;
        double runnable;
        std::optional<double> clients_wait;
        const char* said;  // empty: no line
    };
    // With the 4 processors set below, 3.5 runnable tasks fit and 6.5 do not. A wait share of 0.01
    // passes as quiet, while 0.34 is named even though the tasks fit. Either reason is enough on
    // its own, and the last row checks that the two are joined in one sentence.
    for (const load_case& c :
         {load_case{"not_measured", false, 0, std::nullopt, ""}, load_case{"quiet", true, 3.5, 0.01, ""},
          load_case{"clients_queued", true, 3.5, 0.34,
                    "the machine was busy while the clients ran (the clients waited for a processor 34 % of "
                    "their runnable time): trust less the CPU per GB"},
          load_case{"overloaded", true, 6.5, std::nullopt,
                    "the machine was busy while the clients ran (6.5 tasks runnable at once on average on 4 "
                    "processors): trust less"},
          load_case{"both", true, 6.5, 0.2,
                    "(6.5 tasks runnable at once on average on 4 processors, and the clients waited for a "
                    "processor 20 % of their runnable time)"}}) {
        // The rows share the same assertions, so the name of the row is attached to whatever fails
        // inside the loop.
        SCOPED_TRACE(c.name);
        invocation runs = one_run();
        machine_info& m = runs.rounds[0].runs[0].machine;
        m.processors = 4;
        m.load_measured = c.measured;
        m.runnable_mean = c.runnable;
        m.clients_cpu_wait_share = c.clients_wait;
        verdict_parts verdict;
        verdict.result = decide(runs, false, {});
        const std::string text = render_text(runs, summarize(runs), verdict);
        const std::string said = c.said;
        // Comparing two truth values checks presence and absence in one line: a row with an empty
        // sentence fails if the line appears, and the others fail if it does not. The search
        // includes the "machine" heading, so the line must stand directly below it.
        EXPECT_EQ(text.find("machine\n  the machine was busy") != std::string::npos, !said.empty()) << text;
        if (!said.empty()) {
            EXPECT_NE(text.find(said), std::string::npos) << text;
        }

        const nlohmann::json report = report_of(runs);
        // The document keeps "not busy" apart from "not measured": a measured load is an object
        // whose "busy" may be false, while one that was not measured is null.
        if (c.measured) {
            EXPECT_EQ(report.at("machine").at("load").at("busy"), !said.empty()) << report.at("machine");
        } else {
            EXPECT_TRUE(report.at("machine").at("load").is_null()) << report.at("machine");
        }
        saved_reports saved;
        ASSERT_EQ(invocation_from_json(report, saved), "");
        EXPECT_EQ(report_of(saved.runs), report);
        verdict_parts again;
        again.result = decide(saved.runs, false, {});
        // The second text is made from what was read back alone, so the figures in the sentence,
        // such as the 34 %, have to survive in the document for it to be said again.
        const std::string reread = render_text(saved.runs, summarize(saved.runs), again);
        if (!said.empty()) {
            EXPECT_NE(reread.find(said), std::string::npos) << reread;
        }
    }
}

TEST(FromJson, WhatIsNotAReportOfThisVersionIsRefused) {
    const nlohmann::json report = report_of(one_run());
    // Each call works on its own copy, so one row's damage does not reach the next. Through a JSON
    // pointer, operator[] also creates a member that is not there yet, which is how the row with
    // the unknown "set_up" field adds it to the server.
    const auto changed = [&](const char* pointer, const nlohmann::json& value) {
        nlohmann::json j = report;
        j[nlohmann::json::json_pointer(pointer)] = value;
        return j;
    };
    nlohmann::json unversioned = report;
    // The helper can set a value but not take one away, so the document without its version is
    // prepared by hand.
    unversioned.erase("version");
    // The expected text is the beginning of the message, not necessarily all of it. An empty one
    // means that the document must be accepted.
    struct row {
        nlohmann::json document;
        std::string said;
    };
    // The rows go from the outside in: first what is no report, then the version, then the body.
    // Versions 0 and 3 lie just outside the accepted 1 to 2, and a version given as text counts as
    // none. Emptying "status_lines" leaves 0 lines against 2 times in "progress_s", hence the
    // complaint about length. The pair of 5,000,000,000 is a whole number, but too large for 32
    // bits.
    for (const row& r : {
             row{nlohmann::json::array({1, 2}), "not a loadrun report"},
             row{nlohmann::json{{"status", 0}}, "not a loadrun report"},
             row{changed("/format", "loadcheck-report"), "not a loadrun report"},
             row{unversioned, "a loadrun report without a version"},
             row{changed("/version", 3), "a report of version 3; this loadrun reads versions 1 to 2"},
             row{changed("/version", 0), "a report of version 0; this loadrun reads versions 1 to 2"},
             row{changed("/version", "1"), "a loadrun report without a version"},
             row{changed("/clients", "none"), "a damaged report: a run without its \"clients\""},
             row{changed("/clients/0/stream", "both"), "a damaged report: a client's stream \"both\""},
             row{changed("/clients/0/status_lines", nlohmann::json::array()),
                 "a damaged report: a client's \"status_lines\" and \"progress_s\" differ in length"},
             row{changed("/checks", nlohmann::json::array({{{"check", "store.speed > 1"}}})),
                 "a damaged report: the check 'store.speed > 1'"},
             // A field of the wrong type is named, with the object that holds it.
             row{changed("/clients/1/wall_s", "fast"),
                 "a damaged report: the field \"wall_s\" of clients[1] is not a number"},
             row{changed("/server/resources/samples/0/rss_kb", 1.5),
                 "a damaged report: the field \"rss_kb\" of server.resources.samples[0] is not a whole "
                 "number"},
             row{changed("/server/crashes", 5),
                 "a damaged report: the field \"crashes\" of server is not a list"},
             row{changed("/clients/0/bytes_sent", -5),
                 "a damaged report: the field \"bytes_sent\" of clients[0] is not a whole number, 0 or more"},
             row{changed("/clients/0/pair", 5'000'000'000LL),
                 "a damaged report: the field \"pair\" of clients[0] is not a whole number in range"},
             row{changed("/clients/0/unread/0", nlohmann::json::array({0.1})),
                 "a damaged report: the field \"unread[0]\" of clients[0] is not a pair"},
             row{changed("/machine/processors", "8"),
                 "a damaged report: the field \"processors\" of machine is not a whole number"},
             row{changed("/server/set_up", true), ""},  // an unknown field is left alone
             // The lists read as the text is parsed say what the tree would have said of them.
             row{changed("/clients/1/unread/1", "much"),
                 "a damaged report: the field \"unread[1]\" of clients[1] is not a pair"},
             row{changed("/clients/0/status_lines/1", 7),
                 "a damaged report: the field \"status_lines[1]\" of clients[0] is not text"},
             row{changed("/clients/0/progress_s/0", "soon"),
                 "a damaged report: the field \"progress_s[0]\" of clients[0] is not a number"},
             row{changed("/server/resources/samples", 5),
                 "a damaged report: the field \"samples\" of server.resources is not a list"},
             row{changed("/server/resources/samples/1", nlohmann::json::array()),
                 "a damaged report: the field \"samples[1]\" of server.resources is not an object"},
             row{changed("/server/resources/samples/2/threads", -1),
                 "a damaged report: the field \"threads\" of server.resources.samples[2] holds -1, out of "
                 "its "
                 "range"},
             row{changed("/clients/0/percent", "derived, never read"), ""},
         }) {
        saved_reports saved;
        const std::string error = invocation_from_json(r.document, saved);
        // From its text, as --from reads it, the same.
        saved_reports from_text;
        // Both ways of reading must give the same message to the letter, including no message at
        // all for the accepted rows. The first 80 characters of the text are enough to recognize
        // the row when it fails.
        EXPECT_EQ(read_report_text(text_of(r.document), from_text), error)
            << text_of(r.document).substr(0, 80);
        if (r.said.empty()) {
            // An accepted document ends here, since the checks below are about a refusal: there
            // the message must stay on one line and no rounds may be left.
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_TRUE(error.starts_with(r.said)) << r.document.dump().substr(0, 80) << "\n" << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // Several rows are damaged deep inside an otherwise good run, yet nothing of it may be
        // left behind. A caller that gets a message finds no half-read rounds.
        EXPECT_TRUE(saved.runs.rounds.empty());
    }
}

TEST(FromJson, ThePageCarriesTheDocumentWhateverItsStringsHold) {
    const nlohmann::json report = report_of(one_run());
    // The view beside it carries the server's strings too.
    const std::string page =
        render_html(report, {{"rounds", {{{{"server_end", {report.at("server").at("stderr_tail")}}}}}}});
    // The document, the view, the library and the page's own script: four elements, each closed once.
    std::size_t closings = 0;
    // The server's text holds two closing tags of its own and is put into the page twice, in the
    // document and in the view. Each copy written without escaping would add 2 to the count, so 4
    // holds just when neither ends its element early.
    for (auto at = page.find("</script>"); at != std::string::npos; at = page.find("</script>", at + 1))
        ++closings;
    EXPECT_EQ(closings, 4U);
    const std::string open = "<script type=\"application/json\" id=\"loadrun-report\">";
    const auto begin = page.find(open);
    // This has to stop the test: adding the length of the tag to npos would wrap around, and the
    // parse below would be given an arbitrary part of the page.
    ASSERT_NE(begin, std::string::npos);
    const auto from = begin + open.size();
    // The document runs up to the first closing tag after its opening one, just as a browser would
    // cut it. parse throws on text that is not JSON, so the escaping must also be one that JSON
    // reads back to the same characters.
    const auto carried = nlohmann::json::parse(page.substr(from, page.find("</script>", from) - from));
    // Equal but for the bytes that were not UTF-8, which the page carries as U+FFFD.
    EXPECT_EQ(carried.at("server").at("stderr_tail"),
              "warning: </script><script>alert(1)</script> \xef\xbf\xbd\xef\xbf\xbd\n");
    // The one string known to differ is taken out of both copies, after it has been checked on its
    // own. The rest can then be compared exactly.
    nlohmann::json rest = carried, expected = report;
    rest["server"].erase("stderr_tail");
    expected["server"].erase("stderr_tail");
    EXPECT_EQ(rest, expected);
    EXPECT_NE(page.find("<title>loadrun: result: every client finished (status 0)</title>"),
              std::string::npos);
}

// A run whose clients waited on a server with one thread busy: the hints that need the processor
// count fire on a machine of more than one.
invocation waited_on(int processors) {
    invocation runs = one_run();
    run_result& run = runs.rounds.front().runs.front();
    run.machine.processors = processors;
    for (auto& c : run.clients) {
        // Ten samples while connected, the first five blocked over 2 s in all.
        c.sampled.samples.clear();
        // The first five samples lie at 0.4, 0.8, 1.2, 1.6 and 2.0 s and are blocked; the other
        // five lie at 3 to 7 s and are not. Half of the samples are thus blocked, which the
        // activity below repeats as 5 of 10.
        for (int i = 1; i <= 10; ++i)
            c.sampled.samples.push_back({i <= 5 ? 0.4 * i : i - 3.0, true, 0, i <= 5});
    }
    server_activity& a = run.server.activity;
    a.measured = true;
    a.samples = 10;
    a.waiting_samples = 5;
    a.thread_samples = 10;
    // The counts add up to the 10 thread samples above: 8 of them running and 2 idle, so running
    // is by far the larger part while the clients waited.
    a.while_waiting = {{"running", "", 8}, {"idle", "", 2}};
    a.waiting_span_s = 2.0;
    // Over the 2.0 s of waiting this is 1.9 / 2.0 = 0.95 cores for the busiest thread, against 0.2
    // / 2.0 = 0.1 for the others together. That is one thread close to a full core with the rest
    // nearly still, the pattern behind one_core_saturated.
    a.busiest_thread_cpu_s = 1.9;
    a.other_threads_cpu_s = 0.2;
    a.busiest_thread = "worker";
    return runs;
}

// A document read back as --from renders it: its text and its JSON.
struct rendered {
    std::string text;
    nlohmann::json json;
};
rendered render_saved(const nlohmann::json& document) {
    saved_reports saved;
    const std::string error = invocation_from_json(document, saved);
    // A fatal assertion returns without a value and can be used just in functions that return
    // void, so this one merely records the failure and goes on. The callers then see whatever was
    // rendered from the partly read report.
    EXPECT_EQ(error, "");
    verdict_parts verdict;
    verdict.result = decide(saved.runs, false, {});
    // Hints and note that the reader kept beside the runs are handed on here, unlike in report_of.
    // The note is what a test later finds in the heading, as in "hints (as saved in a version-1
    // report)".
    verdict.saved_hints = saved.hints;
    verdict.saved_hints_note = saved.hints_note;
    const auto summary = summarize(saved.runs);
    return {render_text(saved.runs, summary, verdict), render_json(saved.runs, summary, verdict)};
}

// Keeps the order of the document, so comparing the result with a list of ids checks the order of
// the hints as well as which there are.
std::vector<std::string> hint_ids(const nlohmann::json& document) {
    std::vector<std::string> ids;
    for (const auto& h : document.at("hints")) ids.push_back(h.at("id"));
    return ids;
}

TEST(FromJson, TheHintsAreMadeWithTheProcessorsOfTheMachineThatRan) {
    const nlohmann::json report = report_of(waited_on(8));
    EXPECT_EQ(report.at("machine").at("processors"), 8);
    // Both hints are expected with 8 processors. The rows below change nothing but that number, so
    // any difference in the ids comes from it.
    EXPECT_EQ(hint_ids(report), (std::vector<std::string>{"cpu_bound", "one_core_saturated"}));
    const rendered again = render_saved(report);
    EXPECT_EQ(again.json.at("hints"), report.at("hints"));
    EXPECT_NE(again.text.find("on 8 processors"), std::string::npos) << again.text;
    // The heading must stand alone on its line. A note in parentheses after it would say that the
    // hints are shown as saved, which is not the case when the processor count is known.
    EXPECT_NE(again.text.find("\nhints\n"), std::string::npos) << again.text;
    // The count is the saved one, whatever the machine that reads it has.
    struct row {
        int processors;
        std::vector<std::string> ids;
    };
    // The saved list still names both hints, yet with 1 processor just cpu_bound is expected: here
    // the hints are made from the saved figures. The tests that expect the saved hints to be kept
    // set hint_rules_version by hand, which this one leaves as it was written.
    for (const row& r : {row{1, {"cpu_bound"}}, row{64, {"cpu_bound", "one_core_saturated"}}}) {
        nlohmann::json other = report;
        other["machine"]["processors"] = r.processors;
        const rendered there = render_saved(other);
        EXPECT_EQ(hint_ids(there.json), r.ids) << r.processors;
        EXPECT_EQ(there.text.find("on 8 processors"), std::string::npos) << there.text;
    }
    // render_saved takes a finished document, so the lambda builds the changed copy on the spot
    // and leaves report as it was.
    EXPECT_NE(render_saved([&] {
                  nlohmann::json other = report;
                  other["machine"]["processors"] = 64;
                  return other;
              }())
                  .text.find("on 64 processors"),
              std::string::npos);
}

// A report as loadrun wrote it in version 1: no processor count, the hints' figure under its old
// name, and a fetchload that finished booked at 99 % of its stream.
const char* const VERSION_1_REPORT = R"v1({
  "format": "loadrun-report", "version": 1,
  "name": "server", "round": 1, "label": "./my-server", "dir": "/tmp/loadrun.x/server",
  "set_up": true, "stopped": false, "setup_s": 0.05, "run_s": 9.5,
  "clients": [
    {"program": "storeload", "stream": "store", "pair": 1, "end": "finished", "exit_status": 0,
     "wall_s": 9.0, "user_s": 1.0, "sys_s": 0.5, "max_rss_kb": 2048, "max_rss_mib": 2.0,
     "connect_failures": 0, "connect_s": 0.01, "half_s": 4.0, "finish_s": 9.0,
     "progress_s": [0.01, 4.0], "status_lines": ["PUT CONNECTED.", "P 50"],
     "percent": [[0.01, 0], [4.0, 50], [9.0, 100]], "last_line": "P 50", "diagnosis": null,
     "stderr": "", "bytes_sent": 660000000, "waited_s": 4.5, "waited_samples": 50, "samples": 90,
     "unread_max_bytes": 212992, "unread_mean_bytes": 106496.0, "unread_at_end_bytes": 0,
     "unread": [[0.1, 212992], [0.2, 0]]},
    {"program": "fetchload", "stream": "lookup", "pair": 1, "end": "finished", "exit_status": 0,
     "wall_s": 8.0, "user_s": 1.5, "sys_s": 0.5, "max_rss_kb": 2048, "max_rss_mib": 2.0,
     "connect_failures": 0, "connect_s": 0.01, "half_s": 3.0, "finish_s": 8.0,
     "progress_s": [0.01], "status_lines": ["WAITING "], "percent": [[0.01, 0], [8.0, 100]],
     "last_line": "WAITING ", "diagnosis": null, "stderr": "", "bytes_sent": 1337783040,
     "waited_s": 1.0, "waited_samples": 10, "samples": 80, "unread_max_bytes": 0,
     "unread_mean_bytes": 0, "unread_at_end_bytes": 0, "unread": []}
  ],
  "server": {"kind": "command", "command": "./my-server", "end": "exited", "exit_status": 0,
             "ended_s": 9.2, "ended_during_run": false, "after_last_client_s": 0.2, "stopped": false,
             "needed_kill": false, "went_background": false, "crashes": [], "left_running": [],
             "failed": false, "stderr_tail": "", "stdout_tail": "stored 20000000\n",
             "resources": {"user_s": 3.0, "sys_s": 1.0, "cpu_s": 4.0, "startup_cpu_s": 0.0,
                           "span_s": 9.0, "span_cpu_s": 4.0, "bytes_received": 1997783040,
                           "cpu_s_per_gb": 2.0022, "cores": 0.44, "max_rss_mib": 100.0,
                           "max_rss_kb": 102400, "max_threads": 1, "max_processes": 1,
                           "samples": [{"t_s": 0.1, "cpu_s": 0.0, "cores": null, "rss_mib": 10.0,
                                        "rss_kb": 10240, "threads": 1, "processes": 1},
                                       {"t_s": 9.1, "cpu_s": 4.0, "cores": 0.44, "rss_mib": 100.0,
                                        "rss_kb": 102400, "threads": 1, "processes": 1}]},
             "activity_while_waiting": [{"what": "running", "share": 0.9, "thread_samples": 45},
                                        {"what": "idle", "share": 0.1, "thread_samples": 5}],
             "activity": {"samples": 90, "waiting_samples": 50, "thread_samples": 50,
                          "unreadable_thread_samples": 0, "waiting_span_s": 5.0,
                          "busiest_thread_cores": 0.97, "other_threads_cores": 0.0,
                          "busiest_thread": "my-server", "running_waiting_for_cpu": 0.01,
                          "voluntary_switches": 1000, "involuntary_switches": 10,
                          "voluntary_switches_per_mb": 0.5, "involuntary_switches_per_mb": 0.005}},
  "hints": [
    {"id": "cpu_bound", "text": "CPU-bound: its threads were running in 100 % of the busy thread-samples while clients waited; do less per byte",
     "figures": {"running_share": {"value": 1.0, "threshold": ">= 0.50"},
                 "waited_share": {"value": 0.56, "threshold": ">= 0.10"}}},
    {"id": "one_core_saturated", "text": "one core saturated: its busiest thread (my-server) used 0.97 cores while clients waited and all its other threads 0.00 together, on 12 processors; split that thread's work over threads",
     "figures": {"processors": {"value": 12, "threshold": "> 1"},
                 "waited_share": {"value": 0.56, "threshold": ">= 0.10"}}}
  ],
  "checks": [], "loadrun": {"user_s": 0.2, "sys_s": 0.1},
  "result": "result: every client finished (status 0)", "status": 0
})v1";

TEST(FromJson, AVersion1ReportRendersTheHintsItSaved) {
    const auto v1 = nlohmann::json::parse(VERSION_1_REPORT);
    const rendered again = render_saved(v1);
    // Its hints as saved (on the 12 processors of the machine that ran it), said to be so, with
    // the figure under its name of version 2.
    EXPECT_NE(again.text.find("hints (as saved in a version-1 report)\n  - CPU-bound: its threads"),
              std::string::npos)
        << again.text;
    EXPECT_NE(again.text.find("on 12 processors; split that thread's work over threads [one_core_saturated]"),
              std::string::npos)
        << again.text;
    // The loop below looks at two hints by index, so their number has to be settled first; the
    // comparison also fixes their order.
    ASSERT_EQ(hint_ids(again.json), (std::vector<std::string>{"cpu_bound", "one_core_saturated"}));
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& figures = again.json.at("hints")[i].at("figures");
        EXPECT_FALSE(figures.contains("waited_share")) << figures;
        // Just the name of the figure changes from waited_share to blocked_sample_share. Its value
        // and threshold have to be carried over unchanged.
        EXPECT_EQ(figures.at("blocked_sample_share"), v1.at("hints")[i].at("figures").at("waited_share"));
        EXPECT_EQ(again.json.at("hints")[i].at("text"), v1.at("hints")[i].at("text"));
    }
    // Its raw figures as saved, the 99 % of fetchload's stream too, and every derived one made from them.
    EXPECT_EQ(again.json.at("version"), 2);
    EXPECT_EQ(again.json.at("clients")[1].at("bytes_sent"), 1337783040U);
    // This is the sum of what the two clients sent: 660,000,000 + 1,337,783,040 = 1,997,783,040
    // bytes. The CPU per GB below is compared with the full quotient, not with the 2.0022 in the
    // saved report, so it must have been worked out again.
    EXPECT_EQ(again.json.at("server").at("resources").at("bytes_received"), 1997783040U);
    // 4 s of CPU over 1.998 GB: the 99 % counts, as it did when the report was written.
    EXPECT_DOUBLE_EQ(again.json.at("server").at("resources").at("cpu_s_per_gb").get<double>(),
                     4.0 / 1.99778304);
    for (const char* field : {"clients", "status", "result"})
        EXPECT_EQ(again.json.at(field), v1.at(field)) << field;
    // The old report mentions its 12 processors in a hint's text and figures, but has no field for
    // the machine. The count is written as null rather than picked out of the hint.
    EXPECT_EQ(again.json.at("machine").at("processors"), nullptr);
    // Written again as version 2, it still lacks the processor count: read back, it shows the
    // same saved hints, and writes the same document.
    const rendered twice = render_saved(again.json);
    EXPECT_EQ(twice.json, again.json);
    // The heading now gives another reason: the document read this time is of version 2, and what
    // keeps its hints from being made anew is the processor count it lacks.
    EXPECT_NE(twice.text.find("hints (as saved in the report, which lacks the processor count"),
              std::string::npos)
        << twice.text;
    // A saved figure of the wrong type is named.
    nlohmann::json damaged = v1;
    // The message has to use the name that stands in the document, waited_share, although the
    // reader turns it into blocked_sample_share. Otherwise the user would look for a field that
    // the file does not have.
    damaged["hints"][0]["figures"]["waited_share"]["value"] = "half";
    saved_reports saved;
    EXPECT_EQ(invocation_from_json(damaged, saved),
              "a damaged report: the field \"value\" of hints[0].figures.waited_share is not a number");
}

// The memory hint's growth is in MiB and now says so: a saved hint of either version holds it
// under the old name, read as the new one.
TEST(FromJson, TheMemoryGrowthOfASavedHintIsReadUnderItsNameInMiB) {
    const auto v1 = nlohmann::json::parse(VERSION_1_REPORT);
    const nlohmann::json growth = {{"value", 2300.0}, {"unit", "MiB"}, {"threshold", ">= 64"}};
    for (const int version : {1, 2}) {
        // The document of version 2 is made by rendering the old one. It still has no processor
        // count, so its hints are kept as saved and the figure added below is not lost to hints
        // made anew.
        nlohmann::json saved = version == 1 ? v1 : render_saved(v1).json;
        ASSERT_EQ(saved.at("version"), version);
        saved["hints"][0]["figures"]["rss_growth_mb"] = growth;
        // The rendered document is a temporary that ends with this statement. Plain auto copies
        // the figures out of it, where a reference would be left pointing at nothing.
        const auto figures = render_saved(saved).json.at("hints")[0].at("figures");
        EXPECT_FALSE(figures.contains("rss_growth_mb")) << version << figures;
        EXPECT_EQ(figures.at("rss_growth_mib"), growth) << version << figures;
    }
}

TEST(FromJson, ASummaryNamesTheCommandUnderItsNameOfEachVersion) {
    // Stopped before any round: the servers are known from the summary alone.
    struct row {
        int version;
        nlohmann::json summary;
    };
    // In version 1 the label holds the command line; in version 2 the label is the server's name
    // and "command" holds the command line. Both rows describe the same two servers, so the same
    // checks apply to each.
    for (const row& r :
         {row{1, nlohmann::json::parse(R"([{"name": "server", "label": "./srv --fast"},
                                           {"name": "baseline", "label": "loadcheck"}])")},
          row{2, nlohmann::json::parse(R"([{"name": "server", "label": "server", "command": "./srv --fast"},
                                           {"name": "baseline", "label": "baseline", "command": "loadcheck"}])")}}) {
        const nlohmann::json document = {{"format", "loadrun-report"},
                                         {"version", r.version},
                                         {"rounds", nlohmann::json::array()},
                                         {"summary", r.summary},
                                         {"runs", 2},
                                         {"stop_reason", "SIGINT"},
                                         {"status", 1}};
        saved_reports saved;
        ASSERT_EQ(invocation_from_json(document, saved), "") << r.version;
        ASSERT_EQ(saved.runs.servers.size(), 2U);
        EXPECT_EQ(saved.runs.servers[0].name, "server");
        EXPECT_EQ(saved.runs.servers[0].setup.kind, server_kind::command);
        EXPECT_EQ(saved.runs.servers[0].setup.command, "./srv --fast") << r.version;
        // The summary has no field for the kind of server, so it has to be worked out from the
        // entry: the baseline becomes loadcheck, while "./srv --fast" stays a command to run.
        EXPECT_EQ(saved.runs.servers[1].setup.kind, server_kind::loadcheck) << r.version;
        // This is the number of runs in the document, not the number of rounds found, which is
        // none here.
        EXPECT_EQ(saved.runs.runs, 2);
    }
    // Written, the summary gives both: what the report calls the server and its command.
    const auto report = report_of(one_run());
    ASSERT_EQ(report.at("summary").size(), 1U);
    // one_run puts the command line into run.label, but the summary's "label" is the server's
    // name. Taking run.label for it would bring back the meaning it had in version 1.
    EXPECT_EQ(report.at("summary")[0].at("label"), "server");
    EXPECT_EQ(report.at("summary")[0].at("command"), "./my-server --threads 4");
}

}  // namespace

// The parts a profile recorded are read back as written; a report from before they were said
// recorded both where it took a profile at all.
TEST(FromJson, AProfileSaysWhichPartsItRecordedAndAnOlderOneRecordedBoth) {
    // The unnamed namespace is closed by now, but its functions and its using directive still
    // reach the rest of the file, so one_run and the loadrun types can be used here without a
    // prefix.
    invocation runs = one_run();
    server_profile& p = runs.rounds[0].runs[0].server.profile;
    p.requested = true;
    p.available = true;
    // Just the on-CPU part is set, and the off-CPU part keeps its default of false. Two parts with
    // different values show that neither is taken from the other or from "available".
    p.on_cpu_recorded = true;
    p.missing =
        "off-CPU stacks need the scheduler tracepoints: as root, `mount -t tracefs nodev "
        "/sys/kernel/tracing`";
    const nlohmann::json report = report_of(runs);
    const auto& written = report.at("server").at("profile");
    EXPECT_EQ(written.at("recorded"), nlohmann::json::array({"on_cpu"}));
    EXPECT_EQ(written.at("missing"), p.missing);
    saved_reports saved;
    ASSERT_EQ(invocation_from_json(report, saved), "");
    EXPECT_EQ(report_of(saved.runs), report);
    const server_profile& back = saved.runs.rounds.at(0).runs.at(0).server.profile;
    EXPECT_TRUE(back.on_cpu_recorded);
    EXPECT_FALSE(back.off_cpu_recorded);

    for (const bool available : {true, false}) {
        nlohmann::json older = report;
        // Without "recorded" the reader has nothing but "available" to go by. Both parts are then
        // expected to follow it, even the off-CPU one that was false in the report this copy is
        // made from.
        older["server"]["profile"].erase("recorded");
        older["server"]["profile"].erase("missing");
        older["server"]["profile"]["available"] = available;
        if (!available) older["server"]["profile"]["reason"] = "perf is not installed";
        saved_reports read;
        ASSERT_EQ(invocation_from_json(older, read), "");
        const server_profile& old = read.runs.rounds.at(0).runs.at(0).server.profile;
        EXPECT_EQ(old.on_cpu_recorded, available);
        EXPECT_EQ(old.off_cpu_recorded, available);
        // Written again, the older report says in so many words which parts it has: both names, or
        // an empty list where no profile could be taken.
        const auto again = report_of(read.runs).at("server").at("profile").at("recorded");
        EXPECT_EQ(again, available ? nlohmann::json::array({"on_cpu", "off_cpu"}) : nlohmann::json::array())
            << again;
    }
}
