#include "measure/profile.hpp"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "measure/procfs.hpp"
#include "util/file_read.hpp"
#include "util/shown_text.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// Of each helper's output, read no further: perf script's for a long recording, addr2line's for
// every address of the top stacks, perf record's for the line on why it failed.
constexpr std::size_t PERF_SCRIPT_BYTES = 1'000'000'000;
constexpr std::size_t ADDR2LINE_BYTES = 16'000'000;
constexpr std::size_t PERF_SAID_BYTES = 64'000;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string_view next_word(std::string_view& text) {
    text = trim(text);
    const auto end = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

template <typename T>
std::optional<T> number_of(std::string_view text, int base = 10) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "2211.125853119:" in nanoseconds, without going through a double.
std::optional<std::int64_t> time_of(std::string_view text) {
    if (text.ends_with(':')) text.remove_suffix(1);
    const auto dot = text.find('.');
    const auto seconds = number_of<std::int64_t>(text.substr(0, dot));
    if (!seconds) return std::nullopt;
    std::int64_t ns = 0;
    if (dot != std::string_view::npos) {
        std::string fraction(text.substr(dot + 1));
        if (fraction.size() > 9) fraction.resize(9);
        fraction.append(9 - fraction.size(), '0');
        const auto f = number_of<std::int64_t>(fraction);
        if (!f) return std::nullopt;
        ns = *f;
    }
    return *seconds * 1'000'000'000 + ns;
}

bool kernel_frame(const perf_frame& f) {
    return f.dso.starts_with("[kernel") || f.dso.ends_with(".ko") || f.address >= 0xffff800000000000ULL;
}

// "\t    ff294 usleep (/usr/lib/x86_64-linux-gnu/libc.so.6)": the object is the last group in
// parentheses, as a C++ name may hold parentheses of its own.
std::optional<perf_frame> parse_frame(std::string_view line) {
    line = trim(line);
    const std::string_view address = next_word(line);
    const auto value = number_of<std::uint64_t>(address, 16);
    if (!value) return std::nullopt;
    line = trim(line);
    perf_frame frame;
    frame.address = *value;
    const auto open = line.rfind(" (");
    if (open != std::string_view::npos && line.ends_with(')')) {
        frame.dso = std::string(line.substr(open + 2, line.size() - open - 3));
        frame.function = std::string(trim(line.substr(0, open)));
    } else {
        frame.function = std::string(line);
    }
    if (frame.dso == "inlined") {
        frame.inlined = true;
        frame.dso.clear();
    }
    // "pthread_mutex_lock@@GLIBC_2.2.5": the symbol's version is not part of its name.
    if (const auto at = frame.function.find('@'); at != std::string::npos && at > 0) frame.function.erase(at);
    if (frame.function.empty()) frame.function = "[unknown]";
    // The names are the server binary's: whatever bytes it holds, the report stays valid UTF-8.
    frame.function = valid_utf8(frame.function);
    frame.dso = valid_utf8(frame.dso);
    return frame;
}

void finish_sample(perf_trace& trace, std::optional<perf_sample>& open, std::vector<perf_frame>& frames) {
    if (!open) return;
    // An inlined frame lies in the object of the next real frame out.
    std::string dso;
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        if (f->inlined && f->dso.empty()) f->dso = dso;
        if (!f->inlined) dso = f->dso;
    }
    for (auto& f : frames)
        if (!kernel_frame(f)) open->frames.push_back(std::move(f));
    trace.samples.push_back(std::move(*open));
    open.reset();
    frames.clear();
}

}  // namespace

