// engine/: starting, watching, ending and collecting one run, and the rounds.
//
// One run: a server (loadcheck, the user's command, or one already running in a directory),
// the clients started side by side in its directory, watched line by line until each has ended,
// diagnosed when one does not finish, and everything of the run ended and reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"
#include "model/server_setup.hpp"
#include "util/child.hpp"

namespace loadrun {

// The streams of --flood, made once before any run: each sender maps its stream's memfd.
struct flood_plan {
    int store_fd = -1, lookup_fd = -1;
    std::string write_size;  // empty for loadflood's own default, "batch", or a size in bytes
    double prepare_s = 0;    // making the streams, before the clock started
};

struct run_options {
    std::string bin_dir;  // where storeload, fetchload and loadcheck are
    int pairs = 1;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds stall_timeout{30'000};
    std::chrono::milliseconds server_grace{5'000};  // SIGTERM to SIGKILL
    std::chrono::milliseconds grace{2'000};         // after the last client, before SIGTERM
    std::chrono::milliseconds sample_interval{100};
    bool keep_dir = false;              // the run directory stays: the report names the server's log there
    bool sha256 = false;                // loadcheck --sha256: its SHA-256 of each stream as well
    const flood_plan* flood = nullptr;  // senders of the streams at full speed instead of the clients
    bool profile = false;               // --profile: perf records the server's tree
    // --server-user: the user a server command (not loadcheck) runs as, its run directory theirs.
    std::optional<run_as_user> server_user;
};

// What every run of an invocation shares: SIGINT, SIGTERM and SIGCHLD, read from a signalfd so
// that they are handled in the ordinary flow, and the deadline of --timeout.
class run_control {
  public:
    run_control();
    int signal_fd() const { return signal_fd_.get(); }
    void set_deadline(clock_type::time_point deadline) { deadline_ = deadline; }

    // Reads the pending signals: SIGINT and SIGTERM ask every run to stop; true if a child ended.
    bool take_signals();
    // Why the runs must stop now ("SIGINT", "SIGTERM", "--timeout"), or empty.
    std::string stop_reason(clock_type::time_point now);
    bool stopping() const { return !stop_reason_.empty(); }

  private:
    unique_fd signal_fd_;
    std::optional<clock_type::time_point> deadline_;
    std::string stop_reason_;
};

// Receives what a run does as it happens, for the live display.
class run_observer {
  public:
    virtual ~run_observer() = default;
    virtual void run_started(const std::string& label, const std::vector<client_result>& clients) = 0;
    // The client `index` of the run wrote a status line.
    virtual void status_line(std::size_t index, const client_result& client) = 0;
    virtual void client_ended(std::size_t index, const client_result& client) = 0;
    virtual void tick(clock_type::time_point now) = 0;
    virtual void run_ended() = 0;
};

// Runs the clients against the server in `dir` (made by the caller, empty unless external).
run_result run_once(const std::string& name, const server_setup& server, const std::string& dir,
                    const run_options& options, run_control& control, run_observer& observer);

}  // namespace loadrun
