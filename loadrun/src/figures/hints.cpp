#include "figures/hints.hpp"

#include <algorithm>
#include <cmath>

#include "figures/activity_shares.hpp"
#include "figures/compare.hpp"
#include "figures/figures.hpp"
#include "figures/profile_figures.hpp"
#include "model/call_kinds.hpp"
#include "model/invocation.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

bool busy_known(const hint_figures& f) { return clients_waited(f) && f.busy_thread_samples > 0; }

hint_figure waited_figure(const hint_figures& f) {
    return {"blocked_sample_share", f.blocked_sample_share, "", format(">= %.2f", WAITED_SHARE_MIN)};
}

}  // namespace

std::vector<hint> hints_for(const hint_figures& f) {
    std::vector<hint> hints;
    const bool waited = busy_known(f);
    const std::string dominant = format(">= %.2f", DOMINANT_SHARE);

    if (waited && f.sleeping >= DOMINANT_SHARE)
        hints.push_back({"sleeps_while_data_waits",
                         "the server sleeps while data waits: " + percent_text(f.sleeping) +
                             " of its busy thread-samples while clients waited were asleep in " +
                             (f.sleep_call.empty() ? std::string("a sleep call") : f.sleep_call) +
                             "; read what has arrived instead of sleeping, or sleep only when a read "
                             "finds nothing",
                         {{"sleep_share", f.sleeping, "", dominant}, waited_figure(f)}});

    // A server none of whose threads ran or read in most of the samples in which clients waited
    // is not CPU-bound, however few busy samples it had were running.
    if (waited && f.running >= DOMINANT_SHARE && f.parked_share < DOMINANT_SHARE) {
        std::string text = "CPU-bound: its threads were running in " + percent_text(f.running) +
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
        hints.push_back(
            {"threads_wait_on_each_other",
             "threads wait on each other (an estimate): " + percent_text(f.futex) +
                 " of the busy thread-samples while clients waited were futex waits that several "
                 "threads shared one word of while another thread of the server ran, as on a lock "
                 "that thread held; hold locks for less, or give each connection its own data",
             {{"futex_share", f.futex, "", dominant}, waited_figure(f)}});

    if (waited && f.disk >= DISK_SHARE)
        hints.push_back(
            {"waits_on_disk",
             "waits on the disk: " + percent_text(f.disk) +
                 " of the busy thread-samples while clients waited were in " +
                 (f.disk_call.empty() || f.disk_call == "disk" ? std::string("disk waits (state D)")
                                                               : f.disk_call) +
                 "; sync once per many writes rather than per chunk, or in a thread of its own",
             {{"disk_share", f.disk, "", format(">= %.2f", DISK_SHARE)}, waited_figure(f)}});

    // What the rules above said of the waits, this one says for any runtime: the data was there
    // and nothing of the server took it. Said only when none of them named the wait.
    const bool wait_named = std::any_of(hints.begin(), hints.end(), [](const hint& h) {
        return h.id == "sleeps_while_data_waits" || h.id == "threads_wait_on_each_other" ||
               h.id == "waits_on_disk";
    });
    if (clients_waited(f) && f.parked_share >= PARKED_SHARE && !wait_named) {
        const std::string on =
            f.parked_on.empty() ? std::string("a client's connection") : "the " + f.parked_on;
        hints.push_back(
            {"data_waits_while_parked",
             format(
                 "your server is not reading %s while %.3f MB wait there: in %s of the samples in which a "
                 "client waited, its connection held at least %.0f %% of the most ever unread there and no "
                 "thread of the server ran or read it; its reader is asleep or waiting on a lock, a timer "
                 "or a channel (in a runtime with its own scheduler the wait does not show as a system "
                 "call): read whenever bytes are there, and wait only when a read finds none",
                 on.c_str(), f.parked_unread_mb, percent_text(f.parked_share).c_str(),
                 100.0 * PARKED_NEAR_MOST),
             {{"parked_share", f.parked_share, "", format(">= %.2f", PARKED_SHARE)},
              {"parked_unread_mb", f.parked_unread_mb, "MB", ""},
              waited_figure(f)}});
    }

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

    if (f.store_records > 0 && f.rss_growth_mib >= MEMORY_GROWTH_MIN_MIB) {
        const double per_record = f.rss_growth_mib * 1024.0 * 1024.0 / static_cast<double>(f.store_records);
        if (per_record >= MEMORY_PER_RECORD_RATIO * static_cast<double>(STORE_RECORD_BYTES))
            hints.push_back(
                {"memory_per_record",
                 format("memory per stored record: the server grew by %.0f MiB for %llu store records, %.0f "
                        "bytes a record against the record's %.0f; keep records compactly (fixed-width "
                        "fields in one array or an open-addressing table, no allocation per record)",
                        f.rss_growth_mib, static_cast<unsigned long long>(f.store_records), per_record,
                        static_cast<double>(STORE_RECORD_BYTES)),
                 {{"bytes_per_record", per_record, "bytes",
                   format(">= %.0f", MEMORY_PER_RECORD_RATIO * static_cast<double>(STORE_RECORD_BYTES))},
                  {"rss_growth_mib", f.rss_growth_mib, "MiB", format(">= %.0f", MEMORY_GROWTH_MIN_MIB)},
                  {"store_records", static_cast<double>(f.store_records), "", ""}}});
    }

    // The calls the kernel counted: reads that are really small, and whichever call is made far
    // more often than the bytes need.
    bool small_reads = false;
    if (f.bytes_per_read && f.read_calls_per_mb && *f.bytes_per_read < SMALL_READ_BYTES) {
        small_reads = true;
        hints.push_back(
            {"many_small_reads",
             format("many small reads: %s read calls per MB read, %.0f bytes a read on average; read "
                    "into larger buffers (64 KiB to 1 MiB) and take every whole record a read brings",
                    grouped(static_cast<std::uint64_t>(std::llround(*f.read_calls_per_mb))).c_str(),
                    *f.bytes_per_read),
             {{"bytes_per_read", *f.bytes_per_read, "bytes", format("< %.0f", SMALL_READ_BYTES)},
              {"read_calls_per_mb", *f.read_calls_per_mb, "", ""}}});
    }
    // Where its reads were recv, uncounted, the writes per MB received alone.
    if (f.write_calls_per_mb && (f.read_calls_per_mb || f.per_mb_received)) {
        const bool writes = !f.read_calls_per_mb || *f.write_calls_per_mb >= *f.read_calls_per_mb;
        const double calls = writes ? *f.write_calls_per_mb : *f.read_calls_per_mb;
        if (calls >= MANY_CALLS_PER_MB && !(small_reads && !writes))
            hints.push_back(
                {"many_syscalls",
                 format("many system calls: %s %s calls per MB %s, %.1f s system CPU against %.1f s "
                        "user; %s",
                        grouped(static_cast<std::uint64_t>(std::llround(calls))).c_str(),
                        writes ? "write" : "read", calls_per_mb_of(f), f.sys_s, f.user_s,
                        writes ? "buffer the writes (one call per batch or per many records, not per record)"
                               : "read more at a time"),
                 {{f.per_mb_received ? "write_calls_per_mb_received"
                   : writes          ? "write_calls_per_mb"
                                     : "read_calls_per_mb",
                   calls, "", format(">= %.0f", MANY_CALLS_PER_MB)},
                  {"sys_s", f.sys_s, "s", ""},
                  {"user_s", f.user_s, "s", ""}}});
    }

    // The system CPU dominates: what the server asks of the kernel, not its own code, keeps the
    // clients waiting. loadcheck's is the least that reading the streams takes.
    const double cpu = f.user_s + f.sys_s;
    // A server whose waits a rule above named is slow for that, whatever its system time.
    const bool wait_said = std::any_of(hints.begin(), hints.end(), [](const hint& h) {
        return h.id == "sleeps_while_data_waits" || h.id == "threads_wait_on_each_other" ||
               h.id == "waits_on_disk" || h.id == "data_waits_while_parked";
    });
    if (clients_waited(f) && !wait_said && !f.is_loadcheck && cpu > 0 && f.sys_s >= SYSTEM_CPU_MIN_S &&
        f.sys_s / cpu >= SYSTEM_SHARE) {
        std::vector<hint_figure> figures{{"system_share", f.sys_s / cpu, "", format(">= %.2f", SYSTEM_SHARE)},
                                         {"sys_s", f.sys_s, "s", format(">= %.1f", SYSTEM_CPU_MIN_S)},
                                         {"user_s", f.user_s, "s", ""},
                                         waited_figure(f)};
        std::string against;
        bool fires = true;
        if (f.sys_s_per_gb && f.baseline_sys_s_per_gb && *f.baseline_sys_s_per_gb > 0) {
            const double ratio = *f.sys_s_per_gb / *f.baseline_sys_s_per_gb;
            fires = ratio >= SYSTEM_PER_GB_RATIO;
            against = format(" (%.1f times loadcheck's system CPU per GB)", ratio);
            figures.push_back({"sys_per_gb_ratio", ratio, "", format(">= %.1f", SYSTEM_PER_GB_RATIO)});
        }
        if (fires)
            hints.push_back(
                {"system_time",
                 format("system CPU dominates: %.1f s system against %.1f s user (%s)%s over the "
                        "server's whole run, start-up included, and its clients waited; fewer, larger "
                        "system calls (buffered writes, larger reads, no sync or lock call per record)",
                        f.sys_s, f.user_s, percent_text(f.sys_s / cpu).c_str(), against.c_str()),
                 figures});
    }
    return hints;
}

bool clients_waited(const hint_figures& f) {
    return f.blocked_sample_share >= WAITED_SHARE_MIN && f.waiting_samples >= WAITING_SAMPLES_MIN;
}

hint_figures figures_of(const run_result& run, const run_result* baseline) {
    hint_figures f;
    for (const auto& c : run.clients)
        f.blocked_sample_share =
            std::max(f.blocked_sample_share, wait_figures_of(c).blocked_sample_share.value_or(0));
    const server_activity& a = run.server.activity;
    f.waiting_samples = a.waiting_samples;
    static_cast<busy_shares&>(f) = busy_shares_of(a);
    const thread_cores cores = thread_cores_of(a);
    f.busiest_thread_cores = cores.busiest.value_or(0);
    f.other_threads_cores = cores.others.value_or(0);
    if (a.waiting_samples > 0) f.parked_share = static_cast<double>(a.parked_samples) / a.waiting_samples;
    f.parked_on = a.parked_on;
    f.parked_unread_mb = mb_of(a.parked_unread_bytes);
    f.busiest_thread = a.busiest_thread;
    f.processors = run.machine.processors;  // of the machine that ran it, saved with the run

    const auto sys_per_gb = [](const server_figures& s) {
        return s.measured ? cpu_s_per_gb(s.sys_s, s.bytes_received) : std::nullopt;
    };
    const server_figures mine = server_figures_of(run);
    f.cpu_s_per_gb = mine.cpu_s_per_gb;
    f.sys_s_per_gb = sys_per_gb(mine);
    if (baseline != nullptr && baseline != &run && baseline->set_up) {
        const server_figures theirs = server_figures_of(*baseline);
        f.baseline_cpu_s_per_gb = theirs.cpu_s_per_gb;
        f.baseline_sys_s_per_gb = sys_per_gb(theirs);
    }
    f.user_s = mine.user_s;
    f.sys_s = mine.sys_s;
    f.is_loadcheck = run.server.kind == server_kind::loadcheck;
    static_cast<call_figures&>(f) = call_figures_of(run);

    f.rss_growth_mib = mine.rss_growth_mib;
    f.store_records = store_records_of(run);
    return f;
}

namespace {

const run_result* run_at(const invocation& runs, std::size_t round, std::size_t server) {
    if (round >= runs.rounds.size() || server >= runs.rounds[round].runs.size()) return nullptr;
    return &runs.rounds[round].runs[server];
}

}  // namespace

std::vector<hint> hints_of_run(const invocation& runs, std::size_t round, std::size_t server) {
    const run_result* run = run_at(runs, round, server);
    if (run == nullptr) return {};
    // Kept from a report made by other rules: shown as it was judged, never judged again.
    if (run->kept_hints) return run->kept_hints->hints;
    if (!run->set_up) return {};
    const round_result& r = runs.rounds[round];
    const auto b = runs.baseline_of(server);
    const run_result* baseline = b && *b != server && *b < r.runs.size() ? &r.runs[*b] : nullptr;
    const hint_figures figures = figures_of(*run, baseline);
    std::vector<hint> hints = hints_for(figures);
    name_profiled_functions(hints, run->server.profile, figures);
    return hints;
}

int hint_rules_of_run(const invocation& runs, std::size_t round, std::size_t server) {
    const run_result* run = run_at(runs, round, server);
    return run != nullptr && run->kept_hints ? run->kept_hints->rules_version : HINT_RULES_VERSION;
}

std::vector<hint> invocation_hints(const invocation& runs) { return hints_of_run(runs, 0, 0); }

}  // namespace loadrun