perf_trace parse_perf_script(std::istream& in) {
    perf_trace trace;
    std::optional<perf_sample> open;
    std::vector<perf_frame> frames;
    std::string text;
    while (std::getline(in, text)) {
        std::string_view line = text;
        if (trim(line).empty()) {
            finish_sample(trace, open, frames);
            continue;
        }
        if (line.front() == '\t' || line.front() == ' ') {
            // A frame of the open sample, or a header line indented by its thread id's width.
            if (open && line.front() == '\t') {
                if (auto frame = parse_frame(line)) frames.push_back(std::move(*frame));
                continue;
            }
        }
        finish_sample(trace, open, frames);
        std::string_view rest = line;
        const auto tid = number_of<pid_t>(next_word(rest));
        const auto t_ns = time_of(next_word(rest));
        if (!tid || !t_ns) continue;
        std::string_view word = next_word(rest);
        if (word == "PERF_RECORD_SWITCH") {
            const std::string_view direction = next_word(rest);
            if (direction == "IN" || direction == "OUT")
                trace.switches.push_back({*tid, *t_ns, direction == "IN"});
            continue;
        }
        // The period is printed only when it was recorded: a fixed period is in the event's name.
        const auto period = number_of<std::uint64_t>(word);
        const std::string_view event = period ? next_word(rest) : word;
        perf_sample sample;
        sample.tid = *tid;
        sample.t_ns = *t_ns;
        sample.period = period.value_or(1);
        if (event.starts_with("cpu-clock") || event.starts_with("task-clock")) {
            sample.type = perf_sample::kind::on_cpu;
            if (const auto at = event.find("period="); at != std::string_view::npos) {
                std::string_view value = event.substr(at + 7);
                value = value.substr(0, value.find_first_not_of("0123456789"));
                if (const auto fixed = number_of<std::uint64_t>(value)) sample.period = *fixed;
            } else if (!period) {
                sample.period = ON_CPU_PERIOD_NS;
            }
        } else if (event.starts_with("sched:sched_switch")) {
            sample.type = perf_sample::kind::switch_out;
            const auto at = rest.find("prev_state=");
            if (at != std::string_view::npos && at + 11 < rest.size()) sample.prev_state = rest[at + 11];
        } else {
            continue;
        }
        open = std::move(sample);
    }
    finish_sample(trace, open, frames);
    return trace;
}

namespace {

// The top-level packages of Go's standard library, and the compiler's own names ("type:.eq.T").
constexpr std::string_view GO_STANDARD[] = {
    "archive", "bufio",    "builtin", "bytes",   "cmd",      "cmp",      "compress", "container", "context",
    "crypto",  "database", "debug",   "embed",   "encoding", "errors",   "expvar",   "flag",      "fmt",
    "go",      "hash",     "html",    "image",   "index",    "internal", "io",       "iter",      "log",
    "maps",    "math",     "mime",    "net",     "os",       "path",     "plugin",   "reflect",   "regexp",
    "runtime", "slices",   "sort",    "strconv", "strings",  "structs",  "sync",     "syscall",   "testing",
    "text",    "time",     "type",    "unicode", "unique",   "unsafe",   "weak"};

// Whether a Go function's package is the standard library's: "sync.(*Mutex).Lock",
// "net/http.(*conn).serve", "slices.Sort[go.shape.int]", and the runtime's vendored
// "vendor/golang.org/x/net/http2/hpack.(*Decoder).Write".
bool go_standard_package(std::string_view name) {
    if (name.starts_with("vendor/golang.org/x/")) return true;
    // The package ends at the first dot after its last slash; a method's receiver and a generic's
    // type arguments come after it and may hold slashes and dots of their own.
    const std::string_view path = name.substr(0, name.find_first_of("(["));
    const auto slash = path.rfind('/');
    const std::string_view package =
        path.substr(0, path.find('.', slash == std::string_view::npos ? 0 : slash));
    const std::string_view first = package.substr(0, package.find_first_of("/:"));
    return std::find(std::begin(GO_STANDARD), std::end(GO_STANDARD), first) != std::end(GO_STANDARD);
}

}  // namespace

