// The result of a run as one plain structure: what the report, the JSON, the CSV and the plot
// read. Nothing downstream measures anything again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace loadrun {

enum class stream_kind { store, lookup };

// How a client's run ended; the names are the report's and the JSON's.
enum class client_end {
    finished,         // status 0 and every status line
    server_closed,    // SIGPIPE, or status 1 after a broken pipe or a reset connection
    stalled,          // no status line for the stall timeout while it lived; stopped by loadrun
    never_connected,  // no connection within the connect timeout; stopped by loadrun
    failed,           // any other end
    stopped,          // loadrun ended it: --timeout, SIGINT or SIGTERM
};
const char* end_name(client_end end);

struct status_line {
    double at_s = 0;  // since the client started
    std::string text;
};

struct client_result {
    std::string program;  // storeload, fetchload
    stream_kind stream = stream_kind::store;
    int pair = 1;  // 1 .. pairs
    client_end end = client_end::failed;
    bool exited = false;
    int exit_status = 0;
    int signal = 0;
    double wall_s = 0;
    double user_s = 0;
    double sys_s = 0;
    long max_rss_kb = 0;
    int connect_failures = 0;
    std::vector<status_line> lines;
    std::optional<double> connect_s, half_s, finish_s;
    std::string diagnosis;  // one or two sentences, for every end but finished
    std::string stderr_text;
};

enum class server_kind { loadcheck, command, external };

struct server_result {
    server_kind kind = server_kind::loadcheck;
    std::string command;  // as given (or loadcheck's command line)
    std::string dir;
    // running: still up at the end (then stopped by loadrun); exited; killed: ended by a signal;
    // external: a server loadrun did not start.
    std::string end = "running";
    bool exited = false;
    int exit_status = 0;
    int signal = 0;
    std::optional<double> ended_s;  // since the run started, when it ended by itself
    bool ended_during_run = false;  // before every client had ended
    std::string stderr_tail;
};

struct run_result {
    std::string name;   // "server", "baseline", "vs", "loadcheck"
    int round = 1;      // which round of a comparison, from 1
    std::string label;  // what the report calls it: the command, or "loadcheck"
    std::string dir;
    bool set_up = false;  // the server listened and the clients ran
    std::string setup_error;
    server_result server;
    std::vector<client_result> clients;
    std::optional<nlohmann::json> loadcheck;  // loadcheck's own JSON report, when it was the server
    std::string loadcheck_text;               // and its text report
    bool stopped = false;                     // --timeout, SIGINT or SIGTERM cut it short
    double setup_s = 0;                       // from the server's start until both sockets listened
    double run_s = 0;                         // the whole run, set-up and teardown included

    bool clients_finished() const;
    // Whether this run passes: every client finished, the server did not fail, and loadcheck
    // (when it was the server) found nothing.
    bool passed() const;
};

}  // namespace loadrun
