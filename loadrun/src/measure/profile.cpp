#include "measure/profile.hpp"

#include <elf.h>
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

// Of each helper's output, read no further: addr2line's for every address of the top stacks,
// perf record's for the line on why it failed. addr2line has as long as it needs for one object
// at most ADDR2LINE_TIME.
constexpr std::size_t ADDR2LINE_BYTES = 16'000'000;
constexpr std::chrono::seconds ADDR2LINE_TIME{20};
constexpr std::size_t PERF_SAID_BYTES = 64'000;
// Asked to stop already when the recording is read, perf script and its helpers get this long.
constexpr std::chrono::seconds STOPPING_GRACE{1};
// c++filt is given this much of names at a time, and each go this long at most.
constexpr std::size_t DEMANGLE_BATCH_BYTES = std::size_t{64} * 1024;
constexpr std::chrono::seconds DEMANGLE_BATCH_TIME{2};

// Returns a view into the caller's text, so that text must outlive it. A carriage return is
// dropped at the end but not at the front.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Cuts the first word off `text` and leaves the rest in it, so that repeated calls walk along a
// line. With nothing left it returns an empty word, which number_of and time_of then refuse.
std::string_view next_word(std::string_view& text) {
    text = trim(text);
    const auto end = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

// Accepts the text only if the number takes up the whole of it: "12x", " 12" and an empty text
// give nullopt, as does a value too large for T. parse_perf_script relies on this to tell a period
// from an event name.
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
    // A time before the clock's start or past what nanoseconds can hold is none of perf's.
    if (!seconds || *seconds < 0 || *seconds > INT64_MAX / 1'000'000'000 - 1) return std::nullopt;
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

// "prev_comm=reader prev_pid=12 prev_prio=120 prev_state=S ==> next_comm=...": the thread names
// are the server's (15 bytes at most), so the state is the one after " prev_prio=N prev_state=",
// which no name is long enough to hold.
std::optional<char> prev_state_of(std::string_view trace) {
    for (auto at = trace.find("prev_prio="); at != std::string_view::npos;
         at = trace.find("prev_prio=", at + 1)) {
        std::string_view rest = trace.substr(at + 10);
        const auto digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string_view::npos) continue;
        rest.remove_prefix(digits);
        if (rest.starts_with(" prev_state=") && rest.size() > 12) return rest[12];
    }
    return std::nullopt;
}

// "comm=reader pid=12 prio=120 target_cpu=003": the woken thread's name is the server's and
// comes first, so its id is read from the end, before " prio=N target_cpu=N".
std::optional<pid_t> woken_of(std::string_view trace) {
    trace = trim(trace);
    const auto cpu = trace.rfind(" target_cpu=");
    if (cpu == std::string_view::npos) return std::nullopt;
    const auto prio = trace.rfind(" prio=", cpu);
    if (prio == std::string_view::npos) return std::nullopt;
    const auto pid = trace.rfind(" pid=", prio);
    if (pid == std::string_view::npos) return std::nullopt;
    const auto id = number_of<pid_t>(trace.substr(pid + 5, prio - pid - 5));
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

// A kernel frame of an interrupt's handling: a waking done there (a timer expiring) is not the
// work of the thread that happened to be running.
bool interrupt_frame(const perf_frame& f) {
    return f.function.find("interrupt") != std::string::npos ||
           f.function.find("softirq") != std::string::npos || f.function.starts_with("irq_exit") ||
           f.function.find("hrtimer_wakeup") != std::string::npos;
}

// The address test catches kernel frames whose object perf could not name: on x86-64 the upper
// half of the address space, from this value on, belongs to the kernel.
bool kernel_frame(const perf_frame& f) {
    return f.dso.starts_with("[kernel") || f.dso.ends_with(".ko") || f.address >= 0xffff800000000000ULL;
}

// Of a line longer than LINE_KEPT, its start and its end are kept: the address and the start of
// the name, and the object's path in parentheses at the end.
constexpr std::size_t LINE_KEPT = 2 * NAME_BYTES + PATH_BYTES + 64;
constexpr std::size_t LINE_HEAD = NAME_BYTES + 64;
constexpr std::size_t LINE_TAIL = PATH_BYTES + 8;

// "\t    ff294 usleep (/usr/lib/x86_64-linux-gnu/libc.so.6)": the object is the last group in
// parentheses, as a C++ name may hold parentheses of its own. Of a line that was cut, the name is
// the part of its start after the address, and the object comes from its end.
std::optional<perf_frame> parse_frame(std::string_view head, std::string_view tail, bool cut,
                                      std::size_t& names_cut) {
    head = trim(head);
    const std::string_view address = next_word(head);
    const auto value = number_of<std::uint64_t>(address, 16);
    if (!value) return std::nullopt;
    head = trim(head);
    perf_frame frame;
    frame.address = *value;
    std::string_view function = head, dso;
    const std::string_view ends = cut ? trim(tail) : head;
    const auto open = ends.rfind(" (");
    if (open != std::string_view::npos && ends.ends_with(')')) {
        dso = ends.substr(open + 2, ends.size() - open - 3);
        if (!cut) function = trim(head.substr(0, open));
    }
    if (dso == "inlined") {
        frame.inlined = true;
        dso = {};
    }
    // "pthread_mutex_lock@@GLIBC_2.2.5": the symbol's version is not part of its name.
    if (const auto at = function.find('@'); at != std::string_view::npos && at > 0 && !cut)
        function = function.substr(0, at);
    if (cut || function.size() > NAME_BYTES || dso.size() > PATH_BYTES) ++names_cut;
    // The names are the server binary's: whatever bytes and length, they come out valid UTF-8 and
    // at most NAME_BYTES long, a cut one marked so.
    frame.function = cut ? valid_utf8(function.substr(0, NAME_BYTES - 3)) + "…" : cut_name(function);
    frame.dso = cut_name(dso, PATH_BYTES);
    if (frame.function.empty()) frame.function = "[unknown]";
    return frame;
}

}  // namespace

std::string cut_name(std::string_view name, std::size_t bytes) {
    // Made valid first (a broken byte becomes three), then cut at the start of a character, with
    // room for the three bytes of "…".
    std::string valid = valid_utf8(name.substr(0, std::min(name.size(), bytes + 4)));
    if (valid.size() <= bytes && name.size() <= bytes) return valid;
    std::size_t at = bytes > 3 ? bytes - 3 : 0;
    while (at > 0 && (static_cast<unsigned char>(valid[at]) & 0xc0) == 0x80) --at;
    valid.resize(at);
    return valid + "…";
}

perf_script_reader::perf_script_reader(perf_trace& records) : records_(&records) {
    for (std::size_t i = 0; i < records.samples.size(); ++i)
        by_time_[{records.samples[i].tid, records.samples[i].t_ns}].push_back(i);
    named_.assign(records.samples.size(), false);
}

void perf_script_reader::name_record(perf_sample&& named) {
    const auto found = by_time_.find({named.tid, named.t_ns});
    if (found == by_time_.end()) return;
    for (const std::size_t i : found->second) {
        perf_sample& record = records_->samples[i];
        if (named_[i] || record.type != named.type || record.frames.size() != named.frames.size()) continue;
        if (!std::equal(record.frames.begin(), record.frames.end(), named.frames.begin(),
                        [](const perf_frame& a, const perf_frame& b) { return a.address == b.address; }))
            continue;
        record.frames = std::move(named.frames);
        record.prev_state = named.prev_state;
        record.woke = named.woke;
        record.interrupt = named.interrupt;
        named_[i] = true;
        return;
    }
}

void perf_script_reader::finish_sample() {
    if (!open_) return;
    // An inlined frame lies in the object of the next real frame out.
    std::string dso;
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
        if (f->inlined && f->dso.empty()) f->dso = dso;
        if (!f->inlined) dso = f->dso;
    }
    // The kernel's frames by their address alone, as the first form, which has no objects, does.
    for (auto& f : frames_) {
        if (!kernel_frame(f))
            open_->frames.push_back(std::move(f));
        else if (open_->type == perf_sample::kind::waking && interrupt_frame(f))
            open_->interrupt = true;
    }
    if (records_ != nullptr)
        name_record(std::move(*open_));
    else
        trace_.samples.push_back(std::move(*open_));
    open_.reset();
    frames_.clear();
}

