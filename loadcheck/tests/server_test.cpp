// loadcheck as a process: crafted streams sent over its real sockets, the socket files' safety
// rules, a second connection, and the partial report on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "read_json.hpp"
#include "streams.hpp"
#include "testsupport/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadcheck_tests::run;
using nlohmann::json;
using testsupport::connect_to;
using testsupport::exit_result;
using testsupport::process;
using testsupport::read_file;
using testsupport::send_bytes;
using testsupport::temp_dir;
using testsupport::unique_fd;
using testsupport::wait_for_socket;

// Upper bound on waiting for a process to end; each test asserts that the wait did not time out,
// so a hang shows up as a failure and not as a stuck suite.
constexpr auto DEADLINE = 60s;
constexpr auto SOCKET_WAIT = 20s;

// Connects, sends all of `bytes` and closes: `fd` goes out of scope on return, and that close is
// what ends the stream for loadcheck. Empty `bytes` still make a connection. A failed ASSERT here
// leaves only this helper, so the calling test runs on.
void send_stream(const fs::path& path, const std::string& bytes) {
    const unique_fd fd = connect_to(path);
    ASSERT_TRUE(fd) << path;
    EXPECT_TRUE(send_bytes(fd.get(), bytes));
}

// Turns the report's counts into a map so that a test can compare all of them at once: a finding
// of an unexpected kind then fails the comparison as surely as a missing one. The report must hold
// "finding_counts", as a const json cannot add an absent key.
std::map<std::string, std::uint64_t> counts(const json& report) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [k, v] : report["finding_counts"].items()) out[k] = v.get<std::uint64_t>();
    return out;
}

// ---- the table of bad streams ----

struct bad_stream {
    const char* name;
    // Without a value the stream is not sent at all, and the run is told to expect only the other
    // one.
    std::optional<std::string> store;
    std::optional<std::string> lookup;
    const char* kind;            // the one kind of finding expected
    std::uint64_t count;         // how many of it
    // Null for a finding that comes from comparing the two streams; its place is then not checked.
    const char* stream;          // where the first is reported
    std::uint64_t first_offset;  // and at which byte
};

// Overwrites as many bytes as `bytes` has, so the length and the offsets of all later records stay
// as they were. The range must lie inside `s`: past the end, replace would lengthen the string or
// throw.
std::string with(std::string s, std::size_t at, const std::string& bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
}

// Keys 100 to 200 without `dropped`, which must be one of them: 100 keys, still a whole batch.
// Dropping 150 erases index 50, so record 50 holds key 151 and the gap shows at byte 33 * 50 =
// 1650.
std::vector<std::uint32_t> keys_without(std::uint32_t dropped) {
    auto keys = streams::key_run(100, 101);
    keys.erase(keys.begin() + (dropped - 100));
    return keys;
}

// Keys 100 to 198 with `twice`, one of them, present two times: again 100 keys. For 149 the copy
// goes in at index 49 and pushes the old one to index 50, so the repeat is seen at byte 33 * 50 =
// 1650.
std::vector<std::uint32_t> keys_doubling(std::uint32_t twice) {
    auto keys = streams::key_run(100, 99);
    keys.insert(keys.begin() + (twice - 100), twice);
    return keys;
}

