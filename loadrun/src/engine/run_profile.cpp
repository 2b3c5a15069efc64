// --profile in the run: perf started on the server's tree right after the server, asked to be
// ready before the clients start, turned on while a client waits, stopped once the server has
// ended, and its recording weighed against the run's own samples at collection.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/run_engine.hpp"

namespace loadrun {

namespace {

// perf reads the kernel's symbols and attaches to every thread before it answers.
constexpr std::chrono::seconds PERF_READY_WAIT{20};
// SIGINT to its end: it writes out what it holds. Asked to stop (SIGINT, --timeout), loadrun
// gives it only a moment before SIGKILL.
constexpr std::chrono::seconds PERF_STOP_WAIT{30};
constexpr std::chrono::seconds PERF_STOP_WAIT_STOPPING{2};

}  // namespace

void run_engine::start_profiler() {
    if (const auto refusal = perf_refusal()) {
        profile_refused_ = *refusal;
        return;
    }
    try {
        const std::string scratch = std::filesystem::path(result_.dir).parent_path().string();
        // Without the scheduler tracepoints, the stacks on a processor alone, and the line why.
        // A Go executable's stacks by frame pointers, which all its code keeps and DWARF loses.
        const bool frame_pointers = go_executable(server_executable(server_.argv));
        profiler_ = std::make_unique<perf_recorder>(server_process_->pid(), scratch, true, off_cpu_refusal(),
                                                    frame_pointers);
        profiler_->keep(options_.keep_dir);
        // perf is loadrun's child: never one of the server's.
        tree_->exclude(profiler_->pid());
        activity_.keep_idle_marks();
    } catch (const std::exception& e) {
        profile_refused_ = std::string("perf could not be started: ") + e.what();
        profiler_.reset();
    }
}

void run_engine::profiler_ready() {
    if (!profiler_) return;
    if (profiler_->wait_ready(PERF_READY_WAIT)) return;
    profile_refused_ = profiler_->error();
    stop_profiler();
}

void run_engine::stop_profiler() {
    if (!profiler_ || !profiler_->running()) return;
    profiler_->stop(clock_type::now());
    const bool stopping = !control_.stop_reason(clock_type::now()).empty();
    const auto until = clock_type::now() + (stopping ? PERF_STOP_WAIT_STOPPING : PERF_STOP_WAIT);
    while (profiler_->running() && clock_type::now() < until) wait_and_reap(LISTEN_POLL_STEP);
    if (profiler_->running()) ::kill(profiler_->pid(), SIGKILL);
    while (profiler_->running() && clock_type::now() < until + KILL_WAIT) wait_and_reap(LISTEN_POLL_STEP);
}

void run_engine::collect_profile() {
    server_profile& profile = result_.server.profile;
    if (!options_.profile) return;
    profile.requested = true;
    if (server_.kind == server_kind::external) {
        profile.reason = "a server given with --dir is not profiled: loadrun did not start it";
        return;
    }
    if (!profiler_ || !profile_refused_.empty()) {
        profile.reason = profile_refused_.empty() ? std::string("perf was not started") : profile_refused_;
        profiler_.reset();
        return;
    }
    if (profiler_->running() || !clients_started_) {
        profile.reason = profiler_->running() ? "perf did not end" : "the clients never started";
        profiler_.reset();
        return;
    }
    // When a client was blocked, on perf's clock, as the gate saw it (waiting_timeline).
    const std::int64_t origin = monotonic_ns(*clients_started_);
    const auto at = [&](double t_s) { return origin + static_cast<std::int64_t>(t_s * 1e9); };
    std::vector<client_waits> waits;
    for (const auto& client : clients_) {
        if (!client.connection) continue;
        const auto& samples = client.connection->samples();
        const auto& end = client.process->end();
        waits.push_back({samples, end               ? seconds_since_clients(end->at)
                                  : samples.empty() ? 0.0
                                                    : samples.back().t_s});
    }
    profile_timeline timeline;
    timeline.waiting = waiting_timeline(waits, origin);
    for (const auto& m : activity_.idle_marks()) timeline.threads[m.tid].push_back({at(m.t_s), m.idle});
    for (auto& [tid, marks] : timeline.threads)
        std::stable_sort(marks.begin(), marks.end(),
                         [](const auto& a, const auto& b) { return a.t_ns < b.t_ns; });
    profile = profiler_->result(timeline, [&] { return control_.stop_reason(clock_type::now()); });
    profile.requested = true;
    profiler_.reset();
}

}  // namespace loadrun
