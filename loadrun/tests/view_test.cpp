// The live display as a terminal shows it: loadrun under a pseudo-terminal of a given width,
// with the stand-in clients against a server that reads everything. Every row it draws must
// fit the terminal, or the redraws that move up one row per line land in the wrong place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

// The rows a terminal would show, in the order drawn: the text between carriage returns and
// line feeds, with the escape sequences (clear the line, go up N rows) taken out.
std::vector<std::string> rows_of(const std::string& output) {
    std::vector<std::string> rows(1);
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\033' && i + 1 < output.size() && output[i + 1] == '[') {
            i += 2;
            while (i < output.size() && !(output[i] >= '@' && output[i] <= '~')) ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (!rows.back().empty()) rows.emplace_back();
            continue;
        }
        rows.back() += c;
    }
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

std::size_t columns_of(const std::string& row) {
    std::size_t n = 0;
    for (const char c : row) n += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
    return n;
}

struct terminal_run {
    std::string output;  // everything loadrun wrote on the terminal (its standard error)
    int status = -1;
    std::string report;  // its standard output, a file
};

// Runs loadrun on a pseudo-terminal `columns` wide; once it has drawn, the terminal becomes
// `resized_to` columns wide, when that is not 0.
terminal_run run_on_terminal(const loadrun_case& run, std::vector<std::string> args, unsigned short columns,
                             unsigned short resized_to = 0, const std::string& pause_us = "500") {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = columns;
    const fs::path report = run.scratch / "report.log";
    std::vector<std::string> argv{LOADRUN};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto options = run.options({}, pause_us);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        // Only the live display goes to the terminal; the report to a file.
        const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::chdir(run.scratch.path().c_str());
        for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> pointers;
        pointers.reserve(argv.size() + 1);
        for (auto& word : argv) pointers.push_back(word.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    terminal_run result;
    if (pid < 0) return result;
    bool resized = resized_to == 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        pollfd entry{master, POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) break;  // EIO: loadrun and everything it started have closed the terminal
            result.output.append(buffer, static_cast<std::size_t>(got));
        }
        if (!resized && result.output.find(" %") != std::string::npos) {
            size.ws_col = resized_to;
            ::ioctl(master, TIOCSWINSZ, &size);  // the terminal sends SIGWINCH to loadrun
            resized = true;
            result.output += "\n<resized>\n";
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.report = testsupport::read_file(report);
    fs::remove(report);
    return result;
}

TEST(LiveDisplay, NoRowIsWiderThanTheTerminal) {
    for (const unsigned short columns : {40, 60, 80}) {
        for (const char* pairs : {"1", "3", "6"}) {
            loadrun_case run;
            std::vector<std::string> args{"--bin",   STANDIN_DIR, "--pairs",
                                          pairs,     "--server",  server_command("--mode read"),
                                          "--grace", "0.2"};
            // Two runs, with a note between them.
            if (std::string(pairs) == "3") args.push_back("--baseline");
            const terminal_run shown = run_on_terminal(run, args, columns);
            EXPECT_EQ(shown.status, 0) << shown.output << shown.report;
            const auto rows = rows_of(shown.output);
            ASSERT_FALSE(rows.empty());
            bool bars = false;
            for (const auto& row : rows) {
                EXPECT_LE(columns_of(row), columns)
                    << columns << " columns, --pairs " << pairs << ": " << row;
                bars = bars || row.find(" %") != std::string::npos;
            }
            EXPECT_TRUE(bars) << shown.output;
            run.expect_nothing_left();
        }
    }
}

TEST(LiveDisplay, TheRowsDrawnAfterTheTerminalNarrowsFitItsNewWidth) {
    loadrun_case run;
    // A slower run (3 s or so), so that it is still drawing when the terminal narrows.
    const terminal_run shown = run_on_terminal(
        run, {"--bin", STANDIN_DIR, "--server", server_command("--mode read")}, 100, 44, "3000");
    EXPECT_EQ(shown.status, 0) << shown.output;
    const auto at = shown.output.find("<resized>");
    ASSERT_NE(at, std::string::npos) << shown.output;
    // Its last redraw, at the run's end, has one row per client, with how the client ended: the
    // bar gives way first.
    const auto rows = rows_of(shown.output.substr(at));
    ASSERT_GE(rows.size(), 3U) << shown.output;
    for (std::size_t i = rows.size() - 2; i < rows.size(); ++i) {
        EXPECT_LE(columns_of(rows[i]), 44U) << rows[i];
        EXPECT_NE(rows[i].find("finished"), std::string::npos) << rows[i];
    }
}

}  // namespace
