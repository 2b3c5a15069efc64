// Comparisons over rounds and many pairs of clients at once, with the stand-in clients against
// small servers, and once each with the real clients against loadcheck.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

const nlohmann::json& summary_of(const nlohmann::json& report, const char* name) {
    for (const auto& s : report.at("summary"))
        if (s.at("name") == name) return s;
    throw std::runtime_error(std::string("no server ") + name + " in the summary");
}

// Every counted round holds every server once, and the order inside a round alternates.
void expect_rounds(const nlohmann::json& report, std::size_t rounds,
                   const std::vector<std::string>& servers) {
    ASSERT_EQ(report.at("rounds").size(), rounds);
    std::set<std::vector<std::string>> orders;
    for (std::size_t r = 0; r < rounds; ++r) {
        const auto& round = report.at("rounds")[r];
        EXPECT_EQ(round.at("round"), r + 1);
        ASSERT_EQ(round.at("servers").size(), servers.size());
        for (std::size_t s = 0; s < servers.size(); ++s) {
            EXPECT_EQ(round.at("servers")[s].at("name"), servers[s]);
            EXPECT_EQ(round.at("servers")[s].at("clients").size(), 2U);
        }
        orders.insert(round.at("order").get<std::vector<std::string>>());
    }
    if (rounds > 1 && servers.size() > 1) {
        EXPECT_EQ(orders.size(), 2U);
    }
}

TEST(Rounds, AThrottledServerIsSlowerInEveryRound) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read"), "--vs", server_command("--mode read --rate 1"),
             "--runs", "3", "--export-markdown", (run.scratch / "tables.md").string()},
            180s, STANDIN_DIR, "0");
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    expect_rounds(run.report, 3, {"server", "vs"});
    const auto& vs = summary_of(run.report, "vs");
    const auto& ratio = vs.at("store").at("ratio");
    EXPECT_GT(ratio.at("min").get<double>(), 1.0) << ratio;
    EXPECT_FALSE(ratio.at("within_noise").get<bool>());
    EXPECT_NE(run.out.find("vs is slower"), std::string::npos) << run.out;
    const std::string tables = testsupport::read_file(run.scratch / "tables.md");
    EXPECT_NE(tables.find("| server | rounds | wall median (s) |"), std::string::npos) << tables;
    EXPECT_NE(tables.find("### store (storeload), 3 rounds"), std::string::npos) << tables;
}

TEST(Rounds, TheSameServerTwiceIsNotCalledAWinnerOnNoise) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read"), "--vs", server_command("--mode read"), "--runs", "3"},
            180s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    for (const char* stream : {"store", "lookup"}) {
        const auto& ratio = summary_of(run.report, "vs").at(stream).at("ratio");
        const bool noise = ratio.at("within_noise").get<bool>();
        const double low = ratio.at("min"), high = ratio.at("max");
        // On a noisy machine either the rounds disagree, and that is said, or they agree, and how
        // far depends on the load; what must hold is that the words follow the ratios.
        EXPECT_EQ(noise, low < 1.0 && high > 1.0) << ratio;
        if (noise) {
            EXPECT_NE(run.out.find("within the noise of this machine"), std::string::npos) << run.out;
        } else {
            const double median = ratio.at("median");
            const char* said = median > 1 ? "vs is slower" : median < 1 ? "vs is faster" : "vs is as fast";
            EXPECT_NE(run.out.find(said), std::string::npos) << ratio << run.out;
        }
    }
}

TEST(Rounds, ARoundThatFailsIsReportedAndLeftOutAndTheOthersCount) {
    loadrun_case run;
    // The first time it runs, the server closes the store connection early; later it behaves.
    const std::string marker = (run.scratch / "failed-once.log").string();
    const std::string flaky = "sh -c 'if [ -e " + marker + " ]; then exec " + FAKE_SERVER + "; else touch " +
                              marker + "; exec " + FAKE_SERVER +
                              " --mode close --stream store --bytes 50000; fi'";
    run.run({"--server", flaky, "--runs", "3"}, 180s);
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    expect_rounds(run.report, 3, {"server"});
    const auto& first = run.report.at("rounds")[0].at("servers")[0];
    bool closed = false;
    for (const auto& c : first.at("clients")) closed = closed || c.at("end") == "server_closed";
    EXPECT_TRUE(closed) << first;
    const auto& summary = summary_of(run.report, "server");
    EXPECT_EQ(summary.at("rounds_counted"), 2);
    EXPECT_EQ(summary.at("store").at("wall_s").at("rounds"), 2);
    EXPECT_NE(run.out.find("round 1, server:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the server closed the store connection"), std::string::npos) << run.out;
}