void perf_script_reader::feed(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view piece = text.substr(0, end);
        // Up to LINE_KEPT the line is kept whole; past it, its first LINE_HEAD bytes and its
        // last LINE_TAIL.
        if (!line_.cut && line_.head.size() + piece.size() <= LINE_KEPT) {
            line_.head.append(piece);
        } else {
            if (!line_.cut) {
                line_.cut = true;
                if (line_.head.size() > LINE_HEAD) {
                    line_.tail = line_.head.substr(LINE_HEAD);
                    line_.head.resize(LINE_HEAD);
                } else {
                    const std::size_t start = std::min(piece.size(), LINE_HEAD - line_.head.size());
                    line_.head.append(piece.substr(0, start));
                    piece.remove_prefix(start);
                }
            }
            line_.tail.append(piece.size() > LINE_TAIL ? piece.substr(piece.size() - LINE_TAIL) : piece);
            if (line_.tail.size() > 2 * LINE_TAIL) line_.tail.erase(0, line_.tail.size() - LINE_TAIL);
        }
        if (end == std::string_view::npos) return;
        if (line_.cut && line_.tail.size() > LINE_TAIL) line_.tail.erase(0, line_.tail.size() - LINE_TAIL);
        take(line_);
        line_ = line_kept{};
        text.remove_prefix(end + 1);
    }
}

perf_trace perf_script_reader::finish() {
    if (!line_.head.empty() || line_.cut) take(line_);
    line_ = line_kept{};
    finish_sample();
    if (records_ != nullptr) {
        records_->names_cut += trace_.names_cut;
        records_->unnamed = static_cast<std::size_t>(std::count(named_.begin(), named_.end(), false));
        return {};
    }
    return std::move(trace_);
}

