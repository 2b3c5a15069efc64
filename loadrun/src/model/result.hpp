// model/: the result types every stage shares (a run's result, the invocation, the server's set-up,
// the clients' program table and status lines, the round order); nothing here measures or derives.
//
// The result of a run as one plain structure: what the report, the JSON, the CSV and the plot
// read. Nothing downstream measures anything again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/hint.hpp"
#include "model/profile.hpp"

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

// A flood sender's figures: the stream as fast as the server took it.
struct flood_figures {
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    double seconds = 0;  // from the start of the first write to the return of the last
    // The same two moments on CLOCK_MONOTONIC, in nanoseconds, so that the spans of several
    // senders compare; unknown in reports of senders that did not give them.
    std::optional<std::int64_t> first_start_ns, last_return_ns;
};

// One sample of the server's whole process tree.
struct resource_sample {
    double t_s = 0;    // since the run's start
    double cpu_s = 0;  // user and system so far, the tree's reaped processes included
    // Resident memory of the tree's live processes, a page several of them share counted once, in
    // KiB as the kernel counts it.
    long rss_kb = 0;
    int threads = 0;
    int processes = 0;
    // Page faults the kernel served without I/O so far (a page first touched, a copy on write),
    // the tree's reaped processes included; nullopt in a report saved before they were counted.
    std::optional<std::uint64_t> minor_faults = std::nullopt;
};

// The samples of the server's tree as taken (at least one), with the CPU of the last apart as user
// and system; its peaks and every other figure of them are the figures' (server_figures_of).
struct server_resources {
    double user_s = 0, sys_s = 0;
    std::vector<resource_sample> samples;
};

// What the server's threads were doing in the samples in which at least one client was blocked
// writing to it (see activity.hpp).
struct activity_share {
    std::string what;        // running, idle, parked, disk, or a system call's name
    std::string on;          // for a read or an accept: the connection, when it is a client's
    int thread_samples = 0;  // its share of them all is the figures' (activity_share_of)
    // Threads that wait this way while no client waits too (a runtime's timer thread or idle
    // workers): not what kept the clients waiting, shown apart.
    bool housekeeping = false;
    // Futex waits on a word that other threads of the process waited on too, while one of its
    // threads ran: an estimate of waiting for a lock that thread held.
    bool contended = false;
};

// Whether a thread found so is left out of the server's busy time: idle waits for input and the
// runtime's housekeeping is the runtime's; neither is the server being slow. One rule for the
// busy shares and for the thread time of the profile.
inline bool left_out_of_busy(std::string_view what, bool housekeeping) {
    return housekeeping || what == "idle";
}

// The version of the rules that classify the threads' samples, saved with the activity: a saved
// report is shown as it was classified, never classified again.
//   1: running, idle, disk or the call (before the version was saved)
//   2: parked, housekeeping and contended futex waits told apart; the calls of /proc/PID/io
//   3: an epoll wait on a set that watches the clients' connections or a listener never housekeeping
//   4: every wait of a Go program's threads and of a thread the runtime named housekeeping; a
//      thread parked while its connection was full never
inline constexpr int ACTIVITY_CLASSIFICATION_VERSION = 4;
// A connection whose client is blocked writing counts as full with at least this share of the most
// bytes ever seen unread at its server's end: a reader that takes 64 KiB at a time leaves less
// than half of what a blocked client had queued.
inline constexpr double PARKED_NEAR_MOST = 0.4;

