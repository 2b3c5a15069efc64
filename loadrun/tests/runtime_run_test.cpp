// What loadrun tells of servers whose runtime schedules their work, over real processes: Go servers
// (a goroutine a connection, one mutex, 64 KiB buffered reads) and Node.js servers (one event
// loop), beside the first servers of other languages (Rust and Python threads, one C poll loop). Their
// threads do not show what the program waits for: a parked goroutine and an idle worker wait in futex alike,
// and a runtime's housekeeping threads sleep whatever the clients do. The rules that hold for them read the
// connections and the counted system calls instead. A test whose runtime is not installed skips and says
// which.
#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

const std::string GO_SERVER = GO_SERVER_BIN;
const std::string RUST_SERVER = RUST_SERVER_BIN;
const std::string LOG_SERVER = LOG_SERVER_BIN;
const std::string PYTHON = PYTHON_BIN;
const std::string PYTHON_SERVER = PYTHON_SERVER_PY;
const std::string NODE = NODE_BIN;
const std::string NODE_SERVER = NODE_SERVER_JS;

// The command that runs a server of `runtime` with `args`, or empty where that runtime is not
// here; `missing` then says what is not.
std::string runtime_command(const std::string& runtime, const std::string& args, std::string& missing) {
    auto with = [&](const std::string& program, const char* absent) {
        if (program.empty()) missing = absent;
        return program.empty() ? std::string() : program + " " + args;
    };
    if (runtime == "go") return with(GO_SERVER, "go is not installed: go_server was not built");
    if (runtime == "rust") return with(RUST_SERVER, "rustc is not installed: rust_server was not built");
    if (runtime == "c") return with(LOG_SERVER, "log_server was not built");
    if (runtime == "python") {
        if (PYTHON.empty()) missing = "python3 is not installed: python_server.py cannot run";
        return PYTHON.empty() ? std::string() : PYTHON + " " + PYTHON_SERVER + " " + args;
    }
    if (NODE.empty()) missing = "node is not installed: node_server.js cannot run";
    return NODE.empty() ? std::string() : NODE + " " + NODE_SERVER + " " + args;
}

std::set<std::string> hint_ids(const nlohmann::json& hints) {
    std::set<std::string> ids;
    for (const auto& h : hints) ids.insert(h.at("id"));
    return ids;
}

const nlohmann::json* hint_of(const nlohmann::json& hints, const std::string& id) {
    for (const auto& h : hints)
        if (h.at("id") == id) return &h;
    return nullptr;
}

struct runtime_case {
    const char* name;
    const char* runtime;  // "go", "rust", "c" (log_server), "python" or "node"
    std::string args;
    const char* pause_us;
    const char* cycles;
    std::set<std::string> fires;
    std::set<std::string> never;
    std::string text;  // what the report's text must hold
    // The samples with a client waiting that the case needs, for the activity's rules to judge.
    int waiting = 0;
    // The hint the report must lead with, and how many runs one after another must all lead with
    // it (the same binary, the same answer).
    std::string leads{};
    int runs = 1;
};

void PrintTo(const runtime_case& c, std::ostream* out) { *out << c.name; }

const std::set<std::string> EVERY_HINT{
    "sleeps_while_data_waits", "cpu_bound",          "threads_wait_on_each_other",
    "waits_on_disk",           "one_core_saturated", "memory_per_record",
    "many_small_reads",        "many_syscalls",      "system_time",
    "data_waits_while_parked"};

class RuntimeServer : public ::testing::TestWithParam<runtime_case> {};

