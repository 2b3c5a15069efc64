/*
 * Turns the measured figures of a server's run into advice on what to change, each piece carrying
 * the figures and bounds that support it. hints_of_run picks the run and its baseline, figures_of
 * flattens them into one plain structure, and hints_for takes that through the RULES table, where
 * a function either builds a hint or gives nothing. The outcomes so far are collected in a
 * rules_fired set, so a later rule can stay silent when an earlier one named the cause; the
 * table's order therefore matters and is checked at compile time. Only after the whole table has
 * run are the hints sorted by the share of the waiting they explain. A run with hints kept from a
 * saved report skips all of this and returns those.
 */
#include "figures/hints.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "figures/activity_shares.hpp"
#include "figures/compare.hpp"
#include "figures/figure_list.hpp"
#include "figures/figures.hpp"
#include "figures/profile_figures.hpp"
#include "model/call_kinds.hpp"
#include "model/invocation.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// The gate for rules that rest on shares of the busy thread-samples: without one such sample those
// shares describe nothing. Rules on the parked share or on the tree's CPU times ask clients_waited
// alone, as they need no busy samples.
bool busy_known(const hint_figures& f) { return clients_waited(f) && f.busy_thread_samples > 0; }

// Evidence that the clients waited at all, attached to each hint whose rule requires it. The four
// parts are name, value, unit and the bound crossed; an empty bound marks a figure that is given
// for information and had no part in the decision.
hint_figure waited_figure(const hint_figures& f) {
    return {"blocked_sample_share", f.blocked_sample_share, "", format(">= %.2f", WAITED_SHARE_MIN)};
}

// The printed bound is made from the constant the rules compare with, so the text follows when the
// threshold is changed.
std::string dominant() { return format(">= %.2f", DOMINANT_SHARE); }

// Of the tree's CPU, the part the kernel spent on its system calls; 0 when none was measured.
double system_fraction(const hint_figures& f) {
    const double cpu = f.user_s + f.sys_s;
    // With 3 s user and 1 s system this gives 1 / 4 = 0.25. The test keeps a run without CPU times
    // from dividing by zero.
    return cpu > 0 ? f.sys_s / cpu : 0;
}

// The bound is inclusive: 2 s user and 2 s system give 0.5 and count as kernel work. A run with no
// CPU measured gives 0 and so keeps the advice about the server's own code.
bool kernel_cpu(const hint_figures& f) { return system_fraction(f) >= KERNEL_CPU_SHARE; }

hint_figure system_share_figure(const hint_figures& f) {
    return {"system_share", system_fraction(f), "", format(">= %.2f", KERNEL_CPU_SHARE)};
}

