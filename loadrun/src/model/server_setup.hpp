// The server of a run as the invocation gives it: loadcheck, the user's command made ready to
// start, or a server already running in a directory.
#pragma once

#include <string>
#include <vector>

#include "model/result.hpp"

namespace loadrun {

struct server_setup {
    server_kind kind = server_kind::loadcheck;
    std::vector<std::string> argv;      // command: what is started (/bin/sh -c TEXT, or the words)
    std::string command;                // as the user wrote it, for the report
    std::string dir;                    // external: where it listens
    std::vector<std::string> resolved;  // "server.py is /home/u/srv/server.py", for the report
    std::string listen_hint;            // said when it never listens in the run directory
};

}  // namespace loadrun
