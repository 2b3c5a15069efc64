#include "engine/run_engine.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/procfs.hpp"
#include "util/text.hpp"

namespace loadrun {

bool run_engine::every_client_connected() const {
    return std::all_of(clients_.begin(), clients_.end(),
                       [](const watched_client& c) { return c.connected_at.has_value(); });
}

void run_engine::wait_for_server(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (server_alive() && clock_type::now() < deadline &&
           control_.stop_reason(clock_type::now()).empty()) {
        wait_and_reap(LISTEN_POLL_STEP);
    }
}

void run_engine::end_server() {
    // First, for as long as the server keeps reading what the clients left unread.
    if (result_.set_up) wait_for_drains();
    if (!server_process_) {
        settle_drains();
        return;
    }
    if (result_.set_up && server_alive()) {
        const bool loadcheck_reports = server_.kind == server_kind::loadcheck && every_client_connected();
        wait_for_server(loadcheck_reports
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(LOADCHECK_REPORT_WAIT)
                            : options_.grace);
    }
    if (server_alive()) {
        stopped_server_ = true;
        // What is unread now is what it never read: it is stopped with it.
        look_at_drains(clock_type::now());
        signal_server(SIGTERM);
        const auto deadline = clock_type::now() + options_.server_grace;
        while (server_alive() && !only_unsignallable_left() && clock_type::now() < deadline)
            wait_and_reap(LISTEN_POLL_STEP);
        if (server_alive() && !only_unsignallable_left()) {
            result_.server.needed_kill = true;
            signal_server(SIGKILL);
        }
        // SIGKILL ends a process as soon as it leaves the kernel; one that cannot be signalled
        // is left as it is, and said.
        const auto kill_deadline = clock_type::now() + KILL_WAIT;
        while (server_alive() && !only_unsignallable_left() && clock_type::now() < kill_deadline)
            wait_and_reap(LISTEN_POLL_STEP);
    }
    kill_what_is_left();
    // Whatever else is left of its process group goes with it, as long as the group can
    // still be there: once its last member is reaped, the id may be another's.
    if (group_may_live(server_process_->pid())) server_process_->signal_group(SIGKILL);
    if (tree_) tree_->sample(seconds_since_clients(clock_type::now()));
    settle_drains();
}

void run_engine::signal_server(int signal) {
    if ((server_process_->running() || group_may_live(server_process_->pid())) &&
        !server_process_->signal_group(signal) && errno == EPERM && server_process_->running())
        unsignallable_.insert(server_process_->pid());
    std::set<pid_t> members;
    if (tree_) {
        for (const pid_t pid : tree_->live_members()) members.insert(pid);
        // Those adopted since the last sample too: a daemon whose parent has just exited.
        for (const pid_t pid : tree_->running_now()) members.insert(pid);
    }
    if (cgroup_)
        for (const pid_t pid : cgroup_->members()) members.insert(pid);
    for (const pid_t pid : members)
        if (::kill(pid, signal) != 0 && errno == EPERM) unsignallable_.insert(pid);
}

void run_engine::kill_what_is_left() {
    std::set<pid_t> left;
    if (cgroup_)
        for (const pid_t pid : cgroup_->members()) left.insert(pid);
    if (tree_)
        for (const pid_t pid : tree_->seen_alive()) left.insert(pid);
    for (const pid_t pid : left) {
        const auto stat = read_proc_stat(pid);
        if (!stat || stat->ended()) continue;
        // The cgroup ends its members whoever they are; outside it, only those loadrun may signal.
        const bool held = cgroup_ && cgroup_->contains(pid);
        if (!held && (unsignallable_.contains(pid) || ::kill(pid, SIGKILL) != 0)) {
            if (errno == EPERM) unsignallable_.insert(pid);
            continue;
        }
        const std::string command = tree_ ? tree_->command_of_member(pid) : std::string();
        result_.server.killed_at_end.push_back({pid, command.empty() ? command_of(pid) : command});
    }
    // Nothing in the cgroup may fork on: it is emptied as a whole, what ended reaped meanwhile.
    if (cgroup_) cgroup_->end_all(KILL_WAIT, [&] { reap(); });
}

bool run_engine::only_unsignallable_left() const {
    if (unsignallable_.empty() || !tree_) return false;
    if (server_process_ && server_process_->running() && !unsignallable_.contains(server_process_->pid()))
        return false;
    const auto running = tree_->running_now();
    return std::all_of(running.begin(), running.end(),
                       [&](pid_t pid) { return unsignallable_.contains(pid); });
}

void run_engine::look_at_drains(clock_type::time_point now) {
    for (auto& client : clients_) client.drain.look(now, options_.stall_timeout);
}

void run_engine::wait_for_drains() {
    look_at_drains(clock_type::now());
    while (draining() && control_.stop_reason(clock_type::now()).empty() &&
           (!server_process_ || server_alive())) {
        wait_and_reap(LISTEN_POLL_STEP);
        look_at_drains(clock_type::now());
    }
}

void run_engine::settle_drains() {
    for (auto& client : clients_) client.drain.settle(clock_type::now());
}

void run_engine::stop_everything() {
    for (auto& client : clients_)
        if (client.process && client.process->running()) client.process->signal_group(SIGKILL);
    if (server_process_ && server_process_->running()) server_process_->signal_group(SIGKILL);
}

}  // namespace loadrun
