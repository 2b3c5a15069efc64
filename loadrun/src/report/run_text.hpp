// The pieces of the text report on one run that the HTML page shows too, written once here: how
// the server ended, what it used, how long a client waited, and a client against the baseline.
#pragma once

#include <string>
#include <vector>

#include "model/invocation.hpp"
#include "model/result.hpp"

namespace loadrun {

// One run as the text report tells it, under "TITLE: LABEL": how the server ended and what it
// used, what its threads did, its profile, and every client (or each stream's spread).
std::string server_run_text(const run_result& run, const char* title);

// What a flood did, said before its runs: "flood: the senders wrote both streams as fast as each
// server took them; the streams were made in memory in 0.84 s ..."; empty when it was no flood.
std::string flood_lead(const invocation& runs);
// A flood's rate at each server, a line per stream when it ran against more than one: the
// finished senders' together, "store: 870 MB/s; loadcheck 1210 MB/s; read-only ceiling 2950 MB/s".
std::vector<std::string> flood_rate_lines(const invocation& runs);

// How the server ended and what became of its processes, a line each without indentation: the
// words taken from where loadrun was started, its end, its failure, crashed members and those
// left running, and where its whole standard error is.
std::vector<std::string> server_facts(const run_result& run);

// What the server used, a line each: its CPU, cores busy and CPU per GB, peak memory; empty when
// it was not measured.
std::vector<std::string> resources_lines(const run_result& run);

// What its threads did while its clients waited, and its context switches, a line each.
std::vector<std::string> activity_lines(const run_result& run);

// "12.4 s of 31.6 s (39 %)": how long a client waited on the server against its wall time;
// "never" when no sample found it blocked, "unknown" when its system call could not be read.
std::string waited_figure_text(const client_result& client);

// The rows of a client against its counterpart in the baseline, the header first: wall, to
// connect, to 50 %, to finish and the clients' CPU, each with its ratio and, where they add up to
// the run's, the extra seconds.
std::vector<std::vector<std::string>> baseline_rows(const client_result& mine, const client_result& theirs);
// "to 37 % 1.20 s (baseline 0.40 s), ...": the steps that took longest against the baseline.
std::string slowest_steps_text(const client_result& mine, const client_result& theirs);

}  // namespace loadrun
