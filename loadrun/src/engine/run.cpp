#include "engine/run.hpp"
#include "engine/end_children.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/run_engine.hpp"
#include "measure/procfs.hpp"
#include "model/server_end.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// The processors and the CPU's flags, read once: every run of every round is on the same machine,
// and /proc/cpuinfo holds a screen of text for each processor.
const machine_info& this_machine() {
    static const machine_info machine = [] {
        machine_info m;
        m.processors = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
        m.cpu_flags = notable_cpu_flags();
        return m;
    }();
    return machine;
}

}  // namespace

run_engine::run_engine(std::string name, const server_setup& server, std::string dir,
                       const run_options& options, run_control& control, run_observer& observer)
    : server_(server), options_(options), control_(control), observer_(observer) {
    result_.name = std::move(name);
    result_.dir = std::move(dir);
    result_.label = server.kind == server_kind::loadcheck ? "loadcheck" : server.command;
    // Saved with the run, so that its hints come out the same wherever the report is read.
    result_.machine = this_machine();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char started[32];
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M UTC", &utc);
    result_.machine.started_at = started;
    result_.server.kind = server.kind;
    result_.server.dir = result_.dir;
    if (options.flood) {
        result_.flood = true;
        result_.flood_prepare_s = options.flood->prepare_s;
    }
}

run_result run_engine::run() {
    const auto began = clock_type::now();
    try {
        start_server();
        if (wait_listening()) {
            result_.set_up = true;
            result_.setup_s = seconds_between(began, clock_type::now());
            // Its threads once it listens, before any client connects: how its runtime's own
            // threads wait while no client waits.
            if (tree_) {
                activity_.set_interval(std::chrono::duration<double>(options_.sample_interval).count());
                const std::vector<pid_t> members = tree_->live_members();
                activity_.sample(0, members.empty() ? std::vector<pid_t>{tree_->root()} : members, {});
            }
            profiler_ready();
            start_clients();
            watch_clients();
            vanished_before_connecting();
        }
        end_server();
    } catch (const std::exception& e) {
        result_.set_up = false;
        result_.setup_error = e.what();
        stop_everything();
    }
    stop_profiler();
    // On every way here (a set-up that failed included), nothing of the server is left.
    if (cgroup_) cgroup_->end_all(KILL_WAIT, [&] { reap(); });
    // Without a cgroup, every member the tree ever saw that still runs, however deep.
    end_all_children([&](pid_t pid, int status,
                         const rusage& usage) { record_end(pid, status, usage, clock_type::now()); },
                     [&] { return tree_ ? tree_->seen_alive() : std::vector<pid_t>{}; },
                     [&](pid_t pid) { read_before_reap(pid); });
    // Empty by now; removed here, so that no run leaves a cgroup behind.
    cgroup_.reset();
    // The last sample holds what the tree's last processes used.
    if (tree_) tree_->sample(seconds_since_clients(clock_type::now()));
    if (tree_) activity_.count_calls_at_end();
    if (result_.set_up) collect_clients();
    collect_server();
    collect_profile();
    lead_with_server_end(result_);
    result_.stopped = control_.stopping();
    if (result_.stopped) result_.stop_reason = control_.stop_reason(clock_type::now());
    result_.run_s = seconds_between(began, clock_type::now());
    return std::move(result_);
}

void run_engine::record_end(pid_t pid, int status, const rusage& usage, clock_type::time_point now) {
    if (profiler_ && pid == profiler_->pid()) {
        profiler_->ended(status, usage, now);
        return;
    }
    if (server_process_ && pid == server_process_->pid()) {
        server_process_->ended(status, usage, now);
        if (tree_) tree_->add_reaped(pid, usage, status, seconds_since_clients(now));
        activity_.add_reaped(pid, usage);
        return;
    }
    for (auto& client : clients_)
        if (client.process && client.process->pid() == pid) {
            client.process->ended(status, usage, now);
            // At once: the server sees the end of the stream only now.
            client.drain.client_ended(now);
            return;
        }
    // Anything else is a descendant of the server that loadrun adopted (the clients fork
    // nothing), also one born and ended between two samples: its CPU time stays in the
    // server's account.
    if (tree_) tree_->add_reaped(pid, usage, status, seconds_since_clients(now));
    if (tree_) activity_.add_reaped(pid, usage);
}

bool run_engine::reaped_of_server(pid_t pid) const {
    if (profiler_ && pid == profiler_->pid()) return false;
    if (server_process_ && pid == server_process_->pid()) return true;
    for (const auto& client : clients_)
        if (client.process && client.process->pid() == pid) return false;
    // A descendant of the server that loadrun adopted (the clients fork nothing).
    return static_cast<bool>(tree_);
}

void run_engine::read_before_reap(pid_t pid) {
    // Reaped, its counts would be gone: what it read after the last sample is counted too.
    if (!reaped_of_server(pid)) return;
    activity_.read_ended(pid);
    if (tree_) tree_->read_ended(pid);
}

void run_engine::reap() {
    const auto now = clock_type::now();
    reap_ended([&](pid_t pid) { read_before_reap(pid); },
               [&](pid_t pid, int status, const rusage& usage) { record_end(pid, status, usage, now); });
}

void run_engine::wait_and_reap(std::chrono::milliseconds timeout) {
    pollfd entry{control_.signal_fd(), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(timeout.count()));
    control_.take_signals();
    reap();
}

double run_engine::seconds_since_clients(clock_type::time_point now) const {
    return clients_started_ ? seconds_between(*clients_started_, now) : 0.0;
}

run_control::run_control() {
    sigset_t signals;
    ::sigemptyset(&signals);
    // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) would otherwise end loadrun on the spot
    // and leave the run's processes, which sit in process groups of their own, behind.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaddset(&signals, signal);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = unique_fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signal_fd_) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

bool run_control::take_signals() {
    bool child_ended = false;
    signalfd_siginfo info{};
    while (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD)
            child_ended = true;
        else if (stop_reason_.empty())
            stop_reason_ = std::string("SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo));
    }
    return child_ended;
}

std::string run_control::stop_reason(clock_type::time_point now) {
    take_signals();
    if (stop_reason_.empty() && deadline_ && now >= *deadline_) stop_reason_ = "--timeout";
    return stop_reason_;
}

run_result run_once(const std::string& name, const server_setup& server, const std::string& dir,
                    const run_options& options, run_control& control, run_observer& observer) {
    return run_engine(name, server, dir, options, control, observer).run();
}

}  // namespace loadrun
