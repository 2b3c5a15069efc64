// The invocation as it is to be carried out, checked whole before anything runs: the servers, the
// rounds, how each run is made, the checks, the outputs, or the saved reports to render instead.
#pragma once

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "engine/run.hpp"
#include "figures/checks.hpp"
#include "model/invocation.hpp"
#include "report/from_json.hpp"

namespace loadrun {

struct plan {
    invocation runs;  // the servers and the rounds asked for; the rounds themselves come from the runs
    run_options run;
    std::vector<check> checks;
    std::string write_size;   // --flood: as loadflood takes it, "batch" or a number of bytes
    saved_reports saved;      // --from: the reports read, instead of any run or beside it
    bool beside_run = false;  // --from with --server or --dir: the saved reports beside a run now
};

// Every check across the options (what goes together, the server commands, the checks, the
// programs and the outputs) and the plan they make. Empty, or the one line that says what is
// wrong.
std::string make_plan(const options& opt, plan& out);

// Whether a program can be found the way execvp would find it.
bool on_path(const std::string& program);

}  // namespace loadrun