// One function per rule: the hint it gives, from the figures and the rules that gave one before
// it, or nothing. Each reads only what its row of RULES says it does.
namespace fire {

std::optional<hint> sleeps_while_data_waits(const hint_figures& f, const rules_fired&) {
    // A share of exactly 0.50 fires, since only values below the bound are turned away. The same
    // holds for the other rules held against DOMINANT_SHARE.
    if (!busy_known(f) || f.sleeping < DOMINANT_SHARE) return std::nullopt;
    return hint{"sleeps_while_data_waits",
                "the server sleeps while data waits: " + percent_text(f.sleeping) +
                    " of its busy thread-samples while clients waited were asleep in " +
                    (f.sleep_call.empty() ? std::string("a sleep call") : f.sleep_call) +
                    "; read what has arrived instead of sleeping, or sleep only when a read "
                    "finds nothing",
                {{"sleep_share", f.sleeping, "", dominant()}, waited_figure(f)}};
}

std::optional<hint> cpu_bound(const hint_figures& f, const rules_fired&) {
    // A server none of whose threads ran or read in most of the samples in which clients waited
    // is not CPU-bound, however few busy samples it had were running.
    if (!busy_known(f) || f.running < DOMINANT_SHARE || f.parked_share >= DOMINANT_SHARE) return std::nullopt;
    // Text and figures grow together from here on: each optional part that is known adds both its
    // words and its figure, so the sentence never cites a number that the evidence lacks.
    std::string text = "CPU-bound: its threads were running in " + percent_text(f.running) +
                       " of the busy thread-samples while clients waited";
    std::vector<hint_figure> figures{{"running_share", f.running, "", dominant()}, waited_figure(f)};
    // The cost per GB only illustrates the hint; it is not a condition. When it is unknown the
    // hint is still given, without the comparison.
    if (f.cpu_s_per_gb) {
        text += format(", at %.2f s of CPU per GB received", *f.cpu_s_per_gb);
        figures.push_back({"cpu_s_per_gb", *f.cpu_s_per_gb, "s/GB", ""});
        // A baseline of zero would make the ratio a division by zero, so it is treated like a
        // missing one. For example, 6.0 s/GB against 1.5 s/GB is reported as 4.0 times.
        if (f.baseline_cpu_s_per_gb && *f.baseline_cpu_s_per_gb > 0) {
            const double ratio = *f.cpu_s_per_gb / *f.baseline_cpu_s_per_gb;
            text += format(" (%.1f times loadcheck's %.2f s)", ratio, *f.baseline_cpu_s_per_gb);
            figures.push_back({"baseline_cpu_s_per_gb", *f.baseline_cpu_s_per_gb, "s/GB", ""});
            figures.push_back({"cpu_per_gb_ratio", ratio, "", ""});
        }
    }
    // Time in the kernel's system calls is not the server's parsing: advise on the calls then.
    if (kernel_cpu(f)) {
        text += format(
            ", and %s of its CPU was system time, the kernel's work for its system calls; make "
            "fewer, larger system calls (parsing and copying less would not touch that time, and "
            "more threads would make the same calls side by side)",
            percent_text(system_fraction(f)).c_str());
        // The system share joins the evidence only in this branch, where it changed the advice;
        // its bound would not hold in the other.
        figures.push_back(system_share_figure(f));
    } else {
        text +=
            "; do less per byte (parse and copy less, work on whole batches) or spread the work over "
            "more threads";
    }
    return hint{"cpu_bound", text, figures};
}

std::optional<hint> threads_wait_on_each_other(const hint_figures& f, const rules_fired&) {
    // The futex share has to reach half of the busy thread-samples by itself; sleeping and disk
    // waits are not added to it.
    if (!busy_known(f) || f.futex < DOMINANT_SHARE) return std::nullopt;
    return hint{"threads_wait_on_each_other",
                "threads wait on each other (an estimate): " + percent_text(f.futex) +
                    " of the busy thread-samples while clients waited were futex waits that several "
                    "threads shared one word of while another thread of the server ran, as on a lock "
                    "that thread held; hold locks for less, or give each connection its own data",
                {{"futex_share", f.futex, "", dominant()}, waited_figure(f)}};
}

std::optional<hint> waits_on_disk(const hint_figures& f, const rules_fired&) {
    // The bound is 0.3 rather than the 0.5 of the other thread waits, so this hint can stand
    // beside one of them: with 0.55 asleep and 0.35 on the disk both fire.
    if (!busy_known(f) || f.disk < DISK_SHARE) return std::nullopt;
    // The call is named only when a specific one is known; an empty name or the plain word "disk"
    // falls back to the general wording about state D.
    return hint{"waits_on_disk",
                "waits on the disk: " + percent_text(f.disk) +
                    " of the busy thread-samples while clients waited were in " +
                    (f.disk_call.empty() || f.disk_call == "disk" ? std::string("disk waits (state D)")
                                                                  : f.disk_call) +
                    "; sync once per many writes rather than per chunk, or in a thread of its own",
                {{"disk_share", f.disk, "", format(">= %.2f", DISK_SHARE)}, waited_figure(f)}};
}

// What the rules of the threads' waits say, this one says for any runtime: the data was there and
// nothing of the server took it.
std::optional<hint> data_waits_while_parked(const hint_figures& f, const rules_fired&) {
    // Asks clients_waited rather than busy_known because the parked share is counted over the
    // waiting samples, so it holds even when no thread was busy in any of them.
    if (!clients_waited(f) || f.parked_share < PARKED_SHARE) return std::nullopt;
    // Kept in a named string because the format call below reads it through c_str(); the fallback
    // keeps the sentence whole when no connection was recorded.
    const std::string on = f.parked_on.empty() ? std::string("a client's connection") : "the " + f.parked_on;
    return hint{
        "data_waits_while_parked",
        format("your server is not reading %s while %.3f MB wait there: in %s of the samples in which a "
               "client waited, its connection held at least %.0f %% of the most ever unread there and no "
               "thread of the server ran or read it; its reader is asleep or waiting on a lock, a timer "
               "or a channel (in a runtime with its own scheduler the wait does not show as a system "
               "call): read whenever bytes are there, and wait only when a read finds none",
               on.c_str(), f.parked_unread_mb, percent_text(f.parked_share).c_str(),
               100.0 * PARKED_NEAR_MOST),
        {{"parked_share", f.parked_share, "", format(">= %.2f", PARKED_SHARE)},
         {"parked_unread_mb", f.parked_unread_mb, "MB", ""},
         waited_figure(f)}};
}

std::optional<hint> one_core_saturated(const hint_figures& f, const rules_fired&) {
    // All the conditions must hold: on 8 processors, 0.95 cores for the busiest thread and 0.10
    // for the rest fires, while 0.95 and 0.30 does not, as the work is then already spread. One
    // processor, or an unknown count of 0, gives no hint because more threads could not be shown
    // to help.
    if (!busy_known(f) || f.processors <= 1 || f.busiest_thread_cores < SATURATED_CORES ||
        f.other_threads_cores > OTHERS_IDLE_CORES)
        return std::nullopt;
    std::vector<hint_figure> figures{
        {"busiest_thread_cores", f.busiest_thread_cores, "cores", format(">= %.2f", SATURATED_CORES)},
        {"other_threads_cores", f.other_threads_cores, "cores", format("<= %.2f", OTHERS_IDLE_CORES)},
        {"processors", static_cast<double>(f.processors), "", "> 1"},
        waited_figure(f)};
    // The default advice, replaced as a whole below when system time dominates, since splitting
    // the thread would leave the same calls to be made.
    std::string advice =
        "split that thread's work over threads (one per connection, or a pipeline of reading and storing)";
    if (kernel_cpu(f)) {
        advice = format(
            "%s of its CPU was system time: make its system calls fewer and larger first (split "
            "over threads, the same calls would only run side by side)",
            percent_text(system_fraction(f)).c_str());
        figures.push_back(system_share_figure(f));
    }
    // The thread's name is built as a temporary whose characters live until the end of this full
    // expression. Moving that c_str() into a variable before the call would leave a dangling
    // pointer.
    return hint{
        "one_core_saturated",
        format("one core saturated: its busiest thread%s used %.2f cores while clients waited and all "
               "its other threads %.2f together, on %d processors; %s",
               f.busiest_thread.empty() ? "" : (" (" + f.busiest_thread + ")").c_str(),
               f.busiest_thread_cores, f.other_threads_cores, f.processors, advice.c_str()),
        figures};
}

std::optional<hint> memory_per_record(const hint_figures& f, const rules_fired&) {
    // Does not ask whether the clients waited, as memory is a cost in itself. The record count is
    // tested first because it is the divisor below, and the least growth keeps a small server's
    // fixed memory from being blamed on a few records.
    if (f.store_records == 0 || f.rss_growth_mib < MEMORY_GROWTH_MIN_MIB) return std::nullopt;
    // MiB are turned into bytes before dividing: 96 MiB of growth over 1,048,576 records is 96
    // bytes a record, which fires if twice STORE_RECORD_BYTES is no more than that.
    const double per_record = f.rss_growth_mib * 1024.0 * 1024.0 / static_cast<double>(f.store_records);
    const double least = MEMORY_PER_RECORD_RATIO * static_cast<double>(STORE_RECORD_BYTES);
    if (per_record < least) return std::nullopt;
    return hint{"memory_per_record",
                format("memory per stored record: the server grew by %.0f MiB for %llu store records, %.0f "
                       "bytes a record against the record's %.0f; keep records compactly (fixed-width "
                       "fields in one array or an open-addressing table, no allocation per record)",
                       f.rss_growth_mib, static_cast<unsigned long long>(f.store_records), per_record,
                       static_cast<double>(STORE_RECORD_BYTES)),
                {{"bytes_per_record", per_record, "bytes", format(">= %.0f", least)},
                 {"rss_growth_mib", f.rss_growth_mib, "MiB", format(">= %.0f", MEMORY_GROWTH_MIN_MIB)},
                 {"store_records", static_cast<double>(f.store_records), "", ""}}};
}

// The calls the kernel counted: reads that are really small, and whichever call is made far more
// often than the bytes need.
std::optional<hint> many_small_reads(const hint_figures& f, const rules_fired&) {
    // Both figures must have been counted, as both are dereferenced below, and the optionals are
    // tested before the average is read. An average of exactly 1024 bytes does not fire. Whether
    // the clients waited is not asked; if they did not, the hint simply explains 0 and ranks low.
    if (!f.bytes_per_read || !f.read_calls_per_mb || *f.bytes_per_read >= SMALL_READ_BYTES)
        return std::nullopt;
    return hint{"many_small_reads",
                format("many small reads: %s read calls per MB read, %.0f bytes a read on average; read "
                       "into larger buffers (64 KiB to 1 MiB) and take every whole record a read brings",
                       grouped(static_cast<std::uint64_t>(std::llround(*f.read_calls_per_mb))).c_str(),
                       *f.bytes_per_read),
                {{"bytes_per_read", *f.bytes_per_read, "bytes", format("< %.0f", SMALL_READ_BYTES)},
                 {"read_calls_per_mb", *f.read_calls_per_mb, "", ""}}};
}

// Of reads, many_small_reads says it better when it fired; of writes, this is the only word.
std::optional<hint> many_syscalls(const hint_figures& f, const rules_fired& fired) {
    // Where its reads were recv, uncounted, the writes per MB received alone.
    if (!f.write_calls_per_mb || !(f.read_calls_per_mb || f.per_mb_received)) return std::nullopt;
    // Picks the more frequent kind of call, writes on a tie. The missing read count is tested
    // first, so it is never dereferenced: the line above has made sure that writes are known, and
    // the next one reads the read count only when it exists.
    const bool writes = !f.read_calls_per_mb || *f.write_calls_per_mb >= *f.read_calls_per_mb;
    const double calls = writes ? *f.write_calls_per_mb : *f.read_calls_per_mb;
    // With 1500 writes and 400 reads per MB the hint is given even after many_small_reads, for it
    // speaks of writes. With the two swapped it is given only if many_small_reads stayed silent,
    // so that the same reads are not reported twice.
    if (calls < MANY_CALLS_PER_MB || (fired(hint_rule_id::many_small_reads) && !writes)) return std::nullopt;
    return hint{"many_syscalls",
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
                 {"user_s", f.user_s, "s", ""}}};
}

