// --junit read as CI systems read it, by a parser written by others (Debian's python3-junitparser,
// through junit_read.py): per server a case of its run and a case of each check, in which exactly
// the failing servers fail; the same from the saved report; and valid XML whatever a server printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

const std::string GOOD = server_command("--mode read --exit-when-done");
const std::string HEAVY = server_command("--mode read --hold-mb 64 --exit-when-done");
const std::string CRASH = server_command("--mode crash --bytes 200000");

// The file as junitparser reads it: {"suites": [{tests, failures, ..., cases: [...]}]}, or why not.
nlohmann::json read_junit(const fs::path& file, std::string& why) {
    process reader(JUNIT_PYTHON, file.parent_path(), "junit_read",
                   testsupport::with_args({JUNIT_READ_SCRIPT, file.string()}));
    const exit_result end = reader.wait(60s);
    if (!end.exited || end.status != 0) {
        why = reader.stderr_text();
        return nullptr;
    }
    return nlohmann::json::parse(reader.stdout_text());
}

// Each case as (classname, name, the kind of its result or "passed").
std::set<std::tuple<std::string, std::string, std::string>> outcomes(const nlohmann::json& suite) {
    std::set<std::tuple<std::string, std::string, std::string>> found;
    for (const auto& c : suite.at("cases")) {
        const auto& results = c.at("results");
        found.emplace(c.at("classname"), c.at("name"),
                      results.empty() ? std::string("passed") : results.at(0).at("kind").get<std::string>());
    }
    return found;
}

const nlohmann::json& case_of(const nlohmann::json& suite, const std::string& classname,
                              const std::string& name) {
    for (const auto& c : suite.at("cases"))
        if (c.at("classname") == classname && c.at("name") == name) return c;
    throw std::runtime_error("no case " + classname + " " + name + " in " + suite.dump());
}

TEST(Junit, EachServerAndCheckIsACaseAndOnlyTheFailingOnesFailLiveAndFromTheSavedReport) {
    loadrun_case run;
    const fs::path live = run.scratch / "live.xml";
    run.run({"--server", GOOD, "--label", "alice", "--vs", HEAVY, "--label", "bob", "--vs", CRASH, "--label",
             "carol", "--check", "server.max_rss_mib < 40", "--check", "alice: store.wall_s < 100000",
             "--junit", live.string()},
            180s);
    ASSERT_EQ(run.result.status, 1) << run.out << run.err;
    std::string why;
    const nlohmann::json read = read_junit(live, why);
    if (why.find("junitparser is missing") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_TRUE(read.is_object()) << why << testsupport::read_file(live);
    ASSERT_EQ(read.at("suites").size(), 1U);
    const nlohmann::json& suite = read.at("suites").at(0);
    using outcome = std::tuple<std::string, std::string, std::string>;
    const std::set<outcome> expected{
        {"alice", "run", "passed"},
        {"alice", "server.max_rss_mib < 40", "passed"},
        {"alice", "alice: store.wall_s < 100000", "passed"},
        {"bob", "run", "passed"},
        {"bob", "server.max_rss_mib < 40", "failure"},  // it holds 64 MiB
        {"carol", "run", "error"},                      // it crashed part way
        {"carol", "server.max_rss_mib < 40", "skipped"},
    };
    EXPECT_EQ(outcomes(suite), expected) << suite.dump(2);
    EXPECT_EQ(suite.at("tests"), 7);
    EXPECT_EQ(suite.at("failures"), 1);
    EXPECT_EQ(suite.at("errors"), 1);
    EXPECT_EQ(suite.at("skipped"), 1);
    EXPECT_GT(suite.at("time").get<double>(), 0);
    EXPECT_FALSE(suite.at("timestamp").get<std::string>().empty());
    EXPECT_FALSE(suite.at("hostname").get<std::string>().empty());
    // The failure gives the value and the threshold; the error the run's end; the skip why.
    const std::string failure =
        case_of(suite, "bob", "server.max_rss_mib < 40").at("results")[0].at("message");
    EXPECT_NE(failure.find(" MiB, threshold < 40 MiB"), std::string::npos) << failure;
    const std::string error = case_of(suite, "carol", "run").at("results")[0].at("message");
    EXPECT_NE(error.find("status 1: crashed by SIGABRT"), std::string::npos) << error;
    const std::string skipped =
        case_of(suite, "carol", "server.max_rss_mib < 40").at("results")[0].at("message");
    EXPECT_NE(skipped.find("its run failed (status 1)"), std::string::npos) << skipped;
    // A run's case holds the server's text report.
    const std::string out = case_of(suite, "bob", "run").at("system_out");
    EXPECT_NE(out.find("run: "), std::string::npos) << out;
    EXPECT_NE(out.find("server CPU"), std::string::npos) << out;

    // The saved report graded again gives the same cases with the same outcomes.
    const fs::path again = run.scratch / "again.xml";
    const auto from = render_from(run, {"--from", run.json.string(), "--junit", again.string()});
    ASSERT_EQ(from.result.status, 1) << from.out << from.err;
    const nlohmann::json reread = read_junit(again, why);
    ASSERT_TRUE(reread.is_object()) << why << testsupport::read_file(again);
    const nlohmann::json& saved = reread.at("suites").at(0);
    EXPECT_EQ(outcomes(saved), outcomes(suite)) << saved.dump(2);
    for (const char* count : {"tests", "failures", "errors", "skipped"})
        EXPECT_EQ(saved.at(count), suite.at(count));
}

// A server's bytes that XML 1.0 cannot hold (control characters, broken UTF-8, markup) reach the
// file written out as the text report writes them: it parses, and says what the server said.
TEST(Junit, WhatAHostileServerPrintsKeepsTheFileValidXml) {
    loadrun_case run;
    const fs::path file = run.scratch / "hostile.xml";
    run.run({"--server",
             "bash " + std::string(HOSTILE_SERVER_SCRIPT) + " bytes " + FAKE_SERVER +
                 " --mode read --exit-when-done",
             "--junit", file.string()});
    ASSERT_EQ(run.result.status, 1) << run.out << run.err;
    std::string why;
    const nlohmann::json read = read_junit(file, why);
    if (why.find("junitparser is missing") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_TRUE(read.is_object()) << why << testsupport::read_file(file);
    const nlohmann::json& suite = read.at("suites").at(0);
    const auto& c = case_of(suite, "server", "run");
    EXPECT_EQ(c.at("results").at(0).at("kind"), "error") << c.dump(2);
    const std::string out = c.at("system_out");
    EXPECT_NE(out.find("clear\\x1b[2J"), std::string::npos) << out;
    EXPECT_NE(out.find("a NUL \\x00 inside"), std::string::npos) << out;
}

}  // namespace
