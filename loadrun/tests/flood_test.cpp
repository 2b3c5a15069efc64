// loadflood as loadrun starts it: a real process with the stream's memfd handed down as
// descriptor 3, writing to a real server over the real socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/streams.hpp"
#include "testsupport/fixture.hpp"
#include "util/child.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::exit_result;
using testsupport::process;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::wait_for_socket;

const loadrun::flood_streams& full_streams() {
    static const loadrun::flood_streams streams = loadrun::make_flood_streams();
    return streams;
}

struct sender_end {
    bool timed_out = false;
    bool exited = false;
    int status = -1;
    int signal = 0;
};

// A sender started the way loadrun starts one: in `dir`, output in files there, the memfd as 3.
class sender {
  public:
    sender(const std::filesystem::path& dir, const char* which, const loadrun::flood_stream& stream,
           std::vector<std::string> extra = {})
        : dir_(dir), which_(which), child_(request(dir, which, stream, std::move(extra))) {}

    sender_end wait(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        sender_end end;
        int status = 0;
        rusage usage{};
        for (;;) {
            const pid_t got = ::wait4(child_.pid(), &status, WNOHANG, &usage);
            if (got == child_.pid()) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                child_.signal_group(SIGKILL);
                while (::wait4(child_.pid(), &status, 0, &usage) < 0 && errno == EINTR) {
                }
                end.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        child_.ended(status, usage, loadrun::clock_type::now());
        end.exited = WIFEXITED(status);
        end.status = end.exited ? WEXITSTATUS(status) : -1;
        end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return end;
    }

    std::string out() const { return read_file(dir_ / (which_ + ".stdout")); }
    std::string err() const { return read_file(dir_ / (which_ + ".stderr")); }
    std::filesystem::path result_path() const { return dir_ / (which_ + ".result"); }
    json result() const { return json::parse(read_file(result_path())); }

  private:
    static loadrun::spawn_request request(const std::filesystem::path& dir, const std::string& which,
                                          const loadrun::flood_stream& stream,
                                          std::vector<std::string> extra) {
        loadrun::spawn_request r;
        r.argv = {LOADFLOOD_BIN, which, "--stream-fd", "3", "--result", which + ".result"};
        r.argv.insert(r.argv.end(), extra.begin(), extra.end());
        r.dir = dir.string();
        r.out_file = which + ".stdout";
        r.err_file = which + ".stderr";
        r.keep_fds = {stream.fd.get()};
        return r;
    }

    std::filesystem::path dir_;
    std::string which_;
    loadrun::child child_;
};

std::string full_run_stdout(bool store) {
    std::string text = store ? "PUT CONNECTED.\n" : "WAITING \n";
    for (int n = 1; n <= 99; ++n) text += std::string(store ? "P " : "G ") + std::to_string(n) + "\n";
    if (store) text += "PUT ENVIADOS 20000000\n";
    return text;
}

struct write_mode {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const write_mode& m, std::ostream* os) { *os << m.name; }

class FullFlood : public ::testing::TestWithParam<write_mode> {};

// Both senders side by side, as a pair in a flood run: loadcheck sees a full run of the clients.
TEST_P(FullFlood, PassesEveryCheckOfLoadcheck) {
    temp_dir dir;
    process checker(
        LOADCHECK_BIN, dir.path(), "loadcheck",
        testsupport::with_args({"--dir", dir.path().string(), "--json", (dir / "report.json").string()}));
    ASSERT_TRUE(wait_for_socket(dir / "server_put_socket", 10s));
    ASSERT_TRUE(wait_for_socket(dir / "server_get_socket", 10s));
    sender store(dir.path(), "store", full_streams().store, GetParam().args);
    sender lookup(dir.path(), "lookup", full_streams().lookup, GetParam().args);
    const sender_end store_end = store.wait(600s);
    const sender_end lookup_end = lookup.wait(600s);
    EXPECT_TRUE(store_end.exited && store_end.status == 0) << store.err();
    EXPECT_TRUE(lookup_end.exited && lookup_end.status == 0) << lookup.err();
    const exit_result checked = checker.wait(120s);
    ASSERT_FALSE(checked.timed_out);
    EXPECT_EQ(checked.status, 0) << checker.stdout_text();

    const json r = json::parse(read_file(dir / "report.json"));
    EXPECT_EQ(r["store"]["bytes"], 660'000'000);
    EXPECT_EQ(r["store"]["xxh128"], "7d04c39f6324c744510e8e5894ed6e15");
    EXPECT_EQ(r["lookup"]["bytes"], 1'351'296'000);
    EXPECT_EQ(r["lookup"]["xxh128"], "ea0a404ee13b836748909328040b508a");
    EXPECT_EQ(r["cross"]["matched"], 18'245'100);
    EXPECT_TRUE(r["findings"].empty()) << r["findings"].dump();

    // The client's own lines, and the figures of what went.
    EXPECT_EQ(store.out(), full_run_stdout(true));
    EXPECT_EQ(lookup.out(), full_run_stdout(false));
    EXPECT_EQ(store.err(), "");
    EXPECT_EQ(lookup.err(), "");
    const json s = store.result(), l = lookup.result();
    EXPECT_EQ(s["stream"], "store");
    EXPECT_EQ(s["bytes"], 660'000'000);
    EXPECT_EQ(s["records"], 20'000'000);
    EXPECT_EQ(l["bytes"], 1'351'296'000);
    EXPECT_EQ(l["records"], 56'304'000);
    for (const json* j : {&s, &l}) {
        EXPECT_GE((*j)["last_return_ns"].get<long long>(), (*j)["first_return_ns"].get<long long>());
        EXPECT_GT((*j)["seconds"].get<double>(), 0.0);
    }
    if (GetParam().args == std::vector<std::string>{"--write-size", "batch"}) {
        EXPECT_EQ(s["writes"], 200'000);
        EXPECT_EQ(l["writes"], 563'040);
    }
}

INSTANTIATE_TEST_SUITE_P(WriteSizes, FullFlood,
                         ::testing::Values(write_mode{"Default", {}},
                                           write_mode{"OneBatchPerWrite", {"--write-size", "batch"}},
                                           write_mode{"OddSize", {"--write-size", "100001"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads `bytes` from the listener's first connection, then shuts it down for good; the caller
// closes it once the writer has ended. Closed at once with data still queued, the connection
// could reach a blocked writer as a reset (status 1, "send: Connection reset by peer") rather
// than as the broken pipe looked at here.
std::string capture_prefix(testsupport::unix_listener& listener, std::size_t bytes,
                           testsupport::unique_fd& conn) {
    conn = listener.accept(60'000ms);
    if (!conn) return {};
    std::string data(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::read(conn.get(), data.data() + got, bytes - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    (void)::shutdown(conn.get(), SHUT_RDWR);
    return data;
}

struct client_case {
    const char* name;
    bool store;
    const char* client;
    const char* socket;
    const char* announcement;
};

void PrintTo(const client_case& c, std::ostream* os) { *os << c.name; }

class EarlyClose : public ::testing::TestWithParam<client_case> {};

// A writer whose next write starts after the server shut down is killed by SIGPIPE; one already
// blocked in a write gets the error without the signal. Either way it is the client's end.
constexpr char BROKEN_PIPE[] = "send: Broken pipe\n";

// A server that takes the first part of the stream and closes: it has read exactly what the real
// client wrote, and the sender ends as the client does.
TEST_P(EarlyClose, PrefixIsTheClientsAndTheSenderEndsLikeIt) {
    const client_case& c = GetParam();
    constexpr std::size_t PREFIX = 300'000;  // some writes of the sender, and no whole number of batches
    std::string from_client, from_sender;
    {
        temp_dir dir;
        testsupport::unix_listener listener(dir / c.socket);
        process client(c.client, dir.path(), "client");
        testsupport::unique_fd conn;
        from_client = capture_prefix(listener, PREFIX, conn);
        const exit_result end = client.wait(60s);
        EXPECT_TRUE(end.signal == SIGPIPE ||
                    (end.exited && end.status == 1 && client.stderr_text() == BROKEN_PIPE))
            << testsupport::describe(end) << client.stderr_text();
    }
    {
        temp_dir dir;
        testsupport::unix_listener listener(dir / c.socket);
        const loadrun::flood_stream& stream = c.store ? full_streams().store : full_streams().lookup;
        sender s(dir.path(), c.store ? "store" : "lookup", stream);
        testsupport::unique_fd conn;
        from_sender = capture_prefix(listener, PREFIX, conn);
        const sender_end end = s.wait(60s);
        EXPECT_TRUE(end.signal == SIGPIPE || (end.exited && end.status == 1 && s.err() == BROKEN_PIPE))
            << end.status << " " << end.signal << " " << s.err();
        EXPECT_EQ(s.out(), std::string(c.announcement) + "\n");
        EXPECT_FALSE(std::filesystem::exists(s.result_path()));
    }
    ASSERT_EQ(from_client.size(), PREFIX);
    EXPECT_TRUE(from_sender == from_client);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, EarlyClose,
    ::testing::Values(client_case{"Store", true, STORELOAD_BIN, "server_put_socket", "PUT CONNECTED."},
                      client_case{"Lookup", false, FETCHLOAD_BIN, "server_get_socket", "WAITING "}),
    [](const auto& info) { return std::string(info.param.name); });

// Before the server listens, every attempt fails with the client's own message and pause; the
// stream goes once it does. A stream of a few cycles has no progress line and no summary.
TEST(Loadflood, RetriesLikeTheClientUntilTheServerListens) {
    temp_dir dir;
    const loadrun::flood_streams few = loadrun::make_flood_streams(30);
    testsupport::unix_listener listener(dir / "server_put_socket", false);
    sender s(dir.path(), "store", few.store);
    ASSERT_TRUE(testsupport::wait_until([&] { return s.err().size() > 200; }, 10'000ms));
    listener.listen();
    testsupport::unique_fd conn = listener.accept(10'000ms);
    ASSERT_TRUE(conn);
    const testsupport::drain_result drained = testsupport::drain(conn.get(), {});
    const sender_end end = s.wait(30s);
    EXPECT_TRUE(end.exited && end.status == 0);
    EXPECT_EQ(drained.bytes, 30u * PUT_BATCH_BYTES);
    EXPECT_EQ(s.out(), "PUT CONNECTED.\n");
    const std::vector<std::string> lines = testsupport::split_lines(s.err());
    ASSERT_GE(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_EQ(line, "connect: Connection refused");
    EXPECT_EQ(s.result()["bytes"], 30 * PUT_BATCH_BYTES);
}

// The whole stream in one write: the clock runs from the start of that write to its return, so
// the time the server took to read it is in the figure.
TEST(Loadflood, TheClockStartsWithTheFirstWrite) {
    temp_dir dir;
    // Far more than a socket buffer holds, so the one write returns only as the server reads.
    const loadrun::flood_streams few = loadrun::make_flood_streams(300);
    testsupport::unix_listener listener(dir / "server_put_socket");
    sender s(dir.path(), "store", few.store, {"--write-size", "1024M"});
    testsupport::unique_fd conn = listener.accept(10'000ms);
    ASSERT_TRUE(conn);
    const testsupport::drain_result drained = testsupport::drain(conn.get(), {});
    const sender_end end = s.wait(30s);
    ASSERT_TRUE(end.exited && end.status == 0) << s.err();
    EXPECT_EQ(drained.bytes, 300u * PUT_BATCH_BYTES);
    const json result = s.result();
    EXPECT_EQ(result["writes"], 1);
    EXPECT_LT(result["first_start_ns"].get<std::int64_t>(), result["last_return_ns"].get<std::int64_t>());
    EXPECT_GT(result["seconds"].get<double>(), 0.0) << result.dump();
    const auto span_ns =
        result["last_return_ns"].get<std::int64_t>() - result["first_start_ns"].get<std::int64_t>();
    EXPECT_NEAR(result["seconds"].get<double>(), static_cast<double>(span_ns) / 1e9, 2e-6) << result.dump();
}

TEST(Loadflood, RefusesWhatIsNotAStream) {
    temp_dir dir;
    const loadrun::flood_streams few = loadrun::make_flood_streams(3);
    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    const row rows[] = {
        {{"--write-size", "0"}, "--write-size"},
        {{"--write-size", "lots"}, "--write-size"},
        // 2^44 + 1 MiB: shifted into bytes it would wrap to 1 MiB.
        {{"--write-size", "17592186044417M"}, "--write-size"},
        {{"--write-size", "18446744073709551615K"}, "--write-size"},
        {{"--stream-fd", "9"}, "the stream descriptor"},
    };
    for (const row& r : rows) {
        sender s(dir.path(), "store", few.store, r.args);
        const sender_end end = s.wait(10s);
        EXPECT_TRUE(end.exited && end.status == 2) << r.message;
        EXPECT_NE(s.err().find(r.message), std::string::npos) << s.err();
    }
    // The store stream's bytes are not a whole number of lookup batches.
    sender wrong(dir.path(), "lookup", few.store);
    const sender_end end = wrong.wait(10s);
    EXPECT_TRUE(end.exited && end.status == 2);
    EXPECT_NE(wrong.err().find("whole number of batches"), std::string::npos) << wrong.err();
}

}  // namespace