// The system CPU dominates: what the server asks of the kernel, not its own code, keeps the
// clients waiting. loadcheck's is the least that reading the streams takes.
std::optional<hint> system_time(const hint_figures& f, const rules_fired&) {
    const double cpu = f.user_s + f.sys_s;
    // The test for no CPU stands before the division in the last condition and protects it. For
    // example, 1.5 s system and 0.5 s user gives 0.75 and passes, while 0.9 s system out of 1.0 s
    // is dropped for being under the one-second minimum.
    if (!clients_waited(f) || f.is_loadcheck || cpu <= 0 || f.sys_s < SYSTEM_CPU_MIN_S ||
        f.sys_s / cpu < SYSTEM_SHARE)
        return std::nullopt;
    std::vector<hint_figure> figures{{"system_share", f.sys_s / cpu, "", format(">= %.2f", SYSTEM_SHARE)},
                                     {"sys_s", f.sys_s, "s", format(">= %.1f", SYSTEM_CPU_MIN_S)},
                                     {"user_s", f.user_s, "s", ""},
                                     waited_figure(f)};
    std::string against;
    // The comparison with the baseline can only withdraw the hint, never cause it. When either
    // figure is missing, or the baseline's is zero, the tests above decide alone and the text says
    // nothing of a ratio.
    if (f.sys_s_per_gb && f.baseline_sys_s_per_gb && *f.baseline_sys_s_per_gb > 0) {
        const double ratio = *f.sys_s_per_gb / *f.baseline_sys_s_per_gb;
        // System time near the baseline's is roughly the price of receiving the data: 0.8 s/GB
        // against 0.4 is a ratio of 2.0 and gives no hint, 1.4 against 0.4 is 3.5 and does.
        if (ratio < SYSTEM_PER_GB_RATIO) return std::nullopt;
        against = format(" (%.1f times loadcheck's system CPU per GB)", ratio);
        figures.push_back({"sys_per_gb_ratio", ratio, "", format(">= %.1f", SYSTEM_PER_GB_RATIO)});
    }
    return hint{"system_time",
                format("system CPU dominates: %.1f s system against %.1f s user (%s)%s over the "
                       "server's whole run, start-up included, and its clients waited; fewer, larger "
                       "system calls (buffered writes, larger reads, no sync or lock call per record)",
                       f.sys_s, f.user_s, percent_text(f.sys_s / cpu).c_str(), against.c_str()),
                figures};
}

}  // namespace fire

