#include "figures/hints.hpp"

#include <algorithm>
#include <map>

#include "figures/activity_shares.hpp"
#include "figures/compare.hpp"
#include "figures/figures.hpp"
#include "figures/profile_figures.hpp"
#include "model/call_kinds.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

std::string percent(double share) { return format("%.0f %%", 100.0 * share); }

// The activity rules read what the threads did while clients waited: only when they waited.
bool clients_waited(const hint_figures& f) {
    return f.blocked_sample_share >= WAITED_SHARE_MIN && f.waiting_samples >= WAITING_SAMPLES_MIN &&
           f.busy_thread_samples > 0;
}

hint_figure waited_figure(const hint_figures& f) {
    return {"blocked_sample_share", f.blocked_sample_share, "", format(">= %.2f", WAITED_SHARE_MIN)};
}

}  // namespace

std::vector<hint> hints_for(const hint_figures& f) {
    std::vector<hint> hints;
    const bool waited = clients_waited(f);
    const std::string dominant = format(">= %.2f", DOMINANT_SHARE);

    if (waited && f.sleeping >= DOMINANT_SHARE)
        hints.push_back({"sleeps_while_data_waits",
                         "the server sleeps while data waits: " + percent(f.sleeping) +
                             " of its busy thread-samples while clients waited were asleep in " +
                             (f.sleep_call.empty() ? std::string("a sleep call") : f.sleep_call) +
                             "; read what has arrived instead of sleeping, or sleep only when a read "
                             "finds nothing",
                         {{"sleep_share", f.sleeping, "", dominant}, waited_figure(f)}});

    if (waited && f.running >= DOMINANT_SHARE) {
        std::string text = "CPU-bound: its threads were running in " + percent(f.running) +
                           " of the busy thread-samples while clients waited";
        std::vector<hint_figure> figures{{"running_share", f.running, "", dominant}, waited_figure(f)};
        if (f.cpu_s_per_gb) {
            text += format(", at %.2f s of CPU per GB received", *f.cpu_s_per_gb);
            figures.push_back({"cpu_s_per_gb", *f.cpu_s_per_gb, "s/GB", ""});
            if (f.baseline_cpu_s_per_gb && *f.baseline_cpu_s_per_gb > 0) {
                const double ratio = *f.cpu_s_per_gb / *f.baseline_cpu_s_per_gb;
                text += format(" (%.1f times loadcheck's %.2f s)", ratio, *f.baseline_cpu_s_per_gb);
                figures.push_back({"baseline_cpu_s_per_gb", *f.baseline_cpu_s_per_gb, "s/GB", ""});
                figures.push_back({"cpu_per_gb_ratio", ratio, "", ""});
            }
        }
        text +=
            "; do less per byte (parse and copy less, work on whole batches) or spread the work over "
            "more threads";
        hints.push_back({"cpu_bound", text, figures});
    }

    if (waited && f.futex >= DOMINANT_SHARE)
        hints.push_back({"threads_wait_on_each_other",
                         "threads wait on each other: " + percent(f.futex) +
                             " of the busy thread-samples while clients waited were in futex (a lock or a "
                             "condition variable held by another thread); hold locks for less, or give each "
                             "connection its own data",
                         {{"futex_share", f.futex, "", dominant}, waited_figure(f)}});

    if (waited && f.disk >= DISK_SHARE)
        hints.push_back(
            {"waits_on_disk",
             "waits on the disk: " + percent(f.disk) +
                 " of the busy thread-samples while clients waited were in " +
                 (f.disk_call.empty() || f.disk_call == "disk" ? std::string("disk waits (state D)")
                                                               : f.disk_call) +
                 "; sync once per many writes rather than per chunk, or in a thread of its own",
             {{"disk_share", f.disk, "", format(">= %.2f", DISK_SHARE)}, waited_figure(f)}});

    if (waited && f.processors > 1 && f.busiest_thread_cores >= SATURATED_CORES &&
        f.other_threads_cores <= OTHERS_IDLE_CORES)
        hints.push_back(
            {"one_core_saturated",
             format(
                 "one core saturated: its busiest thread%s used %.2f cores while clients waited and all its "
                 "other threads %.2f together, on %d processors; split that thread's work over threads "
                 "(one per connection, or a pipeline of reading and storing)",
                 f.busiest_thread.empty() ? "" : (" (" + f.busiest_thread + ")").c_str(),
                 f.busiest_thread_cores, f.other_threads_cores, f.processors),
             {{"busiest_thread_cores", f.busiest_thread_cores, "cores", format(">= %.2f", SATURATED_CORES)},
              {"other_threads_cores", f.other_threads_cores, "cores", format("<= %.2f", OTHERS_IDLE_CORES)},
              {"processors", static_cast<double>(f.processors), "", "> 1"},
              waited_figure(f)}});

    if (f.store_records > 0 && f.rss_growth_mb >= MEMORY_GROWTH_MIN_MB) {
        const double per_record = f.rss_growth_mb * 1024.0 * 1024.0 / static_cast<double>(f.store_records);
        if (per_record >= MEMORY_PER_RECORD_RATIO * RECORD_BYTES)
            hints.push_back(
                {"memory_per_record",
                 format("memory per stored record: the server grew by %.0f MiB for %llu store records, %.0f "
                        "bytes a record against the record's %.0f; keep records compactly (fixed-width "
                        "fields in one array or an open-addressing table, no allocation per record)",
                        f.rss_growth_mb, static_cast<unsigned long long>(f.store_records), per_record,
                        RECORD_BYTES),
                 {{"bytes_per_record", per_record, "bytes",
                   format(">= %.0f", MEMORY_PER_RECORD_RATIO * RECORD_BYTES)},
                  {"rss_growth_mb", f.rss_growth_mb, "MiB", format(">= %.0f", MEMORY_GROWTH_MIN_MB)},
                  {"store_records", static_cast<double>(f.store_records), "", ""}}});
    }

    if (f.switches_per_mb) {
        const double mine = *f.switches_per_mb;
        bool fires = false;
        std::vector<hint_figure> figures;
        std::string against;
        if (f.baseline_switches_per_mb) {
            const double theirs = *f.baseline_switches_per_mb;
            const double ratio = theirs > 0 ? mine / theirs : 0;
            fires = mine >= SWITCHES_PER_MB_MIN && (theirs <= 0 || ratio >= SWITCHES_RATIO);
            figures = {{"switches_per_mb", mine, "", format(">= %.0f", SWITCHES_PER_MB_MIN)},
                       {"baseline_switches_per_mb", theirs, "", ""},
                       {"switches_ratio", ratio, "", format(">= %.1f", SWITCHES_RATIO)}};
            against = format(" (loadcheck %.1f, %.1f times as many)", theirs, ratio);
        } else {
            fires = mine >= SWITCHES_PER_MB_ALONE;
            figures = {{"switches_per_mb", mine, "", format(">= %.0f", SWITCHES_PER_MB_ALONE)}};
        }
        if (fires)
            hints.push_back(
                {"many_small_reads",
                 format("many small reads: %.0f voluntary context switches per MB received", mine) + against +
                     "; read into larger buffers (64 KiB to 1 MiB) and let the bytes pile up "
                     "before each read",
                 figures});
    }
    return hints;
}

