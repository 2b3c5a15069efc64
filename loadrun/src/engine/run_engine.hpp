// The engine of one run, by phase: starting the server and the clients (run_start.cpp),
// watching the clients (run_watch.cpp), ending the server (run_end.cpp) and collecting what
// was measured into the result (run_collect.cpp); run.cpp has its entry point. Private to
// those files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/drain.hpp"
#include "engine/run.hpp"
#include "engine/server_cgroup.hpp"
#include "loadgen/sockdiag.hpp"
#include "measure/activity.hpp"
#include "measure/machine_load.hpp"
#include "measure/profile.hpp"
#include "measure/sampler.hpp"
#include "model/result.hpp"
#include "model/status.hpp"
#include "util/child.hpp"

namespace loadrun {

using loadgen::processes_holding;
using loadgen::socket_inodes_of;
using loadgen::socket_table;
using loadgen::unix_socket;

// Timers and the display are looked at this often.
inline constexpr std::chrono::milliseconds POLL_STEP{100};
// While waiting for the server to listen, or to end.
inline constexpr std::chrono::milliseconds LISTEN_POLL_STEP{10};
// SIGTERM to SIGKILL for a client loadrun stops.
inline constexpr std::chrono::seconds CLIENT_GRACE{1};
// loadcheck ends by itself once its connections closed.
inline constexpr std::chrono::seconds LOADCHECK_REPORT_WAIT{60};
// SIGKILL to the end of the last process it reached.
inline constexpr std::chrono::seconds KILL_WAIT{2};
// Of the server's standard output, for the report.
inline constexpr int STDOUT_LINES_KEPT = 8;
// What a server given with --dir that is gone at the start of a round needs.
inline constexpr const char* EXTERNAL_HINT =
    " (loadrun does not start a server given with --dir: one that ends after a run, as loadcheck does, must "
    "be started again before each round)";

struct watched_client {
    const client_program* program = nullptr;
    std::unique_ptr<child> process;
    client_result result;
    std::string out_partial, err_partial;
    error_log errors;
    std::optional<clock_type::time_point> connected_at, last_line_at;
    std::optional<client_end> stop_as;  // the end loadrun gave it, when loadrun stopped it
    std::optional<clock_type::time_point> term_sent;
    bool reported_end = false;
    std::unique_ptr<connection_sampler> connection;
    // The flood sender's figures: a memfd of its own, so that nothing lands in a server's
    // directory and no sender reads another's (or an older run's) figures.
    unique_fd flood_result;
    drain_watch drain;  // what the server made of its last bytes
    // The server's end of the connection once a member of the server was found holding it, and
    // when to look for its holder again while nobody holds it yet (not accepted).
    std::uint32_t held_peer = 0;
    clock_type::time_point next_holder_look{};

    bool done() const { return !process->running() && process->out_fd() < 0 && process->err_fd() < 0; }
};

class run_engine {
  public:
    run_engine(std::string name, const server_setup& server, std::string dir, const run_options& options,
               run_control& control, run_observer& observer);

    run_result run();

  private:
    std::string path_in_dir(const char* file) const { return result_.dir + "/" + file; }

    void start_server();

    // Reaps whatever has ended and hands each end to its owner.
    // Hands an end that wait4 reported to its owner. Every end is recorded, so that nothing
    // signals a process group whose last member is gone (its id may be another's by then).
    void record_end(pid_t pid, int status, const rusage& usage, clock_type::time_point now);
    // Reads what the kernel keeps of an ended process of the server until it is reaped (its calls
    // to its end), given each one before wait4 reaps it.
    void read_before_reap(pid_t pid);
    // Whether an end that wait4 reports for `pid` is the server's, as record_end books it:
    // neither the profiler's nor a client's.
    bool reaped_of_server(pid_t pid) const;

    void reap();

    // Waits for a signal, or for `timeout`, then reaps what has ended.
    void wait_and_reap(std::chrono::milliseconds timeout);

    // The kernel's table of Unix sockets as the server sees it: loadrun's network namespace, and
    // each other one a process of the server is in (a server in bwrap --unshare-net listens in
    // its own, where loadrun's table does not show its sockets).
    std::optional<socket_table> read_sockets(std::string& error) const;

    std::string listen_problem(const char* file, const socket_table* table) const;

    bool wait_listening();

    // A server given with --dir that listened at the start but was gone before any client got
    // past connecting (one that ends after a run, as loadcheck does, found on its way out: the
    // clients could not connect, or their connections were reset at once) could not be set up,
    // just as one found gone.
    void vanished_before_connecting();

    // The member of the tree that holds the listening store socket: in the background, the
    // process that serves, whose end is the server's. Each socket file must be listened on by a
    // process of the server: otherwise, what is wrong in words (the run is not set up).
    std::string find_listener(const socket_table& table);