bool own_frame(const std::string& function, const std::string& dso) {
    if (dso.empty() || dso == "[unknown]" || dso == "[vdso]" || dso == "[vsyscall]") return false;
    const std::string base = std::filesystem::path(dso).filename().string();
    // Frames of a JIT that writes a perf map: its compiled code is the program's, its stubs not.
    if (base.starts_with("perf-") && base.ends_with(".map"))
        return !(function.starts_with("Builtin:") || function.starts_with("Stub:") ||
                 function.starts_with("BytecodeHandler:") || function.starts_with("Bytecodes"));
    for (const char* system : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/libexec/"})
        if (dso.starts_with(system)) return false;
    for (const char* runtime :
         {"python", "node", "java", "ruby", "perl", "php", "ld-linux", "libc.", "libc-"})
        if (base.starts_with(runtime)) return false;
    if (function == "[unknown]" || function == "_start" || function.starts_with("__libc_start") ||
        function == "start_thread" || function == "clone" || function == "clone3")
        return false;
    // Go names its functions by import path ("runtime.gopark", "internal/poll.(*FD).Read",
    // "myserver/store.(*T).Put"): the standard library's are those under its own top-level
    // packages, and every other package is the server's, whatever its module is called.
    std::string name = function;
    for (const char* clone : {".isra.", ".part.", ".constprop.", ".cold", ".lto_priv."})
        if (const auto at = name.find(clone); at != std::string::npos) name.erase(at);
    if (name.find("::") == std::string::npos && name.find('.') != std::string::npos && name.front() != '_')
        return !go_standard_package(name);
    return true;
}

// --- weighing ---

namespace {

using span = std::pair<std::int64_t, std::int64_t>;

// The parts of [from, to) inside `intervals` (sorted, disjoint), and the parts outside.
void split(std::int64_t from, std::int64_t to, const std::vector<span>& intervals,
           const std::function<void(std::int64_t, std::int64_t, bool)>& piece) {
    auto it = std::upper_bound(intervals.begin(), intervals.end(), from,
                               [](std::int64_t t, const span& s) { return t < s.second; });
    std::int64_t at = from;
    while (at < to) {
        if (it == intervals.end() || it->first >= to) {
            piece(at, to, false);
            return;
        }
        if (it->first > at) {
            piece(at, it->first, false);
            at = it->first;
        }
        const std::int64_t end = std::min(to, it->second);
        if (end > at) piece(at, end, true);
        at = end;
        ++it;
    }
}

bool inside(std::int64_t t, const std::vector<span>& intervals) {
    const auto it = std::upper_bound(intervals.begin(), intervals.end(), t,
                                     [](std::int64_t v, const span& s) { return v < s.second; });
    return it != intervals.end() && it->first <= t;
}

bool idle_at(const profile_timeline& timeline, pid_t tid, std::int64_t t) {
    const auto found = timeline.threads.find(tid);
    if (found == timeline.threads.end() || found->second.empty()) return false;
    const auto& marks = found->second;
    const auto after =
        std::lower_bound(marks.begin(), marks.end(), t,
                         [](const profile_timeline::mark& m, std::int64_t v) { return m.t_ns < v; });
    if (after == marks.begin()) return after->idle;
    if (after == marks.end()) return marks.back().idle;
    const auto before = std::prev(after);
    return (t - before->t_ns <= after->t_ns - t) ? before->idle : after->idle;
}

struct stack_table {
    std::map<std::string, std::size_t> index;
    std::vector<profile_stack> stacks;

    profile_stack& of(const std::vector<perf_frame>& frames) {
        // The server's own callers by their call site as well: two branches of one function that
        // call the same one are two stacks, each resolved to its own line. The innermost frame
        // stays one by its function, wherever in it the samples fell.
        std::string key;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            key += f.function + '\x1f' + f.dso;
            if (i > 0 && own_frame(f.function, f.dso)) key += '\x1f' + std::to_string(f.address);
            key += '\x1e';
        }
        const auto [it, added] = index.try_emplace(key, stacks.size());
        if (added) {
            profile_stack stack;
            for (const auto& f : frames)
                stack.frames.push_back(
                    {f.function, {}, std::nullopt, own_frame(f.function, f.dso), f.dso, f.address});
            if (stack.frames.empty())
                stack.frames.push_back({"[kernel]", {}, std::nullopt, false, "[kernel]", 0});
            stacks.push_back(std::move(stack));
        }
        return stacks[it->second];
    }

    std::vector<profile_stack> sorted() && {
        std::erase_if(stacks, [](const profile_stack& s) { return s.total_s() <= 0; });
        std::stable_sort(stacks.begin(), stacks.end(), [](const profile_stack& a, const profile_stack& b) {
            return a.total_s() > b.total_s();
        });
        return std::move(stacks);
    }
};

void add_off(profile_stack& stack, double seconds, char state) {
    stack.off_cpu_s += seconds;
    if (state == 'R')
        stack.preempted_s += seconds;
    else if (state == 'D')
        stack.disk_s += seconds;
    else
        stack.asleep_s += seconds;
}

// Where a piece of a thread's time goes: while clients waited or not, idle or not.
struct bucket {
    pid_t tid = 0;
    bool waiting = false, idle = false;
    bool operator<(const bucket& o) const {
        return std::tie(tid, waiting, idle) < std::tie(o.tid, o.waiting, o.idle);
    }
};

}  // namespace

