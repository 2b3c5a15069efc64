// The JUnit XML of an invocation (--junit), for CI systems and autograders.
#pragma once

#include <string>

#include "model/invocation.hpp"
#include "report/report.hpp"
#include "util/text_sink.hpp"

namespace loadrun {

// One test suite for the invocation (its tests, failures, errors, skipped, time, when its first run
// started, where the
// reports say, and `hostname`), the result line as a property, and per server in the grading table's
// order a case "run" (classname its label; an error when its run failed or it was not set up; its
// runs as the text report tells them in system-out) and a case per check applied to it (a failure
// with the value seen and the threshold when it did not hold; skipped, with why, when its run
// failed). Every text is valid XML 1.0, whatever a server printed.
void render_junit(const invocation& runs, const verdict_parts& verdict, const std::string& hostname,
                  text_sink& out);

}  // namespace loadrun
