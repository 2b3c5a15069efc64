// The grading table in the CSV: rows of kind "grade", their columns after all of today's.
#include "report/grade.hpp"

#include <functional>

#include "util/cells.hpp"
#include "util/text.hpp"
#include "util/text_sink.hpp"

namespace loadrun {

namespace {

std::string number(const std::optional<double>& v) { return v ? format("%.6g", *v) : std::string(); }

// The grade's columns: the grade's own, then a check and a value for each check of the table.
std::vector<std::string> grade_column_names(const grading& graded) {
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
    return names;
}

// The CSV as it is written, passed on with the grade's columns after every column of its own:
// named in the header, blank in every other record (a line break inside quotes is a cell's).
class grade_columns final : public text_sink {
  public:
    grade_columns(const grading& graded, text_sink& out) : out_(out) {
        const std::vector<std::string> names = grade_column_names(graded);
        for (std::size_t i = 0; i < names.size(); ++i)
            added_ += "," + (i < 14 ? names[i] : csv_text(names[i]));  // the checks' own texts are quoted
        blanks_ = std::string(names.size(), ',');
    }

    void write(std::string_view csv) override {
        std::string passed;
        passed.reserve(csv.size() + blanks_.size() * 64);
        for (const char c : csv) {
            if (c == '\n') header_done_ = true;
            if (!header_done_ && c == ',') ++header_commas_;
            if (c == '"') quoted_cell_ = !quoted_cell_;
            if (c == '\n' && !quoted_cell_) {
                passed += first_ ? added_ : blanks_;
                first_ = false;
            }
            passed += c;
        }
        out_.write(passed);
    }

    // The columns of the CSV's own header.
    std::size_t header_commas() const { return header_commas_; }

  private:
    text_sink& out_;
    std::string added_, blanks_;
    bool quoted_cell_ = false, first_ = true, header_done_ = false;
    std::size_t header_commas_ = 0;
};

}  // namespace

void write_with_grade_rows(const std::function<void(text_sink&)>& write_csv, const grading& graded,
                           text_sink& out) {
    grade_columns columns(graded, out);
    write_csv(columns);
    // The grade rows: today's columns blank but the kind, the run (its label) and the server (its
    // command), then the grade's.
    const std::size_t today = columns.header_commas();
    sink_buffer text(out);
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
        text += row + "\n";
    }
}

}  // namespace loadrun