// How much of the clients' waiting each rule's hint explains, from the activity: the share of the
// server's busy thread-samples while clients waited that its cause took (the CPU split into its
// user and its system part by the tree's CPU times), or of the waiting samples for a parked
// connection. None of it when the clients did not wait.
namespace share {

// The single place that applies the rule of no waiting, no share, and that holds the result
// between 0 and 1, so the shares of different rules can be compared when hints are ranked.
double waited(const hint_figures& f, double part) {
    return clients_waited(f) ? std::clamp(part, 0.0, 1.0) : 0;
}

double asleep(const hint_figures& f) { return waited(f, f.sleeping); }
// Together with system_cpu this divides the running share without counting any of it twice:
// running 0.8 with a system fraction of 0.25 gives 0.6 here and 0.2 there.
double user_cpu(const hint_figures& f) { return waited(f, f.running * (1 - system_fraction(f))); }
double contended(const hint_figures& f) { return waited(f, f.futex); }
double disk(const hint_figures& f) { return waited(f, f.disk); }
double parked(const hint_figures& f) { return waited(f, f.parked_share); }
// Scales the user part by the busiest thread's portion of the cores used: 0.6 with 0.9 cores for
// it and 0.1 for the others gives 0.54. When no cores were measured the factor is 1, which leaves
// the whole user part instead of dividing by zero.
double busiest_user_cpu(const hint_figures& f) {
    const double cores = f.busiest_thread_cores + f.other_threads_cores;
    return waited(f, f.running * (1 - system_fraction(f)) * (cores > 0 ? f.busiest_thread_cores / cores : 1));
}
// Gives the memory rule a function like the other rows, so hints_for can call it without a null
// test; its hint then ranks below those that explain some waiting.
double none(const hint_figures&) { return 0; }
// Shared by the three rules about system calls, so when several of them fire they explain the same
// share and their order in the table settles the rank.
double system_cpu(const hint_figures& f) { return waited(f, f.running * system_fraction(f)); }

}  // namespace share

