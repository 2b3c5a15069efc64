// The test doubles as a harness meets them: the stand-in clients run to the end against the real
// loadcheck and send what the real clients send, and fake_server's modes do to real clients
// what they promise, over real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loadgen/link.hpp"
#include "loadgen/records.hpp"
#include "testsupport/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::describe;
using testsupport::exit_result;
using testsupport::process;
using testsupport::spawn_options;
using testsupport::split_lines;
using testsupport::temp_dir;
using testsupport::wait_for_socket;
using testsupport::wait_until;
using testsupport::with_args;

constexpr auto START_WAIT = 20s;
constexpr auto RUN_LIMIT = 120s;

using env_list = std::vector<std::pair<std::string, std::string>>;

// A stand-in's settings; an empty value counts as unset, so the defaults hold whatever the
// environment of the test run says.
env_list standin_env(std::string cycles_per_percent, std::string pause_us) {
    return {{"LOADGEN_STANDIN_CYCLES_PER_PERCENT", std::move(cycles_per_percent)},
            {"LOADGEN_STANDIN_PAUSE_US", std::move(pause_us)}};
}

// Quick runs: 1,000 batches without pauses.
env_list quick_env() { return standin_env("10", "0"); }

spawn_options standin_options(env_list env, bool ignore_sigpipe = false) {
    spawn_options options;
    options.env = std::move(env);
    options.ignore_sigpipe = ignore_sigpipe;
    return options;
}

// The size of the stream first, then the client's status lines.
std::string stream_line(std::int64_t cycles, std::int64_t batch_bytes) {
    return "STREAM BYTES " + std::to_string(cycles * batch_bytes) + "\n";
}

std::string store_stdout(int cycles_per_percent) {
    std::string text =
        stream_line(std::int64_t{100} * cycles_per_percent, PUT_BATCH_BYTES) + "PUT CONNECTED.\n";
    for (int p = 1; p < 100; ++p) text += "P " + std::to_string(p) + "\n";
    return text + "PUT ENVIADOS " + std::to_string(cycles_per_percent * 100 * RECORDS_PER_BATCH) + "\n";
}

std::string lookup_stdout(int cycles_per_percent) {
    std::string text = stream_line(std::int64_t{100} * cycles_per_percent, GET_BATCH_BYTES) + "WAITING \n";
    for (int p = 1; p < 100; ++p) text += "G " + std::to_string(p) + "\n";
    return text;
}

bool output_has(const process& p, std::string_view text, std::chrono::milliseconds timeout) {
    return wait_until([&] { return p.stdout_text().find(text) != std::string::npos; }, timeout);
}

