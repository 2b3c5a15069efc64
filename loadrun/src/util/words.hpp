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

}  // namespace loadrun
