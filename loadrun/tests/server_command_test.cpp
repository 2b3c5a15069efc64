// The command a user types first, from the folder that holds their server: a Python script
// named by a relative path, with shell syntax around it, and what it prints on its way out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

// Reads both connections to their end, then prints a summary on standard output: its words,
// what it received and a variable of its environment.
constexpr const char* PYTHON_SERVER = R"(import os, socket, sys, threading
received = {}
def serve(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(4)
    c, _ = s.accept()
    n = 0
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        n += len(b)
    received[path] = n
threads = [threading.Thread(target=serve, args=(p,)) for p in ("server_put_socket", "server_get_socket")]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("summary: words", sys.argv[1:], "stored", received["server_put_socket"], "tag", os.environ.get("TAG", "-"))
)";

// loadrun started from a folder beside the user's server script ("given", which the fixture
// allows), with the stand-in clients.
struct beside_the_server {
    loadrun_case run;
    fs::path folder = run.scratch / "given";

    beside_the_server() {
        fs::create_directory(folder);
        std::ofstream(folder / "my_server.py") << PYTHON_SERVER;
    }

    void start(std::vector<std::string> args) {
        args.insert(args.end(), {"--bin", STANDIN_DIR, "--json", run.json.string()});
        process loadrun(LOADRUN, folder, "loadrun", run.options(std::move(args)));
        run.result = loadrun.wait(120s);
        run.out = loadrun.stdout_text();
        run.err = loadrun.stderr_text();
        if (fs::exists(run.json) && fs::file_size(run.json) > 0) run.report = read_json(run.json);
        run.expect_nothing_left();
    }
};

TEST(ServerCommand, APythonScriptBesideTheUserIsFoundAndItsSummaryReported) {
    beside_the_server here;
    here.start({"--server", "python3 my_server.py good"});
    ASSERT_EQ(here.run.result.status, 0) << here.run.out << here.run.err;
    const std::string script = (here.folder / "my_server.py").string();
    EXPECT_NE(here.run.out.find("my_server.py is " + script), std::string::npos) << here.run.out;
    // What it printed as it ended is in the report, marked as its standard output, and in the JSON.
    const auto said =
        here.run.out.find("the end of its standard output:\n    summary: words ['good'] stored ");
    EXPECT_NE(said, std::string::npos) << here.run.out;
    const auto& server = here.run.report.at("server");
    EXPECT_NE(server.at("stdout_tail").get<std::string>().find("summary: words ['good']"), std::string::npos);
    EXPECT_EQ(server.at("resolved"), nlohmann::json::array({"my_server.py is " + script}));
    // With exec, the process loadrun watched was the server itself, not a shell.
    EXPECT_EQ(server.at("resources").at("max_processes"), 1) << here.run.out;
    // The saved report gives both again.
    process again(LOADRUN, here.run.scratch.path(), "loadrun.again",
                  here.run.options({"--from", here.run.json.string()}));
    ASSERT_FALSE(again.wait(60s).timed_out);
    const std::string text = again.stdout_text();
    EXPECT_NE(text.find("my_server.py is " + script), std::string::npos) << text << again.stderr_text();
    EXPECT_NE(text.find("the end of its standard output:\n    summary: words ['good'] stored "),
              std::string::npos)
        << text;
}

TEST(ServerCommand, RedirectionsAndAssignmentsMeanWhatTheyMeanInAShell) {
    beside_the_server here;
    here.start({"--server", "TAG=blue python3 my_server.py > server.log 2>&1"});
    ASSERT_EQ(here.run.result.status, 0) << here.run.out << here.run.err;
    // The log lies where the user typed the command.
    const std::string log = testsupport::read_file(here.folder / "server.log");
    EXPECT_NE(log.find("summary: words [] stored "), std::string::npos) << log;
    EXPECT_NE(log.find("tag blue"), std::string::npos) << log;
    EXPECT_NE(here.run.out.find("server.log is " + (here.folder / "server.log").string()), std::string::npos)
        << here.run.out;
}

TEST(ServerCommand, AListRunsUnderTheShellAndTheServerIsStillFollowed) {
    beside_the_server here;
    here.start({"--server", "echo starting; python3 my_server.py list"});
    ASSERT_EQ(here.run.result.status, 0) << here.run.out << here.run.err;
    const std::string tail = here.run.report.at("server").at("stdout_tail");
    EXPECT_NE(tail.find("starting\nsummary: words ['list']"), std::string::npos) << tail;
}

TEST(ServerCommand, WithoutTheShellShellSyntaxReachesTheProgramAsWords) {
    beside_the_server here;
    here.start({"--no-shell", "--server", "python3 my_server.py > log"});
    ASSERT_EQ(here.run.result.status, 0) << here.run.out << here.run.err;
    EXPECT_NE(here.run.out.find("summary: words ['>', 'log']"), std::string::npos) << here.run.out;
    EXPECT_FALSE(fs::exists(here.folder / "log"));
}

// A server that goes elsewhere with cd makes its sockets there: the error says so.
TEST(ServerCommand, ACdAwayFromTheRunDirectoryIsNamedWhenNothingListens) {
    beside_the_server here;
    fs::create_directory(here.folder / "elsewhere");
    here.start({"--server", "cd " + (here.folder / "elsewhere").string() + " && python3 ../my_server.py",
                "--connect-timeout", "2"});
    EXPECT_EQ(here.run.result.status, 2) << here.run.out << here.run.err;
    EXPECT_NE(here.run.err.find("changes its directory with cd"), std::string::npos) << here.run.err;
    EXPECT_NE(here.run.out.find("changes its directory with cd"), std::string::npos) << here.run.out;
}

TEST(ServerCommand, AServerThatFailsShowsItsStandardOutputAfterItsError) {
    beside_the_server here;
    here.start({"--server", "sh -c 'echo stored 12 before the end; echo Error: out of room >&2; exit 1'",
                "--connect-timeout", "5"});
    EXPECT_EQ(here.run.result.status, 2) << here.run.out << here.run.err;
    const auto error = here.run.out.find("Error: out of room");
    const auto output = here.run.out.find("the end of its standard output:\n    stored 12 before the end");
    ASSERT_NE(error, std::string::npos) << here.run.out;
    ASSERT_NE(output, std::string::npos) << here.run.out;
    EXPECT_LT(error, output) << here.run.out;
}

}  // namespace
