// --profile: the server's process tree recorded with perf, and the recording weighed into the
// time each user-space stack took.
//
// perf attaches to the server's first process right after it starts (-p, with inheritance, so
// every thread and process it makes afterwards is recorded too) and samples two events with
// DWARF call chains, as a server built `cc -O2 -g` has no frame pointers and neither has the C
// library: cpu-clock at a fixed period (the stacks on a processor) and sched:sched_switch (the
// stacks a thread switched out in), one switch in every SWITCH_PERIOD, where tracefs is mounted
// (without it, the stacks on a processor alone, and the line that says how to get the rest). The
// time until a thread ran again comes from perf's switch records (--switch-events, which need no
// tracepoint): a small record at every switch in and out of a recorded thread, with no stack, so
// that every thread's time off a processor is known whole and the sampled stacks only split it. (A recording
// per task holds no switch-in tracepoint, and the sched_stat_* ones need schedstats, which this kernel may
// not have.) Timestamps are CLOCK_MONOTONIC, loadrun's own clock, so every span joins loadrun's samples.
//
// The size is bounded three ways: perf starts disabled and records only while loadrun's samples
// find a client blocked (--control), one switch in SWITCH_PERIOD is sampled, and at most
// STACK_BYTES of each stack are copied.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "measure/perf_trace.hpp"
#include "measure/profile_weighing.hpp"
#include "measure/sampler.hpp"
#include "model/profile.hpp"
#include "util/child.hpp"
#include "util/unique_fd.hpp"

namespace loadrun {

// One sample every this much CPU time of a thread (99 a second on a processor): a fixed period,
// so that every sample weighs the same and none needs its period recorded.
inline constexpr std::int64_t ON_CPU_PERIOD_NS = 10'101'010;
inline constexpr int SWITCH_PERIOD = 10;  // one switch-out in this many carries a stack
inline constexpr int STACK_BYTES = 4096;  // of each stack, from its top
// perf using more than this many cores over this long is stopped, keeping what it recorded.
inline constexpr double PERF_CPU_LIMIT = 0.5;
inline constexpr std::chrono::seconds PERF_CPU_WINDOW{2};
// Of a symbol's name (perf's, addr2line's, demangled or not) at most this much is kept, and of an
// object's path this much: the rest is cut before anything else reads it. A server's binary
// decides both, and a name may be a megabyte long.
inline constexpr std::size_t NAME_BYTES = 1024;
inline constexpr std::size_t PATH_BYTES = 4096;
// perf script's output is read as it comes through a pipe, never past this much nor this long:
// perf is stopped there, and what it wrote by then is weighed.
inline constexpr std::size_t PERF_SCRIPT_BYTES = 1'000'000'000;
inline constexpr std::chrono::seconds PERF_SCRIPT_TIME{120};
// perf's recording in TMPDIR (perf record --max-size): past it perf stops recording.
inline constexpr std::uint64_t PERF_DATA_BYTES = std::uint64_t{256} << 20;
// Demangling is loadrun's, done by c++filt in a process of its own with at most this much memory
// and this long for all names: a mangled name of 170 bytes can demangle to 17.8 MB.
inline constexpr std::uint64_t DEMANGLER_MEMORY = std::uint64_t{512} << 20;
inline constexpr std::chrono::seconds DEMANGLE_TIME{10};

// --- perf script's text, parsed ---

// Reads `perf script --ns --show-switch-events -F tid,time,event,ip,sym,dso,trace` (a period
// column, when recorded, is read too) as it comes, piece by piece: a line holds at most its
// start and its end in memory, whatever its length, and every name is cut to NAME_BYTES. Lines
// it does not know are skipped: the text is perf's, not ours.
//
// The names in that text are the server's, and a name may hold a line break, so that its rest
// reads as frames or records of its own. So the records are read twice. First from
// `perf script -F tid,time,event,ip`, which holds nothing but numbers and loadrun's own event
// names: every record and every frame's address, and nothing a server could name (the first
// form). Then from the text with names, read against those records (the second form): a record
// there names the frames of one of them only where its thread, time and kind are that record's
// and its frames' addresses are that record's, all of them, in order. A name with a line break
// breaks its record's frames, so no frame, record or figure of it is ever taken, and the record
// it was in keeps its addresses alone.
class perf_script_reader {
  public:
    perf_script_reader() = default;
    explicit perf_script_reader(perf_trace& records);
    void feed(std::string_view text);
    // The records read (the first form), or none (the second: `records` is named in place).
    perf_trace finish();

