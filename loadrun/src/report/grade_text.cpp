// The grading table as text and as Markdown.
#include <algorithm>
#include <string_view>

#include "report/checks_text.hpp"
#include "report/grade.hpp"

#include "figures/figure_list.hpp"

#include "util/cells.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continue a character. ✓
// is the three bytes E2 9C 93, of which just the first counts, so it measures 1. Padding by size()
// would shift the columns after a check's cell.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// The table's cells and headings are cut to this many characters, its notes are not.
constexpr std::size_t MAX_CELL = 30;
constexpr std::size_t GAP = 2;
constexpr std::size_t MIN_LABEL = 16;  // the narrowest the server's column is cut to
const std::string INDENT = "  ";

// The first `n` characters of the text, the last of them "…" where it is longer.
std::string cut_to(const std::string& text, std::size_t n) {
    if (characters(text) <= n) return text;
    std::size_t kept = 0, at = 0;
    while (at < text.size()) {
        const bool starts = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts && kept++ == n - 1) break;
        ++at;
    }
    return text.substr(0, at) + "…";
}

// A heading on two lines where it is long: after the owner of a metric ("lookup." and
// "wall_s < 5") or at a blank, wherever the longer line comes out shortest.
std::vector<std::string> heading_lines(const std::string& heading) {
    constexpr std::size_t ONE_LINE = 8;
    if (characters(heading) <= ONE_LINE) return {heading};
    std::vector<std::string> best{heading};
    std::size_t widest = characters(heading);
    for (std::size_t at = 1; at + 1 < heading.size(); ++at) {
        if (heading[at] != '.' && heading[at] != ' ') continue;
        const std::string first = heading.substr(0, heading[at] == '.' ? at + 1 : at);
        const std::string second = heading.substr(at + 1);
        const std::size_t wider = std::max(characters(first), characters(second));
        if (wider < widest) {
            best = {first, second};
            widest = wider;
        }
    }
    return best;
}

// A line broken at blanks into lines of at most `width` characters, the first after `first` and
// the others after `then`; a word longer than a line is broken where the line ends.
std::string wrapped(const std::string& text, std::size_t width, const std::string& first,
                    const std::string& then) {
    std::string out, line = first;
    std::size_t line_chars = characters(first);
    const std::size_t then_chars = characters(then);
    bool fresh = true;  // nothing after the indent yet
    auto flush = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        line = then;
        line_chars = then_chars;
        fresh = true;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find(' ', at), text.size());
        std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        if (!fresh && line_chars + 1 + characters(word) > width) flush();
        while (line_chars + (fresh ? 0 : 1) + characters(word) > width && width > line_chars + 1) {
            // Too long for any line: as much as fits here, the rest on the next.
            const std::size_t room = width - line_chars - (fresh ? 0 : 1);
            const std::string part = cut_to(word, room + 1);
            const std::string head = part.substr(0, part.size() - std::string_view("…").size());
            line += (fresh ? "" : " ") + head;
            word.erase(0, head.size());
            flush();
        }
        line += (fresh ? "" : " ") + word;
        line_chars += (fresh ? 0 : 1) + characters(word);
        fresh = false;
    }
    if (!fresh) flush();
    return out;
}

std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

// A check's cell: ✓ or ✗ and the value seen; blank where the check was not applied to the server.
std::string check_cell(const graded_server& g, const std::string& column) {
    // A column is matched to a check by its exact text, and the first match gives the cell.
    for (const auto& r : g.checks)
        if (r.c.text == column) return std::string(r.passed ? "✓ " : "✗ ") + check_value_text(r);
    return {};
}

// A date or machine that is empty is left out with its joining word, so the cell can be as short
// as "read" and the source.
std::string ran_cell(const graded_server& g) {
    if (!g.read) return "run now";
    std::string text = "read " + g.read_from;
    if (!g.ran_at.empty()) text += ", ran " + g.ran_at;
    if (!g.machine.empty()) text += " on " + g.machine;
    return text;
}

std::vector<std::string> header(const grading& graded) {
    std::vector<std::string> head{"server", "status", "ended", "clients"};
    head.insert(head.end(), graded.columns.begin(), graded.columns.end());
    for (const figure& f : figures_in(IN_GRADING)) head.push_back(f.grading_heading());
    head.emplace_back("hints");
    if (graded.mixed) head.emplace_back("ran");
    head.emplace_back("command");
    return head;
}

