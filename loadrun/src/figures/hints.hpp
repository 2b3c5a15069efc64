// Hints that name what to try on a slow or costly server: a small set of rules, each firing on
// measured figures only, each naming the figures it used and the threshold they crossed. The
// rules read a plain structure of figures, so that they are held against cases in tests without
// a run; figures_of() takes those figures from a run and, when there is one, its baseline.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "figures/activity_shares.hpp"
#include "figures/figures.hpp"
#include "model/hint.hpp"
#include "model/result.hpp"

namespace loadrun {

// What the server's threads were doing while clients waited (busy_shares: shares of the
// thread-samples that were neither idle nor housekeeping, the sleep and disk calls seen most),
// and the system calls the kernel counted over the tree (call_figures: read and write calls per
// MB it read, bytes per read; the writes per MB received where its reads were recv, which the
// kernel does not count; nullopt when they were not counted or came to less than a MB).
struct hint_figures : busy_shares, call_figures {
    // How much the clients waited: the most any client was found blocked writing, as a share of
    // its samples while connected (of samples, not of time).
    double blocked_sample_share = 0;
    // The samples in which a client waited.
    int waiting_samples = 0;
    // Of the waiting samples, those in which the server held a full connection that none of its
    // threads ran or read; the connection, and its unread bytes then (MB).
    double parked_share = 0;
    std::string parked_on;
    double parked_unread_mb = 0;
    // The busiest thread while clients waited and all the others together, in cores; the
    // processors of the machine that ran it (0 when not known, and then the rule that needs them
    // does not fire).
    double busiest_thread_cores = 0, other_threads_cores = 0;
    std::string busiest_thread;
    int processors = 1;
    // CPU per GB received, and the baseline's (loadcheck) when it ran beside.
    std::optional<double> cpu_s_per_gb, baseline_cpu_s_per_gb;
    // The tree's CPU, user and system, over its whole run (start-up included: the samples have
    // the two apart only at the end), and its and the baseline's system CPU per GB received
    // over the same; whether the server is loadcheck itself, whose system time is the least that
    // reading takes.
    double user_s = 0, sys_s = 0;
    std::optional<double> sys_s_per_gb, baseline_sys_s_per_gb;
    bool is_loadcheck = false;
    // Resident memory the server grew by (peak over its first sample) and the store records it
    // received.
    double rss_growth_mib = 0;
    std::uint64_t store_records = 0;
};

// The version of the hints' rules, saved with the hints. A saved report whose version differs shows
// the hints it was saved with ("as saved"), never judged again by these rules; raise it when a
// rule is added or changes what it fires on or says.
//   1: the rules before the version was saved
//   2: parked connections, housekeeping apart, contended futex waits, counted system calls, the
//      time runnable threads waited for a processor left out of the busy samples
//   3: many_syscalls per MB received where the reads were recv; cpu_bound not said of a server
//      parked in half the samples in which clients waited; each hint's share of the waiting it explains,
//      hints ordered by it; the CPU hints split into user time (cpu_bound, one_core_saturated) and system
//      time (the system call hints), worded for the part that dominates; the profile's line on the hint whose
//      cause it shows
inline constexpr int HINT_RULES_VERSION = 3;

// The thresholds, for the manual and the tests.
inline constexpr double WAITED_SHARE_MIN = 0.10;  // clients blocked in at least this share of samples
inline constexpr int WAITING_SAMPLES_MIN = 3;
inline constexpr double DOMINANT_SHARE = 0.5;  // of the busy thread-samples while clients waited
inline constexpr double DISK_SHARE = 0.3;
inline constexpr double PARKED_SHARE = 0.2;      // of the waiting samples
inline constexpr double SATURATED_CORES = 0.85;  // the busiest thread
inline constexpr double OTHERS_IDLE_CORES = 0.25;
inline constexpr double MEMORY_PER_RECORD_RATIO = 2.0;  // peak growth per stored record over a record
inline constexpr double MEMORY_GROWTH_MIN_MIB = 64;
// Less than a batch (2,400 bytes) a read is the server's doing: the clients write whole ones.
inline constexpr double SMALL_READ_BYTES = 1024;
inline constexpr double MANY_CALLS_PER_MB = 1000;   // read or write calls per MB read or received
inline constexpr double SYSTEM_SHARE = 0.6;         // of the tree's CPU: more than user CPU by half
inline constexpr double SYSTEM_CPU_MIN_S = 1.0;     // below it, too little to tell
inline constexpr double SYSTEM_PER_GB_RATIO = 3.0;  // system CPU per GB over the baseline's
// Of the tree's CPU, the system share above which the CPU hints advise on the system calls
// rather than on the server's own code.
inline constexpr double KERNEL_CPU_SHARE = 0.5;

// The rules that read what the threads did while clients waited (the activity's, the profile's)
// fire only when they waited: in WAITED_SHARE_MIN of a client's samples, and in WAITING_SAMPLES_MIN
// samples at least.
bool clients_waited(const hint_figures& f);

// The rules, in the order they are held against the figures and their hints given.
enum class hint_rule_id : std::size_t {
    sleeps_while_data_waits,
    cpu_bound,
    threads_wait_on_each_other,
    waits_on_disk,
    data_waits_while_parked,
    one_core_saturated,
    memory_per_record,
    many_small_reads,
    many_syscalls,
    system_time,
};
inline constexpr std::size_t HINT_RULE_COUNT = 10;

// The rules that gave a hint so far, for a rule that depends on what another said.
class rules_fired {
  public:
    bool operator()(hint_rule_id rule) const { return fired_.test(static_cast<std::size_t>(rule)); }
    void add(hint_rule_id rule) { fired_.set(static_cast<std::size_t>(rule)); }

