// perf's recording as loadrun reads it from perf script's text (measure/profile): the samples
// with their user-space frames, and the switches in and out of every recorded thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loadrun {

struct perf_frame {
    std::uint64_t address = 0;  // as perf printed it: within its object for a shared one
    std::string function;
    std::string dso;  // the object's path, "[unknown]", "[vdso]"
    bool inlined = false;
};

struct perf_sample {
    enum class kind { on_cpu, switch_out, waking } type = kind::on_cpu;
    pid_t tid = 0;
    std::int64_t t_ns = 0;     // CLOCK_MONOTONIC
    std::uint64_t period = 0;  // on a processor: nanoseconds; a switch: switches it stands for
    char prev_state = 'S';     // a switch out: the state it left in (S, D, R for preempted)
    // A waking: the thread it woke (from the named text's trace), and whether the kernel woke it
    // from an interrupt (a timer's expiry), where the stack is of whatever thread was running.
    pid_t woke = 0;
    bool interrupt = false;
    std::vector<perf_frame> frames;  // user space only, innermost first
};

struct perf_switch {
    pid_t tid = 0;
    std::int64_t t_ns = 0;
    bool in = false;
};

struct perf_trace {
    std::vector<perf_sample> samples;
    std::vector<perf_switch> switches;  // in the order perf wrote them
    // Whether the wakings were recorded (sched:sched_waking): a span no waking of the server's
    // tree ended was then ended from outside it.
    bool wakings_recorded = false;
    std::size_t names_cut = 0;  // names longer than NAME_BYTES (or paths than PATH_BYTES)
    // Samples whose frames no record of the named text matched frame for frame: they keep their
    // addresses alone (perf_script_reader's second form).
    std::size_t unnamed = 0;
};

}  // namespace loadrun
