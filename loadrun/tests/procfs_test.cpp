// /proc read about real processes: the stat line whatever the command's name holds, the
// disposition of SIGCHLD, the system call a blocked child waits in; and one unix socket looked
// up by its inode, as the whole table shows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "measure/procfs.hpp"
#include "measure/sampler.hpp"
#include "testsupport/fixture.hpp"

namespace {

using namespace loadrun;
using testsupport::unique_fd;

// Checks the /proc and socket lookups against processes and sockets whose state the tests set up
// themselves. Fixed stat and smaps_rollup texts go through the parsers; for live reads a test
// forks children, brings them to a known state (blocked, killed but unreaped, reaped) and compares
// what is read with what it arranged. blocked_children and BlockedChild end and reap their
// children in their destructors. That matters when the tests share one process: a child or signal
// disposition left behind would show in a later test's answers.
struct stat_case {
    // Becomes part of the test's name, so it holds only letters, digits and underscores.
    const char* name;
    std::string line;
    // Empty where the parser must refuse the line.
    std::optional<proc_stat> expected;
};

// The numbers are those TAIL holds, so a change to one needs the same change in the other; only
// what stands before TAIL varies by case.
proc_stat expected_stat(pid_t pid, const char* name, char state, pid_t ppid) {
    proc_stat stat;
    stat.pid = pid;
    stat.name = name;
    stat.state = state;
    stat.ppid = ppid;
    stat.minflt = 134;
    stat.cminflt = 5;
    stat.utime = 11;
    stat.stime = 88;
    stat.cutime = 7;
    stat.cstime = 9;
    stat.threads = 3;
    stat.start = 45522;
    stat.rss_pages = 411;
    return stat;
}

class StatLine : public ::testing::TestWithParam<stat_case> {};

TEST_P(StatLine, Parses) {
    const stat_case& c = GetParam();
    const auto stat = parse_proc_stat(c.line);
    ASSERT_EQ(stat.has_value(), c.expected.has_value());
    // For a line that must be refused, the absence just compared is the whole check.
    if (!stat) return;
    EXPECT_EQ(stat->pid, c.expected->pid);
    EXPECT_EQ(stat->name, c.expected->name);
    EXPECT_EQ(stat->ppid, c.expected->ppid);
    EXPECT_EQ(stat->state, c.expected->state);
    EXPECT_EQ(stat->minflt, c.expected->minflt);
    EXPECT_EQ(stat->cminflt, c.expected->cminflt);
    EXPECT_EQ(stat->utime, c.expected->utime);
    EXPECT_EQ(stat->stime, c.expected->stime);
    EXPECT_EQ(stat->cutime, c.expected->cutime);
    EXPECT_EQ(stat->cstime, c.expected->cstime);
    EXPECT_EQ(stat->threads, c.expected->threads);
    EXPECT_EQ(stat->start, c.expected->start);
    EXPECT_EQ(stat->rss_pages, c.expected->rss_pages);
}

// Follows pid, name, state, parent, group and session. It stops well before the exit code's field,
// so a line without that one must still parse.
const std::string TAIL =
    " 0 -1 4194304 134 5 0 0 11 88 7 9 20 0 3 0 45522 2990080 411 18446744073709551615 0 0\n";

// The second name ends at the last closing parenthesis of the line: "(a) b (c))" gives "a) b (c)".
// The cut line stops after stime, 88, so cutime and what follows are missing and nothing is
// returned.
INSTANTIATE_TEST_SUITE_P(
    Procfs, StatLine,
    ::testing::Values(stat_case{"plain", "7788 (sleep) S 7782 7782 2659" + TAIL,
                                expected_stat(7788, "sleep", 'S', 7782)},
                      stat_case{"name_with_spaces_and_parentheses", "42 (a) b (c)) Z 1 7782 2659" + TAIL,
                                expected_stat(42, "a) b (c)", 'Z', 1)},
                      stat_case{"cut_short", "42 (x) S 1 2 3 0 -1 4194304 134 0 0 0 11 88", std::nullopt},
                      stat_case{"no_name", "42 S 1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Procfs, ThisProcessAndOneThatIsGone) {
    const auto self = read_proc_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_GE(self->threads, 1);
    EXPECT_GT(self->rss_pages, 0U);
    EXPECT_FALSE(self->ended());
    // Above the largest pid Linux gives out, 4194304, so no process can have it.
    EXPECT_FALSE(read_proc_stat(999'999'999));
    const auto pids = list_pids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

// Children blocked on a pipe until the test ends them, then reaped.
class blocked_children {
  public:
    explicit blocked_children(int count) {
        int fds[2];
        // No children are made then, and the caller's check of the count fails.
        if (::pipe(fds) != 0) return;
        hold_ = unique_fd(fds[1]);
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            // The child first drops its copy of the write end: while it held one, its own read
            // would never see the end of the pipe.
            if (pid == 0) {
                ::close(fds[1]);
                char byte = 0;
                [[maybe_unused]] const ssize_t got = ::read(fds[0], &byte, 1);
                ::_exit(0);
            }
            // A failed fork is left out, so pids() may hold fewer than asked for.
            if (pid > 0) pids_.push_back(pid);
        }
        ::close(fds[0]);
    }
    ~blocked_children() {
        // Has to come before the waits: the children end only once the last write end is closed,
        // and waitpid would otherwise block for good.
        hold_.reset();  // every child's read returns
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    blocked_children(const blocked_children&) = delete;
    blocked_children& operator=(const blocked_children&) = delete;
    const std::vector<pid_t>& pids() const { return pids_; }

  private:
    unique_fd hold_;
    std::vector<pid_t> pids_;
};

// More children than a page of their pids: each is listed, by either way of asking.
TEST(Procfs, EveryChildOfAParentOfMany) {
    // At four digits and a space each, 1200 pids take 6000 bytes, more than a page of 4096.
    const blocked_children children(1200);
    ASSERT_EQ(children.pids().size(), 1200U);
    std::vector<pid_t> expected = children.pids();
    std::sort(expected.begin(), expected.end());
    // Taken by value so each list can be sorted: the order of listing is not part of the check.
    // Equality also rules out extra pids, so no other child of this process may be alive or
    // unreaped here.
    for (std::vector<pid_t> listed : {child_pids_of(::getpid()), own_child_pids()}) {
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, expected);
    }
}

// What a process that ended died of, from its stat line while nobody has reaped it.
TEST(Procfs, TheEndOfAnUnreapedChild) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::kill(child, SIGUSR1);
    std::optional<proc_stat> stat;
    // Death by signal is not immediate: up to 500 reads 2 ms apart, about a second, stopping at
    // the first that shows the end.
    for (int i = 0; i < 500 && !(stat && stat->ended()); ++i) {
        ::usleep(2000);
        stat = read_proc_stat(child);
    }
    ASSERT_TRUE(stat && stat->ended());
    ASSERT_TRUE(stat->exit_code);
    // The field has the form of a wait status, so the usual macros take it apart.
    EXPECT_TRUE(WIFSIGNALED(*stat->exit_code));
    EXPECT_EQ(WTERMSIG(*stat->exit_code), SIGUSR1);
    // A zombie's cmdline reads empty, so the name has to come from elsewhere.
    EXPECT_FALSE(command_of(child).empty());
    ::waitpid(child, nullptr, 0);
}

// A stat file held open follows its process: each read is afresh, an ended child still reads
// as ended until reaped, and once reaped the file reads nothing, whatever takes the pid later.
TEST(Procfs, AHeldStatFileFollowsItsProcessToItsEnd) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    proc_file file;
    // The first read opens the file and leaves it open in `file` for the reads below.
    const auto first = read_proc_stat(child, file);
    ASSERT_TRUE(first && file.is_open());
    EXPECT_FALSE(first->ended());
    ::kill(child, SIGUSR1);
    std::optional<proc_stat> stat;
    for (int i = 0; i < 500 && !(stat && stat->ended()); ++i) {
        ::usleep(2000);
        stat = read_proc_stat(child, file);
    }
    ASSERT_TRUE(stat && stat->ended());
    // The same start time shows it is still the same process.
    EXPECT_EQ(stat->start, first->start);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(read_proc_stat(child, file));

    proc_file loadavg;
    // Only presence is compared: another process may start between the two reads and change the
    // value.
    EXPECT_EQ(last_pid(loadavg).has_value(), last_pid().has_value());
    EXPECT_TRUE(loadavg.is_open());
}

TEST(Procfs, IgnoringSigchld) {
    EXPECT_FALSE(ignores_sigchld(::getpid()));
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &before);
    EXPECT_TRUE(ignores_sigchld(::getpid()));
    ::sigaction(SIGCHLD, &before, nullptr);
    // Putting the old disposition back matters beyond this test: with SIGCHLD ignored, ended
    // children leave no zombie to read or status to wait for.
    EXPECT_FALSE(ignores_sigchld(::getpid()));
}