    // How the process that served ended, once it has, when it is not the first process: the
    // listener's end, or the end of the last member that outlived it.
    struct served_ending {
        pid_t pid = 0;
        std::string command;
        int wait_status = 0;
        clock_type::time_point at;
    };
    std::optional<served_ending> served_end() const;

    // A server whose first process exited with status 0 while a descendant goes on has gone to
    // the background, as a daemon does: it is served like any other.
    bool went_background();

    // Whether `pid` is a process of the server: in its cgroup, or of its tree.
    bool of_server(pid_t pid) const;

    // Whatever of the server still runs once it has ended or been stopped (in its cgroup, or
    // seen in its tree): noted as killed at the end, then killed. Members loadrun may not signal
    // are left to collect_members.
    void kill_what_is_left();

    // Whether anything of the server is still running: its first process, or a descendant.
    bool server_alive();

    // The tree once per interval, however often it is asked about: a wait for a server in the
    // background must not pile up samples.
    void sample_tree(clock_type::time_point now);

    double seconds_since_clients(clock_type::time_point now) const;

    // Every interval: the server's tree, and each client's connection.
    void sample(clock_type::time_point now);

    // Whether the server's end of the client's connection is held by a process of the server, once
    // it is held by any: a connection accepted by another program (handed the listener) is read by
    // that program, not by the server.
    void check_connection_holder(watched_client& client, clock_type::time_point now);

    // Each client's connection as the sample at `t` just found it, for the activity and perf's
    // gate: none for a client that has ended or is not connected.
    std::vector<connection_view> connections_at(double t) const;

    // Whether the server still reads what a client that has ended left unread.
    bool draining() const;

    void start_clients();

    // --profile: perf on the server's tree from its start (or the line that says why not), on
    // while a client waits, stopped once the server has ended, weighed at collection.
    void start_profiler();
    void profiler_ready();
    void stop_profiler();
    void collect_profile();

    void take_line(std::size_t index, std::string_view text, clock_type::time_point now);

    // Reads what a client wrote; closes the descriptor at its end.
    void read_output(std::size_t index, bool error_stream, clock_type::time_point now);

    void stop_client(watched_client& client, client_end end, std::string diagnosis);

    std::string connection_diagnosis(const watched_client& client) const;

    // How full the listening socket's backlog is, for a client that waits in connect.
    std::string backlog_phrase(const client_program& program) const;

    void check_timers(clock_type::time_point now);

    void watch_clients();

    void finish_client(watched_client& client);

    // Whether every client got as far as connecting: a loadcheck still waiting for a client that
    // never came would wait for ever.
    bool every_client_connected() const;

    // Waits until the server ends by itself, `limit` at most, or the invocation is stopped.
    void wait_for_server(std::chrono::milliseconds limit);

    // The server has `grace` to end by itself once the last client has ended (loadcheck longer,
    // since it reports at its end); then SIGTERM, and SIGKILL if it is still there after
    // server_grace. What it did is said in the report.
    void end_server();

    // The server's process group, and every process of its tree that left the group (a daemon
    // makes a session of its own). A member that may not be signalled (another user's) is noted.
    void signal_server(int signal);

    // Whether every process of the server still alive is one that loadrun may not signal.
    bool only_unsignallable_left() const;

    void look_at_drains(clock_type::time_point now);

    // While the server still holds bytes of a client that has ended and keeps reading them
    // (no progress for the stall timeout is a stall), or until the invocation is stopped.
    void wait_for_drains();

    void settle_drains();

    void stop_everything();

    void collect_clients();

    void collect_server();

    // The tree's members that died by a signal nobody sends to stop a server, and those loadrun
    // could not signal that are still there.
    void collect_members();

    const server_setup& server_;
    const run_options& options_;
    run_control& control_;
    run_observer& observer_;
    run_result result_;
    std::unique_ptr<server_cgroup> cgroup_;  // none where none could be made
    std::unique_ptr<child> server_process_;
    output_file server_stdout_, server_stderr_;  // read back through loadrun's own descriptors
    clock_type::time_point server_started_, server_ended_at_;
    bool server_ended_during_run_ = false;
    bool stopped_server_ = false;
    std::optional<clock_type::time_point> last_client_end_;
    std::optional<clock_type::time_point> clients_started_;
    clock_type::time_point next_sample_{};
    std::unique_ptr<process_tree> tree_;
    activity_sampler activity_;
    machine_load_sampler machine_load_;
    std::vector<watched_client> clients_;
    clock_type::time_point next_tree_sample_{};
    pid_t listener_pid_ = 0;  // the member that listened on the store socket
    std::string listener_command_;
    std::string foreign_connection_;  // a connection held outside the server, in words
    std::set<pid_t> unsignallable_;   // members whose kill() said EPERM
    std::unique_ptr<perf_recorder> profiler_;
    std::string profile_refused_;  // why there is no profile, when --profile found none possible
};

}  // namespace loadrun