std::vector<span> waiting_timeline(const std::vector<client_waits>& clients, std::int64_t origin_ns) {
    const auto at = [&](double t_s) { return origin_ns + static_cast<std::int64_t>(t_s * 1e9); };
    std::vector<span> spans;
    for (const auto& client : clients)
        for (std::size_t i = 0; i < client.samples.size(); ++i) {
            if (!client.samples[i].blocked_in_write) continue;
            const double until = i + 1 < client.samples.size() ? client.samples[i + 1].t_s : client.end_s;
            if (until > client.samples[i].t_s) spans.emplace_back(at(client.samples[i].t_s), at(until));
        }
    std::sort(spans.begin(), spans.end());
    std::vector<span> waiting;
    for (const auto& s : spans) {
        if (!waiting.empty() && s.first <= waiting.back().second)
            waiting.back().second = std::max(waiting.back().second, s.second);
        else
            waiting.push_back(s);
    }
    return waiting;
}

server_profile weigh_profile(const perf_trace& trace, const profile_timeline& timeline) {
    server_profile profile;
    profile.requested = true;
    profile.available = true;
    profile.gated = timeline.gated;
    const auto& recorded = timeline.recorded;
    stack_table waiting_stacks, run_stacks;
    double unattributed = 0;
    const auto in_recording = [&](std::int64_t t) { return recorded.empty() || inside(t, recorded); };
    const auto recording_end = [&](std::int64_t t) {
        const auto it = std::upper_bound(recorded.begin(), recorded.end(), t,
                                         [](std::int64_t v, const span& s) { return v < s.second; });
        return it != recorded.end() ? it->second : t;
    };

    // Every thread's switches, in time order: its spans off a processor.
    std::map<pid_t, std::vector<perf_switch>> switches;
    for (const auto& s : trace.switches) switches[s.tid].push_back(s);
    for (auto& [tid, list] : switches)
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.t_ns < b.t_ns; });
    // A span ends where the thread ran again, or where the recording stopped: perf saw nothing
    // of it after that.
    const auto next_in = [&](pid_t tid, std::int64_t t) -> std::int64_t {
        const std::int64_t end = recorded.empty() ? INT64_MAX : recording_end(t);
        const auto found = switches.find(tid);
        if (found != switches.end())
            for (auto it = std::upper_bound(found->second.begin(), found->second.end(), t,
                                            [](std::int64_t v, const perf_switch&s) { return v < s.t_ns; });
                 it != found->second.end() && it->t_ns <= end; ++it)
                if (it->in) return it->t_ns;
        return end == INT64_MAX ? t : end;
    };

    // The whole off time of each bucket, from the switch records.
    std::map<bucket, double> off_total, off_sampled;
    const auto pieces = [&](pid_t tid, std::int64_t from, std::int64_t to,
                            const std::function<void(const bucket&, double)>& take) {
        split(from, to, timeline.waiting, [&](std::int64_t a, std::int64_t b, bool waiting) {
            const bucket where{tid, waiting, idle_at(timeline, tid, a + (b - a) / 2)};
            take(where, static_cast<double>(b - a) / 1e9);
        });
    };
    for (const auto& [tid, list] : switches)
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].in) continue;
            const std::int64_t to = next_in(tid, list[i].t_ns);
            if (to > list[i].t_ns)
                pieces(tid, list[i].t_ns, to, [&](const bucket& b, double s) { off_total[b] += s; });
        }

    struct sampled_piece {
        const perf_sample* sample;
        bucket where;
        double seconds;
    };
    std::vector<sampled_piece> sampled;
    for (const auto& sample : trace.samples) {
        if (!in_recording(sample.t_ns)) continue;
        ++profile.samples;
        if (sample.type == perf_sample::kind::on_cpu) {
            const double seconds = static_cast<double>(sample.period) / 1e9;
            const bucket where{sample.tid, inside(sample.t_ns, timeline.waiting),
                               idle_at(timeline, sample.tid, sample.t_ns)};
            if (where.waiting && where.idle) profile.idle_s += seconds;
            if (where.waiting && !where.idle) waiting_stacks.of(sample.frames).on_cpu_s += seconds;
            if (!where.idle) run_stacks.of(sample.frames).on_cpu_s += seconds;
            continue;
        }
        const std::int64_t to = next_in(sample.tid, sample.t_ns);
        if (to <= sample.t_ns) continue;
        pieces(sample.tid, sample.t_ns, to, [&](const bucket& b, double s) {
            off_sampled[b] += s;
            sampled.push_back({&sample, b, s});
        });
    }

    // Each sampled piece stands for its share of its bucket's whole off time.
    for (const auto& p : sampled) {
        const double total = off_total.count(p.where) ? off_total[p.where] : p.seconds;
        const double scale = off_sampled[p.where] > 0 ? total / off_sampled[p.where] : 1.0;
        const double seconds = p.seconds * scale;
        if (p.where.waiting && p.where.idle) continue;
        if (p.where.waiting) add_off(waiting_stacks.of(p.sample->frames), seconds, p.sample->prev_state);
        if (!p.where.idle) add_off(run_stacks.of(p.sample->frames), seconds, p.sample->prev_state);
    }
    // A bucket no sampled switch fell in (one in SWITCH_PERIOD carries a stack) takes the mix of
    // the stacks its thread switched out in elsewhere in the recording.
    std::map<pid_t, double> thread_sampled;
    for (const auto& p : sampled) thread_sampled[p.where.tid] += p.seconds;
    for (const auto& [where, total] : off_total) {
        if (where.waiting && where.idle) profile.idle_s += total;
        if (where.idle || off_sampled.count(where)) continue;
        const double of_thread = thread_sampled[where.tid];
        if (of_thread <= 0) {
            if (where.waiting) unattributed += total;
            continue;
        }
        for (const auto& p : sampled) {
            if (p.where.tid != where.tid) continue;
            const double seconds = total * p.seconds / of_thread;
            if (where.waiting) add_off(waiting_stacks.of(p.sample->frames), seconds, p.sample->prev_state);
            add_off(run_stacks.of(p.sample->frames), seconds, p.sample->prev_state);
        }
    }
    profile.unattributed_s = unattributed;
    profile.while_waiting = std::move(waiting_stacks).sorted();
    for (std::size_t i = PROFILE_STACKS_KEPT; i < profile.while_waiting.size(); ++i)
        profile.left_out_s += profile.while_waiting[i].total_s();
    if (profile.while_waiting.size() > PROFILE_STACKS_KEPT) profile.while_waiting.resize(PROFILE_STACKS_KEPT);
    if (!timeline.gated) {
        profile.whole_run = std::move(run_stacks).sorted();
        if (profile.whole_run->size() > PROFILE_STACKS_KEPT) profile.whole_run->resize(PROFILE_STACKS_KEPT);
    }
    for (const auto& w : recorded) profile.recorded_s += static_cast<double>(w.second - w.first) / 1e9;
    return profile;
}

