#include "measure/sampler.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>

#include "measure/procfs.hpp"
#include "util/text.hpp"

namespace loadrun {

namespace {

// A member's stat file is held open from one sample to the next, but only for so many members,
// so that a server of many processes cannot take up loadrun's descriptors.
constexpr std::size_t MOST_HELD_STAT_FILES = 64;

// A member's Pss is read again at most this often, and no more often than this many times the
// time its last reading took (a reading of 20 ms, a process of a few GiB, waits 2 s).
constexpr std::chrono::seconds PSS_LEAST_INTERVAL{1};
constexpr int PSS_COST_FACTOR = 100;
// Readings of members due again stop once a sample has spent this much on them.
constexpr std::chrono::microseconds PSS_TIME_PER_SAMPLE{2000};
// Members read at first sight in one sample; the others get the tree's share until their turn.
constexpr std::size_t MOST_FIRST_PSS_READS = 64;

}  // namespace

process_tree::process_tree(pid_t root) : root_(root) {}

bool process_tree::contains(pid_t pid) const { return pid == root_ || members_.contains(pid); }

std::vector<pid_t> process_tree::seen_alive() const {
    std::vector<pid_t> alive;
    for (const auto& [pid, start] : seen_) {
        const auto stat = read_proc_stat(pid);
        if (stat && stat->start == start && !stat->ended()) alive.push_back(pid);
    }
    return alive;
}

bool process_tree::descends(pid_t pid) const {
    // A chain of parents ends at init; the bound only guards against a loop read across reuse.
    for (int step = 0; step < 1 << 16 && pid > 1; ++step) {
        if (pid == root_ || members_.contains(pid)) return true;
        if (excluded_.contains(pid) || pid == reaper_) return false;
        const auto stat = read_proc_stat(pid);
        if (!stat) return false;
        if (reaper_ != 0 && stat->ppid == reaper_) return true;
        pid = stat->ppid;
    }
    return false;
}

std::vector<pid_t> process_tree::live_members() const {
    std::vector<pid_t> pids;
    pids.reserve(members_.size());
    for (const auto& entry : members_) pids.push_back(entry.first);
    return pids;
}

std::vector<pid_t> process_tree::running_now(std::size_t most) const {
    std::vector<pid_t> running;
    const auto runs = [](pid_t pid, std::optional<std::uint64_t> start) {
        const auto stat = read_proc_stat(pid);
        return stat && !stat->ended() && (!start || stat->start == *start);
    };
    for (const auto& [pid, seen] : members_) {
        if (running.size() >= most) return running;
        if (runs(pid, seen.start)) running.push_back(pid);
    }
    if (reaper_ == 0) return running;
    // The reaper's children cannot change hands before it reaps them: their pids are theirs.
    for (const pid_t child : reaper_ == ::getpid() ? own_child_pids() : child_pids_of(reaper_)) {
        if (running.size() >= most) break;
        if (excluded_.contains(child) || members_.contains(child)) continue;
        if (runs(child, std::nullopt)) running.push_back(child);
    }
    return running;
}

void process_tree::read_ended(pid_t pid) {
    const auto seen = members_.find(pid);
    if (seen == members_.end()) return;
    const auto stat = read_proc_stat(pid);
    if (!stat || stat->start != seen->second.start || stat->name == seen->second.name) return;
    seen->second.name = stat->name;
    seen->second.command = command_of(pid);
    commands_[pid] = seen->second.command;
}

std::string process_tree::command_of_member(pid_t pid) const {
    const auto found = commands_.find(pid);
    return found != commands_.end() ? found->second : std::string();
}

void process_tree::record_end(pid_t pid, std::uint64_t start, const std::string& command, int wait_status,
                              double t_s) {
    const auto known = ended_.find(pid);
    if (known != ended_.end() && (start == 0 || known->second == start)) return;
    ended_[pid] = start;
    ends_.push_back({pid, command, wait_status, t_s});
}

void process_tree::add_reaped(pid_t pid, const rusage& usage, std::optional<int> wait_status, double t_s) {
    reaped_ += counts_of(usage);
    if (wait_status) {
        const auto seen = members_.find(pid);
        record_end(pid, seen != members_.end() ? seen->second.start : 0, command_of_member(pid), *wait_status,
                   t_s);
    }
    // Its time is in the rusage now; the next sample must not look for it elsewhere.
    members_.erase(pid);
}

std::map<pid_t, proc_stat> process_tree::new_processes() {
    // The parent of every process that appeared since the last sample. A process that was no
    // member then never becomes one (a process only ever moves up the tree, to a reaper), so
    // those are not read again; the one that loadrun adopts is new or was a member before.
    // The candidates are found by walking down from the root, the members and the reaper through
    // the children files of /proc, rather than by listing all of /proc: every process that joined
    // the tree is a child of a member, or of the reaper once its parent went.
    std::map<pid_t, proc_stat> fresh;
    std::set<pid_t> still_others;
    std::set<pid_t> visited;
    std::deque<pid_t> candidates{root_};
    for (const auto& entry : members_) candidates.push_back(entry.first);
    // No process at all was made on the machine since the last walk: the members are all there
    // is (one that was adopted since was a member before). Most samples end the search here.
    // The pid of a process being made is handed out before the process is linked to its
    // parent, so a walk that saw the newest pid change may have missed the newest process: the
    // next sample walks again.
    const std::optional<long> newest = last_pid(loadavg_);
    const bool changed = !newest || !last_pid_ || *newest != *last_pid_;
    const bool walk = changed || walk_again_ || members_.empty();
    walk_again_ = changed;
    last_pid_ = newest;
    if (!walk) {
        for (const auto& entry : members_) visited.insert(entry.first);
        candidates.clear();
        visited.insert(root_);
    }
    if (walk && reaper_ != 0)
        for (const pid_t child : reaper_ == ::getpid() ? own_child_pids() : child_pids_of(reaper_))
            candidates.push_back(child);
    while (!candidates.empty()) {
        const pid_t pid = candidates.front();
        candidates.pop_front();
        if (pid == reaper_ || excluded_.contains(pid) || !visited.insert(pid).second) continue;
        if (others_.contains(pid)) {
            still_others.insert(pid);
            continue;
        }
        if (!members_.contains(pid)) {
            auto stat = read_proc_stat(pid);
            if (!stat) continue;
            fresh.emplace(pid, *stat);
        }
        if (walk)
            for (const pid_t child : child_pids_of(pid)) candidates.push_back(child);
    }
    others_ = std::move(still_others);  // a pid that went is read afresh once it is reused
    return fresh;
}

process_tree::linked process_tree::link(const std::map<pid_t, proc_stat>& fresh) {
    linked tree;
    std::set<pid_t>& in_tree = tree.in_tree;
    std::multimap<pid_t, pid_t>& children = tree.children;
    const auto eligible = [&](pid_t pid) { return pid != reaper_ && !excluded_.contains(pid); };
    for (const auto& [pid, seen] : members_) {
        if (!eligible(pid)) continue;
        in_tree.insert(pid);
        children.emplace(seen.parent, pid);
    }
    std::deque<pid_t> to_visit;
    const auto take = [&](pid_t pid) {
        if (eligible(pid) && fresh.contains(pid) && in_tree.insert(pid).second) to_visit.push_back(pid);
    };
    for (const auto& [pid, stat] : fresh) children.emplace(stat.ppid, pid);
    take(root_);
    if (reaper_ != 0)
        for (auto [at, end] = children.equal_range(reaper_); at != end; ++at) take(at->second);
    for (const pid_t pid : in_tree) to_visit.push_back(pid);
    while (!to_visit.empty()) {
        const pid_t pid = to_visit.front();
        to_visit.pop_front();
        for (auto [at, end] = children.equal_range(pid); at != end; ++at) take(at->second);
    }
    for (const auto& [pid, stat] : fresh)
        if (!in_tree.contains(pid)) others_.insert(pid);
    return tree;
}

std::vector<pid_t> process_tree::parents_first(const linked& tree,
                                               const std::map<pid_t, proc_stat>& fresh) const {
    const std::set<pid_t>& in_tree = tree.in_tree;
    const std::multimap<pid_t, pid_t>& children = tree.children;
    // Parents before their children, each read again in that order (see the class comment).
    const auto parent_of = [&](pid_t pid) {
        const auto seen = members_.find(pid);
        return seen != members_.end() ? seen->second.parent : fresh.at(pid).ppid;
    };
    std::vector<pid_t> order;
    order.reserve(in_tree.size());
    std::set<pid_t> placed;
    const auto place = [&](pid_t pid) {
        if (placed.insert(pid).second) order.push_back(pid);
    };
    for (const pid_t pid : in_tree)
        if (!in_tree.contains(parent_of(pid))) place(pid);
    for (std::size_t next = 0; next < order.size(); ++next)
        for (auto [at, end] = children.equal_range(order[next]); at != end; ++at)
            if (in_tree.contains(at->second)) place(at->second);
    for (const pid_t pid : in_tree) place(pid);  // parents known from before may be out of date
    return order;
}

process_tree::read_members process_tree::read_again(const std::vector<pid_t>& order,
                                                    const std::set<pid_t>& in_tree, double t_s) {
    read_members r;
    std::map<pid_t, member>& now = r.now;
    reaped_counts& counted = r.counted;
    long& threads = r.threads;
    int& processes = r.processes;
    std::map<pid_t, bool> ignoring;  // per parent, asked once
    std::size_t held = 0;
    for (const pid_t pid : order) {
        const auto seen = members_.find(pid);
        proc_file file;
        if (seen != members_.end()) file = std::move(seen->second.stat);
        // A held file fails once its process is gone, even if the pid is reused meanwhile.
        const auto stat =
            file.is_open() || held < MOST_HELD_STAT_FILES ? read_proc_stat(pid, file) : read_proc_stat(pid);
        if (!stat) continue;                                                        // reaped meanwhile
        if (seen != members_.end() && seen->second.start != stat->start) continue;  // and its pid reused
        member& m = now[pid];
        if (file.is_open()) {
            m.stat = std::move(file);
            ++held;
        }
        // A member that ran another program since it was read (a shell's child that execs the
        // server) is read again, as a new one is: its command and its memory are the program's.
        if (seen != members_.end() && seen->second.name == stat->name) {
            m.command = std::move(seen->second.command);
            m.name = std::move(seen->second.name);
            m.pss_kb = seen->second.pss_kb;
            m.rss_kb_at_pss = seen->second.rss_kb_at_pss;
            m.pss_unreadable = seen->second.pss_unreadable;
            m.next_pss = seen->second.next_pss;
        } else {
            m.command = command_of(pid);
            m.name = stat->name;
            commands_[pid] = m.command;
        }
        m.start = stat->start;
        m.parent = stat->ppid;
        seen_[pid] = stat->start;
        m.counted = counts_of(*stat);
        if (in_tree.contains(stat->ppid)) {
            const auto [known, fresh] = ignoring.try_emplace(stat->ppid, false);
            if (fresh) known->second = ignores_sigchld(stat->ppid);
            m.parent_ignores_sigchld = known->second;
        }
        counted += m.counted;
        if (stat->ended()) {
            // Its parent has not reaped it yet: what it died of is still in its stat line.
            if (stat->exit_code) record_end(pid, stat->start, m.command, *stat->exit_code, t_s);
            continue;
        }
        m.live = true;
        m.rss_kb = static_cast<long>(stat->rss_pages) * page_kb();
        threads += stat->threads;
        ++processes;
    }
    return r;
}

const resource_sample& process_tree::sample(double t_s) {
    const std::map<pid_t, proc_stat> fresh = new_processes();
    const linked tree = link(fresh);
    read_members read = read_again(parents_first(tree, fresh), tree.in_tree, t_s);
    std::map<pid_t, member>& now = read.now;
    reaped_counts& counted = read.counted;
    const long threads = read.threads;
    const int processes = read.processes;

    // Members gone since the last sample: their time went to their reaper's account, unless the
    // kernel reaped them for a parent that ignores SIGCHLD. Those loadrun reaped are gone from
    // members_ already.
    for (const auto& [pid, seen] : members_) {
        const auto still = now.find(pid);
        if (still != now.end() && still->second.start == seen.start) continue;
        if (!seen.parent_ignores_sigchld) continue;
        vanished_ += seen.counted;
    }
    const long memory_kb = shared_once_kb(now);
    members_ = std::move(now);
    alive_ = processes > 0;

    counted += reaped_;
    counted += vanished_;
    add_counted_sample(
        taken_, counted,
        {.t_s = t_s, .rss_kb = memory_kb, .threads = static_cast<int>(threads), .processes = processes});
    return taken_.samples.back();
}

long process_tree::shared_once_kb(std::map<pid_t, member>& now) {
    using steady = std::chrono::steady_clock;
    const steady::time_point began = steady::now();
    // Read first: members never read, and the parents of new members (their pages are shared
    // with the children now); then those due, the longest due first, while time is left.
    std::vector<pid_t> first, due;
    std::set<pid_t> parents_of_new;
    for (const auto& [pid, m] : now)
        if (m.live && m.pss_kb < 0 && !m.pss_unreadable && now.contains(m.parent))
            parents_of_new.insert(m.parent);
    for (const auto& [pid, m] : now) {
        if (!m.live || m.pss_unreadable) continue;
        if (m.pss_kb < 0 || parents_of_new.contains(pid))
            first.push_back(pid);
        else if (m.next_pss <= began)
            due.push_back(pid);
    }
    std::sort(due.begin(), due.end(),
              [&](pid_t a, pid_t b) { return now.at(a).next_pss < now.at(b).next_pss; });
    steady::duration spent{};
    const auto read = [&](pid_t pid) {
        member& m = now.at(pid);
        const steady::time_point at = steady::now();
        const std::optional<long> pss = read_pss_kb(pid);
        const steady::time_point done = steady::now();
        spent += done - at;
        if (!pss) {
            m.pss_unreadable = true;
            return;
        }
        m.pss_kb = *pss;
        m.rss_kb_at_pss = m.rss_kb;
        // A large process costs more to read: read the less often.
        m.next_pss = done + std::max<steady::duration>(PSS_LEAST_INTERVAL, (done - at) * PSS_COST_FACTOR);
    };
    std::size_t first_read = 0;
    for (const pid_t pid : first)
        if (first_read++ < MOST_FIRST_PSS_READS) read(pid);
    for (const pid_t pid : due)
        if (spent < PSS_TIME_PER_SAMPLE) read(pid);

    long read_pss = 0, read_rss = 0;
    for (const auto& [pid, m] : now)
        if (m.live && !m.pss_unreadable && m.pss_kb >= 0) {
            read_pss += m.pss_kb;
            read_rss += m.rss_kb_at_pss;
        }
    const double share =
        read_rss > 0 ? std::min(1.0, static_cast<double>(read_pss) / static_cast<double>(read_rss)) : 1.0;
    long total = 0;
    for (const auto& [pid, m] : now) {
        if (!m.live) continue;
        if (m.pss_unreadable)
            total += m.rss_kb;
        else if (m.pss_kb >= 0)
            total += std::clamp(m.pss_kb + (m.rss_kb - m.rss_kb_at_pss), 0L, m.rss_kb);
        else
            total += static_cast<long>(static_cast<double>(m.rss_kb) * share);
    }
    return total;
}

std::optional<server_resources> process_tree::resources() const {
    if (taken_.samples.empty()) return std::nullopt;
    return taken_;
}

namespace {

// Far below what a full send buffer holds (net.core.wmem_default, about 208 KiB, of which a
// blocked writer has at least half queued), far above one batch.
constexpr std::uint64_t LEAST_UNREAD_WHEN_BLOCKED = std::uint64_t{16} * 1024;

}  // namespace

connection_sampler::connection_sampler(pid_t client, double started_s) : client_(client) {
    seen_.started_s = started_s;
}

bool connection_sampler::find_connection() {
    std::string error;
    for (const std::uint32_t inode : socket_inodes_of(client_)) {
        const auto socket = query_.find(inode, error);
        if (socket && socket->type == SOCK_STREAM && socket->state == TCP_ESTABLISHED && socket->peer != 0) {
            inode_ = inode;
            peer_ = socket->peer;
            return true;
        }
    }
    return false;
}

const connection_sample& connection_sampler::sample(double t_s) {
    connection_sample s;
    s.t_s = t_s;
    std::string error;
    std::optional<unix_socket> server_end;
    if (peer_ != 0 || find_connection()) server_end = query_.find(peer_, error);
    if (server_end && server_end->has_queues) {
        s.connected = true;
        s.unread_bytes = server_end->receive_queue;
        // A writer blocks only once its socket's send buffer is full, and those bytes lie unread
        // at the server's end; with little there it cannot be blocked, and its system call need
        // not be read (reading it waits for the process to be off its processor).
        if (s.unread_bytes >= LEAST_UNREAD_WHEN_BLOCKED) {
            const waiting_in waiting = waiting_of(client_);
            s.blocked_in_write = waiting == waiting_in::write;
            if (waiting == waiting_in::unknown) seen_.wait_unknown = true;
        }
    } else {
        inode_ = peer_ = 0;  // closed at either end: a new connection is looked for next time
    }
    seen_.samples.push_back(s);
    return seen_.samples.back();
}

connection_summary connection_sampler::summary() const {
    connection_summary summary;
    for (const connection_sample& s : seen_.samples) {
        if (!s.connected) continue;
        ++summary.samples;
        if (s.blocked_in_write) ++summary.blocked_samples;
    }
    return summary;
}

}  // namespace loadrun
