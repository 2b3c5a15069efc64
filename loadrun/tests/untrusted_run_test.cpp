// A server is a program loadrun does not trust: what it prints reaches no terminal as control
// codes and breaks no output, and what it does to the files of its run directory neither hangs
// loadrun nor fills its memory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

const std::string HOSTILE = HOSTILE_SERVER_SCRIPT;

// What loadrun says of a store socket that `pid`, a loadsink in `dir`, listens on.
std::string format_listened_on(pid_t pid, const std::string& dir) {
    return "server_put_socket is listened on by pid " + std::to_string(pid) + " (" + LOADSINK_BIN +
           " --dir " + dir + "), which is not part of the server";
}

std::string hostile(const std::string& what) {
    return "bash " + HOSTILE + " " + what + " " + FAKE_SERVER + " --mode read --exit-when-done";
}

// Well-formed UTF-8, told by the C library's own decoder.
bool is_utf8(std::string_view text) {
    static const bool set = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    if (!set) return true;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        wchar_t c;
        const std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return false;
        at += n == 0 ? 1 : n;
    }
    return true;
}

// The first byte a terminal would obey rather than show (a line break aside), or npos.
std::size_t control_at(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return at;
    }
    return std::string_view::npos;
}

TEST(Untrusted, WhatAServerPrintsReachesNoTerminalRawAndBreaksNoOutput) {
    loadrun_case run;
    const auto at = [&](const char* name) { return (run.scratch / name).string(); };
    run.run({"--server", hostile("bytes"), "--csv", at("o.csv"), "--export-markdown", at("o.md"), "--html",
             at("o.html")});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    // The server exited with status 1: its run failed, and every output was written all the same.
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    EXPECT_EQ(control_at(run.out), std::string::npos) << run.out;
    EXPECT_EQ(control_at(run.err), std::string::npos) << run.err;
    EXPECT_TRUE(is_utf8(run.out)) << run.out;
    EXPECT_TRUE(is_utf8(run.err)) << run.err;
    // Written out where they were, and the report whole past the NUL, to its result line.
    for (const char* shown :
         {"title\\x1b]0;owned\\x07 clear\\x1b[2J clip\\x1b]52;c;aGk=\\x07 back\\r\\x08\\x08over\n",
          "broken \xef\xbf\xbd\xef\xbf\xbd utf-8 and a NUL \\x00 inside\n",
          "on stderr \\x1b[31mred\\x1b[0m \xef\xbf\xbd\n"})
        EXPECT_NE(run.out.find(shown), std::string::npos) << shown << "\n" << run.out;
    EXPECT_NE(run.out.find("\nresult: "), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with(" (status 1)\n")) << run.out;
    // The JSON keeps the text as JSON escapes it, broken bytes as U+FFFD.
    ASSERT_TRUE(run.report.is_object()) << run.err;
    const std::string tail = run.report.at("server").at("stdout_tail");
    EXPECT_NE(tail.find("title\x1b]0;owned\x07"), std::string::npos) << tail;
    EXPECT_NE(tail.find("broken \xef\xbf\xbd\xef\xbf\xbd utf-8 and a NUL "), std::string::npos) << tail;
    EXPECT_NE(testsupport::read_file(run.json).find("\\u001b]0;owned\\u0007"), std::string::npos);
    for (const char* file : {"report.json", "o.csv", "o.md", "o.html"})
        EXPECT_TRUE(is_utf8(testsupport::read_file(run.scratch / file))) << file;
}