void perf_script_reader::take(const line_kept& kept) {
    const std::string_view line = kept.head;
    if (trim(line).empty() && !kept.cut) {
        finish_sample();
        return;
    }
    // A frame of the open sample, or a header line indented by its thread id's width.
    if (open_ && !line.empty() && line.front() == '\t') {
        if (auto frame = parse_frame(line, kept.tail, kept.cut, trace_.names_cut))
            frames_.push_back(std::move(*frame));
        return;
    }
    finish_sample();
    std::string_view rest = line;
    const auto tid = number_of<pid_t>(next_word(rest));
    const auto t_ns = time_of(next_word(rest));
    if (!tid || !t_ns) return;
    const std::string_view word = next_word(rest);
    if (word == "PERF_RECORD_SWITCH") {
        // The switches are the first form's: the second has nothing to add to them.
        const std::string_view direction = next_word(rest);
        if ((direction == "IN" || direction == "OUT") && records_ == nullptr)
            trace_.switches.push_back({*tid, *t_ns, direction == "IN"});
        return;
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
        if (const auto state = prev_state_of(rest)) sample.prev_state = *state;
    } else if (event.starts_with("sched:sched_waking")) {
        sample.type = perf_sample::kind::waking;
        trace_.wakings_recorded = true;
        if (const auto woke = woken_of(rest)) sample.woke = *woke;
    } else {
        return;
    }
    open_ = std::move(sample);
}

perf_trace parse_perf_script(std::istream& in) {
    perf_script_reader reader;
    std::array<char, std::size_t{1} << 16> buffer{};
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    return reader.finish();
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

// Of C++ and Rust, the standard libraries and common runtimes; of the C library, its internal
// names and its threads' interface (in a statically linked server, where its object says nothing).
constexpr std::string_view LIBRARY_PREFIXES[] = {
    "std::",  "core::",   "alloc::",   "tokio::",   "mio::",    "__gnu_cxx::", "__cxxabiv1::",
    "__GI_",  "__libc_",  "__lll_",    "__pthread", "pthread_", "_IO_",        "_dl_",
    "__nptl", "__memcpy", "__memmove", "__memset",  "__strlen", "__clock_"};

// Whether a Go function's package is the standard library's: "sync.(*Mutex).Lock",
// "net/http.(*conn).serve", "slices.Sort[go.shape.int]", and the runtime's vendored
// "vendor/golang.org/x/net/http2/hpack.(*Decoder).Write".
bool go_standard_package(std::string_view name) {
    // Tested before the path is taken apart, as "vendor" is not in GO_STANDARD.
    if (name.starts_with("vendor/golang.org/x/")) return true;
    // The package ends at the first dot after its last slash; a method's receiver and a generic's
    // type arguments come after it and may hold slashes and dots of their own.
    const std::string_view path = name.substr(0, name.find_first_of("(["));
    const auto slash = path.rfind('/');
    const std::string_view package =
        path.substr(0, path.find('.', slash == std::string_view::npos ? 0 : slash));
    // The first element of the path decides: "net/http.(*conn).serve" is cut to "net/http." and
    // "net/http", then "net", which is in the list. "github.com/x/y.F" ends as "github.com", which
    // is not. The colon is for compiler names: "type:.eq.T" gives "type:" and then "type".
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
    // Demangled C++ and Rust: the standard libraries' namespaces and the common runtimes' are not
    // the server's, nor is a trait's method on one of their types ("<alloc::vec::Vec<T> as
    // core::ops::drop::Drop>::drop"); a method of the server's own type is ("<srv::Table as
    // core::ops::drop::Drop>::drop"). In a statically linked server, the C library's are named by
    // their own prefixes.
    const std::string_view plain = std::string_view(name).substr(name.front() == '<' ? 1 : 0);
    for (const std::string_view library : LIBRARY_PREFIXES)
        if (plain.starts_with(library)) return false;
    return true;
}

// --- demangling ---

namespace {

// What c++filt is handed: a mangled name of C++ or Rust, of the characters such a name is made
// of, so that it is one argument, taken whole, and comes back on one line.
bool mangled(const std::string& name) {
    if (!(name.starts_with("_Z") || name.starts_with("_R")) || name.size() > NAME_BYTES) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '$';
    });
}

}  // namespace