hint_figures figures_of(const run_result& run, const run_result* baseline) {
    hint_figures f;
    for (const auto& c : run.clients)
        if (c.samples > 0)
            f.blocked_sample_share =
                std::max(f.blocked_sample_share, static_cast<double>(c.blocked_samples) / c.samples);
    const server_activity& a = run.server.activity;
    f.waiting_samples = a.waiting_samples;
    int idle = 0;
    std::map<std::string, int> sleeps, disks;
    int running = 0, sleeping = 0, futex = 0, disk = 0;
    for (const auto& s : a.while_waiting) {
        if (s.what == "idle") idle += s.thread_samples;
        if (s.what == "running") running += s.thread_samples;
        if (s.what == "futex") futex += s.thread_samples;
        if (is_sleep_call(s.what)) {
            sleeping += s.thread_samples;
            sleeps[s.what] += s.thread_samples;
        }
        if (is_disk_call(s.what)) {
            disk += s.thread_samples;
            disks[s.what] += s.thread_samples;
        }
    }
    const auto most = [](const std::map<std::string, int>& counts) {
        std::string best;
        int n = 0;
        for (const auto& [name, count] : counts)
            if (count > n) {
                best = name;
                n = count;
            }
        return best;
    };
    f.sleep_call = most(sleeps);
    f.disk_call = most(disks);
    f.busy_thread_samples = a.thread_samples - idle;
    if (f.busy_thread_samples > 0) {
        const double busy = f.busy_thread_samples;
        f.running = running / busy;
        f.sleeping = sleeping / busy;
        f.futex = futex / busy;
        f.disk = disk / busy;
    }
    f.busiest_thread_cores = a.busiest_thread_cores;
    f.other_threads_cores = a.other_threads_cores;
    f.busiest_thread = a.busiest_thread;
    f.processors = run.machine.processors;  // of the machine that ran it, saved with the run

    const auto per_gb = [](const run_result& r) { return server_figures_of(r).cpu_s_per_gb; };
    const auto switches = [](const run_result& r) { return switches_per_mb_of(r).voluntary_per_mb; };
    f.cpu_s_per_gb = per_gb(run);
    f.switches_per_mb = switches(run);
    if (baseline != nullptr && baseline != &run && baseline->set_up) {
        f.baseline_cpu_s_per_gb = per_gb(*baseline);
        f.baseline_switches_per_mb = switches(*baseline);
    }

    const server_resources& r = run.server.resources;
    if (r.measured && !r.samples.empty())
        f.rss_growth_mb = mib_of_kib(std::max(0L, r.max_rss_kb - r.samples.front().rss_kb));
    std::uint64_t store_bytes = 0;
    for (const auto& c : run.clients)
        if (c.stream == stream_kind::store && c.bytes_sent) store_bytes += *c.bytes_sent;
    f.store_records = store_bytes / static_cast<std::uint64_t>(RECORD_BYTES);
    return f;
}

std::vector<hint> invocation_hints(const invocation& runs) {
    if (runs.rounds.empty() || runs.rounds.front().runs.empty()) return {};
    const round_result& round = runs.rounds.front();
    const run_result& first = round.runs.front();
    if (!first.set_up) return {};
    const auto b = runs.baseline();
    const run_result* baseline = b && *b < round.runs.size() ? &round.runs[*b] : nullptr;
    const hint_figures figures = figures_of(first, baseline);
    std::vector<hint> hints = hints_for(figures);
    name_profiled_functions(hints, first.server.profile, figures);
    return hints;
}

}  // namespace loadrun
