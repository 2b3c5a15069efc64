/*
 * Works out the order in which a round runs its servers and, by scanning their roles and groups,
 * which one the ratios are taken against.
 */
#include "model/invocation.hpp"

#include <algorithm>

namespace loadrun {

std::vector<std::size_t> round_order(std::size_t servers, int round) {
    std::vector<std::size_t> order(servers);
    for (std::size_t i = 0; i < servers; ++i) order[i] = i;
    // Of three servers, round 1 gives 0, 1, 2 and round 2 gives 2, 1, 0.
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    return order;
}

std::optional<std::size_t> invocation::baseline() const {
    for (std::size_t s = 0; s < servers.size(); ++s)
        if (servers[s].role == server_role::baseline) return s;
    return std::nullopt;
}

std::optional<std::size_t> invocation::baseline_of(std::size_t s) const {
    for (std::size_t b = 0; b < servers.size(); ++b)
        if (servers[b].role == server_role::baseline && servers[b].group == servers[s].group) return b;
    return std::nullopt;
}

std::size_t invocation::reference_of() const {
    // An index past the end falls through to the default; with no servers the result is 0, which
    // indexes nothing.
    if (reference && *reference < servers.size()) return *reference;
    return baseline().value_or(0);
}

bool invocation::single() const {
    if (runs != 1 || warmup != 0 || rounds.size() != 1) return false;
    // Starts at 1, so the first server's role is not looked at.
    for (std::size_t s = 1; s < servers.size(); ++s)
        if (servers[s].role == server_role::server || servers[s].group != servers[0].group) return false;
    return true;
}

}  // namespace loadrun