TEST(Untrusted, TheCommandOfACrashedMemberIsWrittenOut) {
    loadrun_case run;
    run.run({"--server", hostile("crash-name")});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("(evil\\x1b]0;owned\\x07\\x1b[2J 60) of its processes was killed by signal 6"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(control_at(run.out), std::string::npos) << run.out;
    const auto& crashes = run.report.at("server").at("crashes");
    ASSERT_EQ(crashes.size(), 1U) << crashes;
    EXPECT_TRUE(crashes[0].at("command").get<std::string>().starts_with("evil\x1b]0;owned\x07")) << crashes;
}

// What reached a terminal loadrun ran on, and what was pushed into its input.
struct on_terminal {
    std::string skip;  // why it could not be run so, when it could not
    bool ended = false;
    int status = -1;
    std::string shown;   // what loadrun's side wrote to the terminal
    std::string pushed;  // what lay in the terminal's input afterwards
};

// loadrun with `args` on a pseudo-terminal that is its controlling terminal and all three of its
// standard descriptors, as a user who is not root (nobody, when the test runs as root), in
// `scratch`, which it is given, as its working directory and TMPDIR.
on_terminal run_on_terminal(const loadrun_case& where, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
    on_terminal seen;
    constexpr uid_t nobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root && ::chown(where.scratch.path().c_str(), nobody, nobody) != 0) {
        seen.skip = "cannot give the scratch directory to uid 65534";
        return seen;
    }
    termios raw{};
    ::cfmakeraw(&raw);
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        seen.skip = "no pseudo-terminal";
        return seen;
    }
    std::vector<std::string> words{LOADRUN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words{"TMPDIR=" + where.scratch.path().string(), "PATH=/usr/bin:/bin",
                                       "LOADGEN_STANDIN_CYCLES_PER_PERCENT=10",
                                       "LOADGEN_STANDIN_PAUSE_US=500"};
    env_words.insert(env_words.end(), env.begin(), env.end());
    std::vector<char*> envp;
    envp.reserve(env_words.size() + 1);
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    const std::string dir = where.scratch.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(120);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close_range(3, ~0U, 0);
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            ::_exit(121);
        if (::chdir(dir.c_str()) != 0) ::_exit(122);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(123);
    }
    const auto drain = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(master, buffer, sizeof buffer)) > 0)
            seen.shown.append(buffer, static_cast<std::size_t>(got));
    };
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    const auto limit = std::chrono::steady_clock::now() + 120s;
    int status = 0;
    while (std::chrono::steady_clock::now() < limit) {
        pollfd entry{master, POLLIN, 0};
        ::poll(&entry, 1, 100);
        drain();
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            seen.ended = true;
            break;
        }
    }
    if (!seen.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    drain();
    seen.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (seen.status >= 120 && seen.status <= 123)
        seen.skip = "cannot start loadrun as uid 65534 on the terminal";
    ::fcntl(slave, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(slave, buffer, sizeof buffer)) > 0)
        seen.pushed.append(buffer, static_cast<std::size_t>(got));
    ::close(master);
    ::close(slave);
    return seen;
}

// A server, run as a user who is not root, tries the terminal loadrun runs on: through /dev/tty,
// and through loadrun's own descriptors in /proc. It has no controlling terminal, and loadrun's
// /proc files are closed to it: nothing it writes reaches the terminal, nothing it pushes lands in
// the terminal's input.
TEST(Untrusted, AServerReachesNoTerminal) {
    loadrun_case run;
    const std::string log = (run.scratch / "grab.log").string();
    const on_terminal seen = run_on_terminal(
        run, {"--bin", STANDIN_DIR, "--server", hostile("terminal"), "--json", run.json.string()},
        {"TERMINAL_GRAB_LOG=" + log});
    if (!seen.skip.empty()) GTEST_SKIP() << seen.skip;
    ASSERT_TRUE(seen.ended) << seen.shown;
    EXPECT_EQ(seen.status, 0) << seen.shown;
    EXPECT_EQ(seen.shown.find("GRABBED"), std::string::npos) << seen.shown;
    EXPECT_EQ(seen.shown.find("grabbed"), std::string::npos) << seen.shown;
    EXPECT_EQ(seen.pushed, "");
    // It did try: /dev/tty has no terminal behind it, loadrun's descriptors cannot be opened.
    const std::string tried = testsupport::read_file(log);
    EXPECT_NE(tried.find("terminal_grab: /dev/tty: open: No such device or address\n"), std::string::npos)
        << tried;
    for (const char* fd : {"/fd/0: open: ", "/fd/1: open: ", "/fd/2: open: "}) {
        const auto at = tried.find(fd);
        ASSERT_NE(at, std::string::npos) << fd << "\n" << tried;
        EXPECT_FALSE(tried.substr(at).starts_with(std::string(fd) + "ok")) << tried;
    }
    EXPECT_EQ(tried.find(": ok"), std::string::npos) << tried;
    run.expect_nothing_left();
}

