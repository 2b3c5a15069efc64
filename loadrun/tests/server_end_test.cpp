// The words that say how a server ended under its clients, and the line of its standard error
// they quote.
#include "model/server_end.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace loadrun;

// Checks, without starting a server, how one line is picked from a server's standard error and how
// a phrase built around it is put before a client's own diagnosis. The first test feeds in literal
// texts; the second fills in a run_result by hand and then changes it in place, so its later
// checks rest on what the earlier steps left there.
TEST(ServerEnd, TheErrorLineIsTheLastThatSaysSoAndNotTheStackAfterIt) {
    struct row {
        const char* stderr_text;
        const char* line;
    };
    // In the terminate row the indented what() line comes last yet is not the one expected, and
    // empty text gives an empty line.
    const row rows[] = {
        // Node.js: the error, its stack, then the version.
        {"/srv/server.js:12\n    records.set(key, value);\n            ^\n\nRangeError: Map maximum size "
         "exceeded\n    at Map.set (<anonymous>)\n    at Socket.<anonymous> "
         "(/srv/server.js:12:13)\n\nNode.js "
         "v18.19.0\n",
         "RangeError: Map maximum size exceeded"},
        // Python: the traceback, the error last.
        {"Traceback (most recent call last):\n  File \"server.py\", line 3, in <module>\n    d[k] = v\n"
         "MemoryError\n",
         "MemoryError"},
        {"terminate called after throwing an instance of 'std::bad_alloc'\n  what():  std::bad_alloc\n",
         "terminate called after throwing an instance of 'std::bad_alloc'"},
        // Nothing reads like an error: the last line.
        {"listening\nstored 12\n", "stored 12"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(error_line_of(r.stderr_text), r.line) << r.stderr_text;
}

TEST(ServerEnd, LeadsTheCauseOfEveryClientItTookDown) {
    run_result run;
    // The phrase counts from the end of set-up: 52.8 - 0.5 gives the 52.3 s expected below.
    run.setup_s = 0.5;
    run.server.ended_during_run = true;
    run.server.ended_s = 52.8;
    run.server.exited = true;
    run.server.exit_status = 1;
    run.server.stderr_tail = "RangeError: Map maximum size exceeded\n    at Map.set (<anonymous>)\n";
    client_result closed, finished, stopped;
    closed.end = client_end::server_closed;
    closed.diagnosis = "the server closed the store connection";
    finished.end = client_end::finished;
    stopped.end = client_end::stopped;
    stopped.diagnosis = "stopped by loadrun (SIGINT)";
    run.clients = {closed, finished, stopped};
    const std::string lead =
        "the server exited with status 1 52.3 s into the run (RangeError: Map maximum size exceeded)";
    EXPECT_EQ(server_end_phrase(run), lead);
    // Rewrites the diagnoses inside run: only the client whose end is server_closed gains the
    // lead, joined by "; " to its own words.
    lead_with_server_end(run);
    EXPECT_EQ(run.clients[0].diagnosis, lead + "; the server closed the store connection");
    EXPECT_EQ(run.clients[1].diagnosis, "");
    EXPECT_EQ(run.clients[2].diagnosis, "stopped by loadrun (SIGINT)");

    // exit_status is still 1 here, so the signal wording must come from exited being false.
    run.server.exited = false;
    run.server.signal = 11;
    EXPECT_TRUE(server_end_phrase(run).starts_with("the server was killed by ")) << server_end_phrase(run);
    // Signal 11 is still set, yet without this flag the phrase is empty.
    run.server.ended_during_run = false;
    EXPECT_EQ(server_end_phrase(run), "");
}

}  // namespace
