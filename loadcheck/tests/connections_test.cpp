// loadcheck with --connections: several clients on each socket at once, over real sockets. Each
// connection is checked on its own, the cross-check spans them all, and the report lists them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <xxhash.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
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
using loadcheck_tests::read_json;
using loadcheck_tests::run;
using nlohmann::json;
using testsupport::connect_to;
using testsupport::exit_result;
using testsupport::process;
using testsupport::send_bytes;
using testsupport::temp_dir;
using testsupport::unique_fd;
using testsupport::wait_for_socket;

constexpr auto DEADLINE = 60s;
constexpr auto SOCKET_WAIT = 20s;

// The XXH3-128 of `bytes` as loadcheck gives it: big-endian, in hex (as `xxhsum -H2` prints it).
std::string xxh128_of(const std::string& bytes) {
    XXH128_canonical_t sum;
    XXH128_canonicalFromHash(&sum, XXH3_128bits(bytes.data(), bytes.size()));
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : sum.digest) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

std::string with(std::string s, std::size_t at, const std::string& bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
}

std::map<std::string, std::uint64_t> counts(const json& report) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [k, v] : report["finding_counts"].items()) out[k] = v.get<std::uint64_t>();
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether loadcheck closed the connection without reading it: the peer sees the end at once.
bool closed_at_once(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20'000) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, 0) <= 0;
}

