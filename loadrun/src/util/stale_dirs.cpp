/*
 * Ties a folder to a process through a small mark file, and deletes folders whose process is gone.
 * mark_owner stores a pid with its start time; remove_stale_dirs reads both back and compares them
 * with what start_of finds in /proc now, so a pid reused by a later process does not keep an old
 * folder. A folder without a readable mark is left alone, which is what unmark_owner relies on.
 */
#include "util/stale_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/file_read.hpp"
#include "util/unique_fd.hpp"

namespace loadrun {

namespace {

constexpr const char* MARK = "loadrun.owner";
constexpr std::string_view PREFIX = "loadrun-";
// Room for the longest mark: a 10-digit pid, a blank, a 20-digit start time and a line break make
// 32 bytes.
constexpr std::size_t MARK_LIMIT = 64;

// The start time of a process in clock ticks since boot (the 22nd field of its stat file), or
// nothing when there is no such process.
std::optional<unsigned long long> start_of(pid_t pid) {
    std::string error;
    const std::string stat =
        read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096, links::follow, error).value_or("");
    // The name stands in parentheses and may itself hold blanks or ")", so fields are counted from
    // the last one.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    // After the name: state, then fields 4 to 21, then the start time.
    std::size_t at = name_end + 1;
    // `at` starts on the blank before field 3 and moves one field per round, ending on the blank
    // before field 22, which strtoull skips.
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long long start = std::strtoull(stat.c_str() + at, &end, 10);
    if (end == stat.c_str() + at) return std::nullopt;
    return start;
}

}  // namespace

void mark_owner(const std::string& dir, pid_t owner) {
    const auto start = start_of(owner);
    if (!start) return;
    const std::string path = dir + "/" + MARK;
    // With O_EXCL a mark that already exists is left as it is.
    const unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    const std::string text = std::to_string(owner) + " " + std::to_string(*start) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd.get(), text.data(), text.size());
}

void unmark_owner(const std::string& dir) { ::unlink((dir + "/" + MARK).c_str()); }

std::vector<std::string> remove_stale_dirs(const std::string& root) {
    std::vector<std::string> removed;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != PREFIX.size() + 6 || !name.starts_with(PREFIX)) continue;
        struct stat st {};
        const std::string dir = entry.path().string();
        // lstat does not follow links, so a symbolic link with a fitting name is skipped as not a
        // directory.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::string why;
        const auto mark = read_regular_file(dir + "/" + MARK, MARK_LIMIT, links::refuse, why);
        if (!mark) continue;  // kept with --keep, or not one of ours
        char* end = nullptr;
        const long long pid = std::strtoll(mark->c_str(), &end, 10);
        // The upper bound keeps the cast to pid_t below from changing the number.
        if (end == mark->c_str() || *end != ' ' || pid <= 0 || pid > INT32_MAX) continue;
        const char* start_text = end + 1;
        const unsigned long long start = std::strtoull(start_text, &end, 10);
        if (end == start_text) continue;
        // An empty result, when the process is gone, never equals a number, so the folder goes on
        // to removal.
        if (start_of(static_cast<pid_t>(pid)) == start) continue;  // its loadrun still runs
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        if (!ignored) removed.push_back(dir);
    }
    return removed;
}

}  // namespace loadrun
