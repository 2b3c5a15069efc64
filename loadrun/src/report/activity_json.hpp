// The activity of the server's threads in the JSON document, written and read back.
#pragma once

#include <nlohmann/json.hpp>

#include "model/result.hpp"

namespace loadrun {

// `activity_while_waiting`: [{what, on?, share, thread_samples}], largest first.
nlohmann::json activity_while_waiting_json(const server_activity& activity);
// The figures besides: samples, context switches (also per MB received), the busiest thread.
nlohmann::json activity_json(const run_result& run);
// The activity of a saved report's server object (its activity_while_waiting and activity), as
// activity_json and activity_while_waiting_json wrote them; not measured when they are absent or
// not of that shape.
server_activity activity_from_json(const nlohmann::json& server);

}  // namespace loadrun
