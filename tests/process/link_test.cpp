// Connecting: with no server yet, or a socket file nobody listens on, a client reports every
// attempt and retries on the same socket after its pause; once the server listens it proceeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "client_table.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct absent_server {
    std::string_view name;
    bool socket_file_exists;  // bound but not listening
    std::string_view report;
};

void PrintTo(const absent_server& absent, std::ostream* out) { *out << absent.name; }

const absent_server ABSENT_SERVERS[] = {
    {"NoSocketFile", false, "connect: No such file or directory"},
    {"NobodyListening", true, "connect: Connection refused"},
};

class ConnectRetry : public testing::TestWithParam<std::tuple<client_kind, absent_server>> {};

TEST_P(ConnectRetry, ReportsEachAttemptThenProceedsOnceListening) {
    const auto& [client, absent] = GetParam();
    temp_dir dir;
    const auto trace = dir / "trace";
    std::optional<unix_listener> server;
    if (absent.socket_file_exists) server.emplace(dir / client.socket_file, false);

    // The third send takes nothing: the run ends by the failure exit, which writes out what
    // standard output holds, and the report must not repeat the connection attempts' errno.
    spawn_options options;
    options.env = interposer_env(trace, {{"LOADGEN_SEND_FAULT_AT", "3"}, {"LOADGEN_SEND_FAULT_ERRNO", "0"}});
    process child(client.binary, dir.path(), std::string(client.name), options);

    constexpr long attempts_before_listening = 5;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = child.stderr_text();
            return std::count(text.begin(), text.end(), '\n') >= attempts_before_listening;
        },
        20s))
        << child.stderr_text();
    if (server) {
        server->listen();
    } else {
        // Made listening under another name and renamed into place, so that no attempt can fall
        // between bind and listen and be refused instead of finding no file.
        server.emplace(dir / "listening");
        std::filesystem::rename(dir / "listening", dir / client.socket_file);
    }
    const unique_fd conn = server->accept(20s);
    ASSERT_TRUE(conn);
    const drain_result read = drain(conn.get(), {});
    const exit_result end = child.wait(SHORT_RUN_LIMIT);

    EXPECT_EQ(read.bytes, 2 * client.batch_bytes);
    EXPECT_TRUE(end.exited && end.status == 1) << describe(end);
    EXPECT_EQ(child.stdout_text(), std::string(client.announcement) + "\n");

    const std::vector<std::string> reports = split_lines(child.stderr_text());
    ASSERT_GT(reports.size(), static_cast<std::size_t>(attempts_before_listening));
    EXPECT_EQ(reports.back(), "send: Input/output error");
    const auto attempts = static_cast<std::uint64_t>(reports.size() - 1);
    for (std::size_t i = 0; i + 1 < reports.size(); ++i)
        ASSERT_EQ(reports[i], absent.report) << "line " << i + 1;

    const trace_summary calls = summarize_trace(trace, client);
    EXPECT_EQ(calls.socket_calls, 1);
    EXPECT_TRUE(calls.socket_arguments_ok);
    EXPECT_EQ(calls.failed_connects, attempts) << "one report per failed attempt";
    EXPECT_EQ(calls.connects, 1u);
    EXPECT_EQ(calls.bad_connects, 0u)
        << "every attempt on the one socket, length 19, to " << client.socket_file;
    EXPECT_EQ(calls.retry_pauses, attempts) << "a pause of " << client.retry_pause_us << " us after each";
    EXPECT_TRUE(calls.retries_alternate) << "attempt, pause, attempt, with nothing else between";
    EXPECT_EQ(calls.sends, 3u);
    EXPECT_EQ(calls.socket_closes, 0) << "a failure exit does not close the socket";
    EXPECT_EQ(calls.forbidden, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Clients, ConnectRetry,
                         testing::Combine(testing::ValuesIn(CLIENTS), testing::ValuesIn(ABSENT_SERVERS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::string(std::get<1>(info.param).name);
                         });

}  // namespace
