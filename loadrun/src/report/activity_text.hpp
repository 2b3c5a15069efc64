// The activity of the server's threads in words, and as the rounds plot's bars.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/result.hpp"

namespace loadrun {

// "asleep in clock_nanosleep 71 %, running 18 %, read on the lookup connection 6 %, idle 5 %"
// The server's own threads only: the housekeeping is apart.
std::string activity_phrase(const server_activity& activity);
// The housekeeping's shares the same way, empty without any.
std::string housekeeping_phrase(const server_activity& activity);
// "clock_nanosleep", "read on the lookup connection"
std::string activity_label(const activity_share& share);
// The shares of one side (the server's own threads, or the housekeeping) as the phrases give
// them: the largest few, then every named call that is at least 1 % of the busy thread-samples,
// the rest as "other"; none that would read 0 %.
struct activity_row {
    std::string label;  // "asleep in clock_nanosleep"
    std::string share;  // "71 %", "0.4 %"
};
std::vector<activity_row> activity_rows(const server_activity& activity, bool housekeeping);
// Whether the report gives the server's own shares: its clients waited while its threads were
// sampled, and some thread's system call could be read.
bool own_shares_shown(const server_activity& activity);

// The report's lines on a run's activity: the shares while clients waited, the tree's system calls
// per MB it read and its context switches per MB received; empty when nothing was sampled.
std::string activity_text(const run_result& run);
// A line on a machine that was busy while the clients ran (busy_machine_of), naming what to
// trust less; empty when it was not busy or not measured.
std::string busy_machine_line(const run_result& run);
// Those of an invocation, beside its hints: the run's (`where` empty), or every busy run's of a
// comparison, each with where it ran ("round 2, NAME").
struct invocation;
struct busy_machine_note {
    std::string where;
    std::string line;
};
std::vector<busy_machine_note> busy_machine_notes(const invocation& runs);
// Those as the text gives them: "machine\n  LINE\n", or a line a run; empty when none was busy.
std::string busy_machine_text(const invocation& runs);

// The plot's stacked bars, one per run: a gnuplot data file with a header row of the activities
// (largest overall first) and a row per run of its percentages. `columns` is 0 when no run has
// any activity to show.
// The same as a table: the activities (largest overall first, the rest as "other") and, per run,
// the percent of its thread-samples in each.
struct activity_table {
    std::vector<std::string> labels;
    std::vector<std::vector<double>> percents;  // a row per run, a column per label
};
activity_table activity_bar_table(const std::vector<std::pair<std::string, const server_activity*>>& runs);
struct activity_bars {
    std::string data;
    int columns = 0;
};
activity_bars activity_bar_data(const std::vector<std::pair<std::string, const server_activity*>>& runs);

}  // namespace loadrun
