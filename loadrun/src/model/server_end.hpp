// A server that ended while its clients still ran is the cause of what happened to them: the
// words that say how and when it ended, and what it said last, lead the result line and the
// cause of every client that did not finish.
#pragma once

#include <string>

#include "model/result.hpp"

namespace loadrun {

// The line of a program's standard error that says what went wrong: the last one that reads like
// an error (a stack printed after it is passed over), or else the last line; empty for none.
std::string error_line_of(const std::string& text);

// "the server exited with status 1 52.3 s into the run (RangeError: Map maximum size exceeded)";
// empty when the server did not end while clients ran.
std::string server_end_phrase(const run_result& run);

// Puts that phrase before the cause of every client of the run that did not finish and that
// loadrun did not stop itself.
void lead_with_server_end(run_result& run);

// The lines of a server's standard error that matter: all of it when short; otherwise the first
// lines that read like an error (most runtimes print the error before its stack), "…" for what
// is left out, and the last lines (where Python prints it).
std::string stderr_excerpt(const std::string& text);

}  // namespace loadrun
