// The grading table, first in every output: a row per server with its label, status, how it
// ended, its clients, each check with its value, its ratios to loadcheck, CPU per GB, peak memory,
// longest wait, hints, where its runs come from and its command. Every figure is the grading's
// (figures/grading.hpp), formatted here only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures/grading.hpp"
#include "report/report.hpp"
#include "util/text_sink.hpp"

namespace loadrun {

// The table's cells as the text shows them, its header first, its rows in its order.
std::vector<std::vector<std::string>> grade_table_cells(const grading& graded);

// What the table's heading says of its statuses and ratio columns, for the text and the page.
std::string grade_table_note(const grading& graded);

// The grading at a glance, as the text and the page show it: per server its label, its status,
// each check's mark and value in short form ("✓ 0.41 s", "✗ 2205 MiB (run failed)", "✗ run
// failed", "– not measured"), the figures the figure list puts in this table (IN_GRADING_TABLE)
// and the number of its hints. What does not fit a row is said below the table, by server: how it
// ended, where and when it ran, its command, its other grading figures, its hint ids and why a
// check was not measured; where every server ran on one machine, that machine once.
struct glance_cell {
    std::string text;
    std::optional<double> key;  // what the column sorts by on the page; none: after those with one
};
struct glance_row {
    std::string label;  // in full
    bool reference = false;
    int status = 0;
    std::vector<glance_cell> cells;  // a cell per column of the head
    std::vector<std::string> notes;  // its lines below the table, without the label
};
struct grade_glance {
    std::vector<std::string> head;
    std::size_t first_check = 0, checks = 0;  // the check columns of the head
    std::vector<glance_row> rows;             // in the table's order, the reference first
    std::vector<std::string> common;          // said once of every server
};
grade_glance grade_glance_of(const grading& graded);

// The table as text, under its heading, in lines of at most `width` display columns (code points;
// 80 or more, so that a label and a check, each cut to 30, share a line with the short columns):
// check columns that do not fit move to a further table, keyed by server again; the notes below
// are wrapped. Empty when there is no server.
std::string render_grade_text(const grading& graded, std::size_t width = 132);

// The checks of every server that has any, "checks: 1 of 2 held" and a line per check as the
// report has always given them; of several servers, each under its label ("checks of alice: ...").
std::string render_grade_checks_text(const grading& graded);

// The same as Markdown, under "### grading".
std::string render_grade_markdown(const grading& graded);

// The grade's columns of the CSV, after every column of the runs' so that those keep their places,
// and a row of kind "grade" per server, in the table's order.
std::vector<std::string> grade_csv_columns(const grading& graded);
void write_grade_rows(csv_writer& out, const grading& graded);

// The rows of the table, in its order: [{label, command, status, ended, clients, ...}].
nlohmann::json grading_json(const grading& graded);

// Every server's checks in one list, as the report's "checks" has them; of several servers, each
// with its "server".
nlohmann::json grade_checks_json(const grading& graded);

// Each server's status and checks, added to its entry of the JSON's summary (same order).
void add_grades_to_summary(nlohmann::json& summary, const grading& graded);

// Rows of cells as columns, each as wide as its widest cell (counted in characters, not bytes, so
// that ✓ and ✗ take one), two blanks between them, every line after `indent`.
std::string aligned_columns(const std::vector<std::vector<std::string>>& rows, const char* indent);

}  // namespace loadrun
