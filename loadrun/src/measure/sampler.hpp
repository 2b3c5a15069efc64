// measure/: what /proc and the socket table say of the server and the clients, as counts.
//
// The server's side of a run, measured while it runs: what its whole process tree uses (CPU,
// memory, threads, processes) and, per client, how many bytes wait unread at the server's end of
// the client's connection and whether the client is blocked writing to it. The run's poll loop
// samples both every interval; nothing here waits.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loadgen/sockdiag.hpp"
#include "measure/procfs.hpp"
#include "model/result.hpp"

namespace loadrun {

using loadgen::socket_inodes_of;
using loadgen::socket_query;
using loadgen::unix_socket;

// How a member of the tree ended, as loadrun learnt it: reaped by loadrun (wait4's status), or
// found ended by a sample before its parent reaped it (the exit code of its stat line).
struct member_end {
    pid_t pid = 0;
    std::string command;
    int wait_status = 0;
    double t_s = 0;  // of the sample or the reaping that found it
};

// The process loadrun started as the server and every process descending from it.
//
// Membership, at every sample: the root; every process whose parent is a member (parent links
// from /proc/PID/stat); every process seen in the tree before and still there (the same pid and
// start time), so that a process whose parent ended stays in; and, with adopt_orphans_of, every
// child of the reaper (loadrun) that is not excluded, so that a daemon whose parent exited
// before any sample saw it is found all the same. Only processes that appeared since the last
// sample have their parent read: one that was no member then cannot become one, as a process
// only ever moves up the tree (to a reaper). The walk is skipped while no pid was handed out on
// the whole machine, except right after one was: a process is linked to its parent only after
// its pid is handed out. That takes a pid that goes and comes back within
// one interval for the same process: it would need the whole pid space (kernel.pid_max) used
// up in that time.
//
// CPU accounting. The kernel moves the CPU time of a process into its parent's cutime and cstime
// when the parent reaps it, and into the rusage that wait4 hands its reaper. So at any instant
// the tree's CPU is the sum of
//   - utime + stime + cutime + cstime of every member still in /proc (an ended one waiting to be
//     reaped included: its times stay there until it is reaped),
//   - the rusage of every member loadrun reaped (add_reaped; the root among them),
//   - the last figures seen for members whose parent ignored SIGCHLD: the kernel reaps those for
//     the parent and adds their time to nobody's account, so what they used after the last
//     sample is lost.
// A member's time is in exactly one of these places at once, so nothing counts twice. A process
// that ended between samples is not lost: its time already lies in its reaper's cutime or in an
// add_reaped rusage (one that was born and ended between two samples as well, unless its parent
// ignored SIGCHLD). Members are read parents first, so a parent that reaps a child while a sample
// is being taken makes that sample short of the child's time rather than count it twice; the
// next sample has it. Every sum is thus at most what the tree has used by then, and each sample
// keeps the most of its own sum and the last sample's, so that the figures never go down.
//
// Memory. Summing each process's resident memory counts a page that several members share (a
// forked child's copy-on-write pages, a shared mapping) once for each: a server of 3,000 forked
// children looks many times its size. The tree's figure is the sum of each member's Pss
// (/proc/PID/smaps_rollup), in which a page shared by n processes counts 1/n. Reading it walks the
// process's page tables, so it is read at first sight, again for a parent whose children are new
// (forking shares its pages), and otherwise at most once a second and within a bound of time per
// sample; between readings a member's share moves by the change of its resident memory from the
// stat line (growth of its own pages is counted at once), never above that resident memory. A
// member not read yet is given the tree's share of resident memory as last read. A member whose
// smaps_rollup cannot be read (another user's) counts its resident memory whole.
//
// Calling it from loadrun's poll loop: construct it with the server's pid once started, call
// adopt_orphans_of(getpid()) and exclude() each client as it is started; at every interval reap
// (handing every pid that is not a client to add_reaped: an orphan that was born and adopted
// between two samples is the server's too, the clients fork nothing), then sample(). Take one
// last sample once the server has been reaped: its summary then holds the server's own rusage.
// Whether the server still runs is asked of running_now(), which reads /proc at the call: a wait
// for its end does not wait for the next sample.
class process_tree {
  public:
    explicit process_tree(pid_t root);

    // Children of `reaper` (loadrun, a child subreaper) are members unless excluded.
    void adopt_orphans_of(pid_t reaper) { reaper_ = reaper; }
    // Never a member: the clients loadrun started beside the server.
    void exclude(pid_t pid) {
        excluded_.insert(pid);
        members_.erase(pid);
    }

    // Reads /proc and records a sample at `t_s`. Its resident memory is that of the live
    // processes, a page that several of them share counted once (see the class comment); its
    // CPU never decreases from one sample to the next.
    const resource_sample& sample(double t_s);
    // What wait4 reported for a member that loadrun reaped. Call it for every pid loadrun reaps
    // that is the server's (every one that is not a client), before the next sample.
    // With the wait status and when (`t_s`, as for sample), the end is recorded among ends().
    void add_reaped(pid_t pid, const rusage& usage, std::optional<int> wait_status = std::nullopt,
                    double t_s = 0);