TEST_P(RuntimeServer, GetsTheHintOfWhatKeptItsClientsWaiting) {
    const runtime_case& c = GetParam();
    std::string missing;
    const std::string command = runtime_command(c.runtime, c.args, missing);
    if (command.empty()) GTEST_SKIP() << missing;
    for (int again = 1; again < c.runs; ++again) {
        loadrun_case before;
        before.run_long({"--server", command}, c.pause_us, c.cycles);
        ASSERT_EQ(before.result.status, 0) << before.out << before.err;
        const auto& hints = before.report.at("hints");
        ASSERT_FALSE(hints.empty()) << "run " << again << " gave no hint:\n" << before.out;
        EXPECT_EQ(hints[0].at("id"), c.leads) << "run " << again << ":\n" << before.out;
    }
    loadrun_case run;
    run.run_long({"--server", command}, c.pause_us, c.cycles);
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    if (!c.leads.empty()) {
        ASSERT_FALSE(run.report.at("hints").empty()) << run.out;
        EXPECT_EQ(run.report.at("hints")[0].at("id"), c.leads) << run.out;
    }
    const int waiting = run.report.at("server").at("activity").at("waiting_samples").get<int>();
    // A case that only holds that no false hint fires says nothing when the server kept up here
    // (a faster machine, or slower stand-ins under the sanitizers): its clients never waited.
    if (c.fires.empty() && waiting < c.waiting)
        GTEST_SKIP() << "the server kept up with the stand-ins here: its clients waited in " << waiting
                     << " samples, too few to judge its hints";
    EXPECT_GE(waiting, c.waiting) << run.out;
    const auto& hints = run.report.at("hints");
    const std::set<std::string> ids = hint_ids(hints);
    for (const auto& id : c.fires)
        EXPECT_TRUE(ids.contains(id)) << id << " did not fire: " << hints << "\n" << run.out;
    for (const auto& id : c.never)
        EXPECT_FALSE(ids.contains(id)) << id << " fired: " << hints << "\n" << run.out;
    if (!c.text.empty()) {
        EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
    }
    // The system calls were counted, not guessed: reads and writes of the whole tree.
    const auto& calls = run.report.at("server").at("activity").at("system_calls");
    EXPECT_GT(calls.at("read_calls").get<double>(), 0) << calls;
    // Every server and round has its hints beside its run.
    EXPECT_EQ(run.report.at("server").at("hints"), hints);
}

INSTANTIATE_TEST_SUITE_P(
    Loadrun, RuntimeServer,
    ::testing::Values(
        // Sleeps 1 ms every 100 lookups: the goroutine is parked by Go's scheduler, which shows
        // as no sleep call, while the lookup connection stays full.
        runtime_case{
            "go_sleeps_every_100_lookups",
            "go",
            "-how sleep -every 100",
            "0",
            "20",
            {"data_waits_while_parked"},
            {"sleeps_while_data_waits", "threads_wait_on_each_other", "many_small_reads", "cpu_bound"},
            "is not reading the lookup connection",
            3,
            "data_waits_while_parked",
            2},
        // Holds its lock over a checksum of every batch: the lookups wait while the store
        // goroutine burns. Go's own threads (sysmon's sleeps, idle Ps in futex, the network
        // poller) are set apart by what they are, so the answer is the burn, run after run.
        runtime_case{
            "go_holds_a_lock_over_a_checksum",
            "go",
            "-how checksum -every 1000",
            "0",
            "50",
            {"cpu_bound"},
            {"sleeps_while_data_waits", "threads_wait_on_each_other", "many_small_reads", "many_syscalls"},
            "apart, the runtime's housekeeping",
            3,
            "cpu_bound",
            2},
        // One unbuffered log line per record under its lock: the writes are what it costs.
        runtime_case{"go_logs_every_record",
                     "go",
                     "-how log",
                     "0",
                     "10",
                     {"many_syscalls"},
                     {"many_small_reads", "threads_wait_on_each_other", "sleeps_while_data_waits"},
                     "write calls per MB read"},
        // Keeps up with clients that pause: nothing to say.
        runtime_case{"go_keeps_up", "go", "-how good", "500", "20", {}, EVERY_HINT, ""},
        runtime_case{"rust_keeps_up", "rust", "good", "500", "20", {}, EVERY_HINT, ""},
        // CPython reads its connections with recv, which the kernel's read counters leave out: its
        // counted reads (its modules') are not shown as the server's.
        runtime_case{"python_keeps_up",
                     "python",
                     "good",
                     "500",
                     "20",
                     {},
                     EVERY_HINT,
                     "its reads of the connections are not counted"},
        // One unbuffered write per record to a log under its lock, its connections read with recv
        // (std's UnixStream): the writes per MB received. A finished client's stream counts at the
        // real client's size, ten times what the stand-ins send at 200 cycles a percent: enough
        // records that their writes still come to many per MB.
        runtime_case{"rust_logs_every_record",
                     "rust",
                     "log",
                     "0",
                     "200",
                     {"many_syscalls"},
                     {"many_small_reads", "threads_wait_on_each_other", "sleeps_while_data_waits"},
                     "write calls per MB received"},
        // The same writes from one C thread's poll loop.
        runtime_case{"c_logs_every_record",
                     "c",
                     "",
                     "0",
                     "10",
                     {"many_syscalls"},
                     {"many_small_reads", "threads_wait_on_each_other", "sleeps_while_data_waits"},
                     "write calls per MB read"},
        // One event loop against clients that never pause: its runtime's idle workers wait on one
        // condition variable while the loop runs, which is no lock of the server's.
        runtime_case{"node_event_loop",
                     "node",
                     "",
                     "0",
                     "100",
                     {},
                     {"threads_wait_on_each_other", "sleeps_while_data_waits", "many_small_reads"},
                     "",
                     3},
        runtime_case{"node_writes_every_record_with_write_sync",
                     "node",
                     "--write-sync",
                     "0",
                     "10",
                     {"many_syscalls"},
                     {"threads_wait_on_each_other", "many_small_reads"},
                     "write calls per MB read"}),
    [](const auto& info) { return std::string(info.param.name); });

