// The plan carried out: the rounds run (or the saved reports taken), the checks held, every output
// written and the report printed.
#pragma once

#include "cli/options.hpp"
#include "cli/plan.hpp"

namespace loadrun {

// The exit status of the invocation.
int execute(const options& opt, plan& p);

}  // namespace loadrun
