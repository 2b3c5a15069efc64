// Text that loadrun did not write itself (a server's output, its processes' command lines and
// thread names, every string of a saved report) made fit for where it is shown: valid UTF-8 for
// every file, and on a terminal no byte that a terminal obeys rather than shows.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace loadrun {

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD,
// one for each longest broken piece, as a browser or a JSON writer replaces them.
std::string valid_utf8(std::string_view text);

// `text` whole when it holds at most `most` bytes; else its start, cut where a UTF-8 character
// begins, and a note of how long it was, in at most `most` bytes together (`most` at least 64):
// "GET /aaaa… (cut from 4,000,000 bytes)". A cut text is left as it is when cut again.
std::string cut_text(std::string_view text, std::size_t most);

// `text` as valid UTF-8 in which every control character but the line break is written out
// visibly: "\x1b", "\r", "\t", "\x00", "\x7f", C1 controls as "\u009b", and the marks that
// reorder or hide text (bidirectional overrides and isolates, line and paragraph separators)
// as "\u202e". A terminal shown this text sets no title, clears nothing, overwrites no line and
// reaches no clipboard.
std::string terminal_safe(std::string_view text);

// The same, for one line: line breaks written out as "\n" too.
std::string one_line_safe(std::string_view text);

// Words for a plot's title, key or label: on one line (line breaks and tabs as blanks), written
// out as for a terminal, and without the "]]>" that an SVG's text may not hold.
std::string plot_words(std::string_view text);

// Writes `text` to `to` whole, made terminal-safe: loadrun's messages go out through this (the
// text report is made safe by its exporter). False when the stream took less than all of it.
bool write_shown(std::FILE* to, std::string_view text);

// "loadrun: MESSAGE\n" on standard error, made terminal-safe.
void tell(std::string_view message);

}  // namespace loadrun
