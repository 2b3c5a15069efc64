/*
 * Turns the raw samples and client results of one run into figures, and lists of values into
 * medians and ranges. Small helpers do the arithmetic and return nullopt where a divisor or an
 * input is missing; the larger functions build on them. server_figures_of and server_over_time
 * read the server's samples through cores_between, while stream_figures_of gathers one stream
 * kind's clients, calling wait_figures_of for each and together_of for their floods. The samples
 * are taken in the order they are stored, which must be that of time, since spans are differences
 * between neighbours or between first and last.
 */
#include "figures/figures.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "figures/activity_shares.hpp"
#include "model/call_kinds.hpp"

namespace loadrun {

// The list is taken by value because sorting reorders it. An even count gives the mean of the
// middle two: 1, 2, 4, 10 gives 3.
std::optional<double> median_of(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<figure_range> range_of(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    // The extremes and the count are copied out before the list is moved into median_of, after
    // which neither the iterators nor the size could be relied on.
    const double least = *low, most = *high;
    const int count = static_cast<int>(values.size());
    return figure_range{*median_of(std::move(values)), least, most, count};
}

std::optional<double> ratio_of(const std::optional<double>& mine, const std::optional<double>& theirs) {
    // A divisor of zero or below gives no ratio, so callers never see an infinity from a baseline
    // that took no time.
    if (!mine || !theirs || *theirs <= 0) return std::nullopt;
    return *mine / *theirs;
}

against_baseline against(const std::optional<double>& mine, const std::optional<double>& theirs) {
    against_baseline a;
    a.ratio = ratio_of(mine, theirs);
    // The difference needs no division, so it is set even where the ratio is not: 5 s against 4 s
    // gives ratio 1.25 and 1 s extra, 5 s against 0 s gives only the 5 s extra.
    if (mine && theirs) a.extra_s = *mine - *theirs;
    return a;
}

std::optional<double> seconds_per_gb(double seconds, std::uint64_t bytes) {
    if (bytes == 0) return std::nullopt;
    return seconds / (static_cast<double>(bytes) / BYTES_PER_GB);
}

std::optional<double> mb_per_s(const flood_figures& flood) {
    if (flood.seconds <= 0) return std::nullopt;
    return mb_of(flood.bytes) / flood.seconds;
}

std::optional<double> records_per_s(const flood_figures& flood) {
    if (flood.seconds <= 0) return std::nullopt;
    return static_cast<double>(flood.records) / flood.seconds;
}

// The joint rate is all bytes over the time from the first start to the last return. Two senders
// of 100 MB each, one busy from 0 to 2 s and one from 1 to 4 s, give 200 MB in 4 s, 50 MB/s,
// whereas their own rates of 50 and 33.3 would add up to 83.3. The moments must come from one
// common clock.
std::optional<flood_together> together_of(const std::vector<const flood_figures*>& senders) {
    if (senders.empty()) return std::nullopt;
    // One sender's span is its own clock, whether or not its moments were saved.
    if (senders.size() == 1) {
        const flood_figures& f = *senders.front();
        const auto rate = mb_per_s(f);
        if (!rate) return std::nullopt;
        // records_per_s fails only on the same test of the seconds that mb_per_s has just passed,
        // so its result can be dereferenced here.
        return flood_together{f.seconds, *rate, *records_per_s(f)};
    }
    std::int64_t first = 0, last = 0;
    std::uint64_t bytes = 0, records = 0;
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const flood_figures& f = *senders[i];
        // One sender without its moments leaves the whole span unknown, so there is no joint
        // figure, not one of the remaining senders.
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

// CPU seconds gained per second of clock time: from 3.0 to 4.5 CPU seconds within 0.5 s is 3 cores
// busy. Samples at the same moment give nullopt.
std::optional<double> cores_between(const resource_sample& from, const resource_sample& to) {
    const double span = to.t_s - from.t_s;
    if (span <= 0) return std::nullopt;
    return (to.cpu_s - from.cpu_s) / span;
}

std::optional<server_figures> server_figures_of(const run_result& run) {
    if (!run.server.resources || run.server.resources->samples.empty()) return std::nullopt;
    const server_resources& r = *run.server.resources;
    server_figures f;
    f.bytes_received = run.bytes_received();
    f.user_s = r.user_s;
    f.sys_s = r.sys_s;
    // The total comes from the resources' own user and system times, not from the samples;
    // span_cpu_s below is the sampled part between first and last, without the start-up.
    f.cpu_s = r.user_s + r.sys_s;
    const resource_sample& first = r.samples.front();
    const resource_sample& last = r.samples.back();
    f.startup_cpu_s = first.cpu_s;
    f.span_s = last.t_s - first.t_s;
    f.span_cpu_s = last.cpu_s - first.cpu_s;
    f.cores_busy = cores_between(first, last);
    // Peaks are those of the samples: a rise and fall between two samples does not show.
    for (const resource_sample& s : r.samples) {
        f.max_rss_kb = std::max(f.max_rss_kb, s.rss_kb);
        f.max_threads = std::max(f.max_threads, s.threads);
        f.max_processes = std::max(f.max_processes, s.processes);
    }
    // Growth is the peak over the first sample, not the last over the first: 100, 140 and 120 MiB
    // give 40.
    f.rss_growth_mib = mib_of_kib(std::max(0L, f.max_rss_kb - first.rss_kb));
    f.samples = static_cast<int>(r.samples.size());
    return f;
}

switch_figures switches_per_mb_of(const run_result& run) {
    const server_activity& a = run.server.activity;
    const std::uint64_t bytes = run.bytes_received();
    // Unmeasured switches and a run without bytes both give the empty result, which also keeps the
    // division below from a zero.
    if (!a.switches_measured || bytes == 0) return {};
    const double mb = mb_of(bytes);
    return {static_cast<double>(a.voluntary_switches) / mb, static_cast<double>(a.involuntary_switches) / mb};
}

// Entry i belongs to the interval that ends at sample i, so the first entry stays empty and the
// list lines up with the samples by index.
std::vector<std::optional<double>> cores_per_sample(const server_resources& resources) {
    const auto& samples = resources.samples;
    std::vector<std::optional<double>> cores(samples.size());
    for (std::size_t i = 1; i < samples.size(); ++i) cores[i] = cores_between(samples[i - 1], samples[i]);
    return cores;
}

// The first sample is kept although it has no interval before it. A later sample at the same
// moment as its predecessor is dropped, but the next interval is still measured from it.
std::vector<server_point> server_over_time(const server_resources& resources) {
    std::vector<server_point> points;
    const auto& samples = resources.samples;
    const auto cores = cores_per_sample(resources);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Two samples at one moment (the last ones of a teardown) add no interval.
        if (i > 0 && !cores[i]) continue;
        server_point p;
        p.t_s = samples[i].t_s;
        // Once no process is left the memory stays unset, so that a curve ends there and does not
        // fall to zero.
        if (samples[i].processes > 0) p.rss_mib = mib_of_kib(samples[i].rss_kb);
        p.cores_busy = cores[i];
        points.push_back(p);
    }
    return points;
}

// A sample's state is taken to hold for the whole interval since the sample before, or since the
// start for the first. From a start at 0 s, samples at 1 s blocked, 2 s not blocked and 3.5 s
// blocked give 1 + 1.5 = 2.5 s.
std::optional<double> waited_s_of(const connection_samples& sampled) {
    if (sampled.wait_unknown) return std::nullopt;
    double waited = 0, since = sampled.started_s;
    for (const connection_sample& s : sampled.samples) {
        if (s.blocked_in_write) waited += s.t_s - since;
        // This moves on after unblocked samples too; otherwise the next blocked one would be
        // charged with time in which the client was not waiting.
        since = s.t_s;
    }
    return waited;
}

wait_figures wait_figures_of(const client_result& c) {
    wait_figures w;
    if (c.saved) {
        // Only the base part is overwritten with the saved values; the shares and the unread
        // figures are derived below for saved and freshly counted waits alike.
        static_cast<saved_wait&>(w) = *c.saved;
    } else {
        for (const connection_sample& s : c.sampled.samples) {
            if (!s.connected) continue;
            ++w.samples;
            if (s.blocked_in_write) ++w.blocked_samples;
        }
        w.waited_s = waited_s_of(c.sampled);
    }
    if (w.waited_s && c.wall_s > 0) w.waited_share = *w.waited_s / c.wall_s;
    if (w.samples > 0) w.blocked_sample_share = static_cast<double>(w.blocked_samples) / w.samples;
    double sum = 0;
    // Counted anew and not taken from w.samples, which may come from the saved values and need not
    // match the samples at hand.
    int connected = 0;
    for (const connection_sample& s : c.sampled.samples) {
        if (!s.connected) continue;
        w.unread_max_bytes = std::max(w.unread_max_bytes, s.unread_bytes);
        sum += static_cast<double>(s.unread_bytes);
        ++connected;
    }
    if (connected > 0) w.unread_mean_bytes = sum / connected;
    return w;
}

// Gives for each connected sample the most unread bytes within the window that ends at it. The
// deque keeps falling sizes, so its front is the answer: after 5, 3 and 4 it holds 5 and 4, and 4
// takes over once 5 is too old. Each sample enters and leaves at most once, so the work grows
// linearly with the samples.
std::vector<std::pair<double, std::uint64_t>> unread_most_per_second(const client_result& c) {
    std::vector<std::pair<double, std::uint64_t>> most;
    most.reserve(c.sampled.samples.size());
    // The samples of the last second that a later one has not outgrown, largest first.
    std::deque<std::pair<double, std::uint64_t>> window;
    for (const connection_sample& s : c.sampled.samples) {
        if (!s.connected) continue;
        const double t = s.t_s;
        const std::uint64_t bytes = s.unread_bytes;
        while (!window.empty() && window.back().second <= bytes) window.pop_back();
        // The sample just added lies within its own window, so the deque cannot run empty while
        // old entries are removed from the front.
        window.emplace_back(t, bytes);
        while (window.front().first < t - UNREAD_WINDOW_S) window.pop_front();
        most.emplace_back(t, window.front().second);
    }
    return most;
}

// Without a measured span both figures keep their defaults; the test also guards the two
// divisions.
thread_cores thread_cores_of(const server_activity& a) {
    if (!a.measured || a.waiting_span_s <= 0) return {};
    return {a.busiest_thread_cpu_s / a.waiting_span_s, a.other_threads_cpu_s / a.waiting_span_s};
}

busy_shares busy_shares_of(const server_activity& a) {
    busy_shares b;
    int apart = 0, running = 0, sleeping = 0, futex = 0, disk = 0;
    std::map<std::string, int> sleeps, disks;
    for (const auto& s : a.while_waiting) {
        // Samples set apart here count in no category and are taken off the total below, so the
        // shares are of the remaining ones alone.
        if (left_out_of_busy(s.what, s.housekeeping)) {
            apart += s.thread_samples;
            continue;
        }
        if (s.what == "running") running += s.thread_samples;
        // Before the contended waits were told apart, every futex wait was taken for one.
        if (s.what == "futex" && (s.contended || a.classification_version < 2)) futex += s.thread_samples;
        if (is_sleep_call(s.what)) {
            sleeping += s.thread_samples;
            sleeps[s.what] += s.thread_samples;
        }
        if (is_disk_call(s.what)) {
            disk += s.thread_samples;
            disks[s.what] += s.thread_samples;
        }
    }
    // The name seen most; of two seen as often, the first by name.
    const auto most = [](const std::map<std::string, int>& counts) {
        // The map runs in order of name and only a higher count replaces the best, which settles
        // ties; with no entries the name stays empty.
        std::string best;
        int n = 0;
        for (const auto& [name, count] : counts)
            if (count > n) {
                best = name;
                n = count;
            }
        return best;
    };
    b.sleep_call = most(sleeps);
    b.disk_call = most(disks);
    b.busy_thread_samples = a.thread_samples - apart;
    // A thread found runnable spent this share of its runnable time waiting for a processor: on a
    // machine short of processors that is the machine's doing, not the server's work. Those
    // samples leave the busy ones, so that a loaded machine neither makes a server look CPU-bound
    // nor hides what its threads were blocked in.
    const double queued = running * std::clamp(running_waiting_for_cpu_of(a), 0.0, 1.0);
    // When nothing is left after the queued samples, the shares keep their defaults and there is
    // no division by zero.
    if (b.busy_thread_samples - queued > 0) {
        const double busy = b.busy_thread_samples - queued;
        b.running = (running - queued) / busy;
        b.sleeping = sleeping / busy;
        b.futex = futex / busy;
        b.disk = disk / busy;
    }
    return b;
}

std::uint64_t store_records_of(const run_result& run) {
    std::uint64_t store_bytes = 0;
    for (const auto& c : run.clients)
        if (c.stream == stream_kind::store && c.bytes_sent) store_bytes += *c.bytes_sent;
    // The bytes of all store clients are summed before the whole-number division, so a remainder
    // is dropped once for the run and not once for each client.
    return store_bytes / STORE_RECORD_BYTES;
}

// One pass over the clients collects lists and extremes for the kind asked for; medians and joint
// rates follow once all are seen. The result holds a pointer to a client of the run, so the run
// must outlive it.
stream_figures stream_figures_of(const run_result& run, stream_kind stream) {
    stream_figures f;
    std::vector<double> walls, cpus, halves;
    bool wait_unknown = false;
    std::optional<double> most_waited_s;  // of the one that waited longest so far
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
        const wait_figures w = wait_figures_of(c);
        if (w.samples > 0) {
            // One sampled client with an unknown wait might have waited longest, so it withholds
            // the time for the whole kind further down; most_waited still points to the longest of
            // the known ones.
            if (!w.waited_s) {
                wait_unknown = true;
            } else if (!most_waited_s || *w.waited_s > *most_waited_s) {
                f.most_waited = &c;
                most_waited_s = w.waited_s;
            }
            const auto unread = static_cast<double>(w.unread_max_bytes);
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
                // The slowest sender's rate is kept, and senders without a measurable span take no
                // part in it or in the sum.
                if (!f.slowest_mb_per_s || *rate < *f.slowest_mb_per_s) f.slowest_mb_per_s = rate;
            }
        }
    }
    // With no client of this kind the list is empty and max_element would return its end, which
    // must not be dereferenced.
    if (!walls.empty()) {
        f.slowest_wall_s = *std::max_element(walls.begin(), walls.end());
        f.fastest_wall_s = *std::min_element(walls.begin(), walls.end());
        f.spread_wall_s = *f.slowest_wall_s - *f.fastest_wall_s;
    }
    f.median_wall_s = median_of(walls);
    f.median_cpu_s = median_of(cpus);
    f.median_half_s = median_of(halves);
    f.wait_unknown = wait_unknown;
    if (f.most_waited != nullptr && !wait_unknown) f.most_waited_s = most_waited_s;
    // The sum adds each sender's rate over its own span, so it can exceed the joint rate below
    // when the senders did not run at the same time.
    if (any_rate) f.flood_sum_mb_per_s = all_rate;
    if (const auto together = together_of(senders)) {
        f.flood_seconds = together->seconds;
        f.flood_mb_per_s = together->mb_per_s;
        f.flood_records_per_s = together->records_per_s;
    }
    // Computed apart, because a sender that did not finish changes both the bytes and the span of
    // the joint figure.
    if (const auto together = together_of(finished_senders)) f.flood_finished_mb_per_s = together->mb_per_s;
    return f;
}

}  // namespace loadrun
