// An invocation of loadrun: the servers it compares, the rounds it ran and the order each round ran
// them in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "model/server_setup.hpp"

namespace loadrun {

// What a server is to the invocation: one of the user's, loadcheck's baseline, or a flood's
// read-only ceiling.
enum class server_role { server, baseline, readonly };

struct compared_server {
    std::string name;  // what every output calls it: its label ("server", "vs", "alice", "good/baseline")
    server_setup setup;
    server_role role = server_role::server;
    // The invocation its runs come from: 0 this one, k the k-th saved report read beside it.
    // Ratios round by round, and the noise they show, are only ever taken within one.
    int group = 0;
    std::string read_from{};  // the saved report it was read from; empty when run now
};

// The servers of a round in the order they run: the list as given in even rounds, backwards in
// odd ones, so that a drift of the machine favours none of them.
std::vector<std::size_t> round_order(std::size_t servers, int round);

struct round_result {
    int number = 0;                  // 1 .. K
    std::vector<run_result> runs;    // one per server, in the servers' order (not the order run)
    std::vector<std::size_t> order;  // the servers in the order they ran
};

struct invocation {
    std::vector<compared_server> servers;
    int warmup = 0;
    int runs = 1;                      // counted rounds asked for
    std::vector<round_result> rounds;  // the counted ones that ran
    int warmups_run = 0;
    std::string stop_reason;  // SIGINT, SIGTERM, --timeout: the invocation was cut short
    bool flood = false;
    bool flood_stopped = false;  // stopped while the flood's streams were made: nothing was sent
    // loadrun's own CPU time over the invocation, without its children's.
    double harness_user_s = 0, harness_sys_s = 0;

    // What every ratio of the comparison is taken against (--reference): a server's index, or
    // none for the default, the baseline where one ran, else the first server.
    std::optional<std::size_t> reference;

    // The index of loadcheck's baseline among the servers, if there is one.
    std::optional<std::size_t> baseline() const;
    // The baseline that ran in the same invocation as server `s` (in the same saved report).
    std::optional<std::size_t> baseline_of(std::size_t s) const;
    // The server the ratios are taken against.
    std::size_t reference_of() const;
    // One round of one server (with the baseline, and a flood's read-only ceiling, beside it) and
    // no warm-up: the report gives every client in detail and the JSON the run itself at the top.
    bool single() const;
};

}  // namespace loadrun
