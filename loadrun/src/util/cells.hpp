// Text in a cell of a table that another program reads: a Markdown table (which a renderer
// turns into HTML) and a CSV file (which a spreadsheet may evaluate). A server command or a
// name read from a saved report must keep its cell, and stay text.
#pragma once

#include <string>
#include <string_view>

namespace loadrun {

// Plain text in a Markdown table cell: "|" no longer splits the row, and "<", ">", "&" and the
// marks that start emphasis, code or links are escaped, so that a renderer shows them as they
// are (an underscore inside a word starts nothing and stays); line breaks become blanks, control characters
// are written out.
std::string markdown_text(std::string_view text);

// A code span in a Markdown table cell: fenced by one backtick more than the longest run inside,
// padded where it starts or ends with a backtick or a blank, its bars escaped (a table splits on
// them even inside code).
std::string markdown_code(std::string_view text);

// A text cell of a CSV row: always quoted, valid UTF-8, and with a "'" before a first "=", "+",
// "-", "@", tab or carriage return, which a spreadsheet would take for the start of a formula.
std::string csv_text(std::string_view text);

}  // namespace loadrun
