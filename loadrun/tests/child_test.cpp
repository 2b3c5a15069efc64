// What a child of loadrun holds when it starts: its three standard descriptors, the ones it was
// handed in their order, and nothing else of loadrun's. And its end: an ended child is handed
// over while the kernel still keeps its files, then reaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/fixture.hpp"
#include "util/child.hpp"

namespace {

// The read end of a pipe that holds `text` and whose write end is closed, numbered 30 or above.
int pipe_holding(const char* text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    [[maybe_unused]] const ssize_t written = ::write(fds[1], text, std::char_traits<char>::length(text));
    ::close(fds[1]);
    const int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 30);
    ::close(fds[0]);
    return moved;
}

std::string run_shell(const testsupport::temp_dir& dir, const std::string& script, std::vector<int> keep) {
    loadrun::spawn_request request;
    request.argv = {"/bin/sh", "-c", script};
    request.dir = dir.path().string();
    request.out_file = "sh.stdout";
    request.err_file = "sh.stderr";
    request.keep_fds = std::move(keep);
    loadrun::child sh(request);
    int status = 0;
    while (::waitpid(sh.pid(), &status, 0) < 0 && errno == EINTR) {
    }
    sh.ended(status, {}, loadrun::clock_type::now());
    return testsupport::read_file(dir / "sh.stdout");
}

// The handed descriptors arrive as 3, 4 in the order given, even when their numbers in loadrun
// are the very numbers they go to, crossed; a descriptor loadrun left open without
// close-on-exec does not arrive.
TEST(Child, GetsTheDescriptorsItIsHandedAndNoOther) {
    testsupport::temp_dir dir;
    const int first = pipe_holding("first");
    const int second = pipe_holding("second");
    ASSERT_GE(first, 30);
    ASSERT_GE(second, 30);
    ASSERT_EQ(::dup3(second, 3, O_CLOEXEC), 3);
    ASSERT_EQ(::dup3(first, 4, O_CLOEXEC), 4);
    ::close(first);
    ::close(second);
    const int leaked = ::fcntl(0, F_DUPFD, 20);  // no close-on-exec
    ASSERT_GE(leaked, 20);
    const std::string script = "cat <&3; echo; cat <&4; echo; for n in 5 6 " + std::to_string(leaked) +
                               "; do [ -e /proc/self/fd/$n ] && echo open $n; done; echo end";
    EXPECT_EQ(run_shell(dir, script, {4, 3}), "first\nsecond\nend\n");
    EXPECT_EQ(run_shell(dir, "[ -e /proc/self/fd/3 ] && echo open 3; echo end", {}), "end\n");
    ::close(3);
    ::close(4);
    ::close(leaked);
}

// A child leads a session of its own, and so its own process group, with no controlling terminal:
// whatever terminal loadrun has, the child cannot open it as /dev/tty.
TEST(Child, LeadsASessionOfItsOwnWithoutATerminal) {
    testsupport::temp_dir dir;
    const std::string stat = run_shell(dir, "read -r line < /proc/$$/stat; echo \"$$ $line\"", {});
    std::istringstream words(stat.substr(0, stat.find(' ')) + stat.substr(stat.rfind(')') + 1));
    long pid = 0, ppid = 0, group = 0, session = 0, tty = -1;
    char state = 0;
    words >> pid >> state >> ppid >> group >> session >> tty;
    ASSERT_GT(pid, 0) << stat;
    EXPECT_EQ(group, pid) << stat;
    EXPECT_EQ(session, pid) << stat;
    EXPECT_EQ(tty, 0) << stat;
    EXPECT_EQ(run_shell(dir, "if (: <>/dev/tty) 2>/dev/null; then echo opened; fi; echo end", {}), "end\n");
}

// The whole of a /proc file, empty when it cannot be read.
std::string proc_text(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child that reads everything the pipe gives until its end (it closes its own copy of the
// write end), then exits 0.
pid_t reader_of(const std::array<int, 2>& pipe_fds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[1]);
        std::array<char, 4096> buffer{};
        while (::read(pipe_fds[0], buffer.data(), buffer.size()) > 0) {
        }
        ::_exit(0);
    }
    return pid;
}

// An ended child is handed over before it is reaped: still a zombie, whose io counts the kernel
// keeps to its end (its reads of a pipe, all of them), then reaped, once, with its status.
TEST(Reaping, AnEndedChildIsHandedOverWhileTheKernelStillKeepsItsFiles) {
    constexpr std::size_t BYTES = 300'000;
    std::array<int, 2> pipe_fds{};
    ASSERT_EQ(::pipe(pipe_fds.data()), 0);
    const pid_t reader = reader_of(pipe_fds);
    ASSERT_GT(reader, 0);
    ::close(pipe_fds[0]);
    const std::string bytes(BYTES, 'x');
    ASSERT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(BYTES));
    ::close(pipe_fds[1]);

    std::vector<std::string> seen;
    std::string stat_before, io_before;
    int status = -1;
    const pid_t reaped = loadrun::reap_child(
        reader, true,
        [&](pid_t pid) {
            seen.push_back("ended " + std::to_string(pid));
            stat_before = proc_text(pid, "stat");
            io_before = proc_text(pid, "io");
        },
        [&](pid_t pid, int wait_status, const rusage&) {
            seen.push_back("reaped " + std::to_string(pid));
            status = wait_status;
        });
    EXPECT_EQ(reaped, reader);
    const std::string id = std::to_string(reader);
    EXPECT_EQ(seen, (std::vector<std::string>{"ended " + id, "reaped " + id}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Its state, after the name in parentheses.
    const auto close = stat_before.rfind(')');
    ASSERT_NE(close, std::string::npos) << stat_before;
    EXPECT_EQ(stat_before.substr(close + 2, 1), "Z") << stat_before;
    const auto rchar = io_before.find("rchar: ");
    ASSERT_NE(rchar, std::string::npos) << io_before;
    EXPECT_GE(std::stoull(io_before.substr(rchar + 7)), BYTES) << io_before;
    EXPECT_EQ(proc_text(reader, "stat"), "");  // reaped: gone
}

// Without waiting: 0 while no child has ended, each ended one reaped once, -1 when none is left.
TEST(Reaping, WithoutWaitingOnlyWhatEndedIsReaped) {
    std::array<int, 2> pipe_fds{};
    ASSERT_EQ(::pipe(pipe_fds.data()), 0);
    const pid_t first = reader_of(pipe_fds);
    const pid_t second = reader_of(pipe_fds);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ::close(pipe_fds[0]);
    int handed = 0;
    const auto before = [&](pid_t) { ++handed; };
    std::vector<pid_t> reaped;
    const auto on_end = [&](pid_t pid, int, const rusage&) { reaped.push_back(pid); };
    // Both block reading the pipe until its write end closes.
    EXPECT_EQ(loadrun::reap_child(-1, false, before, on_end), 0);
    EXPECT_EQ(handed, 0);
    ::close(pipe_fds[1]);
    // Waited for one by one, so that both have ended before the reaping of what ended.
    siginfo_t info{};
    for (const pid_t pid : {first, second})
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    loadrun::reap_ended(before, on_end);
    EXPECT_EQ(handed, 2);
    std::sort(reaped.begin(), reaped.end());
    EXPECT_EQ(reaped, (std::vector<pid_t>{std::min(first, second), std::max(first, second)}));
    EXPECT_EQ(loadrun::reap_child(-1, false, before, on_end), -1);
    EXPECT_EQ(handed, 2);
}

}  // namespace
