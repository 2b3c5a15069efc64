#include "util/cells.hpp"

#include <algorithm>
#include <cstring>

#include "util/shown_text.hpp"

namespace loadrun {

namespace {

std::string on_one_line(std::string_view text) {
    std::string blank(text);
    std::replace_if(
        blank.begin(), blank.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return one_line_safe(blank);
}

}  // namespace

std::string markdown_text(std::string_view text) {
    std::string out;
    for (const char c : on_one_line(text)) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (std::strchr("\\|`*[]", c) != nullptr && c != '\0')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

std::string markdown_code(std::string_view text) {
    const std::string line = on_one_line(text);
    if (line.empty()) return {};
    std::size_t longest = 0, run = 0;
    for (const char c : line) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    std::string inside;
    for (const char c : line) inside += c == '|' ? std::string("\\|") : std::string(1, c);
    // A span that starts or ends with a backtick or a blank gets one blank each side, which the
    // renderer takes away again.
    const bool pad = !inside.empty() && (inside.front() == '`' || inside.back() == '`' ||
                                         inside.front() == ' ' || inside.back() == ' ');
    if (pad) inside = " " + inside + " ";
    const std::string fence(longest + 1, '`');
    return fence + inside + fence;
}

std::string csv_text(std::string_view text) {
    // Tabs and line breaks are data inside a quoted cell; every other control character is
    // written out, so that `cat` of the file obeys nothing a saved report or a server put there.
    std::string valid;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find_first_of("\t\r", at), text.size());
        valid += terminal_safe(text.substr(at, end - at));
        if (end < text.size()) valid += text[end];
        at = end + 1;
    }
    std::string out = "\"";
    if (!valid.empty() && std::strchr("=+-@\t\r", valid.front()) != nullptr) out += '\'';
    for (const char c : valid) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace loadrun
