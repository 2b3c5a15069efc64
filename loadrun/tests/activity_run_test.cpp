// What loadrun tells of a server's threads while its clients waited, over real processes: small
// servers that are slow in one way each (they sleep, burn CPU, wait on a lock, fsync every chunk)
// show that activity first among the busy ones and fire its hint; loadcheck, which keeps up, fires
// none. The stand-in clients send enough for a few seconds of waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

const std::string SLOW_SERVER = SLOW_SERVER_BIN;

// The largest activity that is not idle.
std::string first_busy(const nlohmann::json& activity) {
    for (const auto& a : activity)
        if (a.at("what") != "idle") return a.at("what");
    return "";
}

double busy_share(const nlohmann::json& activity, const std::set<std::string>& names) {
    double busy = 0, mine = 0;
    for (const auto& a : activity) {
        if (a.at("what") == "idle") continue;
        busy += a.at("share").get<double>();
        if (names.contains(a.at("what").get<std::string>())) mine += a.at("share").get<double>();
    }
    return busy > 0 ? mine / busy : 0;
}

std::set<std::string> hint_ids(const nlohmann::json& report) {
    std::set<std::string> ids;
    for (const auto& h : report.at("hints")) {
        EXPECT_FALSE(h.at("text").get<std::string>().empty());
        EXPECT_FALSE(h.at("figures").empty());
        ids.insert(h.at("id"));
    }
    return ids;
}

struct slow_case {
    const char* name;
    std::string args;
    std::set<std::string> first;  // what may come first among the busy activities
    const char* hint;
    const char* pause_us = "500";  // the stand-ins' pause after each batch
    const char* cycles = "20";     // and their cycles a percent
};

void PrintTo(const slow_case& c, std::ostream* out) { *out << c.name; }

class SlowServer : public ::testing::TestWithParam<slow_case> {};

