// Verdicts that must hold, over real processes: a client has finished only once the server read
// what it sent; every process of the server's tree is judged, the one that served decides; no
// wait of loadrun's lasts for ever; the samples follow the interval asked for; a flood's figures
// are the sender's own and leave nothing in the user's directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/records.hpp"
#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string fake(const std::string& args) { return FAKE_SERVER + " " + args; }

// What the store stand-in sends: 100 whole percents of 10 cycles (loadrun_case's setting), a
// batch a cycle.
constexpr std::uint64_t STANDIN_STORE_BYTES = std::uint64_t{100} * 10 * PUT_BATCH_BYTES;
constexpr std::uint64_t LEFT_UNREAD = 150'000;

struct unread_case {
    const char* name;
    int pairs;
};

class UnreadAtTheEnd : public ::testing::TestWithParam<unread_case> {};

// The server reads all of the store stream but its last 150,000 bytes and ignores SIGTERM: the
// clients' last writes returned, yet the run does not pass.
TEST_P(UnreadAtTheEnd, FailsTheRunAndSaysWhichStreamAndHowMuch) {
    const unread_case& c = GetParam();
    loadrun_case run;
    const std::string server =
        fake("--mode stall --bytes " + std::to_string(STANDIN_STORE_BYTES - LEFT_UNREAD) + " --ignore-term");
    run.run(
        {"--server", server, "--pairs", std::to_string(c.pairs), "--grace", "0.2", "--stall-timeout", "2"},
        120s);
    ASSERT_FALSE(run.result.timed_out) << run.out << run.err;
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    EXPECT_EQ(run.report.at("status"), 1);
    for (const auto& client : run.report.at("clients")) {
        EXPECT_EQ(client.at("end"), "finished") << client.dump();
        const bool store = client.at("stream") == "store";
        EXPECT_EQ(client.at("unread_at_end_bytes").get<std::uint64_t>(), store ? LEFT_UNREAD : 0U)
            << client.dump();
    }
    EXPECT_NE(run.out.find("the server never read the last 150,000 bytes of the store stream"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("result: every client finished"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("lookup stream"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Loadrun, UnreadAtTheEnd,
                         ::testing::Values(unread_case{"one_pair", 1}, unread_case{"two_pairs", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A saved report read back with --from keeps those verdicts: the bytes never read, the crashes
// of the tree's members and who served in the background, with the same status and words.
TEST(Loadrun, TheVerdictsComeBackFromTheJson) {
    const std::string member_crash = fake("--mode read --spawn-child child.pid") +
                                     " & while [ ! -s child.pid ]; do sleep 0.02; done; "
                                     "kill -ABRT $(cat child.pid); wait";
    for (const std::string& server :
         {fake("--mode stall --bytes " + std::to_string(STANDIN_STORE_BYTES - LEFT_UNREAD)),
          fake("--daemonize --exit-when-done --end-by-abort"), "sh -c " + shell_quoted(member_crash)}) {
        loadrun_case run;
        run.run({"--server", server, "--grace", "0.5", "--stall-timeout", "2"}, 120s);
        ASSERT_FALSE(run.result.timed_out) << run.out << run.err;
        const fs::path again = run.scratch / "again.json";
        // Named as it ran: a report alone is otherwise named by its file.
        const auto from =
            render_from(run, {"--from", "server=" + run.json.string(), "--json", again.string()});
        ASSERT_EQ(from.result.status, run.result.status) << server << from.err;
        EXPECT_EQ(from.out, run.out) << server;
        EXPECT_EQ(read_json(again), run.report) << server;
    }
}

// A slow reader still has bytes to read when its clients end: it is given the time it keeps
// reading for, past the grace, and it read everything.
TEST(Loadrun, AServerStillReadingAfterItsClientsIsWaitedFor) {
    loadrun_case run;
    run.run({"--server", fake("--mode read --rate 0.5"), "--grace", "0.05"}, 120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    for (const char* program : {"storeload", "fetchload"})
        EXPECT_EQ(run.client(program).at("unread_at_end_bytes"), 0) << run.out;
}

// A server that goes to the background at once (its first process exits 0) and whose daemon
// dies by SIGABRT after the clients: the daemon's end decides, told once.
TEST(Loadrun, ABackgroundServerIsJudgedByTheProcessThatServed) {
    loadrun_case run;
    run.run({"--server", fake("--daemonize --exit-when-done --end-by-abort"), "--grace", "2"});
    ASSERT_FALSE(run.result.timed_out) << run.out << run.err;
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    const auto& server = run.report.at("server");
    EXPECT_TRUE(server.at("went_background").get<bool>()) << server.dump(2);
    EXPECT_TRUE(server.at("failed").get<bool>()) << server.dump(2);
    EXPECT_EQ(server.at("signal"), SIGABRT) << server.dump(2);
    EXPECT_NE(server.at("failure").get<std::string>().find("SIGABRT"), std::string::npos) << server.dump(2);
    ASSERT_TRUE(server.contains("after_last_client_s")) << server.dump(2);
    EXPECT_GE(server.at("after_last_client_s").get<double>(), 0.0);
    ASSERT_EQ(server.at("crashes").size(), 1U) << server.dump(2);
    EXPECT_EQ(server.at("crashes")[0].at("signal"), SIGABRT);
    EXPECT_NE(run.out.find("SIGABRT"), std::string::npos) << run.out;
    // One account of the server's end: no word of the first process's exit beside the daemon's.
    EXPECT_EQ(run.out.find("exited with status 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("result: the server failed"), std::string::npos) << run.out;
}

// One member of the tree dies by SIGABRT while another keeps serving: it is listed, with its pid,
// command and signal, and the run is judged by the process that served. (SIGABRT rather than
// SIGSEGV: the sanitizers of a sanitized build catch the latter and exit instead.)
TEST(Loadrun, AMemberThatDiesByASignalIsListed) {
    loadrun_case run;
    const std::string script = fake("--mode read --spawn-child child.pid") +
                               " & while [ ! -s child.pid ]; do sleep 0.02; done; "
                               "kill -ABRT $(cat child.pid); wait";
    run.run({"--server", "sh -c " + shell_quoted(script), "--grace", "0.5", "--sample-interval", "0.02"});
    ASSERT_FALSE(run.result.timed_out) << run.out << run.err;
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& crashes = run.report.at("server").at("crashes");
    ASSERT_EQ(crashes.size(), 1U) << run.report.at("server").dump(2);
    EXPECT_EQ(crashes[0].at("signal"), SIGABRT);
    EXPECT_GT(crashes[0].at("pid").get<int>(), 0);
    EXPECT_NE(crashes[0].at("command").get<std::string>().find("fake_server"), std::string::npos)
        << crashes[0].dump();
    EXPECT_TRUE(crashes[0].contains("at_s"));
    EXPECT_NE(run.out.find("SIGABRT"), std::string::npos) << run.out;
}

struct unsignallable_case {
    const char* name;
    // The server's command, with PID_FILE where the pid of the process that is protected goes.
    std::string script;
};

class Unsignallable : public ::testing::TestWithParam<unsignallable_case> {};

// loadrun with a kill() that says EPERM for the pid the server writes to the case's PID_FILE; its
// end, what it said, its JSON, and that pid.
// NOLINTNEXTLINE(bugprone-exception-escape): the test ends on any throw, which is what it wants.
struct unsignallable_run {
    exit_result result;
    std::string out, err;
    nlohmann::json report;
    pid_t protected_pid = 0;
};

unsignallable_run run_with_one_unsignallable(const loadrun_case& run, std::string script,
                                             const std::string& cgroup) {
    fs::create_directory(run.scratch / "given");
    const fs::path pid_file = run.scratch / "given" / "unkillable.pid";
    script.replace(script.find("PID_FILE"), 8, shell_quoted(pid_file.string()));
    std::vector<std::string> args{
        "--server",       "sh -c " + shell_quoted(script), "--grace", "0.2", "--bin", STANDIN_DIR, "--json",
        run.json.string()};
    spawn_options options = run.options(args);
    options.env.emplace_back("LD_PRELOAD", INTERPOSE_LIBRARY);
    options.env.emplace_back("LOADGEN_KILL_EPERM_PIDFILE", pid_file.string());
    // The sanitizer runtime of a sanitized loadrun would otherwise refuse to start after it.
    options.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
    options.env.emplace_back("LOADRUN_CGROUP", cgroup);
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", options);
    unsignallable_run r;
    r.result = loadrun.wait(60s);
    r.out = loadrun.stdout_text();
    r.err = loadrun.stderr_text();
    std::ifstream(pid_file) >> r.protected_pid;
    if (fs::exists(run.json)) r.report = read_json(run.json);
    return r;
}

// A process of the server that loadrun may not signal (another user's, behind sudo; here a kill()
// that says EPERM for it) is said, and loadrun does not wait for it for ever; without a cgroup,
// which would end it (below), it is left running.
TEST_P(Unsignallable, IsSaidAndNotWaitedFor) {
    loadrun_case run;
    const unsignallable_run r = run_with_one_unsignallable(run, GetParam().script, "none");
    const std::string& out = r.out;
    const pid_t unkillable = r.protected_pid;
    // The process is only protected from loadrun: the test ends it.
    if (unkillable > 0) ::kill(unkillable, SIGKILL);
    ASSERT_FALSE(r.result.timed_out) << out << r.err;
    EXPECT_EQ(r.result.status, 0) << out << r.err;
    const auto& report = r.report;
    const auto& left = report.at("server").at("left_running");
    ASSERT_EQ(left.size(), 1U) << report.at("server").dump(2);
    EXPECT_EQ(left[0].at("pid"), unkillable);
    EXPECT_NE(out.find("could not be signalled"), std::string::npos) << out;
    for (int i = 0; i < 100 && !processes_under(run.scratch.path()).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    run.expect_nothing_left();
}

// The same process in the server's cgroup: the cgroup ends it, whoever it belongs to, and the
// report says it was killed at the end rather than left running.
TEST_P(Unsignallable, IsEndedByTheCgroup) {
    loadrun_case run;
    const unsignallable_run r = run_with_one_unsignallable(run, GetParam().script, "");
    const pid_t unkillable = r.protected_pid;
    ASSERT_FALSE(r.result.timed_out) << r.out << r.err;
    ASSERT_TRUE(r.report.is_object()) << r.out << r.err;
    const auto& server = r.report.at("server");
    if (server.value("held_by", std::string()) == "process tree") {
        if (unkillable > 0) ::kill(unkillable, SIGKILL);
        GTEST_SKIP() << "no cgroup: " << server.value("no_cgroup_reason", std::string());
    }
    EXPECT_EQ(r.result.status, 0) << r.out << r.err;
    EXPECT_EQ(server.at("left_running").size(), 0U) << server.dump(2);
    bool killed = false;
    for (const auto& m : server.at("killed_at_end")) killed = killed || m.at("pid") == unkillable;
    EXPECT_TRUE(killed) << server.dump(2);
    // Looked at once loadrun has ended: it is gone, or a zombie of nobody's waiting for init.
    std::ifstream stat("/proc/" + std::to_string(unkillable) + "/stat");
    std::string line;
    std::getline(stat, line);
    EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos) << line;
    run.expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, Unsignallable,
    ::testing::Values(
        unsignallable_case{"a_member_in_a_session_of_its_own",
                           "setsid sleep 1000 < /dev/null > /dev/null 2>&1 & echo $! > PID_FILE; exec " +
                               fake("--mode read")},
        unsignallable_case{"the_first_process", "echo $$ > PID_FILE; exec " + fake("--mode read")}),
    [](const auto& info) { return std::string(info.param.name); });

// The samples follow a short interval rather than the loop's own step, also while nothing else
// wakes loadrun: here the server stops reading both streams early, the clients block and write
// no status line until they are stopped as stalled.
TEST(Loadrun, ShortSampleIntervalsAreHonoured) {
    loadrun_case run;
    run.run({"--server", fake("--mode stall --stream both --bytes 100000"), "--sample-interval", "0.01",
             "--stall-timeout", "1", "--grace", "0.1"});
    ASSERT_EQ(run.result.status, 1) << run.out << run.err;
    const auto& samples = run.report.at("server").at("resources").at("samples");
    ASSERT_GT(samples.size(), 3U);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < samples.size(); ++i)
        gaps.push_back(samples[i].at("t_s").get<double>() - samples[i - 1].at("t_s").get<double>());
    std::sort(gaps.begin(), gaps.end());
    // Below the loop's fixed step of 0.1 s, which every gap of a quiet run used to be at least.
    EXPECT_LT(gaps[gaps.size() / 2], 0.1) << samples.dump();
}

// A flood into a server that runs in the user's directory: the senders' figures go through
// loadrun's own files, so the directory gets none and an old file there is never read.
TEST(Loadrun, AFloodIntoADirectoryLeavesNothingThereAndReadsNothingOld) {
    temp_dir served;
    const std::string stale = R"({"stream":"store","bytes":1,"records":1,"seconds":1})";
    for (const char* name : {"flood-store-1.json", "flood-lookup-1.json"})
        std::ofstream(served / name) << stale;
    spawn_options server_options;
    server_options.args = {"--mode", "read"};
    process server(FAKE_SERVER, served.path(), "fake_server", server_options);
    ASSERT_TRUE(testsupport::wait_for_socket(served / "server_get_socket", 10'000ms));
    loadrun_case run;
    run.run({"--dir", served.path().string(), "--flood"}, 600s, REAL_DIR);
    server.kill_now();
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    for (const char* stream : {"store", "lookup"}) {
        const auto& flood = run.report.at("flood").at(stream);
        EXPECT_GT(flood.at("bytes").get<std::uint64_t>(), 1U) << stream;
    }
    std::vector<std::string> flood_files;
    for (const auto& entry : fs::directory_iterator(served.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("flood-")) continue;
        flood_files.push_back(name);
        EXPECT_EQ(testsupport::read_file(entry.path()), stale) << name;
    }
    std::sort(flood_files.begin(), flood_files.end());
    EXPECT_EQ(flood_files, (std::vector<std::string>{"flood-lookup-1.json", "flood-store-1.json"}));
}

// loadcheck that loadrun had to stop before it reported found nothing wrong: it never got to
// say. A stand-in that never ends by itself takes loadcheck's place.
TEST(Loadrun, AStoppedLoadcheckIsNotSaidToHaveFailedACheck) {
    loadrun_case run;
    const fs::path bin = run.scratch / "given";
    fs::create_directory(bin);
    for (const char* program : {"storeload", "fetchload"})
        fs::create_symlink(fs::path(STANDIN_DIR) / program, bin / program);
    {
        std::ofstream script(bin / "loadcheck");
        script << "#!/bin/sh\nexec " << FAKE_SERVER << " --mode read\n";
    }
    fs::permissions(bin / "loadcheck", fs::perms::owner_all);
    run.run({"--timeout", "3"}, 60s, bin.string());
    ASSERT_FALSE(run.result.timed_out) << run.out << run.err;
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("reported a failed check"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("loadcheck did not end by itself and was stopped"), std::string::npos) << run.out;
}

}  // namespace
