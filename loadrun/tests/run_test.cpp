// loadrun as a process, against small record servers over real sockets. Most cases run the
// short stand-in clients (the same status lines and link over a short stream of valid batches);
// the real clients serve where their own behaviour is the point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

// How each misbehaving server shows in the report: the end of each client, and words that the
// diagnosis must hold.
struct server_case {
    // Becomes the last part of the test's name through the generator at the end of the
    // instantiation, so it must be unique and hold only letters, digits and underscores, as
    // googletest requires.
    const char* name;
    std::string server_args;
    // Appended after the options that the test passes in each case, so a row can add options of
    // its own to loadrun's command line.
    std::vector<std::string> extra_args;
    const char* store_end;
    const char* lookup_end;
    // One phrase serves both clients. Where neither finishes, as in the row with unread replies,
    // both diagnoses must hold it; a client that finished is not compared with it.
    const char* diagnosed;  // in the diagnosis of the client that did not finish
    // Checked twice: as the exit status of the loadrun process and as "status" in its JSON report.
    int status;
};

// Holds no state: each row builds its own loadrun_case in the test body, so no scratch directory
// or report passes from one row to the next.
class MisbehavingServer : public ::testing::TestWithParam<server_case> {};

TEST_P(MisbehavingServer, EndsAreNamedAndExplained) {
    const server_case& c = GetParam();
    loadrun_case run;
    // The short stall timeout bounds the rows in which a client blocks: it is given up after 2 s
    // without progress instead of after the default time.
    std::vector<std::string> args{"--server", server_command(c.server_args), "--stall-timeout", "2"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    run.run(args);
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, c.status) << run.out << run.err;
    // The lookups below use at(), which throws on anything but an object. Stopping here shows
    // loadrun's output instead of a JSON exception.
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    EXPECT_EQ(run.report.at("status"), c.status);
    const auto& store = run.client("storeload");
    const auto& lookup = run.client("fetchload");
    EXPECT_EQ(store.at("end"), c.store_end) << run.out;
    EXPECT_EQ(lookup.at("end"), c.lookup_end) << run.out;
    // Pointers, so that the loop goes over the two report entries without copying the JSON.
    for (const auto* client : {&store, &lookup}) {
        // A finished client has a null diagnosis, and get<std::string>() throws on null, so this
        // branch must leave before the text is read.
        if (client->at("end") == "finished") {
            EXPECT_TRUE(client->at("diagnosis").is_null());
            continue;
        }
        const std::string diagnosis = client->at("diagnosis").get<std::string>();
        EXPECT_NE(diagnosis.find(c.diagnosed), std::string::npos) << diagnosis;
        // The report says it too, in the same words.
        EXPECT_NE(run.out.find(diagnosis), std::string::npos) << run.out;
    }
}