// Each row breaks one rule only, so that one kind of finding can be demanded. "0000006a" is 106,
// the very key due in record 6, so just its letter case is wrong. A bad key is expected at the
// start of its record (33 * 6 = 198), a bad separator, name or phone at the byte itself (33 * 3 +
// 8 = 107).
std::vector<bad_stream> bad_streams() {
    // Two batches, keys 100 to 299, 6600 bytes. An extra 20 bytes therefore make a cut record that
    // starts at 6600.
    const std::string store = streams::store_stream(2);
    // Batches for keys 100 to 199 and 200 to 299. Key 00000068 is 104, put in record 3 where 103
    // is due, hence offset 24 * 3 = 72. The altered name is in record 11 of the second batch, key
    // 211, which the full store stream holds with another name.
    const std::string lookup = streams::lookup_stream({100, 200});
    // The same batch three times. The change falls in the third copy, at 4800 + 216 + 10 = 5026,
    // inside the name of record 9, so it differs from the batch it repeats.
    const std::string repeated = streams::lookup_stream({100, 100, 100});
    return {
        {"partial record at the end", store + std::string(store, 0, 20), std::nullopt, "partial_record", 1,
         "store", 6600},
        {"lower-case key", with(store, std::size_t{33} * 6, "0000006a"), std::nullopt, "bad_key", 1, "store",
         198},
        {"non-hex key", with(store, std::size_t{33} * 6, "0000006G"), std::nullopt, "bad_key", 1, "store",
         198},
        {"wrong separator", with(store, 33 * 3 + 8, "\t"), std::nullopt, "bad_separator", 1, "store", 107},
        {"digit in a name", with(store, 33 * 4 + 15, "4"), std::nullopt, "bad_name", 1, "store", 147},
        {"letter in a phone", with(store, 33 * 5 + 30, "O"), std::nullopt, "bad_phone", 1, "store", 195},
        {"skipped store key", streams::records_for<put_record>(keys_without(150)), std::nullopt,
         "store_key_skipped", 1, "store", std::uint64_t{33} * 50},
        {"repeated store key", streams::records_for<put_record>(keys_doubling(149)), std::nullopt,
         "store_key_repeated", 1, "store", std::uint64_t{33} * 50},
        {"store key out of range", with(store, std::size_t{33} * 7, "FFFFFFFF"), std::nullopt,
         "key_out_of_range", 1, "store", 231},
        {"lookup batch altered in a repeat", std::nullopt, with(repeated, 2 * 2400 + 24 * 9 + 10, "Q"),
         "lookup_repeat_altered", 1, "lookup", 2 * 2400 + 24 * 9 + 10},
        {"lookup key out of range", std::nullopt, streams::lookup_stream({100, 20'000'100}),
         "key_out_of_range", 100, "lookup", 2400},
        {"lookup batch not on a multiple of 100", std::nullopt, streams::lookup_stream({150}),
         "lookup_batch_misaligned", 1, "lookup", 0},
        {"lookup key out of sequence", std::nullopt, with(lookup, std::size_t{24} * 3, "00000068"),
         "lookup_key_out_of_sequence", 1, "lookup", 72},
        {"lookup batches out of order", std::nullopt, streams::lookup_stream({200, 100}),
         "lookup_batch_out_of_order", 1, "lookup", 2400},
        {"mismatched name", store, with(lookup, 2400 + 24 * 11 + 20, "z"), "name_mismatch", 1, nullptr, 0},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages, in
// place of a dump of the whole struct. It has to stay in the namespace of `bad_stream`.
void PrintTo(const bad_stream& c, std::ostream* os) { *os << c.name; }

class BadStream : public ::testing::TestWithParam<bad_stream> {};

TEST_P(BadStream, GivesItsOwnFinding) {
    const bad_stream& c = GetParam();
    std::vector<std::string> extra;
    // Names the stream that will be sent, so that the run does not count on a connection this test
    // never makes. Each row fills at least one of the two.
    if (!c.store) extra = {"--expect", "lookup"};
    if (!c.lookup) extra = {"--expect", "store"};
    run r(extra);
    ASSERT_TRUE(r.ready());
    if (c.store) send_stream(r.store_path(), *c.store);
    if (c.lookup) send_stream(r.lookup_path(), *c.lookup);
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out) << "loadcheck did not end";
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1) << r.checker->stdout_text();
    const json report = r.report();
    ASSERT_TRUE(report.is_object());
    // Compares the whole map, so a fault that sets off a second kind of finding, or the same one
    // again in later records, fails here.
    EXPECT_EQ(counts(report), (std::map<std::string, std::uint64_t>{{c.kind, c.count}}))
        << r.checker->stdout_text();
    ASSERT_FALSE(report["findings"].empty());
    const json& first = report["findings"][0];
    EXPECT_EQ(first["kind"], c.kind);
    // The finding must also say what was expected at that place, not just what was wrong.
    EXPECT_FALSE(first["expected"].get<std::string>().empty());
    if (c.stream != nullptr) {
        EXPECT_EQ(first["stream"], c.stream);
        EXPECT_EQ(first["offset"], c.first_offset);
    }
    // The human report names the kind too.
    EXPECT_NE(r.checker->stdout_text().find(c.kind), std::string::npos);
}

