// Every invocation is a comparison over rounds: every server runs once per round, in an order
// that alternates from round to round, and the figures are medians over the rounds with their
// range; each server is set against the first one round by round. A single run is the case of
// one server (or a server and the baseline) and one round. The outcome, its text and the exit
// status are decided here, once, for every renderer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figures/figures.hpp"
#include "model/invocation.hpp"
#include "model/result.hpp"
#include "model/server_setup.hpp"

namespace loadrun {

// What a server's wall ratio to the reference tells. A winner is named only where the paired
// ratios of two rounds or more lie on one side of 1; one round, or medians of separate
// invocations, give the difference and no winner.
enum class ratio_call {
    none,          // no ratio: no round in which both finished, or this is the reference
    one_round,     // a single paired ratio: no noise to tell it from
    unpaired,      // the ratio of medians of separate invocations: nothing paired
    within_noise,  // the paired ratios lie on both sides of 1
    slower,
    faster,
    as_fast,
};

// One server's figures for one stream kind. A round in which one of its clients did not finish
// counts for none of them; with several pairs a round's figure is the median of its clients
// (the slowest for the time waited and the flood's rate, which the thresholds read).
struct stream_summary {
    std::optional<figure_range> wall_s, half_s, cpu_s;
    std::optional<figure_range> slowest_wall_s, waited_s, unread_max_bytes;
    std::optional<figure_range> mb_per_s;           // flood: the slowest sender's rate
    std::optional<figure_range> together_mb_per_s;  // flood: every sender together (stream_figures)
    std::optional<figure_range> ratio;              // wall time against the reference, round by round
    bool within_noise = false;                      // the ratios lie on both sides of 1
    ratio_call call = ratio_call::none;             // what the ratio tells, from the rule above
    // Against a reference of another invocation (a saved run beside one run now): the ratio of the
    // medians, since no round of one was interleaved with a round of the other.
    bool ratio_of_medians = false;
    std::optional<figure_range> baseline_ratio;  // wall time against the baseline, round by round
    std::optional<figure_range> mb_per_s_ratio;  // flood rate against the reference
};

// The server's own figures over the rounds in which it was measured: each server figure of the
// figure list (figures/figure_list.hpp) by its key, there when any of those rounds measured it.
struct resource_summary {
    std::map<std::string, figure_range, std::less<>> figures;
    std::optional<figure_range> figure(std::string_view key) const {
        const auto found = figures.find(key);
        return found != figures.end() ? std::optional<figure_range>(found->second) : std::nullopt;
    }
    // The share of each activity while clients waited, over the same rounds; a name a measured
    // round never showed counts 0 there.
    int activity_rounds = 0;
    std::map<std::string, figure_range, std::less<>> activity_share;
};

struct server_summary {
    std::string name;
    std::string command;  // the server's command, or "loadcheck"
    int rounds_counted = 0;
    stream_summary store, lookup;
    resource_summary server;
    // How the server ended in the rounds where it did not end well: "round 2: the server exited
    // with status 1 1.4 s into the run (RangeError: ...)"; empty when it always did.
    std::vector<std::string> bad_ends;
    // The rounds in which it was still running after its clients (or the run was stopped) and
    // loadrun stopped it, by how it answered: "rounds 1, 2: still running when the clients had
    // ended; loadrun sent it SIGTERM, and it exited with status 0".
    std::vector<std::string> stopped_ends;
    int ended_by_itself = 0;  // rounds in which it exited by itself, as it should
    bool external = false;    // already running: loadrun neither started nor stopped it
    // Where none of its runs counted (every one failed, but was set up), one summary of what those
    // runs measured all the same, for its checks and --sort; the tables leave them out.
    std::vector<server_summary> of_failed_runs;
    // The figures its checks read: those of the rounds that counted, else those of its failed runs.
    const server_summary& checked() const { return of_failed_runs.empty() ? *this : of_failed_runs.front(); }
    const stream_summary& of(stream_kind stream) const {
        return stream == stream_kind::store ? store : lookup;
    }
};

// What the ratio tells by the rule of ratio_call.
ratio_call call_of(const stream_summary& s);
// Its name in the JSON: "one_round", "unpaired", "within_noise", "slower", "faster", "as_fast";
// "" for none.
const char* ratio_call_name(ratio_call call);

// The stream kinds in the order every table gives them.
inline constexpr stream_kind STREAMS[] = {stream_kind::store, stream_kind::lookup};

// A round's figures of one run for one stream kind, only from a run whose every client finished.
std::optional<stream_figures> figures_of(const run_result& run, stream_kind stream);

// How the server of a run ended, when that is why the run did not count or did not pass; empty
// when it ended as it should.
std::string bad_end_of(const run_result& run);

// How a server that did not end by itself answered when loadrun stopped it, as the report of a
// single run says it; empty when it ended by itself, or ended badly (bad_end_of says how).
std::string stopped_end_of(const run_result& run);

std::vector<server_summary> summarize(const invocation& runs);

// What the invocation comes to: the exit status and the sentence that says it.
//   0 every client finished, no server failed, every check held
//   1 a client did not finish, a server or loadcheck failed, an output could not be written,
//     or the invocation was stopped (also when no round was counted)
//   2 a server could not be set up
//   3 every client finished and no server failed, but a check did not hold
// Why a run whose clients all finished did not pass, in words: "the server failed: ...", or what
// became of loadcheck ("reported a failed check (status 1)", "was killed by ..."). `which` names
// the server and round where there are several (" of baseline in round 2").
std::string server_fault(const server_result& server, const std::string& which);
// Whether the run failed for the server itself, rather than for what it left unread.
bool server_at_fault(const server_result& server);

struct outcome {
    int status = 0;
    std::string said;  // what the result line says of the invocation, without its status
    std::string text;  // "result: SAID (status N)"
};
// "result: SAID (status N)".
std::string result_line(const std::string& said, int status);
outcome decide(const invocation& runs, bool checks_failed, const std::vector<std::string>& output_errors);

}  // namespace loadrun
