// A server command as the user typed it (`--server 'python3 server.py > log'`), made ready to
// start in the run directory.
//
// By default the text goes to `/bin/sh -c`, so redirections, VAR=value and `a && b` mean what
// they mean in a shell. A simple command is started with `exec`, so that the process loadrun
// watches is the server itself and not a shell waiting for it; anything else (a list, a pipe, a
// `cd` first) runs under the shell, and the server is one of the shell's descendants, which
// loadrun follows as well.
//
// The server runs in the run directory, where it makes its sockets, but a relative word that
// names a file or folder in the directory loadrun was started from (`server.py`, `data/`), and
// the target of a redirection, are taken from there: each is replaced by its absolute path,
// quoted, and the report says so. A word with quotes, variables or globs is left to the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loadrun {

struct server_command {
    std::vector<std::string> argv;  // what is started: /bin/sh -c TEXT, or the words themselves
    bool shell = false;             // through /bin/sh
    bool exec = false;              // the shell replaces itself with the server
    std::string program;            // the program started, when it is known before the run
    bool changes_dir = false;       // a cd: the server makes its sockets elsewhere
    std::string start_dir;          // where loadrun was started, where relative words were looked up
    // Every word taken from the start directory: (the word as written, its absolute path).
    std::vector<std::pair<std::string, std::string>> resolved;
};

// The text for a POSIX shell that stands for `word` exactly: in single quotes where needed.
std::string shell_quoted(std::string_view word);

// Makes the command from `text`, relative words taken from `start_dir`. With `shell` false the
// text is split into words as words.hpp describes and started without a shell. Returns nullopt
// with `error` set for an empty command or an unclosed quote.
std::optional<server_command> make_server_command(std::string_view text, bool shell,
                                                  const std::string& start_dir, std::string& error);

// Why a command that loadrun starts directly (or through `exec`) cannot start, found before
// the run: its program does not exist or cannot be executed. A program looked for on PATH that
// lies in the start directory instead is pointed to ("did you mean ./server?"). Empty when
// nothing is known to be wrong.
std::string start_problem(const server_command& command);

}  // namespace loadrun
