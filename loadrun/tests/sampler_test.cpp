// The server's side of a run measured on real processes: fake_server holds a known amount of
// memory and burns a known CPU time in a child, which its parent, loadrun (this test, a child
// subreaper like loadrun) or the kernel reaps; a daemon whose parent exited is still the
// server's; and a writer's connection shows the bytes the server left unread and whether the
// writer waits on them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/end_children.hpp"
#include "figures/figures.hpp"
#include "measure/procfs.hpp"
#include "measure/sampler.hpp"
#include "testsupport/fixture.hpp"
#include "util/child.hpp"

namespace {

using namespace loadrun;
using namespace std::chrono_literals;
using testsupport::temp_dir;

constexpr auto INTERVAL = 100ms;
constexpr long MIB_KB = 1024;

// The most of one figure over the tree's samples.
template <typename T>
T most_of(const std::vector<resource_sample>& samples, T resource_sample::*figure) {
    T most{};
    for (const resource_sample& s : samples) most = std::max(most, s.*figure);
    return most;
}

// The tree's CPU so far, as its user and system parts; the last sample's cpu_s is their sum.
double cpu_of(const server_resources& r) {
    EXPECT_FALSE(r.samples.empty());
    if (!r.samples.empty()) {
        EXPECT_DOUBLE_EQ(r.samples.back().cpu_s, r.user_s + r.sys_s);
    }
    return r.user_s + r.sys_s;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The children of `parent`, those that ended but are not reaped yet included.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const pid_t pid : list_pids())
        if (const auto stat = read_proc_stat(pid); stat && stat->ppid == parent) found.push_back(pid);
    return found;
}

// fake_server in a scratch directory, measured the way loadrun's poll loop does: every interval,
// reap whatever ended (handing the server's ends to the tree), then sample.
struct measured_server {
    temp_dir dir;
    clock_type::time_point start = clock_type::now();
    child server;
    process_tree tree;
    std::vector<pid_t> reaped;

    explicit measured_server(const std::vector<std::string>& args)
        : server(request(dir, args)), tree(server.pid()) {
        tree.adopt_orphans_of(::getpid());
    }
    ~measured_server() { end_all_children(); }
    measured_server(const measured_server&) = delete;
    measured_server& operator=(const measured_server&) = delete;

    static spawn_request request(const temp_dir& dir, const std::vector<std::string>& args) {
        adopt_orphans();
        spawn_request r;
        r.argv = {FAKE_SERVER_BIN};
        r.argv.insert(r.argv.end(), args.begin(), args.end());
        r.dir = dir.path().string();
        r.out_file = "server.stdout";
        r.err_file = "server.stderr";
        return r;
    }

    const resource_sample& step() {
        reap_ended([&](pid_t pid, int status, const rusage& usage) {
            if (pid == server.pid()) server.ended(status, usage, clock_type::now());
            tree.add_reaped(pid, usage);
            reaped.push_back(pid);
        });
        return tree.sample(seconds_since(start));
    }

    // Samples every interval until `done` holds for a sample, at most `timeout`.
    bool sample_until(const std::function<bool(const resource_sample&)>& done, std::chrono::seconds timeout) {
        const auto deadline = clock_type::now() + timeout;
        while (clock_type::now() < deadline) {
            if (done(step())) return true;
            std::this_thread::sleep_for(INTERVAL);
        }
        return false;
    }

    void sample_for(std::chrono::milliseconds span) {
        sample_until([](const resource_sample&) { return false; },
                     std::chrono::ceil<std::chrono::seconds>(span));
    }

    void end_server() {
        server.signal_group(SIGTERM);
        ASSERT_TRUE(sample_until([](const resource_sample& s) { return s.processes == 0; }, 10s));
    }
};

// What fake_server takes by itself, listening only (more under a sanitizer), with `args`: the
// figures a test makes it burn come on top. Reaps and ends every child of this process, so it
// runs before a test starts any.
struct server_alone {
    long rss_kb = 0;
    double cpu_s = 0;
};

