// How a server command is made ready: what the shell is handed, which words are taken from the
// directory loadrun was started in, when the shell gives way to the server with exec, and why it
// cannot start.
#include "cli/command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testsupport/fixture.hpp"

namespace {

using loadrun::make_server_command;

struct command_case {
    const char* typed;
    const char* shell_text;  // what /bin/sh -c gets; "@" stands for the start directory
    bool exec;
    std::vector<const char*> resolved;  // the words taken from the start directory
};

std::string with_dir(const std::string& text, const std::string& dir) {
    std::string out;
    for (const char c : text) out += c == '@' ? dir : std::string(1, c);
    return out;
}

TEST(ServerCommand, ShellTextExecAndWordsTakenFromTheStartDirectory) {
    const testsupport::temp_dir start;
    std::ofstream(start / "server.py") << "";
    std::filesystem::create_directory(start / "data");
    const std::string dir = start.path().string();
    const command_case cases[] = {
        {"python3 server.py", "exec python3 @/server.py", true, {"server.py"}},
        {"python3 server.py --port-file missing",
         "exec python3 @/server.py --port-file missing",
         true,
         {"server.py"}},
        // An assignment stays before exec, which passes it on; a redirection's target is taken
        // from the start directory whether it exists or not; 2>&1 names no file.
        {"TAG=1 python3 server.py data > server.log 2>&1",
         "TAG=1 exec python3 @/server.py @/data > @/server.log 2>&1",
         true,
         {"server.py", "data", "server.log"}},
        {"./srv -v", "exec @/srv -v", true, {"./srv"}},
        {"/usr/bin/env python3 server.py", "exec /usr/bin/env python3 @/server.py", true, {"server.py"}},
        // Quotes, variables and substitutions are the shell's.
        {"python3 'server.py' \"$HOME\" $(echo data)",
         "exec python3 'server.py' \"$HOME\" $(echo data)",
         true,
         {}},
        // A list or a pipe runs under the shell: there is no single program to exec.
        {"python3 server.py | tee out", "python3 @/server.py | tee out", false, {"server.py"}},
        {"python3 server.py; echo done", "python3 @/server.py; echo done", false, {"server.py"}},
        // After cd the relative words are the user's own.
        {"cd data && python3 server.py", "cd data && python3 server.py", false, {}},
        {"exec python3 server.py", "exec python3 @/server.py", false, {"server.py"}},
        // The end of a here-document is no file.
        {"python3 server.py <<data", "exec python3 @/server.py <<data", true, {"server.py"}},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto made = make_server_command(c.typed, true, dir, error);
        ASSERT_TRUE(made) << c.typed << ": " << error;
        ASSERT_EQ(made->argv.size(), 3U);
        EXPECT_EQ(made->argv[0], "/bin/sh");
        EXPECT_EQ(made->argv[1], "-c");
        EXPECT_EQ(made->argv[2], with_dir(c.shell_text, dir)) << c.typed;
        EXPECT_EQ(made->exec, c.exec) << c.typed;
        std::vector<std::string> words;
        for (const auto& [word, path] : made->resolved) {
            words.push_back(word);
            EXPECT_EQ(path.front(), '/') << path;
        }
        EXPECT_EQ(words, std::vector<std::string>(c.resolved.begin(), c.resolved.end())) << c.typed;
    }
}

TEST(ServerCommand, AnAbsolutePathWithQuotesIsQuotedForTheShell) {
    const testsupport::temp_dir root;
    const auto start = root / "it's here";
    std::filesystem::create_directory(start);
    std::ofstream(start / "server.py") << "";
    std::string error;
    const auto made = make_server_command("python3 server.py", true, start.string(), error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(made->argv[2], "exec python3 '" + root.path().string() + "/it'\\''s here/server.py'");
    EXPECT_EQ(loadrun::shell_quoted("a b"), "'a b'");
    EXPECT_EQ(loadrun::shell_quoted(""), "''");
    EXPECT_EQ(loadrun::shell_quoted("x=1"), "'x=1'");
    EXPECT_EQ(loadrun::shell_quoted("./srv"), "./srv");
}

TEST(ServerCommand, WithoutTheShellTheWordsAreTheProgramAndItsArguments) {
    const testsupport::temp_dir start;
    std::ofstream(start / "server.py") << "";
    std::string error;
    const auto made =
        make_server_command("python3 server.py '> log' ./x", false, start.path().string(), error);
    ASSERT_TRUE(made) << error;
    const std::string dir = start.path().string();
    // ./x names nothing here: it stays as it is.
    EXPECT_EQ(made->argv, (std::vector<std::string>{"python3", dir + "/server.py", "> log", "./x"}));
    EXPECT_FALSE(made->shell);
}

TEST(ServerCommand, ErrorsAndProgramsThatCannotStart) {
    struct row {
        const char* typed;
        bool shell;
        const char* error;  // from making it, or from start_problem
    };
    const row rows[] = {
        {"", true, "the command is empty"},
        {"  # only a comment", true, "the command is empty"},
        {"python3 'x", true, "a single quote is not closed"},
        {"python3 \"x", true, "a double quote is not closed"},
        {"python3 $(x", true, "$( is not closed"},
        {"python3 'x", false, "a single quote is not closed"},
        {"/no/such/server --x", true, "cannot start /no/such/server"},
        {"PORT=1 no-such-program-anywhere", true, "cannot start no-such-program-anywhere: no such program"},
        {"no-such-program-anywhere", false, "cannot start no-such-program-anywhere"},
    };
    for (const auto& r : rows) {
        std::string error;
        const auto made = make_server_command(r.typed, r.shell, "/", error);
        if (made) error = loadrun::start_problem(*made);
        EXPECT_NE(error.find(r.error), std::string::npos) << r.typed << ": " << error;
    }
    std::string error;
    // A command with a PATH of its own finds its program there, which loadrun cannot know.
    const auto own_path = make_server_command("PATH=/opt/x/bin no-such-program-anywhere", true, "/", error);
    ASSERT_TRUE(own_path) << error;
    EXPECT_TRUE(own_path->exec);
    EXPECT_EQ(loadrun::start_problem(*own_path), "");
    const auto fine = make_server_command("sh -c 'exit 0' && true", true, "/", error);
    ASSERT_TRUE(fine) << error;
    EXPECT_EQ(loadrun::start_problem(*fine), "");  // a list is only known once the shell runs it
}

TEST(ServerCommand, AProgramBesideTheUserTypedWithoutItsPathIsPointedTo) {
    const testsupport::temp_dir start;
    const std::string dir = start.path().string();
    std::ofstream(start / "server") << "#!/bin/sh\n";
    std::filesystem::permissions(start / "server", std::filesystem::perms::owner_all);
    std::ofstream(start / "notes") << "";  // there, but not a program
    struct row {
        const char* typed;
        bool shell;
        const char* error;
    };
    const row rows[] = {
        {"server", true, "cannot start server: no such program on PATH (did you mean ./server?)"},
        {"server --port 1", false, "cannot start server: no such program on PATH (did you mean ./server?)"},
        {"TAG=1 server > log", true, "cannot start server: no such program on PATH (did you mean ./server?)"},
        {"notes", true, "cannot start notes: no such program on PATH"},
        {"./server", true, ""},
    };
    for (const auto& r : rows) {
        std::string error;
        const auto made = make_server_command(r.typed, r.shell, dir, error);
        ASSERT_TRUE(made) << r.typed << ": " << error;
        EXPECT_EQ(loadrun::start_problem(*made), r.error) << r.typed;
    }
}

}  // namespace