// Each of these phrases puts the calculation of one share function into words and is paired with
// it in RULES. A change to the calculation needs the same change in its phrase, as nothing ties
// the two together but the row.
constexpr const char* FROM_ASLEEP = "activity: the busy thread-samples asleep while clients waited";
constexpr const char* FROM_USER_CPU =
    "activity: the busy thread-samples running while clients waited, times the user share of the CPU";
constexpr const char* FROM_CONTENDED =
    "activity: the busy thread-samples in contended futex waits while clients waited";
constexpr const char* FROM_DISK =
    "activity: the busy thread-samples waiting on the disk while clients waited";
constexpr const char* FROM_PARKED =
    "activity: the waiting samples with a full connection that no thread ran or read";
constexpr const char* FROM_BUSIEST =
    "activity: the busy thread-samples running while clients waited, times the user share of the CPU "
    "and the busiest thread's share of the cores";
constexpr const char* FROM_NONE = "none: the memory a server grows by keeps no client waiting by itself";
constexpr const char* FROM_SYSTEM_CPU =
    "activity: the busy thread-samples running while clients waited, times the system share of the CPU";

// The call the system call hints are about, as their functions choose it.
const char* reads_call(const hint_figures&) { return "read"; }
const char* most_made_call(const hint_figures& f) {
    return f.write_calls_per_mb && f.read_calls_per_mb && *f.write_calls_per_mb >= *f.read_calls_per_mb
               ? "write"
               : "read";
}