server_alone plain_server(const std::vector<std::string>& args = {}) {
    measured_server run(args);
    EXPECT_TRUE(testsupport::wait_for_socket(run.dir / "server_put_socket", 10'000ms));
    server_alone figures;
    figures.rss_kb = run.step().rss_kb;
    run.end_server();
    figures.cpu_s = cpu_of(*run.tree.resources());
    return figures;
}

TEST(ProcessTree, MemoryHeldAndCpuBurnedInAChild) {
    constexpr long HOLD_MB = 100;
    // Writing the memory takes CPU of its own.
    const server_alone alone = plain_server({"--hold-mb", std::to_string(HOLD_MB)});
    const long own_kb = std::max(0L, alone.rss_kb - HOLD_MB * MIB_KB);  // beside what it holds
    constexpr double BURN_S = 1.0;
    measured_server run({"--hold-mb", std::to_string(HOLD_MB), "--burn-child", "1"});
    bool saw_two = false;
    ASSERT_TRUE(run.sample_until(
        [&](const resource_sample& s) {
            saw_two = saw_two || s.processes == 2;
            return saw_two && s.processes == 1;
        },
        60s));
    // Until the server has reaped the burner, however long a busy machine takes to run it.
    ASSERT_TRUE(
        run.sample_until([&](const resource_sample&) { return children_of(run.server.pid()).empty(); }, 60s));
    const server_resources during = *run.tree.resources();
    const auto& samples = run.tree.samples();
    EXPECT_EQ(most_of(samples, &resource_sample::processes), 2);
    EXPECT_GE(most_of(samples, &resource_sample::threads), 2);
    // While it burned, the burner (a copy of the server before it took the memory) counted too.
    EXPECT_GE(most_of(samples, &resource_sample::rss_kb), HOLD_MB * MIB_KB);
    EXPECT_LE(most_of(samples, &resource_sample::rss_kb), HOLD_MB * MIB_KB * 11 / 10 + 2 * own_kb);
    // The burn is the burner's own CPU clock; what the server spends beside it moves with the
    // machine's load, but counted twice the burn would add a whole second.
    EXPECT_GE(cpu_of(during), BURN_S * 0.9);
    EXPECT_LE(cpu_of(during), BURN_S * 1.5 + alone.cpu_s);
    EXPECT_TRUE(run.tree.alive());
    EXPECT_GE(run.tree.samples().back().rss_kb, HOLD_MB * MIB_KB);
    EXPECT_LE(run.tree.samples().back().rss_kb, HOLD_MB * MIB_KB * 11 / 10 + own_kb);

    // Once the server itself has been reaped, its rusage carries the burner: counted once.
    run.end_server();
    const server_resources end = *run.tree.resources();
    EXPECT_FALSE(run.tree.alive());
    EXPECT_EQ(run.tree.samples().back().rss_kb, 0);
    EXPECT_GE(cpu_of(end), cpu_of(during));
    EXPECT_LT(cpu_of(end), cpu_of(during) + BURN_S / 2);  // twice would add the whole burn
    // Writing the memory faulted its pages in: at least one fault for each 2 MiB (a huge page),
    // however the machine backs them.
    ASSERT_TRUE(run.tree.samples().back().minor_faults);
    EXPECT_GE(*run.tree.samples().back().minor_faults, static_cast<std::uint64_t>(HOLD_MB / 2));
    // The figures never go down.
    for (std::size_t i = 1; i < run.tree.samples().size(); ++i) {
        EXPECT_GE(run.tree.samples()[i].cpu_s, run.tree.samples()[i - 1].cpu_s);
        EXPECT_GE(run.tree.samples()[i].minor_faults, run.tree.samples()[i - 1].minor_faults);
    }
}

// Whoever reaps the child that burned the CPU, its time stays in the tree's total.
struct reaper_case {
    const char* name;
    std::vector<std::string> args;
    bool reaped_here;  // by this process, the subreaper
};

class EndedChild : public ::testing::TestWithParam<reaper_case> {};

TEST_P(EndedChild, ItsCpuStaysInTheTotal) {
    const server_alone alone = plain_server();  // before anything of this test runs
    constexpr double BURN_S = 2.0;
    std::vector<std::string> args{"--burn-child", "2"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    measured_server run(args);
    // Sampled from once the server listens, after its burner is started: an orphaned burner's
    // short-lived parent is gone by then and cannot be counted as a third process.
    ASSERT_TRUE(testsupport::wait_for_socket(run.dir / "server_get_socket", 10'000ms));
    bool saw_two = false;
    ASSERT_TRUE(run.sample_until(
        [&](const resource_sample& s) {
            saw_two = saw_two || s.processes == 2;
            return saw_two && s.processes == 1;
        },
        60s));
    // Until whoever reaps the burner has reaped it (this process reaps in each sample's step).
    ASSERT_TRUE(
        run.sample_until([&](const resource_sample&) { return children_of(run.server.pid()).empty(); }, 60s));
    const server_resources summary = *run.tree.resources();
    EXPECT_EQ(most_of(run.tree.samples(), &resource_sample::processes), 2);
    EXPECT_GE(cpu_of(summary), BURN_S * 0.9);
    EXPECT_LE(cpu_of(summary), BURN_S * 1.5 + alone.cpu_s);  // counted twice: twice the burn
    // Only the burner (and, orphaned, its short-lived parent: reaped by the server) ended.
    EXPECT_EQ(run.reaped.size(), GetParam().reaped_here ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Sampler, EndedChild,
                         ::testing::Values(reaper_case{"by_its_parent", {}, false},
                                           reaper_case{"by_the_subreaper", {"--burner-orphaned"}, true},
                                           reaper_case{"by_the_kernel", {"--ignore-children"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tree that grows after the first sample: a root that, a moment later, forks three children,
// the last of which forks a grandchild; all sleep.
TEST(ProcessTree, ProcessesBornAfterTheFirstSampleAreFound) {
    adopt_orphans();
    const pid_t root = ::fork();
    if (root == 0) {
        ::setpgid(0, 0);
        ::usleep(300'000);
        for (int i = 0; i < 3; ++i) {
            if (::fork() != 0) continue;
            if (i == 2) (void)::fork();  // the grandchild
            break;
        }
        ::pause();
        ::_exit(0);
    }
    process_tree tree(root);
    tree.adopt_orphans_of(::getpid());
    EXPECT_EQ(tree.sample(0).processes, 1);
    EXPECT_TRUE(testsupport::wait_until([&] { return tree.sample(0.1).processes == 5; }, 5000ms));
    EXPECT_EQ(tree.sample(0.2).processes, 5);
    EXPECT_EQ(most_of(tree.samples(), &resource_sample::processes), 5);
    ::kill(-root, SIGKILL);
    end_all_children();
}

// A tree of more processes than loadrun holds stat files open for: every member is counted at
// every sample, those read through a held file and those opened afresh alike.
TEST(ProcessTree, ATreeOfMoreProcessesThanHeldFilesIsCountedWhole) {
    constexpr int CHILDREN = 100;
    adopt_orphans();
    const pid_t root = ::fork();
    if (root == 0) {
        ::setpgid(0, 0);
        for (int i = 0; i < CHILDREN; ++i)
            if (::fork() == 0) break;
        ::pause();
        ::_exit(0);
    }
    process_tree tree(root);
    tree.adopt_orphans_of(::getpid());
    EXPECT_TRUE(
        testsupport::wait_until([&] { return tree.sample(0.1).processes == CHILDREN + 1; }, 10'000ms));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tree.sample(0.2 + 0.1 * i).processes, CHILDREN + 1);
    ::kill(-root, SIGKILL);
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            reap_ended([&](pid_t pid, int, const rusage& usage) { tree.add_reaped(pid, usage); });
            return tree.sample(1).processes == 0;
        },
        10'000ms));
    end_all_children();
}

std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    for (const pid_t pid : list_pids())
        if (const auto stat = read_proc_stat(pid); stat && stat->ppid == ::getpid() && !stat->ended())
            found.push_back(pid);
    return found;
}

// A client beside the server: loadrun's child too, never of the server's tree.
std::unique_ptr<child> excluded_client(measured_server& run) {
    spawn_request sleeper;
    sleeper.argv = {"sleep", "30"};
    sleeper.dir = run.dir.path().string();
    sleeper.out_file = "sleep.stdout";
    sleeper.err_file = "sleep.stderr";
    auto client = std::make_unique<child>(sleeper);
    run.tree.exclude(client->pid());
    return client;
}

TEST(ProcessTree, ADaemonWhoseParentExitedIsTheServers) {
    const server_alone alone = plain_server();  // before anything of this test runs
    constexpr long HOLD_MB = 50;
    measured_server run({"--daemonize", "--hold-mb", std::to_string(HOLD_MB)});
    // A client: loadrun's child too, never the server's.
    const auto client = excluded_client(run);

    ASSERT_TRUE(testsupport::wait_for_socket(run.dir / "server_put_socket", 10'000ms));
    ASSERT_TRUE(run.sample_until([&](const resource_sample&) { return !run.server.running(); }, 10s));
    ASSERT_TRUE(run.server.end()->exited);
    EXPECT_EQ(run.server.end()->exit_status, 0);
    ASSERT_TRUE(run.sample_until([](const resource_sample& s) { return s.rss_kb >= HOLD_MB * MIB_KB; }, 10s));
    run.sample_for(200ms);

    const resource_sample& s = run.step();
    EXPECT_EQ(s.processes, 1);
    EXPECT_EQ(s.threads, 1);
    EXPECT_GE(s.rss_kb, HOLD_MB * MIB_KB);
    EXPECT_LE(s.rss_kb, HOLD_MB * MIB_KB * 11 / 10 + alone.rss_kb);
    EXPECT_TRUE(run.tree.alive());
    EXPECT_FALSE(run.tree.contains(client->pid()));
    std::vector<pid_t> daemon;
    for (const pid_t pid : own_children())
        if (pid != client->pid()) daemon.push_back(pid);
    ASSERT_EQ(daemon.size(), 1U);
    EXPECT_TRUE(run.tree.contains(daemon[0]));

    ::kill(daemon[0], SIGKILL);
    ASSERT_TRUE(run.sample_until([](const resource_sample& s) { return s.processes == 0; }, 10s));
    EXPECT_FALSE(run.tree.alive());
    EXPECT_FALSE(run.tree.contains(daemon[0]));  // reaped, handed in
}

// Whether anything of the tree still runs is read from /proc at the call, not from the last
// sample: a daemon adopted since is found before any sample saw it, and a tree whose last process
// ended (a zombie not reaped yet, then reaped) runs no more, with no sample in between.
TEST(ProcessTree, WhatStillRunsIsKnownWithoutASample) {
    measured_server run({"--daemonize"});
    const auto client = excluded_client(run);
    // Reaping as loadrun does, every end handed to the tree, but never a sample.
    const auto reap = [&] {
        reap_ended([&](pid_t pid, int status, const rusage& usage) {
            if (pid == run.server.pid()) run.server.ended(status, usage, clock_type::now());
            if (pid != client->pid()) run.tree.add_reaped(pid, usage, status, seconds_since(run.start));
        });
    };
    ASSERT_TRUE(testsupport::wait_for_socket(run.dir / "server_put_socket", 10'000ms));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            reap();
            return !run.server.running();
        },
        10'000ms));
    std::vector<pid_t> daemon;
    for (const pid_t pid : own_children())
        if (pid != client->pid()) daemon.push_back(pid);
    ASSERT_EQ(daemon.size(), 1U);
    EXPECT_TRUE(run.tree.samples().empty());
    EXPECT_EQ(run.tree.running_now(), daemon);
    EXPECT_TRUE(run.tree.runs_now());

    // Seen by a sample, it is a member: still running, and still the only one.
    run.tree.sample(seconds_since(run.start));
    ASSERT_TRUE(run.tree.contains(daemon[0]));
    EXPECT_EQ(run.tree.running_now(), daemon);

    ::kill(daemon[0], SIGKILL);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const auto stat = read_proc_stat(daemon[0]);
            return stat && stat->ended();
        },
        10'000ms));
    EXPECT_FALSE(run.tree.runs_now());  // ended, though not reaped yet
    reap();
    ASSERT_EQ(run.tree.ends().size(), 2U);  // the first process, then the daemon
    EXPECT_EQ(run.tree.ends().back().pid, daemon[0]);
    EXPECT_FALSE(run.tree.runs_now());
    EXPECT_EQ(run.tree.samples().size(), 1U);
    EXPECT_TRUE(client->running());
}

// A writer like the clients: connects to the store socket after `delay`, then writes 64 KiB at a
// time, pausing `pause` after each write, until the connection fails.
pid_t start_writer(const std::string& path, std::chrono::milliseconds delay,
                   std::chrono::milliseconds pause) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::usleep(static_cast<useconds_t>(delay.count() * 1000));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    static char chunk[64 * 1024];
    for (;;) {
        if (::send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) < 0) ::_exit(2);
        if (pause.count() > 0) ::usleep(static_cast<useconds_t>(pause.count() * 1000));
    }
}

struct writer_run {
    connection_summary summary;
    std::vector<connection_sample> samples;
    std::optional<double> waited_s;  // as the figures make it of the samples
    // What lay unread at the server's end, the most and the mean over the samples while connected.
    std::uint64_t unread_max_bytes() const {
        std::uint64_t most = 0;
        for (const auto& s : samples)
            if (s.connected) most = std::max(most, s.unread_bytes);
        return most;
    }
    double unread_mean_bytes() const {
        double sum = 0;
        int connected = 0;
        for (const auto& s : samples)
            if (s.connected) {
                sum += static_cast<double>(s.unread_bytes);
                ++connected;
            }
        return connected > 0 ? sum / connected : 0;
    }
};

// Samples the writer's connection every interval until `connected` samples found it connected
// (however long a busy machine takes to start the writer), or a minute has passed.
writer_run sample_writer(const std::vector<std::string>& server_args, std::chrono::milliseconds pause,
                         int connected) {
    measured_server run(server_args);
    EXPECT_TRUE(testsupport::wait_for_socket(run.dir / "server_put_socket", 10'000ms));
    const pid_t writer = start_writer((run.dir / "server_put_socket").string(), 300ms, pause);
    run.tree.exclude(writer);
    connection_sampler connection(writer, seconds_since(run.start));
    const auto until = clock_type::now() + 60s;
    while (connection.summary().samples < connected && clock_type::now() < until) {
        connection.sample(seconds_since(run.start));
        std::this_thread::sleep_for(INTERVAL);
    }
    EXPECT_NE(connection.inode(), 0U);
    EXPECT_NE(connection.peer(), 0U);
    ::kill(writer, SIGKILL);
    return {connection.summary(), connection.samples(), waited_s_of(connection.seen())};
}

TEST(Connection, AServerThatStopsReadingLeavesTheSocketBufferFullAndTheWriterWaiting) {
    const writer_run run = sample_writer({"--mode", "stall", "--bytes", "0"}, 0ms, 20);
    // Before it connected, nothing to follow.
    ASSERT_FALSE(run.samples.empty());
    EXPECT_FALSE(run.samples.front().connected);
    ASSERT_GE(run.summary.samples, 15);
    EXPECT_GE(run.summary.blocked_samples, run.summary.samples * 8 / 10);
    EXPECT_GE(run.waited_s, 0.1 * run.summary.blocked_samples * 0.8);
    // The writer's send buffer bounds what waits: the kernel checks it before each piece it
    // queues, so the last piece may go past it by up to half of it.
    const long send_buffer = std::stol(testsupport::read_file("/proc/sys/net/core/wmem_default"));
    EXPECT_GE(run.unread_max_bytes(), static_cast<std::uint64_t>(send_buffer / 2));
    EXPECT_LE(run.unread_max_bytes(), static_cast<std::uint64_t>(send_buffer * 3 / 2));
    EXPECT_GE(run.unread_mean_bytes(), static_cast<double>(send_buffer) / 2);
}

TEST(Connection, AServerThatKeepsReadingLeavesTheWriterNoWait) {
    const writer_run run = sample_writer({"--mode", "read"}, 20ms, 20);
    ASSERT_GE(run.summary.samples, 15);
    EXPECT_LE(run.summary.blocked_samples, 1);
    EXPECT_LE(run.waited_s, 0.15);
    EXPECT_LT(run.unread_mean_bytes(), 64.0 * 1024);
}

}  // namespace
