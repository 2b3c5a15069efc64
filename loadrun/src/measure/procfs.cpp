/*
 * Reads facts about processes and the machine out of /proc and turns the text into numbers, and
 * merges CPU and fault counters into a server's series of samples. A failed read has length 0, so
 * the parsers see empty text rather than an error. Pollers can pass a proc_file, which is opened
 * on first use and then reread from its start. Children come from the kernel's per-thread children
 * files, or from every process's stat line where those cannot be opened.
 */
#include "measure/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "model/result.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// Parses one decimal number and moves text past it, so that calls chained with || walk a line
// field by field. On failure the leading spaces are gone but the field itself is still there.
template <typename Number>
bool take_number(std::string_view& text, Number& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Each field passed over must be a number that fits a long long, which also checks the line's
// layout. The type is signed because a field such as tpgid can be -1.
bool skip_fields(std::string_view& text, int count) {
    for (int i = 0; i < count; ++i) {
        long long ignored = 0;
        if (!take_number(text, ignored)) return false;
    }
    return true;
}

// Skips fields whatever their range (some are addresses or limits beyond a long long).
bool skip_tokens(std::string_view& text, int count) {
    for (int i = 0; i < count; ++i) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        const auto end = text.find_first_of(" \n");
        // A newline or the end of the text where a field should start means that the line has
        // fewer fields than asked for.
        if (text.empty() || end == 0) return false;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return true;
}

}  // namespace

proc_file::proc_file(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}

std::size_t proc_file::read(std::span<char> buffer) const {
    if (!fd_) return 0;
    ssize_t got = 0;
    do {
        // Reading at offset 0 leaves the file position alone, so one descriptor serves repeated
        // reads without a seek, each from the beginning of the text.
        got = ::pread(fd_.get(), buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

reaped_counts& reaped_counts::operator+=(const reaped_counts& other) {
    user_s += other.user_s;
    sys_s += other.sys_s;
    minor_faults += other.minor_faults;
    return *this;
}

// The stat line counts in clock ticks, and its c-fields hold what the process's reaped children
// used. At 100 ticks a second, utime 250 and cutime 50 give 3.0 s of user time.
reaped_counts counts_of(const proc_stat& stat) {
    const auto seconds = [](std::uint64_t ticks) {
        return static_cast<double>(ticks) / static_cast<double>(ticks_per_second());
    };
    return {seconds(stat.utime + stat.cutime), seconds(stat.stime + stat.cstime), stat.minflt + stat.cminflt};
}

reaped_counts counts_of(const rusage& usage) {
    return {seconds_of(usage.ru_utime), seconds_of(usage.ru_stime),
            static_cast<std::uint64_t>(usage.ru_minflt)};
}

// Keeps the series from going backwards: each counter is raised to the last recorded value if the
// new reading is below it. With user_s at 2.0, a reading of 1.5 is recorded as 2.0. User and
// system time are held up separately, and cpu_s is the sum of the two results. The first sample is
// taken as it comes.
void add_counted_sample(server_resources& taken, reaped_counts counted, resource_sample sample) {
    if (!taken.samples.empty()) {
        counted.user_s = std::max(counted.user_s, taken.user_s);
        counted.sys_s = std::max(counted.sys_s, taken.sys_s);
        counted.minor_faults = std::max(counted.minor_faults, taken.samples.back().minor_faults.value_or(0));
    }
    taken.user_s = counted.user_s;
    taken.sys_s = counted.sys_s;
    sample.cpu_s = counted.user_s + counted.sys_s;
    sample.minor_faults = counted.minor_faults;
    taken.samples.push_back(sample);
}

std::optional<long> parse_pss_kb(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // The min turns "no newline found" into the end of the text, so a last line without one is
        // still parsed, and at then lies past the end and stops the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The colon is part of the match, so lines such as "Pss_Anon:" are passed over.
        if (!line.starts_with("Pss:")) continue;
        line.remove_prefix(4);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        long kb = 0;
        const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), kb);
        // What follows the number must be exactly " kB". "Pss:     123 kB" gives 123, while a line
        // cut off as "Pss:     12" gives nullopt and not a number missing its last digits.
        if (error != std::errc() || kb < 0 || std::string_view(stop, line.data() + line.size()) != " kB")
            return std::nullopt;
        return kb;
    }
    return std::nullopt;
}