std::vector<std::string> row_of(const grading& graded, const graded_server& g) {
    // The reference is marked where its label stands, in every output that shows the cells.
    std::vector<std::string> row{graded.reference == g.server ? g.label + " (reference)" : g.label,
                                 std::to_string(g.status), g.ended,
                                 format("%d of %d", g.clients_finished, g.clients)};
    for (const auto& column : graded.columns) row.push_back(check_cell(g, column));
    const auto figures = figures_in(IN_GRADING);
    for (std::size_t i = 0; i < figures.size(); ++i)
        row.push_back(i < g.figures.size() && g.figures[i]
                          ? format(figures[i].row->grading_format, *g.figures[i])
                          : std::string("-"));
    row.push_back(g.hints.empty() ? "-" : joined(g.hints, ", "));
    if (graded.mixed) row.push_back(ran_cell(g));
    row.push_back(g.command);
    return row;
}

// A leading '-' in the sort key means descending: "-status" gives ", by status descending". The
// empty key has to return first, because front() needs a character.
std::string order_words(const grading& graded) {
    if (graded.sort.empty()) return "";
    const bool descending = graded.sort.front() == '-';
    return format(", by %s %s", descending ? graded.sort.c_str() + 1 : graded.sort.c_str(),
                  descending ? "descending" : "ascending");
}

}  // namespace