std::map<std::string, std::string> demangled_names(const std::vector<std::string>& names,
                                                   const std::string& dir, clock_type::time_point deadline,
                                                   const std::function<bool()>& stop,
                                                   std::size_t& left_mangled) {
    std::map<std::string, std::string> found;
    std::vector<std::string> wanted;
    for (const auto& name : std::set<std::string>(names.begin(), names.end()))
        if (mangled(name)) wanted.push_back(name);
    if (wanted.empty()) return found;
    if (!on_path("c++filt")) {
        left_mangled += wanted.size();
        return found;
    }
    std::size_t at = 0;
    while (at < wanted.size()) {
        if (clock_type::now() >= deadline || (stop && stop())) break;
        std::vector<std::string> argv{"c++filt"};
        std::size_t bytes = 0;
        for (std::size_t i = at; i < wanted.size() && (argv.size() == 1 || bytes < DEMANGLE_BATCH_BYTES);
             ++i) {
            argv.push_back(wanted[i]);
            bytes += wanted[i].size() + 1;
        }
        // One line a name, in order; each line cut as it comes, so that a name that demangles to
        // megabytes holds at most NAME_BYTES here while c++filt writes it.
        std::size_t done = 0;
        std::string line;
        const auto batch_end = std::min(deadline, clock_type::now() + DEMANGLE_BATCH_TIME);
        const streamed_end end =
            run_streamed(argv, dir, {bytes * 64 + NAME_BYTES * 64, batch_end, stop, DEMANGLER_MEMORY},
                         [&](std::string_view piece) {
                             while (!piece.empty()) {
                                 const auto nl = piece.find('\n');
                                 const std::string_view part = piece.substr(0, nl);
                                 if (line.size() < NAME_BYTES + 1)
                                     line.append(part.substr(0, NAME_BYTES + 1 - line.size()));
                                 if (nl == std::string_view::npos) return;
                                 if (at + done < wanted.size() && done + 1 < argv.size())
                                     found[wanted[at + done]] = cut_name(line);
                                 ++done;
                                 line.clear();
                                 piece.remove_prefix(nl + 1);
                             }
                         });
        const std::size_t batch = argv.size() - 1;
        if (done >= batch) {
            at += batch;
            continue;
        }
        // The name c++filt was on when it failed or went past a bound stays mangled; the rest
        // go again.
        if (end.why == streamed_end::how::stopped) break;
        const std::size_t finished = std::min(done, batch);
        if (finished < batch) {
            found.erase(wanted[at + finished]);
            ++left_mangled;
        }
        at += finished + 1;
    }
    if (at < wanted.size()) left_mangled += wanted.size() - std::min(at, wanted.size());
    return found;
}

// --- source lines ---

namespace {

// perf gives an executable's frame as its offset in the file (the address less its mapping's
// start, plus the mapping's offset); the symbolizer asks for the address the program has in its
// ELF file. They are the same in a position-independent object and not in one linked at a fixed
// address (Go's executables, at 0x400000): the loadable segments turn one into the other.
struct file_to_address {
    struct segment {
        std::uint64_t offset, size, address;
    };
    std::vector<segment> segments;

    explicit file_to_address(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        Elf64_Ehdr header{};
        if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
            std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
            header.e_type != ET_EXEC || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256)
            return;
        for (std::size_t i = 0; i < header.e_phnum; ++i) {
            Elf64_Phdr ph{};
            in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof(Elf64_Phdr)));
            if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return;
            if (ph.p_type == PT_LOAD) segments.push_back({ph.p_offset, ph.p_filesz, ph.p_vaddr});
        }
    }
    std::uint64_t operator()(std::uint64_t at) const {
        for (const auto& s : segments)
            if (at >= s.offset && at - s.offset < s.size) return at - s.offset + s.address;
        return at;
    }
};

// Index 0 is the innermost frame, whose address is the instruction that was running and is used as
// it is. For a caller, 0x401238 becomes 0x401237, which lies within the call instruction.
std::uint64_t lookup_address(const profile_frame& f, std::size_t index) {
    // A caller's address is where it returns to, often the next line: one byte back is the call.
    return index > 0 && f.address > 0 ? f.address - 1 : f.address;
}

}  // namespace

std::map<std::uint64_t, std::vector<source_level>> parse_source_levels(std::istream& in,
                                                                       const std::set<std::uint64_t>& asked) {
    std::map<std::uint64_t, std::vector<source_level>> found;
    auto next = asked.begin();
    std::vector<source_level>* current = nullptr;
    std::string function, where;
    while (std::getline(in, function)) {
        if (function.starts_with("0x")) {
            const auto address = number_of<std::uint64_t>(std::string_view(function).substr(2), 16);
            if (!address || next == asked.end() || *address != *next) return {};
            ++next;
            current = &found[*address];
            continue;
        }
        if (!std::getline(in, where) || current == nullptr) return {};
        source_level l;
        l.function = cut_name(function);
        const auto space = where.find(" (");
        if (space != std::string::npos) where.erase(space);
        const auto colon = where.rfind(':');
        if (colon != std::string::npos) {
            l.file = where.substr(0, colon);
            l.line = number_of<int>(std::string_view(where).substr(colon + 1));
            if (l.line && *l.line <= 0) l.line.reset();
        }
        if (l.file == "??") l.file.clear();
        l.file = cut_name(l.file, PATH_BYTES);
        current->push_back(std::move(l));
    }
    if (next != asked.end()) return {};
    return found;
}

std::string source_symbolizer() {
    // Debian's llvm installs the versioned name always and the plain one only as the default
    // version's alternative.
    if (on_path("llvm-symbolizer")) return "llvm-symbolizer";
    for (int version = 30; version >= 11; --version) {
        std::string name = "llvm-symbolizer-" + std::to_string(version);
        if (on_path(name)) return name;
    }
    return on_path("addr2line") ? "addr2line" : "";
}