// An event loop that stops reading for a timer waits in epoll on the set of its own connections
// while bytes wait: that is the server's own wait, not its runtime's housekeeping, though the loop
// waits there while no client waits too. Node's other loop (its platform's) stays apart.
TEST(Loadrun, AnEventLoopsOwnPollIsNotTakenForHousekeeping) {
    if (NODE.empty()) GTEST_SKIP() << "node is not installed: node_server.js cannot run";
    loadrun_case run;
    run.run_long({"--server", NODE + " " + NODE_SERVER + " --pause-ms 5"}, "0", "100");
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    int own_poll = 0;
    const auto& shares = run.report.at("server").at("activity_while_waiting");
    for (const auto& share : shares)
        if (share.at("what").get<std::string>().starts_with("epoll") && !share.value("housekeeping", false))
            own_poll += share.at("thread_samples").get<int>();
    EXPECT_GT(own_poll, 0) << shares.dump(1) << run.out;
}

// --profile weighs a thread's time by what the activity found it in: the threads the activity sets
// apart as the runtime's housekeeping (Go's sysmon and its idle workers) are left out of the busy
// thread time with the idle ones, so that they neither fill the profile's shares nor make its hot
// stack.
TEST(Loadrun, TheProfileLeavesARuntimesHousekeepingOutOfItsBusyTime) {
    if (GO_SERVER.empty()) GTEST_SKIP() << "go is not installed: go_server was not built";
    loadrun_case run;
    run_setup how;
    how.limit = 240s;
    how.pause_us = "0";
    how.cycles = "20";
    // The housekeeping threads' time off a processor is the point: tracefs mounted, in a mount
    // namespace of the run's own where one can be made.
    how.wrap = tracefs_namespace_for(true).wrap;
    run.run_as({"--server", GO_SERVER + " -how sleep -every 100", "--profile"}, how);
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    if (profile.at("missing").is_string()) GTEST_SKIP() << profile.at("missing").get<std::string>();
    double housekeeping = 0;
    for (const auto& s : run.report.at("server").at("activity_while_waiting"))
        if (s.value("housekeeping", false)) housekeeping += s.at("share").get<double>();
    if (housekeeping < 0.1)
        GTEST_SKIP() << "the Go runtime's housekeeping was too small a share here to weigh: "
                     << run.report.at("server").at("activity_while_waiting");
    // The profile's thread time and the activity's samples are two measures of one split, far
    // apart where a housekeeping thread never switches while perf records (it is then in neither
    // part): counted as busy, next to none of the time is left out; left out, a good part of it.
    const double idle_s = profile.at("idle_s").get<double>(), busy_s = profile.at("busy_s").get<double>();
    ASSERT_GT(idle_s + busy_s, 0) << profile;
    EXPECT_GE(idle_s / (idle_s + busy_s), housekeeping / 10) << profile << "\n" << run.out;
}