// A server that dies under its clients in every round has no figures: its end and the line of
// its standard error that says why stand in the text, the Markdown and the JSON instead.
TEST(Rounds, AServerThatEndsUnderItsClientsIsNamedWithItsEndEverywhere) {
    loadrun_case run;
    const fs::path markdown = run.scratch / "tables.md";
    run.run({"--server", server_command("--mode read"), "--vs",
             server_command("--mode exit --stream store --bytes 200000"), "--runs", "2", "--export-markdown",
             markdown.string(), "--check", "store.wall_s < 1000"},
            180s);
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    const std::string end = "the server exited with status 3 ";
    const std::string said = "s into the run (fake_server: giving up after ";
    for (const char* round : {"round 1, vs:\n    ", "round 2, vs:\n    "}) {
        const auto at = run.out.find(round + end);
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_NE(run.out.find(said, at), std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("  vs, round 1: " + end), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("clients' CPU"), std::string::npos) << run.out;
    // The checks are told once, under their own heading: each server's by itself, since a check
    // without a label is every server's.
    EXPECT_EQ(run.out.find("checks\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("checks of server: 1 of 1 held"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("checks of vs: 0 of 1 held"), std::string::npos) << run.out;
    const auto& vs = summary_of(run.report, "vs");
    ASSERT_EQ(vs.at("server_ends").size(), 2U) << vs;
    EXPECT_TRUE(vs.at("server_ends")[0].get<std::string>().starts_with("round 1: " + end)) << vs;
    EXPECT_TRUE(summary_of(run.report, "server").at("server_ends").empty());
    const std::string tables = testsupport::read_file(markdown);
    EXPECT_NE(tables.find("| server | CPU median (s) | CPU per GB median (s) | peak resident median (MiB) | "
                          "store waited median (s) | lookup waited median (s) | server's end |"),
              std::string::npos)
        << tables;
    // The server that reads never ends by itself: loadrun stopped it after its clients.
    EXPECT_NE(tables.find("| rounds 1, 2: still running when the clients had ended; loadrun sent it SIGTERM"),
              std::string::npos)
        << tables;
    EXPECT_NE(tables.find("round 1: " + end), std::string::npos) << tables;
    EXPECT_NE(tables.find("- (no round finished: see the server's end below)"), std::string::npos) << tables;
}

// A server that loadrun had to stop after its clients is said to have been stopped, in the text, the
// Markdown and the JSON, as a single run says it; one that exited by itself is said to have done so.
TEST(Rounds, AServerThatNeededSigtermIsSaidSoInEveryOutput) {
    loadrun_case run;
    const fs::path markdown = run.scratch / "tables.md";
    run.run(
        {"--server", server_command("--mode read"), "--vs", server_command("--mode read --exit-when-done"),
         "--runs", "2", "--grace", "0.2", "--export-markdown", markdown.string()},
        180s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const std::string stopped =
        "rounds 1, 2: still running when the clients had ended; loadrun sent it SIGTERM, and it ";
    EXPECT_NE(run.out.find("  server, " + stopped), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("  vs, round"), std::string::npos) << run.out;
    const std::string tables = testsupport::read_file(markdown);
    EXPECT_EQ(tables.find("ended as it should"), std::string::npos) << tables;
    // The rows of the server's own figures (the rows of the stream tables give 2 rounds).
    int rows = 0;
    for (const auto& line : testsupport::split_lines(tables)) {
        if (line.find(" | 2 | ") != std::string::npos) continue;
        if (line.starts_with("| server: `")) {
            ++rows;
            EXPECT_NE(line.find("| " + stopped), std::string::npos) << line;
        } else if (line.starts_with("| vs: `")) {
            ++rows;
            EXPECT_TRUE(line.ends_with("| exited by itself in every round |")) << line;
        }
    }
    EXPECT_EQ(rows, 2) << tables;
    const auto& server = summary_of(run.report, "server");
    ASSERT_EQ(server.at("stopped_ends").size(), 1U) << server;
    EXPECT_TRUE(server.at("stopped_ends")[0].get<std::string>().starts_with(stopped)) << server;
    EXPECT_TRUE(server.at("server_ends").empty()) << server;
    EXPECT_TRUE(summary_of(run.report, "vs").at("stopped_ends").empty());
}

// The columns of the tables are as wide as their widest figure, whatever the figures are.
TEST(Rounds, NoFigureRunsIntoTheNextColumn) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read"), "--vs", server_command("--mode read"), "--runs", "2",
             "--grace", "0.2"},
            180s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto lines = testsupport::split_lines(run.out);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("  server  ") && !lines[i].starts_with("  vs  ")) continue;
        // Every figure "M [L, H]" is followed by at least two blanks, or ends the line.
        for (std::size_t at = lines[i].find(']'); at != std::string::npos; at = lines[i].find(']', at + 1))
            EXPECT_TRUE(at + 1 == lines[i].size() || lines[i].compare(at + 1, 2, "  ") == 0) << lines[i];
    }
}

