// The real clients against loadcheck: its fault modes as the clients meet them, and one full
// run of both with the report checked against the known values of a clean run.
#include <gtest/gtest.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "read_json.hpp"
#include "testsupport/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using loadcheck_tests::read_json;
using nlohmann::json;
using testsupport::exit_result;
using testsupport::process;
using testsupport::temp_dir;
using testsupport::wait_for_socket;

constexpr auto SOCKET_WAIT = 20s;

struct fault_case {
    const char* name;
    const char* client;  // STORELOAD_BIN or FETCHLOAD_BIN
    const char* stream;  // "store" or "lookup"
    const char* option;  // the fault mode
    std::uint64_t bytes;
    bool ignore_sigpipe;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

// A row of the timeline, "time_s,store_records,lookup_records", and nothing else on the line.
bool parse_timeline_row(const std::string& line, double& t, unsigned long long& s, unsigned long long& l) {
    const char* const end = line.data() + line.size();
    auto r = std::from_chars(line.data(), end, t);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return false;
    r = std::from_chars(r.ptr + 1, end, s);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return false;
    r = std::from_chars(r.ptr + 1, end, l);
    return r.ec == std::errc() && r.ptr == end;
}

// loadcheck awaiting only the case's stream, with its fault option and a JSON report in `dir`.
testsupport::spawn_options checker_options(const temp_dir& dir, const fault_case& c) {
    return testsupport::with_args({"--dir", dir.path().string(), "--expect", c.stream, "--json",
                                   (dir / "report.json").string(), c.option, std::to_string(c.bytes)});
}

class ClosedByServer : public ::testing::TestWithParam<fault_case> {};

// A server that closes the connection ends the client by SIGPIPE at its next write, or, when
// the client was started with SIGPIPE ignored, with "send: Broken pipe" and status 1.
TEST_P(ClosedByServer, EndsTheClient) {
    const fault_case& c = GetParam();
    temp_dir dir;
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck", checker_options(dir, c));
    ASSERT_TRUE(wait_for_socket(dir / "server_get_socket", SOCKET_WAIT));
    testsupport::spawn_options client_options;
    client_options.ignore_sigpipe = c.ignore_sigpipe;
    process client(c.client, dir.path(), "client", client_options);
    const exit_result client_exit = client.wait(120s);
    ASSERT_FALSE(client_exit.timed_out) << "client still running";
    if (c.ignore_sigpipe) {
        EXPECT_TRUE(client_exit.exited);
        EXPECT_EQ(client_exit.status, 1);
        EXPECT_NE(client.stderr_text().find("send: Broken pipe"), std::string::npos) << client.stderr_text();
    } else if (client_exit.exited) {
        // A client that is inside a blocking write when the connection goes gets EPIPE from the
        // kernel without the signal, and reports the broken pipe itself.
        EXPECT_EQ(client_exit.status, 1);
        EXPECT_NE(client.stderr_text().find("send: Broken pipe"), std::string::npos) << client.stderr_text();
    } else {
        EXPECT_EQ(client_exit.signal, SIGPIPE);
    }
    const exit_result exit = checker.wait(60s);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << checker.stdout_text();
    const json report = read_json(dir / "report.json");
    EXPECT_EQ(report[c.stream]["bytes"], c.bytes);
    EXPECT_EQ(report[c.stream]["end"], "closed by loadcheck (close-after)");
    EXPECT_TRUE(report["findings"].empty()) << checker.stdout_text();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ClosedByServer,
    ::testing::Values(
        fault_case{"storeload", STORELOAD_BIN, "store", "--store-close-after", 33'000, false},
        fault_case{"storeload_sigpipe_ignored", STORELOAD_BIN, "store", "--store-close-after", 33'000, true},
        // Not on a record boundary: the cut is loadcheck's own, so no partial record.
        fault_case{"fetchload", FETCHLOAD_BIN, "lookup", "--lookup-close-after", 24'010, false}),
    [](const auto& info) { return std::string(info.param.name); });

class StalledByServer : public ::testing::TestWithParam<fault_case> {};

// A server that stops reading leaves the client blocked in its write, for as long as it likes.
TEST_P(StalledByServer, BlocksTheClientUntilItIsKilled) {
    const fault_case& c = GetParam();
    temp_dir dir;
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck", checker_options(dir, c));
    ASSERT_TRUE(wait_for_socket(dir / "server_get_socket", SOCKET_WAIT));
    process client(c.client, dir.path(), "client");
    // Whole runs take tens of seconds; the client is blocked long before that.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(client.running());
    EXPECT_TRUE(checker.running());
    client.send_signal(SIGKILL);
    ASSERT_FALSE(client.wait(10s).timed_out);
    // loadcheck notices the hang-up of the connection it no longer reads, and reports.
    const exit_result exit = checker.wait(60s);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << checker.stdout_text();
    const json report = read_json(dir / "report.json");
    EXPECT_EQ(report[c.stream]["bytes"], c.bytes);
    EXPECT_EQ(report[c.stream]["end"], "stalled by loadcheck (stall-after), then closed by the client");
}

INSTANTIATE_TEST_SUITE_P(Clients, StalledByServer,
                         ::testing::Values(fault_case{"storeload", STORELOAD_BIN, "store",
                                                      "--store-stall-after", 330'000, false},
                                           fault_case{"fetchload", FETCHLOAD_BIN, "lookup",
                                                      "--lookup-stall-after", 240'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRate, ThrottlesTheReading) {
    temp_dir dir;
    // 2 MB at 4 MB/s: about half a second, far slower than the client could write.
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck",
                    testsupport::with_args({"--dir", dir.path().string(), "--expect", "store", "--json",
                                            (dir / "report.json").string(), "--read-rate", "4",
                                            "--store-close-after", "2000000"}));
    ASSERT_TRUE(wait_for_socket(dir / "server_get_socket", SOCKET_WAIT));
    process client(STORELOAD_BIN, dir.path(), "client");
    ASSERT_FALSE(client.wait(120s).timed_out);
    ASSERT_FALSE(checker.wait(60s).timed_out);
    const json report = read_json(dir / "report.json");
    EXPECT_EQ(report["store"]["bytes"], 2'000'000);
    EXPECT_LE(report["store"]["mb_per_s"].get<double>(), 4.0 * 1.1);
}

// The whole load: both clients side by side against loadcheck, as the main job runs them.
TEST(FullRun, BothClientsPassEveryCheck) {
    temp_dir dir;
    process checker(
        LOADCHECK_BIN, dir.path(), "loadcheck",
        testsupport::with_args({"--dir", dir.path().string(), "--json", (dir / "report.json").string(),
                                "--timeline", (dir / "timeline.csv").string(), "--sha256"}));
    ASSERT_TRUE(wait_for_socket(dir / "server_put_socket", SOCKET_WAIT));
    ASSERT_TRUE(wait_for_socket(dir / "server_get_socket", SOCKET_WAIT));
    process store(STORELOAD_BIN, dir.path(), "storeload");
    process lookup(FETCHLOAD_BIN, dir.path(), "fetchload");
    const exit_result store_exit = store.wait(30min);
    const exit_result lookup_exit = lookup.wait(30min);
    ASSERT_TRUE(!store_exit.timed_out && !lookup_exit.timed_out);
    EXPECT_TRUE(store_exit.exited && store_exit.status == 0);
    EXPECT_TRUE(lookup_exit.exited && lookup_exit.status == 0);
    const exit_result exit = checker.wait(5min);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << checker.stdout_text();

    const json r = read_json(dir / "report.json");
    EXPECT_EQ(r["store"]["bytes"], 660'000'000);
    EXPECT_EQ(r["store"]["records"], 20'000'000);
    EXPECT_EQ(r["store"]["batches"], 200'000);
    EXPECT_EQ(r["store"]["complete"], true);
    // Both digests of the full streams (see FloodStreams.FullRunHasTheClientsSizesAndDigests).
    EXPECT_EQ(r["store"]["xxh128"], "7d04c39f6324c744510e8e5894ed6e15");
    EXPECT_EQ(r["store"]["sha256"], "582d702f4592f16dd0a9038bbff9322fb69760801d89d67bfdb8348deb9c9f43");
    EXPECT_EQ(r["lookup"]["bytes"], 1'351'296'000);
    EXPECT_EQ(r["lookup"]["records"], 56'304'000);
    EXPECT_EQ(r["lookup"]["sends"], 563'040);
    EXPECT_EQ(r["lookup"]["repeats"], 20'031 * 19);
    EXPECT_EQ(r["lookup"]["complete"], true);
    EXPECT_EQ(r["lookup"]["xxh128"], "ea0a404ee13b836748909328040b508a");
    EXPECT_EQ(r["lookup"]["sha256"], "dcc854ab6d06497be265dc21054435cfea22dd58e74b30b58bee65100e1ae4bf");
    EXPECT_EQ(r["cross"]["keys"], 18'245'100);
    EXPECT_EQ(r["cross"]["matched"], 18'245'100);
    EXPECT_EQ(r["cross"]["mismatched"], 0);
    EXPECT_EQ(r["cross"]["never_stored"], 0);
    EXPECT_TRUE(r["findings"].empty());

    // The timeline adds up to the records of both streams.
    std::ifstream csv(dir / "timeline.csv");
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "time_s,store_records,lookup_records");
    std::uint64_t store_total = 0, lookup_total = 0, rows = 0;
    while (std::getline(csv, line)) {
        double t;
        unsigned long long s, l;
        ASSERT_TRUE(parse_timeline_row(line, t, s, l)) << line;
        store_total += s;
        lookup_total += l;
        ++rows;
    }
    EXPECT_EQ(store_total, 20'000'000u);
    EXPECT_EQ(lookup_total, 56'304'000u);
    EXPECT_GT(rows, 100u);
}

}  // namespace
