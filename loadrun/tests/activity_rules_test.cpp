// The activity's rules that hold for any runtime, on real threads and processes: a thread that
// waits the same way while no client waits is housekeeping; several threads on one futex word
// while another runs are contended; a process that leaves a full connection unread while none of
// its threads runs or reads it is parked; and the read and write calls the kernel counted for the
// tree, members that were reaped included, to their end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measure/activity.hpp"
#include "measure/machine_load.hpp"
#include "util/child.hpp"

namespace {

using namespace loadrun;
using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until thread `tid` of `pid` is blocked in system call `number`, as /proc shows it.
bool wait_blocked_in(pid_t pid, pid_t tid, long number) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        const syscall_line line = parse_syscall_line(read_text(path));
        if (line.state == syscall_line::kind::blocked && line.number == number) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

pid_t gettid_now() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int share_count(const server_activity& a, const std::string& what, bool housekeeping) {
    int n = 0;
    for (const auto& s : a.while_waiting)
        if (s.what == what && s.housekeeping == housekeeping) n += s.thread_samples;
    return n;
}

// A client's connection as the sampler sees it: blocked, with `unread` bytes at the server's end.
connection_view waiting_on(std::uint32_t inode, std::uint64_t unread) {
    return {inode, "lookup", unread, true};
}

TEST(ActivityRules, AThreadThatSleepsAlsoWhileNoClientWaitsIsHousekeeping) {
    std::atomic<bool> stop{false};
    std::atomic<pid_t> early{0}, late{0};
    // Sleeps from the start, as a runtime's timer thread does.
    std::thread housekeeper([&] {
        early = gettid_now();
        while (!stop) std::this_thread::sleep_for(20ms);
    });
    while (early == 0) std::this_thread::yield();
    ASSERT_TRUE(wait_blocked_in(::getpid(), early, SYS_clock_nanosleep));

    activity_sampler sampler;
    sampler.keep_idle_marks();
    const std::vector<pid_t> me{::getpid()};
    for (int quiet = 0; quiet < activity_sampler::QUIET_EVERY; ++quiet) sampler.sample(0.1 * quiet, me, {});

    // Starts sleeping only once a client waits: the server's own.
    std::thread sleeper([&] {
        late = gettid_now();
        while (!stop) std::this_thread::sleep_for(20ms);
    });
    while (late == 0) std::this_thread::yield();
    ASSERT_TRUE(wait_blocked_in(::getpid(), late, SYS_clock_nanosleep));
    ASSERT_TRUE(wait_blocked_in(::getpid(), early, SYS_clock_nanosleep));
    sampler.sample(1.0, me, {waiting_on(1, 100'000)});
    stop = true;
    housekeeper.join();
    sleeper.join();

    const server_activity a = sampler.summary();
    EXPECT_EQ(a.quiet_samples, 1);
    EXPECT_EQ(a.waiting_samples, 1);
    EXPECT_EQ(share_count(a, "clock_nanosleep", true), 1) << a.while_waiting.size();
    EXPECT_EQ(share_count(a, "clock_nanosleep", false), 1);
    EXPECT_EQ(a.classification_version, ACTIVITY_CLASSIFICATION_VERSION);

    // The marks --profile weighs its stacks by leave the housekeeper out of the busy time, as the
    // shares do, and keep the server's own sleeper and this thread, which ran, in it.
    std::map<pid_t, std::vector<bool>> idle;
    for (const auto& m : sampler.idle_marks()) {
        EXPECT_DOUBLE_EQ(m.t_s, 1.0);
        idle[m.tid].push_back(m.idle);
    }
    EXPECT_EQ(idle[early], std::vector<bool>{true});
    EXPECT_EQ(idle[late], std::vector<bool>{false});
    EXPECT_EQ(idle[gettid_now()], std::vector<bool>{false});
}

TEST(ActivityRules, SeveralThreadsOnOneWordWhileAnotherRunsAreContended) {
    std::mutex lock;
    std::unique_lock<std::mutex> held(lock);  // this thread holds it, and runs while it samples
    std::array<std::atomic<pid_t>, 2> tids{};
    std::vector<std::thread> waiters;
    waiters.reserve(tids.size());
    for (auto& tid : tids)
        waiters.emplace_back([&] {
            tid = gettid_now();
            const std::lock_guard<std::mutex> mine(lock);
        });
    for (auto& tid : tids) {
        while (tid == 0) std::this_thread::yield();
        ASSERT_TRUE(wait_blocked_in(::getpid(), tid, SYS_futex));
    }
    activity_sampler sampler;
    sampler.sample(0.1, {::getpid()}, {waiting_on(1, 100'000)});
    held.unlock();
    for (auto& w : waiters) w.join();

    const server_activity a = sampler.summary();
    int contended = 0, plain = 0;
    for (const auto& s : a.while_waiting)
        if (s.what == "futex") (s.contended ? contended : plain) += s.thread_samples;
    EXPECT_EQ(contended, 2);
    EXPECT_EQ(plain, 0);
}

// A child that holds one end of a socket pair and whose threads all wait: its main thread in a
// join, the other in a condition variable that nobody signals.
pid_t parked_child(int held_end) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    (void)held_end;
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
    pthread_t waiter{};
    (void)pthread_create(
        &waiter, nullptr,
        [](void*) -> void* {
            pthread_mutex_lock(&mutex);
            for (;;) pthread_cond_wait(&never, &mutex);
        },
        nullptr);
    (void)pthread_join(waiter, nullptr);
    ::_exit(0);
}

// A parked child (parked_child) on one end of a socket pair, ready once both its threads wait on
// their words; `inode` is that end's, the connection it leaves unread. Ended and closed at the
// latest when it goes.
struct parked_process {
    std::array<int, 2> ends{-1, -1};
    pid_t pid = -1;
    std::uint32_t inode = 0;
    bool both_waiting = false;

    parked_process() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) return;
        struct stat held {};
        if (::fstat(ends[0], &held) != 0) return;
        inode = static_cast<std::uint32_t>(held.st_ino);
        pid = parked_child(ends[0]);
        if (pid <= 0) return;
        std::vector<pid_t> tids;
        for (int attempt = 0; attempt < 10'000 && tids.size() < 2; ++attempt) {
            tids.clear();
            std::error_code error;
            for (const auto& task :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
                tids.push_back(std::stoi(task.path().filename().string()));
            if (tids.size() < 2) std::this_thread::sleep_for(1ms);
        }
        both_waiting = tids.size() == 2 && std::all_of(tids.begin(), tids.end(), [this](pid_t tid) {
                           return wait_blocked_in(pid, tid, SYS_futex);
                       });
    }
    ~parked_process() { end(); }
    parked_process(const parked_process&) = delete;
    parked_process& operator=(const parked_process&) = delete;

    bool ready() const { return both_waiting; }
    // Once: the pid is not looked at again after it is reaped.
    void end() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
        for (int& fd : ends)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
};

TEST(ActivityRules, AProcessThatLeavesAFullConnectionUnreadIsParked) {
    parked_process parked;
    ASSERT_TRUE(parked.ready());
    const pid_t child = parked.pid;
    const std::uint32_t inode = parked.inode;
    activity_sampler sampler;
    // The most ever unread there, then at it twice, then far below it.
    sampler.sample(0.1, {child}, {waiting_on(inode, 200'000)});
    sampler.sample(0.2, {child}, {waiting_on(inode, 195'000)});
    sampler.sample(0.3, {child}, {waiting_on(inode, 20'000)});
    parked.end();

    const server_activity a = sampler.summary();
    EXPECT_EQ(a.waiting_samples, 3);
    EXPECT_EQ(a.parked_samples, 2);
    EXPECT_EQ(a.parked_on, "lookup connection");
    EXPECT_DOUBLE_EQ(a.parked_unread_bytes, 197'500.0);
    // The waiter is parked from its second sample on: not idle, since its connection was full.
    EXPECT_EQ(share_count(a, "parked", false), 1);
    // The join waits for a thread, whatever the connection holds.
    EXPECT_GE(share_count(a, "idle", false), 2);
}

// A thread parked while its process leaves a full connection unread waits for something of the
// server's (a lock, a turn on an interpreter lock), though it waited on that word while no client
// waited too: never housekeeping. The join, which waits so too, is idle either way.
TEST(ActivityRules, AThreadParkedWhileItsConnectionIsFullIsNeverHousekeeping) {
    parked_process parked;
    ASSERT_TRUE(parked.ready());
    const pid_t child = parked.pid;
    const std::uint32_t inode = parked.inode;
    activity_sampler sampler;
    // Read while no client waits: both threads on their words then.
    sampler.sample(0.0, {child}, {{inode, "lookup", 0, false}});
    for (int waiting = 1; waiting <= 3; ++waiting)
        sampler.sample(0.1 * waiting, {child}, {waiting_on(inode, 200'000)});
    parked.end();

    const server_activity a = sampler.summary();
    EXPECT_EQ(a.quiet_samples, 1);
    EXPECT_EQ(a.parked_samples, 3);
    EXPECT_GE(share_count(a, "parked", false), 2);
    EXPECT_EQ(share_count(a, "parked", true), 0);
}

// Go's linker marks its executables; this test's own is none, nor is a file that is no ELF.
TEST(ActivityRules, AGoProgramIsToldByItsExecutable) {
    const std::string go_server = GO_SERVER_BIN;
    if (!go_server.empty()) {
        EXPECT_TRUE(go_executable(go_server.c_str()));
    }
    EXPECT_FALSE(go_executable("/proc/self/exe"));
    EXPECT_FALSE(go_executable("/proc/self/status"));
    EXPECT_FALSE(go_executable("/nonexistent/go_server"));
}

TEST(MachineLoad, TheRunnableTasksAndRunQueueTimesAreReadAsTheKernelWritesThem) {
    EXPECT_EQ(runnable_of_loadavg("0.52 0.58 0.59 3/1234 5678\n"), 3);
    EXPECT_EQ(runnable_of_loadavg("78.16 35.43 20.15 25/347 23852"), 25);
    EXPECT_FALSE(runnable_of_loadavg("0.52 0.58 0.59"));
    EXPECT_FALSE(runnable_of_loadavg(""));
    const auto times = run_queue_times_of("1500 250 7\n");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->on_cpu_ns, 1500U);
    EXPECT_EQ(times->waiting_ns, 250U);
    EXPECT_FALSE(run_queue_times_of("x"));
    EXPECT_FALSE(run_queue_times_of(""));
}

// A spinning process that shares its one processor with another: the sampler finds the time it
// waited for that processor, as it would a client's on a busy machine.
TEST(MachineLoad, AClientsWaitForAProcessorIsMeasured) {
    cpu_set_t mine{};
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);
    const auto spinner = [cpu] {
        const pid_t child = ::fork();
        if (child != 0) return child;
        cpu_set_t one{};
        CPU_SET(cpu, &one);
        (void)::sched_setaffinity(0, sizeof one, &one);
        for (;;) {
        }
    };
    const pid_t client = spinner(), other = spinner();
    ASSERT_GT(client, 0);
    ASSERT_GT(other, 0);
    machine_load_sampler sampler;
    // Until the kernel has counted a wait of the client's: two on one processor take turns.
    const std::string path = "/proc/" + std::to_string(client) + "/schedstat";
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        const auto times = run_queue_times_of(read_text(path));
        if (times && times->waiting_ns > 0 && times->on_cpu_ns > 0) break;
        std::this_thread::sleep_for(1ms);
    }
    sampler.sample({client});
    ::kill(client, SIGKILL);
    ::kill(other, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ::waitpid(other, nullptr, 0);
    const machine_load load = sampler.summary();
    EXPECT_TRUE(load.measured);
    EXPECT_EQ(load.samples, 1);
    ASSERT_TRUE(load.clients_cpu_wait_share);
    EXPECT_GT(*load.clients_cpu_wait_share, 0.0);
    EXPECT_LT(*load.clients_cpu_wait_share, 1.0);
    // Nothing read of a client: no share, the machine's runnable tasks all the same.
    machine_load_sampler none;
    none.sample({});
    EXPECT_TRUE(none.summary().measured);
    EXPECT_FALSE(none.summary().clients_cpu_wait_share);
}

// A process that makes `writes` one-byte writes to a pipe.
void write_bytes(int fd, int writes) {
    for (int i = 0; i < writes; ++i)
        if (::write(fd, "x", 1) != 1) ::_exit(3);
}

TEST(ActivityRules, TheCallsOfTheTreeAreCountedWithItsReapedMembers) {
    std::array<int, 2> sink{}, go{};
    ASSERT_EQ(::pipe(sink.data()), 0);
    ASSERT_EQ(::pipe(go.data()), 0);
    // The child has a child of its own write 3,000 times and reaps it, writes 2,000 times itself,
    // then waits for a byte before it exits.
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            write_bytes(sink[1], 3000);
            ::_exit(0);
        }
        ::waitpid(grandchild, nullptr, 0);
        write_bytes(sink[1], 2000);
        char byte = 0;
        (void)::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(sink[1]);
    // Every byte written, so that the child waits for its go.
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while (got < 5000) {
        const ssize_t n = ::read(sink[0], buffer.data(), buffer.size());
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(wait_blocked_in(child, child, SYS_read));
    activity_sampler sampler;
    sampler.sample(0.1, {child}, {});
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    rusage usage{};
    ASSERT_EQ(::wait4(child, nullptr, 0, &usage), child);
    sampler.add_reaped(child, usage);
    sampler.sample(0.2, {}, {});
    ::close(sink[0]);
    ::close(go[0]);
    ::close(go[1]);

    const server_activity a = sampler.summary();
    ASSERT_TRUE(a.calls_measured);
    EXPECT_GE(a.write_calls, 5000U);
    EXPECT_LT(a.write_calls, 5100U);  // the child writes nothing else
    EXPECT_GE(a.write_bytes, 5000U);
}

// Reads `bytes` from `fd` in pieces; false when it ended before.
bool read_bytes(int fd, std::size_t bytes) {
    std::array<char, 4096> buffer{};
    for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), bytes - got));
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reaps `pid` as loadrun does: its calls read once more while it is a zombie, then its rusage.
void reap_member(activity_sampler& sampler, pid_t pid) {
    const pid_t reaped = reap_child(
        pid, true, [&](pid_t ended) { sampler.read_ended(ended); },
        [&](pid_t ended, int, const rusage& usage) { sampler.add_reaped(ended, usage); });
    EXPECT_EQ(reaped, pid);
    sampler.count_calls_at_end();
}

// A member that reads after the last sample and ends: its reads are counted to its end, read
// from the zombie before it is reaped.
TEST(ActivityRules, TheReadsOfAMemberAfterItsLastSampleAreCountedToItsEnd) {
    constexpr std::size_t BYTES = 400'000;
    std::array<int, 2> data{};
    ASSERT_EQ(::pipe(data.data()), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(data[1]);
        ::_exit(read_bytes(data[0], BYTES) ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    ::close(data[0]);
    ASSERT_TRUE(wait_blocked_in(child, child, SYS_read));
    activity_sampler sampler;
    sampler.sample(0.1, {child}, {});
    const std::string bytes(BYTES, 'x');
    ASSERT_EQ(::write(data[1], bytes.data(), bytes.size()), static_cast<ssize_t>(BYTES));
    ::close(data[1]);
    reap_member(sampler, child);

    const server_activity a = sampler.summary();
    ASSERT_TRUE(a.calls_measured);
    ASSERT_GE(a.read_bytes, a.listening_read_bytes);
    // The kernel counted every byte read() handed it; counted twice, they would be twice as many.
    EXPECT_GE(a.read_bytes - a.listening_read_bytes, BYTES);
    EXPECT_LT(a.read_bytes - a.listening_read_bytes, 2 * BYTES);
    EXPECT_GE(a.read_calls - a.listening_read_calls, BYTES / 4096);
}

// A member that another member reaps after the last sample is in its reaper's figures from then
// on: once the reaper ended and was reaped, the first is not counted on its own as well.
TEST(ActivityRules, AMemberReapedByAnotherCountsOnceInItsReapersCalls) {
    constexpr std::size_t BYTES = 400'000;
    std::array<int, 2> data{}, report{}, go{};
    ASSERT_EQ(::pipe(data.data()), 0);
    ASSERT_EQ(::pipe(report.data()), 0);
    ASSERT_EQ(::pipe(go.data()), 0);
    // The parent starts a child that reads the data, says so, and waits for a go to end; the
    // parent reaps it, then ends.
    const pid_t parent = ::fork();
    if (parent == 0) {
        const pid_t reader = ::fork();
        if (reader == 0) {
            if (!read_bytes(data[0], BYTES) || ::write(report[1], "r", 1) != 1) ::_exit(3);
            char byte = 0;
            ::_exit(::read(go[0], &byte, 1) == 1 ? 0 : 3);
        }
        if (::write(report[1], &reader, sizeof reader) != static_cast<ssize_t>(sizeof reader)) ::_exit(3);
        ::waitpid(reader, nullptr, 0);
        ::_exit(0);
    }
    ASSERT_GT(parent, 0);
    pid_t reader = 0;
    ASSERT_EQ(::read(report[0], &reader, sizeof reader), static_cast<ssize_t>(sizeof reader));
    const std::string bytes(BYTES, 'x');
    ASSERT_EQ(::write(data[1], bytes.data(), bytes.size()), static_cast<ssize_t>(BYTES));
    char said = 0;
    ASSERT_EQ(::read(report[0], &said, 1), 1);
    // Sampled with every byte read: the reader's own figures hold them.
    activity_sampler sampler;
    sampler.sample(0.1, {parent, reader}, {});
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    reap_member(sampler, parent);
    for (const int fd : {data[0], data[1], report[0], report[1], go[0], go[1]}) ::close(fd);

    const server_activity a = sampler.summary();
    ASSERT_TRUE(a.calls_measured);
    EXPECT_GE(a.read_bytes, BYTES);
    EXPECT_LT(a.read_bytes, 2 * BYTES);
}

}  // namespace