// The rows differ in how far the trouble spreads. Closing or stalling one stream leaves the other
// client to finish, and one unfinished client is enough for status 1. Unread replies and a server
// that exits hit both clients, although the exit is triggered by the bytes of the store stream
// alone.
INSTANTIATE_TEST_SUITE_P(
    Loadrun, MisbehavingServer,
    ::testing::Values(server_case{"reads_everything", "--mode read", {}, "finished", "finished", "", 0},
                      server_case{"closes_the_store_connection",
                                  "--mode close --stream store --bytes 100000",
                                  {},
                                  "server_closed",
                                  "finished",
                                  "the server closed the store connection",
                                  1},
                      server_case{"stops_reading_the_lookup_connection",
                                  "--mode stall --stream lookup --bytes 100000",
                                  {},
                                  "finished",
                                  "stalled",
                                  "the server stopped reading the lookup connection",
                                  1},
                      server_case{"writes_replies_nobody_reads",
                                  "--mode reply --reply-bytes 4096",
                                  {},
                                  "stalled",
                                  "stalled",
                                  "writes replies that nobody reads",
                                  1},
                      server_case{"exits_in_the_middle",
                                  "--mode exit --stream store --bytes 200000",
                                  {},
                                  "server_closed",
                                  "server_closed",
                                  "the server closed",
                                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// Stalls the lookup stream after 100000 bytes and reads the count of unread bytes back out of the
// sentence in the diagnosis, since the text is what a user sees.
TEST(Loadrun, AStalledClientsUnreadBytesAreCounted) {
    loadrun_case run;
    run.run(
        {"--server", server_command("--mode stall --stream lookup --bytes 100000"), "--stall-timeout", "1"});
    const std::string diagnosis = run.client("fetchload").at("diagnosis");
    // "... N bytes that fetchload wrote wait unread": N is what the socket buffers hold.
    const auto at = diagnosis.find(" bytes that fetchload wrote wait unread");
    // The arithmetic below needs a real position: with npos, the number would be cut from the
    // wrong place.
    ASSERT_NE(at, std::string::npos) << diagnosis;
    // The phrase begins with a space, so at is the space just after the number. In "x 20480 bytes
    // that ...", at is 7, the search back from 6 finds the space at 1, start is 2, and the 5
    // characters from there are "20480". With no earlier space, npos + 1 wraps to 0 and the number
    // is read from the start of the text.
    const auto start = diagnosis.rfind(' ', at - 1) + 1;
    // A lower bound and not an exact figure, because how much the sockets hold depends on the
    // system's buffer sizes.
    EXPECT_GT(std::stoul(diagnosis.substr(start, at - start)), 10'000U) << diagnosis;
    EXPECT_NE(diagnosis.find("fetchload is blocked in a write"), std::string::npos) << diagnosis;
}

// Follows one server exit through every place that tells of it: the server's entry in the JSON,
// the printed report, the result line and the diagnosis of each client.
TEST(Loadrun, AServerThatExitsMidRunIsReportedWithItsError) {
    loadrun_case run;
    run.run({"--server", server_command("--mode exit --stream store --bytes 200000")});
    const auto& server = run.report.at("server");
    EXPECT_EQ(server.at("end"), "exited");
    EXPECT_EQ(server.at("exit_status"), 3);
    EXPECT_TRUE(server.at("ended_during_run").get<bool>());
    // The server's own last words on stderr must be kept in the JSON and also be printed, so that
    // its reason for ending can be read without a log.
    EXPECT_NE(server.at("stderr_tail").get<std::string>().find("giving up after"), std::string::npos);
    EXPECT_NE(run.out.find("giving up after"), std::string::npos) << run.out;
    // The server's end leads the result and the cause of each client it took down.
    const std::string result = run.report.at("result");
    // The space after the 3 is part of the check: a status such as 35 would not match.
    EXPECT_TRUE(result.starts_with("result: the server exited with status 3 ")) << result;
    EXPECT_NE(result.find(" s into the run (fake_server: giving up after"), std::string::npos) << result;
    EXPECT_NE(result.find("and 2 of 2 clients did not finish"), std::string::npos) << result;
    for (const char* program : {"storeload", "fetchload"}) {
        const std::string diagnosis = run.client(program).at("diagnosis");
        // The cause comes first here, yet the row exits_in_the_middle, with the same server
        // arguments, also looks for "the server closed" in these texts. A change of wording has to
        // keep both.
        EXPECT_TRUE(diagnosis.starts_with("the server exited with status 3 ")) << diagnosis;
        EXPECT_NE(run.out.find(diagnosis), std::string::npos) << run.out;
    }
}

TEST(Loadrun, ServersThatNeverListenEndWithStatus2InBoundedTime) {
    struct row {
        const char* args;
        // The first two rows tell apart a socket file on which nobody listens and one that was
        // never made; both name the 1 s from --connect-timeout.
        const char* said;  // in the message
    };
    // The bound is --connect-timeout, not the default of 10 s (or a server that ends first), as
    // the message says; the test's own limit only keeps a hang from lasting.
    for (const row& r :
         {row{"--mode never-listen", "after 1 s: server_put_socket exists, but no socket listens on it"},
          row{"--mode no-sockets", "after 1 s: server_put_socket does not exist"},
          row{"--mode exit-early", "cannot start"}}) {
        loadrun_case run;
        run.run({"--server", server_command(r.args), "--connect-timeout", "1"}, 120s);
        // An ASSERT leaves the whole test and not just this turn of the loop, so the rows after a
        // hang are not run.
        ASSERT_FALSE(run.result.timed_out) << r.args << run.err;
        // Status 2 means that the run never began, as with the usage errors further down; status 1
        // is for a run that began and whose clients did not all finish.
        EXPECT_EQ(run.result.status, 2) << r.args << run.out << run.err;
        EXPECT_NE(run.out.find(r.said), std::string::npos) << r.args << "\n" << run.out;
        // A report is written even when the set-up fails. Its list of clients is there but empty,
        // so a reader of the JSON need not test for the key.
        EXPECT_FALSE(run.report.at("set_up").get<bool>());
        EXPECT_TRUE(run.report.at("clients").empty());
    }
}

TEST(Loadrun, ThrottledServerIsSlowerThanTheBaselineAndSaysHowMuch) {
    loadrun_case run;
    run.run({"--server", server_command("--mode read --rate 1"), "--baseline"}, 120s, STANDIN_DIR, "0");
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& baseline = run.report.at("baseline");
    EXPECT_EQ(baseline.at("server").at("kind"), "loadcheck");
    for (const auto& c : baseline.at("clients")) EXPECT_EQ(c.at("end"), "finished");
    // 3.3 MB of store batches at 1 MB/s take seconds; the stand-in without pauses, against
    // loadcheck, a small part of one.
    double store_ratio = 0;
    // The ratio starts at 0, so a comparison without a row for storeload fails the check below
    // instead of passing unnoticed.
    for (const auto& row : run.report.at("comparison"))
        if (row.at("program") == "storeload") store_ratio = row.at("wall_ratio");
    // The ratio is the time against the user's server divided by the time against the baseline:
    // 3.3 s against 0.5 s would give 6.6. The limit is far lower, to leave room for a slow
    // machine.
    EXPECT_GT(store_ratio, 1.5) << run.out;
    EXPECT_NE(run.out.find("storeload against the baseline"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("slowest steps against the baseline"), std::string::npos) << run.out;
    // The user's server comes first, the baseline after it; the clients' CPU is called theirs.
    const auto server_at = run.out.find("\nserver: ");
    ASSERT_NE(server_at, std::string::npos) << run.out;
    EXPECT_LT(server_at, run.out.find("\nbaseline: loadcheck")) << run.out;
    EXPECT_NE(run.out.find("clients' CPU"), std::string::npos) << run.out;
}

TEST(Loadrun, ServerThatIgnoresSigtermAndLeavesAChildIsEndedAndReaped) {
    loadrun_case run;
    const fs::path child_pid = run.scratch / "child.log";
    // Taken before loadrun starts, so the time measured below holds the whole run as well as the
    // grace. It can serve only as a lower bound.
    const auto started = std::chrono::steady_clock::now();
    run.run({"--server", server_command("--mode read --ignore-term --spawn-child " + child_pid.string())});
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    // The end that loadrun brings about itself is not reported as the server's: "running" says
    // that the server was still up when the clients were done, even though it then had to be
    // killed.
    EXPECT_EQ(run.report.at("server").at("end"), "running");
    // SIGTERM did nothing, so SIGKILL came after the grace of five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    std::ifstream in(child_pid);
    pid_t pid = 0;
    // Without a number in the file pid would stay 0, and kill(0, 0) asks about the test's own
    // process group, so the check below would mean nothing.
    ASSERT_TRUE(in >> pid);
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // so the child must have been reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0) << "the server's child " << pid << " is still there";
}

// Starts the process directly instead of through run.run, because the spawn options have to be
// changed first. The real clients are used, since their own signal state is what the server logs.
TEST(Loadrun, ClientsStartWithDefaultSignalsWhateverLoadrunInherited) {
    loadrun_case run;
    const fs::path peers = run.scratch / "peers.log";
    spawn_options o = run.options({"--server", server_command("--mode read --peer-log " + peers.string()),
                                   "--bin", REAL_DIR, "--timeout", "3", "--json", run.json.string()});
    // An ignored signal stays ignored across exec, unlike a handler, so without a reset in between
    // the clients would inherit this.
    o.ignore_sigpipe = true;  // loadrun itself starts with SIGPIPE ignored
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", o);
    const exit_result result = loadrun.wait(60s);
    EXPECT_EQ(result.status, 1) << loadrun.stdout_text();  // stopped by --timeout
    const std::string log = testsupport::read_file(peers);
    const auto lines = testsupport::split_lines(log);
    // There is one store client and one lookup client, so two peers are expected. The count also
    // keeps the loop below from passing on an empty log.
    ASSERT_EQ(lines.size(), 2U) << log;
    for (const auto& line : lines) {
        EXPECT_NE(line.find("SigBlk=0000000000000000"), std::string::npos) << line;
        // The masks are hexadecimal with signal n at bit n - 1. An inherited SIGPIPE, 13 on Linux,
        // would show here as 0000000000001000.
        EXPECT_NE(line.find("SigIgn=0000000000000000"), std::string::npos) << line;
#ifndef LOADGEN_TESTS_SANITIZED  // the sanitizer runtime in the clients catches SIGSEGV and its kin
        // Exec already resets handlers to the default, so a bit set here would come from a handler
        // that the client installed itself.
        EXPECT_NE(line.find("SigCgt=0000000000000000"), std::string::npos) << line;
#endif
    }
    const auto report = read_json(run.json);
    for (const auto& c : report.at("clients")) EXPECT_EQ(c.at("end"), "stopped");
    run.expect_nothing_left();
}

TEST(Loadrun, ASignalInTheMiddleEndsEverythingAndLeavesNothing) {
    // The name is needed beside the number because each client's diagnosis must say which signal
    // stopped the run.
    for (const auto& [signal, name] :
         {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
        loadrun_case run;
        // Slow stand-ins: about ten seconds for a whole run.
        spawn_options o = run.options(
            {"--server", server_command("--mode read --spawn-child " + (run.scratch / "child.log").string()),
             "--bin", STANDIN_DIR, "--json", run.json.string()},
            "10000");
        process loadrun(LOADRUN, run.scratch.path(), "loadrun", o);
        // Waiting for the 10 % line on stderr puts the signal into the middle of the transfer.
        // Sent after a fixed delay, it could arrive during set-up or after the end on another
        // machine.
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return loadrun.stderr_text().find("storeload 10 %") != std::string::npos; }, 30'000ms))
            << loadrun.stderr_text();
        loadrun.send_signal(signal);
        const exit_result result = loadrun.wait(30s);
        EXPECT_FALSE(result.timed_out) << name;
        // Loadrun must handle the signal and exit by itself with 1, because the report read below
        // is written on that way out.
        EXPECT_EQ(result.status, 1) << name;
        const auto report = read_json(run.json);
        for (const auto& c : report.at("clients")) {
            EXPECT_EQ(c.at("end"), "stopped") << name;
            EXPECT_NE(c.at("diagnosis").get<std::string>().find(name), std::string::npos)
                << c.at("diagnosis");
        }
        // The server is ended as part of the clean-up, and that must not be blamed on it as an
        // exit of its own.
        EXPECT_EQ(report.at("server").at("end"), "running") << name;
        run.expect_nothing_left();
    }
}

// SIGKILL cannot be caught, so loadrun runs no code after it. The clients and the server must
// therefore end without its help, and the search by scratch directory finds any that do not.
TEST(Loadrun, KilledOutrightItTakesTheClientsAndTheServerWithIt) {
    loadrun_case run;
    spawn_options o = run.options(
        {"--server", server_command("--mode read"), "--bin", STANDIN_DIR, "--json", run.json.string()},
        "10000");
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", o);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return loadrun.stderr_text().find("storeload 10 %") != std::string::npos; }, 30'000ms))
        << loadrun.stderr_text();
    loadrun.kill_now();
    loadrun.wait(10s);
    // No clean-up is possible after SIGKILL, but nothing of the run goes on running.
    EXPECT_TRUE(
        testsupport::wait_until([&] { return processes_under(run.scratch.path()).empty(); }, 10'000ms))
        << processes_under(run.scratch.path()).front();
}

TEST(Loadrun, AServerAlreadyListeningInADirectoryIsLeftAlone) {
    loadrun_case run;
    const fs::path dir = run.scratch / "given";
    fs::create_directory(dir);
    // This server belongs to the test and not to loadrun, which is given only the directory, so
    // the test must also end it.
    process server(FAKE_SERVER, dir, "server", testsupport::with_args({"--mode", "read"}));
    // With --dir, loadrun starts no server, so one has to be listening before loadrun is launched.
    ASSERT_TRUE(testsupport::wait_for_socket(dir / "server_get_socket", 20s));
    spawn_options o = run.options({"--dir", dir.string(), "--bin", STANDIN_DIR, "--json", run.json.string()});
    process loadrun(LOADRUN, run.scratch.path(), "loadrun", o);
    const exit_result result = loadrun.wait(60s);
    EXPECT_EQ(result.status, 0) << loadrun.stdout_text() << loadrun.stderr_text();
    EXPECT_TRUE(server.running());
    // Leaving the server alone covers its socket files too: removing them would cut off later
    // clients while the server still runs.
    EXPECT_TRUE(fs::exists(dir / "server_put_socket"));
    const auto report = read_json(run.json);
    EXPECT_EQ(report.at("server").at("end"), "external");
    server.send_signal(SIGTERM);
    server.wait(10s);
}

TEST(Loadrun, TimeoutStopsTheClients) {
    loadrun_case run;
    // With 0 bytes the store stream stalls at once. No --stall-timeout is given, so "stopped" can
    // be expected only while the default stall time is longer than these 2 s; with a shorter one
    // the client would end as "stalled".
    run.run({"--server", server_command("--mode stall --stream store --bytes 0"), "--timeout", "2"});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.client("storeload").at("end"), "stopped");
    EXPECT_NE(run.client("storeload").at("diagnosis").get<std::string>().find("--timeout"),
              std::string::npos);
}

TEST(Loadrun, CsvAndPlotOfARun) {
    loadrun_case run;
    const fs::path csv = run.scratch / "lines.csv";
    const fs::path png = run.scratch / "progress.png";
    // No --server is given, so the run is against loadcheck, which is why that name stands in the
    // CSV rows below.
    run.run({"--csv", csv.string(), "--plot", png.string()});
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    const auto rows = testsupport::split_lines(testsupport::read_file(csv));
    ASSERT_FALSE(rows.empty());
    // Today's columns first, in their places; the grading table's after them.
    EXPECT_TRUE(rows[0].starts_with(
        "kind,round,run,server,program,stream,pair,line,time_s,percent,text,cpu_s,rss_mib,threads,processes,"
        "unread_bytes,share,bytes,mb_per_s,label,"))
        << rows[0];
    // 101 store lines and 100 lookup lines, then the samples of the server and of each connection.
    std::vector<std::string> lines, samples;
    // Row 0 is the header. The prefixes include the comma, so the whole first column is compared
    // and not just its beginning.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].starts_with("line,")) lines.push_back(rows[i]);
        if (rows[i].starts_with("server,")) samples.push_back(rows[i]);
    }
    // Must stop the test on a mismatch, since lines[0] is read next. The full run finds the same
    // counts, 101 and 100, in progress_s.
    ASSERT_EQ(lines.size(), 101U + 100U);
    EXPECT_TRUE(lines[0].starts_with("line,1,\"loadcheck\",\"loadcheck\",\"storeload\",\"store\",1,1,"))
        << lines[0];
    // Read against the header, this is percent 0 and the text of the first status line. The empty
    // fields after it, from cpu_s on, belong to samples and stay blank in a line row.
    EXPECT_NE(lines[0].find(",0,\"PUT CONNECTED.\",,,,,,,,"), std::string::npos) << lines[0];
    EXPECT_FALSE(samples.empty());
    const std::string image = testsupport::read_file(png);
    ASSERT_GT(image.size(), 8U);
    // A PNG file starts with an eight-byte signature whose bytes 1 to 3 are these letters; byte 0
    // is not a letter and is skipped.
    EXPECT_EQ(image.substr(1, 3), "PNG");
}

// The plot's format follows the file's extension; a server that ended under its clients is
// marked where it ended (an SVG holds its words as text).
TEST(Loadrun, PlotsInTheFormatOfTheirExtensionWithTheServersEndMarked) {
    loadrun_case run;
    const fs::path svg = run.scratch / "crash.svg";
    run.run(
        {"--server", server_command("--mode exit --stream store --bytes 200000"), "--plot", svg.string()});
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    const std::string drawing = testsupport::read_file(svg);
    EXPECT_NE(drawing.find("<svg"), std::string::npos) << drawing.substr(0, 200) << run.err;
    EXPECT_NE(drawing.find("the server exited with status 3"), std::string::npos);
    loadrun_case pdf_run;
    const fs::path pdf = pdf_run.scratch / "progress.pdf";
    pdf_run.run({"--plot", pdf.string()});
    EXPECT_EQ(pdf_run.result.status, 0) << pdf_run.out << pdf_run.err;
    EXPECT_TRUE(testsupport::read_file(pdf).starts_with("%PDF")) << pdf_run.err;
    // The file may begin rightly although gnuplot complained, so its name on stderr fails the case
    // too.
    EXPECT_EQ(pdf_run.err.find("gnuplot"), std::string::npos) << pdf_run.err;
}

TEST(Loadrun, UsageAndSetUpErrors) {
    struct row {
        // Each element is one argument of the process. The unclosed quote therefore reaches
        // loadrun itself, which splits the value of --server into a command.
        std::vector<std::string> args;
        const char* said;
    };
    // Some arguments appear twice: once with a key word that must be in the message, and once with
    // the text from "loadrun: " on, which pins the exact wording.
    const row rows[] = {
        {{"--server", "x", "--dir", "/tmp"}, "excludes"},
        {{"--baseline"}, "--baseline compares"},
        {{"--pairs", "0"}, "--pairs"},
        {{"--server", "'unclosed"}, "quote is not closed"},
        {{"--bin", "/"}, "give the directory of the programs with --bin"},
        {{"--server", "/no/such/server"}, "cannot start /no/such/server"},
        // Huge or empty values: said in words, never as a limit of the value's type.
        {{"--connect-timeout", "1e17"}, "604800"},
        {{"--timeout", "1e16"}, "604800"},
        {{"--stall-timeout", "0"}, "greater than 0"},
        {{"--grace", "abc"}, "not a number"},
        {{"--pairs", "abc"}, "not a whole number"},
        {{"--server", ""}, "the command is empty"},
        {{"--server", "  "}, "the command is empty"},
        // A figure this invocation cannot measure is refused before the run, under either name.
        {{"--dir", "/tmp", "--check", "server.cpu_s < 5"}, "not of one given with --dir"},
        {{"--dir", "/tmp", "--check", "server.max_rss_mb < 5"}, "not of one given with --dir"},
        {{"--flood", "--write-size", "2G"}, "from 1 to 1G"},
        // A typo gets the option that was meant; every usage error is one line.
        {{"--sever", "./x"}, "loadrun: unknown option --sever (did you mean --server?)"},
        {{"--pairs"}, "loadrun: --pairs: needs a value"},
        {{"./server"}, "loadrun: unexpected argument './server'"},
        {{"--server", "x", "--dir", "/tmp"}, "loadrun: --server excludes --dir"},
        {{"--plot", "progress.jpg"}, "loadrun: --plot: 'progress.jpg' does not end in .png, .svg or .pdf"},
    };
    for (const auto& r : rows) {
        loadrun_case run;
        process loadrun(LOADRUN, run.scratch.path(), "loadrun", run.options(r.args));
        const exit_result result = loadrun.wait(30s);
        EXPECT_EQ(result.status, 2) << r.said;
        const std::string said = loadrun.stderr_text() + loadrun.stdout_text();
        EXPECT_NE(said.find(r.said), std::string::npos) << r.said << "\n" << said;
        // These are the leading digits of the largest double. They would appear if a message gave
        // the limit of the type instead of the option's own range.
        EXPECT_EQ(said.find("1797693134862315"), std::string::npos) << said;
        const std::string error = loadrun.stderr_text();
        EXPECT_TRUE(error.starts_with("loadrun: ")) << error;
        // The first newline must be the last character: in "loadrun: x\n" it is at 10 and the size
        // is 11. An empty text would also pass here, as both sides become npos, but it fails the
        // check above.
        EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
        run.expect_nothing_left();
    }
}

// The whole default run: the real clients against loadcheck, with its report in the JSON.
TEST(FullRun, DefaultRunAgainstLoadcheck) {
    loadrun_case run;
    run.run({}, 600s, REAL_DIR);
    ASSERT_EQ(run.result.status, 0) << run.out << run.err;
    for (const char* program : {"storeload", "fetchload"}) {
        const auto& c = run.client(program);
        EXPECT_EQ(c.at("end"), "finished");
        EXPECT_EQ(c.at("exit_status"), 0);
        EXPECT_EQ(c.at("connect_failures"), 0);
        // The conversion to std::string makes this a comparison of text; two const char* would be
        // compared as addresses.
        EXPECT_EQ(c.at("progress_s").size(), program == std::string("storeload") ? 101U : 100U);
        EXPECT_GT(c.at("max_rss_kb"), 0);
        // The time to half the progress must lie within the whole time. Both are read as double so
        // that numbers are compared and not JSON values.
        EXPECT_LT(c.at("half_s").get<double>(), c.at("wall_s").get<double>());
    }
    const auto& check = run.report.at("loadcheck");
    // The two hashes pin the streams that the default clients send. They hold only while those
    // streams stay the same from run to run, so a deliberate change to what a client generates
    // needs new constants here.
    EXPECT_EQ(check.at("store").at("xxh128"), "7d04c39f6324c744510e8e5894ed6e15");
    EXPECT_EQ(check.at("lookup").at("xxh128"), "ea0a404ee13b836748909328040b508a");
    // The default report carries only the faster hash; a sha256 entry would mean that the extra
    // work had been done unasked.
    EXPECT_FALSE(check.at("store").contains("sha256"));
    EXPECT_EQ(check.at("cross").at("matched"), 18'245'100);
    EXPECT_NE(run.out.find("loadcheck's report"), std::string::npos);
}

}  // namespace