  private:
    struct line_kept {
        std::string head, tail;  // the whole line in `head` unless it was longer than both
        bool cut = false;
    };
    void take(const line_kept& line);
    void finish_sample();

    void name_record(perf_sample&& named);

    line_kept line_;
    perf_trace trace_;
    perf_trace* records_ = nullptr;
    std::map<std::pair<pid_t, std::int64_t>, std::vector<std::size_t>> by_time_;
    std::vector<bool> named_;
    std::optional<perf_sample> open_;
    std::vector<perf_frame> frames_;
};

perf_trace parse_perf_script(std::istream& in);

// The mangled names among `names` (C++'s and Rust's, "_Z...", "_R...") demangled, each cut to
// NAME_BYTES, by c++filt in `dir`, within DEMANGLER_MEMORY and until `deadline` or `stop`. A name
// the demangler could not finish within its bounds stays as it was, and is counted in
// `left_mangled`; so is every mangled name when c++filt is not installed.
std::map<std::string, std::string> demangled_names(const std::vector<std::string>& names,
                                                   const std::string& dir,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::function<bool()>& stop,
                                                   std::size_t& left_mangled);

// `name` cut to `bytes` at most, a cut one ending in "…", and made valid UTF-8.
std::string cut_name(std::string_view name, std::size_t bytes = NAME_BYTES);

// Whether a frame is the server's own code rather than the C library's, a runtime's (an
// interpreter, Go's runtime and standard packages, a JIT's stubs) or the kernel's.
bool own_frame(const std::string& function, const std::string& dso);

// One level of the functions at an address, innermost first: an inlined function, then the one
// it was inlined into, out to the function that holds the address.
struct source_level {
    std::string function, file;
    std::optional<int> line;
};

// The symbolizer's answer in addr2line's form ("0xADDR", then a function and a "file:line" for
// each inline level), for the addresses `asked`. The functions are the object's names: whatever
// they hold, a name with a line break cannot move one address's lines to another's, as the
// addresses must come back as asked, each once and in order, or nothing is taken.
std::map<std::uint64_t, std::vector<source_level>> parse_source_levels(std::istream& in,
                                                                       const std::set<std::uint64_t>& asked);

// The program that names the functions inlined at an address: llvm-symbolizer (under its own
// name or a versioned one, Debian's llvm), which names an inlined Go function by itself, or,
// without it, binutils' addr2line, which names it by its caller. Empty when neither is found.
std::string source_symbolizer();

// Gives the server's own frames of the `top` largest stacks their file and line, and the
// functions inlined there frames of their own (marked inlined), asking the symbolizer once per
// object for every distinct address at once, each address once whatever the number of stacks it
// is in (its output read through a pipe, with bounds; its names demangled and cut as perf's are).
// `symbolizer` is the program to ask (source_symbolizer()'s when empty).
void resolve_source_lines(server_profile& profile, const std::string& dir, std::size_t top = 40,
                          const std::function<bool()>& stop = {}, std::string symbolizer = {});

// --- the recording ---

// Why perf cannot record here, in one line, or nothing: perf missing from PATH, the kernel
// refusing perf_event_open (perf_event_paranoid, a container without the system call).
std::optional<std::string> perf_refusal();

// Where tracefs is mounted, from a mountinfo table (/proc/self/mountinfo): its mount points, in
// the table's order.
std::vector<std::string> tracefs_mounts(std::istream& mountinfo);

// Why the stacks off a processor cannot be recorded here, in one line that says how to get them,
// or nothing: they need the tracepoint sched:sched_switch, which only a mounted tracefs names.
// perf run as root mounts tracefs by itself when asked for a tracepoint it cannot find, so perf is
// asked for one only when this finds it readable already: loadrun leaves the mounts as they were.
// Only mounts that the table lists are looked in: a path under a debugfs
// (/sys/kernel/debug/tracing) mounts tracefs as soon as it is looked up.
std::optional<std::string> off_cpu_refusal();

// The id of the scheduler's tracepoint `name` (sched_waking) in a mounted tracefs, or nothing.
std::optional<std::uint64_t> sched_tracepoint_id(const std::string& name);

// Whether the executable at `path` is Go's: its build-id note (.note.go.buildid), its build
// information (.go.buildinfo), or the symbol runtime.buildVersion. Go keeps frame pointers in all
// its code, and DWARF unwinding loses Go's callers: its stacks are taken by frame pointers.
bool go_executable(const std::string& path);

// One recording unwinds the whole tree one way (by frame pointers when the server is Go's): of a
// tree of both (a Go server that runs a C helper), the part unwound the way that does not suit
// it, in one line for the note (its executables and their share of the samples), or nothing.
std::optional<std::string> unwound_otherwise(const perf_trace& trace, bool frame_pointers);

// The executable a server command starts: the program of its words, or of the first word of the
// text a shell is given (`/bin/sh -c TEXT`), looked up as execvp would; empty when none is found.
std::string server_executable(const std::vector<std::string>& argv);

class perf_recorder {
  public:
    // Starts perf on `root`'s tree, disabled, its files in a directory of its own under
    // `scratch`; the stacks off a processor too unless `off_cpu_missing` says why they cannot be
    // recorded (off_cpu_refusal). Throws std::runtime_error with the reason when perf cannot start.
    perf_recorder(pid_t root, const std::string& scratch, bool gated,
                  std::optional<std::string> off_cpu_missing = std::nullopt, bool frame_pointers = false);
    ~perf_recorder();
    perf_recorder(const perf_recorder&) = delete;
    perf_recorder& operator=(const perf_recorder&) = delete;

