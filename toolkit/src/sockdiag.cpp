/*
 * Asks the kernel about Unix domain sockets over sock_diag netlink and turns its answers into
 * unix_socket records. A table read dumps the sockets of one network namespace, while socket_query
 * keeps one descriptor open and looks up single inodes; both parse the optional parts of an answer
 * with read_attributes. The inode number ties the pieces together: peers, pending connections, and
 * the descriptor links under /proc that lead from a socket to the processes holding it. Netlink
 * failures come back as an empty optional with a text, often built from errno, so nothing may
 * disturb errno between the failing call and that text.
 */
#include "loadgen/sockdiag.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace loadgen {

namespace {

// Owns one descriptor and closes it on every return path. The constructor does not report failure:
// fd() is then -1 and errno still says why, which read_from relies on. Copying is deleted because
// two owners would close the same number twice.
class netlink_socket {
  public:
    netlink_socket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    explicit netlink_socket(int fd) : fd_(fd) {}
    ~netlink_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    netlink_socket(const netlink_socket&) = delete;
    netlink_socket& operator=(const netlink_socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Fills in the optional fields from the attributes that follow the fixed message. The length is
// the netlink payload, without its header. An attribute that is absent or too short leaves its
// field as it was, so bound_to_file and has_queues tell "not reported" from a real zero.
void read_attributes(const unix_diag_msg& message, std::size_t length, unix_socket& socket) {
    const auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&message) +
                                                            NLMSG_ALIGN(sizeof message));
    // Signed on purpose: RTA_NEXT subtracts the padded attribute length, which can take the rest
    // below zero on the last one, and RTA_OK then ends the loop.
    auto remaining = static_cast<int>(length - NLMSG_ALIGN(sizeof message));
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        const void* data = RTA_DATA(attribute);
        const std::size_t size = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
            case UNIX_DIAG_VFS:
                if (size >= sizeof(unix_diag_vfs)) {
                    unix_diag_vfs vfs{};
                    std::memcpy(&vfs, data, sizeof vfs);
                    socket.bound_to_file = true;
                    socket.file_inode = vfs.udiag_vfs_ino;
                    socket.file_device = vfs.udiag_vfs_dev;
                }
                break;
            case UNIX_DIAG_PEER:
                if (size >= sizeof(std::uint32_t)) std::memcpy(&socket.peer, data, sizeof socket.peer);
                break;
            case UNIX_DIAG_RQLEN:
                if (size >= sizeof(unix_diag_rqlen)) {
                    unix_diag_rqlen queues{};
                    std::memcpy(&queues, data, sizeof queues);
                    socket.has_queues = true;
                    socket.receive_queue = queues.udiag_rqueue;
                    socket.send_queue = queues.udiag_wqueue;
                }
                break;
            case UNIX_DIAG_ICONS:
                // The payload is a bare array of 32-bit inodes, so 12 bytes give three entries.
                // The copy is skipped when there are none, since data() of an empty vector may be
                // null.
                socket.pending.resize(size / sizeof(std::uint32_t));
                if (!socket.pending.empty())
                    std::memcpy(socket.pending.data(), data, socket.pending.size() * sizeof(std::uint32_t));
                break;
            default:
                break;
        }
    }
}

}  // namespace

// Unix sockets report their state with the TCP state numbers, hence the TCP constant.
bool unix_socket::listening() const { return state == TCP_LISTEN; }

std::optional<socket_table> socket_table::read(std::string& error) {
    const netlink_socket netlink;
    return read_from(netlink.fd(), error);
}

// Enters the other namespace just long enough to create the netlink socket, then returns to its
// own before any query is sent. setns moves the calling thread alone, so the way back is opened
// through thread-self.
std::optional<socket_table> socket_table::read_in(int netns_fd, std::string& error) {
    // A socket belongs to the namespace it was made in, whatever the thread does after.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        error = system_error("open /proc/thread-self/ns/net");
        return std::nullopt;
    }
    if (::setns(netns_fd, CLONE_NEWNET) != 0) {
        error = system_error("setns into the server's network namespace");
        ::close(own);
        return std::nullopt;
    }
    const netlink_socket netlink;
    // The setns and close calls below may overwrite errno. The value is kept and put back so that
    // read_from, when given -1, reports why the socket could not be made.
    const int made = errno;
    if (::setns(own, CLONE_NEWNET) != 0) {
        // Left in the other namespace, this thread would see a table not its own from now on.
        error = system_error("setns back into loadrun's network namespace");
        ::close(own);
        std::abort();
    }
    ::close(own);
    errno = made;
    return read_from(netlink.fd(), error);
}

// Appends without looking for duplicates; the lookups return the first match, so earlier rows win.
// The other table must not be this one, and pointers from earlier lookups should not be kept
// across this call.
void socket_table::add(const socket_table& other) {
    sockets_.insert(sockets_.end(), other.sockets_.begin(), other.sockets_.end());
}

