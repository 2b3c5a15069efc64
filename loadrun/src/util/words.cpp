#include "util/words.hpp"

#include <algorithm>
#include <filesystem>

namespace loadrun {

std::optional<std::vector<std::string>> split_words(std::string_view text, std::string& error) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (++i == text.size()) {
                error = "a backslash ends the command";
                return std::nullopt;
            }
            word += text[i];
        } else if (c == '\'') {
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                error = "a single quote is not closed";
                return std::nullopt;
            }
            word += text.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == text.size()) {
                    error = "a double quote is not closed";
                    return std::nullopt;
                }
                if (text[i] == '"') break;
                if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
                    ++i;
                word += text[i];
            }
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    if (words.empty()) error = "the command is empty";
    if (words.empty()) return std::nullopt;
    return words;
}

bool is_assignment(std::string_view word) {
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

std::string program_name(std::string_view command) {
    std::string error;
    std::vector<std::string> words;
    if (auto split = split_words(command, error)) {
        words = std::move(*split);
    } else {
        // Shell text that does not split as words: its blanks still separate the first ones.
        for (std::size_t at = 0; at < command.size();) {
            const auto end = std::min(command.find_first_of(" \t\n", at), command.size());
            if (end > at) words.emplace_back(command.substr(at, end - at));
            at = end + 1;
        }
    }
    for (const std::string& word : words) {
        if (is_assignment(word) || word == "exec") continue;
        return std::filesystem::path(word).filename().string();
    }
    return {};
}

}  // namespace loadrun