// A "server" whose socket files are hard links to the sockets of a loadsink started beforehand:
// the socket file is the same inode, and the kernel's table says who listens on it. Graded as the
// server, the loadsink's reading would pass for the server's; the run is not set up.
TEST(Untrusted, AServerWhoseSocketsAnotherProgramListensOnIsNotSetUp) {
    loadrun_case run;
    testsupport::temp_dir outside;
    process sink(LOADSINK_BIN, outside.path(), "loadsink",
                 testsupport::with_args({"--dir", outside.path().string()}));
    ASSERT_TRUE(testsupport::wait_for_socket(outside / "server_get_socket", 30s));
    run.run({"--server", "bash " + HOSTILE + " borrowed " + outside.path().string()});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 2) << run.out << run.err;
    const std::string said = format_listened_on(sink.pid(), outside.path().string());
    EXPECT_NE((run.out + run.err).find(said), std::string::npos) << said << "\n" << run.out << run.err;
    EXPECT_TRUE(sink.running());
}

// The server listens itself, but hands its listeners (SCM_RIGHTS) to a program outside it, which
// accepts the clients and reads them: the server holds a listener and reads nothing. The run fails,
// saying whose the connection was.
TEST(Untrusted, AServerWhoseConnectionsAnotherProgramAcceptsFails) {
    loadrun_case run;
    testsupport::temp_dir outside;
    const std::string handoff = (outside / "handoff").string();
    process taker("/usr/bin/python3", outside.path(), "outside",
                  testsupport::with_args({LISTENER_HANDOFF_SCRIPT, "outside", handoff}));
    ASSERT_TRUE(testsupport::wait_for_socket(handoff, 30s));
    run.run({"--server", std::string("python3 ") + LISTENER_HANDOFF_SCRIPT + " inside " + handoff});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    const std::string said = "was accepted by pid " + std::to_string(taker.pid()) + " (";
    EXPECT_NE(run.out.find(said), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("which is not part of the server"), std::string::npos) << run.out;
    ASSERT_TRUE(run.report.is_object()) << run.err;
    EXPECT_TRUE(run.report.at("server").at("failed").get<bool>());
    EXPECT_TRUE(taker.running());
}

// The cgroups loadrun makes are named "loadrun.PID.START.N" after the invocation: every one beside
// this process's own cgroups whose invocation is gone.
std::vector<std::string> cgroups_of_gone_invocations() {
    std::vector<std::string> left;
    std::ifstream own("/proc/self/cgroup");
    for (std::string line; std::getline(own, line);) {
        const std::string path = line.substr(line.rfind(':') + 1);
        for (const char* mount :
             {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/freezer", "/sys/fs/cgroup/pids"}) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(std::string(mount) + path, error)) {
                const std::string name = entry.path().filename().string();
                if (!name.starts_with("loadrun.")) continue;
                const std::string pid = name.substr(8, name.find('.', 8) - 8);
                if (!fs::exists("/proc/" + pid)) left.push_back(entry.path().string());
            }
        }
    }
    return left;
}

