// A server is a program loadrun does not trust: what it prints reaches no terminal as control
// codes and breaks no output, and what it does to the files of its run directory neither hangs
// loadrun nor fills its memory.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "loadrun_case.hpp"

namespace {

using namespace loadrun_tests;

const std::string HOSTILE = HOSTILE_SERVER_SCRIPT;

std::string hostile(const std::string& what) {
    return "bash " + HOSTILE + " " + what + " " + FAKE_SERVER + " --mode read --exit-when-done";
}

// Well-formed UTF-8, told by the C library's own decoder.
bool is_utf8(std::string_view text) {
    static const bool set = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    if (!set) return true;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        wchar_t c;
        const std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return false;
        at += n == 0 ? 1 : n;
    }
    return true;
}

// The first byte a terminal would obey rather than show (a line break aside), or npos.
std::size_t control_at(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return at;
    }
    return std::string_view::npos;
}

TEST(Untrusted, WhatAServerPrintsReachesNoTerminalRawAndBreaksNoOutput) {
    loadrun_case run;
    const auto at = [&](const char* name) { return (run.scratch / name).string(); };
    run.run({"--server", hostile("bytes"), "--csv", at("o.csv"), "--export-markdown", at("o.md"), "--html",
             at("o.html")});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    // The server exited with status 1: its run failed, and every output was written all the same.
    EXPECT_EQ(run.result.status, 1) << run.out << run.err;
    EXPECT_EQ(control_at(run.out), std::string::npos) << run.out;
    EXPECT_EQ(control_at(run.err), std::string::npos) << run.err;
    EXPECT_TRUE(is_utf8(run.out)) << run.out;
    EXPECT_TRUE(is_utf8(run.err)) << run.err;
    // Written out where they were, and the report whole past the NUL, to its result line.
    for (const char* shown :
         {"title\\x1b]0;owned\\x07 clear\\x1b[2J clip\\x1b]52;c;aGk=\\x07 back\\r\\x08\\x08over\n",
          "broken \xef\xbf\xbd\xef\xbf\xbd utf-8 and a NUL \\x00 inside\n",
          "on stderr \\x1b[31mred\\x1b[0m \xef\xbf\xbd\n"})
        EXPECT_NE(run.out.find(shown), std::string::npos) << shown << "\n" << run.out;
    EXPECT_NE(run.out.find("\nresult: "), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with(" (status 1)\n")) << run.out;
    // The JSON keeps the text as JSON escapes it, broken bytes as U+FFFD.
    ASSERT_TRUE(run.report.is_object()) << run.err;
    const std::string tail = run.report.at("server").at("stdout_tail");
    EXPECT_NE(tail.find("title\x1b]0;owned\x07"), std::string::npos) << tail;
    EXPECT_NE(tail.find("broken \xef\xbf\xbd\xef\xbf\xbd utf-8 and a NUL "), std::string::npos) << tail;
    EXPECT_NE(testsupport::read_file(run.json).find("\\u001b]0;owned\\u0007"), std::string::npos);
    for (const char* file : {"report.json", "o.csv", "o.md", "o.html"})
        EXPECT_TRUE(is_utf8(testsupport::read_file(run.scratch / file))) << file;
}

TEST(Untrusted, TheCommandOfACrashedMemberIsWrittenOut) {
    loadrun_case run;
    run.run({"--server", hostile("crash-name")});
    ASSERT_FALSE(run.result.timed_out) << run.err;
    EXPECT_EQ(run.result.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("(evil\\x1b]0;owned\\x07\\x1b[2J 60) of its processes was killed by signal 6"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(control_at(run.out), std::string::npos) << run.out;
    const auto& crashes = run.report.at("server").at("crashes");
    ASSERT_EQ(crashes.size(), 1U) << crashes;
    EXPECT_TRUE(crashes[0].at("command").get<std::string>().starts_with("evil\x1b]0;owned\x07")) << crashes;
}

// A server that swaps server.stdout or server.stderr for a FIFO nobody writes, or for a link to
// /dev/zero: loadrun reads what the server wrote through the descriptor it opened itself, and
// nothing at the name. Without the sanitizers it runs with its address space bounded, so that a
// reader of /dev/zero fails at once rather than taking the machine's memory.
TEST(Untrusted, AServerThatSwapsTheFilesOfItsDirectoryGetsATrueReport) {
    for (const char* what : {"stdout-fifo", "stdout-zero", "stderr-fifo", "stderr-zero"}) {
        loadrun_case run;
        std::vector<std::string> args{"-c",
#ifdef LOADGEN_TESTS_SANITIZED
                                      "exec \"$0\" \"$@\"",
#else
                                      "ulimit -v 4000000 && exec \"$0\" \"$@\"",
#endif
                                      LOADRUN,
                                      "--bin",
                                      STANDIN_DIR,
                                      "--server",
                                      hostile(what),
                                      "--json",
                                      run.json.string()};
        process loadrun("/bin/sh", run.scratch.path(), "loadrun", run.options(args));
        const exit_result ended = loadrun.wait(60s);
        ASSERT_FALSE(ended.timed_out) << what << ": still reading after a minute";
        const std::string out = loadrun.stdout_text();
        EXPECT_EQ(ended.status, 0) << what << "\n" << out << loadrun.stderr_text();
        const auto report = read_json(run.json);
        const std::string tail = report.at("server").at("stdout_tail");
        EXPECT_TRUE(tail.starts_with(std::string("hostile: ") + what + "\nfake_server: mode read"))
            << what << tail;
        EXPECT_NE(out.find(std::string("    hostile: ") + what + "\n"), std::string::npos) << what << out;
        run.expect_nothing_left();
    }
}

}  // namespace
