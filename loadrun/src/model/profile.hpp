// What --profile found of the server's own functions: the time each user-space stack of the
// server's threads took, on a processor (sampled) and off one (at each switch out, weighed by
// the time until the thread ran again), while clients waited and, when the recording was not
// gated, over the whole run. Measured in measure/profile; shares and words are figures'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loadrun {

struct profile_frame {
    std::string function;       // as perf named it; "[unknown]" where it could not
    std::string file;           // the source file of the server's own frames, else the library's name
    std::optional<int> line;    // for the server's own frames, when the debug information has it
    bool own = false;           // the server's code: not the C library's, a runtime's or the kernel's
    std::string dso;            // the object perf found it in
    std::uint64_t address = 0;  // within that object, as perf gave it
    // A function the compiler inlined into the frame after it: its own name, file and line, at
    // the same address as the function it was inlined into.
    bool inlined = false;
};

// What ended a thread's spans off a processor: the stack and thread of the server's that woke it
// (sched:sched_waking, taken in the waker), or, where no thread of the server's tree did, what
// did from outside it (`outside`: "a client's write", "a timer", "outside the server's tree").
struct profile_waker {
    std::vector<profile_frame> frames;  // the waker's user stack, innermost first; none from outside
    int thread = 0;                     // the waker's thread id; 0 from outside
    std::string outside;                // empty for a thread of the server's
    double off_cpu_s = 0;               // of its stack's off_cpu_s, the part this waker ended
};

// How a stack was off a processor, by the state its thread switched out in.
enum class off_cpu_kind { asleep, disk, preempted };

struct profile_stack {
    std::vector<profile_frame> frames;  // innermost first, user space only
    double on_cpu_s = 0;                // sampled on a processor
    double off_cpu_s = 0;               // switched out, until it ran again
    // Of off_cpu_s, the part each state took (asleep: S, disk: D, preempted: still runnable).
    double asleep_s = 0, disk_s = 0, preempted_s = 0;
    // Who ended its time off a processor asleep or on the disk, largest first (where the wakeups
    // were recorded).
    std::vector<profile_waker> woken_by;
    double total_s() const { return on_cpu_s + off_cpu_s; }
};

struct server_profile {
    bool requested = false;  // --profile
    bool available = false;  // perf recorded the tree
    std::string reason;      // why not, in one line, when it did not
    std::string note;        // what cut the recording short, when something did
    // Which parts perf recorded: the stacks on a processor (cpu-clock, wherever perf samples) and
    // the stacks threads switched out in (the scheduler tracepoints, where they can be read).
    bool on_cpu_recorded = false, off_cpu_recorded = false;
    // And who woke the threads that were off one (sched:sched_waking, with the waker's stack).
    bool wakeups_recorded = false;
    std::string missing;  // what was not recorded and how to get it, in one line
    // How the stacks were unwound: "dwarf" (from the debug information, as C, C++ and Rust keep
    // no frame pointers) or "fp" (frame pointers, which Go's code always keeps and DWARF loses).
    std::string call_graph;
    std::uint64_t samples = 0;         // on-CPU samples and switch-outs recorded with a stack
    bool gated = true;                 // recorded only while a client waited
    double recorded_s = 0;             // how long the recording was on
    std::uint64_t recorded_bytes = 0;  // what perf wrote
    double perf_cpu_s = 0;             // perf's own CPU time, recording
    double processing_s = 0;           // turning the recording into stacks, after the run
    double symbolizing_s = 0;          // of it, naming the top stacks' lines and inlined functions
    // Thread time while clients waited that the activity calls idle (blocked on input that is
    // not there, a join, an accept with nothing waiting): beside the stacks, not among them.
    double idle_s = 0;
    // Off-processor time the sampled switches could not give a stack to.
    double unattributed_s = 0;
    // The time of the stacks beyond the most that are kept (PROFILE_STACKS_KEPT), smallest ones.
    double left_out_s = 0;
    std::vector<profile_stack> while_waiting;             // every stack, largest first
    std::optional<std::vector<profile_stack>> whole_run;  // null when gated
};

}  // namespace loadrun
