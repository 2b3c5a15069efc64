// loadrun --flood as a process: the same two streams as the real clients, byte for byte, as fast
// as the server takes them, with everything else of a run (the ends and their diagnosis, pairs,
// the baseline and the read-only ceiling). Every case makes both full streams first.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

struct stream_digests {
    const char* stream;
    const char* xxh128;
    const char* sha256;
};
constexpr stream_digests DIGESTS[] = {{"store", "7d04c39f6324c744510e8e5894ed6e15",
                                       "582d702f4592f16dd0a9038bbff9322fb69760801d89d67bfdb8348deb9c9f43"},
                                      {"lookup", "ea0a404ee13b836748909328040b508a",
                                       "dcc854ab6d06497be265dc21054435cfea22dd58e74b30b58bee65100e1ae4bf"}};

// A rate as the text gives it, in whole MB/s.
std::string format_rate(double mb_per_s) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.0f", mb_per_s);
    return text;
}

// Every connection carried the full stream; its SHA-256 is checked too if loadcheck gave it.
void expect_exact_streams(const nlohmann::json& loadcheck, std::size_t connections, bool sha256 = false) {
    for (const auto& d : DIGESTS) {
        const auto& list = loadcheck.at(d.stream).at("connections");
        ASSERT_EQ(list.size(), connections) << d.stream;
        for (const auto& connection : list) {
            EXPECT_EQ(connection.at("xxh128"), d.xxh128) << d.stream;
            if (sha256)
                EXPECT_EQ(connection.at("sha256"), d.sha256) << d.stream;
            else
                EXPECT_FALSE(connection.contains("sha256")) << d.stream;
        }
    }
    EXPECT_TRUE(loadcheck.at("findings").empty()) << loadcheck.at("findings");
    EXPECT_EQ(loadcheck.at("cross").at("mismatched"), 0);
}

TEST(Flood, BothStreamsExactAgainstLoadcheck) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--write-size", "batch"}}) {
        loadrun_case run;
        std::vector<std::string> args{"--flood"};
        args.insert(args.end(), extra.begin(), extra.end());
        run.run(args, 600s, REAL_DIR);
        ASSERT_EQ(run.result.status, 0) << run.out << run.err;
        expect_exact_streams(run.report.at("loadcheck"), 1);
        const auto& flood = run.report.at("flood");
        EXPECT_EQ(flood.at("store").at("bytes"), 660'000'000U);
        EXPECT_EQ(flood.at("lookup").at("bytes"), 1'351'296'000U);
        for (const char* stream : {"store", "lookup"}) {
            EXPECT_GT(flood.at(stream).at("mb_per_s").get<double>(), 0) << stream;
            EXPECT_EQ(flood.at(stream).at("end"), "finished") << stream;
        }
        EXPECT_GT(flood.at("prepare_s").get<double>(), 0);
        // The senders print the clients' status lines, so the run is watched as one of theirs.
        EXPECT_EQ(run.client("storeload").at("progress_s").size(), 101U);
        EXPECT_EQ(run.client("fetchload").at("progress_s").size(), 100U);
        EXPECT_NE(run.out.find("MB/s"), std::string::npos) << run.out;
    }
}

TEST(Flood, TwoPairs) {
    loadrun_case run;
    run.run({"--flood", "--pairs", "2", "--sha256"}, 600s, REAL_DIR);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    expect_exact_streams(run.report.at("loadcheck"), 2, true);
    for (const char* stream : {"store", "lookup"}) {
        const auto& part = run.report.at("flood").at(stream);
        ASSERT_EQ(part.at("senders").size(), 2U) << stream;
        EXPECT_EQ(part.at("bytes").get<std::uint64_t>(),
                  2 * part.at("senders")[0].at("bytes").get<std::uint64_t>());
        // Together: every byte over the span from the first write's start to the last one's
        // return, which holds each sender's own span; the senders' rates added up are no less.
        const double seconds = part.at("seconds").get<double>();
        const double together = part.at("mb_per_s").get<double>();
        EXPECT_NEAR(together, part.at("bytes").get<double>() / 1e6 / seconds, together * 1e-9) << part;
        // (A sender's own seconds are given to the microsecond, the span to the nanosecond.)
        for (const auto& sender : part.at("senders"))
            EXPECT_GE(seconds + 1e-6, sender.at("seconds").get<double>());
        EXPECT_LE(together, part.at("sum_mb_per_s").get<double>()) << part;
        EXPECT_LE(part.at("slowest_mb_per_s").get<double>(), part.at("sum_mb_per_s").get<double>());
        // The text gives the same figure.
        const std::string said = format_rate(together) + " MB/s together";
        EXPECT_NE(run.out.find(said), std::string::npos) << said << "\n" << run.out;
    }
}

