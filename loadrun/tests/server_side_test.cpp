// The server's side of a run, over real processes: how it ended and what loadrun made of that,
// what it cost, how long it kept the clients waiting, the thresholds, and the faults of outputs,
// options and descriptors that must never pass as success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

// A text as one word of a shell or of loadrun's --server.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A server command run through sh, with the fake server's path in it.
std::string shell_server(const std::string& script) { return "sh -c " + quoted(script); }

std::string fake(const std::string& args) { return FAKE_SERVER + " " + args; }

struct ending_case {
    const char* name;
    std::string server;
    int status;        // loadrun's
    const char* end;   // server.end in the JSON
    bool failed;       // server.failed
    const char* said;  // in the report text
};

class ServerEnding : public ::testing::TestWithParam<ending_case> {};

TEST_P(ServerEnding, IsToldAndJudged) {
    const ending_case& c = GetParam();
    loadrun_case run;
    run.run({"--server", c.server, "--grace", "1"}, 60s);
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, c.status) << run.out << run.err;
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    for (const char* program : {"storeload", "fetchload"})
        EXPECT_EQ(run.client(program).at("end"), "finished");
    const auto& server = run.report.at("server");
    EXPECT_EQ(server.at("end"), c.end) << run.out;
    EXPECT_EQ(server.at("failed"), c.failed) << run.out;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    EXPECT_EQ(run.report.at("status"), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, ServerEnding,
    ::testing::Values(
        ending_case{"exits_by_itself", fake("--exit-when-done"), 0, "exited", false, "by itself"},
        ending_case{"exits_non_zero_by_itself", shell_server(fake("--exit-when-done") + "; exit 5"), 1,
                    "exited", true, "it exited with status 5"},
        ending_case{"aborts_after_its_clients", shell_server(fake("--exit-when-done") + "; kill -ABRT $$"), 1,
                    "killed", true, "SIGABRT"},
        ending_case{"stopped_by_sigterm", fake("--mode read"), 0, "running", false,
                    "it was killed by signal 15 (SIGTERM)"},
        ending_case{"goes_to_the_background",
                    shell_server("setsid " + fake("--mode read") + " > /dev/null 2>&1 < /dev/null & exit 0"),
                    0, "running", false, "went on in the background"}),
    [](const auto& info) { return std::string(info.param.name); });

// How the server ended is known when it ends, not at the tree's next sample: with samples rarer
// than the whole run, a server that exits by itself after its clients, in the foreground or in the
// background (a daemon, or a shell that leaves it running and exits), is told so, and only one
// that ignores SIGTERM needed SIGKILL. The default grace lies far inside the interval: a wait that
// took the tree's liveness from its last sample would still see the server after SIGTERM.
struct sampled_end_case {
    const char* name;
    std::string server;
    bool exits;          // by itself after its clients; otherwise it ignores SIGTERM
    bool background;     // server.went_background
    const char* holder;  // LOADRUN_CGROUP, or nullptr for what the machine gives
};

void PrintTo(const sampled_end_case& c, std::ostream* out) { *out << c.name; }

class ServerEndWithRareSamples : public ::testing::TestWithParam<sampled_end_case> {};

