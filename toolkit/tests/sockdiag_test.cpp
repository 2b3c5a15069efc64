// The kernel's socket table, read over real Unix-domain sockets: a listener is found by its
// file without connecting to it, a connection waiting in the backlog is seen as such, and the
// bytes queued in each direction are the ones written and not yet read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loadgen/sockdiag.hpp"
#include "testsupport/fixture.hpp"

namespace {

using namespace loadgen;
using testsupport::unique_fd;

socket_table read_table() {
    std::string error;
    auto table = socket_table::read(error);
    if (!table) throw std::runtime_error(error);
    return std::move(*table);
}

using testsupport::socket_inode_of;

TEST(SocketLink, TheInodeOfASocketAndNothingOfAnyOtherLink) {
    struct row {
        const char* link;
        std::optional<std::uint32_t> inode;
    };
    const row rows[] = {
        {"socket:[12345]", 12345},
        {"socket:[4294967295]", 4294967295U},
        {"socket:[4294967296]", std::nullopt},  // wider than an inode
        {"socket:[]", std::nullopt},
        {"socket:[12a]", std::nullopt},
        {"socket:[12", std::nullopt},
        {"pipe:[12345]", std::nullopt},
        {"anon_inode:[eventfd]", std::nullopt},
        {"/dev/null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(socket_inode_in_link(r.link), r.inode) << r.link;
}

TEST(SocketTable, AListenerIsFoundByItsFileOnlyOnceItListens) {
    testsupport::temp_dir dir;
    const std::string path = (dir / "server_put_socket").string();
    EXPECT_EQ(read_table().listener_at(path), nullptr);  // no file yet
    testsupport::unix_listener bound(path, /*listening=*/false);
    EXPECT_EQ(read_table().listener_at(path), nullptr);  // a file, nobody listening
    bound.listen();
    const auto table = read_table();
    const unix_socket* found = table.listener_at(path);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->listening());
    // Looking did not connect: nothing waits to be accepted.
    EXPECT_TRUE(found->pending.empty());
    EXPECT_EQ(bound.accept(testsupport::milliseconds(0)).get(), -1);
}

TEST(SocketTable, AStaleFileIsNotAListener) {
    testsupport::temp_dir dir;
    const std::string path = (dir / "server_get_socket").string();
    {  // A server that ended without removing its socket file.
        unique_fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd.get(), 1), 0);
        ASSERT_NE(read_table().listener_at(path), nullptr);
    }
    EXPECT_EQ(read_table().listener_at(path), nullptr);
    ::unlink(path.c_str());
}

TEST(SocketTable, QueuesInBothDirectionsAndTheBacklog) {
    testsupport::temp_dir dir;
    const std::string path = (dir / "server_put_socket").string();
    testsupport::unix_listener listener(path);
    unique_fd client = testsupport::connect_to(path);
    ASSERT_TRUE(client);
    const std::uint32_t client_inode = socket_inode_of(client.get());
    std::string batch(3300, 'x');
    ASSERT_TRUE(testsupport::send_bytes(client.get(), batch));

    {  // Not accepted yet: the connection waits in the listener's backlog.
        const auto table = read_table();
        const unix_socket* own = table.find(client_inode);
        ASSERT_NE(own, nullptr);
        const unix_socket* holder = table.holding_pending(client_inode);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder, table.listener_at(path));
        EXPECT_EQ(holder->receive_queue, 1U);  // one connection waiting
        EXPECT_GE(own->send_queue, 3300U);     // what it wrote, with the kernel's overhead
    }

    unique_fd server = listener.accept(testsupport::milliseconds(1000));
    ASSERT_TRUE(server);
    ASSERT_TRUE(testsupport::send_bytes(server.get(), std::string(64, 'r')));
    const auto table = read_table();
    const unix_socket* own = table.find(client_inode);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own->peer, 0U);
    const unix_socket* peer = table.find(own->peer);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->peer, client_inode);
    EXPECT_EQ(peer->receive_queue, 3300U);  // written by the client, unread by the server
    EXPECT_EQ(own->receive_queue, 64U);     // written by the server, unread by the client
    EXPECT_EQ(table.holding_pending(client_inode), nullptr);
}

TEST(SocketTable, TheSocketsOfAProcess) {
    testsupport::temp_dir dir;
    testsupport::unix_listener listener(dir / "server_put_socket");
    unique_fd client = testsupport::connect_to(dir / "server_put_socket");
    const auto inodes = socket_inodes_of(::getpid());
    EXPECT_NE(std::find(inodes.begin(), inodes.end(), socket_inode_of(client.get())), inodes.end());
    EXPECT_TRUE(socket_inodes_of(999'999'999).empty());
}

// A socket file hard-linked elsewhere is the same listener, found by the file's inode; who holds it
// is read off every process's descriptors: this process, and a child that inherited it too.
TEST(SocketTable, AHardLinkNamesTheSameListenerAndItsHoldersAreFound) {
    testsupport::temp_dir dir;
    const auto path = dir / "server_put_socket";
    testsupport::unix_listener listener(path);
    const auto link = dir / "elsewhere";
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    const auto table = read_table();
    const unix_socket* found = table.listener_at(link.string());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, table.listener_at(path.string()));
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const auto holders = processes_holding(found->inode);
            return std::find(holders.begin(), holders.end(), child) != holders.end();
        },
        testsupport::milliseconds(30'000)));
    const auto holders = processes_holding(found->inode);
    EXPECT_NE(std::find(holders.begin(), holders.end(), ::getpid()), holders.end());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(processes_holding(0).empty());
    ::unlink(link.c_str());
}

// A listener made in a network namespace of its own is in that namespace's table only: read there,
// from a socket opened inside it, and the calling thread is back in its own namespace after.
TEST(SocketTable, AListenerInAnotherNetworkNamespaceIsReadThere) {
    testsupport::temp_dir dir;
    const auto path = dir / "server_put_socket";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        char said = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (said == 'y' && (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                            ::listen(fd, 1) != 0))
            said = 'n';
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &said, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char said = 'n';
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    const auto end = [&] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    if (said != 'y') {
        end();
        GTEST_SKIP() << "no network namespace can be made here (needs CAP_SYS_ADMIN)";
    }
    EXPECT_EQ(read_table().listener_at(path.string()), nullptr);
    const int ns = ::open(("/proc/" + std::to_string(child) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    std::string error;
    const auto there = socket_table::read_in(ns, error);
    ::close(ns);
    ASSERT_TRUE(there.has_value()) << error;
    EXPECT_NE(there->listener_at(path.string()), nullptr);
    // Back home: the table here still has no such listener.
    EXPECT_EQ(read_table().listener_at(path.string()), nullptr);
    socket_table both = read_table();
    both.add(*there);
    EXPECT_NE(both.listener_at(path.string()), nullptr);
    end();
}

}  // namespace