void resolve_source_lines(server_profile& profile, const std::string& dir, std::size_t top,
                          const std::function<bool()>& stop, std::string symbolizer) {
    if (symbolizer.empty()) symbolizer = source_symbolizer();
    if (symbolizer.empty()) return;
    const bool llvm = std::filesystem::path(symbolizer).filename().string().starts_with("llvm-symbolizer");
    std::vector<std::vector<profile_stack>*> lists{&profile.while_waiting};
    if (profile.whole_run) lists.push_back(&*profile.whole_run);
    // The top stacks' frames, and those of the threads that woke them.
    std::vector<std::vector<profile_frame>*> stacks;
    for (auto* list : lists)
        for (std::size_t s = 0; s < list->size() && s < top; ++s) {
            stacks.push_back(&(*list)[s].frames);
            for (auto& w : (*list)[s].woken_by) stacks.push_back(&w.frames);
        }
    std::map<std::string, std::set<std::uint64_t>> wanted;
    std::map<std::string, file_to_address> placed;
    const auto address_of = [&](const profile_frame& f, std::size_t i) {
        auto it = placed.find(f.dso);
        if (it == placed.end()) it = placed.emplace(f.dso, file_to_address(f.dso)).first;
        return it->second(lookup_address(f, i));
    };
    for (const auto* stack : stacks)
        for (std::size_t i = 0; i < stack->size(); ++i) {
            const auto& f = (*stack)[i];
            if (f.own && !f.dso.empty() && f.dso.front() == '/') wanted[f.dso].insert(address_of(f, i));
        }
    std::map<std::string, std::map<std::uint64_t, std::vector<source_level>>> found;
    for (const auto& [dso, addresses] : wanted) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(dso, error)) continue;
        // Not demangled by the symbolizer: its names are demangled as perf's are, with bounds.
        // llvm-symbolizer answers in addr2line's form, the same parser reading both.
        std::vector<std::string> argv =
            llvm ? std::vector<std::string>{symbolizer,      "--output-style=GNU",  "--inlining",
                                            "--no-demangle", "--functions=linkage", "--print-address",
                                            "--obj=" + dso}
                 : std::vector<std::string>{symbolizer, "-a", "-f", "-i", "-e", dso};
        for (const auto a : addresses) argv.push_back(format("0x%llx", static_cast<unsigned long long>(a)));
        std::string output;
        const streamed_end end =
            run_streamed(argv, dir, {ADDR2LINE_BYTES, clock_type::now() + ADDR2LINE_TIME, stop, 0},
                         [&](std::string_view piece) { output.append(piece); });
        if (end.why != streamed_end::how::finished) continue;
        std::istringstream in(output);
        found[dso] = parse_source_levels(in, addresses);
    }
    std::vector<std::string> names;
    for (const auto& [dso, by_address] : found)
        for (const auto& [address, levels] : by_address)
            for (const auto& l : levels) names.push_back(l.function);
    std::size_t left_mangled = 0;
    const auto plain = demangled_names(names, dir, clock_type::now() + DEMANGLE_TIME, stop, left_mangled);
    for (auto& [dso, by_address] : found)
        for (auto& [address, levels] : by_address)
            for (auto& l : levels)
                if (const auto it = plain.find(l.function); it != plain.end()) l.function = it->second;
    // perf gives each address its outermost function (--no-inline: it cannot name the object of
    // an inlined one); the symbolizer gives the functions inlined there, innermost first, and each
    // one's line: a function that the compiler inlined is a frame of its own, marked so, and the
    // server's own or not by its own name (a library's inline function in the server's code is
    // the library's).
    for (auto* stack : stacks) {
        std::vector<profile_frame> frames;
        const auto& given = *stack;
        for (std::size_t i = 0; i < given.size(); ++i) {
            profile_frame f = given[i];
            if (!f.own) {
                f.file = std::filesystem::path(f.dso).filename().string();
                frames.push_back(std::move(f));
                continue;
            }
            const std::vector<source_level>* levels = nullptr;
            if (const auto by_dso = found.find(f.dso); by_dso != found.end())
                if (const auto at = by_dso->second.find(address_of(f, i)); at != by_dso->second.end())
                    levels = &at->second;
            if (levels == nullptr || levels->empty()) {
                frames.push_back(std::move(f));
                continue;
            }
            for (std::size_t k = 0; k < levels->size(); ++k) {
                const source_level& l = (*levels)[k];
                profile_frame level = f;
                if (!l.function.empty() && l.function != "??") level.function = l.function;
                if (!l.file.empty()) level.file = std::filesystem::path(l.file).filename().string();
                level.line = l.line;
                level.inlined = k + 1 < levels->size();
                if (level.inlined) level.own = own_frame(level.function, level.dso);
                frames.push_back(std::move(level));
            }
        }
        *stack = std::move(frames);
    }
}

// --- the recording ---

