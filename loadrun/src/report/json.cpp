// The JSON document that --json writes: its runs, hints and checks as the schema has them, and
// the figures set against the baseline.
#include "report/grade.hpp"
#include "report/report.hpp"
#include "report/schema.hpp"

#include "figures/figures.hpp"
#include "figures/hints.hpp"
#include "model/status.hpp"
#include "report/shared.hpp"
#include "util/text.hpp"

namespace loadrun {

std::vector<std::pair<double, int>> percent_curve(const client_result& c) {
    std::vector<std::pair<double, int>> curve;
    for (const auto& line : c.lines)
        if (const auto percent = percent_of(program_of(c.stream), line.text))
            curve.emplace_back(line.at_s, *percent);
    if (c.end == client_end::finished) curve.emplace_back(c.wall_s, 100);
    return curve;
}

std::vector<hint> hints_of(const invocation& runs, const verdict_parts& verdict) {
    return verdict.saved_hints ? *verdict.saved_hints : invocation_hints(runs);
}

void add_run_hints(nlohmann::json& run, const invocation& runs, std::size_t round, std::size_t server) {
    run["server"]["hints"] = hints_json(hints_of_run(runs, round, server));
    run["server"]["hint_rules_version"] = hint_rules_of_run(runs, round, server);
}

nlohmann::json render_json(const invocation& runs, const std::vector<server_summary>& summary,
                           const verdict_parts& verdict) {
    nlohmann::json j;
    if (runs.single()) {
        // One round of one server: the run itself at the top, as it always was.
        const round_result& round = runs.rounds.front();
        j = run_json(round.runs.front());
        add_run_hints(j, runs, 0, 0);
        j["summary"] = summary_json(summary, runs.reference_of());
        if (const auto b = runs.baseline()) {
            const run_result& main = round.runs.front();
            const run_result& baseline = round.runs[*b];
            j["baseline"] = run_json(baseline);
            add_run_hints(j["baseline"], runs, 0, *b);
            nlohmann::json comparison = nlohmann::json::array();
            for (const auto& c : main.clients) {
                const client_result* theirs = counterpart(baseline, c);
                if (theirs == nullptr || !main.set_up || !baseline.set_up) continue;
                nlohmann::json row;
                row["program"] = c.program;
                row["stream"] = stream_name(c.stream);
                row["pair"] = c.pair;
                // A client that did not finish, here or in the baseline, has no figure against it.
                const bool compared = comparable(c, *theirs);
                row["wall_ratio"] = compared ? optional(ratio_of(c.wall_s, theirs->wall_s)) : nullptr;
                row["extra_s"] = compared ? nlohmann::json(c.wall_s - theirs->wall_s) : nullptr;
                nlohmann::json steps = nlohmann::json::array();
                if (compared)
                    for (const auto& step : slowest_steps(c, *theirs, SLOWEST_STEPS_SHOWN))
                        steps.push_back({{"percent", step.percent},
                                         {"seconds", step.seconds},
                                         {"baseline_seconds", step.baseline_seconds}});
                row["slowest_steps"] = steps;
                comparison.push_back(row);
            }
            j["comparison"] = comparison;
        }
        // A flood's ceiling, the server that only reads.
        for (std::size_t s = 1; s < runs.servers.size(); ++s)
            if (runs.servers[s].role == server_role::readonly) {
                j["readonly"] = run_json(round.runs[s]);
                add_run_hints(j["readonly"], runs, 0, s);
            }
    } else {
        j = comparison_json(runs, summary);
    }
    invocation_fields_json(runs, j);
    j["hints"] = hints_json(hints_of(runs, verdict));
    j["hint_rules_version"] = hint_rules_of_run(runs, 0, 0);
    j["checks"] = verdict.checks_json;
    // Each server judged by itself: its status and checks in its summary, and the grading table.
    add_grades_to_summary(j["summary"], verdict.grades);
    j["grading"] = grading_json(verdict.grades);
    // The same table as the text shows it, cell by cell, for the page.
    if (const auto cells = grade_table_cells(verdict.grades); !verdict.grades.servers.empty())
        j["grading_table"] = {{"columns", cells.front()},
                              {"rows", std::vector<std::vector<std::string>>(cells.begin() + 1, cells.end())},
                              {"note", grade_table_note(verdict.grades)}};
    j["result"] = verdict.result.text;
    j["status"] = verdict.result.status;
    j["format"] = REPORT_FORMAT;
    j["version"] = REPORT_VERSION;
    return j;
}

json_document render_json_document(const invocation& runs, const std::vector<server_summary>& summary,
                                   const verdict_parts& verdict) {
    json_document document;
    const lists_left_out leaving(document.lists);
    document.tree = render_json(runs, summary, verdict);
    return document;
}

}  // namespace loadrun