// GoogleTest takes only letters, digits and underscores in these names, so other characters become
// underscores: "lower-case key" gives lower_case_key. Two rows must not come out the same, as test
// names have to be unique.
INSTANTIATE_TEST_SUITE_P(Table, BadStream, ::testing::ValuesIn(bad_streams()), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
    return n;
});

// Keys 100 to 299 are stored and 100 to 399 looked up. Key 211 has a changed name, and 300 to 399
// were never stored, so the 300 keys split into 1 mismatched, 100 never stored and 199 matched.
TEST(Loadcheck, MismatchedNameIsCountedInTheCrossCheck) {
    run r;
    ASSERT_TRUE(r.ready());
    send_stream(r.store_path(), streams::store_stream(2));
    send_stream(r.lookup_path(), with(streams::lookup_stream({100, 200, 300}), 2400 + 24 * 11 + 20, "z"));
    ASSERT_FALSE(r.checker->wait(DEADLINE).timed_out);
    const json c = r.report()["cross"];
    EXPECT_EQ(c["keys"], 300);
    EXPECT_EQ(c["mismatched"], 1);
    EXPECT_EQ(c["never_stored"], 100);
    EXPECT_EQ(c["matched"], 199);
}

TEST(Loadcheck, TwentyMegabytesOfRandomBytesStayBounded) {
    run r({"--expect", "store"});
    ASSERT_TRUE(r.ready());
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 gen(42);
    // 20,971,520 bytes, a multiple of 8, so the loop below fills the string with no tail left
    // over.
    std::string junk(20 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= junk.size(); i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(junk.data() + i, &v, 8);
    }
    send_stream(r.store_path(), junk);
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 1);
    const json report = r.report();
    EXPECT_EQ(report["store"]["bytes"], junk.size());
    // The bytes hold 635,500 whole records of 33 bytes. Eight random bytes are all upper-case hex
    // digits about once in 2^32, so nearly every record has a bad key and 600,000 is a low bar.
    EXPECT_GT(counts(report)["bad_key"], 600'000u);
    // Every record is counted, but only the first few of each kind are kept.
    EXPECT_LE(report["findings"].size(), 5u * counts(report).size());
    // Random keys almost never parse, so the key table stays untouched: far below a full run.
    EXPECT_LT(exit.max_rss_kb, 200 * 1024);
}

// ---- clean ends ----

TEST(Loadcheck, ConnectionsThatSendNothingGiveACleanReport) {
    // Without options both streams are expected, so each one needs its connection, even an empty
    // one, before loadcheck ends.
    run r;
    ASSERT_TRUE(r.ready());
    send_stream(r.store_path(), "");
    send_stream(r.lookup_path(), "");
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << r.checker->stdout_text();
    const json report = r.report();
    EXPECT_TRUE(report["findings"].empty());
    EXPECT_EQ(report["store"]["bytes"], 0);
    EXPECT_EQ(report["lookup"]["sends"], 0);
    // The digest of no bytes at all (`xxhsum -H2 /dev/null`).
    EXPECT_EQ(report["store"]["xxh128"], "99aa06d3014798d86001c324468d497f");
    EXPECT_NE(r.checker->stdout_text().find("findings: none"), std::string::npos);
}

