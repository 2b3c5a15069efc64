// Comparisons over rounds: every server of a comparison runs once per round, in an order that
// alternates from round to round, and the figures are medians over the rounds with their range;
// each server is set against the first one round by round.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "run.hpp"

namespace loadrun {

struct compared_server {
    std::string name;  // "server", "baseline", "vs"
    server_spec spec;
};

// The servers of a round in the order they run: the list as given in even rounds, backwards in
// odd ones, so that a drift of the machine favours none of them.
std::vector<std::size_t> round_order(std::size_t servers, int round);

struct round_result {
    int number = 0;                  // 1 .. K
    std::vector<run_result> runs;    // one per server, in the servers' order (not the order run)
    std::vector<std::size_t> order;  // the servers in the order they ran
};

struct comparison {
    std::vector<compared_server> servers;
    int warmup = 0;
    std::vector<round_result> rounds;  // the counted ones
};

struct figure_range {
    double median = 0, min = 0, max = 0;
    int count = 0;
};
std::optional<figure_range> range_of(std::vector<double> values);

// One server's figures for one stream kind. A round in which one of its clients did not finish
// counts for none of them; with several pairs a round's figure is the median of its clients.
struct stream_summary {
    std::optional<figure_range> wall_s, half_s, cpu_s;
    std::optional<figure_range> ratio;  // wall time against the first server, round by round
    bool within_noise = false;          // the ratios lie on both sides of 1
};

struct server_summary {
    std::string name, label;
    int rounds_counted = 0;
    stream_summary store, lookup;
    const stream_summary& of(stream_kind stream) const {
        return stream == stream_kind::store ? store : lookup;
    }
};

std::vector<server_summary> summarize(const comparison& rounds);

std::string render_comparison_text(const comparison& rounds, const std::vector<server_summary>& summary);
std::string render_markdown(const std::vector<server_summary>& summary, int rounds);
nlohmann::json comparison_json(const comparison& rounds, const std::vector<server_summary>& summary);
// 0 when every client of every counted round finished and no server failed; 1 otherwise; 2 when
// a server could not be set up in any round.
int exit_status_of(const comparison& rounds);

// The wall time of every round per server and stream kind as points beside a box of their range.
std::string render_rounds_plot(const comparison& rounds, const std::vector<server_summary>& summary,
                               const std::string& png, const std::string& work_dir);

}  // namespace loadrun