nlohmann::json read_report(const std::filesystem::path& path) {
    return nlohmann::json::parse(testsupport::read_file(path), nullptr, false);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Ended: no such process, or only the zombie of one that nobody has reaped yet.
bool gone(pid_t pid) {
    if (!alive(pid)) return true;
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || stat.compare(name_end, 4, ") Z ") == 0;
}

// --- The stand-ins against loadcheck ---------------------------------------------------------

struct run_case {
    const char* name;
    std::string cycles_per_percent;  // as set in the environment, "" for the default
    std::string pause_us;
    int batches;
};

void PrintTo(const run_case& c, std::ostream* out) { *out << c.name; }

class StandinRun : public testing::TestWithParam<run_case> {};

// Both stand-ins side by side against loadcheck, as a harness runs the real ones: every record
// valid, every lookup batch sent once, every looked-up name the stored one.
TEST_P(StandinRun, PassesEveryCheckOfLoadcheck) {
    const run_case& c = GetParam();
    temp_dir dir;
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck",
                    with_args({"--dir", dir.path().string(), "--json", (dir / "report.json").string()}));
    ASSERT_TRUE(wait_for_socket(dir / STORE_SOCKET_PATH, START_WAIT));
    ASSERT_TRUE(wait_for_socket(dir / LOOKUP_SOCKET_PATH, START_WAIT));
    process store(STANDIN_STORELOAD_BIN, dir.path(), "storeload",
                  standin_options(standin_env(c.cycles_per_percent, c.pause_us)));
    process lookup(STANDIN_FETCHLOAD_BIN, dir.path(), "fetchload",
                   standin_options(standin_env(c.cycles_per_percent, c.pause_us)));

    const exit_result store_end = store.wait(RUN_LIMIT);
    const exit_result lookup_end = lookup.wait(RUN_LIMIT);
    EXPECT_TRUE(store_end.exited && store_end.status == 0) << describe(store_end);
    EXPECT_TRUE(lookup_end.exited && lookup_end.status == 0) << describe(lookup_end);
    EXPECT_EQ(store.stdout_text(), store_stdout(c.batches / 100));
    EXPECT_EQ(lookup.stdout_text(), lookup_stdout(c.batches / 100));
    EXPECT_EQ(store.stderr_text(), "");
    EXPECT_EQ(lookup.stderr_text(), "");

    const exit_result checker_end = checker.wait(RUN_LIMIT);
    EXPECT_TRUE(checker_end.exited && checker_end.status == 0) << describe(checker_end) << "\n"
                                                               << checker.stdout_text();
    const nlohmann::json r = read_report(dir / "report.json");
    ASSERT_TRUE(r.is_object()) << checker.stdout_text();
    const auto records = static_cast<std::uint64_t>(c.batches) * RECORDS_PER_BATCH;
    const auto last_key = records + KEY_OFFSET - 1;
    EXPECT_EQ(r["store"]["bytes"], static_cast<std::uint64_t>(c.batches) * PUT_BATCH_BYTES);
    EXPECT_EQ(r["store"]["records"], records);
    EXPECT_EQ(r["store"]["batches"], c.batches);
    EXPECT_EQ(r["store"]["last_key"], last_key);
    EXPECT_EQ(r["lookup"]["bytes"], static_cast<std::uint64_t>(c.batches) * GET_BATCH_BYTES);
    EXPECT_EQ(r["lookup"]["sends"], c.batches);
    EXPECT_EQ(r["lookup"]["repeats"], 0);
    EXPECT_EQ(r["lookup"]["last_key"], last_key);
    EXPECT_EQ(r["cross"]["keys"], records);
    EXPECT_EQ(r["cross"]["matched"], records);
    EXPECT_EQ(r["cross"]["mismatched"], 0);
    EXPECT_EQ(r["cross"]["never_stored"], 0);
    EXPECT_TRUE(r["findings"].empty()) << checker.stdout_text();
    EXPECT_EQ(r["status"], 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, StandinRun,
                         testing::Values(run_case{"Defaults", "", "", 1'000},
                                         run_case{"OneCyclePerPercentNoPause", "1", "0", 100},
                                         run_case{"FourCyclesPerPercentShortPause", "4", "150", 400}),
                         [](const auto& info) { return std::string(info.param.name); });

// The store stand-in's stream is the start of the real client's, byte for byte.
TEST(StandinStoreload, SendsTheFirstBatchesOfTheRealClient) {
    constexpr std::uint64_t batches = 200;  // two cycles per percent
    constexpr std::uint64_t bytes = batches * PUT_BATCH_BYTES;
    testsupport::drain_result streams[2];
    const char* const binaries[2] = {STORELOAD_BIN, STANDIN_STORELOAD_BIN};
    for (int i = 0; i < 2; ++i) {
        temp_dir dir;
        testsupport::unix_listener server(dir / STORE_SOCKET_PATH);
        process client(binaries[i], dir.path(), "client", standin_options(standin_env("2", "0")));
        const testsupport::unique_fd conn = server.accept(START_WAIT);
        ASSERT_TRUE(conn) << client.stderr_text();
        testsupport::drain_options options;
        options.stop_after = bytes;
        streams[i] = testsupport::drain(conn.get(), options);
        client.kill_now();
    }
    EXPECT_EQ(streams[0].bytes, bytes);
    EXPECT_EQ(streams[1].bytes, bytes);
    EXPECT_EQ(streams[1].sha256, streams[0].sha256);
}

TEST(StandinClient, RefusesAMistypedSettingBeforeConnecting) {
    temp_dir dir;
    process client(STANDIN_FETCHLOAD_BIN, dir.path(), "fetchload", standin_options(standin_env("ten", "0")));
    const exit_result end = client.wait(RUN_LIMIT);
    EXPECT_TRUE(end.exited && end.status == 2) << describe(end);
    EXPECT_EQ(client.stderr_text(),
              "fetchload (stand-in): LOADGEN_STANDIN_CYCLES_PER_PERCENT must be a whole number from 1 to "
              "2000, not \"ten\"\n");
    EXPECT_EQ(client.stdout_text(), "");
}

// --- fake_server's modes against a stand-in client -------------------------------------------

enum class client_fate {
    completes,    // the whole quick run, status 0
    broken_pipe,  // SIGPIPE, or status 1 with the report of a write to a closed connection
    blocked,      // still running, in a write the server does not take
    retrying,     // still running, one connect report per attempt
};

enum class server_fate { running, exits, killed };

struct mode_case {
    const char* name;
    std::vector<std::string> args{};
    bool makes_sockets = true;   // else the test waits for its first report instead
    bool lookup_client = false;  // else the store client
    client_fate client = client_fate::completes;
    std::string_view connect_report{};  // every line of the client's standard error when retrying
    server_fate server = server_fate::running;
    int server_end = 0;  // exit status or signal
    std::string_view server_stderr{};
    std::string_view server_stdout{};  // a line the server's log holds, if any
};

void PrintTo(const mode_case& c, std::ostream* out) { *out << c.name; }

const std::vector<mode_case> MODES = {
    {.name = "Read", .server_stdout = "store #1 closed by the client after 3300000 bytes\n"},
    {.name = "Close",
     .args = {"--mode", "close", "--bytes", "33000"},
     .client = client_fate::broken_pipe,
     .server_stdout = "store #1 closed by the server after 33000 bytes\n"},
    // Not on a record boundary: the server's cut, not the client's.
    {.name = "CloseLookup",
     .args = {"--mode", "close", "--stream", "lookup", "--bytes", "24010"},
     .lookup_client = true,
     .client = client_fate::broken_pipe,
     .server_stdout = "lookup #1 closed by the server after 24010 bytes\n"},
    {.name = "Stall",
     .args = {"--mode", "stall", "--bytes", "330000"},
     .client = client_fate::blocked,
     .server_stdout = "store #1 stalled after 330000 bytes, left open\n"},
    // Large replies fill the unread queue after a few reads.
    {.name = "Reply",
     .args = {"--mode", "reply", "--reply-bytes", "65536"},
     .client = client_fate::blocked,
     .server_stdout = ": the client does not read\n"},
    {.name = "NeverListen",
     .args = {"--mode", "never-listen"},
     .client = client_fate::retrying,
     .connect_report = "connect: Connection refused",
     .server_stderr = "fake_server: bound, not listening\n"},
    {.name = "NoSockets",
     .args = {"--mode", "no-sockets"},
     .makes_sockets = false,
     .lookup_client = true,
     .client = client_fate::retrying,
     .connect_report = "connect: No such file or directory",
     .server_stderr = "fake_server: made no sockets, sleeping\n"},
    {.name = "ExitEarly",
     .args = {"--mode", "exit-early"},
     .makes_sockets = false,
     .client = client_fate::retrying,
     .connect_report = "connect: No such file or directory",
     .server = server_fate::exits,
     .server_end = 4,
     .server_stderr = "fake_server: cannot start: told to fail at start (--mode exit-early)\n"},
    {.name = "Exit",
     .args = {"--mode", "exit", "--bytes", "33000"},
     .client = client_fate::broken_pipe,
     .server = server_fate::exits,
     .server_end = 3,
     .server_stderr = "fake_server: giving up after 33000 bytes\n",
     .server_stdout = "store #1 accepted on server_put_socket\n"},
    {.name = "Crash",
     .args = {"--mode", "crash", "--stream", "lookup", "--bytes", "2400"},
     .lookup_client = true,
     .client = client_fate::broken_pipe,
     .server = server_fate::killed,
     .server_end = SIGABRT,
     .server_stderr = "fake_server: aborting after 2400 bytes\n",
     .server_stdout = "lookup #1 accepted on server_get_socket\n"},
};

class FakeServerMode : public testing::TestWithParam<mode_case> {};

TEST_P(FakeServerMode, DoesToTheClientWhatItPromises) {
    const mode_case& c = GetParam();
    temp_dir dir;
    process server(FAKE_SERVER_BIN, dir.path(), "fake_server", with_args(c.args));
    if (c.makes_sockets) {
        ASSERT_TRUE(wait_for_socket(dir / LOOKUP_SOCKET_PATH, START_WAIT)) << server.stderr_text();
    } else {
        ASSERT_TRUE(wait_until([&] { return !server.stderr_text().empty(); }, START_WAIT));
    }
    const char* binary = c.lookup_client ? STANDIN_FETCHLOAD_BIN : STANDIN_STORELOAD_BIN;
    process client(binary, dir.path(), "client", standin_options(quick_env()));

    switch (c.client) {
        case client_fate::completes: {
            const exit_result end = client.wait(RUN_LIMIT);
            EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
            EXPECT_TRUE(output_has(server, c.server_stdout, START_WAIT)) << server.stdout_text();
            break;
        }
        case client_fate::broken_pipe: {
            const exit_result end = client.wait(RUN_LIMIT);
            if (end.exited) {
                EXPECT_EQ(end.status, 1);
                const std::string report = client.stderr_text();
                EXPECT_TRUE(report == "send: Broken pipe\n" || report == "send: Connection reset by peer\n")
                    << report;
            } else {
                EXPECT_EQ(end.signal, SIGPIPE) << describe(end);
            }
            break;
        }
        case client_fate::blocked:
            ASSERT_TRUE(output_has(server, c.server_stdout, START_WAIT)) << server.stdout_text();
            // A quick run ends within milliseconds unless the client is blocked.
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(client.running());
            EXPECT_EQ(client.stderr_text(), "");
            break;
        case client_fate::retrying: {
            ASSERT_TRUE(wait_until([&] { return split_lines(client.stderr_text()).size() > 3; }, START_WAIT));
            EXPECT_TRUE(client.running());
            std::vector<std::string> lines = split_lines(client.stderr_text());
            lines.pop_back();  // may still be on its way
            for (const auto& line : lines) EXPECT_EQ(line, c.connect_report);
            EXPECT_EQ(client.stdout_text(), "");
            break;
        }
    }

    if (!c.server_stdout.empty()) {
        EXPECT_NE(server.stdout_text().find(c.server_stdout), std::string::npos) << server.stdout_text();
    }
    if (c.server == server_fate::running) {
        EXPECT_TRUE(server.running());
    } else {
        const exit_result end = server.wait(RUN_LIMIT);
        if (c.server == server_fate::exits) {
            EXPECT_TRUE(end.exited && end.status == c.server_end) << describe(end);
        } else {
            EXPECT_TRUE(!end.exited && end.signal == c.server_end) << describe(end);
        }
    }
    EXPECT_EQ(server.stderr_text(), c.server_stderr);
}

INSTANTIATE_TEST_SUITE_P(Modes, FakeServerMode, testing::ValuesIn(MODES),
                         [](const auto& info) { return std::string(info.param.name); });

// --- fake_server's other options -------------------------------------------------------------

struct peer_masks {
    long pid = -1;
    std::string blocked, ignored, caught;
};

// A line of the peer log: "socket=S pid=P SigBlk=B SigIgn=I SigCgt=C".
peer_masks parse_peer_line(std::string_view line, std::string_view socket_file) {
    peer_masks m;
    const std::string prefix = "socket=" + std::string(socket_file) + " pid=";
    if (!line.starts_with(prefix)) return m;
    line.remove_prefix(prefix.size());
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), m.pid);
    if (error != std::errc()) return m;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    for (auto [key, value] : {std::pair{std::string_view(" SigBlk="), &m.blocked},
                              {" SigIgn=", &m.ignored},
                              {" SigCgt=", &m.caught}}) {
        if (!line.starts_with(key)) return {};
        line.remove_prefix(key.size());
        const auto next = line.find(' ');
        *value = std::string(line.substr(0, next));
        line.remove_prefix(next == std::string_view::npos ? line.size() : next);
    }
    return m;
}