std::string aligned_columns(const std::vector<std::vector<std::string>>& rows, const char* indent) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Rows may differ in length. As c rises by one from 0, a single push_back is always
            // enough to make widths[c] exist.
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], characters(row[c]));
        }
    std::string text;
    for (const auto& row : rows) {
        std::string line = indent;
        // In a column 6 wide, a cell of 4 characters gets 6 - 4 + 2 = 4 blanks. The subtraction
        // cannot wrap below zero, since the first pass made each width the maximum of its column.
        for (std::size_t c = 0; c < row.size(); ++c)
            line += row[c] + std::string(c + 1 < row.size() ? widths[c] - characters(row[c]) + 2 : 0, ' ');
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

std::vector<std::vector<std::string>> grade_table_cells(const grading& graded) {
    std::vector<std::vector<std::string>> rows{header(graded)};
    for (const std::size_t s : graded.order) rows.push_back(row_of(graded, graded.servers[s]));
    return rows;
}

std::string grade_table_note(const grading& graded) {
    std::string text = "status 0 passed, 1 its run failed, 2 not set up, 3 a check did not hold; ";
    // The ratio columns are the store.wall_ratio and lookup.wall_ratio checks': to the baseline,
    // whatever --reference names for the comparison.
    if (!graded.baseline_ran) return text + "no baseline ran, so no ratios";
    text += "ratios to loadcheck, the baseline";
    if (graded.reference && graded.servers[*graded.reference].role != server_role::baseline)
        text += ", not to the reference " + graded.servers[*graded.reference].label;
    return text;
}

grade_glance grade_glance_of(const grading& graded) {
    grade_glance out;
    out.head = {"server", "status"};
    out.first_check = out.head.size();
    out.checks = graded.columns.size();
    out.head.insert(out.head.end(), graded.columns.begin(), graded.columns.end());
    const std::vector<figure> all = figures_in(IN_GRADING);
    for (const figure& f : all)
        if ((f.row->places & IN_GRADING_TABLE) != 0) out.head.push_back(f.grading_heading());
    out.head.emplace_back("hints");
    // One machine for every server read from a report: said once.
    std::string machine;
    bool one_machine = true;
    for (const std::size_t s : graded.order) {
        const graded_server& g = graded.servers[s];
        if (!graded.mixed || !g.read) continue;
        if (machine.empty()) machine = g.machine;
        one_machine = one_machine && !g.machine.empty() && g.machine == machine;
    }
    one_machine = one_machine && !machine.empty();
    if (one_machine) out.common.push_back("every report ran on " + machine);
    for (const std::size_t s : graded.order) {
        const graded_server& g = graded.servers[s];
        glance_row row;
        row.label = g.label;
        row.reference = graded.reference == s;
        row.status = g.status;
        row.cells.push_back({row.reference ? g.label + " (reference)" : g.label, std::nullopt});
        row.cells.push_back({std::to_string(g.status), static_cast<double>(g.status)});
        std::vector<std::string> unmeasured;
        for (const auto& column : graded.columns) {
            const auto r = std::find_if(g.checks.begin(), g.checks.end(),
                                        [&](const check_result& c) { return c.c.text == column; });
            if (r == g.checks.end()) {
                row.cells.push_back({});
                continue;
            }
            if (!r->c.pattern.empty()) {
                row.cells.push_back({r->of_failed_run ? "✗ run failed"
                                     : r->passed      ? "✓ printed"
                                                      : "✗ not printed",
                                     r->passed ? 0.0 : 1.0});
            } else if (r->value) {
                row.cells.push_back({std::string(r->passed ? "✓ " : "✗ ") + check_value_text(*r), r->value});
            } else {
                row.cells.push_back({r->of_failed_run ? "✗ run failed" : "– not measured", std::nullopt});
                unmeasured.push_back(column + " not measured" +
                                     (r->not_measured.empty() ? "" : ": " + r->not_measured));
            }
        }
        std::string others;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::optional<double> v = i < g.figures.size() ? g.figures[i] : std::nullopt;
            if ((all[i].row->places & IN_GRADING_TABLE) != 0) {
                row.cells.push_back({v ? format(all[i].row->grading_format, *v) : std::string("-"), v});
            } else if (v) {
                others += (others.empty() ? "" : ", ") + all[i].grading_heading() + " " +
                          format(all[i].row->grading_format, *v);
            }
        }
        row.cells.push_back({std::to_string(g.hints.size()), static_cast<double>(g.hints.size())});
        std::string where = g.ended + format(", %d of %d clients finished", g.clients_finished, g.clients);
        // Where it ran, only where the servers come from more than one invocation.
        if (graded.mixed && g.read) {
            where += "; read " + g.read_from;
            if (!g.ran_at.empty()) where += ", ran " + g.ran_at;
            if (!one_machine && !g.machine.empty()) where += " on " + g.machine;
        } else if (graded.mixed) {
            where += "; run now";
        }
        row.notes.push_back(where);
        row.notes.push_back("command: " + g.command);
        if (!others.empty()) row.notes.push_back(others);
        if (!g.hints.empty()) row.notes.push_back("hints: " + joined(g.hints, ", "));
        row.notes.insert(row.notes.end(), unmeasured.begin(), unmeasured.end());
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::string render_grade_text(const grading& graded, std::size_t width) {
    if (graded.servers.empty()) return {};
    std::string text = wrapped("grading: each server by itself" + order_words(graded), width, "", "  ") +
                       wrapped(grade_table_note(graded), width, INDENT, INDENT + "  ");
    const grade_glance glance = grade_glance_of(graded);
    // A column: its heading's lines and its cells, each cut to a width that lets any one check
    // column share a line with the server's.
    struct column {
        std::vector<std::string> head;
        std::vector<std::string> cells;
        std::size_t width = 0;
    };
    std::vector<column> columns;
    bool cut = false;
    for (std::size_t c = 0; c < glance.head.size(); ++c) {
        column col;
        for (const auto& line : heading_lines(glance.head[c])) {
            col.head.push_back(cut_to(line, MAX_CELL));
            cut = cut || col.head.back() != line;
        }
        for (const auto& row : glance.rows) col.cells.push_back(cut_to(row.cells[c].text, MAX_CELL));
        for (const auto& t : col.head) col.width = std::max(col.width, characters(t));
        for (const auto& t : col.cells) col.width = std::max(col.width, characters(t));
        columns.push_back(std::move(col));
    }
    // Where every column would fit one line but for a long label (the reference's mark beside
    // it), the labels give way, down to MIN_LABEL characters: each is whole below the table.
    std::size_t all = INDENT.size();
    for (const auto& col : columns) all += col.width + GAP;
    if (all > width && !columns.empty() && columns[0].width > MIN_LABEL &&
        all - (columns[0].width - MIN_LABEL) <= width) {
        column& labels = columns[0];
        labels.width = std::max(MIN_LABEL, labels.width - std::min(labels.width, all - width));
        for (auto& t : labels.cells) t = cut_to(t, labels.width);
    }
    // The first table: the server, its status, the checks that fit and the rest; each further
    // one the server and the checks that fit after those before.
    const std::size_t checks_end = glance.first_check + glance.checks;
    std::vector<std::vector<std::size_t>> tables;
    std::size_t next = glance.first_check;
    do {
        std::vector<std::size_t> lead{0};
        if (tables.empty())
            for (std::size_t c = 1; c < glance.first_check; ++c) lead.push_back(c);
        std::vector<std::size_t> tail;
        if (tables.empty())
            for (std::size_t c = checks_end; c < columns.size(); ++c) tail.push_back(c);
        std::size_t used = INDENT.size();
        for (const auto c : lead) used += columns[c].width + GAP;
        for (const auto c : tail) used += columns[c].width + GAP;
        std::vector<std::size_t> table = lead;
        while (next < checks_end && (table.size() == lead.size() || used + columns[next].width <= width)) {
            used += columns[next].width + GAP;
            table.push_back(next++);
        }
        table.insert(table.end(), tail.begin(), tail.end());
        tables.push_back(std::move(table));
    } while (next < checks_end);
    for (std::size_t t = 0; t < tables.size(); ++t) {
        if (t > 0) text += "\n";
        std::size_t head_lines = 0;
        for (const auto c : tables[t]) head_lines = std::max(head_lines, columns[c].head.size());
        std::vector<std::vector<std::string>> rows;
        for (std::size_t line = 0; line < head_lines; ++line) {
            std::vector<std::string> row;
            for (const auto c : tables[t])
                row.push_back(line < columns[c].head.size() ? columns[c].head[line] : std::string());
            rows.push_back(std::move(row));
        }
        for (std::size_t r = 0; r < glance.rows.size(); ++r) {
            std::vector<std::string> row;
            for (const auto c : tables[t]) row.push_back(columns[c].cells[r]);
            rows.push_back(std::move(row));
        }
        text += aligned_columns(rows, INDENT.c_str());
    }
    std::vector<std::string> below = glance.common;
    if (cut) {
        std::string full;
        for (std::size_t c = glance.first_check; c < checks_end; ++c)
            full += (full.empty() ? "" : "; ") + glance.head[c];
        below.push_back("the checks in full: " + full);
    }
    text += "\n";
    for (const auto& line : below) text += wrapped(line, width, INDENT, INDENT + "  ");
    for (const auto& row : glance.rows) {
        text += wrapped(row.label + ": " + row.notes.front(), width, INDENT, INDENT + "    ");
        for (std::size_t n = 1; n < row.notes.size(); ++n)
            text += wrapped(row.notes[n], width, INDENT + "  ", INDENT + "    ");
    }
    return text;
}

std::string render_grade_checks_text(const grading& graded) {
    // Only entries with the server role count here. One of another role is labelled even when a
    // single server stands beside it.
    std::size_t users = 0;
    for (const auto& g : graded.servers) users += g.role == server_role::server ? 1 : 0;
    std::string text;
    for (const auto& g : graded.servers) {
        if (g.checks.empty()) continue;
        std::string block = render_checks_text(g.checks);
        // Of several servers, each one's checks under its label.
        if (users > 1 || g.role != server_role::server)
            block.insert(std::string_view("checks").size(), " of " + g.label);
        text += block;
    }
    return text;
}

namespace {

// The Markdown's hints cell: each id with the share of the waiting it explains, as the text's
// hints give it, "cpu_bound (87 % of the waiting)"; an id alone where it explains none.
std::string markdown_hints_cell(const graded_server& g) {
    if (g.hints.empty()) return "-";
    std::string text;
    for (std::size_t i = 0; i < g.hints.size(); ++i) {
        text += (i == 0 ? "" : ", ") + g.hints[i];
        if (const auto share = i < g.hint_explains.size() ? g.hint_explains[i] : std::nullopt;
            share && *share > 0)
            text += " (" + percent_text(*share) + " of the waiting)";
    }
    return text;
}

}  // namespace

std::string render_grade_markdown(const grading& graded) {
    if (graded.servers.empty()) return {};
    std::string text = "### grading" + order_words(graded) + "\n\n";
    const auto head = header(graded);
    std::string line = "|", rule = "|";
    for (std::size_t c = 0; c < head.size(); ++c) {
        line += " " + markdown_text(head[c]) + " |";
        // The status and the figures right-aligned.
        const std::size_t figures = 4 + graded.columns.size();
        rule += c == 1 || (c >= figures && c < figures + figures_in(IN_GRADING).size()) ? "---:|" : "---|";
    }
    text += line + "\n" + rule + "\n";
    const std::size_t hints_column = head.size() - (graded.mixed ? 3 : 2);
    for (const std::size_t s : graded.order) {
        auto row = row_of(graded, graded.servers[s]);
        row[hints_column] = markdown_hints_cell(graded.servers[s]);
        line = "|";
        // The command a code span, every other cell plain text.
        for (std::size_t c = 0; c < row.size(); ++c)
            line += " " + (c + 1 == row.size() ? markdown_code(row[c]) : markdown_text(row[c])) + " |";
        text += line + "\n";
    }
    return text + "\n";
}

}  // namespace loadrun
