// A cgroup of the server's own, where loadrun can make one: every process the server starts is in
// it, however it hides (a double fork, a session of its own, a chain deeper than any walk), and all
// of them end with the run, as a supervisor ends a service.
//
// cgroup v2: a child of loadrun's own cgroup, ended with cgroup.kill. cgroup v1: a child in the
// freezer hierarchy (and in pids where it is mounted), ended by freezing it, killing each member and
// thawing it, so that nothing forks between the listing and the kill. The memory hierarchy is left
// alone: loadrun may run in a memory cgroup that is not its own to divide.
//
// The server joins it itself, between fork and exec, by writing 0 to each of join_fds(). Each cgroup
// is named after loadrun's pid and start time, so that one left by a loadrun killed outright is
// ended and removed by the next.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loadrun {

enum class cgroup_kind { v2, v1 };

class server_cgroup {
  public:
    // A fresh cgroup, of the kind LOADRUN_CGROUP asks for ("v2", "v1"; "none" for no cgroup; unset
    // or empty: v2, else v1). None with `why` set, in words, when none can be made.
    static std::unique_ptr<server_cgroup> make(std::string& why);
    ~server_cgroup();  // ends whatever is left in it and removes it
    server_cgroup(const server_cgroup&) = delete;
    server_cgroup& operator=(const server_cgroup&) = delete;

    cgroup_kind kind() const { return kind_; }
    // How the report names it: "cgroup v2 (cgroup.kill)", "cgroup v1 (freezer, pids)".
    std::string description() const;
    // The cgroup.procs files a child writes 0 into to join, open for writing, close-on-exec.
    std::vector<int> join_fds() const;
    // The processes in it now (ended ones, not yet reaped, are no longer members).
    std::vector<pid_t> members() const;
    bool contains(pid_t pid) const;
    // Ends every process in it, and waits until it is empty or `limit` has passed, calling `reap`
    // between looks (the ended members are loadrun's children once their parents are gone).
    // Whether it is empty.
    bool end_all(std::chrono::milliseconds limit, const std::function<void()>& reap);

  private:
    friend int remove_stale_cgroups();
    server_cgroup() = default;
    bool kill_once();
    void remove();

    cgroup_kind kind_ = cgroup_kind::v2;
    std::vector<std::string> dirs_;  // v2: one; v1: freezer first, then pids if any
    std::vector<int> join_fds_;
};

// Ends and removes the cgroups of loadrun invocations that are gone, beside where a new one would
// be made. Returns how many were removed.
int remove_stale_cgroups();

}  // namespace loadrun