// Stops far short of full streams. The store gives keys 100 to 599, so 500 records with 599 last;
// the lookup sends keys 100 to 199 twice and 300 to 399 once: three sends, one repeat, 200
// different keys, all of them stored. "complete" is false, yet the status is 0.
TEST(Loadcheck, ShortCleanStreamsAreNoFindingAndSayHowFarTheyGot) {
    run r;
    ASSERT_TRUE(r.ready());
    const std::string store = streams::store_stream(5);
    const std::string lookup = streams::lookup_stream({100, 100, 300});
    send_stream(r.store_path(), store);
    send_stream(r.lookup_path(), lookup);
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << r.checker->stdout_text();
    const json report = r.report();
    EXPECT_EQ(report["store"]["records"], 500);
    EXPECT_EQ(report["store"]["batches"], 5);
    EXPECT_EQ(report["store"]["last_key"], 599);
    EXPECT_EQ(report["store"]["complete"], false);
    EXPECT_EQ(report["lookup"]["sends"], 3);
    EXPECT_EQ(report["lookup"]["repeats"], 1);
    EXPECT_EQ(report["cross"]["keys"], 200);
    EXPECT_EQ(report["cross"]["matched"], 200);
    EXPECT_EQ(report["store"]["end"], "closed by the client");
}

