// loadcheck where the machine or the user gets in the way: report files that cannot be written,
// a second loadcheck in the same directory, too few descriptors, a thread that cannot be started,
// and the timeline's rows, each as a real process over real sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_json.hpp"
#include "streams.hpp"
#include "testsupport/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadcheck_tests::read_json;
using nlohmann::json;
using testsupport::connect_to;
using testsupport::exit_result;
using testsupport::process;
using testsupport::read_file;
using testsupport::send_bytes;
using testsupport::temp_dir;
using testsupport::unique_fd;

constexpr auto DEADLINE = 60s;
constexpr auto SOCKET_WAIT = 20s;
constexpr const char* PRLIMIT = "/usr/bin/prlimit";

std::vector<std::string> in_dir(const temp_dir& dir, std::vector<std::string> extra) {
    std::vector<std::string> args{"--dir", dir.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

bool sockets_ready(const temp_dir& dir) { return loadcheck_tests::listening(dir.path(), SOCKET_WAIT); }

bool no_socket_files(const temp_dir& dir) {
    return !fs::exists(fs::symlink_status(dir / "server_put_socket")) &&
           !fs::exists(fs::symlink_status(dir / "server_get_socket"));
}

void send_stream(const fs::path& path, const std::string& bytes) {
    const unique_fd fd = connect_to(path);
    ASSERT_TRUE(fd) << path;
    EXPECT_TRUE(send_bytes(fd.get(), bytes));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// CPU time (user and system) the process has used so far, from /proc/PID/stat.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The descriptor number the process would get next: below it every one is taken.
int lowest_free_descriptor(pid_t pid) {
    std::vector<int> taken;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        taken.push_back(std::stoi(entry.path().filename().string()));
    std::sort(taken.begin(), taken.end());
    int lowest = 0;
    for (const int fd : taken)
        if (fd == lowest) ++lowest;
    return lowest;
}

// ---- report files ----

struct output_case {
    const char* name;
    std::vector<std::string> outputs;  // options, "DIR/" replaced by the run's directory
    bool stdout_to_full;               // standard output on /dev/full
    const char* message;               // on standard error
    const char* kept;                  // a report that must still be written whole, in the directory
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

class OutputFailure : public ::testing::TestWithParam<output_case> {};

// Every check passes, but a report is lost: said on standard error, and the status is 1.
TEST_P(OutputFailure, IsSaidAndFailsTheRun) {
    const output_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> args{"--expect", "store"};
    for (const auto& option : c.outputs)
        args.push_back(option.rfind("DIR/", 0) == 0 ? (dir / option.substr(4)).string() : option);
    std::unique_ptr<process> checker;
    if (c.stdout_to_full) {
        std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" >/dev/full", LOADCHECK_BIN};
        for (const auto& a : in_dir(dir, args)) shell.push_back(a);
        checker =
            std::make_unique<process>("/bin/sh", dir.path(), "loadcheck", testsupport::with_args(shell));
    } else {
        checker = std::make_unique<process>(LOADCHECK_BIN, dir.path(), "loadcheck",
                                            testsupport::with_args(in_dir(dir, args)));
    }
    ASSERT_TRUE(sockets_ready(dir));
    send_stream(dir / "server_put_socket", streams::store_stream(2));
    const exit_result exit = checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1) << checker->stderr_text();
    EXPECT_NE(checker->stderr_text().find(c.message), std::string::npos) << checker->stderr_text();
    EXPECT_TRUE(no_socket_files(dir));
    // The other outputs were written all the same.
    if (std::string(c.kept) == "report.json") {
        const json report = read_json(dir / "report.json");
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report["store"]["records"], 200);
        EXPECT_EQ(report["status"], 0);
    } else {
        EXPECT_EQ(read_file(dir / c.kept).rfind("time_s,store_records,lookup_records\n", 0), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputFailure,
    ::testing::Values(output_case{"TimelineOnAFullDevice",
                                  {"--json", "DIR/report.json", "--timeline", "/dev/full"},
                                  false,
                                  "loadcheck: /dev/full: No space left on device",
                                  "report.json"},
                      output_case{"JsonOnAFullDevice",
                                  {"--json", "/dev/full", "--timeline", "DIR/timeline.csv"},
                                  false,
                                  "loadcheck: /dev/full: No space left on device",
                                  "timeline.csv"},
                      output_case{"StandardOutputOnAFullDevice",
                                  {"--json", "DIR/report.json"},
                                  true,
                                  "loadcheck: standard output: No space left on device",
                                  "report.json"}),
    [](const auto& info) { return std::string(info.param.name); });

struct setup_case {
    const char* name;
    std::vector<std::string> args;  // "DIR/" replaced by the run's directory
    const char* message;
};

void PrintTo(const setup_case& c, std::ostream* os) { *os << c.name; }

class SetupFailure : public ::testing::TestWithParam<setup_case> {};

// Whatever stops loadcheck before the run leaves the reports of an earlier run as they were.
TEST_P(SetupFailure, LeavesEarlierReportsByteForByte) {
    const setup_case& c = GetParam();
    temp_dir dir;
    const std::string old_json = "{\"store\": \"an earlier run\"}\n";
    const std::string old_csv = "time_s,store_records,lookup_records\n0.1,5,6\n";
    std::ofstream(dir / "j.json") << old_json;
    std::ofstream(dir / "t.csv") << old_csv;
    ::chmod((dir / "t.csv").c_str(), 0640);
    std::ofstream(dir / "server_get_socket") << "a file, not a socket";
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a.rfind("DIR/", 0) == 0 ? (dir / a.substr(4)).string() : a);
    process p(LOADCHECK_BIN, dir.path(), "loadcheck", testsupport::with_args(args));
    const exit_result exit = p.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 2) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find(c.message), std::string::npos) << p.stderr_text();
    EXPECT_EQ(read_file(dir / "j.json"), old_json);
    EXPECT_EQ(read_file(dir / "t.csv"), old_csv);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "t.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_FALSE(fs::exists(dir / "server_put_socket"));
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SetupFailure,
    ::testing::Values(
        setup_case{"SocketPathTaken",
                   {"--dir", "DIR/", "--json", "DIR/j.json", "--timeline", "DIR/t.csv"},
                   "exists and is not a socket"},
        setup_case{"TimelineCannotBeWritten",
                   {"--dir", "DIR/", "--json", "DIR/j.json", "--timeline", "/proc/loadcheck-timeline.csv"},
                   "/proc/loadcheck-timeline.csv: No such file or directory"},
        setup_case{"JsonUnderAFile",
                   {"--dir", "DIR/", "--json", "DIR/t.csv/j.json", "--timeline", "DIR/t.csv"},
                   "t.csv/j.json: Not a directory"},
        setup_case{"BadNumber",
                   {"--dir", "DIR/", "--json", "DIR/j.json", "--timeline", "DIR/t.csv", "--read-rate", "abc"},
                   "--read-rate: 'abc' is not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a second loadcheck ----

// The second one looks at the kernel's socket table, not by connecting: the first one's run goes
// on as if the second had never been started.
TEST(SecondLoadcheck, RefusesWithoutTouchingTheFirstRun) {
    temp_dir dir;
    process first(
        LOADCHECK_BIN, dir.path(), "first",
        testsupport::with_args(in_dir(dir, {"--expect", "store", "--json", (dir / "first.json").string()})));
    ASSERT_TRUE(sockets_ready(dir));
    process second(LOADCHECK_BIN, dir.path(), "second",
                   testsupport::with_args(in_dir(dir, {"--json", (dir / "second.json").string()})));
    const exit_result refused = second.wait(DEADLINE);
    ASSERT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(second.stderr_text().find("server_put_socket: a server is already listening there"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_FALSE(fs::exists(dir / "second.json"));

    send_stream(dir / "server_put_socket", streams::store_stream(3));
    const exit_result exit = first.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << first.stdout_text();
    const json report = read_json(dir / "first.json");
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["store"]["connection_count"], 1);
    EXPECT_EQ(report["store"]["records"], 300);
    EXPECT_TRUE(report["findings"].empty()) << report["findings"].dump();
    EXPECT_TRUE(no_socket_files(dir));
}

// ---- descriptors ----

struct limit_case {
    const char* name;
    int soft, hard;  // the limit of open files loadcheck starts with
    int connections;
    bool fits;
};

void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

class DescriptorLimit : public ::testing::TestWithParam<limit_case> {};

TEST_P(DescriptorLimit, DecidesAtTheStartWhetherTheConnectionsFit) {
    const limit_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> args{"--nofile=" + std::to_string(c.soft) + ":" + std::to_string(c.hard),
                                  LOADCHECK_BIN};
    for (const auto& a : in_dir(dir, {"--expect", "store", "--connections", std::to_string(c.connections),
                                      "--json", (dir / "report.json").string()}))
        args.push_back(a);
    process p(PRLIMIT, dir.path(), "loadcheck", testsupport::with_args(args));
    if (!c.fits) {
        const exit_result exit = p.wait(DEADLINE);
        ASSERT_FALSE(exit.timed_out);
        EXPECT_EQ(exit.status, 2);
        const std::string text = p.stderr_text();
        EXPECT_NE(text.find("--connections " + std::to_string(c.connections) + " needs "), std::string::npos)
            << text;
        EXPECT_NE(text.find("the limit is " + std::to_string(c.hard)), std::string::npos) << text;
        EXPECT_NE(text.find("at most --connections "), std::string::npos) << text;
        EXPECT_TRUE(no_socket_files(dir));
        return;
    }
    ASSERT_TRUE(sockets_ready(dir));
    // All connections at once, each held open until all have come.
    std::vector<unique_fd> clients;
    for (int i = 0; i < c.connections; ++i) {
        clients.push_back(connect_to(dir / "server_put_socket"));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(send_bytes(clients.back().get(), streams::store_stream(1)));
    }
    clients.clear();
    const exit_result exit = p.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << p.stdout_text() << p.stderr_text();
    EXPECT_EQ(read_json(dir / "report.json")["store"]["connection_count"], c.connections);
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit,
                         ::testing::Values(limit_case{"TooManyForTheHardLimit", 64, 64, 100, false},
                                           limit_case{"FitUnderTheHardLimit", 64, 64, 10, true},
                                           // Only once the soft limit is raised to the hard one.
                                           limit_case{"FitOnceTheSoftLimitIsRaised", 32, 256, 40, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptors taken away while loadcheck runs: accepting fails, loadcheck says so once, rests
// instead of spinning, and takes the connection once it can.
TEST(DescriptorLimit, AnAcceptThatFailsIsReportedOnceAndRetriedWithoutSpinning) {
    temp_dir dir;
    process checker(
        LOADCHECK_BIN, dir.path(), "loadcheck",
        testsupport::with_args(in_dir(dir, {"--expect", "store", "--json", (dir / "report.json").string()})));
    ASSERT_TRUE(sockets_ready(dir));
    const pid_t pid = checker.pid();
    rlimit saved{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(pid));  // no new descriptor
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);

    unique_fd client = connect_to(dir / "server_put_socket");  // waits in the backlog
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_bytes(client.get(), streams::store_stream(2)));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return checker.stderr_text().find("Too many open files") != std::string::npos; }, 20s))
        << checker.stderr_text();
    // A behaviour check, not a speed goal: a loop that spins on the listener uses the whole second.
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(1s);
    const double used = cpu_seconds(pid) - before;
    EXPECT_LT(used, 0.5);
    EXPECT_EQ(occurrences(checker.stderr_text(),
                          "accepting a connection on server_put_socket: Too many open files"),
              1U)
        << checker.stderr_text();

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    client.reset();
    const exit_result exit = checker.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << checker.stdout_text();
    const json report = read_json(dir / "report.json");
    EXPECT_EQ(report["store"]["records"], 200);
    ASSERT_EQ(report["notes"].size(), 1U) << report.dump();
    EXPECT_NE(report["notes"][0].get<std::string>().find("accepting on server_put_socket failed"),
              std::string::npos);
    EXPECT_NE(checker.stdout_text().find("note: accepting on server_put_socket failed"), std::string::npos);
}

// ---- threads ----

#ifndef LOADGEN_TESTS_SANITIZED  // the sanitizers' own thread start must not be replaced

struct thread_case {
    const char* name;
    int failing;          // which pthread_create fails
    const char* message;  // on standard error
    bool sha256 = false;  // loadcheck --sha256, which hashes each stream in a thread of its own
};

void PrintTo(const thread_case& c, std::ostream* os) { *os << c.name; }

class ThreadFailure : public ::testing::TestWithParam<thread_case> {};

TEST_P(ThreadFailure, IsReportedAndTheSocketFilesGo) {
    const thread_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> args = {"--expect", "store"};
    if (c.sha256) args.push_back("--sha256");
    testsupport::spawn_options options = testsupport::with_args(in_dir(dir, args));
    options.env = {{"LD_PRELOAD", THREAD_FAULT_LIBRARY},
                   {"LOADCHECK_FAIL_THREAD", std::to_string(c.failing)}};
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck", options);
    ASSERT_TRUE(sockets_ready(dir));
    const unique_fd client = connect_to(dir / "server_put_socket");
    ASSERT_TRUE(client);
    // The connection may already be gone before the batch is all in: the reader that cannot
    // start its threads closes it at once.
    (void)send_bytes(client.get(), streams::store_stream(1));
    const exit_result exit = checker.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out) << "loadcheck did not end";
    EXPECT_TRUE(exit.exited) << testsupport::describe(exit);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(checker.stderr_text().find(c.message), std::string::npos) << checker.stderr_text();
    EXPECT_TRUE(no_socket_files(dir));
    // The client's connection is closed, not left hanging.
    char byte;
    EXPECT_LE(::recv(client.get(), &byte, 1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ThreadFailure,
    // Threads 1 to 4 are the key table's pagers, started before any connection.
    ::testing::Values(thread_case{"Reader", 5, "store connection 1: cannot start its reader: "},
                      thread_case{"Hasher", 6,
                                  "store connection 1: cannot start the SHA-256 of the stream: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without --sha256 a connection's reader is its only thread: a sixth thread is never asked for.
TEST(ThreadFailure, WithoutSha256NoHasherIsStarted) {
    temp_dir dir;
    testsupport::spawn_options options =
        testsupport::with_args(in_dir(dir, {"--expect", "store", "--json", (dir / "r.json").string()}));
    options.env = {{"LD_PRELOAD", THREAD_FAULT_LIBRARY}, {"LOADCHECK_FAIL_THREAD", "6"}};
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck", options);
    ASSERT_TRUE(sockets_ready(dir));
    {
        const unique_fd client = connect_to(dir / "server_put_socket");
        ASSERT_TRUE(client);
        ASSERT_TRUE(send_bytes(client.get(), streams::store_stream(2)));
    }
    const exit_result exit = checker.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out) << "loadcheck did not end";
    EXPECT_EQ(exit.status, 0) << checker.stderr_text();
    const json report = read_json(dir / "r.json");
    EXPECT_EQ(report.at("store").at("records"), 200);
    EXPECT_FALSE(report.at("store").contains("sha256"));
}

// A pager only saves the checkers time: without it the run is checked all the same.
TEST(ThreadFailure, APagerThatCannotStartIsDoneWithout) {
    temp_dir dir;
    testsupport::spawn_options options =
        testsupport::with_args(in_dir(dir, {"--expect", "store", "--json", (dir / "r.json").string()}));
    options.env = {{"LD_PRELOAD", THREAD_FAULT_LIBRARY}, {"LOADCHECK_FAIL_THREAD", "2"}};
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck", options);
    ASSERT_TRUE(sockets_ready(dir));
    {
        const unique_fd client = connect_to(dir / "server_put_socket");
        ASSERT_TRUE(client);
        ASSERT_TRUE(send_bytes(client.get(), streams::store_stream(3)));
    }
    const exit_result exit = checker.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out) << "loadcheck did not end";
    EXPECT_EQ(exit.status, 0) << checker.stderr_text();
    EXPECT_EQ(read_json(dir / "r.json").at("store").at("records"), 300);
    EXPECT_TRUE(no_socket_files(dir));
}

#endif

// ---- the timeline ----

TEST(Timeline, EveryRowHasItsOwnStepInOrder) {
    temp_dir dir;
    process checker(
        LOADCHECK_BIN, dir.path(), "loadcheck",
        testsupport::with_args(in_dir(dir, {"--expect", "store", "--timeline", (dir / "t.csv").string()})));
    ASSERT_TRUE(sockets_ready(dir));
    {
        const unique_fd client = connect_to(dir / "server_put_socket");
        ASSERT_TRUE(client);
        for (std::uint32_t batch = 0; batch < 4; ++batch) {
            ASSERT_TRUE(
                send_bytes(client.get(), streams::store_stream(1, FIRST_KEY + batch * RECORDS_PER_BATCH)));
            std::this_thread::sleep_for(130ms);
        }
    }
    const exit_result exit = checker.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << checker.stdout_text();
    const auto lines = testsupport::split_lines(read_file(dir / "t.csv"));
    ASSERT_GE(lines.size(), 5U);
    EXPECT_EQ(lines[0], "time_s,store_records,lookup_records");
    std::uint64_t records = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::string label = std::to_string(k / 10) + "." + std::to_string(k % 10) + ",";
        EXPECT_EQ(lines[k].rfind(label, 0), 0U) << "row " << k << ": " << lines[k];
        const std::string counts = lines[k].substr(label.size());
        records += std::stoull(counts.substr(0, counts.find(',')));
    }
    EXPECT_EQ(records, 400U);
}

}  // namespace
