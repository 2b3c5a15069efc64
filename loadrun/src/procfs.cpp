/*
 * Answers questions about processes by reading small text files and directory listings under
 * /proc. read_small_file fetches a file into a buffer on the caller's stack, and the parsers then
 * walk a string_view over that buffer, which must outlive the view. A process can vanish between
 * any two calls, so a failed read comes back as nullopt, an empty list or false and not as an
 * error. Apart from the two system constants nothing is cached: each call reads /proc afresh.
 */
#include "procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace loadrun {

namespace {

// A small /proc file read whole with one read: these are made at read time and fit a page.
// Returns the number of bytes read, 0 when the file cannot be read.
template <std::size_t N>
std::size_t read_small_file(const char* path, std::array<char, N>& buffer) {
    // O_CLOEXEC keeps the descriptor from leaking into a program that another thread may start
    // meanwhile.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = 0;
    // A signal that arrives before any data makes read fail with EINTR; only that failure is
    // retried.
    do {
        got = ::read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    // An empty file and a failed read both give 0. A caller that has to tell them apart must look
    // at errno, as waiting_of does.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Takes a number off the front of text and moves text past it, so calls in a row read one field
// after another. from_chars does not skip blanks itself, hence the loop. A value that does not fit
// Number, such as a negative one for an unsigned type, fails like a missing one.
template <typename Number>
bool take_number(std::string_view& text, Number& value) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool skip_fields(std::string_view& text, int count) {
    for (int i = 0; i < count; ++i) {
        // Signed, because some skipped fields can be negative: tpgid is -1 for a process without a
        // terminal.
        long long ignored = 0;
        if (!take_number(text, ignored)) return false;
    }
    return true;
}

}  // namespace

std::optional<proc_stat> parse_proc_stat(std::string_view text) {
    // "PID (COMM) STATE PPID ...": the name ends at the last parenthesis, whatever it holds.
    proc_stat stat;
    if (!take_number(text, stat.pid)) return std::nullopt;
    // Searching from the back copes with a name that holds parentheses: in "7 (a) b) S 1" the last
    // one is at index 7, so the state is at index 9.
    const auto name_end = text.rfind(')');
    // The state character sits two places after the parenthesis; this check guarantees it exists
    // before front() reads it.
    if (name_end == std::string_view::npos || name_end + 3 > text.size()) return std::nullopt;
    text.remove_prefix(name_end + 2);
    stat.state = text.front();
    text.remove_prefix(1);
    // Fields 4 on, numbered as in proc(5).
    if (!take_number(text, stat.ppid)) return std::nullopt;  // 4
    // Fields are found by counting alone, so the takes and skips from here on must stay in this
    // order and add up to the field numbers beside them.
    if (!skip_fields(text, 9)) return std::nullopt;          // 5 pgrp … 13 cmajflt
    if (!take_number(text, stat.utime) || !take_number(text, stat.stime) || !take_number(text, stat.cutime) ||
        !take_number(text, stat.cstime))
        return std::nullopt;                                      // 14 … 17
    if (!skip_fields(text, 2)) return std::nullopt;               // 18 priority, 19 nice
    if (!take_number(text, stat.threads)) return std::nullopt;    // 20
    if (!skip_fields(text, 1)) return std::nullopt;               // 21 itrealvalue
    if (!take_number(text, stat.start)) return std::nullopt;      // 22
    if (!skip_fields(text, 1)) return std::nullopt;               // 23 vsize
    if (!take_number(text, stat.rss_pages)) return std::nullopt;  // 24
    return stat;
}

std::optional<proc_stat> read_proc_stat(pid_t pid) {
    std::array<char, 32> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
    std::array<char, 1024> text{};
    // Nothing after field 24 is parsed, so a text cut by the buffer beyond that point still
    // parses.
    const std::size_t length = read_small_file(path.data(), text);
    if (length == 0) return std::nullopt;
    return parse_proc_stat(std::string_view(text.data(), length));
}

std::vector<pid_t> list_pids() {
    std::vector<pid_t> pids;
    DIR* listing = ::opendir("/proc");
    if (listing == nullptr) return pids;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, which leaves out entries such as "self" and "meminfo".
        // A listed process may be gone by the time the caller looks at it.
        if (ec == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
    }
    ::closedir(listing);
    return pids;
}

namespace {

// Appends the pids of a children file of /proc ("12 34 ").
void read_children(const std::string& path, std::vector<pid_t>& children) {
    std::array<char, 4096> text{};
    const std::string_view line(text.data(), read_small_file(path.c_str(), text));
    std::size_t at = 0;
    while (at < line.size()) {
        // Without a further space the piece runs to the end of the text. An empty piece fails to
        // parse and is passed over.
        const auto end = std::min(line.find(' ', at), line.size());
        pid_t child = 0;
        const auto [stop, ec] = std::from_chars(line.data() + at, line.data() + end, child);
        if (ec == std::errc() && stop == line.data() + end) children.push_back(child);
        at = end + 1;
    }
}

}  // namespace

std::vector<pid_t> child_pids_of(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = ::opendir(tasks.c_str());
    // A process that has already gone gives an empty list, the same as one without children. A
    // thread that ends during the walk just adds nothing.
    if (listing == nullptr) return children;
    // Each thread lists the children it forked.
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            read_children(tasks + "/" + entry->d_name + "/children", children);
    ::closedir(listing);
    return children;
}

std::optional<long> last_pid() {
    std::array<char, 128> text{};
    const std::string_view line(text.data(), read_small_file("/proc/loadavg", text));
    // "0.52 0.58 0.59 2/345 12345\n"
    auto end = line.find_last_not_of(" \n");
    // An unreadable file gives an empty view and ends here as well.
    if (end == std::string_view::npos) return std::nullopt;
    // In the sample above, end is at the final 5 and start at the space before 12345, so exactly
    // those five digits are parsed.
    const auto start = line.find_last_of(' ', end);
    if (start == std::string_view::npos) return std::nullopt;
    long pid = 0;
    const auto [stop, ec] = std::from_chars(line.data() + start + 1, line.data() + end + 1, pid);
    if (ec != std::errc() || stop != line.data() + end + 1) return std::nullopt;
    return pid;
}

std::vector<pid_t> own_child_pids() {
    std::vector<pid_t> children;
    // The main thread's id equals the process id on Linux, so the same number serves for both
    // parts of the path.
    const std::string self = std::to_string(::getpid());
    read_children("/proc/" + self + "/task/" + self + "/children", children);
    return children;
}

bool ignores_sigchld(pid_t pid) {
    std::array<char, 32> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/status", static_cast<int>(pid));
    std::array<char, 4096> text{};
    const std::string_view status(text.data(), read_small_file(path.data(), text));
    // The leading newline ties the key to the start of a line.
    constexpr std::string_view key = "\nSigIgn:\t";
    const auto at = status.find(key);
    // A status that cannot be read counts as not ignoring the signal.
    if (at == std::string_view::npos) return false;
    std::uint64_t mask = 0;
    const char* first = status.data() + at + key.size();
    if (std::from_chars(first, status.data() + status.size(), mask, 16).ec != std::errc()) return false;
    // Signal n is bit n - 1 of the mask: where SIGCHLD is 17, that is bit 16, or 10000 in the
    // file's hexadecimal.
    return (mask & (std::uint64_t{1} << (SIGCHLD - 1))) != 0;
}

long ticks_per_second() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks;
}

long page_kb() {
    // Pages of 4096 bytes give 4; multiplying rss_pages by this gives kilobytes.
    static const long kb = ::sysconf(_SC_PAGESIZE) / 1024;
    return kb;
}

waiting_in waiting_of(pid_t pid) {
    std::array<char, 32> path{};
    (void)std::snprintf(path.data(), path.size(), "/proc/%d/syscall", static_cast<int>(pid));
    std::array<char, 256> text{};
    // Cleared first, since an empty result is judged by errno below and an old EACCES would pass
    // for a refusal.
    errno = 0;
    std::string_view line(text.data(), read_small_file(path.data(), text));
    // Denied: the kernel refuses the open (another user's process) or the read (no ptrace access).
    if (line.empty() && (errno == EACCES || errno == EPERM)) return waiting_in::unknown;
    long number = -1;
    // A running process shows "running", one that has gone nothing.
    if (!take_number(line, number)) return waiting_in::nothing;
    // System call numbers differ between architectures, so the SYS_ names are compared and not
    // literal numbers. Calls not listed, such as read or poll, count as nothing.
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

// "Waits for none" and "cannot be read" both give an empty text; a caller that needs the
// difference must ask waiting_of.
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

}  // namespace loadrun