TEST_P(SlowServer, ShowsItsActivityFirstAndFiresItsHint) {
    const slow_case& c = GetParam();
    // A thread that an fsync has just woken is in state R until a processor is free: on a machine
    // busy with other work its run-queue waits can outweigh the flushes of one short run. Such a
    // run is made again, up to three in all; the other servers' activities do not depend on it.
    const int attempts = c.hint == std::string("waits_on_disk") ? 3 : 1;
    std::unique_ptr<loadrun_case> kept;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        kept = std::make_unique<loadrun_case>();
        kept->run_long({"--server", SLOW_SERVER + " " + c.args}, c.pause_us, c.cycles);
        if (!kept->report.is_object() || attempt == attempts) break;
        const auto& activity = kept->report.at("server").at("activity_while_waiting");
        if (c.first.contains(first_busy(activity)) && busy_share(activity, c.first) >= 0.5) break;
    }
    loadrun_case& run = *kept;
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& server = run.report.at("server");
    const auto& activity = server.at("activity_while_waiting");
    const int waiting = server.at("activity").at("waiting_samples");
    if (c.hint == std::string("waits_on_disk") && waiting < 3)
        GTEST_SKIP() << "this disk syncs faster than the stand-ins send: the clients never waited";
    ASSERT_GE(waiting, 3) << run.out;
    double sum = 0;
    for (const auto& a : activity) sum += a.at("share").get<double>();
    EXPECT_NEAR(sum, 1.0, 1e-9) << activity;
    // A thread that a flush has just woken is in state R until it gets a processor, and how long
    // that takes depends on the machine and the disk, not on the server: for the flushing server
    // what matters is that the disk leads what its threads were blocked in and that the hint fires.
    if (c.hint == std::string("waits_on_disk") && first_busy(activity) == "running") {
        // Woken by its flushes, then kept from a processor most of the time it could have run:
        // on a machine that busy the run says more of the machine than of the disk.
        const double cpu_wait = server.at("activity").value("running_waiting_for_cpu", 0.0);
        if (cpu_wait >= 0.5)
            GTEST_SKIP() << "the machine kept the flushing threads from a processor " << 100 * cpu_wait
                         << " % of their runnable time: too busy to tell the disk's waits here";
        std::string first_wait;
        for (const auto& a : activity)
            if (a.at("what") != "idle" && a.at("what") != "running") {
                first_wait = a.at("what");
                break;
            }
        EXPECT_TRUE(c.first.contains(first_wait)) << activity;
        EXPECT_TRUE(hint_ids(run.report).contains(c.hint)) << run.report.at("hints") << "\n" << run.out;
        return;
    }
    EXPECT_TRUE(c.first.contains(first_busy(activity))) << activity << "\n" << run.out;
    EXPECT_GE(busy_share(activity, c.first), 0.5) << activity;
    EXPECT_TRUE(hint_ids(run.report).contains(c.hint)) << run.report.at("hints") << "\n" << run.out;
    EXPECT_NE(run.out.find("while its clients waited ("), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string("[") + c.hint + "]"), std::string::npos) << run.out;
    EXPECT_GT(server.at("activity").at("voluntary_switches").get<double>(), 0) << server.at("activity");
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, SlowServer,
    ::testing::Values(slow_case{"sleeps",
                                "--how sleep --ms 10",
                                {"clock_nanosleep", "nanosleep"},
                                "sleeps_while_data_waits"},
                      slow_case{"burns_cpu", "--how burn --ms 10", {"running"}, "cpu_bound"},
                      slow_case{"waits_on_a_lock", "--how lock", {"futex"}, "threads_wait_on_each_other"},
                      // Clients that pause longer, and a flush for every KiB, so that they wait on the
                      // flushes most of the run and leave the processors to them.
                      slow_case{"fsyncs_every_chunk",
                                "--how fsync --chunk 1024",
                                {"fsync", "fdatasync", "disk"},
                                "waits_on_disk",
                                "2000",
                                "10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loadrun, AServerThatKeepsUpFiresNoHint) {
    loadrun_case run;
    run.run_long({"--check", "server.activity.futex < 1", "--check", "server.activity.running >= 0"});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // On a machine busy enough that even this server kept its clients waiting (its threads in
    // disk waits while other builds page), what the hints then say is true of that run: the case
    // is about a server that kept up.
    double most_blocked = 0;
    for (const auto& c : run.report.at("clients"))
        if (c.at("samples").get<int>() > 0)
            most_blocked =
                std::max(most_blocked, c.at("waited_samples").get<double>() / c.at("samples").get<int>());
    if (most_blocked >= 0.10 && run.report.at("server").at("activity").at("waiting_samples").get<int>() >= 3)
        GTEST_SKIP() << "the server did not keep up here: a client was blocked in " << 100 * most_blocked
                     << " % of its samples";
    EXPECT_EQ(run.report.at("hints"), nlohmann::json::array()) << run.out;
    EXPECT_EQ(run.out.find("\nhints\n"), std::string::npos) << run.out;
    // Its activity was sampled all the same, and the checks read it.
    EXPECT_GT(run.report.at("server").at("activity").at("samples").get<int>(), 0);
    for (const auto& c : run.report.at("checks")) EXPECT_TRUE(c.at("passed").get<bool>()) << c;
}

TEST(Loadrun, TheActivityReachesTheCsvAndTheChecks) {
    loadrun_case run;
    const fs::path csv = run.scratch / "run.csv";
    run.run_long({"--server", SLOW_SERVER + " --how sleep --ms 10", "--csv", csv.string(), "--check",
                  "server.activity.clock_nanosleep > 0.2", "--check", "server.activity.running > 0.9"});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 3) << run.out << run.err;  // the second check does not hold
    const auto& checks = run.report.at("checks");
    ASSERT_EQ(checks.size(), 2U);
    EXPECT_TRUE(checks[0].at("passed").get<bool>()) << checks;
    EXPECT_FALSE(checks[1].at("passed").get<bool>()) << checks;
    std::ifstream in(csv);
    std::string line, header;
    std::getline(in, header);
    EXPECT_NE(header.find(",unread_bytes,share,"), std::string::npos) << header;
    bool asleep = false;
    while (std::getline(in, line))
        if (line.starts_with("activity,") && line.find("\"clock_nanosleep\"") != std::string::npos)
            asleep = true;
    EXPECT_TRUE(asleep);

    // A saved report read back gives the same activity and hints.
    const fs::path again = run.scratch / "again.json";
    const auto from = render_from(run, {"--from", run.json.string(), "--json", again.string()});
    ASSERT_EQ(from.result.status, run.result.status) << from.out << from.err;  // its failed check again
    const auto reread = read_json(again);
    EXPECT_EQ(reread.at("server").at("activity_while_waiting"),
              run.report.at("server").at("activity_while_waiting"));
    EXPECT_EQ(reread.at("server").at("activity"), run.report.at("server").at("activity"));
    EXPECT_EQ(reread.at("hints"), run.report.at("hints"));
    EXPECT_NE(from.out.find("[sleeps_while_data_waits]"), std::string::npos) << from.out;
}

