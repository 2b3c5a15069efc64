// The grading table as text and as Markdown.
#include "report/checks_text.hpp"
#include "report/grade.hpp"

#include "figures/figure_list.hpp"

#include "util/cells.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

// A check's cell: ✓ or ✗ and the value seen; blank where the check was not applied to the server.
std::string check_cell(const graded_server& g, const std::string& column) {
    for (const auto& r : g.checks)
        if (r.c.text == column) return std::string(r.passed ? "✓ " : "✗ ") + check_value_text(r);
    return {};
}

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
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], characters(row[c]));
        }
    std::string text;
    for (const auto& row : rows) {
        std::string line = indent;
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

std::string render_grade_text(const grading& graded) {
    if (graded.servers.empty()) return {};
    std::string text =
        "grading: each server by itself" + order_words(graded) + " (" + grade_table_note(graded) + ")\n";
    return text + aligned_columns(grade_table_cells(graded), "  ");
}

std::string render_grade_checks_text(const grading& graded) {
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
    for (const std::size_t s : graded.order) {
        const auto row = row_of(graded, graded.servers[s]);
        line = "|";
        // The command a code span, every other cell plain text.
        for (std::size_t c = 0; c < row.size(); ++c)
            line += " " + (c + 1 == row.size() ? markdown_code(row[c]) : markdown_text(row[c])) + " |";
        text += line + "\n";
    }
    return text + "\n";
}

}  // namespace loadrun
