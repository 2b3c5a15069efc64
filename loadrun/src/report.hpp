// Readers of the runs' results: the short report on standard output, the JSON document, the
// CSV of status lines and the plot. None of them measures anything itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace loadrun {

// The runs of one invocation: the user's server (or loadcheck alone), and the baseline against
// loadcheck when it was asked for.
struct invocation {
    run_result main;
    std::optional<run_result> baseline;
    int status = 0;
    // loadrun's own CPU time over the invocation, without its children's.
    double harness_user_s = 0;
    double harness_sys_s = 0;
};

// 0 when every client of every run finished and nothing failed, 1 when something did not, 2
// when a server could not be set up.
int exit_status_of(const invocation& runs);

std::string render_text(const invocation& runs);
nlohmann::json render_json(const invocation& runs);
nlohmann::json client_json(const client_result& client);
nlohmann::json run_json(const run_result& run);

// One row per status line of every client of every run.
std::string render_csv(const std::vector<const run_result*>& runs);

// Percent reached over time for every client, drawn by gnuplot into `png`. The first run is
// drawn solid, the others dashed. Returns an error text, empty on success.
std::string render_plot(const std::vector<const run_result*>& runs, const std::string& png,
                        const std::string& work_dir);

}  // namespace loadrun