// The masks of this process, as the peer log should show them for a connection of ours.
peer_masks own_masks() {
    peer_masks m;
    m.pid = getpid();
    for (const auto& line : split_lines(testsupport::read_file("/proc/self/status"))) {
        const auto value = [&] { return line.substr(line.find_first_not_of(" \t", 7)); };
        if (line.starts_with("SigBlk:")) m.blocked = value();
        if (line.starts_with("SigIgn:")) m.ignored = value();
        if (line.starts_with("SigCgt:")) m.caught = value();
    }
    return m;
}

bool sigpipe_ignored(const std::string& hex_mask) {
    std::uint64_t mask = 0;
    std::from_chars(hex_mask.data(), hex_mask.data() + hex_mask.size(), mask, 16);
    return (mask >> (SIGPIPE - 1) & 1) != 0;
}

// A connection to one of fake_server's sockets once it listens: the file is there from its
// bind, and connections are refused until both sockets listen.
testsupport::unique_fd connect_when_listening(const std::filesystem::path& path) {
    testsupport::unique_fd fd;
    wait_until([&] { return static_cast<bool>(fd = testsupport::connect_to(path)); }, START_WAIT);
    return fd;
}

class PeerLog : public testing::TestWithParam<bool> {};

// The log names every peer and shows its signal state as it was when the server took it: our
// own connection with exactly our masks, the clients with an empty mask and SIGPIPE as they
// were started. With --exit-when-done the server ends once both clients are through.
TEST_P(PeerLog, RecordsEveryPeerWithItsSignalMasks) {
    const bool ignore_sigpipe = GetParam();
    temp_dir dir;
    const auto log = dir / "peers.log";
    process server(FAKE_SERVER_BIN, dir.path(), "fake_server",
                   with_args({"--peer-log", log.string(), "--exit-when-done"}));
    ASSERT_TRUE(wait_for_socket(dir / LOOKUP_SOCKET_PATH, START_WAIT));

    // Our own connection stays open until both clients are through: until it closes, the server
    // is not done, however the clients' connections come and go.
    testsupport::unique_fd own = connect_when_listening(dir / STORE_SOCKET_PATH);
    ASSERT_TRUE(own);
    ASSERT_TRUE(wait_until([&] { return !split_lines(testsupport::read_file(log)).empty(); }, START_WAIT));
    const peer_masks own_peer =
        parse_peer_line(split_lines(testsupport::read_file(log)).at(0), STORE_SOCKET_PATH);
    const peer_masks expected_own = own_masks();
    EXPECT_EQ(own_peer.pid, expected_own.pid);
    EXPECT_EQ(own_peer.blocked, expected_own.blocked);
    EXPECT_EQ(own_peer.ignored, expected_own.ignored);
    EXPECT_EQ(own_peer.caught, expected_own.caught);

    process store(STANDIN_STORELOAD_BIN, dir.path(), "storeload",
                  standin_options(standin_env("2", "0"), ignore_sigpipe));
    process lookup(STANDIN_FETCHLOAD_BIN, dir.path(), "fetchload",
                   standin_options(standin_env("2", "0"), ignore_sigpipe));
    const exit_result store_end = store.wait(RUN_LIMIT);
    const exit_result lookup_end = lookup.wait(RUN_LIMIT);
    EXPECT_TRUE(store_end.exited && store_end.status == 0) << describe(store_end);
    EXPECT_TRUE(lookup_end.exited && lookup_end.status == 0) << describe(lookup_end);
    EXPECT_TRUE(server.running()) << server.stdout_text();
    own.reset();
    const exit_result server_end = server.wait(RUN_LIMIT);
    EXPECT_TRUE(server_end.exited && server_end.status == 0) << describe(server_end) << "\n"
                                                             << server.stdout_text();

    const std::vector<std::string> lines = split_lines(testsupport::read_file(log));
    ASSERT_EQ(lines.size(), 3u) << testsupport::read_file(log);
    for (const auto* socket_file : {STORE_SOCKET_PATH, LOOKUP_SOCKET_PATH}) {
        int seen = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const peer_masks peer = parse_peer_line(lines[i], socket_file);
            if (peer.pid < 0) continue;
            ++seen;
            EXPECT_NE(peer.pid, getpid());
            EXPECT_EQ(peer.blocked, "0000000000000000") << lines[i];
            EXPECT_EQ(sigpipe_ignored(peer.ignored), ignore_sigpipe) << lines[i];
        }
        EXPECT_EQ(seen, 1) << socket_file;
    }
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, PeerLog, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ignored" : "Default"; });