namespace {

// Called through syscall as the C library has no wrapper for it. The arguments 0, -1 and -1 mean
// this process, on whatever processor it runs, in no group. Returns -1 with errno set on failure;
// otherwise the caller closes the descriptor.
int perf_event_open(perf_event_attr& attr) {
    return static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::string paranoid_level() {
    std::ifstream in("/proc/sys/kernel/perf_event_paranoid");
    std::string level;
    in >> level;
    return level.empty() ? "unknown" : level;
}

// Takes the error as a value, since paranoid_level reads a file and may change errno before the
// message is put together.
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

std::optional<std::uint64_t> sched_tracepoint_id(const std::string& name) {
    std::ifstream table("/proc/self/mountinfo");
    for (const auto& root : tracefs_mounts(table)) {
        std::string path = root;
        path += "/events/sched/";
        path += name;
        path += "/id";
        std::ifstream in(path);
        std::string id;
        if (in >> id)
            if (const auto value = number_of<std::uint64_t>(id)) return value;
    }
    return std::nullopt;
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

namespace {

// Of an ELF file, at most this much of its section names and of its symbol names is read.
constexpr std::size_t ELF_NAMES_BYTES = std::size_t{64} << 20;

template <typename T>
bool read_at(std::ifstream& in, std::uint64_t at, T& value) {
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

}  // namespace

bool go_executable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!read_at(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (!read_at(in, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i])) return false;
    const auto contents = [&](const Elf64_Shdr& s) {
        std::string text(std::min<std::uint64_t>(s.sh_size, ELF_NAMES_BYTES), '\0');
        in.seekg(static_cast<std::streamoff>(s.sh_offset));
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) text.clear();
        return text;
    };
    const std::string names = contents(sections[header.e_shstrndx]);
    const auto name_of = [&](const Elf64_Shdr& s) {
        return s.sh_name < names.size() ? std::string_view(names.c_str() + s.sh_name) : std::string_view();
    };
    for (const auto& s : sections)
        if (name_of(s) == ".note.go.buildid" || name_of(s) == ".go.buildinfo") return true;
    for (const auto& s : sections)
        if (s.sh_type == SHT_SYMTAB && s.sh_link < sections.size()) {
            const std::string symbols = contents(sections[s.sh_link]);
            if (symbols.find(std::string_view("\0runtime.buildVersion\0", 22)) != std::string::npos)
                return true;
        }
    return false;
}

std::string server_executable(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    std::string program = argv.front();
    if (argv.size() == 3 && argv[1] == "-c" &&
        std::filesystem::path(program).filename().string().ends_with("sh")) {
        // "exec ./server -x" (loadrun's own form of a simple command), "PORT=1 ./server".
        std::string_view text = argv[2];
        std::string_view word = next_word(text);
        while (word == "exec" ||
               (word.find('=') != std::string_view::npos && word.find('/') == std::string_view::npos))
            word = next_word(text);
        program = std::string(word);
    }
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

std::optional<std::string> unwound_otherwise(const perf_trace& trace, bool frame_pointers) {
    // The executables the samples' frames lie in (not a library, nor perf's own names), with the
    // samples they are in: one recording unwinds them all one way.
    std::map<std::string, std::size_t> executables;
    std::size_t all = 0;
    for (const auto& sample : trace.samples) {
        if (sample.type == perf_sample::kind::waking) continue;
        ++all;
        std::set<std::string> in;
        for (const auto& f : sample.frames) {
            const std::string& d = f.dso;
            if (d.empty() || d.front() != '/' || d.find(".so") != std::string::npos) continue;
            bool library = false;
            for (const char* system : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/libexec/"})
                library = library || d.starts_with(system);
            if (!library) in.insert(d);
        }
        for (const auto& d : in) ++executables[d];
    }
    std::vector<std::string> other;
    std::size_t cut = 0;
    for (const auto& [path, samples] : executables)
        if (go_executable(path) != frame_pointers) {
            other.push_back(std::filesystem::path(path).filename().string());
            cut += samples;
        }
    if (other.empty() || all == 0) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < other.size() && i < 3; ++i) names += (i ? ", " : "") + cut_name(other[i], 64);
    if (other.size() > 3) names += format(" and %zu more", other.size() - 3);
    return format(
        frame_pointers
            ? "stacks by frame pointers, as the server is Go's, but %s in its tree is not: its stacks "
              "(%.0f %% of the samples) may stop short, where its code keeps no frame pointers"
            : "stacks by DWARF, as the server is not Go's, but %s in its tree is: its stacks "
              "(%.0f %% of the samples) may stop short, as DWARF unwinding loses Go's callers",
        names.c_str(), 100.0 * static_cast<double>(cut) / static_cast<double>(all));
}

perf_recorder::perf_recorder(pid_t root, const std::string& scratch, bool gated,
                             std::optional<std::string> off_cpu_missing, bool frame_pointers)
    : gated_(gated), off_cpu_missing_(std::move(off_cpu_missing)), frame_pointers_(frame_pointers) {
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
    // And every waking a thread of the tree makes, with the waker's stack, so that each span off
    // a processor finds the waking that ended it. perf 6.1 takes no period for a tracepoint named
    // by its name, so it is named by its id through the tracepoint PMU, which does; -R keeps its
    // raw fields (the thread it woke), which a tracepoint named so would not get.
    if (!off_cpu_missing_)
        if (const auto id = sched_tracepoint_id("sched_waking"))
            request.argv.insert(request.argv.end(),
                                {"-e",
                                 format("tracepoint/config=%llu,period=1,name=sched:sched_waking/",
                                        static_cast<unsigned long long>(*id)),
                                 "-R"});
    // Without the period in each sample the kernel counts a tracepoint's hits towards the period
    // instead of sampling every one.
    request.argv.insert(
        request.argv.end(),
        {"--no-period", "--call-graph", frame_pointers_ ? std::string("fp") : format("dwarf,%d", STACK_BYTES),
         "-D", "-1", "--control", "fd:3,4", "-B", "-N",
         // Its file counts toward loadrun's use of TMPDIR.
         format("--max-size=%lluK", static_cast<unsigned long long>(PERF_DATA_BYTES >> 10)), "-o",
         "perf.data"});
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

// perf is killed and reaped before its directory is removed, so it cannot still be writing there.
// waitpid is repeated when a signal interrupts it. With keep_ set the directory stays.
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
    // The acks of earlier commands are drained first, never after the write: a perf quick to
    // answer would have its answer to this one taken here, and wait_ready would wait for it in vain.
    char acks[256];
    while (::read(ack_.get(), acks, sizeof acks) > 0) {
    }
    const std::string line = std::string(command) + "\n";
    [[maybe_unused]] const auto written = ::write(control_.get(), line.data(), line.size());
}

// Returns true when an acknowledgement arrives, and false when perf has ended or `limit` has
// passed. The poll lasts 50 ms at most, so that an end of perf is noticed between two of them.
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
        // wait4 and not waitpid, because it also gives the CPU time perf used, which result()
        // reports.
        if (process_->running() && ::wait4(process_->pid(), &status, WNOHANG, &usage) == process_->pid())
            process_->ended(status, usage, clock_type::now());
        if (!process_->running()) return false;
    }
    return false;
}

// Does nothing when the state is already the one asked for, so it can be called at every sample. A
// window opens with its end equal to its start and gets its real end when recording is switched
// off.
void perf_recorder::record(bool on, clock_type::time_point now) {
    if (on == on_ || !process_->running()) return;
    on_ = on;
    send(on ? "enable" : "disable");
    if (on)
        windows_.emplace_back(monotonic_ns(now), monotonic_ns(now));
    else if (!windows_.empty())
        windows_.back().second = monotonic_ns(now);
}

// The window is closed before the signal, as record() does nothing once perf has ended. SIGINT
// makes perf finish its file and exit; this does not wait for that.
void perf_recorder::stop(clock_type::time_point now) {
    record(false, now);
    if (process_->running()) ::kill(process_->pid(), SIGINT);
}

// Tells whether perf itself used more than PERF_CPU_LIMIT processors since the last reading. The
// first call takes a reading and returns false. At 100 ticks a second, 180 ticks in 2 s are 0.9 of
// a processor.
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
    // The minimum keeps the unsigned difference from wrapping around if the count were ever lower
    // than before; it is then 0.
    const double cores = static_cast<double>(ticks - std::min(ticks, cpu_seen_->second)) /
                         static_cast<double>(ticks_per_second()) / span;
    // Each reading starts the next window, so a busy spell is judged by itself and not averaged
    // over the whole run.
    cpu_seen_ = {now, ticks};
    return cores > PERF_CPU_LIMIT;
}

