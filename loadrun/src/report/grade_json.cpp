// The grading table in the JSON: the rows in the table's order, and each server's status and
// checks in its entry of the summary. Written for readers of the file; --from grades again from
// the runs and the saved checks, never from these rows.
#include "figures/figure_list.hpp"
#include "report/grade.hpp"
#include "report/schema.hpp"
#include "report/shared.hpp"

namespace loadrun {

nlohmann::json grading_json(const grading& graded) {
    nlohmann::json rows = nlohmann::json::array();
    for (const std::size_t s : graded.order) {
        const graded_server& g = graded.servers[s];
        nlohmann::json row{{"label", g.label},
                           {"command", g.command},
                           {"status", g.status},
                           {"ended", g.ended},
                           {"clients", g.clients},
                           {"clients_finished", g.clients_finished},
                           {"checks", checks_json(g.checks)},
                           {"hints", g.hints},
                           {"reference", graded.reference == s}};
        const auto figures = figures_in(IN_GRADING);
        for (std::size_t i = 0; i < figures.size(); ++i)
            row[figures[i].grading_key()] = optional(i < g.figures.size() ? g.figures[i] : std::nullopt);
        if (graded.mixed) row["ran"] = g.read ? "read" : "run now";
        if (graded.mixed && g.read) {
            row["read_from"] = g.read_from;
            row["ran_at"] = g.ran_at;
            row["machine"] = g.machine;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

nlohmann::json grade_checks_json(const grading& graded) {
    std::size_t users = 0;
    for (const auto& g : graded.servers) users += g.role == server_role::server ? 1 : 0;
    nlohmann::json all = nlohmann::json::array();
    for (const auto& g : graded.servers) {
        nlohmann::json mine = checks_json(g.checks);
        for (auto& c : mine) {
            if (users > 1 || g.role != server_role::server) c["server"] = g.label;
            all.push_back(c);
        }
    }
    return all;
}

void add_grades_to_summary(nlohmann::json& summary, const grading& graded) {
    if (!summary.is_array()) return;
    for (std::size_t s = 0; s < graded.servers.size() && s < summary.size(); ++s) {
        summary[s]["status"] = graded.servers[s].status;
        summary[s]["checks"] = checks_json(graded.servers[s].checks);
    }
}

}  // namespace loadrun