// With rounds, the plot has a stacked bar of the activity for every round of the server.
TEST(Loadrun, TheRoundsPlotHasABarOfTheActivityForEveryRound) {
    loadrun_case run;
    const fs::path svg = run.scratch / "rounds.svg";
    run.run_long({"--server", SLOW_SERVER + " --how sleep --ms 10", "--runs", "2", "--plot", svg.string()});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const std::string image = testsupport::read_file(svg);
    EXPECT_NE(image.find("What the server's threads did while its clients waited, every round"),
              std::string::npos);
    for (const char* bar : {"server, round 1", "server, round 2"})
        EXPECT_NE(image.find(bar), std::string::npos) << bar;
    EXPECT_NE(image.find("clock_nanosleep"), std::string::npos);
}

// A server of thousands of idle threads beside the two that read: every sample reads them all,
// which can take longer than a short interval. The line while its clients waited says what its
// threads did, and the report says whether the samples kept their interval, with what they read.
TEST(Loadrun, ThousandsOfIdleThreadsLeaveNoLineEmptyAndThePaceIsSaid) {
    loadrun_case run;
    run.run_long(
        {"--server", SLOW_SERVER + " --how sleep --ms 10 --idle-threads 3000", "--sample-interval", "0.01"});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& activity = run.report.at("server").at("activity");
    EXPECT_GE(activity.at("most_threads_read").get<int>(), 3000);
    EXPECT_DOUBLE_EQ(activity.at("sample_interval_s").get<double>(), 0.01);
    const double kept = activity.at("kept_interval_s").get<double>();
    EXPECT_GT(kept, 0);
    const std::string lead = "  while its clients waited (";
    const auto at = run.out.find(lead);
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
    const auto words = line.find("): ");
    ASSERT_NE(words, std::string::npos) << line;
    EXPECT_GT(line.size(), words + 3) << line;
    // Said exactly when the samples came much further apart than asked, as this machine had it.
    const bool stretched = kept >= 1.5 * 0.01;
    EXPECT_EQ(run.out.find("not every 0.01 s as asked: a sample read up to ") != std::string::npos, stretched)
        << run.out;
}

// A server that reads its connections with read() and ends right after their last byte, sampled
// less often than the run lasts, so that no sample comes after its reads: the calls the kernel
// counted for it run to its end, read from the ended process before loadrun reaps it. Whether
// loadrun reaps the server itself, its shell reaps it, or loadrun reaps it as an orphan.
struct ended_reader_case {
    const char* name;
    std::string server;
};

void PrintTo(const ended_reader_case& c, std::ostream* out) { *out << c.name; }

class EndedReader : public ::testing::TestWithParam<ended_reader_case> {};

TEST_P(EndedReader, ItsConnectionReadsAreCountedToItsEnd) {
    loadrun_case run;
    run.run({"--server", GetParam().server, "--sample-interval", "10"});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& server = run.report.at("server");
    const auto received = server.at("resources").at("bytes_received").get<std::uint64_t>();
    ASSERT_GE(received, 1'000'000U);  // enough for the reads per MB
    const auto& calls = server.at("activity").at("system_calls");
    ASSERT_TRUE(calls.is_object()) << server.at("activity").dump(2);
    const auto read_bytes = calls.at("read_bytes").get<std::uint64_t>();
    const auto listening = calls.at("listening_read_bytes").get<std::uint64_t>();
    ASSERT_GE(read_bytes, listening);
    // The kernel counts every byte read() handed the server: all the clients sent is there, with
    // little else once it listened; a member counted twice would double it.
    EXPECT_GE(read_bytes - listening, received);
    EXPECT_LT(read_bytes - listening, 2 * received);
    EXPECT_EQ(run.out.find("reads of the connections are not counted"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" reads ("), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, EndedReader,
    ::testing::Values(ended_reader_case{"reaped_by_loadrun", FAKE_SERVER + " --mode read --exit-when-done"},
                      ended_reader_case{"reaped_by_its_shell",
                                        "sh -c '" + FAKE_SERVER + " --mode read --exit-when-done; exit 0'"},
                      ended_reader_case{"adopted_by_loadrun",
                                        FAKE_SERVER + " --daemonize --mode read --exit-when-done"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