using enum hint_rule_id;

// The rules that name a wait of the threads: a rule about the wait in general defers to them.
constexpr hint_rule_id THREADS_WAITS[] = {sleeps_while_data_waits, threads_wait_on_each_other, waits_on_disk};
// A server whose waits a rule named is slow for that, whatever its system time.
constexpr hint_rule_id WAITS_NAMED[] = {sleeps_while_data_waits, threads_wait_on_each_other, waits_on_disk,
                                        data_waits_while_parked};
// Listed under `reads` and not under `defers_to`, because many_syscalls may still speak about
// writes after many_small_reads has fired; deferring would silence it altogether. The lists are
// named arrays because the spans in RULES only point at them.
constexpr hint_rule_id SMALL_READS[] = {many_small_reads};

// The profile's kinds of line that show what a rule is about.
constexpr const char* ASLEEP[] = {"asleep"};
// On a processor or waiting for one: both are the CPU the stack asked for.
constexpr const char* ON_CPU[] = {"running", "waiting for a processor"};
constexpr const char* BLOCKED[] = {"blocked"};
constexpr const char* ON_DISK[] = {"waiting on the disk"};

// In the order the rules are held and their hints given; a rule comes after those it defers to
// or reads.
constexpr hint_rule RULES[] = {
    {sleeps_while_data_waits,
     "sleeps_while_data_waits",
     {},
     {},
     ASLEEP,
     fire::sleeps_while_data_waits,
     share::asleep,
     FROM_ASLEEP,
     nullptr},
    {cpu_bound, "cpu_bound", {}, {}, ON_CPU, fire::cpu_bound, share::user_cpu, FROM_USER_CPU, nullptr},
    {threads_wait_on_each_other,
     "threads_wait_on_each_other",
     {},
     {},
     BLOCKED,
     fire::threads_wait_on_each_other,
     share::contended,
     FROM_CONTENDED,
     nullptr},
    {waits_on_disk, "waits_on_disk", {}, {}, ON_DISK, fire::waits_on_disk, share::disk, FROM_DISK, nullptr},
    {data_waits_while_parked,
     "data_waits_while_parked",
     THREADS_WAITS,
     {},
     {},
     fire::data_waits_while_parked,
     share::parked,
     FROM_PARKED,
     nullptr},
    {one_core_saturated,
     "one_core_saturated",
     {},
     {},
     {},
     fire::one_core_saturated,
     share::busiest_user_cpu,
     FROM_BUSIEST,
     nullptr},
    {memory_per_record,
     "memory_per_record",
     {},
     {},
     {},
     fire::memory_per_record,
     share::none,
     FROM_NONE,
     nullptr},
    {many_small_reads,
     "many_small_reads",
     {},
     {},
     {},
     fire::many_small_reads,
     share::system_cpu,
     FROM_SYSTEM_CPU,
     reads_call},
    {many_syscalls,
     "many_syscalls",
     {},
     SMALL_READS,
     {},
     fire::many_syscalls,
     share::system_cpu,
     FROM_SYSTEM_CPU,
     most_made_call},
    {system_time,
     "system_time",
     WAITS_NAMED,
     {},
     {},
     fire::system_time,
     share::system_cpu,
     FROM_SYSTEM_CPU,
     most_made_call},
};

