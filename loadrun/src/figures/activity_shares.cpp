#include "figures/activity_shares.hpp"

namespace loadrun {

std::optional<double> share_of_activity(const server_activity& activity, std::string_view what) {
    if (!activity.measured) return std::nullopt;
    double share = 0;
    for (const auto& s : activity.while_waiting)
        if (s.what == what) share += s.share;
    return share;
}

}  // namespace loadrun
