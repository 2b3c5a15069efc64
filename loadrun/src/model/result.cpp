/*
 * Derives a run's verdict and its byte total from the stored fields alone.
 */
#include "model/result.hpp"

#include <algorithm>

namespace loadrun {

bool run_result::clients_finished() const {
    // all_of is true for an empty list, so a run without clients needs its own check.
    return set_up && !clients.empty() && std::all_of(clients.begin(), clients.end(), [](const auto& c) {
               return c.end == client_end::finished;
           });
}

bool run_result::passed() const {
    if (!clients_finished()) return false;
    // A client's last write returned, but the server never read it all.
    for (const auto& c : clients)
        if (c.unread_at_end_bytes > 0) return false;
    // A loadcheck still running when stopped gave no verdict, so the run does not pass.
    if (server.kind == server_kind::loadcheck) return server.loadcheck_passed();
    return !server.failed;
}

std::uint64_t run_result::bytes_received() const {
    std::uint64_t bytes = 0;
    // A client whose count is unknown adds 0.
    for (const auto& c : clients) bytes += c.bytes_sent.value_or(0);
    return bytes;
}

}  // namespace loadrun