struct server_activity {
    bool measured = false;
    int classification_version = 0;     // 0: a report saved before versions were
    int samples = 0;                    // samples of the tree's threads
    int waiting_samples = 0;            // of those, the ones in which a client was blocked on the server
    int thread_samples = 0;             // threads classified over the waiting samples
    int unreadable_thread_samples = 0;  // threads whose system call could not be read then
    // The interval the samples were asked to come at (--sample-interval) and the one they kept,
    // the mean between them: reading thousands of threads at a sample can take longer than the
    // interval, which then stretches. With them, the most threads read at one waiting sample and
    // the time a sample took on average. 0 in a report saved before they were.
    double asked_interval_s = 0, kept_interval_s = 0, sample_read_s = 0;
    int most_threads_read = 0;
    std::vector<activity_share> while_waiting;  // largest first; every classified thread-sample in one
    // Context switches of the whole tree over the run.
    bool switches_measured = false;
    std::uint64_t voluntary_switches = 0, involuntary_switches = 0;
    // The CPU time of the busiest thread over the intervals in which clients waited, and of every
    // other thread of the tree together (in cores over those intervals: thread_cores_of).
    double waiting_span_s = 0;
    double busiest_thread_cpu_s = 0, other_threads_cpu_s = 0;
    std::string busiest_thread;  // its name, as the kernel has it
    // The runnable time of the threads found running, over the intervals before those samples:
    // the part spent waiting for a processor rather than on one, and the whole (schedstat, in ns;
    // a saved report holds only their ratio, read back as that part of a whole of 1). The share
    // is the figures' (running_waiting_for_cpu_of): high when the machine, not the server, is
    // short of processors.
    double running_waiting_ns = 0, running_runnable_ns = 0;
    // Samples of the threads while no client waited (one in activity_sampler::QUIET_EVERY), for
    // the housekeeping.
    int quiet_samples = 0;
    // Waiting samples in which a process of the tree held a client's connection with its unread
    // bytes at or near the most seen there (PARKED_NEAR_MOST) while none of its threads ran or read
    // it; the connection most often so, and its unread bytes on average then.
    int parked_samples = 0;
    std::string parked_on;
    double parked_unread_bytes = 0;
    // The tree's read and write system calls and their bytes, as the kernel counts them
    // (/proc/PID/io: read, readv, pread and the writes alike; not recv or send), over the run.
    bool calls_measured = false;
    std::uint64_t read_calls = 0, write_calls = 0, read_bytes = 0, write_bytes = 0;
    // Of the reads, those counted by the time it listened, before any client connected: its
    // start-up's (a runtime's modules, its configuration), none of them of a client's bytes. A
    // tree that reads its connections with recv reads little more after them.
    std::uint64_t listening_read_calls = 0, listening_read_bytes = 0;
};

struct status_line {
    double at_s = 0;  // since the client started
    std::string text;
};

// One sample of a client's connection to the server.
struct connection_sample {
    double t_s = 0;  // since the run's start
    bool connected = false;
    std::uint64_t unread_bytes = 0;  // written by the client, not read yet by the server
    bool blocked_in_write = false;   // its queue to the server is full
};

// A client's connection as sampled: each sample's interval runs from the sample before (connected
// or not), the first one's from when the client started.
struct connection_samples {
    double started_s = 0;  // since the run's start
    std::vector<connection_sample> samples;
    // A sample that could have found it blocked could not read its system call (that needs ptrace
    // access to the client): how long it waited is not known.
    bool wait_unknown = false;
};

// A client's wait as a saved report holds it.
struct saved_wait {
    int samples = 0;          // taken while it was connected
    int blocked_samples = 0;  // of those, the ones that found it blocked in a write
    std::optional<double> waited_s;

    // Sampled, but how long it waited is not known: a sample could not read its system call.
    bool unreadable() const { return samples > 0 && !waited_s; }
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
    long max_rss_kb = 0;  // KiB, from the rusage of wait4
    int connect_failures = 0;
    std::vector<status_line> lines;
    std::optional<double> connect_s, half_s, finish_s;
    std::string diagnosis;  // one or two sentences, for every end but finished
    std::string stderr_text;
    std::optional<std::uint64_t> bytes_sent;  // what it wrote to the server, when known
    // The size of its whole stream, when the client said it before its first status line (see
    // declared_stream_bytes); else its program's.
    std::optional<std::uint64_t> stream_bytes;

    // How far the server fell behind: what the samples of its connection saw, every one as taken
    // (its figures are wait_figures_of's).
    connection_samples sampled;
    // Read back from a saved report, which holds the wait's figures but not every sample they came
    // from (its unread rows are the connected samples' bytes alone): shown as saved.
    std::optional<saved_wait> saved;

    std::optional<flood_figures> flood;  // a flood sender's own figures
    // What the server had not read of this connection when it closed it or was stopped (0 when
    // it read everything): any fails the run.
    std::uint64_t unread_at_end_bytes = 0;
};

enum class server_kind { loadcheck, command, external };

// How the server's run ended; the names are the report's and the JSON's.
enum class server_end_kind {
    running,   // still up when the clients had ended: then stopped by loadrun
    exited,    // by itself, with a status
    killed,    // by a signal nobody sent it, or before loadrun stopped it
    external,  // a server loadrun did not start, and so did not stop
};
const char* end_name(server_end_kind end);

// A process of the server's tree that died by a signal nobody sent (SIGSEGV, SIGABRT, ...).
struct member_crash {
    int pid = 0;
    std::string command;
    int signal = 0;
    double at_s = 0;      // when loadrun saw it end, on the samples' clock (since the clients started)
    bool served = false;  // the process whose end is the server's (said as the server's end)
};

