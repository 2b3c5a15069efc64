// What the kernel knows about Unix-domain sockets, read through its socket diagnostics
// (NETLINK_SOCK_DIAG) without ever connecting: a connection would be a client to the server.
//
// Both ends of a connection are sockets of their own; the bytes one end wrote and the other has
// not read yet are the reader's receive queue, so each direction is read off the receiving end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

struct unix_socket {
    std::uint32_t inode = 0;
    std::uint8_t type = 0;   // SOCK_STREAM, ...
    std::uint8_t state = 0;  // TCP_LISTEN for a listener, TCP_ESTABLISHED once connected
    // The socket file it is bound to, as the kernel names it (device in the kernel's encoding).
    bool bound_to_file = false;
    std::uint32_t file_inode = 0;
    std::uint32_t file_device = 0;
    std::uint32_t peer = 0;  // the other end's inode, 0 when unknown
    bool has_queues = false;
    // A listener: connections waiting to be accepted, and the backlog it asked for. Any other
    // socket: bytes received and not yet read, and bytes it sent that the peer has not read.
    std::uint32_t receive_queue = 0;
    std::uint32_t send_queue = 0;
    std::vector<std::uint32_t> pending;  // a listener's connections not yet accepted (client inodes)

    bool listening() const;
};

class socket_table {
  public:
    // Every Unix-domain socket of this network namespace; nullopt with `error` set on failure.
    static std::optional<socket_table> read(std::string& error);
    // The same of the network namespace open as `netns_fd` (a /proc/PID/ns/net): the query is
    // made from a socket opened inside it, the calling thread back in its own at once. Needs the
    // right to enter it (CAP_SYS_ADMIN).
    static std::optional<socket_table> read_in(int netns_fd, std::string& error);
    // Adds the sockets of another namespace's table: a socket file names one socket, wherever it is.
    void add(const socket_table& other);

    const unix_socket* find(std::uint32_t inode) const;
    // The socket bound to the file at `path` and listening on it, if there is one.
    const unix_socket* listener_at(const std::string& path) const;
    // The listener that holds `client` in its queue of connections not yet accepted.
    const unix_socket* holding_pending(std::uint32_t client) const;

    const std::vector<unix_socket>& sockets() const { return sockets_; }

  private:
    // The table as the kernel answers on the sock_diag socket `fd` (not taken).
    static std::optional<socket_table> read_from(int fd, std::string& error);
    std::vector<unix_socket> sockets_;
};

// The inodes of the sockets that process `pid` holds open, from /proc/PID/fd.
std::vector<std::uint32_t> socket_inodes_of(pid_t pid);

// Every process that holds the socket `inode` open, as far as /proc shows this process their
// descriptors (another user's are hidden from one that is not root).
std::vector<pid_t> processes_holding(std::uint32_t inode);

// The inode of the socket a /proc/PID/fd link names ("socket:[12345]"); none for any other link.
std::optional<std::uint32_t> socket_inode_in_link(std::string_view link);

// The kernel encodes a device as major << 20 | minor; stat() gives the C library's encoding.
dev_t device_from_kernel(std::uint32_t kernel_device);

// One unix socket looked up by inode with its own sock_diag request (no walk of the whole
// table in user space): its peer and its queues. nullopt with `error` set when the kernel has no
// such socket (errno ENOENT) or the request fails.
class socket_query {
  public:
    socket_query();
    ~socket_query();
    socket_query(const socket_query&) = delete;
    socket_query& operator=(const socket_query&) = delete;

    std::optional<unix_socket> find(std::uint32_t inode, std::string& error);
    int last_errno() const { return last_errno_; }

  private:
    int fd_;
    int last_errno_ = 0;
};

}  // namespace loadgen
