/*
 * Turns the text of /proc/loadavg and of each client's schedstat into one load summary. Each
 * sample() adds to a running sum and count of runnable tasks and overwrites the stored times of
 * every client it could read; summary() derives the mean and the waiting share from that state
 * without changing it. Text that does not parse leaves the totals as they were.
 */
#include "measure/machine_load.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "measure/procfs.hpp"

namespace loadrun {

namespace {

bool number_at(std::string_view& text, std::uint64_t& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

std::optional<int> runnable_of_loadavg(std::string_view text) {
    // Three averages, then "RUNNABLE/ALL".
    for (int field = 0; field < 3; ++field) {
        // Each pass cuts one average with its space, so "0.52 0.58 0.59 3/1234 5678" ends as
        // "3/1234 5678".
        const auto space = text.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        text.remove_prefix(space + 1);
    }
    std::uint64_t runnable = 0;
    if (!number_at(text, runnable) || text.empty() || text.front() != '/') return std::nullopt;
    return static_cast<int>(runnable);
}

std::optional<run_queue_times> run_queue_times_of(std::string_view schedstat) {
    run_queue_times t;
    if (!number_at(schedstat, t.on_cpu_ns) || !number_at(schedstat, t.waiting_ns)) return std::nullopt;
    return t;
}

void machine_load_sampler::sample(const std::vector<pid_t>& clients) {
    std::array<char, 256> text{};
    const std::size_t length = read_small_file("/proc/loadavg", text);
    if (const auto runnable = runnable_of_loadavg(std::string_view(text.data(), length))) {
        // This sampler is one of them: loadrun reads while it runs.
        runnable_sum_ += std::max(0, *runnable - 1);
        // Counted only with a parsed line, so the mean divides by the readings that are in the
        // sum.
        ++samples_;
    }
    std::array<char, 48> path{};
    for (const pid_t pid : clients) {
        (void)std::snprintf(path.data(), path.size(), "/proc/%d/schedstat", static_cast<int>(pid));
        std::array<char, 128> sched{};
        const std::size_t read = read_small_file(path.data(), sched);
        // A client that has ended keeps its last good reading, which still counts in the summary.
        if (const auto times = run_queue_times_of(std::string_view(sched.data(), read)))
            clients_[pid] = *times;
    }
}

machine_load machine_load_sampler::summary() const {
    machine_load m;
    m.measured = samples_ > 0;
    m.samples = samples_;
    if (samples_ > 0) m.runnable_mean = runnable_sum_ / samples_;
    std::uint64_t on = 0, waiting = 0;
    for (const auto& [pid, times] : clients_) {
        on += times.on_cpu_ns;
        waiting += times.waiting_ns;
    }
    // 300 ns on a processor and 100 ns waiting give 100 / 400 = 0.25; with no time recorded the
    // share stays nullopt instead of dividing by zero.
    if (on + waiting > 0)
        m.clients_cpu_wait_share = static_cast<double>(waiting) / static_cast<double>(on + waiting);
    return m;
}

}  // namespace loadrun
