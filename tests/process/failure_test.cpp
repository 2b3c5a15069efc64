// How a client ends when the platform or the server fails it: one report and status 1, or the
// broken-pipe signal when the server goes away. Faults the platform will not produce on demand
// are injected by the interposer.
#include <gtest/gtest.h>

#include <signal.h>

#include <charconv>
#include <cstdlib>

#include "client_table.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct fault_case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> faults;
    bool server_closes;  // after the batches below, while the client stands before its next send
    bool ignore_sigpipe;
    // Expected end.
    int status;  // or -1 for an end by SIGPIPE
    std::string_view report;
    bool announced;  // standard output holds the announcement, and nothing else
    int batches_received;
};

void PrintTo(const fault_case& fault, std::ostream* out) { *out << fault.name; }

// The server closes between two sends. Closed while the client is blocked in a send with the
// server's queue full, Linux fails that send with ECONNRESET and raises no signal: that is the
// platform's doing, not the client's, so the interposer holds the client just before a send.
const std::vector<std::pair<std::string, std::string>> HOLD_BEFORE_SIXTH_SEND = {
    {"LOADGEN_STOP_BEFORE_SEND", "6"}};

const std::vector<fault_case> FAULTS = {
    {"SocketCannotBeCreated",
     {{"LOADGEN_SOCKET_ERRNO", "24"}},
     false,
     false,
     1,
     "socket: Too many open files\n",
     false,
     0},
    {"FirstSendFails",
     {{"LOADGEN_SEND_FAULT_AT", "1"}, {"LOADGEN_SEND_FAULT_ERRNO", "104"}},
     false,
     false,
     1,
     "send: Connection reset by peer\n",
     true,
     0},
    {"LaterSendFails",
     {{"LOADGEN_SEND_FAULT_AT", "4"}, {"LOADGEN_SEND_FAULT_ERRNO", "105"}},
     false,
     false,
     1,
     "send: No buffer space available\n",
     true,
     3},
    {"SendTakesNothing",
     {{"LOADGEN_SEND_FAULT_AT", "2"}, {"LOADGEN_SEND_FAULT_ERRNO", "0"}},
     false,
     false,
     1,
     "send: Input/output error\n",
     true,
     1},
    {"ServerCloses", HOLD_BEFORE_SIXTH_SEND, true, false, -1, "", false, 5},
    {"ServerClosesWithSigpipeIgnored", HOLD_BEFORE_SIXTH_SEND, true, true, 1, "send: Broken pipe\n", true, 5},
};

class ClientFailure : public testing::TestWithParam<std::tuple<client_kind, fault_case>> {};