std::optional<long> read_pss_kb(pid_t pid) {
    // A few hundred bytes: Rss, Pss and their parts, one line each.
    std::array<char, 4096> text{};
    const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    const std::size_t length = read_small_file(path.c_str(), text);
    return parse_pss_kb(std::string_view(text.data(), length));
}

// Makes one successful read at most, so text longer than the buffer is cut, and no terminating
// zero is added: callers must use the returned length. A missing, refused or empty file gives 0
// alike; waiting_of looks at errno afterwards to tell a refusal apart.
std::size_t read_small_file(const char* path, std::span<char> buffer) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::optional<proc_stat> parse_proc_stat(std::string_view text) {
    // "PID (COMM) STATE PPID ...": the name ends at the last parenthesis, whatever it holds.
    proc_stat stat;
    if (!take_number(text, stat.pid)) return std::nullopt;
    // Taking the first opening and the last closing parenthesis keeps a name like "a) b" whole in
    // "42 (a) b) S 1".
    const auto name_start = text.find('(');
    const auto name_end = text.rfind(')');
    // The bound on name_end makes sure that a space and a state letter follow the name, which the
    // prefix removal and front() below depend on.
    if (name_start == std::string_view::npos || name_end == std::string_view::npos || name_end < name_start ||
        name_end + 3 > text.size())
        return std::nullopt;
    stat.name = text.substr(name_start + 1, name_end - name_start - 1);
    text.remove_prefix(name_end + 2);
    stat.state = text.front();
    text.remove_prefix(1);
    // Fields 4 on, numbered as in proc(5).
    if (!take_number(text, stat.ppid)) return std::nullopt;  // 4
    if (!skip_fields(text, 5)) return std::nullopt;          // 5 pgrp … 9 flags
    if (!take_number(text, stat.minflt) || !take_number(text, stat.cminflt)) return std::nullopt;  // 10, 11
    if (!skip_fields(text, 2)) return std::nullopt;  // 12 majflt, 13 cmajflt
    if (!take_number(text, stat.utime) || !take_number(text, stat.stime) || !take_number(text, stat.cutime) ||
        !take_number(text, stat.cstime))
        return std::nullopt;                                      // 14 … 17
    if (!skip_fields(text, 2)) return std::nullopt;               // 18 priority, 19 nice
    if (!take_number(text, stat.threads)) return std::nullopt;    // 20
    if (!skip_fields(text, 1)) return std::nullopt;               // 21 itrealvalue
    if (!take_number(text, stat.start)) return std::nullopt;      // 22
    if (!skip_fields(text, 1)) return std::nullopt;               // 23 vsize
    if (!take_number(text, stat.rss_pages)) return std::nullopt;  // 24
    // 52 exit_code, the status wait() would report: what an ended process died of, before
    // anybody reaped it. Older kernels end the line earlier.
    int exit_code = 0;
    // Field 24 was the last one read, so 27 tokens cover fields 25 to 51 and the next number is
    // field 52. A shorter line is no failure: the fields already parsed are returned without an
    // exit code.
    if (skip_tokens(text, 27) && take_number(text, exit_code)) stat.exit_code = exit_code;
    return stat;
}

namespace {

// Returned by value: the temporary array lives until the end of the full expression, so callers
// may pass its data() straight to a call that opens the path.
std::array<char, 32> stat_path(pid_t pid) {
    std::array<char, 32> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
    return path;
}

}  // namespace

std::optional<proc_stat> read_proc_stat(pid_t pid) {
    std::array<char, 1024> text{};
    const std::size_t length = read_small_file(stat_path(pid).data(), text);
    if (length == 0) return std::nullopt;
    return parse_proc_stat(std::string_view(text.data(), length));
}

// The pid is used for the path just when stat is not yet open. After that the file stays bound to
// the process it was opened for, so a caller must keep one proc_file per pid.
std::optional<proc_stat> read_proc_stat(pid_t pid, proc_file& stat) {
    if (!stat.is_open()) stat = proc_file(stat_path(pid).data());
    std::array<char, 1024> text{};
    const std::size_t length = stat.read(text);
    if (length == 0) return std::nullopt;
    return parse_proc_stat(std::string_view(text.data(), length));
}