// Every rule in its enumerator's place, after every rule it defers to or reads.
constexpr bool rules_in_order() {
    for (std::size_t i = 0; i < std::size(RULES); ++i) {
        // Position and enumerator must agree because rank_hints takes the enumerator's value as
        // the rule's place in the table.
        if (static_cast<std::size_t>(RULES[i].rule) != i) return false;
        // Both kinds of dependency are held to the same test: hints_for makes a single pass, so a
        // rule that looked at a later one would always find it not fired. A rule that lists itself
        // fails as well, since the comparison includes equality.
        for (const auto* list : {&RULES[i].defers_to, &RULES[i].reads})
            for (const hint_rule_id other : *list)
                if (static_cast<std::size_t>(other) >= i) return false;
    }
    // The loop passes a table that lacks its last rows, so the length is compared too.
    // HINT_RULE_COUNT also sizes the bitset in rules_fired, so it has to be raised along with the
    // enumeration.
    return std::size(RULES) == HINT_RULE_COUNT;
}
// Stops the build when a row is added or moved wrongly; otherwise the only sign would be hints
// that contradict or repeat each other.
static_assert(rules_in_order(), "a rule out of its enumerator's place, or before a rule it depends on");

}  // namespace

// The span views a table of static storage, so callers may keep it, and pointers to its rows, for
// as long as the program runs.
std::span<const hint_rule> hint_rules() { return RULES; }

const hint_rule* hint_rule_of(std::string_view id) {
    for (const hint_rule& rule : RULES)
        if (id == rule.id) return &rule;
    // An id that belongs to no rule is an ordinary case here, and callers have to test for null as
    // rank_hints does.
    return nullptr;
}

// Takes nothing but the figures, so the same figures give the same hints in the same order.
std::vector<hint> hints_for(const hint_figures& f) {
    std::vector<hint> hints;
    rules_fired fired;
    for (const hint_rule& rule : RULES) {
        // The set is itself the predicate, asked about each rule in the list; an empty list gives
        // false and the rule is always tried. If waits_on_disk fired, for instance, both
        // data_waits_while_parked and system_time are passed over here without their functions
        // being called.
        if (std::any_of(rule.defers_to.begin(), rule.defers_to.end(), fired)) continue;
        if (auto h = rule.fire(f, fired)) {
            // The rule functions leave the explained share to this loop, which fills it in from
            // the same row, so a hint cannot reach the ranking without one.
            h->explains = rule.explains(f);
            h->explains_from = rule.explains_from;
            hints.push_back(std::move(*h));
            // Only a rule that gave a hint is recorded. One that was passed over or found nothing
            // does not silence the rules after it.
            fired.add(rule.rule);
        }
    }
    // Sorting waits until the pass is over, because the table's order serves the dependencies and
    // the rank serves the reader.
    rank_hints(hints);
    return hints;
}

void rank_hints(std::vector<hint>& hints) {
    const auto place = [](const hint& h) {
        const hint_rule* rule = hint_rule_of(h.id);
        // A hint without a rule gets a place one past the last, which puts it behind the rules'
        // hints that explain as much.
        return rule != nullptr ? static_cast<std::size_t>(rule->rule) : HINT_RULE_COUNT;
    };
    // Stability matters for hints of no rule: with equal shares they also have equal places, and
    // they keep the order in which they came.
    std::stable_sort(hints.begin(), hints.end(), [&](const hint& a, const hint& b) {
        // A hint with no share counts as explaining 0. Shares of 0.54, none and 0.60 come out as
        // 0.60, 0.54, none.
        const double x = a.explains.value_or(0), y = b.explains.value_or(0);
        if (x != y) return x > y;
        return place(a) < place(b);
    });
}

bool clients_waited(const hint_figures& f) {
    // Both bounds are needed: a share of 0.40 resting on 2 waiting samples is too thin to judge
    // by, and 50 waiting samples at a share of 0.05 are too small a part of the run.
    return f.blocked_sample_share >= WAITED_SHARE_MIN && f.waiting_samples >= WAITING_SAMPLES_MIN;
}

