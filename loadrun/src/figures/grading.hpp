// Grading: every server of an invocation judged by itself. Each gets its own checks (those given
// without a label, and those given for its label), its own status from its own runs, and a row
// of the grading table: how it ended, its clients, its checks, the figures the figure list puts in
// the grading table (its ratios to loadcheck, CPU per GB, memory, longest wait), and its hints. The
// invocation's status follows from theirs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "figures/checks.hpp"
#include "figures/compare.hpp"
#include "model/invocation.hpp"

namespace loadrun {

// A server's own status, as the exit status of an invocation of it alone would be.
inline constexpr int GRADE_PASSED = 0;
inline constexpr int GRADE_RUN_FAILED = 1;  // a client did not finish, the server crashed or exited non-zero,
                                            // a byte was left unread, loadcheck found a fault
inline constexpr int GRADE_NOT_SET_UP = 2;  // it never listened, or could not start
inline constexpr int GRADE_CHECK_FAILED = 3;

struct graded_server {
    std::size_t server = 0;  // in the invocation's servers
    std::string label, command;
    server_role role = server_role::server;
    int status = GRADE_PASSED;
    bool checks_applied = false;            // a rubric was applied to it (given now, or saved with it)
    std::vector<check_result> checks;       // those that apply to it, in the order given
    std::string ended;                      // "exited 0", "crashed by SIGSEGV", "answered SIGTERM", ...
    int clients = 0, clients_finished = 0;  // over every counted round
    // The figures of the grading table's columns, figures_in(IN_GRADING) in order.
    std::vector<std::optional<double>> figures;
    std::vector<std::string> hints;  // the ids of the hints of its runs
    // Of each of those, the share of the clients' waiting it explains, 0 to 1: the median over the
    // runs whose hint of that id says one; none where none does (saved by older rules).
    std::vector<std::optional<double>> hint_explains;
    // Where its runs come from: run now, or read from a saved report of that date and machine.
    bool read = false;
    std::string read_from, ran_at, machine;
};

struct grading {
    std::vector<graded_server> servers;  // in the invocation's order
    // The table's order: the reference first, then the others in the invocation's order or by --sort.
    std::vector<std::size_t> order;
    // The server the others are set against (the baseline, or the one --reference names): the
    // table's first row, apart from the servers --sort orders, and marked. None where neither was given.
    std::optional<std::size_t> reference;
    bool baseline_ran = false;         // a baseline ran for some server: the ratio columns have figures
    std::vector<std::string> columns;  // every check applied to any server, as given, each once
    std::string sort;                  // the metric the table is ordered by, "-" before it descending
    // Its servers come from more than one invocation (a run now beside saved ones, or several
    // saved reports): the table says where each was run.
    bool mixed = false;
};

// What a rubric is given as: the checks of --check and --expect-stdout, and the checks each
// server was saved with (by server, empty where none or not read from a saved report).
struct rubric {
    std::vector<check> checks;
    std::vector<std::vector<check_result>> saved;
    std::vector<std::optional<int>> saved_status;  // each server's status as its report saved it
    std::string sort;
};

// The status of one server from its runs alone, before any check.
int run_status(const invocation& runs, std::size_t server);

// How the server ended, in the table's words, over its rounds: "exited 0", "exited 3", "crashed
// by SIGABRT", "answered SIGTERM", "needed SIGKILL", "external", "not set up"; several rounds
// that ended differently are counted: "exited 0 ×2, crashed by SIGABRT ×1".
std::string ended_words(const invocation& runs, std::size_t server);

// Whether a check applies to the server: a check without a label applies to every server but
// loadcheck's baseline and a flood's ceiling; one with a label to that server only.
bool applies_to(const check& c, const compared_server& server);

// Evaluates the checks that apply to the server against its medians (by the metric table's
// getters) and, for --expect-stdout, against the kept end of its standard output in every run.
std::vector<check_result> checks_of_server(const invocation& runs, const std::vector<server_summary>& summary,
                                           std::size_t server, const std::vector<check>& checks);

grading grade(const invocation& runs, const std::vector<server_summary>& summary, const rubric& given);

// The invocation's status and result line: of one server (the baseline and a flood's ceiling
// aside) as decide() has always said it; of several, 1 when any server's status is 1 or 2, else 3
// when any is 3, else 0 (and 1 for a stop or an output that could not be written).
outcome decide_graded(const invocation& runs, const grading& graded,
                      const std::vector<std::string>& output_errors);

// Whether the invocation compares several servers of the user's (the baseline and a flood's
// ceiling aside).
bool several_servers(const invocation& runs);

// The metric --sort names: "METRIC" or "-METRIC"; an error in words, empty when it is known.
std::string sort_problem(const std::string& sort);

}  // namespace loadrun