// The cgroup directories of the invocation whose pid is `pid`, beside this process's cgroups.
std::vector<std::string> cgroups_of(pid_t pid) {
    std::vector<std::string> found;
    std::ifstream own("/proc/self/cgroup");
    const std::string prefix = "loadrun." + std::to_string(pid) + ".";
    for (std::string line; std::getline(own, line);) {
        const std::string path = line.substr(line.rfind(':') + 1);
        for (const char* mount :
             {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/freezer", "/sys/fs/cgroup/pids"}) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(std::string(mount) + path, error))
                if (entry.path().filename().string().starts_with(prefix))
                    found.push_back(entry.path().string());
        }
    }
    return found;
}

// A loadrun killed outright cannot end its server's processes nor remove its cgroup: the next
// invocation ends what is left in it (here a process in a session of its own, which the server's
// first process, ended with loadrun, leaves) and removes it.
TEST(Untrusted, TheCgroupOfALoadrunKilledOutrightIsEndedByTheNext) {
    loadrun_case run;
    const fs::path pid_file = run.scratch / "survivor.log";
    // It never listens: loadrun waits for it, and is killed meanwhile.
    const std::string server = "sh -c 'setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > " +
                               pid_file.string() + "; exec sleep 1000'";
    pid_t survivor = 0;
    {
        fs::create_directory(run.scratch / "given");
        process first(LOADRUN, run.scratch / "given", "first",
                      run.options({"--bin", STANDIN_DIR, "--server", server, "--connect-timeout", "600"}));
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                std::ifstream(pid_file) >> survivor;
                return survivor > 0;
            },
            testsupport::milliseconds(30'000)));
        if (cgroups_of(first.pid()).empty()) {
            ::kill(survivor, SIGKILL);
            GTEST_SKIP() << "no cgroup could be made here";
        }
        first.kill_now();
        first.wait(30s);
        ASSERT_EQ(::kill(survivor, 0), 0) << "the process left in the cgroup is there";
        ASSERT_FALSE(cgroups_of(first.pid()).empty());
    }
    run.run({"--server", server_command("--mode read --exit-when-done")});
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_EQ(cgroups_of_gone_invocations(), std::vector<std::string>{});
    // Gone, or a zombie waiting for init to reap it.
    std::ifstream stat("/proc/" + std::to_string(survivor) + "/stat");
    std::string line;
    std::getline(stat, line);
    EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos) << line;
}

// Whether uid 65534 may run `program`, or enter it when it is a folder (a checkout or a TMPDIR
// under a folder closed to others: not).
bool nobody_may_run(const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool may = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                         ::access(path.c_str(), X_OK) == 0;
        ::_exit(may ? 0 : 1);
    }
    int status = 1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --server-user starts the server as that user and its group, in a run directory that is theirs,