  private:
    std::bitset<HINT_RULE_COUNT> fired_;
};

// A rule: what it is, what it depends on, the function that gives its hint and the one that
// says how much of the clients' waiting that hint explains.
struct hint_rule {
    hint_rule_id rule;
    const char* id;  // its hint's id, as saved reports have it
    // Rules that name the same wait more closely: when one of them gave a hint, this one gives none.
    std::span<const hint_rule_id> defers_to;
    // Rules whose outcome its function reads (`fired`) without deferring to them wholly.
    std::span<const hint_rule_id> reads;
    // The kinds of line of the server's profile (profile_line::doing) that show what it is
    // about: the profile names the function of the largest of them in its hint, leaving out the
    // lines in a system call that a hint of `profile_call` claims.
    std::span<const char* const> profile_doing;
    // Its hint when its figures cross its bounds, else nullopt.
    std::optional<hint> (*fire)(const hint_figures& figures, const rules_fired& fired);
    // The share of the clients' waiting its hint explains, from the activity's figures (0 when the
    // clients did not wait), and what that share is of, in words.
    double (*explains)(const hint_figures& figures);
    const char* explains_from;
    // The system call its hint is about ("write"), or null: the profile's lines in that call are
    // then its own, and their share of the busy thread time what it explains.
    const char* (*profile_call)(const hint_figures& figures);
};

// Every rule, in the order of hint_rule_id: each after the rules it defers to or reads.
std::span<const hint_rule> hint_rules();
// The rule that gives hints of that id; null for none (a hint of the profile's, say).
const hint_rule* hint_rule_of(std::string_view id);

// The hints of every rule that fires, each with the share of the waiting it explains, largest
// first (ranked).
std::vector<hint> hints_for(const hint_figures& f);
// Orders hints by the share of the waiting they explain, largest first; of two that explain as
// much, the one of the rule earlier in the table, and a hint of no rule after the rules'.
void rank_hints(std::vector<hint>& hints);

// The figures of a run; `baseline` is loadcheck's run of the same round, or null.
hint_figures figures_of(const run_result& run, const run_result* baseline);

struct invocation;
// The hints of server `server` in round `round` of an invocation, with that round's baseline: those
// a saved report kept for it when its rules were other than these, else made by these rules.
std::vector<hint> hints_of_run(const invocation& runs, std::size_t round, std::size_t server);
// The version of the rules that made them: HINT_RULES_VERSION, or the saved report's.
int hint_rules_of_run(const invocation& runs, std::size_t round, std::size_t server);
// The hints of an invocation: those of the first server's run in the first round.
std::vector<hint> invocation_hints(const invocation& runs);

}  // namespace loadrun
