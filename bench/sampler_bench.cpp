// What one sample of the server's side costs loadrun, in CPU time: the process tree (of 1 and of
// 20 processes; /proc listed, and the parent read of each process new since the last sample; the
// proportional share of memory of one process, read at a lower rate), and a client's
// connection (its server end looked up by inode, against reading the whole socket table), with the sockets
// this machine has and with a few thousand more; and the activity of a server's threads (1 and 16
// threads blocked in a read), with and without a client waiting, the figure per thread beside it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/sockdiag.hpp"
#include "measure/activity.hpp"
#include "measure/procfs.hpp"
#include "measure/sampler.hpp"

namespace {

using namespace loadrun;

// A root that sleeps in a process group of its own with `processes - 1` sleeping children, all ended with the
// benchmark.
class sleeping_tree {
  public:
    explicit sleeping_tree(int processes) : root_(::fork()) {
        if (root_ != 0) return;
        ::setpgid(0, 0);
        for (int i = 1; i < processes; ++i)
            if (::fork() == 0) break;
        ::pause();
        ::_exit(0);
    }
    ~sleeping_tree() {
        ::kill(-root_, SIGKILL);
        ::kill(root_, SIGKILL);
        ::waitpid(root_, nullptr, 0);
    }
    sleeping_tree(const sleeping_tree&) = delete;
    sleeping_tree& operator=(const sleeping_tree&) = delete;
    pid_t root() const { return root_; }

  private:
    pid_t root_;
};

void tree_sample(benchmark::State& state) {
    const auto processes = static_cast<int>(state.range(0));
    const sleeping_tree tree(processes);
    process_tree sampled(tree.root());
    while (sampled.sample(0).processes < processes) ::usleep(1000);
    double t = 0;
    while (state.KeepRunning()) benchmark::DoNotOptimize(sampled.sample(t += 0.1));
    state.counters["processes_in_proc"] = static_cast<double>(list_pids().size());
}
BENCHMARK(tree_sample)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

// The part of a tree sample that grows with the processes on the machine: listing /proc.
void proc_listing(benchmark::State& state) {
    while (state.KeepRunning()) benchmark::DoNotOptimize(list_pids());
}
BENCHMARK(proc_listing)->Unit(benchmark::kMicrosecond);

// Reading one process's stat line, as a tree sample does for each member.
void stat_read(benchmark::State& state) {
    const pid_t self = ::getpid();
    while (state.KeepRunning()) benchmark::DoNotOptimize(read_proc_stat(self));
}
BENCHMARK(stat_read)->Unit(benchmark::kMicrosecond);

// Reading one process's proportional share of memory (smaps_rollup), as a tree sample does for a
// member new to it and then at most once a second: a process of 1 MiB and of 256 MiB written.
void pss_read(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    std::vector<char> memory(bytes, 1);
    for (std::size_t at = 0; at < memory.size(); at += 4096) memory[at] = static_cast<char>(at);
    const pid_t self = ::getpid();
    while (state.KeepRunning()) benchmark::DoNotOptimize(read_pss_kb(self));
    benchmark::DoNotOptimize(memory.data());
}
BENCHMARK(pss_read)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);

// Socket pairs held open so that the kernel's table is larger.
std::vector<int> more_sockets(int pairs) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> fds;
    for (int i = 0; i < pairs; ++i) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) break;
        fds.insert(fds.end(), {ends[0], ends[1]});
    }
    return fds;
}

void close_all(const std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
}

// This process is the client: its one connection, with some bytes waiting at the other end.
void connection_sample(benchmark::State& state) {
    const auto extra = more_sockets(static_cast<int>(state.range(0)));
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
    (void)::write(ends[0], "waiting", 7);
    connection_sampler sampler(::getpid());
    if (!sampler.sample(0).connected) state.SkipWithError("no connection found");
    double t = 0;
    while (state.KeepRunning()) benchmark::DoNotOptimize(sampler.sample(t += 0.1));
    ::close(ends[0]);
    ::close(ends[1]);
    close_all(extra);
}
BENCHMARK(connection_sample)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The same figure from the whole table, as the run's diagnosis reads it.
void connection_from_table(benchmark::State& state) {
    const auto extra = more_sockets(static_cast<int>(state.range(0)));
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
    connection_sampler sampler(::getpid());
    sampler.sample(0);
    const std::uint32_t peer = sampler.peer();
    std::string error;
    while (state.KeepRunning()) {
        const auto table = loadgen::socket_table::read(error);
        benchmark::DoNotOptimize(table->find(peer));
    }
    state.counters["sockets"] = static_cast<double>(loadgen::socket_table::read(error)->sockets().size());
    ::close(ends[0]);
    ::close(ends[1]);
    close_all(extra);
}
BENCHMARK(connection_from_table)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A process of `threads` threads, every one but the first blocked in a read of an empty pipe.
class threaded_process {
  public:
    explicit threaded_process(int threads) : pid_(::fork()) {
        if (pid_ != 0) return;
        std::array<int, 2> ends{};
        if (::pipe(ends.data()) != 0) ::_exit(1);
        std::vector<std::thread> readers;
        for (int i = 1; i < threads; ++i)
            readers.emplace_back([&] {
                char byte = 0;
                (void)::read(ends[0], &byte, 1);
            });
        ::pause();
        ::_exit(0);
    }
    ~threaded_process() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    threaded_process(const threaded_process&) = delete;
    threaded_process& operator=(const threaded_process&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

// One activity sample of a process of range(0) threads. range(1): 0, no client waits but bytes lie
// unread (only the tree's calls are read); 1, a client waits, so every thread's system call is read
// and classified too; 2, nothing is unread, so one sample in activity_sampler::QUIET_EVERY reads
// the threads for the housekeeping.
void activity_sample(benchmark::State& state) {
    const auto threads = static_cast<int>(state.range(0));
    const threaded_process server(threads);
    while (read_proc_stat(server.pid()).value_or(proc_stat{}).threads < threads) ::usleep(1000);
    const std::vector<connection_view> connections{
        {1, "store", state.range(1) == 2 ? 0U : 65536U, state.range(1) == 1}};
    activity_sampler sampler;
    double t = 0;
    while (state.KeepRunning()) sampler.sample(t += 0.1, {server.pid()}, connections);
    // Seconds per thread and sample (shown as "12u" for 12 µs).
    state.counters["per_thread"] = benchmark::Counter(
        threads, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(activity_sample)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({1, 2})
    ->Args({16, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