// --- source lines ---

namespace {

struct located {
    std::string function, file;
    std::optional<int> line;
};

// addr2line -a -f -i -C: "0xADDR", then a function and a "file:line" for each inline level.
std::map<std::uint64_t, std::vector<located>> parse_addr2line(std::istream& in) {
    std::map<std::uint64_t, std::vector<located>> found;
    std::vector<located>* current = nullptr;
    std::string function, where;
    while (std::getline(in, function)) {
        if (function.starts_with("0x")) {
            const auto address = number_of<std::uint64_t>(std::string_view(function).substr(2), 16);
            current = address ? &found[*address] : nullptr;
            continue;
        }
        if (!std::getline(in, where)) break;
        if (!current) continue;
        located l;
        l.function = function;
        const auto space = where.find(" (");
        if (space != std::string::npos) where.erase(space);
        const auto colon = where.rfind(':');
        if (colon != std::string::npos) {
            l.file = where.substr(0, colon);
            l.line = number_of<int>(std::string_view(where).substr(colon + 1));
            if (l.line && *l.line == 0) l.line.reset();
        }
        if (l.file == "??") l.file.clear();
        current->push_back(std::move(l));
    }
    return found;
}

std::uint64_t lookup_address(const profile_frame& f, std::size_t index) {
    // A caller's address is where it returns to, often the next line: one byte back is the call.
    return index > 0 && f.address > 0 ? f.address - 1 : f.address;
}

}  // namespace

