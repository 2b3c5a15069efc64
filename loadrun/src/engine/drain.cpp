/*
 * Follows one connection from the server's side and fixes how many bytes the server left unread.
 * Samples taken while the client runs fill in the server end's inode and its last queue length,
 * and the client's end starts the wait. Later looks compare queue lengths until unread_at_end_ is
 * set, which ends the wait and makes further looks return at once. The held duplicate is dropped
 * whenever that figure is set.
 */
#include "engine/drain.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace loadrun {

namespace {

// The client's descriptor number of the socket `inode`, from /proc/PID/fd; -1 when it has none.
int descriptor_of(pid_t pid, std::uint32_t inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // The link text the kernel shows for a socket: inode 4711 reads "socket:[4711]". A longer
    // target is cut at 63 bytes and cannot match.
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char target[64] = {};
        const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        const std::string_view name(entry->d_name);
        int number = -1;
        if (n > 0 && wanted == std::string(target, static_cast<std::size_t>(n)) &&
            std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc()) {
            found = number;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// A duplicate of descriptor `fd` of process `pid`, close-on-exec; -1 when it cannot be had.
int duplicate_from(pid_t pid, int fd) {
    // The process is pinned by a pidfd first. A failed second call needs no branch, since its -1
    // passes through as the result.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) return -1;
    const long copy = ::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    ::close(static_cast<int>(pidfd));
    return static_cast<int>(copy);
}

}  // namespace

std::optional<loadgen::unix_socket> drain_watch::find_server_end() {
    if (!query_) query_ = std::make_unique<loadgen::socket_query>();
    std::string error;
    return query_->find(server_end_, error);
}

void drain_watch::connected(pid_t client, std::uint32_t inode, std::uint32_t server_end,
                            std::uint64_t unread) {
    if (ended_) return;
    // A sample that does not know the server's end keeps the inode and count of an earlier one.
    if (server_end != 0) {
        server_end_ = server_end;
        unread_ = unread;
    }
    if (tried_hold_ || inode == 0) return;
    // Set before the attempt, so a failure is not retried, with its walk through /proc, at every
    // sample.
    tried_hold_ = true;
    const int fd = descriptor_of(client, inode);
    if (fd >= 0) held_ = unique_fd(duplicate_from(client, fd));
}

void drain_watch::client_ended(clock_type::time_point now) {
    if (ended_) return;
    ended_ = true;
    progress_at_ = now;
    if (server_end_ == 0) {
        // Never seen connected: there is nothing of it to judge.
        unread_at_end_ = 0;
        held_.reset();
        return;
    }
    // Read before the end of the stream is shown, while the server's end surely still exists.
    if (const auto end = find_server_end(); end && end->has_queues) unread_ = end->receive_queue;
    if (held_) ::shutdown(held_.get(), SHUT_RDWR);
    if (unread_.value_or(0) == 0) {
        unread_at_end_ = 0;
        held_.reset();
    }
}

// With a duplicate, a pending ECONNRESET decides: 4096 bytes at the last look stay 4096 after a
// reset and become 0 otherwise. Without one, a last look that saw the queue shrink gives 0.
// Reading SO_ERROR also clears it, so it can be asked only once.
void drain_watch::resolve_gone() {
    if (held_) {
        int error = 0;
        socklen_t length = sizeof error;
        const bool reset =
            ::getsockopt(held_.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ECONNRESET;
        unread_at_end_ = reset ? unread_.value_or(0) : 0;
        held_.reset();
        return;
    }
    unread_at_end_ = progressing_ ? 0 : unread_.value_or(0);
}

void drain_watch::look(clock_type::time_point now, std::chrono::milliseconds stall_timeout) {
    look_once(now, stall_timeout);
}

void drain_watch::look_once(clock_type::time_point now,
                            std::optional<std::chrono::milliseconds> stall_timeout) {
    if (!waiting()) return;
    const auto end = find_server_end();
    if (!end || !end->has_queues) {
        // The server closed its end, or its last process holding it ended.
        resolve_gone();
        return;
    }
    const std::uint64_t unread = end->receive_queue;
    // Falling from 9000 to 4000 bytes restarts the stall clock; staying at 4000 lets it run on.
    progressing_ = unread_ && unread < *unread_;
    if (progressing_) progress_at_ = now;
    unread_ = unread;
    if (unread == 0) {
        unread_at_end_ = 0;
        held_.reset();
    } else if (stall_timeout && now - progress_at_ >= *stall_timeout) {
        unread_at_end_ = unread;  // it stopped reading: a stall
        held_.reset();
    }
}

// The last look passes no stall limit, because whatever remains is taken as the figure right after
// it.
void drain_watch::settle(clock_type::time_point now) {
    look_once(now, std::nullopt);
    if (waiting()) {
        unread_at_end_ = unread_.value_or(0);
        held_.reset();
    }
}

}  // namespace loadrun
