#include "engine/server_cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "measure/procfs.hpp"

namespace loadrun {

namespace {

constexpr std::string_view NAME_PREFIX = "loadrun.";
// What a freezer takes to stop every member: far more than it needs.
constexpr std::chrono::milliseconds FREEZE_WAIT{2000};
// Between two looks at a cgroup being emptied.
constexpr std::chrono::milliseconds EMPTY_POLL{5};
// A stale cgroup's members are SIGKILLed: gone at once unless stuck in the kernel.
constexpr std::chrono::milliseconds STALE_END_WAIT{2000};

std::string error_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file of /proc or of a cgroup, made by the kernel at each read: read to its end, bounded.
std::string read_text(const std::string& path) {
    constexpr std::size_t most = std::size_t{1} << 22;
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[8192];
    ssize_t got = 0;
    while (text.size() < most &&
           ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

bool write_text(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The words of a line, by blanks.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(std::move(w));
    return words;
}

// A path of mountinfo, whose blanks and backslashes are written as octal escapes.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
            if (error == std::errc() && end == text.data() + i + 4) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool has_token(const std::string& list, std::string_view token) {
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        if (std::string_view(list).substr(at, end - at) == token) return true;
        at = end + 1;
    }
    return false;
}

// Where this process's cgroup of a hierarchy lies in the file system: the hierarchy's mount
// (cgroup2, or cgroup v1 with `controller` among its options) joined with the process's path in
// it, from /proc/self/cgroup. Empty with `why` set when it is not mounted, or not in view.
std::string own_cgroup_dir(bool v2, std::string_view controller, std::string& why) {
    std::string mount, root;
    std::istringstream mounts(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const std::vector<std::string> w = words_of(line);
        const auto dash = std::find(w.begin(), w.end(), "-");
        if (w.size() < 5 || dash == w.end() || std::distance(dash, w.end()) < 4) continue;
        const std::string& type = *(dash + 1);
        const std::string& options = *(dash + 3);
        if (v2 ? type != "cgroup2" : type != "cgroup" || !has_token(options, controller)) continue;
        root = unescaped(w[3]);
        mount = unescaped(w[4]);
        break;
    }
    const std::string name = v2 ? std::string("cgroup2") : "cgroup v1 " + std::string(controller);
    if (mount.empty()) {
        why = "no " + name + " hierarchy is mounted";
        return {};
    }
    std::string path;
    bool found = false;
    std::istringstream own(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(own, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (v2 ? id != "0" || !controllers.empty() : !has_token(controllers, controller)) continue;
        path = line.substr(second + 1);
        found = true;
        break;
    }
    if (!found) {
        why = "loadrun is in no " + name + " cgroup";
        return {};
    }
    if (root != "/") {
        if (!path.starts_with(root)) {
            why = "loadrun's " + name + " cgroup is outside the mounted part of the hierarchy";
            return {};
        }
        path = path.substr(root.size());
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    return mount + path;
}

std::atomic<int> made_count{0};

std::string own_name() {
    const pid_t self = ::getpid();
    const auto stat = read_proc_stat(self);
    return std::string(NAME_PREFIX) + std::to_string(self) + "." + std::to_string(stat ? stat->start : 0) +
           "." + std::to_string(++made_count);
}

// Whether a cgroup's name says it is of a loadrun that is gone: "loadrun.PID.START.N".
bool stale_name(std::string_view name) {
    if (!name.starts_with(NAME_PREFIX)) return false;
    name.remove_prefix(NAME_PREFIX.size());
    pid_t pid = 0;
    std::uint64_t start = 0;
    const char* const last = name.data() + name.size();
    const auto parsed_pid = std::from_chars(name.data(), last, pid);
    if (parsed_pid.ec != std::errc() || parsed_pid.ptr == last || *parsed_pid.ptr != '.') return false;
    const auto parsed_start = std::from_chars(parsed_pid.ptr + 1, last, start);
    if (parsed_start.ec != std::errc()) return false;
    const auto stat = read_proc_stat(pid);
    return !stat || stat->start != start;
}

std::vector<pid_t> pids_in(const std::string& procs_file) {
    std::vector<pid_t> pids;
    std::istringstream in(read_text(procs_file));
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

// The cgroups of gone loadruns directly in `parent`.
std::vector<std::string> stale_in(const std::string& parent) {
    std::vector<std::string> dirs;
    DIR* listing = ::opendir(parent.c_str());
    if (listing == nullptr) return dirs;
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_type == DT_DIR && stale_name(entry->d_name))
            dirs.push_back(parent + "/" + entry->d_name);
    ::closedir(listing);
    return dirs;
}

}  // namespace

std::unique_ptr<server_cgroup> server_cgroup::make(std::string& why) {
    const char* asked = std::getenv("LOADRUN_CGROUP");
    const std::string want = asked != nullptr ? asked : "";
    if (want == "none") {
        why = "LOADRUN_CGROUP is none";
        return nullptr;
    }
    if (!want.empty() && want != "v2" && want != "v1") {
        why = "LOADRUN_CGROUP is " + want + ", none of v2, v1 and none";
        return nullptr;
    }
    remove_stale_cgroups();
    const std::string name = own_name();
    std::vector<std::string> reasons;
    if (want.empty() || want == "v2") {
        std::string reason;
        const std::string parent = own_cgroup_dir(true, "", reason);
        if (!parent.empty()) {
            const std::string dir = parent + "/" + name;
            if (::mkdir(dir.c_str(), 0755) != 0) {
                reason = error_text("cannot make a cgroup v2 in " + parent);
            } else if (!exists(dir + "/cgroup.kill")) {
                ::rmdir(dir.c_str());
                reason = "this kernel's cgroup v2 has no cgroup.kill";
            } else if (const int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC); fd < 0) {
                reason = error_text("cannot write " + dir + "/cgroup.procs");
                ::rmdir(dir.c_str());
            } else {
                std::unique_ptr<server_cgroup> made(new server_cgroup);
                made->kind_ = cgroup_kind::v2;
                made->dirs_ = {dir};
                made->join_fds_ = {fd};
                return made;
            }
        }
        reasons.push_back(reason);
    }
    if (want.empty() || want == "v1") {
        std::unique_ptr<server_cgroup> made(new server_cgroup);
        made->kind_ = cgroup_kind::v1;
        std::string reason;
        for (const char* controller : {"freezer", "pids"}) {
            const bool needed = std::string_view(controller) == "freezer";
            std::string missing;
            const std::string parent = own_cgroup_dir(false, controller, missing);
            std::string dir = parent;
            dir += "/";
            dir += name;
            int fd = -1;
            if (parent.empty()) {
                // Only the freezer is needed: pids adds a count of members.
            } else if (::mkdir(dir.c_str(), 0755) != 0) {
                missing = error_text("cannot make a cgroup in " + parent);
            } else if ((fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC)) < 0) {
                missing = error_text("cannot write " + dir + "/cgroup.procs");
                ::rmdir(dir.c_str());
            } else {
                made->dirs_.push_back(dir);
                made->join_fds_.push_back(fd);
                continue;
            }
            if (needed) {
                reason = missing;
                break;
            }
        }
        if (reason.empty()) return made;
        reasons.push_back(reason);
        made->remove();
    }
    why.clear();
    for (const auto& reason : reasons) why += (why.empty() ? "" : "; ") + reason;
    return nullptr;
}

server_cgroup::~server_cgroup() {
    end_all(STALE_END_WAIT, [] {
        // Whatever ended here is reaped by the run's own end; nothing to hand on.
    });
    remove();
}

std::string server_cgroup::description() const {
    if (kind_ == cgroup_kind::v2) return "a cgroup v2 (cgroup.kill)";
    return dirs_.size() > 1 ? "a cgroup v1 (freezer, pids)" : "a cgroup v1 (freezer)";
}

std::vector<int> server_cgroup::join_fds() const { return join_fds_; }

std::vector<pid_t> server_cgroup::members() const {
    return dirs_.empty() ? std::vector<pid_t>{} : pids_in(dirs_.front() + "/cgroup.procs");
}

bool server_cgroup::contains(pid_t pid) const {
    const auto now = members();
    return std::find(now.begin(), now.end(), pid) != now.end();
}

bool server_cgroup::kill_once() {
    if (dirs_.empty()) return false;
    const std::string& dir = dirs_.front();
    if (kind_ == cgroup_kind::v2) return write_text(dir + "/cgroup.kill", "1");
    // Frozen, nothing in it forks between the listing and the kill; the kill lands at the thaw.
    const std::string state = dir + "/freezer.state";
    const bool freezer = exists(state) && write_text(state, "FROZEN");
    if (freezer) {
        const auto deadline = std::chrono::steady_clock::now() + FREEZE_WAIT;
        while (!read_text(state).starts_with("FROZEN") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const pid_t pid : members()) ::kill(pid, SIGKILL);
    if (freezer) write_text(state, "THAWED");
    return true;
}

bool server_cgroup::end_all(std::chrono::milliseconds limit, const std::function<void()>& reap) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (reap) reap();
        if (members().empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        kill_once();
        std::this_thread::sleep_for(EMPTY_POLL);
    }
}

void server_cgroup::remove() {
    for (const int fd : join_fds_) ::close(fd);
    join_fds_.clear();
    // pids first: it may only be removed once empty, as the freezer.
    for (auto dir = dirs_.rbegin(); dir != dirs_.rend(); ++dir) ::rmdir(dir->c_str());
    dirs_.clear();
}

int remove_stale_cgroups() {
    int removed = 0;
    std::string ignored;
    const auto sweep = [&](const std::string& parent, cgroup_kind kind) {
        if (parent.empty()) return;
        for (const std::string& dir : stale_in(parent)) {
            // Another user's (root's, to a loadrun that is not root): not this invocation's to end.
            if (::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) continue;
            std::unique_ptr<server_cgroup> stale(new server_cgroup);
            stale->kind_ = kind;
            stale->dirs_ = {dir};
            stale->end_all(STALE_END_WAIT, {});
            stale->remove();
            if (!exists(dir)) ++removed;
        }
    };
    sweep(own_cgroup_dir(true, "", ignored), cgroup_kind::v2);
    sweep(own_cgroup_dir(false, "freezer", ignored), cgroup_kind::v1);
    sweep(own_cgroup_dir(false, "pids", ignored), cgroup_kind::v1);
    return removed;
}

}  // namespace loadrun