TEST_P(ServerEndWithRareSamples, IsToldAsItHappened) {
    const sampled_end_case& c = GetParam();
    loadrun_case run;
    run_setup how;
    how.limit = 120s;
    if (c.holder != nullptr) how.env = {{"LOADRUN_CGROUP", c.holder}};
    run.run_as({"--server", c.server, "--sample-interval", "10"}, how);
    ASSERT_FALSE(run.result.timed_out) << run.out << run.err;
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    for (const char* program : {"storeload", "fetchload"})
        EXPECT_EQ(run.client(program).at("end"), "finished") << run.out;
    const auto& server = run.report.at("server");
    EXPECT_EQ(server.at("went_background").get<bool>(), c.background) << server.dump(2);
    EXPECT_FALSE(server.at("failed").get<bool>()) << server.dump(2);
    EXPECT_FALSE(server.at("ended_during_run").get<bool>()) << server.dump(2);
    if (c.holder != nullptr && std::string(c.holder) == "none") {
        EXPECT_EQ(server.at("held_by"), "process tree");
    }
    if (c.background) {
        // Judged by the process that served, not by the first one, which only handed over.
        ASSERT_TRUE(server.contains("served_by")) << server.dump(2);
        EXPECT_GT(server.at("served_by").at("pid").get<int>(), 0) << server.dump(2);
        // Named by the program it ran, not by the shell it was a copy of before its exec: its
        // command line, or its name alone where it was read only once the process had ended.
        const std::string command = server.at("served_by").at("command").get<std::string>();
        EXPECT_EQ(fs::path(command.substr(0, command.find(' '))).filename(), "fake_server") << server.dump(2);
    }
    if (c.exits) {
        EXPECT_EQ(server.at("end"), "exited") << server.dump(2);
        EXPECT_EQ(server.at("exit_status"), 0) << server.dump(2);
        EXPECT_FALSE(server.at("needed_kill").get<bool>()) << server.dump(2);
        EXPECT_FALSE(server.at("stopped").get<bool>()) << server.dump(2);
        EXPECT_FALSE(server.contains("answer_to_term")) << server.dump(2);
        ASSERT_TRUE(server.contains("after_last_client_s")) << server.dump(2);
        EXPECT_GE(server.at("after_last_client_s").get<double>(), 0.0) << server.dump(2);
        EXPECT_NE(run.out.find("exited with status 0, "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(", by itself "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("server: exited 0, "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("SIGTERM"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("SIGKILL"), std::string::npos) << run.out;
    } else {
        EXPECT_EQ(server.at("end"), "running") << server.dump(2);
        EXPECT_TRUE(server.at("needed_kill").get<bool>()) << server.dump(2);
        EXPECT_TRUE(server.at("stopped").get<bool>()) << server.dump(2);
        EXPECT_EQ(server.at("answer_to_term"), "needed SIGKILL: it was still running 5 s after SIGTERM")
            << server.dump(2);
        EXPECT_NE(run.out.find("still running when the clients had ended; loadrun sent it SIGTERM, and it "
                               "needed SIGKILL"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("server: needed SIGKILL, "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(", by itself "), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, ServerEndWithRareSamples,
    ::testing::Values(
        sampled_end_case{"foreground_exits", fake("--mode read --exit-when-done"), true, false, nullptr},
        sampled_end_case{"foreground_ignores_sigterm", fake("--mode read --ignore-term"), false, false,
                         nullptr},
        sampled_end_case{"daemon_exits", fake("--daemonize --mode read --exit-when-done"), true, true,
                         nullptr},
        sampled_end_case{"daemon_ignores_sigterm", fake("--daemonize --mode read --ignore-term"), false, true,
                         nullptr},
        sampled_end_case{"left_by_a_shell_exits",
                         shell_server(fake("--mode read --exit-when-done") + " & exit 0"), true, true,
                         nullptr},
        sampled_end_case{"left_by_a_shell_ignores_sigterm",
                         shell_server(fake("--mode read --ignore-term") + " & exit 0"), false, true, nullptr},
        // Followed by its process tree alone, without a cgroup.
        sampled_end_case{"daemon_exits_without_a_cgroup", fake("--daemonize --mode read --exit-when-done"),
                         true, true, "none"},
        sampled_end_case{"daemon_ignores_sigterm_without_a_cgroup",
                         fake("--daemonize --mode read --ignore-term"), false, true, "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loadrun, ServerThatIgnoresSigtermNeedsSigkillAndSaysSo) {
    loadrun_case run;
    run.run({"--server", fake("--mode read --ignore-term"), "--grace", "0.1"});
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.report.at("server").at("needed_kill").get<bool>());
    EXPECT_NE(run.out.find("needed SIGKILL"), std::string::npos) << run.out;
}

TEST(Loadrun, TheErrorLineOfALongStandardErrorIsShown) {
    loadrun_case run;
    std::string script = fake("--exit-when-done") +
                         "; echo 'RangeError: Map maximum size exceeded' >&2; i=0; "
                         "while [ $i -lt 30 ]; do echo \"    at frame $i\" >&2; "
                         "i=$((i+1)); done; exit 1";
    run.run({"--server", shell_server(script)});
    EXPECT_EQ(run.result.status, 1) << run.out;
    const std::string tail = run.report.at("server").at("stderr_tail");
    EXPECT_NE(tail.find("RangeError: Map maximum size exceeded"), std::string::npos) << tail;
    EXPECT_NE(tail.find("…"), std::string::npos) << tail;
    EXPECT_NE(tail.find("at frame 29"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("at frame 10\n"), std::string::npos) << tail;
    EXPECT_NE(run.out.find("RangeError"), std::string::npos) << run.out;
}

TEST(Loadrun, ServerResourcesAndWaitsAreMeasured) {
    loadrun_case run;
    run.run({"--server", fake("--mode read"), "--sample-interval", "0.05"});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& resources = run.report.at("server").at("resources");
    ASSERT_TRUE(resources.is_object()) << run.report.at("server").dump(2);
    EXPECT_GT(resources.at("max_rss_kb").get<long>(), 0);
    EXPECT_GE(resources.at("max_threads").get<int>(), 1);
    EXPECT_GE(resources.at("max_processes").get<int>(), 1);
    EXPECT_FALSE(resources.at("samples").empty());
    for (const auto& sample : resources.at("samples"))
        for (const char* key : {"t_s", "cpu_s", "rss_kb", "threads"})
            EXPECT_TRUE(sample.contains(key)) << key;
    // What the stand-ins sent is what the server received.
    EXPECT_GT(resources.at("bytes_received").get<std::uint64_t>(), 0U);
    for (const char* program : {"storeload", "fetchload"}) {
        const auto& c = run.client(program);
        EXPECT_GT(c.at("samples").get<int>(), 0) << program;
        EXPECT_TRUE(c.contains("waited_s"));
        EXPECT_TRUE(c.contains("unread_max_bytes"));
        EXPECT_TRUE(c.contains("unread_mean_bytes"));
    }
    EXPECT_NE(run.out.find("server CPU"), std::string::npos) << run.out;
}

TEST(Loadrun, TheServersTreeIsMeasuredWithItsChildren) {
    loadrun_case run;
    // 200 MiB held by the server, and 2 s of CPU burned by a child it forks and reaps before it
    // ends by itself, after its clients: the grace is only how long loadrun would wait for that.
    constexpr double BURN_S = 2.0;
    run.run({"--server", fake("--mode read --exit-when-done --hold-mb 200 --burn-child 2"), "--grace", "120"},
            240s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_EQ(run.report.at("server").at("end"), "exited") << run.out;
    const auto& resources = run.report.at("server").at("resources");
    const double rss_mib = resources.at("max_rss_kb").get<double>() / 1024.0;
    EXPECT_GE(rss_mib, 200.0) << run.out;
    EXPECT_LE(rss_mib, 220.0 + 20.0) << run.out;  // the hold, 10 %, and the server's own few MiB
    // The burn is the child's own CPU clock, whatever the load; what the server itself spends on
    // reading the stand-ins and writing its memory grows with the load, but stays far below the
    // burn that counting the child twice would add.
    const double cpu = resources.at("cpu_s").get<double>();
    EXPECT_GE(cpu, BURN_S * 0.9) << run.out;
    EXPECT_LT(cpu, BURN_S * 2) << run.out;
    EXPECT_EQ(resources.at("max_processes"), 2) << run.out;
}

TEST(Loadrun, AServerThatKeepsUpKeepsNobodyWaiting) {
    loadrun_case run;
    run.run({"--server", fake("--mode read"), "--grace", "0.1"});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // A sample or two at most, or on a busy machine, where the server is not always given a
    // processor the moment bytes come and the run takes longer, a small part of it (a slow reader
    // keeps a client waiting for most of its run).
    for (const char* program : {"storeload", "fetchload"}) {
        const auto& c = run.client(program);
        EXPECT_LT(c.at("waited_s").get<double>(), std::max(0.3, 0.25 * c.at("wall_s").get<double>()))
            << program << run.out;
    }
}

TEST(Loadrun, SetUpErrorsAreSaidOnStandardErrorToo) {
    loadrun_case run;
    run.run({"--server", fake("--mode never-listen"), "--connect-timeout", "0.5"});
    EXPECT_EQ(run.result.status, 2) << run.out;
    EXPECT_NE(run.err.find("loadrun: server: nothing listens in"), std::string::npos) << run.err;
}

TEST(Loadrun, ASlowReaderKeepsTheClientWaiting) {
    loadrun_case run;
    run.run({"--server", fake("--mode read --rate 0.5")}, 120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& store = run.client("storeload");
    // 3.3 MB at 0.5 MB/s: most of the store client's time goes in waiting on the server, even
    // where load stretches the stand-in's own pauses to seconds.
    EXPECT_GT(store.at("waited_s").get<double>(), 0.5 * store.at("wall_s").get<double>()) << run.out;
    EXPECT_GT(store.at("unread_max_bytes").get<std::uint64_t>(), 50'000U) << run.out;
    EXPECT_NE(run.out.find("on the server"), std::string::npos) << run.out;
}

TEST(Loadrun, ChecksHoldBreakOrAreRefused) {
    {
        loadrun_case run;
        run.run({"--check", "store.wall_s < 600", "--check", "server.max_rss_mb<100000"});
        EXPECT_EQ(run.result.status, 0) << run.out;
        ASSERT_EQ(run.report.at("checks").size(), 2U);
        for (const auto& c : run.report.at("checks")) EXPECT_TRUE(c.at("passed").get<bool>()) << c.dump();
        EXPECT_NE(run.out.find("✓"), std::string::npos) << run.out;
    }
    {
        loadrun_case run;
        run.run({"--check", "store.wall_s < 0.000001"});
        EXPECT_EQ(run.result.status, 3) << run.out;
        EXPECT_FALSE(run.report.at("checks").at(0).at("passed").get<bool>());
        EXPECT_NE(run.out.find("✗"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("(status 3)"), std::string::npos) << run.out;
    }
    for (const char* bad : {"store.speed < 1", "store.wall_s = 3", "store.wall_ratio < 2"}) {
        loadrun_case run;
        // Refused before anything runs: the server never starts.
        const fs::path started = run.scratch / "started.log";
        run.run({"--check", bad, "--server",
                 shell_server("touch " + started.string() + "; exec " + fake("--mode read"))});
        EXPECT_EQ(run.result.status, 2) << bad << run.err;
        EXPECT_FALSE(fs::exists(started)) << bad;
        EXPECT_NE(run.err.find("--check"), std::string::npos) << run.err;
    }
}

TEST(Loadrun, ThreeServersSideBySide) {
    loadrun_case run;
    run.run({"--server", fake("--mode read"), "--vs", fake("--mode read --rate 2"), "--vs",
             fake("--mode read"), "--grace", "0.1"},
            120s, STANDIN_DIR, "0");
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& summary = run.report.at("summary");
    ASSERT_EQ(summary.size(), 3U);
    EXPECT_EQ(summary[0].at("name"), "server");
    EXPECT_EQ(summary[1].at("name"), "vs");
    EXPECT_EQ(summary[2].at("name"), "vs2");
    EXPECT_GT(summary[1].at("store").at("ratio").at("median").get<double>(), 1.2) << run.out;
    EXPECT_NE(run.out.find("vs2"), std::string::npos) << run.out;
}

TEST(Loadrun, AStoppedWarmUpNeverPasses) {
    loadrun_case run;
    run.run({"--runs", "2", "--warmup", "1", "--timeout", "0.5"});
    EXPECT_EQ(run.result.status, 1) << run.out;
    EXPECT_NE(run.out.find("stopped by --timeout"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(status 1)"), std::string::npos) << run.out;
    EXPECT_EQ(run.report.at("status"), 1);
}

TEST(Loadrun, StoppedDuringSetUpSaysTheStatusItExitsWith) {
    loadrun_case run;
    run.run({"--server", fake("--mode never-listen"), "--baseline", "--timeout", "0.5"});
    EXPECT_EQ(run.result.status, 1) << run.out;
    EXPECT_NE(run.out.find("stopped by --timeout"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(status 1)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("status 2"), std::string::npos) << run.out;
}

TEST(Loadrun, OutputsThatCannotBeWrittenFail) {
    for (const char* option : {"--json", "--csv", "--export-markdown"}) {
        loadrun_case run;
        process loadrun(LOADRUN, run.scratch.path(), "loadrun",
                        run.options({"--bin", STANDIN_DIR, option, "/dev/full"}));
        const exit_result result = loadrun.wait(60s);
        EXPECT_EQ(result.status, 1) << option << loadrun.stdout_text() << loadrun.stderr_text();
        EXPECT_NE(loadrun.stderr_text().find("/dev/full"), std::string::npos) << loadrun.stderr_text();
        run.expect_nothing_left();
    }
    {
        loadrun_case run;
        process loadrun("/bin/sh", run.scratch.path(), "loadrun",
                        run.options({"-c", "exec " + LOADRUN + " --bin " + STANDIN_DIR + " > /dev/full"}));
        const exit_result result = loadrun.wait(60s);
        EXPECT_EQ(result.status, 1) << loadrun.stderr_text();
        EXPECT_NE(loadrun.stderr_text().find("standard output"), std::string::npos) << loadrun.stderr_text();
    }
}

TEST(Loadrun, AUsageErrorLeavesExistingReportsAlone) {
    loadrun_case run;
    const fs::path report = run.scratch / "report.json";
    const fs::path markdown = run.scratch / "tables.md";
    {
        std::ofstream(report) << "{\"kept\": true}\n";
        std::ofstream(markdown) << "| kept |\n";
    }
    // A usage error found only after both outputs were named, and a plot that cannot be drawn.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", report.string(), "--export-markdown", markdown.string(),
                                   "--pairs", "0"},
          std::vector<std::string>{"--json", report.string(), "--export-markdown", markdown.string(),
                                   "--plot", "/no/such/dir/p.png"},
          std::vector<std::string>{"--json", report.string(), "--export-markdown", markdown.string(),
                                   "--html", "/no/such/dir/page.html"}}) {
        process loadrun(LOADRUN, run.scratch.path(), "loadrun", run.options(args));
        const exit_result result = loadrun.wait(30s);
        EXPECT_EQ(result.status, 2) << loadrun.stderr_text();
        EXPECT_EQ(testsupport::read_file(report), "{\"kept\": true}\n");
        EXPECT_EQ(testsupport::read_file(markdown), "| kept |\n");
    }
    run.expect_nothing_left();
}

TEST(Loadrun, APlotProblemIsFoundBeforeTheRun) {
    loadrun_case run;
    // Found before anything runs: the server never starts.
    const fs::path started = run.scratch / "started.log";
    process loadrun(
        LOADRUN, run.scratch.path(), "loadrun",
        run.options({"--bin", STANDIN_DIR, "--plot", "/no/such/dir/p.png", "--server",
                     shell_server("touch " + started.string() + "; exec " + fake("--mode read"))}));
    const exit_result result = loadrun.wait(30s);
    EXPECT_EQ(result.status, 2) << loadrun.stderr_text();
    EXPECT_FALSE(fs::exists(started));
    EXPECT_NE(loadrun.stderr_text().find("/no/such/dir"), std::string::npos) << loadrun.stderr_text();
}

TEST(Loadrun, ALongServerCommandReachesTheReportAndThePlot) {
    loadrun_case run;
    const std::string padding(700, 'x');
    const fs::path png = run.scratch / "long.png";
    run.run({"--server", shell_server(fake("--mode read") + " # " + padding), "--plot", png.string(),
             "--grace", "0.1"});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(padding), std::string::npos);
    EXPECT_EQ(testsupport::read_file(png).substr(1, 3), "PNG");
}

TEST(Loadrun, TheServerGetsOnlyItsStandardDescriptors) {
    loadrun_case run;
    // loadrun itself starts with descriptor 7 open, and writes a JSON report.
    const std::string check =
        "for fd in 3 4 5 6 7 8 9 10 11 12; do [ -e /proc/$$/fd/$fd ] && { echo \"fd $fd open\" >&2; exit 9; "
        "}; "
        "done; exec " +
        fake("--exit-when-done");
    const std::string command = "exec 7>> " + (run.scratch / "given").string() + "; exec " + LOADRUN +
                                " --bin " + STANDIN_DIR + " --json " + run.json.string() + " --server " +
                                quoted(shell_server(check));
    process loadrun("/bin/sh", run.scratch.path(), "loadrun", run.options({"-c", command}));
    const exit_result result = loadrun.wait(60s);
    EXPECT_EQ(result.status, 0) << loadrun.stdout_text() << loadrun.stderr_text();
    run.expect_nothing_left();
}

TEST(Loadrun, LoadcheckAsTheServerEndsSoonWhenNoClientCanComeAndReportsClean) {
    loadrun_case run;
    // A loadcheck given as a command is judged like loadcheck: it ends by itself once its
    // clients are through, and its report says it found nothing.
    run.run({"--server", STANDIN_DIR + "/loadcheck"});
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_EQ(run.report.at("server").at("end"), "exited") << run.out;
    EXPECT_EQ(run.report.at("server").at("exit_status"), 0) << run.out;
}

TEST(Loadrun, LoadcheckDoesNotKeepTheRunWaitingForClientsThatFailed) {
    loadrun_case run;
    // Clients that fail at once, beside the real loadcheck.
    const fs::path bin = run.scratch / "given";
    fs::create_directory(bin);
    fs::create_symlink(fs::path(STANDIN_DIR) / "loadcheck", bin / "loadcheck");
    for (const char* program : {"storeload", "fetchload"}) {
        std::ofstream(bin / program) << "#!/bin/sh\necho 'socket: Too many open files' >&2\nexit 1\n";
        fs::permissions(bin / program, fs::perms::owner_all);
    }
    // Waiting for the report of a loadcheck whose clients never came would take a minute: the
    // test's limit is well below that, and far above what ending the run at once takes.
    run.run({}, 45s, bin.string());
    ASSERT_FALSE(run.result.timed_out) << run.out << run.err;
    EXPECT_EQ(run.result.status, 1) << run.out;
    EXPECT_EQ(run.client("storeload").at("end"), "failed");
}

TEST(Loadrun, TheTablesOfABaselineOrOfOneRoundCanBeExported) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--server", fake("--exit-when-done"), "--baseline"},
          std::vector<std::string>{"--runs", "1"}}) {
        loadrun_case run;
        const fs::path markdown = run.scratch / "tables.md";
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"--export-markdown", markdown.string()});
        run.run(args);
        EXPECT_EQ(run.result.status, 0) << run.out << run.err;
        const std::string tables = testsupport::read_file(markdown);
        EXPECT_NE(tables.find("### store (storeload), 1 round\n"), std::string::npos) << tables;
    }
}

TEST(Loadrun, RoundsOfLoadcheckAloneSayWhatLoadcheckFound) {
    loadrun_case run;
    run.run({"--runs", "2"});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("alternating"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("loadcheck loadcheck"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("round 1, loadcheck: no findings; store "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("round 2, loadcheck: no findings; store "), std::string::npos) << run.out;
    for (const auto& round : run.report.at("rounds"))
        EXPECT_TRUE(round.at("servers")[0].contains("loadcheck")) << round.dump();
}

TEST(Loadrun, RoundsAgainstADirectorySayThatTheServerMustBeStartedAgain) {
    loadrun_case run;
    const fs::path dir = run.scratch / "given";
    fs::create_directory(dir);
    // loadcheck ends after one run, so the second round finds nothing listening.
    process server(STANDIN_DIR + "/loadcheck", dir, "server", testsupport::with_args({}));
    ASSERT_TRUE(testsupport::wait_for_socket(dir / "server_get_socket", 20s));
    // loadcheck may still be on its way out when loadrun ends: it is waited for before anything
    // left is looked for.
    std::vector<std::string> args{"--dir", dir.string(), "--runs",    "2",      "--connect-timeout",
                                  "1",     "--bin",      STANDIN_DIR, "--json", run.json.string()};
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", run.options(args));
    const exit_result result = loadrun.wait(60s);
    const std::string out = loadrun.stdout_text();
    server.wait(10s);
    EXPECT_EQ(result.status, 2) << out << loadrun.stderr_text();
    EXPECT_NE(out.find("must be started again before each round"), std::string::npos) << out;
    run.expect_nothing_left();
}

}  // namespace
