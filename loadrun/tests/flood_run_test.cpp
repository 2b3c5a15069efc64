// loadrun --flood as a process: the same two streams as the real clients, byte for byte, as fast
// as the server takes them, with everything else of a run (the ends and their diagnosis, pairs,
// the baseline and the read-only ceiling). Every case makes both full streams first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

constexpr const char* STORE_DIGEST = "582d702f4592f16dd0a9038bbff9322fb69760801d89d67bfdb8348deb9c9f43";
constexpr const char* LOOKUP_DIGEST = "dcc854ab6d06497be265dc21054435cfea22dd58e74b30b58bee65100e1ae4bf";

void expect_exact_streams(const nlohmann::json& loadcheck, std::size_t connections) {
    for (const auto& [stream, digest] :
         {std::pair{"store", STORE_DIGEST}, std::pair{"lookup", LOOKUP_DIGEST}}) {
        const auto& list = loadcheck.at(stream).at("connections");
        ASSERT_EQ(list.size(), connections) << stream;
        for (const auto& connection : list) EXPECT_EQ(connection.at("sha256"), digest) << stream;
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
    run.run({"--flood", "--pairs", "2"}, 600s, REAL_DIR);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    expect_exact_streams(run.report.at("loadcheck"), 2);
    for (const char* stream : {"store", "lookup"}) {
        const auto& part = run.report.at("flood").at(stream);
        ASSERT_EQ(part.at("senders").size(), 2U) << stream;
        EXPECT_EQ(part.at("bytes").get<std::uint64_t>(),
                  2 * part.at("senders")[0].at("bytes").get<std::uint64_t>());
        EXPECT_LE(part.at("slowest_mb_per_s").get<double>(), part.at("mb_per_s").get<double>());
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