TEST(Rounds, WarmUpRoundsAreRunButNotCountedAndTheOrderGoesOnAlternating) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read"), "--vs", server_command("--mode read"), "--warmup",
             "1", "--runs", "2"},
            120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_EQ(run.report.at("warmup"), 1);
    expect_rounds(run.report, 2, {"server", "vs"});
    // The warm-up ran server then vs, so the first counted round runs vs first; the JSON says
    // the order that was run, and the display showed it.
    EXPECT_EQ(run.report.at("rounds")[0].at("order"), nlohmann::json({"vs", "server"}));
    EXPECT_EQ(run.report.at("rounds")[1].at("order"), nlohmann::json({"server", "vs"}));
    const auto warmup = run.err.find("warm-up round 1 of 1: server");
    const auto first_vs = run.err.find("round 1 of 2: vs");
    const auto first_server = run.err.find("round 1 of 2: server");
    ASSERT_NE(warmup, std::string::npos) << run.err;
    ASSERT_NE(first_vs, std::string::npos) << run.err;
    ASSERT_NE(first_server, std::string::npos) << run.err;
    EXPECT_LT(warmup, first_vs);
    EXPECT_LT(first_vs, first_server);
}

TEST(Pairs, ASecondPairThatIsNeverAcceptedIsDiagnosedAsSuch) {
    loadrun_case run;
    // The first pair holds the one connection per socket that the server takes; the second
    // waits in the backlog until the stall timeout.
    spawn_options o = run.options({"--server", server_command("--mode read --serial"), "--pairs", "2",
                                   "--stall-timeout", "3", "--bin", STANDIN_DIR, "--json", run.json.string()},
                                  "5000");
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", o);
    run.result = loadrun.wait(60s);
    run.out = loadrun.stdout_text();
    run.report = read_json(run.json);
    EXPECT_EQ(run.result.status, 1) << run.out;
    int finished = 0, never_accepted = 0;
    for (const auto& c : run.report.at("clients")) {
        if (c.at("end") == "finished") ++finished;
        if (c.at("end") == "stalled" &&
            c.at("diagnosis").get<std::string>().find("was never accepted") != std::string::npos)
            ++never_accepted;
    }
    EXPECT_EQ(finished, 2) << run.out;
    EXPECT_EQ(never_accepted, 2) << run.out;
    EXPECT_NE(run.out.find("backlog"), std::string::npos) << run.out;
    // Shown waiting while it lasted, then stalled.
    const std::string progress = loadrun.stderr_text();
    EXPECT_NE(progress.find("storeload 2 waiting at"), std::string::npos) << progress;
    EXPECT_NE(progress.find("storeload 2 stalled after"), std::string::npos) << progress;
    run.expect_nothing_left();
}