TEST(Flood, AThrottledReaderIsMeasuredAtItsRateBetweenLoadcheckAndTheCeiling) {
    loadrun_case run;
    run.run({"--flood", "--server", REAL_DIR + "/loadcheck --read-rate 100", "--baseline", "--check",
             "store.mb_per_s > 1"},
            600s, REAL_DIR);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    // The throttle caps what loadcheck takes; how close to the cap it comes depends on the machine
    // and its load, and is measured by bench/read-rate.sh.
    const double store = run.report.at("flood").at("store").at("mb_per_s");
    EXPECT_GT(store, 0.0) << run.out;
    EXPECT_LE(store, 100.0 * 1.1) << run.out;
    EXPECT_TRUE(run.report.contains("readonly"));
    EXPECT_TRUE(run.report.at("baseline").contains("flood"));
    EXPECT_NE(run.out.find("; loadcheck "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("; read-only ceiling "), std::string::npos) << run.out;
    EXPECT_TRUE(run.report.at("checks").at(0).at("passed").get<bool>());
}

TEST(Flood, AServerThatClosesTheStoreConnectionIsNamed) {
    loadrun_case run;
    run.run({"--flood", "--server", server_command("--mode close --stream store --bytes 1000000")}, 600s,
            REAL_DIR);
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    const auto& store = run.client("storeload");
    EXPECT_EQ(store.at("end"), "server_closed") << run.out;
    EXPECT_NE(store.at("diagnosis").get<std::string>().find("the server closed the store connection"),
              std::string::npos);
    EXPECT_EQ(run.report.at("flood").at("store").at("end"), "server_closed");
}

// A stop while the streams are still being made ends the invocation there, and the report
// says that nothing was sent.
TEST(Flood, AStopWhileTheStreamsAreMadeEndsItBeforeTheFloodBegins) {
    for (const char* how : {"SIGINT", "SIGTERM", "--timeout"}) {
        loadrun_case run;
        std::vector<std::string> args{"--flood", "--bin", REAL_DIR, "--json", run.json.string()};
        if (std::string(how) == "--timeout") args.insert(args.end(), {"--timeout", "0.3"});
        process loadrun(LOADRUN, run.scratch.path(), "loadrun", run.options(args));
        if (std::string(how) != "--timeout") {
            // Once it says it is making the streams, its signals are its own to handle.
            for (int i = 0; i < 600 && loadrun.stderr_text().find("making both streams") == std::string::npos;
                 ++i)
                std::this_thread::sleep_for(50ms);
            loadrun.send_signal(std::string(how) == "SIGINT" ? SIGINT : SIGTERM);
        }
        const exit_result result = loadrun.wait(120s);
        ASSERT_FALSE(result.timed_out) << how;
        EXPECT_EQ(result.status, 1) << how << loadrun.stderr_text();
        const std::string out = loadrun.stdout_text();
        EXPECT_NE(out.find("flood: stopped by " + std::string(how) + " while both streams were being made"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("as fast as each server took them"), std::string::npos) << out;
        EXPECT_EQ(out.find("waiting for the server to listen"), std::string::npos) << out;
        const auto report = read_json(run.json);
        EXPECT_EQ(report.at("stop_reason"), how);
        EXPECT_TRUE(report.at("flood_stopped_before_start").get<bool>());
        EXPECT_EQ(report.at("status"), 1);
        // Rendered again from the saved report, it says the same.
        process again(LOADRUN, run.scratch.path(), "loadrun.again",
                      run.options({"--from", run.json.string()}));
        ASSERT_FALSE(again.wait(60s).timed_out);
        EXPECT_NE(again.stdout_text().find("before any server or sender started: nothing was sent"),
                  std::string::npos)
            << again.stdout_text() << again.stderr_text();
        run.expect_nothing_left();
    }
}

// Stopped after the streams were made but before any sender started (the server never listens):
// the report still claims nothing was sent.
TEST(Flood, AStopBeforeAnySenderStartedClaimsNoStreamSent) {
    loadrun_case run;
    run.run({"--flood", "--server", server_command("--mode never-listen"), "--connect-timeout", "600",
             "--timeout", "10"},
            300s, REAL_DIR);
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("as fast as each server took them"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("nothing was sent"), std::string::npos) << run.out;
}

TEST(Flood, OptionsThatNeedAFloodAreRefusedWithoutOne) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--write-size", "batch"},
          std::vector<std::string>{"--check", "store.mb_per_s > 1"},
          std::vector<std::string>{"--flood", "--write-size", "12Q"}}) {
        loadrun_case run;
        run.run(args, 30s, REAL_DIR);
        EXPECT_EQ(run.result.status, 2) << args.front() << run.err;
    }
}

}  // namespace