// One connection per socket at a time: the second waits in the backlog until the first closes,
// while the other socket goes on accepting.
TEST(FakeServerSerial, AcceptsTheNextConnectionOnlyAfterTheLastClosed) {
    temp_dir dir;
    process server(FAKE_SERVER_BIN, dir.path(), "fake_server", with_args({"--serial"}));
    ASSERT_TRUE(wait_for_socket(dir / LOOKUP_SOCKET_PATH, START_WAIT));

    testsupport::unique_fd first = connect_when_listening(dir / STORE_SOCKET_PATH);
    ASSERT_TRUE(first);
    ASSERT_TRUE(testsupport::send_bytes(first.get(), std::string(100, 'a')));
    ASSERT_TRUE(output_has(server, "store #1 accepted", START_WAIT));
    // Connected, by the backlog, but not accepted.
    const testsupport::unique_fd second = testsupport::connect_to(dir / STORE_SOCKET_PATH);
    ASSERT_TRUE(second);
    ASSERT_TRUE(testsupport::send_bytes(second.get(), std::string(200, 'b')));
    const testsupport::unique_fd other = testsupport::connect_to(dir / LOOKUP_SOCKET_PATH);
    ASSERT_TRUE(other);
    ASSERT_TRUE(output_has(server, "lookup #1 accepted", START_WAIT));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.stdout_text().find("store #2"), std::string::npos) << server.stdout_text();

    first.reset();
    ASSERT_TRUE(output_has(server, "store #2 accepted", START_WAIT)) << server.stdout_text();
    const std::string log = server.stdout_text();
    const auto closed = log.find("store #1 closed by the client after 100 bytes\n");
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(closed, log.find("store #2 accepted on server_put_socket\n")) << log;
}

