// The profile in the report: its lines in the text, `server.profile` in the JSON (written, and
// read back for --from), and the folded stacks of --profile-folded.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "model/profile.hpp"

namespace loadrun {

// The text report's lines, or nothing without --profile: "while its clients waited: 61 % asleep
// in usleep ← nap_between_reads (server.c:23) ← serve (server.c:47)", or why no profile was taken.
std::string profile_text(const server_profile& profile);

// `server.profile`: {available, reason, samples, while_waiting: [{frames: [{function, file,
// line, own}], on_cpu_s, off_cpu_s, share, ...}], whole_run, ...}; null without --profile.
nlohmann::json profile_json(const server_profile& profile);
// The same read back from a saved report: anything not of that shape is left out.
server_profile profile_from_json(const nlohmann::json& server);

}  // namespace loadrun
