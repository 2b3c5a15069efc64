// What a child of loadrun holds when it starts: its three standard descriptors, the ones it was
// handed in their order, and nothing else of loadrun's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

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

}  // namespace
