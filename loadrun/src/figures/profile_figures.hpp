// What the profile says, derived once for the report, the JSON, the page and the hints: each
// stack's share of the server's thread time that was not idle while clients waited, what the
// thread was doing there, and the words that name it ("asleep in usleep ← nap_between_reads
// (server.c:23) ← serve (server.c:47)").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/profile.hpp"
#include "util/text_sink.hpp"

namespace loadrun {

struct hint;
struct hint_figures;

// The stacks shown in the text; the JSON and the folded file keep every one.
inline constexpr std::size_t PROFILE_LINES = 5;
// A stack that holds this much of the busy time while clients waited is named in a hint of its
// own when no other hint names it.
inline constexpr double PROFILE_HINT_SHARE = 0.3;

struct profile_line {
    const profile_stack* stack = nullptr;
    double share = 0;    // of the busy thread time while clients waited (or over the run)
    std::string doing;   // "running", "asleep", "blocked", "waiting on the disk", "waiting for a processor"
    std::string phrase;  // "asleep in usleep ← nap_between_reads (server.c:23) ← serve (server.c:47)"
    std::string called_from;  // "asleep in usleep called from nap_between_reads (server.c:23)"
    // The innermost frame that is the server's own, when one is.
    std::optional<profile_frame> own;
    // Who ended its time off a processor: each waker in words with the seconds it ended, largest
    // first, of the stacks the line stands for (off_s in all).
    std::vector<std::pair<std::string, double>> woken_by;
    double off_s = 0;
    // ", woken by pthread_mutex_unlock ← tidy_ledger (server.c:75) in thread 12345 (91 %)":
    // the wakers that ended at least WAKER_SHOWN of its off time, or empty.
    std::string woken;
};

// A waker is named in a line's words when it ended this much of the line's time off a processor.
inline constexpr double WAKER_SHOWN = 0.05;

// The part of a stack's time off a processor that `waker` ended.
double waker_share(const profile_stack& stack, const profile_waker& waker);

// A waker in words: "pthread_mutex_unlock ← tidy_ledger (server.c:75) in thread 12345", or what
// woke from outside the server's tree ("a client's write", "a timer").
std::string waker_words(const profile_waker& waker);

// Whether the wakers are a runtime scheduler's threads rather than the code that released what was
// waited for: Go's (its stacks are taken by frame pointers), whose parked goroutines are woken by
// whichever thread of the runtime schedules them.
bool wakers_are_the_runtimes(const server_profile& profile);
// That in one line, for the report.
inline constexpr const char* RUNTIME_WAKERS =
    "who woke a thread is Go's scheduler here: a parked goroutine's thread is woken by the runtime, "
    "not by the goroutine that released what it waited for, so no holder is named";

// The thread time the shares are of: every stack's, and the off time no sampled switch covered.
double profile_busy_s(const server_profile& profile, bool whole_run = false);

// How fast the profiler's record grew while it recorded, in MB a minute; nullopt when it did not
// record.
std::optional<double> recorded_mb_per_min(const server_profile& profile);

// One stack in words, with its share of `busy_s`.
profile_line describe_stack(const profile_stack& stack, double busy_s);

// The largest `count` stacks while clients waited (or over the whole run, when recorded so).
std::vector<profile_line> top_profile_lines(const server_profile& profile, std::size_t count = PROFILE_LINES,
                                            bool whole_run = false);

// The stacks in the folded format flame-graph tools read: "outermost;...;innermost N" with N
// the microseconds of thread time, one line a stack, while clients waited.
std::string folded_stacks(const server_profile& profile);
// The same, a line at a time into `out`.
void write_folded_stacks(const server_profile& profile, text_sink& out);

// Whether a frame's function is the system call `call` or the C library's, a runtime's or libuv's
// way into it ("__GI___libc_write", "__write_nocancel", "syscall.write", "uv__fs_write" for
// "write").
bool names_call(std::string_view function, std::string_view call);
// Whether a line's stack is in that call: a frame of it between the innermost and the server's
// own first frame.
bool calls_into(const profile_line& line, std::string_view call);

// Names the profiled function in the hints that fire on what it shows: a system call hint gets
// the lines in its call, each other hint the largest line of the kind of time it is about that no
// system call hint took; each hint so named explains the profile's share of that time (while
// clients waited). Adds a hint of its own for a stack that holds PROFILE_HINT_SHARE of the busy
// time while no other hint names it, and ranks them all again.
void name_profiled_functions(std::vector<hint>& hints, const server_profile& profile,
                             const hint_figures& figures);

}  // namespace loadrun