// and loadrun, as root, still measures all of it.
TEST(Untrusted, AServerRunsAsTheUserItIsGiven) {
    if (::geteuid() != 0) GTEST_SKIP() << "--server-user needs loadrun to run as root";
    if (!nobody_may_run(FAKE_SERVER)) GTEST_SKIP() << "uid 65534 may not run " << FAKE_SERVER;
    loadrun_case run;
    const fs::path given = run.scratch / "given";
    fs::create_directory(given);
    // The user is let through the scratch folder to its run directory, and may write here.
    fs::permissions(run.scratch.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(given, fs::perms::all);
    if (!nobody_may_run(given.string())) GTEST_SKIP() << "uid 65534 may not reach " << given;
    const fs::path seen = given / "identity.log";
    run.run({"--server-user", "nobody", "--server",
             "sh -c 'id -u > " + seen.string() + "; id -g >> " + seen.string() + "; stat -c %u . >> " +
                 seen.string() + "; exec " + FAKE_SERVER + " --mode read --exit-when-done'"});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_EQ(testsupport::split_lines(testsupport::read_file(seen)),
              (std::vector<std::string>{"65534", "65534", "65534"}));
    const auto& server = run.report.at("server");
    EXPECT_EQ(server.at("run_as"), "nobody (uid 65534, gid 65534)");
    EXPECT_NE(run.out.find("  it ran as nobody (uid 65534, gid 65534)\n"), std::string::npos) << run.out;
    // Measured as any server: its CPU, memory and samples.
    EXPECT_GT(server.at("resources").at("samples").size(), 1U);
    EXPECT_GT(server.at("resources").at("max_rss_mib").get<double>(), 0.0);
}

// --server-user with a user there is none of, or with --dir (no server to start), is refused.
TEST(Untrusted, AServerUserThatCannotBeIsRefused) {
    loadrun_case run;
    run.run({"--server-user", "no-such-user-of-loadrun", "--server", server_command("--mode read")});
    EXPECT_EQ(run.result.status, 2) << run.out << run.err;
    if (::geteuid() == 0)
        EXPECT_NE(run.err.find("--server-user: no user named no-such-user-of-loadrun"), std::string::npos)
            << run.err;
    else
        EXPECT_NE(run.err.find("--server-user: loadrun must run as root"), std::string::npos) << run.err;
    run.run({"--server-user", "nobody", "--dir", run.scratch.path().string()});
    EXPECT_EQ(run.result.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("--server-user"), std::string::npos) << run.err;
}

// A server in a network namespace of its own (bwrap --unshare-net): its listeners are in that
// namespace's table of sockets, which loadrun reads there; the clients outside connect through the
// files as ever, and the run is the server's.
TEST(Untrusted, AServerInANetworkNamespaceOfItsOwnIsSeenListening) {
    const std::string sandbox = "bwrap --unshare-net --bind / / --";
    if (std::system((sandbox + " true >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "bwrap cannot make a network namespace here (Debian's bubblewrap, user namespaces)";
    // Found in its cgroup, and without one through its tree.
    for (const char* cgroup : {"", "none"}) {
        SCOPED_TRACE(std::string("LOADRUN_CGROUP=") + cgroup);
        loadrun_case run;
        run_setup how;
        how.env = {{"LOADRUN_CGROUP", cgroup}};
        run.run_as({"--server", sandbox + " " + server_command("--mode read --exit-when-done")}, how);
        ASSERT_FALSE(run.result.timed_out) << run.err;
        EXPECT_EQ(run.result.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out.find("no socket listens on it"), std::string::npos) << run.out;
        ASSERT_TRUE(run.report.is_object()) << run.err;
        const auto& resources = run.report.at("server").at("resources");
        // bwrap and the server inside, both measured.
        EXPECT_GE(resources.at("max_processes").get<int>(), 2) << resources.dump(2);
    }
}

// How loadrun is asked to hold the server (LOADRUN_CGROUP), and what the report then says.
struct holding_case {
    const char* name;
    const char* asked;    // LOADRUN_CGROUP
    const char* held_by;  // server.held_by
};

void PrintTo(const holding_case& c, std::ostream* out) { *out << c.name; }

class EscapingChain : public ::testing::TestWithParam<holding_case> {};

// A server that leaves a chain of 150 processes behind it, each a session of its own and the parent
// of the next, when it exits by itself (with status 3): once loadrun has ended, none of them runs, whichever
// way loadrun held them (a cgroup v2, a cgroup v1's freezer, or its walk of the tree), and the result says
// they had to be killed.
TEST_P(EscapingChain, EndsWithTheRunAndIsSaid) {
    const holding_case& c = GetParam();
    loadrun_case run;
    const fs::path log = run.scratch / "chain.log";
    run_setup how;
    how.env = {{"CHAIN_LOG", log.string()}, {"LOADRUN_CGROUP", c.asked}};
    run.run_as({"--server", hostile("chain")}, how);
    ASSERT_FALSE(run.result.timed_out) << run.err;
    ASSERT_TRUE(run.report.is_object()) << run.out << run.err;
    const auto& server = run.report.at("server");
    const std::string held_by = server.at("held_by");
    if (held_by != c.held_by)
        GTEST_SKIP() << "asked for " << c.held_by << ", held by " << held_by << ": "
                     << server.value("no_cgroup_reason", std::string());
    // It failed by its exit status; what it left is said beside that.
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    const std::vector<std::string> pids = testsupport::split_lines(testsupport::read_file(log));
    ASSERT_EQ(pids.size(), 150U);
    // Looked at once loadrun has ended: no pid of the chain is a process of it any more.
    const std::string link = std::string("sleep") + '\0' + "600" + '\0';
    for (const std::string& pid : pids) {
        std::ifstream cmdline("/proc/" + pid + "/cmdline");
        std::string words;
        std::getline(cmdline, words);
        EXPECT_NE(words, link) << "pid " << pid << " still runs";
    }
    EXPECT_EQ(server.at("killed_at_end").size(), 150U);
    EXPECT_NE(run.out.find("; the server left 150 processes running, killed at the end (status 1)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(cgroups_of_gone_invocations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Untrusted, EscapingChain,
                         ::testing::Values(holding_case{"cgroup_v2", "", "cgroup v2"},
                                           holding_case{"cgroup_v1", "v1", "cgroup v1"},
                                           holding_case{"tree", "none", "process tree"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server of nine processes that share 64 MiB, forked copy on write: its peak memory counts those
// pages once (their proportional shares), not once for each process (nine times 64 MiB).
TEST(Untrusted, PagesTheServersProcessesShareCountOnce) {
    loadrun_case run;
    run.run({"--server", hostile("forked-memory")});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    const auto& resources = run.report.at("server").at("resources");
    EXPECT_GE(resources.at("max_processes").get<int>(), 10) << resources.dump(2);
    const double peak = resources.at("max_rss_mib").get<double>();
    EXPECT_GE(peak, 64.0) << resources.dump(2);
    // Counted nine times, the shared pages alone would be 576 MiB; once, 64 MiB and the rest.
    EXPECT_LT(peak, 3 * 64.0) << resources.dump(2);
}

// A server that swaps server.stdout or server.stderr for a FIFO nobody writes, or for a link to
// /dev/zero: loadrun reads what the server wrote through the descriptor it opened itself, and
// nothing at the name. Without the sanitizers it runs with its address space bounded, so that a
// reader of /dev/zero fails at once rather than taking the machine's memory.
TEST(Untrusted, AServerThatSwapsTheFilesOfItsDirectoryGetsATrueReport) {
    for (const char* what : {"stdout-fifo", "stdout-zero", "stderr-fifo", "stderr-zero"}) {
        loadrun_case run;
        std::vector<std::string> args{"-c",
#ifdef LOADGEN_TESTS_SANITIZED
                                      "exec \"$0\" \"$@\"",
#else
                                      "ulimit -v 4000000 && exec \"$0\" \"$@\"",
#endif
                                      LOADRUN,
                                      "--bin",
                                      STANDIN_DIR,
                                      "--server",
                                      hostile(what),
                                      "--json",
                                      run.json.string()};
        process loadrun("/bin/sh", run.scratch.path(), "loadrun", run.options(args));
        const exit_result ended = loadrun.wait(60s);
        ASSERT_FALSE(ended.timed_out) << what << ": still reading after a minute";
        const std::string out = loadrun.stdout_text();
        EXPECT_EQ(ended.status, 0) << what << "\n" << out << loadrun.stderr_text();
        const auto report = read_json(run.json);
        const std::string tail = report.at("server").at("stdout_tail");
        EXPECT_TRUE(tail.starts_with(std::string("hostile: ") + what + "\nfake_server: mode read"))
            << what << tail;
        EXPECT_NE(out.find(std::string("    hostile: ") + what + "\n"), std::string::npos) << what << out;
        run.expect_nothing_left();
    }
}

}  // namespace
