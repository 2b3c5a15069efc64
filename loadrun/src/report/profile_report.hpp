// The profile in the text report (the JSON's `server.profile` is in the schema).
#pragma once

#include <string>

#include "model/profile.hpp"

namespace loadrun {

// The text report's lines, or nothing without --profile: "while its clients waited: 61 % asleep
// in usleep ← nap_between_reads (server.c:23) ← serve (server.c:47)", or why no profile was taken.
std::string profile_text(const server_profile& profile);

}  // namespace loadrun