std::optional<socket_table> socket_table::read_from(int fd, std::string& error) {
    if (fd < 0) {
        error = system_error("socket(NETLINK_SOCK_DIAG)");
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    // One bit per socket state; all bits set means no state is filtered out.
    query.request.udiag_states = ~0U;
    query.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_PEER | UDIAG_SHOW_ICONS | UDIAG_SHOW_RQLEN;
    // The port id stays zero, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        error = system_error("send to NETLINK_SOCK_DIAG");
        return std::nullopt;
    }

    // Rows gather here over as many datagrams as the dump takes. Any failure drops them, so a
    // caller gets a table that reached its end or none.
    socket_table table;
    // The kernel fills each datagram up to a page or so; this holds any of them.
    alignas(nlmsghdr) static thread_local std::array<char, 1 << 16> buffer;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = system_error("receive from NETLINK_SOCK_DIAG");
            return std::nullopt;
        }
        auto remaining = static_cast<unsigned int>(got);
        for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE) return table;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // The kernel sends a negated errno, so -13 becomes 13 (EACCES), placed in errno
                // because system_error reads it from there.
                errno = -failure->error;
                error = system_error("NETLINK_SOCK_DIAG");
                return std::nullopt;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            const auto& message = *static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            unix_socket socket;
            socket.inode = message.udiag_ino;
            socket.type = message.udiag_type;
            socket.state = message.udiag_state;
            read_attributes(message, header->nlmsg_len - NLMSG_HDRLEN, socket);
            table.sockets_.push_back(std::move(socket));
        }
        if (got == 0) return table;
    }
}

const unix_socket* socket_table::find(std::uint32_t inode) const {
    for (const auto& socket : sockets_)
        if (socket.inode == inode) return &socket;
    return nullptr;
}

// Uses lstat, so a symbolic link at the path gives null even if it leads to a socket. Both inode
// and device must match, because inode numbers are unique only within one filesystem.
const unix_socket* socket_table::listener_at(const std::string& path) const {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return nullptr;
    for (const auto& socket : sockets_)
        if (socket.listening() && socket.bound_to_file && socket.file_inode == file.st_ino &&
            device_from_kernel(socket.file_device) == file.st_dev)
            return &socket;
    return nullptr;
}

// Finds the listener whose queue still holds this client's connection, not yet accepted.
const unix_socket* socket_table::holding_pending(std::uint32_t client) const {
    for (const auto& socket : sockets_)
        for (const std::uint32_t waiting : socket.pending)
            if (waiting == client) return &socket;
    return nullptr;
}

// An unreadable or vanished process gives an empty list, just like one without sockets. A socket
// held through several descriptors appears once for each.
std::vector<std::uint32_t> socket_inodes_of(pid_t pid) {
    std::vector<std::uint32_t> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return inodes;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        std::array<char, 64> target{};
        const std::string link = dir + "/" + entry->d_name;
        // readlink adds no terminator, so the returned length bounds the text. The longest link of
        // interest, "socket:[4294967295]", has 19 characters and fits easily.
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
        // A descriptor may be closed between the listing and this call; it is skipped.
        if (length <= 0) continue;
        const auto inode = socket_inode_in_link({target.data(), static_cast<std::size_t>(length)});
        if (inode) inodes.push_back(*inode);
    }
    ::closedir(listing);
    return inodes;
}

std::vector<pid_t> processes_holding(std::uint32_t inode) {
    std::vector<pid_t> holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, which drops entries such as "self" and "meminfo".
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        const auto inodes = socket_inodes_of(pid);
        if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) holders.push_back(pid);
    }
    ::closedir(proc);
    return holders;
}

std::optional<std::uint32_t> socket_inode_in_link(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
    // For "socket:[48213]" this takes 14 - 8 - 1 = 5 characters. The length cannot underflow: the
    // prefix ends in '[' and the link in ']', so there are at least nine characters.
    const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    std::uint32_t inode = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    // Rejects trailing text, empty brackets and numbers beyond 32 bits.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return inode;
}

// The kernel packs a device as 12 bits of major and 20 of minor, unlike the dev_t of stat.
// 0x800002 splits into major 8 and minor 2, which makedev repacks so that listener_at can compare
// them.
dev_t device_from_kernel(std::uint32_t kernel_device) {
    return makedev(kernel_device >> 20U, kernel_device & 0xfffffU);
}

socket_query::socket_query() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

socket_query::~socket_query() {
    if (fd_ >= 0) ::close(fd_);
}

// Looks up one inode without a dump. Each outcome sets last_errno_: zero on success, otherwise the
// number behind the error text.
std::optional<unix_socket> socket_query::find(std::uint32_t inode, std::string& error) {
    const auto fail = [&](const char* what, int number) {
        last_errno_ = number;
        error = std::string(what) + ": " + std::strerror(number);
        return std::nullopt;
    };
    if (fd_ < 0) return fail("socket(NETLINK_SOCK_DIAG)", EBADF);
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    query.request.udiag_ino = inode;
    // File binding and pending connections are not requested, so a record from here cannot serve
    // for the matching that listener_at and holding_pending do.
    query.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
    // A cookie would pin the request to one particular socket; this value accepts whichever socket
    // has the inode now.
    query.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query))
        return fail("send to NETLINK_SOCK_DIAG", errno);

    // One answer: the socket, or an error.
    alignas(nlmsghdr) std::array<char, 1024> buffer{};
    ssize_t got = 0;
    do {
        got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail("receive from NETLINK_SOCK_DIAG", errno);
    auto remaining = static_cast<unsigned int>(got);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return fail("NETLINK_SOCK_DIAG", -failure->error);
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        const auto& message = *static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
        unix_socket socket;
        socket.inode = message.udiag_ino;
        socket.type = message.udiag_type;
        socket.state = message.udiag_state;
        read_attributes(message, header->nlmsg_len - NLMSG_HDRLEN, socket);
        last_errno_ = 0;
        return socket;
    }
    // Reached when the datagram held neither a socket nor an error, an empty one included.
    return fail("NETLINK_SOCK_DIAG", EPROTO);
}

}  // namespace loadgen
