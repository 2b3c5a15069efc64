// The pure parts of loadrun: status lines, how a run ended, the slowest steps, and the
// splitting of a server command into words.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/status.hpp"
#include "util/words.hpp"

namespace {

using namespace loadrun;

// Gives text i the time i * step in seconds, so the index alone sets the clock: with a step of
// 0.5, the text at index 50 is stamped 25.0.
std::vector<status_line> lines_of(const std::vector<std::string>& texts, double step = 1.0) {
    std::vector<status_line> lines;
    for (std::size_t i = 0; i < texts.size(); ++i) lines.push_back({step * static_cast<double>(i), texts[i]});
    return lines;
}

// Builds the output of a client that ran to its end. The announcement sits at index 0 and percent
// p at index p, and the tests below rely on this when they erase, swap, cut or shift lines by
// index.
std::vector<std::string> full_run(const client_program& program) {
    std::vector<std::string> texts{program.announcement};
    // Stops at 99 because no progress line carries 100: that is told by the summary, or by the
    // client's end for a program that prints none.
    for (int p = 1; p <= 99; ++p)
        texts.push_back(std::string(1, program.progress_prefix) + " " + std::to_string(p));
    if (program.summary != nullptr) texts.emplace_back("PUT ENVIADOS 20000000");
    return texts;
}

TEST(StatusLine, PercentOfEachKindOfLine) {
    struct row {
        const client_program* program;
        const char* line;
        std::optional<int> percent;
    };
    // Zero belongs to the announcement and 100 to the summary, so a progress line counts only from
    // 1 to 99, with the program's own prefix and nothing after the number.
    const row rows[] = {
        {&STORE_CLIENT, "PUT CONNECTED.", 0},
        {&STORE_CLIENT, "P 1", 1},
        {&STORE_CLIENT, "P 99", 99},
        {&STORE_CLIENT, "PUT ENVIADOS 20000000", 100},
        {&STORE_CLIENT, "P 0", std::nullopt},
        {&STORE_CLIENT, "P 100", std::nullopt},
        {&STORE_CLIENT, "G 5", std::nullopt},
        {&STORE_CLIENT, "P 5x", std::nullopt},
        {&STORE_CLIENT, "P", std::nullopt},
        {&LOOKUP_CLIENT, "WAITING ", 0},
        {&LOOKUP_CLIENT, "WAITING", std::nullopt},  // the announcement ends in a blank
        {&LOOKUP_CLIENT, "G 37", 37},
        {&LOOKUP_CLIENT, "PUT ENVIADOS 20000000", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(percent_of(*r.program, r.line), r.percent) << r.line;
}

TEST(StatusLine, CompleteRunsAndIncompleteOnes) {
    for (const client_program* program : {&STORE_CLIENT, &LOOKUP_CLIENT}) {
        auto texts = full_run(*program);
        EXPECT_TRUE(complete_lines(*program, lines_of(texts))) << program->program;
        auto missing = texts;
        // Index 40 is the line of 40 percent, so one gap in the middle is enough to make a run
        // incomplete.
        missing.erase(missing.begin() + 40);
        EXPECT_FALSE(complete_lines(*program, lines_of(missing))) << program->program;
        auto swapped = texts;
        // Every line is still there, but 11 now comes before 10: order counts as well as presence.
        std::swap(swapped[10], swapped[11]);
        EXPECT_FALSE(complete_lines(*program, lines_of(swapped))) << program->program;
    }
    auto no_summary = full_run(STORE_CLIENT);
    // Without its last line the store client stops at 99, which is not complete for a program that
    // has a summary.
    no_summary.pop_back();
    EXPECT_FALSE(complete_lines(STORE_CLIENT, lines_of(no_summary)));
}

TEST(StatusLine, TimeToAPercentage) {
    const auto lines = lines_of(full_run(LOOKUP_CLIENT), 0.5);
    EXPECT_DOUBLE_EQ(*time_to(LOOKUP_CLIENT, lines, 50), 25.0);
    EXPECT_DOUBLE_EQ(*time_to(LOOKUP_CLIENT, lines, 0), 0.0);
    // A percentage the client never reached gives an empty optional, not the time of its last
    // line.
    EXPECT_FALSE(time_to(LOOKUP_CLIENT, lines_of({"WAITING ", "G 1"}), 50));
}

TEST(StatusLine, ADeclaredStreamSize) {
    // The rest of the line must be digits alone, from 0 up to 2^64 - 1. A sign, a trailing blank
    // or a missing number makes it no declaration, rather than one of size 0.
    const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
        {"STREAM BYTES 66000", 66000},
        {"STREAM BYTES 0", 0},
        {"STREAM BYTES 18446744073709551615", UINT64_MAX},
        {"STREAM BYTES 18446744073709551616", std::nullopt},  // past 64 bits
        {"STREAM BYTES ", std::nullopt},
        {"STREAM BYTES -5", std::nullopt},
        {"STREAM BYTES +5", std::nullopt},
        {"STREAM BYTES 5 ", std::nullopt},
        {"STREAM BYTES 5x", std::nullopt},
        {"stream bytes 5", std::nullopt},
        {"PUT CONNECTED.", std::nullopt},
    };
    for (const auto& [line, bytes] : rows) EXPECT_EQ(declared_stream_bytes(line), bytes) << line;
}

// What a client wrote: its own stream when it declared one, its program's otherwise; short of the
// end, the share of it its last percent stands for.
TEST(StatusLine, BytesSentAreTheClientsOwnStream) {
    client_result finished;
    finished.end = client_end::finished;
    // This client has no lines at all: having finished is enough to count the whole stream.
    EXPECT_EQ(bytes_sent_by(STORE_CLIENT, finished), STORE_CLIENT.stream_bytes);
    finished.stream_bytes = 150'000;
    EXPECT_EQ(bytes_sent_by(STORE_CLIENT, finished), 150'000U);

    client_result stopped;
    stopped.end = client_end::stalled;
    stopped.lines = lines_of({"WAITING ", "G 1", "G 2", "G 3"});
    EXPECT_EQ(bytes_sent_by(LOOKUP_CLIENT, stopped), LOOKUP_CLIENT.stream_bytes / 100 * 3);
    stopped.stream_bytes = 160'000;
    // The declared size replaces the program's here too: 160000 / 100 * 3 = 4800, with 3 taken
    // from the last line, "G 3".
    EXPECT_EQ(bytes_sent_by(LOOKUP_CLIENT, stopped), 4'800U);
    stopped.lines.resize(1);
    EXPECT_EQ(bytes_sent_by(LOOKUP_CLIENT, stopped), 0U);  // connected, no percent yet
    stopped.lines.clear();
    // With no announcement either, the amount is unknown, which is kept apart from the 0 of a
    // client that connected.
    EXPECT_EQ(bytes_sent_by(LOOKUP_CLIENT, stopped), std::nullopt);
}

TEST(ClientEnd, FromStatusSignalAndStandardError) {
    const auto complete = lines_of(full_run(STORE_CLIENT));
    const auto partial = lines_of({"PUT CONNECTED.", "P 1"});
    struct row {
        const std::vector<status_line>* lines;
        const char* stderr_text;
        int status;
        int signal;
        client_end end;
        bool exited;
    };
    // A clean exit counts as finished only with complete lines. The server is held to have closed
    // the connection on signal 13 (SIGPIPE), or on status 1 with a send error of a broken pipe or
    // a reset; the same text with status 2 is a plain failure.
    const row rows[] = {
        {&complete, "", 0, 0, client_end::finished, true},
        {&partial, "", 0, 0, client_end::failed, true},
        {&partial, "", 0, 13, client_end::server_closed, false},
        {&partial, "send: Broken pipe\n", 1, 0, client_end::server_closed, true},
        {&partial, "send: Connection reset by peer\n", 1, 0, client_end::server_closed, true},
        {&partial, "send: Input/output error\n", 1, 0, client_end::failed, true},
        {&partial, "socket: Too many open files\n", 1, 0, client_end::failed, true},
        {&partial, "", 0, 11, client_end::failed, false},
        {&partial, "send: Broken pipe\n", 2, 0, client_end::failed, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(classify_end(STORE_CLIENT, r.exited, r.status, r.signal, *r.lines, r.stderr_text), r.end)
            << r.exited << " " << r.status << " " << r.signal << " " << r.stderr_text;
}

TEST(ErrorLog, CountsConnectFailuresAndKeepsTheRest) {
    error_log log;
    for (int i = 0; i < 1000; ++i) log.add_line("connect: No such file or directory");
    log.add_line("connect: Connection refused");
    log.add_line("send: Broken pipe");
    // 1000 lines in the loop and the refused one make 1001. Connect errors are only counted, with
    // the latest kept, so they take no room in the text.
    EXPECT_EQ(log.connect_failures, 1001);
    EXPECT_EQ(log.last_connect, "connect: Connection refused");
    EXPECT_EQ(log.text, "send: Broken pipe\n");
    // Junk on standard error cannot grow the log without bound.
    for (int i = 0; i < 100'000; ++i) log.add_line("some line that a broken client repeats");
    EXPECT_LE(log.text.size(), error_log::KEEP_BYTES);
}

// Makes a finished lookup run in which each percent takes per_step, save slow_percent, which takes
// slow_seconds. A slow_percent of 0 slows nothing, since the announcement adds no time.
client_result timed_client(double per_step, int slow_percent, double slow_seconds) {
    client_result c;
    c.program = "fetchload";
    c.stream = stream_kind::lookup;
    double t = 0;
    for (const auto& text : full_run(LOOKUP_CLIENT)) {
        // Dereferenced unchecked: this holds only while percent_of knows every line full_run makes
        // for the lookup client.
        const int percent = *percent_of(LOOKUP_CLIENT, text);
        if (percent > 0) t += percent == slow_percent ? slow_seconds : per_step;
        c.lines.push_back({t, text});
    }
    c.end = client_end::finished;
    // The step from 99 to the end takes per_step as well, so an even run at 0.1 ends at about
    // 10.0.
    c.finish_s = c.wall_s = t + per_step;
    return c;
}

TEST(SlowestSteps, NamesTheStepsThatLostMostTime) {
    const client_result baseline = timed_client(0.1, 0, 0);
    client_result run = timed_client(0.1, 37, 2.0);
    // Two more slow steps, the last one the step from 99 % to the end.
    run.lines[60].at_s += 0.5;
    for (std::size_t i = 61; i < run.lines.size(); ++i) run.lines[i].at_s += 0.5;
    // The 0.5 carries the shift on to the end, and the 1.0 lengthens the last step to 1.1. Against
    // the baseline the steps lose 1.9 (37), 1.0 (100) and 0.5 (60), which is the order expected
    // below.
    run.finish_s = *run.finish_s + 0.5 + 1.0;
    const auto steps = slowest_steps(run, baseline, 3);
    ASSERT_EQ(steps.size(), 3U);
    EXPECT_EQ(steps[0].percent, 37);
    EXPECT_NEAR(steps[0].seconds, 2.0, 1e-9);
    EXPECT_NEAR(steps[0].baseline_seconds, 0.1, 1e-9);
    EXPECT_EQ(steps[1].percent, 100);
    EXPECT_EQ(steps[2].percent, 60);
}

TEST(SlowestSteps, OnlyStepsBothRunsReached) {
    const client_result baseline = timed_client(0.1, 0, 0);
    client_result stalled = timed_client(0.1, 0, 0);
    stalled.lines.resize(21);  // up to "G 20"
    stalled.end = client_end::stalled;
    for (const auto& step : slowest_steps(stalled, baseline, 200)) EXPECT_LE(step.percent, 20);
    // The limit of 200 cuts nothing off, so these are all the steps there are. finish_s is still
    // set from timed_client, so the count also shows that a stalled run gets no step to 100.
    EXPECT_EQ(slowest_steps(stalled, baseline, 200).size(), 20U);
}

TEST(Words, SplitLikeAShellWithoutExpansions) {
    struct row {
        const char* text;
        std::vector<std::string> words;
    };
    // Quotes group and then vanish, pieces that touch join into one word, and an empty pair still
    // makes a word. Variables, backquotes, globs and a quoted semicolon stay plain text.
    const row rows[] = {
        {"./server", {"./server"}},
        {"  ./server   --fast  1 ", {"./server", "--fast", "1"}},
        {"server 'two words' \"and more\"", {"server", "two words", "and more"}},
        {"server a\\ b", {"server", "a b"}},
        {"server \"say \\\"hi\\\" \\\\ now\"", {"server", "say \"hi\" \\ now"}},
        {"server '$HOME' `id` $(id) *", {"server", "$HOME", "`id`", "$(id)", "*"}},
        {"server ';' rm -rf x", {"server", ";", "rm", "-rf", "x"}},
        {"server ''", {"server", ""}},
        {"a'b'c", {"abc"}},
    };
    for (const auto& r : rows) {
        std::string error;
        const auto words = split_words(r.text, error);
        ASSERT_TRUE(words) << r.text << ": " << error;
        EXPECT_EQ(*words, r.words) << r.text;
    }
    // A blank command, an open quote or a backslash with nothing after it gives no words, and the
    // reason is left in error.
    for (const char* bad : {"", "   ", "server 'open", "server \"open", "server \\"}) {
        std::string error;
        EXPECT_FALSE(split_words(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

}  // namespace
