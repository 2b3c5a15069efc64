#include "cli/command.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "util/child.hpp"
#include "util/words.hpp"

namespace loadrun {

namespace fs = std::filesystem;

namespace {

// Characters that a word may hold and still mean only itself to the shell.
bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_-+.,/:@%^=", c) != nullptr;
}

bool operator_char(char c) { return std::strchr("|&;<>()", c) != nullptr; }

// True for NAME=value with a shell variable's name before the first =. PORT=80 passes; =x, 2A=x
// and a-b=c do not.
bool assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    if (word[0] >= '0' && word[0] <= '9') return false;
    for (std::size_t i = 0; i < eq; ++i) {
        const char c = word[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Words before which `exec` would change what the command means, or not work at all.
bool shell_word(std::string_view word) {
    // The size has to follow the list: too small does not compile, and too large leaves empty
    // entries that would match an empty word.
    static constexpr std::array<std::string_view, 40> WORDS{
        "!",     "{",    "}",     "case",   "do",       "done",    "elif",  "else",  "esac",  "fi",
        "for",   "if",   "in",    "then",   "until",    "while",   ".",     ":",     "break", "continue",
        "eval",  "exec", "exit",  "export", "readonly", "return",  "set",   "shift", "times", "trap",
        "unset", "cd",   "alias", "umask",  "wait",     "command", "local", "read",  "type",  "ulimit"};
    for (const auto w : WORDS)
        if (w == word) return true;
    return false;
}

struct resolver {
    fs::path start;
    std::vector<std::pair<std::string, std::string>> resolved;

    // Joins the word to the start directory and tidies the path as text, without looking at the
    // disk: from /srv/run, ../bin/app gives /srv/bin/app. The pair of old and new word is recorded
    // at each call, repeats included.
    std::string absolute(const std::string& word) {
        std::string path = (start / word).lexically_normal().string();
        resolved.emplace_back(word, path);
        return path;
    }
    // An argument is taken from the start directory only when it names something there.
    bool names_something(const std::string& word) const {
        // A word with a leading dash stays an option even if a file has that name.
        if (word.empty() || word[0] == '/' || word[0] == '-') return false;
        // With an error code, a failed lookup counts as absent instead of throwing.
        std::error_code error;
        return fs::exists(start / word, error);
    }
};

// A word as the half-open range begin to end in the text. It stops being plain once it holds
// something the shell would interpret, and is then not replaced.
struct shell_word_token {
    std::size_t begin = 0, end = 0;
    bool plain = true;
};

}  // namespace

std::string shell_quoted(std::string_view word) {
    if (!word.empty()) {
        bool plain = true;
        // An = is plain elsewhere but quoted here, since an unquoted a=b where a command is
        // expected would be read as an assignment.
        for (const char c : word) plain = plain && plain_char(c) && c != '=';
        if (plain) return std::string(word);
    }
    std::string out = "'";
    for (const char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

namespace {

// A command given without the shell: its words, the program and the words that name files here
// taken from here.
std::optional<server_command> plain_command(std::string_view text, resolver& words_from, server_command out,
                                            std::string& error) {
    auto words = split_words(text, error);
    if (!words) return std::nullopt;
    std::string& program = words->front();
    if (program.find('/') != std::string::npos && program[0] != '/') program = words_from.absolute(program);
    for (std::size_t i = 1; i < words->size(); ++i)
        if (words_from.names_something((*words)[i])) (*words)[i] = words_from.absolute((*words)[i]);
    out.argv = std::move(*words);
    out.program = out.argv.front();
    out.resolved = std::move(words_from.resolved);
    return out;
}

// The shell's text looked through for its plain words, its operators and its first command, and
// handed on with those words replaced (see make_server_command).
struct shell_reader {
    std::string_view text;
    resolver& words_from;
    std::string result = {};
    std::size_t copied = 0;
    bool command_position = true, redirect_target = false, compound = false, moved = false;
    bool own_path = false;    // the command sets its own PATH: where its program is, is its own
    bool not_a_path = false;  // the word after >& (a descriptor) or << (a here-document's end)
    std::optional<std::size_t> command_at = {}, command_out_at = {};  // in the text, and in the result
    std::string program = {};
    bool any_word = false;

    void take_word(const shell_word_token& w) {
        any_word = true;
        const std::string word(text.substr(w.begin, w.end - w.begin));
        // A digit run just before a redirection is the descriptor it redirects.
        if (w.plain && w.end < text.size() && (text[w.end] == '<' || text[w.end] == '>') &&
            word.find_first_not_of("0123456789") == std::string::npos)
            return;
        std::optional<std::string> replacement;
        if (not_a_path) {
            not_a_path = false;
        } else if (redirect_target) {
            redirect_target = false;
            if (w.plain && !moved && word[0] != '/') replacement = words_from.absolute(word);
        } else if (command_position && w.plain && assignment(word)) {
            // VAR=value before the command: the command comes next, perhaps from another PATH.
            if (word.starts_with("PATH=")) own_path = true;
        } else if (command_position) {
            command_position = false;
            if (!command_at) {
                command_at = w.begin;
                command_out_at = result.size() + (w.begin - copied);
                program = w.plain ? word : std::string();
            } else {
                compound = true;
            }
            if (word == "cd")
                moved = true;  // from here on, relative words are the user's own
            else if (w.plain && !moved && word.find('/') != std::string::npos && word[0] != '/')
                replacement = words_from.absolute(word);
        } else if (w.plain && !moved && words_from.names_something(word)) {
            replacement = words_from.absolute(word);
        }
        if (replacement) {
            result += text.substr(copied, w.begin - copied);
            result += shell_quoted(*replacement);
            copied = w.end;
            if (command_at && *command_at == w.begin) program = *replacement;
        }
    }

    // An operator or a run of them (a redirection, a list, a pipe, a subshell's parenthesis).
    void take_operator(std::string_view op) {
        if (op.find_first_of("<>") != std::string_view::npos) {
            // A redirection: its target follows, unless it duplicates a descriptor (>&2).
            if (op.back() == '&' || op.find("<<") != std::string_view::npos)
                not_a_path = true;
            else
                redirect_target = true;
            if (op.find_first_of(";|\n()") != std::string_view::npos ||
                op.find("&&") != std::string_view::npos)
                compound = true;
        } else {
            compound = true;
            command_position = true;
        }
    }
};

// The word that starts at `i`, with `i` moved past it; nullopt (and `error`) for a quote or an
// expansion not closed.
std::optional<shell_word_token> read_shell_word(std::string_view text, std::size_t& i, std::string& error) {
    shell_word_token w;
    w.begin = i;
    while (i < text.size()) {
        const char d = text[i];
        if (d == ' ' || d == '\t' || d == '\n' || operator_char(d)) break;
        if (d == '\\') {
            w.plain = false;
            i += 2;
            continue;
        }
        if (d == '\'') {
            w.plain = false;
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                error = "a single quote is not closed";
                return std::nullopt;
            }
            i = close + 1;
            continue;
        }
        if (d == '"' || d == '`') {
            w.plain = false;
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != d) j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size()) {
                error = d == '"' ? "a double quote is not closed" : "a backquote is not closed";
                return std::nullopt;
            }
            i = j + 1;
            continue;
        }
        if (d == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) {
            // $(command) or ${variable}, up to its matching end.
            w.plain = false;
            const char open = text[i + 1], close = open == '(' ? ')' : '}';
            int depth = 0;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] == open) ++depth;
                if (text[j] == close && --depth == 0) break;
            }
            if (j >= text.size()) {
                error = open == '(' ? "a $( is not closed" : "a ${ is not closed";
                return std::nullopt;
            }
            i = j + 1;
            continue;
        }
        if (!plain_char(d)) w.plain = false;
        ++i;
    }
    w.end = std::min(i, text.size());
    return w;
}

}  // namespace

