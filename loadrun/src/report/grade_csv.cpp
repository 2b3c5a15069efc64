// The grading table in the CSV: rows of kind "grade", their columns after all of today's.
#include "report/grade.hpp"

#include "util/cells.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

std::string number(const std::optional<double>& v) { return v ? format("%.6g", *v) : std::string(); }

}  // namespace

std::string with_grade_rows(const std::string& csv, const grading& graded) {
    std::vector<std::string> names{"label",
                                   "command",
                                   "status",
                                   "ended",
                                   "clients_finished",
                                   "clients",
                                   "store_wall_ratio",
                                   "lookup_wall_ratio",
                                   "cpu_s_per_gb",
                                   "max_rss_mib",
                                   "longest_wait_s",
                                   "hints",
                                   "ran",
                                   "read_from"};
    for (const auto& column : graded.columns) {
        names.push_back("check: " + column);
        names.push_back("value: " + column);
    }
    std::string added;
    for (std::size_t i = 0; i < names.size(); ++i)
        added += "," + (i < 14 ? names[i] : csv_text(names[i]));  // the checks' own texts are quoted
    const std::string blanks(names.size(), ',');
    // Every record of today's gets the new columns, blank; a line break inside quotes is a cell's.
    std::string out;
    out.reserve(csv.size() + blanks.size() * 64);
    bool quoted_cell = false, first = true;
    for (const char c : csv) {
        if (c == '"') quoted_cell = !quoted_cell;
        if (c == '\n' && !quoted_cell) {
            out += first ? added : blanks;
            first = false;
        }
        out += c;
    }
    // The grade rows: today's columns blank but the kind, the run (its label) and the server (its
    // command), then the grade's.
    const std::size_t today = [&] {
        std::size_t commas = 0;
        for (const char c : csv.substr(0, csv.find('\n'))) commas += c == ',' ? 1 : 0;
        return commas;
    }();
    for (const std::size_t s : graded.order) {
        const graded_server& g = graded.servers[s];
        std::string row = "grade,," + csv_text(g.label) + "," + csv_text(g.command);
        row += std::string(today > 3 ? today - 3 : 0, ',');
        std::string hints;
        for (const auto& h : g.hints) hints += (hints.empty() ? "" : " ") + h;
        row += "," + csv_text(g.label) + "," + csv_text(g.command) + "," + std::to_string(g.status) + "," +
               csv_text(g.ended) + "," + std::to_string(g.clients_finished) + "," +
               std::to_string(g.clients) + "," + number(g.store_wall_ratio) + "," +
               number(g.lookup_wall_ratio) + "," + number(g.cpu_s_per_gb) + "," + number(g.max_rss_mib) +
               "," + number(g.longest_wait_s) + "," + csv_text(hints) + "," +
               // Where it ran, only where the servers come from more than one invocation.
               (graded.mixed ? csv_text(g.read ? "read" : "run now") : "") + "," +
               (graded.mixed && g.read ? csv_text(g.read_from) : "");
        for (const auto& column : graded.columns) {
            const check_result* found = nullptr;
            for (const auto& r : g.checks)
                if (r.c.text == column) found = &r;
            row += found == nullptr
                       ? ",,"
                       : std::string(",") + (found->passed ? "held" : "failed") + "," + number(found->value);
        }
        out += row + "\n";
    }
    return out;
}

}  // namespace loadrun
