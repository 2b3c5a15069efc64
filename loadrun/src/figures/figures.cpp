#include "figures/figures.hpp"

#include <algorithm>

namespace loadrun {

std::optional<double> median_of(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<figure_range> range_of(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    const double least = *low, most = *high;
    const int count = static_cast<int>(values.size());
    return figure_range{*median_of(std::move(values)), least, most, count};
}

std::optional<double> ratio_of(const std::optional<double>& mine, const std::optional<double>& theirs) {
    if (!mine || !theirs || *theirs <= 0) return std::nullopt;
    return *mine / *theirs;
}

std::optional<double> cpu_s_per_gb(double cpu_s, std::uint64_t bytes) {
    if (bytes == 0) return std::nullopt;
    return cpu_s / (static_cast<double>(bytes) / BYTES_PER_GB);
}

std::optional<double> mb_per_s(const flood_figures& flood) {
    if (flood.seconds <= 0) return std::nullopt;
    return mb_of(flood.bytes) / flood.seconds;
}

std::optional<double> records_per_s(const flood_figures& flood) {
    if (flood.seconds <= 0) return std::nullopt;
    return static_cast<double>(flood.records) / flood.seconds;
}

std::optional<flood_together> together_of(const std::vector<const flood_figures*>& senders) {
    if (senders.empty()) return std::nullopt;
    // One sender's span is its own clock, whether or not its moments were saved.
    if (senders.size() == 1) {
        const flood_figures& f = *senders.front();
        const auto rate = mb_per_s(f);
        if (!rate) return std::nullopt;
        return flood_together{f.seconds, *rate, *records_per_s(f)};
    }
    std::int64_t first = 0, last = 0;
    std::uint64_t bytes = 0, records = 0;
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const flood_figures& f = *senders[i];
        if (!f.first_start_ns || !f.last_return_ns) return std::nullopt;
        first = i == 0 ? *f.first_start_ns : std::min(first, *f.first_start_ns);
        last = i == 0 ? *f.last_return_ns : std::max(last, *f.last_return_ns);
        bytes += f.bytes;
        records += f.records;
    }
    if (last <= first) return std::nullopt;
    const double seconds = static_cast<double>(last - first) / 1e9;
    return flood_together{seconds, mb_of(bytes) / seconds, static_cast<double>(records) / seconds};
}

std::optional<double> cores_between(const resource_sample& from, const resource_sample& to) {
    const double span = to.t_s - from.t_s;
    if (span <= 0) return std::nullopt;
    return (to.cpu_s - from.cpu_s) / span;
}

server_figures server_figures_of(const run_result& run) {
    server_figures f;
    const server_resources& r = run.server.resources;
    f.bytes_received = run.bytes_received();
    if (!r.measured || r.samples.empty()) return f;
    f.measured = true;
    f.user_s = r.user_s;
    f.sys_s = r.sys_s;
    f.cpu_s = r.user_s + r.sys_s;
    const resource_sample& first = r.samples.front();
    const resource_sample& last = r.samples.back();
    f.startup_cpu_s = first.cpu_s;
    f.span_s = last.t_s - first.t_s;
    f.span_cpu_s = last.cpu_s - first.cpu_s;
    f.cores_busy = cores_between(first, last);
    if (f.span_s > 0) f.cpu_s_per_gb = cpu_s_per_gb(f.span_cpu_s, f.bytes_received);
    f.max_rss_mib = mib_of_kib(r.max_rss_kb);
    f.max_threads = r.max_threads;
    f.max_processes = r.max_processes;
    f.samples = static_cast<int>(r.samples.size());
    return f;
}

switch_figures switches_per_mb_of(const run_result& run) {
    const server_activity& a = run.server.activity;
    const std::uint64_t bytes = run.bytes_received();
    if (!a.switches_measured || bytes == 0) return {};
    const double mb = mb_of(bytes);
    return {static_cast<double>(a.voluntary_switches) / mb, static_cast<double>(a.involuntary_switches) / mb};
}

std::vector<server_point> server_over_time(const server_resources& resources) {
    std::vector<server_point> points;
    const auto& samples = resources.samples;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        server_point p;
        p.t_s = samples[i].t_s;
        if (samples[i].processes > 0) p.rss_mib = mib_of_kib(samples[i].rss_kb);
        if (i > 0) p.cores_busy = cores_between(samples[i - 1], samples[i]);
        // Two samples at one moment (the last ones of a teardown) add no interval.
        if (i > 0 && !p.cores_busy) continue;
        points.push_back(p);
    }
    return points;
}

wait_figures wait_figures_of(const client_result& c) {
    wait_figures w;
    w.samples = c.samples;
    w.blocked_samples = c.blocked_samples;
    w.waited_s = c.waited_s;
    if (w.waited_s && c.wall_s > 0) w.waited_share = *w.waited_s / c.wall_s;
    w.unread_max_bytes = c.unread_max_bytes;
    w.unread_mean_bytes = c.unread_mean_bytes;
    return w;
}

stream_figures stream_figures_of(const run_result& run, stream_kind stream) {
    stream_figures f;
    std::vector<double> walls, cpus, halves;
    bool wait_unknown = false;
    double all_rate = 0;
    bool any_rate = false;
    std::vector<const flood_figures*> senders, finished_senders;
    for (const auto& c : run.clients) {
        if (c.stream != stream) continue;
        ++f.clients;
        f.finished += c.end == client_end::finished ? 1 : 0;
        walls.push_back(c.wall_s);
        cpus.push_back(cpu_s_of(c));
        if (c.half_s) halves.push_back(*c.half_s);
        if (c.samples > 0) {
            if (!c.waited_s) {
                wait_unknown = true;
            } else if (f.most_waited == nullptr || *c.waited_s > *f.most_waited->waited_s) {
                f.most_waited = &c;
            }
            const auto unread = static_cast<double>(c.unread_max_bytes);
            if (!f.most_unread_bytes || unread > *f.most_unread_bytes) f.most_unread_bytes = unread;
        }
        if (c.flood) {
            f.flood = true;
            f.flood_bytes += c.flood->bytes;
            f.flood_records += c.flood->records;
            senders.push_back(&*c.flood);
            if (c.end == client_end::finished) finished_senders.push_back(&*c.flood);
            if (const auto rate = mb_per_s(*c.flood)) {
                any_rate = true;
                all_rate += *rate;
                if (!f.slowest_mb_per_s || *rate < *f.slowest_mb_per_s) f.slowest_mb_per_s = rate;
            }
        }
    }
    if (!walls.empty()) {
        f.slowest_wall_s = *std::max_element(walls.begin(), walls.end());
        f.fastest_wall_s = *std::min_element(walls.begin(), walls.end());
    }
    f.median_wall_s = median_of(walls);
    f.median_cpu_s = median_of(cpus);
    f.median_half_s = median_of(halves);
    f.wait_unknown = wait_unknown;
    if (f.most_waited != nullptr && !wait_unknown) f.most_waited_s = f.most_waited->waited_s;
    if (any_rate) f.flood_sum_mb_per_s = all_rate;
    if (const auto together = together_of(senders)) {
        f.flood_seconds = together->seconds;
        f.flood_mb_per_s = together->mb_per_s;
        f.flood_records_per_s = together->records_per_s;
    }
    if (const auto together = together_of(finished_senders)) f.flood_finished_mb_per_s = together->mb_per_s;
    return f;
}

}  // namespace loadrun