// Three store and three lookup connections that come and go in a mixed order, some open side by
// side; one store stream has a bad phone, two others give key 350 different names, and a fourth
// store connection comes while the others are still open.
TEST(ManyConnections, EachIsCheckedOnItsOwnAndTheCrossCheckSpansThemAll) {
    const std::string s1 = streams::store_stream(3);                                 // keys 100..399
    const std::string s2 = with(streams::store_stream(2), 3300 + 33 * 5 + 26, "O");  // bad phone
    const std::string s3 = with(streams::store_stream(3), 33 * 250 + 9, "q");        // key 350, other name
    const std::string l1 = streams::lookup_stream({100, 200});
    const std::string l2 = streams::lookup_stream({100, 100, 200});
    const std::string l3 = streams::lookup_stream({200, 400});  // 400..499 never stored
    run r({"--connections", "3"});
    ASSERT_TRUE(r.ready());

    unique_fd store1 = connect_to(r.store_path());
    ASSERT_TRUE(store1);
    ASSERT_TRUE(send_bytes(store1.get(), s1.substr(0, 3300)));
    unique_fd lookup1 = connect_to(r.lookup_path());
    ASSERT_TRUE(lookup1);
    ASSERT_TRUE(send_bytes(lookup1.get(), l1));
    lookup1.reset();
    unique_fd store2 = connect_to(r.store_path());
    ASSERT_TRUE(store2);
    unique_fd lookup2 = connect_to(r.lookup_path());
    ASSERT_TRUE(lookup2);
    ASSERT_TRUE(send_bytes(lookup2.get(), l2.substr(0, 2400)));
    unique_fd store3 = connect_to(r.store_path());
    ASSERT_TRUE(store3);
    ASSERT_TRUE(send_bytes(store3.get(), s3));
    store3.reset();
    ASSERT_TRUE(send_bytes(store1.get(), s1.substr(3300)));
    store1.reset();
    ASSERT_TRUE(send_bytes(store2.get(), s2));
    store2.reset();
    // Three store connections have come: a fourth is one too many.
    unique_fd store4 = connect_to(r.store_path());
    ASSERT_TRUE(store4);
    EXPECT_TRUE(closed_at_once(store4.get()));
    store4.reset();
    unique_fd lookup3 = connect_to(r.lookup_path());
    ASSERT_TRUE(lookup3);
    ASSERT_TRUE(send_bytes(lookup3.get(), l3));
    lookup3.reset();
    ASSERT_TRUE(send_bytes(lookup2.get(), l2.substr(2400)));
    lookup2.reset();

    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out) << "loadcheck did not end";
    EXPECT_EQ(exit.status, 1);
    const std::string text = r.checker->stdout_text();
    const json report = r.report();
    ASSERT_TRUE(report.is_object()) << text;
    EXPECT_EQ(counts(report), (std::map<std::string, std::uint64_t>{
                                  {"bad_phone", 1}, {"store_name_conflict", 1}, {"extra_connection", 1}}))
        << text;
    for (const json& f : report["findings"]) {
        if (f["kind"] == "bad_phone") {
            EXPECT_EQ(f["stream"], "store");
            EXPECT_EQ(f["connection"], 2);
            EXPECT_EQ(f["offset"], 3300 + 33 * 5 + 26);
        } else if (f["kind"] == "store_name_conflict") {
            // Reported by whichever of the two disagreeing stores reached key 350 second.
            EXPECT_TRUE(f["connection"] == 1 || f["connection"] == 3) << f;
            EXPECT_EQ(f["offset"], 33 * 250 + 9);
        } else {
            EXPECT_EQ(f["kind"], "extra_connection");
            EXPECT_EQ(f["stream"], "store");
            EXPECT_EQ(f["connection"], 4);
        }
    }

    // Every connection with its own figures, in the order they came.
    const json& stores = report["store"]["connections"];
    ASSERT_EQ(stores.size(), 3u) << text;
    const std::vector<const std::string*> sent_stores = {&s1, &s2, &s3};
    for (std::size_t i = 0; i < 3; ++i) {
        const json& c = stores[i];
        EXPECT_EQ(c["connection"], i + 1);
        EXPECT_EQ(c["bytes"], sent_stores[i]->size()) << i;
        EXPECT_EQ(c["records"], sent_stores[i]->size() / 33) << i;
        EXPECT_EQ(c["xxh128"], xxh128_of(*sent_stores[i])) << i;
        EXPECT_EQ(c["end"], "closed by the client");
    }
    EXPECT_EQ(stores[1]["findings"], 1);  // the bad phone, on its own connection
    EXPECT_EQ(stores[0]["findings"].get<int>() + stores[2]["findings"].get<int>(), 1);
    const json& lookups = report["lookup"]["connections"];
    ASSERT_EQ(lookups.size(), 3u);
    const std::vector<std::pair<int, int>> sends_repeats = {{2, 0}, {3, 1}, {2, 0}};
    const std::vector<const std::string*> sent_lookups = {&l1, &l2, &l3};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lookups[i]["sends"], sends_repeats[i].first) << i;
        EXPECT_EQ(lookups[i]["repeats"], sends_repeats[i].second) << i;
        EXPECT_EQ(lookups[i]["xxh128"], xxh128_of(*sent_lookups[i])) << i;
        EXPECT_EQ(lookups[i]["findings"], 0) << i;
    }

    // The old fields are the first connection's; the totals add up all three.
    EXPECT_EQ(report["store"]["bytes"], s1.size());
    EXPECT_EQ(report["store"]["xxh128"], xxh128_of(s1));
    EXPECT_EQ(report["store"]["total_bytes"], s1.size() + s2.size() + s3.size());
    EXPECT_EQ(report["store"]["total_records"], 800);
    EXPECT_EQ(report["store"]["identical"], false);
    EXPECT_EQ(report["lookup"]["total_sends"], 7);
    EXPECT_EQ(report["lookup"]["total_repeats"], 1);
    EXPECT_EQ(report["connections_per_socket"], 3);

    // Keys 100..299 looked up on all three connections count once; 400..499 were never stored.
    EXPECT_EQ(report["cross"]["keys"], 300);
    EXPECT_EQ(report["cross"]["matched"], 200);
    EXPECT_EQ(report["cross"]["mismatched"], 0);
    EXPECT_EQ(report["cross"]["never_stored"], 100);

    EXPECT_NE(text.find("store  3 connections: 26400 bytes, 800 records, 8 batches"), std::string::npos)
        << text;
    EXPECT_NE(text.find("store 2 at byte 3491"), std::string::npos) << text;
    EXPECT_NE(text.find("1 finding"), std::string::npos) << text;
    EXPECT_EQ(text.find("identical"), std::string::npos) << text;
}

