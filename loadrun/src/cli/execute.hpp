// The plan carried out: the rounds run (or the saved reports taken), the checks held, every output
// written and the report printed.
#pragma once

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/plan.hpp"
#include "figures/compare.hpp"
#include "figures/grading.hpp"
#include "model/invocation.hpp"
#include "report/from_json.hpp"
#include "report/report.hpp"

namespace loadrun {

// The exit status of the invocation.
int execute(const options& opt, plan& p);

// The saved reports taken into `runs`: beside the servers run now, or alone in their place. The
// checks and the status each server was saved with go to `given`.
void take_saved(invocation& runs, saved_reports& saved, rubric& given, bool beside_run);

// What every output renders: the servers summarized, each judged by itself, and the invocation's
// result before any output was written.
struct judgement {
    std::vector<server_summary> summary;
    verdict_parts verdict;
};

// `runs` with its reference server (--reference, none when empty), summarized and graded by
// `given`, with the hints the saved reports kept. The fuzzer of saved reports renders through this
// as --from does.
judgement judge(invocation& runs, const rubric& given, const std::string& reference, saved_reports& saved);

}  // namespace loadrun