void resolve_source_lines(server_profile& profile, const std::string& dir, std::size_t top) {
    std::vector<std::vector<profile_stack>*> lists{&profile.while_waiting};
    if (profile.whole_run) lists.push_back(&*profile.whole_run);
    std::map<std::string, std::set<std::uint64_t>> wanted;
    for (auto* list : lists)
        for (std::size_t s = 0; s < list->size() && s < top; ++s)
            for (std::size_t i = 0; i < (*list)[s].frames.size(); ++i) {
                const auto& f = (*list)[s].frames[i];
                if (f.own && !f.dso.empty() && f.dso.front() == '/')
                    wanted[f.dso].insert(lookup_address(f, i));
            }
    std::map<std::string, std::map<std::uint64_t, std::vector<located>>> found;
    for (const auto& [dso, addresses] : wanted) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(dso, error)) continue;
        std::vector<std::string> argv{"addr2line", "-a", "-f", "-i", "-C", "-e", dso};
        for (const auto a : addresses) argv.push_back(format("%llx", static_cast<unsigned long long>(a)));
        unique_fd output;
        if (run_to_end(argv, dir, output).empty()) {
            bounded_fd_stream in(output.get(), ADDR2LINE_BYTES);
            found[dso] = parse_addr2line(in);
        }
    }
    // perf gives each address its outermost function (--no-inline: it cannot name the object of
    // an inlined one); addr2line gives the functions inlined there, innermost first, and each one's
    // line: a static function of the server that the compiler inlined is a frame of its own.
    for (auto* list : lists)
        for (std::size_t s = 0; s < list->size() && s < top; ++s) {
            std::vector<profile_frame> frames;
            const auto& given = (*list)[s].frames;
            for (std::size_t i = 0; i < given.size(); ++i) {
                profile_frame f = given[i];
                if (!f.own) {
                    f.file = std::filesystem::path(f.dso).filename().string();
                    frames.push_back(std::move(f));
                    continue;
                }
                const std::vector<located>* levels = nullptr;
                if (const auto by_dso = found.find(f.dso); by_dso != found.end())
                    if (const auto at = by_dso->second.find(lookup_address(f, i)); at != by_dso->second.end())
                        levels = &at->second;
                if (levels == nullptr || levels->empty()) {
                    frames.push_back(std::move(f));
                    continue;
                }
                for (const auto& l : *levels) {
                    profile_frame level = f;
                    if (!l.function.empty() && l.function != "??") level.function = l.function;
                    if (!l.file.empty()) level.file = std::filesystem::path(l.file).filename().string();
                    level.line = l.line;
                    frames.push_back(std::move(level));
                }
            }
            (*list)[s].frames = std::move(frames);
        }
}

// --- the recording ---