// Gives the first line perf wrote that is not one of its routine messages, as that is most likely
// to name the cause. Without one it falls back to how perf ended, and then to a fixed text, so the
// answer is not empty.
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

namespace {

// The recording read by perf script (perf_script_reader's two forms), and how the last reading
// ended; `failed` says why, when perf script could not read it.
struct recording_read {
    perf_trace trace;
    streamed_end end;
    std::string failed;
};

// Twice: the records and their frames' addresses, with nothing a server names, then the names of
// the frames, taken only where a record reads the same frame for frame (perf_script_reader); the
// names are not read when the first reading was cut short. --no-demangle: the names are
// demangled by loadrun, with bounds (demangled_names).
recording_read read_recording(const std::string& dir, bool off_cpu, const stream_bounds& bounds) {
    const std::vector<std::string> script{"perf",        "script",        "-i",   "perf.data",
                                          "--no-inline", "--no-demangle", "--ns", "--show-switch-events",
                                          "-F"};
    const auto run_script = [&](const char* fields, perf_script_reader& reader) {
        std::vector<std::string> argv = script;
        argv.emplace_back(fields);
        return run_streamed(argv, dir, bounds, [&](std::string_view piece) { reader.feed(piece); });
    };
    recording_read read;
    perf_script_reader first;
    read.end = run_script("tid,time,event,ip", first);
    if (read.end.why == streamed_end::how::failed) {
        read.failed = "perf script could not read the recording: " +
                      read.end.error.substr(0, read.end.error.find('\n'));
        return read;
    }
    read.trace = first.finish();
    if (read.end.why != streamed_end::how::finished) {
        read.trace.unnamed = read.trace.samples.size();
        return read;
    }
    perf_script_reader named(read.trace);
    read.end = run_script(off_cpu ? "tid,time,event,ip,sym,dso,trace" : "tid,time,event,ip,sym,dso", named);
    named.finish();
    if (read.end.why == streamed_end::how::failed)
        read.failed = "perf script could not name the recording's frames: " +
                      read.end.error.substr(0, read.end.error.find('\n'));
    return read;
}

// The frames' mangled names demangled in place (demangled_names); how many were left mangled.
std::size_t demangle_frames(perf_trace& trace, const std::string& dir, const std::function<bool()>& stop) {
    std::vector<std::string> names;
    for (const auto& sample : trace.samples)
        for (const auto& f : sample.frames) names.push_back(f.function);
    std::size_t left_mangled = 0;
    const auto plain = demangled_names(names, dir, clock_type::now() + DEMANGLE_TIME, stop, left_mangled);
    for (auto& sample : trace.samples)
        for (auto& f : sample.frames)
            if (const auto it = plain.find(f.function); it != plain.end()) f.function = it->second;
    return left_mangled;
}

// What the recording and its reading came to, beside the trace, for the note.
struct reading_outcome {
    std::uintmax_t recorded_bytes = 0;
    streamed_end::how script_end = streamed_end::how::finished;
    double script_time_s = 0;  // how long perf script was given
    std::string stopped_by;    // who stopped perf script, when someone did
    std::size_t left_mangled = 0;
};

// Each bound that cut the recording or its reading short, in a clause of its own.
std::vector<std::string> cut_short(const perf_trace& trace, const reading_outcome& met) {
    std::vector<std::string> notes;
    if (met.recorded_bytes + (met.recorded_bytes >> 6) >= PERF_DATA_BYTES)
        notes.push_back(
            format("perf's recording reached its bound of %.0f MB in TMPDIR: what came after was not "
                   "recorded",
                   static_cast<double>(PERF_DATA_BYTES) / 1e6));
    if (met.script_end == streamed_end::how::cut_bytes)
        notes.push_back(
            format("perf script wrote more than %.0f MB: it was stopped there, and what came after "
                   "was not read",
                   static_cast<double>(PERF_SCRIPT_BYTES) / 1e6));
    if (met.script_end == streamed_end::how::cut_time)
        notes.push_back(
            format("perf script took longer than %.0f s: it was stopped there, and what it wrote by "
                   "then was read",
                   met.script_time_s));
    if (met.script_end == streamed_end::how::stopped)
        notes.push_back("perf script was stopped by " + met.stopped_by + ": what it wrote by then was read");
    if (trace.unnamed > 0)
        notes.push_back(
            format("%zu samples keep their frames' addresses alone: perf's text with names did not "
                   "read the same for them, frame for frame (a name with a line break does that)",
                   trace.unnamed));
    if (trace.names_cut > 0)
        notes.push_back(format("%zu of perf's frames had a name longer than %zu bytes, cut there",
                               trace.names_cut, NAME_BYTES));
    if (met.left_mangled > 0)
        notes.push_back(
            on_path("c++filt")
                ? format("%zu names were left mangled: the demangler went past its bounds on them",
                         met.left_mangled)
                : format("%zu names were left mangled: c++filt, which demangles them, is not "
                         "installed (Debian's binutils)",
                         met.left_mangled));
    return notes;
}

}  // namespace

