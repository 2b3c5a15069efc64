#include "engine/run_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/streams.hpp"
#include "measure/procfs.hpp"
#include "util/text.hpp"

namespace loadrun {

void run_engine::start_server() {
    if (server_.kind == server_kind::external) {
        result_.server.command = server_.command;
        result_.server.end = server_end_kind::external;
        return;
    }
    spawn_request request;
    if (server_.kind == server_kind::loadcheck) {
        request.argv = {options_.bin_dir + "/loadcheck", "--json", "loadcheck.json"};
        if (options_.pairs > 1)
            request.argv.insert(request.argv.end(), {"--connections", std::to_string(options_.pairs)});
        if (options_.sha256) request.argv.push_back("--sha256");
        std::string line;
        for (const auto& word : request.argv) line += (line.empty() ? "" : " ") + word;
        result_.server.command = line;
    } else {
        request.argv = server_.argv;
        result_.server.command = server_.command;
        result_.server.resolved = server_.resolved;
    }
    request.dir = result_.dir;
    if (server_.kind == server_kind::command && options_.server_user) {
        const run_as_user& user = *options_.server_user;
        // Its run directory is theirs; the folder above it only lets them through to it.
        if (::chown(result_.dir.c_str(), user.uid, user.gid) != 0)
            throw std::runtime_error("cannot give " + result_.dir + " to " + user.name + ": " +
                                     std::strerror(errno));
        const std::string above = result_.dir.substr(0, result_.dir.rfind('/'));
        struct stat st {};
        if (::stat(above.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
            ::chmod(above.c_str(), (st.st_mode & 07777) | S_IXOTH);
        request.user = user;
        result_.server.run_as = format("%s (uid %u, gid %u)", user.name.c_str(),
                                       static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid));
    }
    // Opened here, before the server runs: whatever it later puts at these names in its
    // directory is never what loadrun reads.
    server_stdout_ = open_output_file(path_in_dir("server.stdout"));
    server_stderr_ = open_output_file(path_in_dir("server.stderr"));
    request.out_fd = server_stdout_.write.get();
    request.err_fd = server_stderr_.write.get();
    std::string why;
    cgroup_ = server_cgroup::make(why);
    if (cgroup_) request.join_fds = cgroup_->join_fds();
    server_started_ = clock_type::now();
    try {
        server_process_ = std::make_unique<child>(request);
    } catch (const std::exception& e) {
        if (!cgroup_) throw;
        // The cgroup could be made but not joined: the tree is followed as without one.
        why = e.what();
        cgroup_.reset();
        request.join_fds.clear();
        server_started_ = clock_type::now();
        server_process_ = std::make_unique<child>(request);
    }
    result_.server.held_by = !cgroup_                             ? "process tree"
                             : cgroup_->kind() == cgroup_kind::v2 ? "cgroup v2"
                                                                  : "cgroup v1";
    if (!cgroup_) result_.server.no_cgroup_reason = why;
    server_stdout_.write.reset();
    server_stderr_.write.reset();
    tree_ = std::make_unique<process_tree>(server_process_->pid());
    tree_->adopt_orphans_of(::getpid());
    if (options_.profile) start_profiler();
}

namespace {

// Of a server of many processes, the namespaces of the first so many are looked at.
constexpr std::size_t MOST_WALKED_FOR_SOCKETS = 4096;

}  // namespace

std::optional<socket_table> run_engine::read_sockets(std::string& error) const {
    auto table = socket_table::read(error);
    if (!table || !tree_) return table;
    const auto namespace_of = [](pid_t pid) {
        std::error_code ignored;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ignored).string();
    };
    std::set<std::string> seen{namespace_of(::getpid())};
    // The processes of the server as /proc has them now, also before a sample saw them (a
    // sandbox's child is made as the server starts): its cgroup, and its tree walked down.
    std::vector<pid_t> members = tree_->live_members();
    members.push_back(tree_->root());
    if (cgroup_)
        for (const pid_t pid : cgroup_->members()) members.push_back(pid);
    for (const pid_t pid : own_child_pids())
        if (tree_->descends(pid)) members.push_back(pid);
    std::set<pid_t> walked;
    for (std::size_t next = 0; next < members.size() && members.size() < MOST_WALKED_FOR_SOCKETS; ++next)
        if (walked.insert(members[next]).second)
            for (const pid_t child : child_pids_of(members[next])) members.push_back(child);
    for (const pid_t pid : members) {
        const std::string name = namespace_of(pid);
        if (name.empty() || !seen.insert(name).second) continue;
        const unique_fd ns(
            ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
        std::string ignored;
        // One that cannot be entered (loadrun is not root) adds nothing: as without it.
        if (ns)
            if (const auto other = socket_table::read_in(ns.get(), ignored)) table->add(*other);
    }
    return table;
}

// An empty string means that a socket listens there; otherwise the text names the first check that
// failed.
std::string run_engine::listen_problem(const char* file, const socket_table* table) const {
    const std::string path = path_in_dir(file);
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as "not a socket" even when it points
    // to one.
    if (::lstat(path.c_str(), &st) != 0) return std::string(file) + " does not exist";
    if (!S_ISSOCK(st.st_mode)) return std::string(file) + " is not a socket";
    // A socket file outlives the process that bound it, so the file alone proves nothing: the
    // kernel's table must show a listener. Without a table none can be shown, and the answer is
    // the same.
    if (table == nullptr || table->listener_at(path) == nullptr)
        return std::string(file) + " exists, but no socket listens on it";
    return {};
}

bool run_engine::wait_listening() {
    const auto deadline = clock_type::now() + options_.connect_timeout;
    for (;;) {
        std::string error;
        const auto table = read_sockets(error);
        if (!table) throw std::runtime_error("cannot read the kernel's socket table: " + error);
        std::string problem = listen_problem(STORE_CLIENT.socket_file, &*table);
        const std::string lookup_problem = listen_problem(LOOKUP_CLIENT.socket_file, &*table);
        if (problem.empty())
            problem = lookup_problem;
        else if (!lookup_problem.empty())
            problem += "; " + lookup_problem;
        if (problem.empty()) {
            const std::string foreign = find_listener(*table);
            if (foreign.empty()) return true;
            result_.setup_error = foreign;
            return false;
        }

        if (server_process_ && !server_process_->running() && !went_background()) {
            const auto& end = *server_process_->end();
            result_.setup_error = "the server " +
                                  (end.exited ? format("exited with status %d", end.exit_status)
                                              : "was killed by " + signal_phrase(end.signal)) +
                                  format(" %.1f s after its start, before it listened (%s)",
                                         seconds_between(server_started_, end.at), problem.c_str()) +
                                  server_.listen_hint;
            return false;
        }
        const auto now = clock_type::now();
        if (const std::string reason = control_.stop_reason(now); !reason.empty()) {
            result_.setup_error = "stopped by " + reason + " while waiting for the server to listen";
            return false;
        }
        if (now >= deadline) {
            result_.setup_error = format("nothing listens in %s after %g s: ", result_.dir.c_str(),
                                         std::chrono::duration<double>(options_.connect_timeout).count()) +
                                  problem;
            result_.setup_error += server_.listen_hint;
            if (server_.kind == server_kind::external) result_.setup_error += EXTERNAL_HINT;
            return false;
        }
        wait_and_reap(LISTEN_POLL_STEP);
    }
}

void run_engine::vanished_before_connecting() {
    if (server_.kind != server_kind::external ||
        std::any_of(clients_.begin(), clients_.end(),
                    [](const watched_client& c) { return c.result.lines.size() > 1 || !c.process->end(); }))
        return;
    std::string error;
    const auto table = read_sockets(error);
    std::string problem = listen_problem(STORE_CLIENT.socket_file, table ? &*table : nullptr);
    if (problem.empty()) problem = listen_problem(LOOKUP_CLIENT.socket_file, table ? &*table : nullptr);
    if (problem.empty()) return;
    result_.set_up = false;
    result_.setup_error =
        format("the server in %s was gone before any client got past connecting: ", result_.dir.c_str()) +
        problem + EXTERNAL_HINT;
}

std::string run_engine::find_listener(const socket_table& table) {
    if (!tree_) return {};
    const auto holds = [](pid_t pid, std::uint32_t inode) {
        const auto inodes = socket_inodes_of(pid);
        return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    };
    bool sampled = false;
    for (const client_program* program : {&STORE_CLIENT, &LOOKUP_CLIENT}) {
        // The socket the file names, by its inode in the kernel's table: a hard link or a bind
        // mount of another program's socket file is that program's listener.
        const unix_socket* listener = table.listener_at(path_in_dir(program->socket_file));
        if (listener == nullptr) continue;
        const bool store = program == &STORE_CLIENT;
        // Mostly the first process itself; only otherwise is the tree looked at for it.
        if (holds(tree_->root(), listener->inode)) {
            if (store) listener_pid_ = tree_->root();
            continue;
        }
        if (!sampled) tree_->sample(seconds_since_clients(clock_type::now()));
        sampled = true;
        const std::vector<pid_t> members = tree_->live_members();
        const auto member = std::find_if(members.begin(), members.end(),
                                         [&](pid_t pid) { return holds(pid, listener->inode); });
        if (member != members.end()) {
            if (store) {
                listener_pid_ = *member;
                listener_command_ = tree_->command_of_member(*member);
            }
            continue;
        }
        // Not held by a member the sample saw: by one it has not seen yet, or by a process that
        // is no part of the server, whose reading would be graded as the server's.
        pid_t outsider = 0;
        bool found = false;
        for (const pid_t pid : processes_holding(listener->inode)) {
            if (pid == ::getpid()) continue;
            if (of_server(pid)) {
                found = true;
                if (store) {
                    listener_pid_ = pid;
                    listener_command_ = command_of(pid);
                }
                break;
            }
            if (outsider == 0) outsider = pid;
        }
        if (found) continue;
        if (outsider != 0)
            return format("%s is listened on by pid %d (%s), which is not part of the server",
                          program->socket_file, outsider, command_of(outsider).c_str());
        // A member whose descriptors loadrun may not read (another user's, behind sudo) may
        // hold it: it cannot be told, and is not held against the server.
        std::vector<pid_t> all = members;
        if (cgroup_)
            for (const pid_t pid : cgroup_->members()) all.push_back(pid);
        const bool hidden = std::any_of(all.begin(), all.end(), [](pid_t pid) {
            const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
            return ::access(fds.c_str(), R_OK | X_OK) != 0 && errno == EACCES;
        });
        if (hidden) continue;
        return std::string(program->socket_file) +
               " is listened on by no process of the server, nor by any other that loadrun can see";
    }
    return {};
}

bool run_engine::of_server(pid_t pid) const {
    return (cgroup_ && cgroup_->contains(pid)) || (tree_ && tree_->descends(pid));
}

bool run_engine::went_background() {
    if (!tree_ || !server_process_ || server_process_->running()) return false;
    const auto& end = *server_process_->end();
    if (!end.exited || end.exit_status != 0) return false;
    sample_tree(clock_type::now());
    // What runs now: a last sample from before its first process exited would still show it.
    const bool goes_on = tree_->runs_now();
    if (goes_on) result_.server.went_background = true;
    return goes_on;
}

void run_engine::start_clients() {
    // served_end adds the members' seconds to this moment.
    clients_started_ = clock_type::now();
    clients_.reserve(static_cast<std::size_t>(options_.pairs) * 2);
    // Every client is made ready first, then all are started back to back.
    for (int pair = 1; pair <= options_.pairs; ++pair) {
        // Store comes before lookup in each pair, so pair 2 sits at indices 2 and 3.
        for (const client_program* program : {&STORE_CLIENT, &LOOKUP_CLIENT}) {
            watched_client client;
            client.program = program;
            client.result.program = program->program;
            client.result.stream = program->stream;
            client.result.pair = pair;
            clients_.push_back(std::move(client));
        }
    }
    std::vector<client_result> shown;
    for (const auto& client : clients_) shown.push_back(client.result);
    // The observer is given the full list before the first process starts, so it can lay out every
    // client ahead of any output.
    observer_.run_started(result_.label, shown);
    for (auto& client : clients_) {
        spawn_request request;
        if (const flood_plan* flood = options_.flood) {
            // The sender of the same stream at full speed, from the memfd it is handed as 3;
            // it writes its figures into the one it is handed as 4.
            const bool store = client.program->stream == stream_kind::store;
            // Close-on-exec keeps this memfd from leaking into clients started later; keep_fds
            // passes it to its own sender only.
            client.flood_result = unique_fd(::memfd_create("loadflood-result", MFD_CLOEXEC));
            if (!client.flood_result)
                throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
            request.argv =
                loadflood_argv(options_.bin_dir + "/loadflood", store, "/dev/fd/4", flood->write_size);
            // The position decides the number: the stream becomes 3 and the result 4, matching the
            // "/dev/fd/4" in argv. Swapped, the figures would be aimed at the stream's memfd.
            request.keep_fds = {store ? flood->store_fd : flood->lookup_fd, client.flood_result.get()};
        } else {
            request.argv = {options_.bin_dir + "/" + client.program->program};
        }
        request.dir = result_.dir;
        // Programs using C stdio flush every line to a terminal but whole blocks to a pipe, which
        // would delay the status lines that loadrun times.
        request.out = output_to::terminal;
        request.err = output_to::pipe;
        client.process = std::make_unique<child>(request);
        // Without this the tree could take the client, a child of loadrun, for an orphan of the
        // server and add its CPU time and memory to the server's.
        if (tree_) tree_->exclude(client.process->pid());
        client.connection = std::make_unique<connection_sampler>(client.process->pid(), 0.0);
    }
}

}  // namespace loadrun