// A child that blocks in `blocked`, waited on until /proc shows it asleep.
class BlockedChild {
  public:
    template <typename Body>
    explicit BlockedChild(Body body) : pid_(::fork()) {
        // The child must not return from here, or it would run the rest of the tests as a second
        // copy.
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
        testsupport::wait_until(
            [&] {
                const auto stat = read_proc_stat(pid_);
                // Sleeping alone is not enough: the call it waits in must be recognised too, or a
                // test could look too early.
                return stat && stat->state == 'S' && waiting_of(pid_) != waiting_in::nothing;
            },
            testsupport::milliseconds(20'000));
    }
    ~BlockedChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and reap the same pid a second time, when it may belong to another
    // process.
    BlockedChild(const BlockedChild&) = delete;
    BlockedChild& operator=(const BlockedChild&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

TEST(Procfs, WhatABlockedChildWaitsIn) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const unique_fd reader(ends[0]), writer(ends[1]);
    {
        // Sleeps longer than the 20 s the constructor may wait, so it cannot end before it is
        // looked at.
        const BlockedChild sleeper([] { ::sleep(30); });
        EXPECT_EQ(waiting_of(sleeper.pid()), waiting_in::sleep);
        EXPECT_EQ(blocked_in(sleeper.pid()), "sleeping");
    }
    {
        // Nothing reads the other end, so writes of 65536 bytes fill the socket's buffer until one
        // blocks.
        const BlockedChild full([&] {
            static char chunk[1 << 16];
            for (;;)
                if (::write(writer.get(), chunk, sizeof chunk) < 0) return;
        });
        EXPECT_EQ(waiting_of(full.pid()), waiting_in::write);
        EXPECT_EQ(blocked_in(full.pid()), "blocked in a write");
    }
    EXPECT_EQ(waiting_of(999'999'999), waiting_in::nothing);
    EXPECT_EQ(blocked_in(999'999'999), "");
}

using testsupport::socket_inode_of;

TEST(SocketQuery, OneSocketByItsInodeAsTheTableShowsIt) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const unique_fd client(ends[0]), server(ends[1]);
    // Left unread, so the bytes stay in the server's receive queue, where the checks below expect
    // 3300.
    ASSERT_TRUE(testsupport::send_bytes(client.get(), std::string(3300, 'x')));
    socket_query query;
    std::string error;
    const auto own = query.find(socket_inode_of(client.get()), error);
    ASSERT_TRUE(own) << error;
    EXPECT_EQ(own->inode, socket_inode_of(client.get()));
    EXPECT_EQ(own->peer, socket_inode_of(server.get()));
    const auto peer = query.find(own->peer, error);
    ASSERT_TRUE(peer) << error;
    EXPECT_TRUE(peer->has_queues);
    EXPECT_EQ(peer->receive_queue, 3300U);
    EXPECT_EQ(peer->peer, own->inode);

    const auto table = loadgen::socket_table::read(error);
    ASSERT_TRUE(table) << error;
    const loadgen::unix_socket* listed = table->find(own->peer);
    ASSERT_NE(listed, nullptr);
    // The two sources can be compared exactly because nothing is sent or read between them.
    EXPECT_EQ(listed->receive_queue, peer->receive_queue);
    EXPECT_EQ(listed->send_queue, peer->send_queue);

    // Fits an unsigned 32-bit inode but not a signed one; a socket that does not exist must give
    // ENOENT and a message.
    EXPECT_FALSE(query.find(4'000'000'000U, error));
    EXPECT_EQ(query.last_errno(), ENOENT);
    EXPECT_FALSE(error.empty());
}

// The proportional share of a smaps_rollup text, and none from a text without one or a broken one;
// this process's own is there and no larger than its resident memory.
TEST(Procfs, TheProportionalShareOfMemory) {
    const std::string rollup =
        "55d0c0a00000-7ffd5a7f1000 ---p 00000000 00:00 0                          [rollup]\n"
        "Rss:                5248 kB\nPss:                1234 kB\nPss_Dirty:           800 kB\n";
    // Neither Rss before it nor Pss_Dirty after it may be taken for the Pss line.
    EXPECT_EQ(loadrun::parse_pss_kb(rollup), 1234);
    EXPECT_EQ(loadrun::parse_pss_kb("Rss:  5248 kB\n"), std::nullopt);
    // A number with other characters attached is refused whole, not read as 12.
    EXPECT_EQ(loadrun::parse_pss_kb("Pss:  12x kB\n"), std::nullopt);
    EXPECT_EQ(loadrun::parse_pss_kb(""), std::nullopt);
    const auto own = loadrun::read_pss_kb(::getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(*own, 0);
    const auto stat = loadrun::read_proc_stat(::getpid());
    ASSERT_TRUE(stat.has_value());
    // Pages are turned into kB first: 411 pages of 4 kB would be 1644. Shared pages count whole in
    // resident memory but only in part in the share.
    EXPECT_LE(*own, static_cast<long>(stat->rss_pages) * loadrun::page_kb());
    EXPECT_EQ(loadrun::read_pss_kb(999'999'999), std::nullopt);
}

}  // namespace