// A process of the server's tree that loadrun could not signal (another user's): left running.
struct member_left {
    int pid = 0;
    std::string command;
    std::string error;  // what kill() said
};

// A process of the server's tree still running once the server had ended (or been stopped), which
// loadrun killed as the run ended.
struct member_killed {
    int pid = 0;
    std::string command;
};

struct server_result {
    server_kind kind = server_kind::loadcheck;
    std::string command;  // as given (or loadcheck's command line)
    std::string dir;
    std::vector<std::string> resolved;  // the words taken from where loadrun was started
    server_end_kind end = server_end_kind::running;
    // Whether loadcheck, as this server, passed the streams: only a status it gave by itself is
    // its verdict on them.
    bool loadcheck_passed() const { return end == server_end_kind::exited && exit_status == 0; }
    bool exited = false;
    int exit_status = 0;
    int signal = 0;
    std::optional<double> ended_s;              // since the run started, when it ended by itself
    bool ended_during_run = false;              // before every client had ended
    std::optional<double> after_last_client_s;  // when it ended by itself after the clients
    // How a server that loadrun stopped answered SIGTERM: "exited with status N", "was killed by
    // signal 15 (SIGTERM)", or "needed SIGKILL"; empty when it was not stopped.
    std::string answer_to_term;
    bool needed_kill = false;
    bool went_background = false;  // its first process exited while a descendant went on
    bool failed = false;           // died by a signal loadrun did not send, or exited non-zero by itself
    std::string failure;           // why, in words
    std::string stderr_tail;       // the lines of its standard error that matter
    std::string stderr_path;       // the whole file, when the run directory is kept
    std::string stdout_tail;       // the last lines of its standard output
    std::optional<server_resources> resources;  // nullopt: the tree was not sampled
    server_activity activity;
    server_profile profile;  // --profile
    // In the background, the process that served (it listened): its end is the server's end.
    int served_by_pid = 0;
    std::string served_by_command;
    std::vector<member_crash> crashes;
    std::vector<member_left> left_running;
    std::vector<member_killed> killed_at_end;
    // What held its processes together so that all of them ended with the run: "cgroup v2",
    // "cgroup v1", or "process tree" (followed by parent links) with why no cgroup was made.
    std::string held_by;
    std::string no_cgroup_reason;
    std::string run_as;  // --server-user: "nobody (uid 65534, gid 65534)"; empty: as loadrun
};

// The machine a run ran on, as far as the figures made from the run depend on it (the hints).
struct machine_info {
    int processors = 0;  // online when it ran; 0 when not known (a report of version 1)
    // The CPU's flags the figures depend on most ("avx2 avx512f sha_ni": XXH3's vector code,
    // SHA-256), and when the run started ("2026-12-21 08:30 UTC"): for a report read beside runs
    // of another machine or day, which compare only loosely.
    std::string cpu_flags;
    std::string started_at;
    // How busy the machine was while the clients ran (measure/machine_load): the tasks runnable
    // at once on average, this run's own among them, and of the clients' runnable time the part
    // they spent waiting for a processor. Not measured in a report from before they were saved.
    bool load_measured = false;
    double runnable_mean = 0;
    std::optional<double> clients_cpu_wait_share;
};

struct run_result {
    std::string name;   // "server", "baseline", "vs", "loadcheck"
    int round = 1;      // which round of a comparison, from 1
    std::string label;  // what the report calls it: the command, or "loadcheck"
    std::string dir;
    bool set_up = false;  // the server listened and the clients ran
    std::string setup_error;
    machine_info machine;
    server_result server;
    std::vector<client_result> clients;
    std::optional<nlohmann::json> loadcheck;  // loadcheck's own JSON report, when it was the server
    std::string loadcheck_text;               // and its text report
    bool stopped = false;                     // --timeout, SIGINT or SIGTERM cut it short
    double setup_s = 0;                       // from the server's start until both sockets listened
    double run_s = 0;                         // the whole run, set-up and teardown included
    bool flood = false;                       // the senders of --flood instead of the clients
    double flood_prepare_s = 0;               // making the streams, before the clock started
    std::string stop_reason;                  // what stopped it: "SIGINT", "--timeout"
    // A run read back from a saved report: the hints saved with it, shown as they were (none
    // when it held none), never made again from its figures.
    std::optional<saved_hints> kept_hints;

    // Bytes the server received from the clients of both streams, where they are known.
    std::uint64_t bytes_received() const;

    bool clients_finished() const;
    // Whether this run passes: every client finished, the server did not fail, and loadcheck
    // (when it was the server) found nothing.
    bool passed() const;
};

}  // namespace loadrun