    // Whether a member was alive (not ended) at the last sample.
    bool alive() const { return alive_; }
    // Whether `pid` was a member at the last sample (an ended one waiting to be reaped included),
    // or is the root. Asked by loadrun's reaper right after wait4: that pid is not reused yet.
    bool contains(pid_t pid) const;
    pid_t root() const { return root_; }
    // Every process that was ever a member and still runs now (the same pid and start time, not
    // ended), as /proc says at the call: what must be ended once the server is done.
    std::vector<pid_t> seen_alive() const;
    // Whether `pid` is of the tree by its parent links as /proc has them now: it is the root or
    // descends from it, or descends from a child of the reaper that is not excluded (adopted).
    // For a process that a sample may not have seen yet.
    bool descends(pid_t pid) const;
    // The members at the last sample, for a signal to each (a daemon has left the group). One
    // that ended is a zombie until reaped, so its id is nobody else's yet.
    std::vector<pid_t> live_members() const;
    // The members that run now, as /proc has them at the call rather than at the last sample: each
    // one the last sample saw that is still there (the same pid and start time, not ended), and each
    // child of the reaper that is not excluded (adopted since then, its parent gone); `most` at
    // most. A process of the tree that runs is one of these or descends from one that runs, since
    // the children of a process that ends go to the reaper: none means that the whole tree has
    // ended, known at once, however long the interval between samples.
    std::vector<pid_t> running_now(std::size_t most = SIZE_MAX) const;
    bool runs_now() const { return !running_now(1).empty(); }

    const std::vector<resource_sample>& samples() const { return taken_.samples; }
    // The samples with the tree's CPU as of the last one; nullopt before the first sample.
    std::optional<server_resources> resources() const;
    // Every member end loadrun learnt of, in that order.
    const std::vector<member_end>& ends() const { return ends_; }
    // The command line of a member as last read (when first seen, and again after it ran another
    // program), empty for one never seen.
    std::string command_of_member(pid_t pid) const;
    // A member that ended, read once more before it is reaped: one that ran another program
    // since its command was read (a shell's child that execs the server) is named by that
    // program's name, all a zombie still tells.
    void read_ended(pid_t pid);

  private:
    struct member {
        std::uint64_t start = 0;
        pid_t parent = 0;
        reaped_counts counted;  // own and reaped children's, as last seen
        bool parent_ignores_sigchld = false;
        std::string command;
        std::string name;  // the stat line's, when the command was read: an exec changes both
        proc_file stat;    // held open for the next samples, for the first members only
        // Resident memory: the stat line's now, and the proportional share (Pss) at its last
        // reading with the stat line's figure then; -1 before the first reading.
        bool live = false;
        long rss_kb = 0;
        long pss_kb = -1;
        long rss_kb_at_pss = 0;
        bool pss_unreadable = false;
        std::chrono::steady_clock::time_point next_pss{};
    };

    // The steps of a sample. The processes that appeared since the last one, with their stat
    // lines; the tree they and the members make, each process by its parent last known; its
    // processes, parents before their children; and each read again in that order, with the
    // tree's sums over them.
    struct linked {
        std::set<pid_t> in_tree;
        std::multimap<pid_t, pid_t> children;  // by the parent last known
    };
    struct read_members {
        std::map<pid_t, member> now;
        reaped_counts counted;  // of the members in /proc
        long threads = 0;
        int processes = 0;
    };
    std::map<pid_t, proc_stat> new_processes();
    linked link(const std::map<pid_t, proc_stat>& fresh);
    std::vector<pid_t> parents_first(const linked& tree, const std::map<pid_t, proc_stat>& fresh) const;
    read_members read_again(const std::vector<pid_t>& order, const std::set<pid_t>& in_tree, double t_s);

    // Each live member's Pss read again where it is due, within a bound of loadrun's time, and the
    // tree's resident memory with shared pages counted once (see the class comment).
    long shared_once_kb(std::map<pid_t, member>& now);

    void record_end(pid_t pid, std::uint64_t start, const std::string& command, int wait_status, double t_s);

    pid_t root_;
    pid_t reaper_ = 0;
    std::set<pid_t> excluded_;
    std::map<pid_t, member> members_;  // as of the last sample
    std::set<pid_t> others_;           // every other process in /proc then
    std::optional<long> last_pid_;     // the newest pid of the machine at the last walk
    proc_file loadavg_;                // where that pid is read
    bool walk_again_ = false;          // it had changed then: walk once more
    reaped_counts reaped_;             // of the members loadrun reaped
    reaped_counts vanished_;           // last seen of the members the kernel reaped for nobody
    bool alive_ = true;
    server_resources taken_;  // every sample, and the CPU of the last apart as user and system
    std::vector<member_end> ends_;
    std::map<pid_t, std::uint64_t> ended_;   // pid and start of each end in ends_
    std::map<pid_t, std::string> commands_;  // of every member seen, kept after it went
    std::map<pid_t, std::uint64_t> seen_;    // the start of every member seen, kept after it went
};

// How many samples found the client connected, and how many of those blocked in a write; the time
// it waited is the figures' (waited_s_of).
struct connection_summary {
    int samples = 0;  // while connected
    int blocked_samples = 0;
};

// A client's connection to the server: found among the client's descriptors once it has one,
// then followed through the server's end of it.
class connection_sampler {
  public:
    // `started_s`: when the client started, the start of the first sample's interval.
    explicit connection_sampler(pid_t client, double started_s = 0);

    const connection_sample& sample(double t_s);

    std::uint32_t inode() const { return inode_; }  // the client's socket, 0 before it connects
    std::uint32_t peer() const { return peer_; }    // the server's end
    const std::vector<connection_sample>& samples() const { return seen_.samples; }
    // Every sample, when the client started and whether a sample could not read its system call.
    const connection_samples& seen() const { return seen_; }
    connection_summary summary() const;

  private:
    bool find_connection();

    pid_t client_;
    std::uint32_t inode_ = 0, peer_ = 0;
    socket_query query_;
    connection_samples seen_;
};

}  // namespace loadrun