// Identical clients side by side, each in a thread of its own: all is clean, the report says the
// streams are identical and gives each digest once.
TEST(ManyConnections, IdenticalStreamsAreReportedAsIdenticalWithOneDigest) {
    constexpr int N = 3;
    const std::string store = streams::store_stream(40);
    const std::string lookup = streams::lookup_stream({100, 100, 100, 200, 300, 900});
    run r({"--connections", std::to_string(N)});
    ASSERT_TRUE(r.ready());
    std::vector<std::thread> clients;
    for (int i = 0; i < N; ++i) {
        clients.emplace_back([&] {
            const unique_fd fd = connect_to(r.store_path());
            EXPECT_TRUE(fd && send_bytes(fd.get(), store));
        });
        clients.emplace_back([&] {
            const unique_fd fd = connect_to(r.lookup_path());
            EXPECT_TRUE(fd && send_bytes(fd.get(), lookup));
        });
    }
    for (auto& c : clients) c.join();
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    const std::string text = r.checker->stdout_text();
    EXPECT_EQ(exit.status, 0) << text;
    const json report = r.report();
    for (const auto& [kind, bytes] : {std::pair{"store", &store}, std::pair{"lookup", &lookup}}) {
        const json& k = report[kind];
        const std::string digest = xxh128_of(*bytes);
        EXPECT_EQ(k["identical"], true) << kind;
        EXPECT_EQ(k["connection_count"], N) << kind;
        EXPECT_EQ(k["total_bytes"], N * bytes->size()) << kind;
        ASSERT_EQ(k["connections"].size(), static_cast<std::size_t>(N)) << kind;
        std::set<int> numbers;
        for (const json& c : k["connections"]) {
            EXPECT_EQ(c["xxh128"], digest) << kind;
            EXPECT_EQ(c["bytes"], bytes->size()) << kind;
            EXPECT_EQ(c["findings"], 0) << kind;
            numbers.insert(c["connection"].get<int>());
        }
        EXPECT_EQ(numbers, (std::set<int>{1, 2, 3})) << kind;
        EXPECT_EQ(occurrences(text, digest), 1u) << text;
        EXPECT_NE(text.find("all 3 identical, xxh128 " + digest + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(report["lookup"]["total_repeats"], N * 2);
    EXPECT_EQ(report["cross"]["keys"], 400);
    EXPECT_EQ(report["cross"]["matched"], 400);
    EXPECT_NE(text.find("findings: none"), std::string::npos);
}

// The run ends once N connections of each awaited stream have come and closed; a stream not
// awaited neither holds it up nor counts.
TEST(ManyConnections, RunEndsWhenNConnectionsOfTheAwaitedStreamHaveClosed) {
    run r({"--connections", "2", "--expect", "store"});
    ASSERT_TRUE(r.ready());
    {
        const unique_fd fd = connect_to(r.store_path());
        ASSERT_TRUE(fd && send_bytes(fd.get(), streams::store_stream(2)));
    }
    unique_fd lookup = connect_to(r.lookup_path());
    ASSERT_TRUE(lookup && send_bytes(lookup.get(), streams::lookup_stream({100})));
    // One of two store connections has closed: loadcheck waits for the second.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(r.checker->running());
    {
        const unique_fd fd = connect_to(r.store_path());
        ASSERT_TRUE(fd && send_bytes(fd.get(), streams::store_stream(1)));
    }
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << r.checker->stdout_text();
    const json report = r.report();
    EXPECT_EQ(report["store"]["connection_count"], 2);
    EXPECT_EQ(report["store"]["total_records"], 300);
    ASSERT_EQ(report["lookup"]["connections"].size(), 1u);
    EXPECT_EQ(report["lookup"]["connections"][0]["end"], "stopped by loadcheck before the client closed");
    EXPECT_NE(r.checker->stdout_text().find("lookup 1 of 2 connections"), std::string::npos)
        << r.checker->stdout_text();
}

// Two storeload and two fetchload at once, with the close-after faults: each connection is cut
// at the same byte, and each client ends as it does against a single connection.
TEST(ManyConnections, FaultOptionsApplyToEveryConnectionOfTheirStream) {
    temp_dir dir;
    process checker(LOADCHECK_BIN, dir.path(), "loadcheck",
                    testsupport::with_args({"--dir", dir.path().string(), "--connections", "2", "--json",
                                            (dir / "report.json").string(), "--store-close-after", "33000",
                                            "--lookup-close-after", "24010"}));
    ASSERT_TRUE(wait_for_socket(dir / "server_put_socket", SOCKET_WAIT));
    ASSERT_TRUE(wait_for_socket(dir / "server_get_socket", SOCKET_WAIT));
    std::vector<std::unique_ptr<process>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(
            std::make_unique<process>(STORELOAD_BIN, dir.path(), "storeload" + std::to_string(i)));
        clients.push_back(
            std::make_unique<process>(FETCHLOAD_BIN, dir.path(), "fetchload" + std::to_string(i)));
    }
    for (auto& c : clients) {
        const exit_result e = c->wait(120s);
        ASSERT_FALSE(e.timed_out) << "client still running";
        // SIGPIPE at the next write, or EPIPE when it was blocked in one (see ClosedByServer).
        EXPECT_TRUE((!e.exited && e.signal == SIGPIPE) || (e.exited && e.status == 1)) << describe(e);
    }
    const exit_result exit = checker.wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0) << checker.stdout_text();
    const json report = read_json(dir / "report.json");
    for (const auto& [kind, bytes] : {std::pair{"store", 33'000}, std::pair{"lookup", 24'010}}) {
        ASSERT_EQ(report[kind]["connections"].size(), 2u) << kind;
        for (const json& c : report[kind]["connections"]) {
            EXPECT_EQ(c["bytes"], bytes) << kind;
            EXPECT_EQ(c["end"], "closed by loadcheck (close-after)") << kind;
        }
        // The clients send the same bytes, so the two cut streams are the same.
        EXPECT_EQ(report[kind]["identical"], true) << kind;
    }
    EXPECT_TRUE(report["findings"].empty()) << checker.stdout_text();
}

// SIGTERM with connections still open: a partial report of those that came.
TEST(ManyConnections, InterruptedRunReportsEveryConnectionSoFar) {
    run r({"--connections", "3"});
    ASSERT_TRUE(r.ready());
    unique_fd a = connect_to(r.store_path());
    unique_fd b = connect_to(r.store_path());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(send_bytes(a.get(), streams::store_stream(1)));
    ASSERT_TRUE(send_bytes(b.get(), streams::store_stream(2)));
    // Both connections accepted and their bytes taken before the signal.
    ASSERT_TRUE(testsupport::wait_until_read(a.get(), DEADLINE));
    ASSERT_TRUE(testsupport::wait_until_read(b.get(), DEADLINE));
    r.checker->send_signal(SIGTERM);
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 1);
    const json report = r.report();
    EXPECT_EQ(report["interrupted"], true);
    ASSERT_EQ(report["store"]["connections"].size(), 2u);
    EXPECT_EQ(report["store"]["connections"][0]["bytes"], 3300);
    EXPECT_EQ(report["store"]["connections"][1]["bytes"], 6600);
    EXPECT_EQ(report["store"]["connections"][1]["end"], "stopped by loadcheck before the client closed");
    EXPECT_EQ(report["lookup"]["connected"], false);
    EXPECT_TRUE(report["lookup"]["connections"].empty());
    EXPECT_TRUE(report["findings"].empty());
    EXPECT_FALSE(fs::exists(r.store_path()));
    EXPECT_NE(r.checker->stdout_text().find("store  2 of 3 connections"), std::string::npos);
}