TEST_P(ClientFailure, EndsAsTheLinkPrescribes) {
    const auto& [client, fault] = GetParam();
    temp_dir dir;
    const auto trace = dir / "trace";
    unix_listener server(dir / client.socket_file);
    spawn_options spawn;
    spawn.env = interposer_env(trace, fault.faults);
    spawn.ignore_sigpipe = fault.ignore_sigpipe;
    process child(client.binary, dir.path(), std::string(client.name), spawn);

    const bool connects = fault.announced || fault.server_closes;
    drain_result read;
    if (connects) {
        unique_fd conn = server.accept(20s);
        ASSERT_TRUE(conn) << child.stderr_text();
        if (fault.server_closes) {
            ASSERT_TRUE(child.wait_stopped(20s)) << "the client did not reach the send";
            drain_options options;
            options.idle_timeout = 200ms;  // everything sent so far, and nothing more can come
            read = drain(conn.get(), options);
            conn.reset();
            child.resume();
        } else {
            read = drain(conn.get(), {});
        }
    }
    const exit_result end = child.wait(SHORT_RUN_LIMIT);
    if (!connects) {
        EXPECT_FALSE(server.accept(0ms)) << "no connection without a socket";
    }

    if (fault.status < 0) {
        EXPECT_TRUE(!end.exited && end.signal == SIGPIPE) << describe(end);
    } else {
        EXPECT_TRUE(end.exited && end.status == fault.status) << describe(end);
    }
    EXPECT_EQ(child.stderr_text(), fault.report);
    // The status-1 exit writes out buffered output; the signal loses it.
    EXPECT_EQ(child.stdout_text(), fault.announced ? std::string(client.announcement) + "\n" : "");
    EXPECT_EQ(read.bytes, static_cast<std::uint64_t>(fault.batches_received) * client.batch_bytes);

    // A signal leaves no trace file behind worth reading; the failure exits do.
    if (end.exited) {
        const trace_summary calls = summarize_trace(trace, client);
        EXPECT_EQ(calls.socket_calls, 1);
        EXPECT_EQ(calls.failed_sends, fault.status == 1 && fault.announced ? 1u : 0u);
        EXPECT_EQ(calls.sends_after_failure, 0u);
        EXPECT_EQ(calls.socket_closes, 0) << "a failure exit does not close the socket";
        if (!fault.announced) {
            EXPECT_EQ(calls.connects + calls.failed_connects, 0u);
        }
        if (fault.announced) {
            EXPECT_EQ(calls.sends, static_cast<std::uint64_t>(fault.batches_received) + 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientFailure,
                         testing::Combine(testing::ValuesIn(CLIENTS), testing::ValuesIn(FAULTS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::string(std::get<1>(info.param).name);
                         });

// The lookup client's twenty sends of one batch: a failure among them ends the run there, with
// neither the rest of the twenty nor the cycle's progress line.
TEST(FetchloadRepeat, FailedSendAmidTwentyEndsTheRun) {
    const client_kind& client = fetchload_kind();

    // From our own draws (the client's sequence, see the first-batch test): the first cycle
    // that both repeats its batch and prints a progress line, and the sends before it.
    std::srand(1);
    std::uint64_t sends_before = 0;
    int progress = 0;
    int target = -1;
    for (int cycle = 0; cycle < 200'000 && target < 0; ++cycle) {
        int r = 0;
        for (int n = 0; n < 1000; ++n) r = std::rand();
        const int percent = cycle * 100 / 200'000;
        if (percent != progress && r % 10 == 0) {
            target = cycle;
        } else {
            sends_before += r % 5 != 0 && progress <= 10 ? 0 : r % 10 == 0 ? 20 : 1;
            progress = percent;
        }
    }
    ASSERT_GE(target, 0);
    const int target_percent = target * 100 / 200'000;
    constexpr std::uint64_t sent_of_twenty = 5;  // the sixth fails
    const std::uint64_t failing_send = sends_before + sent_of_twenty + 1;

    temp_dir dir;
    const auto trace = dir / "trace";
    unix_listener server(dir / client.socket_file);
    spawn_options spawn;
    spawn.env = interposer_env(trace, {{"LOADGEN_SEND_FAULT_AT", std::to_string(failing_send)},
                                       {"LOADGEN_SEND_FAULT_ERRNO", "104"}});
    process child(client.binary, dir.path(), std::string(client.name), spawn);
    const unique_fd conn = server.accept(20s);
    ASSERT_TRUE(conn);
    std::uint64_t target_batches = 0;
    long long last_key = -1;
    drain_options options;
    options.batch_bytes = client.batch_bytes;
    options.on_batch = [&](std::span<const unsigned char> batch) {
        const char* key = reinterpret_cast<const char*>(batch.data());
        std::from_chars(key, key + 8, last_key, 16);
        if (last_key == target * 100LL + 100) ++target_batches;
    };
    const drain_result read = drain(conn.get(), options);
    const exit_result end = child.wait(SHORT_RUN_LIMIT);

    EXPECT_TRUE(end.exited && end.status == 1) << describe(end);
    EXPECT_EQ(child.stderr_text(), "send: Connection reset by peer\n");
    std::string expected_stdout = std::string(client.announcement) + "\n";
    for (int n = 1; n < target_percent; ++n) expected_stdout += "G " + std::to_string(n) + "\n";
    EXPECT_EQ(child.stdout_text(), expected_stdout) << "no line for " << target_percent;
    EXPECT_EQ(read.bytes, (sends_before + sent_of_twenty) * client.batch_bytes);
    EXPECT_EQ(target_batches, sent_of_twenty);
    EXPECT_EQ(last_key, target * 100LL + 100) << "nothing after the failed cycle's batches";
    const trace_summary calls = summarize_trace(trace, client);
    EXPECT_EQ(calls.sends, failing_send);
    EXPECT_EQ(calls.sends_after_failure, 0u);
}

}  // namespace