hint_figures figures_of(const run_result& run, const run_result* baseline) {
    hint_figures f;
    // The worst client decides, not the average, so one starved connection among many quick ones
    // is still seen. A client without the figure counts as 0.
    for (const auto& c : run.clients)
        f.blocked_sample_share =
            std::max(f.blocked_sample_share, wait_figures_of(c).blocked_sample_share.value_or(0));
    const server_activity& a = run.server.activity;
    f.waiting_samples = a.waiting_samples;
    // Assigns only the base part of the structure, so the fields set before and after it are
    // untouched. The call figures are filled in the same way further down.
    static_cast<busy_shares&>(f) = busy_shares_of(a);
    const thread_cores cores = thread_cores_of(a);
    // Unknown cores become 0, which is under SATURATED_CORES, so one_core_saturated stays silent
    // rather than firing on a guess.
    f.busiest_thread_cores = cores.busiest.value_or(0);
    f.other_threads_cores = cores.others.value_or(0);
    // Converted to double before dividing, or the whole-number division would give 0: 6 parked of
    // 20 waiting samples is 0.3. Without waiting samples the share keeps its default of 0.
    if (a.waiting_samples > 0) f.parked_share = static_cast<double>(a.parked_samples) / a.waiting_samples;
    f.parked_on = a.parked_on;
    f.parked_unread_mb = mb_of(a.parked_unread_bytes);
    f.busiest_thread = a.busiest_thread;
    f.processors = run.machine.processors;  // of the machine that ran it, saved with the run

    // Passes a missing set of figures on as a missing result, so the system_time rule can tell
    // "not measured" from a real zero and leave out the comparison.
    const auto sys_per_gb = [](const std::optional<server_figures>& s) {
        return s ? seconds_per_gb(s->sys_s, s->bytes_received) : std::nullopt;
    };
    const std::optional<server_figures> measured = server_figures_of(run);
    // Default figures stand in when the run has none, so the plain fields below can be copied
    // without a test. The costs per GB stay empty in that case instead of being worked out from
    // them.
    const server_figures mine = measured.value_or(server_figures{});
    if (measured) f.cpu_s_per_gb = run_figure(run, mine, "cpu_s_per_gb");
    f.sys_s_per_gb = sys_per_gb(measured);
    // A baseline that is absent, is this very run or never got set up leaves both baseline figures
    // empty, and the rules then give their hints without a ratio.
    if (baseline != nullptr && baseline != &run && baseline->set_up) {
        const std::optional<server_figures> theirs = server_figures_of(*baseline);
        if (theirs) f.baseline_cpu_s_per_gb = run_figure(*baseline, *theirs, "cpu_s_per_gb");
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
    // The round is tested before it is used as an index for the second test. Either index out of
    // range gives null, which the callers below treat as no run.
    if (round >= runs.rounds.size() || server >= runs.rounds[round].runs.size()) return nullptr;
    return &runs.rounds[round].runs[server];
}

}  // namespace

std::vector<hint> hints_of_run(const invocation& runs, std::size_t round, std::size_t server) {
    const run_result* run = run_at(runs, round, server);
    if (run == nullptr) return {};
    // Kept from a report made by other rules: shown as it was judged, never judged again.
    if (run->kept_hints) return run->kept_hints->hints;
    // Comes after the kept hints, so a saved report's hints are shown whatever this flag says;
    // only fresh judging needs a run that was set up.
    if (!run->set_up) return {};
    const round_result& r = runs.rounds[round];
    const auto b = runs.baseline_of(server);
    // The baseline's index is taken from the invocation as a whole, so it is checked against this
    // round's runs, which may be fewer. A server that is its own baseline gets null, as a
    // comparison with itself would say nothing.
    const run_result* baseline = b && *b != server && *b < r.runs.size() ? &r.runs[*b] : nullptr;
    // Held in a variable because the profile step below needs the same figures the hints were
    // judged by.
    const hint_figures figures = figures_of(*run, baseline);
    std::vector<hint> hints = hints_for(figures);
    // The profile names the function of each hint's cause, and says more closely what it explains.
    name_profiled_functions(hints, run->server.profile, figures);
    return hints;
}

int hint_rules_of_run(const invocation& runs, std::size_t round, std::size_t server) {
    const run_result* run = run_at(runs, round, server);
    // Follows the same choice as hints_of_run: the saved version goes with kept hints, the current
    // one with all else, including a run that does not exist. The two have to change together, or
    // hints would be shown under the wrong version.
    return run != nullptr && run->kept_hints ? run->kept_hints->rules_version : HINT_RULES_VERSION;
}

// An invocation without rounds or runs gives an empty list, as the index checks of run_at apply
// here too.
std::vector<hint> invocation_hints(const invocation& runs) { return hints_of_run(runs, 0, 0); }

}  // namespace loadrun