std::vector<pid_t> numbered_entries(const char* dir) {
    std::vector<pid_t> ids;
    DIR* listing = ::opendir(dir);
    if (listing == nullptr) return ids;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        pid_t id = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
        // The whole name has to be a number: "self" fails at once, and a name such as "12abc"
        // fails because parsing stops before its end.
        if (ec == std::errc() && end == name.data() + name.size()) ids.push_back(id);
    }
    ::closedir(listing);
    return ids;
}

std::vector<pid_t> list_pids() { return numbered_entries("/proc"); }

namespace {

// Appends the pids of a children file of /proc ("12 34 "), read to its end: a parent of many
// children has a longer one than a page. False when there is no such file to read.
bool read_children(const std::string& path, std::vector<pid_t>& children) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        // An interrupted read is tried again; ending the loop here would pass off a partial list
        // as complete.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::size_t at = 0;
    while (at < line.size()) {
        // For "12 34 " the tokens end at 2 and 5, and at moves from 0 to 3 to 6, the size of the
        // line, which ends the loop. An empty token between two spaces fails to parse and is
        // skipped.
        const auto end = std::min(line.find(' ', at), line.size());
        pid_t child = 0;
        const auto [stop, ec] = std::from_chars(line.data() + at, line.data() + end, child);
        if (ec == std::errc() && stop == line.data() + end) children.push_back(child);
        at = end + 1;
    }
    return true;
}

// The children of `parent` from the parent field of every process's stat line: for a kernel
// without children files, at the cost of reading all of /proc.
std::vector<pid_t> children_from_stat_lines(pid_t parent) {
    std::vector<pid_t> children;
    // A process that ends between the listing and the reading of its stat line gives nullopt and
    // is left out.
    for (const pid_t pid : list_pids())
        if (const auto stat = read_proc_stat(pid); stat && stat->ppid == parent) children.push_back(pid);
    return children;
}

}  // namespace

std::vector<pid_t> child_pids_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = ::opendir(tasks.c_str());
    if (listing == nullptr) return children;
    // Each thread lists the children it forked.
    bool read_any = false;
    // read_children stands left of the || so that it runs for every thread; with read_any first,
    // the first success would skip the children of the remaining threads.
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            read_any = read_children(tasks + "/" + entry->d_name + "/children", children) || read_any;
    ::closedir(listing);
    // An existing but empty children file counts as read, so a childless process does not cause a
    // scan of /proc. The access check spares that scan for a process that has gone meanwhile.
    if (!read_any && ::access(tasks.c_str(), F_OK) == 0) return children_from_stat_lines(pid);
    return children;
}