// With the default of one connection the JSON lists that one too, under the same figures, and the
// text report keeps its single-connection form.
TEST(ManyConnections, OneConnectionIsListedWithTheSameFigures) {
    run r;
    ASSERT_TRUE(r.ready());
    const std::string store = with(streams::store_stream(2), 33 * 3 + 8, "-");
    {
        const unique_fd fd = connect_to(r.store_path());
        ASSERT_TRUE(fd && send_bytes(fd.get(), store));
    }
    {
        const unique_fd fd = connect_to(r.lookup_path());
        ASSERT_TRUE(fd && send_bytes(fd.get(), streams::lookup_stream({100})));
    }
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 1);
    const json report = r.report();
    EXPECT_EQ(report["connections_per_socket"], 1);
    for (const char* kind : {"store", "lookup"}) {
        const json& k = report[kind];
        ASSERT_EQ(k["connections"].size(), 1u) << kind;
        const json& only = k["connections"][0];
        for (const char* field : {"bytes", "records", "batches", "xxh128", "end", "last_key", "complete"})
            EXPECT_EQ(only[field], k[field]) << kind << "." << field;
        EXPECT_EQ(only["connection"], 1);
        EXPECT_EQ(k["total_bytes"], k["bytes"]) << kind;
        EXPECT_EQ(k["identical"], true) << kind;
    }
    EXPECT_EQ(report["store"]["connections"][0]["findings"], 1);
    EXPECT_EQ(report["findings"][0]["connection"], 1);
    const std::string text = r.checker->stdout_text();
    EXPECT_NE(text.find("\nstore  closed by the client\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    store at byte 107:"), std::string::npos) << text;
    EXPECT_EQ(text.find("connections"), std::string::npos) << text;
}

}  // namespace