// The child is left behind by the server's end, in the server's process group, for whoever
// ran it to find and end.
// The child that fake_server --spawn-child leaves: its pid as the file gives it ("PID\n"), or
// -1; killed at the end of the test, whatever happened in between.
class spawned_child {
  public:
    explicit spawned_child(const std::filesystem::path& pid_file) {
        if (!wait_until([&] { return std::filesystem::exists(pid_file); }, START_WAIT)) return;
        const std::string text = testsupport::read_file(pid_file);
        const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), pid_);
        if (error != std::errc() || std::string_view(at) != "\n" || pid_ <= 0) pid_ = -1;
    }
    ~spawned_child() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    spawned_child(const spawned_child&) = delete;
    spawned_child& operator=(const spawned_child&) = delete;

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// The child outlives the server, in the server's process group, for whoever ran it to find and
// end: here the server fails at start right after making it.
TEST(FakeServerSpawnChild, WritesThePidOfALiveChildInItsGroup) {
    temp_dir dir;
    process server(FAKE_SERVER_BIN, dir.path(), "fake_server",
                   with_args({"--spawn-child", (dir / "child.pid").string(), "--mode", "exit-early"}));
    const exit_result end = server.wait(RUN_LIMIT);
    EXPECT_TRUE(end.exited && end.status == 4) << describe(end);
    const spawned_child child(dir / "child.pid");
    ASSERT_GT(child.pid(), 0) << testsupport::read_file(dir / "child.pid");
    EXPECT_TRUE(alive(child.pid()));
    EXPECT_EQ(getpgid(child.pid()), getpgrp());
}

