// A command line given as one text (`--server './my-server --fast'`), split into the program
// and its arguments the way a shell splits words, without anything else a shell does: no
// variables, globs, redirections or command substitution reach the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loadrun {

// Blanks separate words; 'single quotes' keep everything literally; "double quotes" keep
// everything but a backslash before " or \; outside quotes a backslash keeps the next character.
// Returns nullopt (with `error` set) for an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> split_words(std::string_view text, std::string& error);

// Whether a word is a shell's variable assignment (NAME=value, NAME of letters, digits and _ not
// starting with a digit), which sets the environment of the command after it.
bool is_assignment(std::string_view word);

// The file name of the program a command starts, for naming a server after it: the first word
// that is not an assignment (nor exec), without its directories. `OUT=/x/out1.bin ./srv -v`
// gives "srv"; empty when the command names no program.
std::string program_name(std::string_view command);

}  // namespace loadrun