    pid_t pid() const { return process_->pid(); }
    bool running() const { return process_->running(); }
    void ended(int wait_status, const rusage& usage, clock_type::time_point at) {
        process_->ended(wait_status, usage, at);
    }

    // Asks perf whether it is attached and listening; false when it did not answer within
    // `limit` (it failed: error() says why) .
    bool wait_ready(std::chrono::milliseconds limit);
    // Turns the recording on or off; does not wait for perf.
    void record(bool on, clock_type::time_point now);
    // Stops perf (SIGINT: it writes its file out); the caller reaps it.
    void stop(clock_type::time_point now);
    // What perf said when it failed, in one line.
    std::string error() const;
    // Whether perf has used more than PERF_CPU_LIMIT cores over the last PERF_CPU_WINDOW: perf
    // 6.1 polls without pause once a thread it records has exited. Asked at every sample; reads
    // perf's /proc stat once a window.
    bool spinning(clock_type::time_point now);
    void set_note(std::string note) { note_ = std::move(note); }

    // After perf ended: its recording weighed against the timeline, resolved, with its costs.
    // Empty stacks and a reason when perf recorded nothing usable. `stop` says why the invocation
    // must stop (SIGINT, --timeout), or nothing: perf script and its helpers are stopped then,
    // keeping what they wrote; asked to stop already, they get a second.
    server_profile result(const profile_timeline& timeline, const std::function<std::string()>& stop = {});
    // The recording windows, in CLOCK_MONOTONIC nanoseconds.
    const std::vector<std::pair<std::int64_t, std::int64_t>>& windows() const { return windows_; }
    bool gated() const { return gated_; }
    // Whether the directory stays (the run directory is kept).
    void keep(bool keep) { keep_ = keep; }
    const std::string& dir() const { return dir_; }

  private:
    void send(const char* command);

    std::string dir_;
    bool gated_ = true;
    std::optional<std::string> off_cpu_missing_;
    bool frame_pointers_ = false;
    bool keep_ = false;
    bool on_ = false;
    unique_fd control_, ack_;
    unique_fd said_;  // loadrun's own descriptor of perf record's standard error
    std::unique_ptr<child> process_;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows_;
    std::optional<std::pair<clock_type::time_point, std::uint64_t>> cpu_seen_;  // perf's ticks then
    std::string note_;
};

// CLOCK_MONOTONIC nanoseconds of a moment of loadrun's clock (steady_clock is that clock).
inline std::int64_t monotonic_ns(clock_type::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace loadrun