struct signal_case {
    const char* name;
    std::vector<std::string> args;
    bool ends_by_term;
};

void PrintTo(const signal_case& c, std::ostream* out) { *out << c.name; }

class FakeServerTerm : public testing::TestWithParam<signal_case> {};

// SIGTERM ends the server and its child, unless --ignore-term: then only SIGKILL does.
TEST_P(FakeServerTerm, EndsByTermUnlessIgnored) {
    const signal_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--spawn-child", (dir / "child.pid").string()});
    process server(FAKE_SERVER_BIN, dir.path(), "fake_server", with_args(args));
    ASSERT_TRUE(wait_for_socket(dir / LOOKUP_SOCKET_PATH, START_WAIT));
    const spawned_child child(dir / "child.pid");
    ASSERT_GT(child.pid(), 0);

    server.send_signal(SIGTERM);
    kill(child.pid(), SIGTERM);
    if (c.ends_by_term) {
        EXPECT_TRUE(wait_until([&] { return !server.running(); }, START_WAIT));
        EXPECT_TRUE(wait_until([&] { return gone(child.pid()); }, START_WAIT));
    } else {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(server.running());
        EXPECT_FALSE(gone(child.pid())) << "the child shares the server's disposition";
        server.kill_now();
    }
    const exit_result end = server.wait(RUN_LIMIT);
    EXPECT_EQ(end.signal, c.ends_by_term ? SIGTERM : SIGKILL) << describe(end);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, FakeServerTerm,
                         testing::Values(signal_case{"Default", {}, true},
                                         signal_case{"IgnoreTerm", {"--ignore-term"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Throttled, the server takes a quick run of 3.3 MB in no less time than 2 MB/s allows.
TEST(FakeServerRate, ReadsNoFasterThanTheRate) {
    temp_dir dir;
    process server(FAKE_SERVER_BIN, dir.path(), "fake_server", with_args({"--rate", "2"}));
    ASSERT_TRUE(wait_for_socket(dir / LOOKUP_SOCKET_PATH, START_WAIT));
    const auto start = std::chrono::steady_clock::now();
    process client(STANDIN_STORELOAD_BIN, dir.path(), "storeload", standin_options(quick_env()));
    ASSERT_TRUE(output_has(server, "store #1 closed by the client after 3300000 bytes\n", RUN_LIMIT))
        << server.stdout_text();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), 0.9 * 3.3 / 2);
    const exit_result end = client.wait(RUN_LIMIT);
    EXPECT_TRUE(end.exited && end.status == 0) << describe(end);
}

}  // namespace
