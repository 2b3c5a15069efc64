/*
 * Splits a command text in one pass, growing the current word until an unquoted blank or the end
 * hands it over. Quoted and bare pieces that touch join into one word. On failure the words
 * gathered so far are dropped.
 */
#include "util/words.hpp"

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
        // Set before the quotes are looked at, so that '' alone still yields an empty word.
        in_word = true;
        if (c == '\\') {
            // The increment steps onto the escaped character, which is then taken as it is, even a
            // blank.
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
                // Any other backslash stays: "a\n" gives a, backslash, n.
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

}  // namespace loadrun