std::optional<server_command> make_server_command(std::string_view text, bool shell,
                                                  const std::string& start_dir, std::string& error) {
    resolver words_from{start_dir, {}};
    server_command out;
    out.start_dir = start_dir;
    if (!shell) return plain_command(text, words_from, std::move(out), error);
    // The shell reads the text itself; it is only looked through for its plain words, its
    // operators and its first command, and handed on with those words replaced.
    shell_reader reader{text, words_from};
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '#') {  // a comment, to the end of its line
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '\n' || operator_char(c)) {
            std::size_t end = i;
            while (end < text.size() && (operator_char(text[end]) || text[end] == '\n')) ++end;
            reader.take_operator(text.substr(i, end - i));
            i = end;
            continue;
        }
        const auto w = read_shell_word(text, i, error);
        if (!w) return std::nullopt;
        reader.take_word(*w);
    }
    std::string& result = reader.result;
    if (!reader.any_word) {
        error = "the command is empty";
        return std::nullopt;
    }
    result += text.substr(reader.copied);
    out.shell = true;
    // A simple command becomes the shell's own process: the server is what loadrun watches.
    if (!reader.compound && reader.command_out_at && !reader.program.empty() && !shell_word(reader.program)) {
        result.insert(*reader.command_out_at, "exec ");
        out.exec = true;
        if (!reader.own_path) out.program = reader.program;
    }
    out.changes_dir = reader.moved;
    out.argv = {"/bin/sh", "-c", result};
    out.resolved = std::move(words_from.resolved);
    return out;
}

std::string start_problem(const server_command& command) {
    std::string program;
    if (!command.shell)
        program = command.argv.front();
    else if (command.exec)
        program = command.program;
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) {
        if (::access(program.c_str(), X_OK) == 0) return {};
        return "cannot start " + program + ": " + std::strerror(errno);
    }
    if (on_path(program)) return {};
    // A program beside the user is not found on PATH without its ./ (as in a shell).
    std::error_code error;
    const fs::path beside = fs::path(command.start_dir) / program;
    if (!command.start_dir.empty() && fs::is_regular_file(beside, error) &&
        ::access(beside.c_str(), X_OK) == 0)
        return "cannot start " + program + ": no such program on PATH (did you mean ./" + program + "?)";
    return "cannot start " + program + ": no such program on PATH";
}

}  // namespace loadrun