namespace {

int perf_event_open(perf_event_attr& attr) {
    return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::string paranoid_level() {
    std::ifstream in("/proc/sys/kernel/perf_event_paranoid");
    std::string level;
    in >> level;
    return level.empty() ? "unknown" : level;
}

std::string refused(int error, const char* what) {
    if (error == ENOSYS)
        return std::string(
                   "the kernel has no perf_event_open system call here (ENOSYS: a container may filter it), "
                   "so ") +
               what + " cannot be recorded";
    if (error == EACCES || error == EPERM)
        return std::string("the kernel refuses ") + what + " to loadrun: kernel.perf_event_paranoid is " +
               paranoid_level() +
               " and loadrun runs without CAP_PERFMON (run it as root, or set the sysctl to -1)";
    return std::string("perf_event_open for ") + what + " failed: " + std::strerror(error);
}

}  // namespace

std::optional<std::string> perf_refusal() {
    if (!on_path("perf")) return "perf is not installed (Debian package linux-perf)";
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CPU_CLOCK;
    attr.disabled = 1;
    const int fd = perf_event_open(attr);
    if (fd < 0) return refused(errno, "sampling");
    ::close(fd);
    return std::nullopt;
}

std::vector<std::string> tracefs_mounts(std::istream& mountinfo) {
    // "36 25 0:12 / /sys/kernel/tracing rw,nosuid - tracefs tracefs rw": the mount point is the
    // fifth field, with a blank, a tab, a line break and a backslash written in octal; the type is
    // the first field after the lone "-", as optional fields may stand before it.
    std::vector<std::string> found;
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::string_view rest = line;
        std::string_view point;
        for (int field = 0; field < 5; ++field) point = next_word(rest);
        std::string_view word;
        do word = next_word(rest);
        while (!word.empty() && word != "-");
        if (word.empty() || next_word(rest) != "tracefs" || point.empty()) continue;
        std::string decoded;
        for (std::size_t i = 0; i < point.size(); ++i) {
            const auto code = i + 3 < point.size() && point[i] == '\\'
                                  ? number_of<unsigned>(point.substr(i + 1, 3), 8)
                                  : std::nullopt;
            if (code && *code < 256) {
                decoded += static_cast<char>(*code);
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        found.push_back(std::move(decoded));
    }
    return found;
}

std::optional<std::string> off_cpu_refusal() {
    constexpr const char* HOW =
        "off-CPU stacks need the scheduler tracepoints: as root, `mount -t tracefs nodev "
        "/sys/kernel/tracing`";
    std::ifstream table("/proc/self/mountinfo");
    const std::vector<std::string> mounts = tracefs_mounts(table);
    if (mounts.empty()) return HOW;
    std::string id, tried;
    for (const auto& root : mounts) {
        tried = root + "/events/sched/sched_switch/id";
        std::ifstream in(tried);
        if (in >> id) break;
        id.clear();
    }
    const auto config = number_of<std::uint64_t>(id);
    if (!config)
        return "off-CPU stacks need the scheduler tracepoints, and " + tried +
               " cannot be read here: run loadrun as root";
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = *config;
    attr.disabled = 1;
    attr.sample_period = 1;
    attr.sample_type = PERF_SAMPLE_RAW;
    const int fd = perf_event_open(attr);
    if (fd < 0)
        return "off-CPU stacks need the scheduler tracepoints, and " +
               refused(errno, "the tracepoint sched:sched_switch");
    ::close(fd);
    return std::nullopt;
}

perf_recorder::perf_recorder(pid_t root, const std::string& scratch, bool gated,
                             std::optional<std::string> off_cpu_missing)
    : gated_(gated), off_cpu_missing_(std::move(off_cpu_missing)) {
    std::string pattern = scratch + "/loadrun.profile.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a directory for perf in " + scratch + ": " +
                                 std::strerror(errno));
    dir_ = pattern;
    int control[2], ack[2];
    if (::pipe2(control, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    unique_fd control_read(control[0]);
    control_ = unique_fd(control[1]);
    if (::pipe2(ack, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    ack_ = unique_fd(ack[0]);
    unique_fd ack_write(ack[1]);
    ::fcntl(control_.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(ack_.get(), F_SETFL, O_NONBLOCK);

    spawn_request request;
    request.argv = {"perf",
                    "record",
                    "-q",
                    "-k",
                    "CLOCK_MONOTONIC",
                    "-p",
                    std::to_string(root),
                    "--switch-events",
                    "-e",
                    format("cpu-clock/period=%lld/", static_cast<long long>(ON_CPU_PERIOD_NS))};
    // Never a tracepoint that was not readable before: perf would mount tracefs to find it.
    if (!off_cpu_missing_)
        request.argv.insert(request.argv.end(),
                            {"-e", "sched:sched_switch", "-c", std::to_string(SWITCH_PERIOD)});
    // Without the period in each sample the kernel counts a tracepoint's hits towards the period
    // instead of sampling every one.
    request.argv.insert(request.argv.end(),
                        {"--no-period", "--call-graph", format("dwarf,%d", STACK_BYTES), "-D", "-1",
                         "--control", "fd:3,4", "-B", "-N", "-o", "perf.data"});
    request.dir = dir_;
    // Named apart from `perf script`'s own output, which run_to_end writes in the same directory:
    // with --keep, what perf said while it recorded (events it lost) stays there.
    const output_file out = open_output_file(dir_ + "/perf-record.stdout");
    output_file err = open_output_file(dir_ + "/perf-record.stderr");
    request.out_fd = out.write.get();
    request.err_fd = err.write.get();
    said_ = std::move(err.read);
    request.keep_fds = {control_read.get(), ack_write.get()};
    process_ = std::make_unique<child>(request);
}

perf_recorder::~perf_recorder() {
    if (process_ && process_->running()) {
        ::kill(process_->pid(), SIGKILL);
        int status = 0;
        while (::waitpid(process_->pid(), &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code error;
    if (!keep_ && !dir_.empty()) std::filesystem::remove_all(dir_, error);
}

void perf_recorder::send(const char* command) {
    const std::string line = std::string(command) + "\n";
    [[maybe_unused]] const auto written = ::write(control_.get(), line.data(), line.size());
    char acks[256];
    while (::read(ack_.get(), acks, sizeof acks) > 0) {
    }
}

bool perf_recorder::wait_ready(std::chrono::milliseconds limit) {
    send("ping");
    const auto until = clock_type::now() + limit;
    while (clock_type::now() < until) {
        pollfd entry{ack_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 50) > 0) {
            char acks[256];
            if (::read(ack_.get(), acks, sizeof acks) > 0) return true;
            if ((entry.revents & POLLHUP) != 0) return false;
        }
        int status = 0;
        rusage usage{};
        if (process_->running() && ::wait4(process_->pid(), &status, WNOHANG, &usage) == process_->pid())
            process_->ended(status, usage, clock_type::now());
        if (!process_->running()) return false;
    }
    return false;
}

void perf_recorder::record(bool on, clock_type::time_point now) {
    if (on == on_ || !process_->running()) return;
    on_ = on;
    send(on ? "enable" : "disable");
    if (on)
        windows_.emplace_back(monotonic_ns(now), monotonic_ns(now));
    else if (!windows_.empty())
        windows_.back().second = monotonic_ns(now);
}

void perf_recorder::stop(clock_type::time_point now) {
    record(false, now);
    if (process_->running()) ::kill(process_->pid(), SIGINT);
}

bool perf_recorder::spinning(clock_type::time_point now) {
    if (!process_->running()) return false;
    // Asked at every sample, but perf's ticks are read only once a window has passed.
    if (cpu_seen_ && now - cpu_seen_->first < PERF_CPU_WINDOW) return false;
    const auto stat = read_proc_stat(process_->pid());
    if (!stat) return false;
    const std::uint64_t ticks = stat->utime + stat->stime;
    if (!cpu_seen_) {
        cpu_seen_ = {now, ticks};
        return false;
    }
    const double span = std::chrono::duration<double>(now - cpu_seen_->first).count();
    const double cores = static_cast<double>(ticks - std::min(ticks, cpu_seen_->second)) /
                         static_cast<double>(ticks_per_second()) / span;
    cpu_seen_ = {now, ticks};
    return cores > PERF_CPU_LIMIT;
}

std::string perf_recorder::error() const {
    bounded_fd_stream in(said_.get(), PERF_SAID_BYTES);
    std::string line, first;
    while (std::getline(in, line)) {
        const std::string_view text = trim(line);
        if (text.empty() || text.starts_with("Events ") || text.starts_with("[ perf record")) continue;
        first = std::string(text);
        break;
    }
    if (first.empty() && process_->end()) {
        const auto& end = *process_->end();
        first = end.exited ? "perf exited with status " + std::to_string(end.exit_status)
                           : "perf was killed by signal " + std::to_string(end.signal);
    }
    return first.empty() ? "perf did not answer" : first;
}

server_profile perf_recorder::result(const profile_timeline& given) {
    const auto began = clock_type::now();
    profile_timeline timeline = given;
    timeline.recorded = windows_;
    timeline.gated = gated_;
    server_profile profile;
    profile.requested = true;
    std::error_code error;
    const std::string data = dir_ + "/perf.data";
    const auto bytes = std::filesystem::file_size(data, error);
    if (error) {
        profile.reason = "perf recorded nothing: " + this->error();
        return profile;
    }
    unique_fd script;
    const std::string problem =
        run_to_end({"perf", "script", "-i", "perf.data", "--no-inline", "--ns", "--show-switch-events", "-F",
                    off_cpu_missing_ ? "tid,time,event,ip,sym,dso" : "tid,time,event,ip,sym,dso,trace"},
                   dir_, script);
    if (!problem.empty()) {
        profile.reason = "perf script could not read the recording: " + problem.substr(0, problem.find('\n'));
        return profile;
    }
    bounded_fd_stream in(script.get(), PERF_SCRIPT_BYTES);
    const perf_trace trace = parse_perf_script(in);
    profile = weigh_profile(trace, timeline);
    profile.on_cpu_recorded = true;
    profile.off_cpu_recorded = !off_cpu_missing_;
    profile.missing = off_cpu_missing_.value_or("");
    profile.note = note_;
    if (in.cut())
        profile.note +=
            format("%sperf script wrote more than %.0f MB: what came after was not read",
                   profile.note.empty() ? "" : "; ", static_cast<double>(PERF_SCRIPT_BYTES) / 1e6);
    resolve_source_lines(profile, dir_);
    profile.recorded_bytes = bytes;
    if (process_->end()) {
        const auto& u = process_->end()->usage;
        profile.perf_cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    profile.processing_s = std::chrono::duration<double>(clock_type::now() - began).count();
    return profile;
}

}  // namespace loadrun