TEST(Loadcheck, SecondConnectionIsClosedAtOnceAndReported) {
    run r({"--expect", "store"});
    ASSERT_TRUE(r.ready());
    // Kept open through the whole exchange: it has to be the live connection when the second one
    // arrives.
    unique_fd first = connect_to(r.store_path());
    ASSERT_TRUE(first);
    ASSERT_TRUE(send_bytes(first.get(), streams::store_stream(1)));
    unique_fd second = connect_to(r.store_path());
    ASSERT_TRUE(second);
    // loadcheck closes it without reading: the test sees the end of its stream.
    pollfd p{second.get(), POLLIN, 0};
    // Waits for the close with a limit, so that a server that ignores the second connection fails
    // the test and does not block it in recv.
    ASSERT_EQ(poll(&p, 1, 20'000), 1);
    char byte;
    // Zero is an orderly end and -1 an error such as a reset; both mean closed, while 1 would mean
    // that loadcheck had sent data.
    EXPECT_LE(recv(second.get(), &byte, 1, 0), 0);
    second.reset();
    // Goes on from key 200, right after the 100 to 199 sent before, so the first stream has no gap
    // of its own and the extra connection is the only finding.
    ASSERT_TRUE(send_bytes(first.get(), streams::store_stream(1, 200)));
    first.reset();
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 1);
    const json report = r.report();
    EXPECT_EQ(counts(report), (std::map<std::string, std::uint64_t>{{"extra_connection", 1}}));
    EXPECT_EQ(report["store"]["records"], 200);  // the first connection went on undisturbed
}

// ---- socket files ----

TEST(SocketFiles, AreMadeWithMode0600AndRemovedAtTheEnd) {
    run r;
    ASSERT_TRUE(r.ready());
    for (const auto& path : {r.store_path(), r.lookup_path()}) {
        struct stat st;
        // lstat looks at the path itself and would not follow a symlink put there.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so those must be
        // clear too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    // Two empty streams let the run end by itself, and only then can the removal be checked.
    send_stream(r.store_path(), "");
    send_stream(r.lookup_path(), "");
    ASSERT_FALSE(r.checker->wait(DEADLINE).timed_out);
    EXPECT_FALSE(fs::exists(r.store_path()));
    EXPECT_FALSE(fs::exists(r.lookup_path()));
    EXPECT_TRUE(fs::exists(r.dir / "report.json"));
}

struct occupied_path {
    const char* name;
    int kind;  // 0 regular file, 1 directory, 2 symlink to a file
};

void PrintTo(const occupied_path& c, std::ostream* os) { *os << c.name; }

class NotASocket : public ::testing::TestWithParam<occupied_path> {};

// Puts something that is not a socket at the lookup socket's path before the start. loadcheck must
// give up with status 2 and leave it there.
TEST_P(NotASocket, IsNeverRemoved) {
    temp_dir dir;
    const fs::path path = dir / "server_get_socket";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // loadcheck starts.
    if (GetParam().kind == 0) std::ofstream(path) << "keep me";
    if (GetParam().kind == 1) fs::create_directory(path);
    if (GetParam().kind == 2) {
        std::ofstream(dir / "target") << "keep me";
        fs::create_symlink(dir / "target", path);
    }
    process p(LOADCHECK_BIN, dir.path(), "loadcheck", testsupport::with_args({"--dir", dir.path().string()}));
    const exit_result exit = p.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(p.stderr_text().find("not a socket"), std::string::npos) << p.stderr_text();
    // symlink_status does not follow links, so for the symlink case this asks whether the link
    // itself is still there, not its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    if (GetParam().kind == 0) {
        EXPECT_EQ(read_file(path), "keep me");
    }
    // The store socket it may have made first is gone again.
    EXPECT_FALSE(fs::exists(dir / "server_put_socket"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotASocket,
                         ::testing::Values(occupied_path{"file", 0}, occupied_path{"directory", 1},
                                           occupied_path{"symlink", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes a socket file as another server would. bind creates the file and closing the descriptor
// does not remove it, so an fd closed without listening leaves a stale file, while a listening one
// kept open acts as a live server. Gives -1 if bind fails; the caller closes the fd.
int bound_socket(const fs::path& path, bool listening) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    if (listening) listen(fd, 1);
    return fd;
}

TEST(SocketFiles, StaleSocketIsReplaced) {
    temp_dir dir;
    close(bound_socket(dir / "server_put_socket", false));  // left behind, nobody listens
    ASSERT_TRUE(fs::exists(dir / "server_put_socket"));
    process p(LOADCHECK_BIN, dir.path(), "lc",
              testsupport::with_args({"--dir", dir.path().string(), "--expect", "store"}));
    // Waits for the other socket on purpose: the stale file is already at the store path, so
    // finding something there would not show that loadcheck is ready.
    ASSERT_TRUE(wait_for_socket(dir / "server_get_socket", SOCKET_WAIT));
    send_stream(dir / "server_put_socket", streams::store_stream(1));
    const exit_result exit = p.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << p.stdout_text() << p.stderr_text();
    // One batch of 100 records at 33 bytes each, which shows that the data went through the new
    // socket.
    EXPECT_NE(p.stdout_text().find("3300 bytes"), std::string::npos) << p.stdout_text();
}

TEST(SocketFiles, LiveServerIsLeftAlone) {
    temp_dir dir;
    // Stays open until the end of the test. Nothing accepts on it, but the kernel completes a
    // connect by queueing it, and that is enough to look alive.
    const int live = bound_socket(dir / "server_put_socket", true);
    ASSERT_GE(live, 0);
    process p(LOADCHECK_BIN, dir.path(), "lc", testsupport::with_args({"--dir", dir.path().string()}));
    const exit_result exit = p.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(p.stderr_text().find("already listening"), std::string::npos) << p.stderr_text();
    // The other server's socket still works.
    const unique_fd c = connect_to(dir / "server_put_socket");
    EXPECT_TRUE(c);
    close(live);
}

// The path of a socket that loadcheck made can hold something else by the time it ends, so removal
// must not go by the name alone. Only lookup is expected here, so the run can end without the
// store path.
TEST(SocketFiles, OnlyTheFilesItMadeAreRemoved) {
    run r({"--expect", "lookup"});
    ASSERT_TRUE(r.ready());
    // Someone replaces the store socket with a file of their own while loadcheck runs.
    fs::remove(r.store_path());
    std::ofstream(r.store_path()) << "not loadcheck's";
    send_stream(r.lookup_path(), "");
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(read_file(r.store_path()), "not loadcheck's");
    EXPECT_FALSE(fs::exists(r.lookup_path()));
}

TEST(Usage, BadOptionsAndSetupErrorsExitWith2) {
    temp_dir dir;
    // The last case has a good directory and fails only for its report path, so it also covers an
    // error that has nothing to do with the sockets.
    const std::vector<std::vector<std::string>> cases = {
        {"--no-such-option"},
        {"--expect", "both"},
        {"--dir", (dir / "missing").string()},
        {"--read-rate", "0"},
        {"--connections", "0"},
        {"--store-close-after", "-5"},
        {"--dir", dir.path().string(), "--json", (dir / "missing/report.json").string()},
    };
    for (const auto& extra : cases) {
        process p(LOADCHECK_BIN, dir.path(), "lc", testsupport::with_args(extra));
        const exit_result exit = p.wait(DEADLINE);
        ASSERT_FALSE(exit.timed_out) << extra[0];
        EXPECT_EQ(exit.status, 2) << extra[0] << " " << p.stderr_text();
        EXPECT_FALSE(fs::exists(dir / "server_put_socket")) << extra[0];
        // One line, which says whose it is.
        const std::string error = p.stderr_text();
        EXPECT_TRUE(error.starts_with("loadcheck: ")) << error;
        // The first newline must be the last character, hence exactly one line. With empty text
        // both sides would equal npos; the prefix check above catches that case.
        EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    }
    // One letter is missing from the option, close enough to a real one for a hint. The whole text
    // is compared.
    process typo(LOADCHECK_BIN, dir.path(), "typo", testsupport::with_args({"--conections", "2"}));
    ASSERT_FALSE(typo.wait(DEADLINE).timed_out);
    EXPECT_EQ(typo.stderr_text(), "loadcheck: unknown option --conections (did you mean --connections?)\n");
    process help(LOADCHECK_BIN, dir.path(), "help", testsupport::with_args({"--help"}));
    const exit_result exit = help.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(help.stdout_text().find("Exit status"), std::string::npos);
}

// ---- signals ----

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, GivesAPartialReportWithStatus1) {
    run r;
    ASSERT_TRUE(r.ready());
    unique_fd fd = connect_to(r.store_path());
    ASSERT_TRUE(fd);
    // Three whole batches and 4 bytes of the next record: 3 * 3300 + 4 = 9904 bytes but only 300
    // records.
    ASSERT_TRUE(send_bytes(fd.get(), streams::store_stream(3) + "0000"));
    // loadcheck takes the bytes before the signal; the connection stays open.
    ASSERT_TRUE(testsupport::wait_until_read(fd.get(), DEADLINE));
    r.checker->send_signal(GetParam());
    const exit_result exit = r.checker->wait(DEADLINE);
    // Closed only after the process has ended, so the signal, not the end of the stream, is what
    // stopped it.
    fd.reset();
    ASSERT_FALSE(exit.timed_out);
    // The process must exit by itself; one killed by the signal's default action would have no
    // exit status and no report.
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1);
    const json report = r.report();
    EXPECT_EQ(report["interrupted"], true);
    EXPECT_EQ(report["store"]["bytes"], 3 * 3300 + 4);
    EXPECT_EQ(report["store"]["records"], 300);
    EXPECT_TRUE(report["findings"].empty());  // the cut record is not the client's fault
    EXPECT_EQ(report["lookup"]["connected"], false);
    EXPECT_FALSE(fs::exists(r.store_path()));
    EXPECT_FALSE(fs::exists(r.lookup_path()));
    EXPECT_NE(r.checker->stdout_text().find("interrupted"), std::string::npos);
}

// sigabbrev_np gives the name without its prefix, such as INT, so the tests are called SIGINT,
// SIGTERM and so on.
INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) { return "SIG" + std::string(sigabbrev_np(info.param)); });

}  // namespace