// A Go server's stacks are taken by frame pointers, which Go's code keeps and DWARF unwinding
// loses: they reach past the runtime into the server's own goroutine (main.serve), where DWARF
// gave one frame.
TEST(Loadrun, AGoServersStacksReachItsOwnFunctions) {
    if (GO_SERVER.empty()) GTEST_SKIP() << "go is not installed: go_server was not built";
    loadrun_case run;
    run_setup how;
    how.limit = 240s;
    how.pause_us = "0";
    how.cycles = "20";
    how.wrap = tracefs_namespace_for(true).wrap;
    run.run_as({"--server", GO_SERVER + " -how sleep -every 100", "--profile"}, how);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& profile = run.report.at("server").at("profile");
    if (!profile.at("available").get<bool>()) GTEST_SKIP() << profile.at("reason").get<std::string>();
    EXPECT_EQ(profile.at("call_graph"), "fp");
    EXPECT_NE(run.out.find("(stacks by frame pointers, which a Go executable keeps)"), std::string::npos)
        << run.out;
    if (profile.at("missing").is_string()) GTEST_SKIP() << profile.at("missing").get<std::string>();
    // Slower stand-ins (the sanitizers' build) can leave this server keeping up: nothing to unwind.
    if (profile.at("while_waiting").empty())
        GTEST_SKIP() << "the clients never waited long enough here for perf to record a stack: " << profile;
    // The goroutine's sleep, under the runtime's scheduler, reaches the server's own functions.
    double through_serve = 0;
    bool located = false;
    for (const auto& s : profile.at("while_waiting")) {
        bool serve = false;
        for (const auto& f : s.at("frames")) {
            serve = serve || (f.at("function") == "main.serve" && f.at("own") == true);
            // Go links its executables at a fixed address: perf's offsets in the file are turned
            // into the addresses the symbolizer knows, so the server's frames have their lines.
            located = located || (f.at("function") == "main.serve" && f.at("file") == "go_server.go" &&
                                  f.at("line").is_number());
        }
        if (serve && s.at("frames").size() > 1) through_serve += s.at("share").get<double>();
    }
    // A recording that caught only the runtime's own threads (its monitor asleep, as the slower
    // stand-ins of the sanitizers' build allow) still shows whole stacks: they reach the thread's
    // start, where DWARF gave one frame; the server's goroutine was just not caught waiting.
    if (through_serve == 0) {
        std::size_t deepest = 0;
        for (const auto& s : profile.at("while_waiting")) deepest = std::max(deepest, s.at("frames").size());
        ASSERT_GT(deepest, 3U) << profile.at("while_waiting").dump(1).substr(0, 4000);
        GTEST_SKIP() << "perf caught only the Go runtime's own threads waiting here (stacks " << deepest
                     << " frames deep): the server's goroutine was never recorded";
    }
    EXPECT_GT(through_serve, 0.1) << profile.at("while_waiting").dump(1).substr(0, 4000);
    EXPECT_TRUE(located) << profile.at("while_waiting").dump(1).substr(0, 4000);
}

// The hints' rules and the classification are saved with the report; read back, the report shows
// what was saved, whatever this loadrun's rules would say.
TEST(Loadrun, ASavedReportKeepsItsActivityAndHints) {
    if (GO_SERVER.empty()) GTEST_SKIP() << "go is not installed: go_server was not built";
    loadrun_case run;
    run.run_long({"--server", GO_SERVER + " -how log"}, "0", "10");
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    ASSERT_TRUE(run.report.at("server").at("activity").contains("classification_version"));
    ASSERT_TRUE(run.report.contains("hint_rules_version"));
    ASSERT_NE(hint_of(run.report.at("hints"), "many_syscalls"), nullptr) << run.report.at("hints");

    // An older loadrun's rules said something else of this run: that is what is shown again.
    nlohmann::json older = run.report;
    older["hint_rules_version"] = 1;
    older["server"]["hint_rules_version"] = 1;
    nlohmann::json saved = nlohmann::json::array();
    saved.push_back({{"id", "many_small_reads"},
                     {"text", "many small reads: as an older loadrun said it"},
                     {"figures", {{"switches_per_mb", {{"value", 1500}}}}}});
    older["hints"] = saved;
    older["server"]["hints"] = saved;
    older["server"]["activity_while_waiting"] =
        nlohmann::json::array({{{"what", "futex"}, {"share", 0.75}, {"thread_samples", 3}},
                               {{"what", "idle"}, {"share", 0.25}, {"thread_samples", 1}}});
    const fs::path old_path = run.scratch / "older.json";
    testsupport::write_file(old_path, older.dump());
    const fs::path again = run.scratch / "again.json";
    const auto from = render_from(run, {"--from", old_path.string(), "--json", again.string()});
    ASSERT_EQ(from.result.status, 0) << from.out << from.err;
    const std::string& text = from.out;
    EXPECT_NE(text.find("many small reads: as an older loadrun said it [many_small_reads]"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[many_syscalls]"), std::string::npos) << text;
    EXPECT_NE(text.find("futex 75 %"), std::string::npos) << text;
    const auto reread = read_json(again);
    EXPECT_EQ(reread.at("hints"), saved);
    EXPECT_EQ(reread.at("hint_rules_version"), 1);
    EXPECT_EQ(reread.at("server").at("activity_while_waiting"), older["server"]["activity_while_waiting"]);
}

}  // namespace