namespace {

// Works from the back: it drops trailing blanks, finds the last space and parses what lies
// between. All of that last field must be digits of a number, and a line with a single field is
// refused.
std::optional<long> last_pid_of(std::string_view line) {
    // "0.52 0.58 0.59 2/345 12345\n"
    auto end = line.find_last_not_of(" \n");
    if (end == std::string_view::npos) return std::nullopt;
    const auto start = line.find_last_of(' ', end);
    if (start == std::string_view::npos) return std::nullopt;
    long pid = 0;
    const auto [stop, ec] = std::from_chars(line.data() + start + 1, line.data() + end + 1, pid);
    if (ec != std::errc() || stop != line.data() + end + 1) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<long> last_pid() {
    std::array<char, 128> text{};
    return last_pid_of(std::string_view(text.data(), read_small_file("/proc/loadavg", text)));
}

std::optional<long> last_pid(proc_file& loadavg) {
    if (!loadavg.is_open()) loadavg = proc_file("/proc/loadavg");
    std::array<char, 128> text{};
    return last_pid_of(std::string_view(text.data(), loadavg.read(text)));
}

std::vector<pid_t> own_child_pids() {
    std::vector<pid_t> children;
    const std::string self = std::to_string(::getpid());
    // The main thread's id equals the pid, which is why the same number appears twice in the path.
    if (!read_children("/proc/" + self + "/task/" + self + "/children", children))
        return children_from_stat_lines(::getpid());
    return children;
}

std::string command_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::array<char, 4096> text{};
    const std::size_t length = read_small_file((proc + "/cmdline").c_str(), text);
    std::string command(text.data(), length);
    while (!command.empty() && command.back() == '\0') command.pop_back();
    // Arguments are separated by zero bytes: "sleep\0" and "10\0" become "sleep 10". The trailing
    // zeros were removed first, as they would otherwise turn into trailing spaces.
    for (char& c : command)
        if (c == '\0') c = ' ';
    if (!command.empty()) return command;
    // A zombie has no command line any more; its name is still in the stat line.
    std::array<char, 1024> stat{};
    const std::string_view line(stat.data(), read_small_file((proc + "/stat").c_str(), stat));
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    return std::string(line.substr(open + 1, close - open - 1));
}

// False also covers a status that could not be read or parsed, so it does not prove that the
// process handles the signal.
bool ignores_sigchld(pid_t pid) {
    std::array<char, 32> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/status", static_cast<int>(pid));
    std::array<char, 4096> text{};
    const std::string_view status(text.data(), read_small_file(path.data(), text));
    // The leading newline ties the key to the start of a line.
    constexpr std::string_view key = "\nSigIgn:\t";
    const auto at = status.find(key);
    if (at == std::string_view::npos) return false;
    std::uint64_t mask = 0;
    const char* first = status.data() + at + key.size();
    if (std::from_chars(first, status.data() + status.size(), mask, 16).ec != std::errc()) return false;
    // Signal n is bit n - 1 of the hexadecimal mask. Where SIGCHLD is 17, as on x86-64 Linux, that
    // is bit 16, so a mask of 10000 gives true.
    return (mask & (std::uint64_t{1} << (SIGCHLD - 1))) != 0;
}

long ticks_per_second() {
    // A function-local static, so sysconf is asked once, on the first call.
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks;
}

long page_kb() {
    // A page of 4096 bytes gives 4; multiplied by this, a count of pages such as rss_pages becomes
    // kB.
    static const long kb = ::sysconf(_SC_PAGESIZE) / 1024;
    return kb;
}

waiting_in waiting_of(pid_t pid) {
    std::array<char, 32> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/syscall", static_cast<int>(pid));
    std::array<char, 256> text{};
    // Cleared first because read_small_file returns 0 for an empty file as well as for a failure;
    // an EACCES left by some earlier call would otherwise be taken for a refusal here.
    errno = 0;
    std::string_view line(text.data(), read_small_file(path.data(), text));
    // Denied: the kernel refuses the open (another user's process) or the read (no ptrace access).
    if (line.empty() && (errno == EACCES || errno == EPERM)) return waiting_in::unknown;
    long number = -1;
    // A running process shows "running", one that has gone nothing.
    if (!take_number(line, number)) return waiting_in::nothing;
    // The file starts with the number of the system call the process is blocked in. A process
    // blocked outside any call shows -1 and ends in the default case.
    switch (number) {
        case SYS_sendto:
        case SYS_write:
        case SYS_sendmsg:
            return waiting_in::write;
        case SYS_connect:
            return waiting_in::connect;
        case SYS_nanosleep:
        case SYS_clock_nanosleep:
            return waiting_in::sleep;
        default:
            return waiting_in::nothing;
    }
}

// An empty string stands both for no notable wait and for a state the kernel would not show, so
// callers that need to tell them apart have to use waiting_of.
std::string blocked_in(pid_t pid) {
    switch (waiting_of(pid)) {
        case waiting_in::write:
            return "blocked in a write";
        case waiting_in::connect:
            return "blocked in connect";
        case waiting_in::sleep:
            return "sleeping";
        case waiting_in::nothing:
        case waiting_in::unknown:
            break;
    }
    return {};
}

std::string notable_cpu_flags() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // The first flags line settles the answer, so the entries of further processors are not
        // read.
        if (!line.starts_with("flags")) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        // Whole words are compared, so a flag whose name merely contains a wanted one does not
        // count.
        std::set<std::string> found;
        for (std::string w; words >> w;) found.insert(w);
        std::string flags;
        // The result follows the order of this list and not the kernel's: a processor listing
        // sha_ni before avx2 still gives "avx2 sha_ni".
        for (const char* flag : {"avx2", "avx512f", "sha_ni"})
            if (found.contains(flag)) flags += (flags.empty() ? "" : " ") + std::string(flag);
        return flags;
    }
    return {};
}

}  // namespace loadrun
