// The grading table in the CSV: rows of kind "grade", their columns after all of the others.
#include "report/grade.hpp"

#include "figures/figure_list.hpp"
#include "util/cells.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

std::string number(const std::optional<double>& v) { return v ? format("%.6g", *v) : std::string(); }

}  // namespace

std::vector<std::string> grade_csv_columns(const grading& graded) {
    std::vector<std::string> names{"label", "command", "status", "ended", "clients_finished", "clients"};
    for (const figure& f : figures_in(IN_GRADING)) names.push_back(f.grading_key());
    names.insert(names.end(), {"hints", "ran", "read_from"});
    for (const auto& column : graded.columns) {
        names.push_back("check: " + column);
        names.push_back("value: " + column);
    }
    return names;
}

void write_grade_rows(csv_writer& out, const grading& graded) {
    const std::vector<figure> figures = figures_in(IN_GRADING);
    std::vector<std::string> keys;
    keys.reserve(figures.size());
    for (const figure& f : figures) keys.push_back(f.grading_key());
    std::vector<std::pair<std::string, std::string>> check_columns;
    for (const auto& column : graded.columns)
        check_columns.emplace_back("check: " + column, "value: " + column);
    // The grade rows: of the run's columns only the kind, the run (its label) and the server (its
    // command), then the grade's.
    for (const std::size_t s : graded.order) {
        const graded_server& g = graded.servers[s];
        std::string hints;
        for (const auto& h : g.hints) hints += (hints.empty() ? "" : " ") + h;
        csv_row row;
        row.set("kind", "grade")
            .set("run", csv_text(g.label))
            .set("server", csv_text(g.command))
            .set("label", csv_text(g.label))
            .set("command", csv_text(g.command))
            .set("status", std::to_string(g.status))
            .set("ended", csv_text(g.ended))
            .set("clients_finished", std::to_string(g.clients_finished))
            .set("clients", std::to_string(g.clients));
        for (std::size_t i = 0; i < figures.size(); ++i)
            row.set(keys[i], number(i < g.figures.size() ? g.figures[i] : std::nullopt));
        row.set("hints", csv_text(hints));
        // Where it ran, only where the servers come from more than one invocation.
        if (graded.mixed) row.set("ran", csv_text(g.read ? "read" : "run now"));
        if (graded.mixed && g.read) row.set("read_from", csv_text(g.read_from));
        for (std::size_t c = 0; c < graded.columns.size(); ++c)
            for (const auto& r : g.checks)
                if (r.c.text == graded.columns[c])
                    row.set(check_columns[c].first, r.passed ? "held" : "failed")
                        .set(check_columns[c].second, number(r.value));
        out.write(row);
    }
}

}  // namespace loadrun
