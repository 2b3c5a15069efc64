// The figures of a run and what users type, over real processes: a finished client's bytes, the
// server's start-up CPU apart from its cores busy, a wait that cannot be measured, a server
// command that gnuplot must not run, and a loadcheck that never gave its verdict.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loadgen/records.hpp"
#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

std::string fake(const std::string& args) { return FAKE_SERVER + " " + args; }

// A server that burns CPU before it listens, a few tenths of a second of it, then only reads.
const std::string STARTS_SLOWLY =
    "sh -c 'i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; exec " + FAKE_SERVER + " --mode read'";

TEST(Figures, TheStartUpCpuIsShownApartAndNotCountedAsCoresBusy) {
    loadrun_case run;
    run.run({"--server", STARTS_SLOWLY, "--grace", "0.2"}, 120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& r = run.report.at("server").at("resources");
    const double cpu = r.at("cpu_s").get<double>();
    const double startup = r.at("startup_cpu_s").get<double>();
    const double span = r.at("span_s").get<double>();
    const double span_cpu = r.at("span_cpu_s").get<double>();
    // The shell's loop ran before any client, so before the first sample.
    EXPECT_GT(startup, 0.1) << r.dump();
    EXPECT_NEAR(startup + span_cpu, cpu, 1e-6) << r.dump();
    ASSERT_GT(span, 0) << r.dump();
    EXPECT_NEAR(r.at("cores").get<double>(), span_cpu / span, 1e-9) << r.dump();
    const auto& samples = r.at("samples");
    EXPECT_NEAR(samples.front().at("cpu_s").get<double>(), startup, 1e-9);
    EXPECT_NEAR(span_cpu, samples.back().at("cpu_s").get<double>() - startup, 1e-9);
    EXPECT_NE(run.out.find("before the first sample (start-up)"), std::string::npos) << run.out;
    // Memory in MiB, the old KiB field beside it.
    EXPECT_NEAR(r.at("max_rss_mib").get<double>(), r.at("max_rss_kb").get<double>() / 1024, 1e-9);
    EXPECT_NE(run.out.find(" MiB resident"), std::string::npos) << run.out;
}

// A client that finished wrote its whole stream, the one it sends (the stand-ins' of 100 percents
// of 10 batches, which they declare, not the real clients'): the lookup client, which has no
// summary line, is not booked at the 99 % of its last progress line, and CPU per GB is over every
// byte.
TEST(Figures, AFinishedClientIsBookedAtItsWholeStream) {
    loadrun_case run;
    run.run({"--server", fake("--mode read"), "--grace", "0.2"}, 120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const struct {
        const char* program;
        std::uint64_t stream_bytes;
    } rows[] = {{"storeload", std::uint64_t{1000} * PUT_BATCH_BYTES},
                {"fetchload", std::uint64_t{1000} * GET_BATCH_BYTES}};
    std::uint64_t all = 0;
    for (const auto& r : rows) {
        const auto& client = run.client(r.program);
        ASSERT_EQ(client.at("end"), "finished") << client.dump();
        EXPECT_EQ(client.at("bytes_sent").get<std::uint64_t>(), r.stream_bytes) << r.program;
        all += r.stream_bytes;
    }
    const auto& resources = run.report.at("server").at("resources");
    EXPECT_EQ(resources.at("bytes_received").get<std::uint64_t>(), all);
    ASSERT_FALSE(resources.at("cpu_s_per_gb").is_null()) << resources.dump();
    EXPECT_NEAR(resources.at("cpu_s_per_gb").get<double>(),
                resources.at("span_cpu_s").get<double>() / (static_cast<double>(all) / 1e9), 1e-9);
    // The tree's minor page faults, counted at every sample and never going down, per MB over the
    // same span and bytes.
    const auto& samples = resources.at("samples");
    for (std::size_t i = 1; i < samples.size(); ++i)
        EXPECT_GE(samples[i].at("minor_faults").get<std::uint64_t>(),
                  samples[i - 1].at("minor_faults").get<std::uint64_t>());
    const auto faults = samples.back().at("minor_faults").get<std::uint64_t>() -
                        samples.front().at("minor_faults").get<std::uint64_t>();
    const auto& summary = run.report.at("summary").at(0).at("server").at("minor_faults_per_mb");
    ASSERT_TRUE(summary.is_object()) << summary.dump();
    EXPECT_NEAR(summary.at("median").get<double>(),
                static_cast<double>(faults) / (static_cast<double>(all) / 1e6), 1e-9);
}

TEST(Figures, AWaitThatCannotBeReadIsUnknownAndItsCheckNotMeasured) {
    loadrun_case run;
    // loadrun without ptrace access: /proc/PID/syscall cannot be opened.
    spawn_options options =
        run.options({"--server", fake("--mode read --rate 1"), "--check", "store.waited_s < 1000", "--bin",
                     STANDIN_DIR, "--json", run.json.string()});
    options.env.emplace_back("LD_PRELOAD", DENY_SYSCALL_LIBRARY);
    // The sanitizers' runtime wants to come first; this library is built without them.
    options.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", options);
    const exit_result result = loadrun.wait(120s);
    const std::string out = loadrun.stdout_text();
    ASSERT_EQ(result.status, 3) << out << loadrun.stderr_text();
    const nlohmann::json report = read_json(run.json);
    const nlohmann::json* store = nullptr;
    for (const auto& c : report.at("clients"))
        if (c.at("program") == "storeload") store = &c;
    ASSERT_NE(store, nullptr);
    // The server fell behind (bytes lay unread), but how long the client waited is not known.
    EXPECT_GT(store->at("unread_max_bytes").get<std::uint64_t>(), 50'000U) << *store;
    EXPECT_TRUE(store->at("waited_s").is_null()) << *store;
    EXPECT_NE(out.find("how long it waited on the server is unknown"), std::string::npos) << out;
    EXPECT_NE(out.find("✗ store.waited_s < 1000"), std::string::npos) << out;
    EXPECT_NE(out.find("not measured"), std::string::npos) << out;
    EXPECT_TRUE(report.at("checks")[0].at("value").is_null()) << report.at("checks");
    run.expect_nothing_left();
}

// A text as one word of loadrun's --server, quoted as a shell would.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(Plot, TheServerCommandReachesGnuplotAsDataOnly) {
    loadrun_case run;
    const fs::path ran = run.scratch / "ran";
    const fs::path png = run.scratch / "run.png";
    // Words the server ignores: a backquoted command, a line break in a quoted word, a quote and
    // a macro sign. The shell starts the server with them as its positional parameters.
    const std::string server = "sh -c " + quoted("exec " + FAKE_SERVER + " --mode read") + " " +
                               quoted("`touch " + ran.string() + "`") + " " +
                               quoted("two\nlines \" @x $(id)");
    run.run({"--server", server, "--plot", png.string(), "--grace", "0.2"}, 120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_FALSE(fs::exists(ran)) << "gnuplot ran the server command's backquoted word";
    const std::string image = testsupport::read_file(png);
    ASSERT_GT(image.size(), 8U);
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // The report has the command as it was given.
    EXPECT_NE(run.out.find("`touch " + ran.string() + "`"), std::string::npos) << run.out;
}

TEST(Plot, RoundsOfAServerWithSuchACommandArePlottedToo) {
    loadrun_case run;
    const fs::path ran = run.scratch / "ran";
    const fs::path png = run.scratch / "rounds.png";
    const std::string server = "sh -c " + quoted("exec " + FAKE_SERVER + " --mode read") + " " +
                               quoted("`touch " + ran.string() + "`");
    run.run(
        {"--server", server, "--vs", server + " " + quoted("a\nb"), "--plot", png.string(), "--grace", "0.2"},
        120s);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(testsupport::read_file(png).substr(1, 3), "PNG");
}

// A bin directory with the stand-in clients and, as loadcheck, a script that serves the clients
// and then ends by a signal before it could give a verdict.
struct bin_with_failing_loadcheck {
    temp_dir dir;
    bin_with_failing_loadcheck() {
        for (const char* client : {"storeload", "fetchload"})
            fs::create_symlink(fs::path(STANDIN_DIR) / client, dir / client);
        const fs::path script = dir / "loadcheck";
        testsupport::write_file(
            script, "#!/bin/sh\n" + FAKE_SERVER + " --mode read --exit-when-done\nkill -ABRT $$\n");
        fs::permissions(script, fs::perms::owner_all);
    }
};

TEST(Loadcheck, OneThatDiedBeforeItsVerdictIsNotSaidToHaveFoundAFault) {
    bin_with_failing_loadcheck bin;
    loadrun_case run;
    run.run({"--grace", "0.2"}, 120s, bin.dir.path().string());
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    EXPECT_EQ(run.report.at("server").at("end"), "killed") << run.out;
    EXPECT_NE(run.out.find("loadcheck was killed by signal 6 (SIGABRT) before it reported"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("reported a failed check"), std::string::npos) << run.out;
}

}  // namespace