server_profile perf_recorder::result(const profile_timeline& given,
                                     const std::function<std::string()>& stop) {
    const auto began = clock_type::now();
    profile_timeline timeline = given;
    timeline.recorded = windows_;
    timeline.gated = gated_;
    server_profile profile;
    profile.requested = true;
    std::error_code error;
    const auto bytes = std::filesystem::file_size(dir_ + "/perf.data", error);
    if (error) {
        profile.reason = "perf recorded nothing: " + this->error();
        return profile;
    }
    // Stopping already (SIGINT, --timeout): what perf script writes in a second is read, no more.
    std::string stopped_by = stop ? stop() : std::string();
    const bool stopping = !stopped_by.empty();
    const auto deadline = began + (stopping ? std::chrono::seconds(STOPPING_GRACE) : PERF_SCRIPT_TIME);
    const std::function<bool()> asked = [&] {
        if (stopping || !stop) return false;
        stopped_by = stop();
        return !stopped_by.empty();
    };
    recording_read read = read_recording(dir_, !off_cpu_missing_, {PERF_SCRIPT_BYTES, deadline, asked, 0});
    if (!read.failed.empty()) {
        profile.reason = std::move(read.failed);
        return profile;
    }
    const std::size_t left_mangled = demangle_frames(read.trace, dir_, asked);
    read.trace.wakings_recorded = read.trace.wakings_recorded || !off_cpu_missing_;
    profile = weigh_profile(read.trace, timeline);
    profile.on_cpu_recorded = true;
    profile.off_cpu_recorded = !off_cpu_missing_;
    profile.missing = off_cpu_missing_.value_or("");
    profile.call_graph = frame_pointers_ ? "fp" : "dwarf";
    std::vector<std::string> notes;
    if (!note_.empty()) notes.push_back(note_);
    if (auto cut = unwound_otherwise(read.trace, frame_pointers_)) notes.push_back(std::move(*cut));
    for (auto& n :
         cut_short(read.trace, {bytes, read.end.why, std::chrono::duration<double>(deadline - began).count(),
                                stopped_by, left_mangled}))
        notes.push_back(std::move(n));
    for (const auto& n : notes) profile.note += (profile.note.empty() ? "" : "; ") + n;
    const auto symbolizing = clock_type::now();
    resolve_source_lines(profile, dir_, 40, asked);
    profile.symbolizing_s = std::chrono::duration<double>(clock_type::now() - symbolizing).count();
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
