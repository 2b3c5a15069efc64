// The shares of the activities the server's threads were found in.
#pragma once

#include <optional>
#include <string_view>

#include "model/result.hpp"

namespace loadrun {

// The share of `what` among the activities (every entry of that name, whatever it was on); 0
// when it never came up, nullopt when no activity was measured.
std::optional<double> share_of_activity(const server_activity& activity, std::string_view what);

}  // namespace loadrun