TEST(Pairs, APairThatCannotEvenConnectIsToldTheBacklogIsFull) {
    loadrun_case run;
    // Backlog 0: on each socket one client is served, one waits in the backlog and one cannot
    // get in; which client is which depends on who connects first.
    spawn_options o = run.options(
        {"--server", server_command("--mode read --serial --backlog 0"), "--pairs", "3", "--connect-timeout",
         "2", "--stall-timeout", "3", "--bin", STANDIN_DIR, "--json", run.json.string()},
        "5000");
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", o);
    run.result = loadrun.wait(60s);
    run.report = read_json(run.json);
    EXPECT_EQ(run.result.status, 1);
    std::map<std::string, std::multiset<std::string>> ends;  // per stream
    for (const auto& c : run.report.at("clients")) {
        ends[c.at("stream").get<std::string>()].insert(c.at("end").get<std::string>());
        if (c.at("end") == "never_connected") {
            const std::string diagnosis = c.at("diagnosis");
            EXPECT_NE(diagnosis.find("is blocked in connect"), std::string::npos) << diagnosis;
            EXPECT_NE(diagnosis.find("backlog of server_"), std::string::npos) << diagnosis;
            EXPECT_NE(diagnosis.find("is full"), std::string::npos) << diagnosis;
        }
    }
    const std::multiset<std::string> one_of_each{"finished", "never_connected", "stalled"};
    EXPECT_EQ(ends["store"], one_of_each) << run.report.at("clients");
    EXPECT_EQ(ends["lookup"], one_of_each) << run.report.at("clients");
    run.expect_nothing_left();
}

TEST(Pairs, ManyPairsAgainstLoadcheckAllFinish) {
    loadrun_case run;
    run.run({"--pairs", "3"}, 120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    ASSERT_EQ(run.report.at("clients").size(), 6U);
    std::set<int> pairs;
    for (const auto& c : run.report.at("clients")) {
        EXPECT_EQ(c.at("end"), "finished");
        pairs.insert(c.at("pair").get<int>());
    }
    EXPECT_EQ(pairs, (std::set<int>{1, 2, 3}));
    EXPECT_NE(run.out.find("3 of 3 finished"), std::string::npos) << run.out;
}

TEST(Pairs, TheBaselineRunsTheSamePairsAndTheSpreadsAreCompared) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read"), "--baseline", "--pairs", "3"}, 120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& baseline = run.report.at("baseline");
    EXPECT_EQ(baseline.at("clients").size(), 6U);
    EXPECT_NE(baseline.at("server").at("command").get<std::string>().find("--connections 3"),
              std::string::npos);
    EXPECT_EQ(run.report.at("comparison").size(), 6U);
    EXPECT_NE(run.out.find("storeload against the baseline, wall time of its 3 clients"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("fetchload against the baseline, wall time of its 3 clients"), std::string::npos)
        << run.out;
}

// Four pairs of the real clients against one loadcheck: every connection carries the stream of
// a single run, byte for byte.
TEST(FullRun, FourPairsAgainstLoadcheck) {
    loadrun_case run;
    run.run({"--pairs", "4"}, 900s, REAL_DIR);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    ASSERT_EQ(run.report.at("clients").size(), 8U);
    for (const auto& c : run.report.at("clients")) EXPECT_EQ(c.at("end"), "finished") << c;
    const auto& check = run.report.at("loadcheck");
    const std::pair<const char*, const char*> digests[] = {{"store", "7d04c39f6324c744510e8e5894ed6e15"},
                                                           {"lookup", "ea0a404ee13b836748909328040b508a"}};
    for (const auto& [stream, digest] : digests) {
        const auto& connections = check.at(stream).at("connections");
        ASSERT_EQ(connections.size(), 4U) << stream;
        for (const auto& connection : connections) EXPECT_EQ(connection.at("xxh128"), digest) << stream;
        EXPECT_TRUE(check.at(stream).at("identical").get<bool>()) << stream;
    }
    EXPECT_TRUE(check.at("findings").empty()) << check.at("findings");
}

TEST(FullRun, TwoRoundsAgainstLoadcheck) {
    loadrun_case run;
    run.run({"--runs", "2", "--sha256"}, 600s, REAL_DIR);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    expect_rounds(run.report, 2, {"loadcheck"});
    for (const auto& round : run.report.at("rounds")) {
        const auto& check = round.at("servers")[0].at("loadcheck");
        EXPECT_EQ(check.at("store").at("xxh128"), "7d04c39f6324c744510e8e5894ed6e15");
        EXPECT_EQ(check.at("lookup").at("xxh128"), "ea0a404ee13b836748909328040b508a");
        EXPECT_EQ(check.at("store").at("sha256"),
                  "582d702f4592f16dd0a9038bbff9322fb69760801d89d67bfdb8348deb9c9f43");
        EXPECT_EQ(check.at("lookup").at("sha256"),
                  "dcc854ab6d06497be265dc21054435cfea22dd58e74b30b58bee65100e1ae4bf");
    }
    EXPECT_EQ(summary_of(run.report, "loadcheck").at("store").at("wall_s").at("rounds"), 2);
}

}  // namespace
