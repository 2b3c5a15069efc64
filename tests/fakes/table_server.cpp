// table_server: the record server a first attempt often is, for comparisons of what servers cost.
// It makes server_put_socket and server_get_socket in its working directory, accepts one
// connection on each, keeps every stored record in a hash table (key to name and phone, each
// value a string of its own) and looks up every requested key, counting names that match. One
// thread, one poll over both listeners and both connections; it ends once both connections have
// closed and prints what it holds and found.
//
//   table_server
//
// Exit status: 0 once both connections closed, 2 for a set-up error.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "listen_socket.hpp"
#include "loadgen/records.hpp"

namespace {

constexpr std::size_t READ_BYTES = std::size_t{1} << 16;

using fakes::listen_on;

std::uint32_t key_of(std::string_view field) {
    std::uint32_t key = 0;
    for (const char c : field) key = key * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    return key;
}

// One connection's bytes, cut into whole records; a record split across reads waits for its end.
struct stream {
    int listener = -1;
    int fd = -1;
    bool done = false;
    std::size_t record_bytes = 0;
    std::string partial;
};

}  // namespace

int main() {
    stream store{listen_on("server_put_socket"), -1, false, sizeof(put_record), {}};
    stream lookup{listen_on("server_get_socket"), -1, false, sizeof(get_record), {}};
    if (store.listener < 0 || lookup.listener < 0) {
        std::perror("table_server: listen");
        return 2;
    }
    std::unordered_map<std::uint32_t, std::string> table;
    std::uint64_t looked_up = 0, matched = 0, missing = 0;
    std::vector<char> buffer(READ_BYTES);

    const auto take = [&](stream& s, std::string_view bytes) {
        s.partial.append(bytes);
        std::size_t at = 0;
        for (; at + s.record_bytes <= s.partial.size(); at += s.record_bytes) {
            const std::string_view record(s.partial.data() + at, s.record_bytes);
            const std::uint32_t key = key_of(record.substr(0, KEY_WIDTH));
            if (&s == &store) {
                table[key] = std::string(record.substr(KEY_WIDTH + 1));
            } else {
                ++looked_up;
                const auto found = table.find(key);
                if (found == table.end())
                    ++missing;
                else if (std::string_view(found->second).substr(0, NAME_WIDTH) ==
                         record.substr(KEY_WIDTH + 1))
                    ++matched;
            }
        }
        s.partial.erase(0, at);
    };

    while (!store.done || !lookup.done) {
        std::array<pollfd, 2> fds{};
        std::array<stream*, 2> owners{&store, &lookup};
        for (std::size_t i = 0; i < 2; ++i) {
            stream& s = *owners[i];
            fds[i] = {s.done ? -1 : (s.fd >= 0 ? s.fd : s.listener), POLLIN, 0};
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("table_server: poll");
            return 2;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            stream& s = *owners[i];
            if (fds[i].revents == 0) continue;
            if (s.fd < 0) {
                s.fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            const ssize_t got = ::read(s.fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(s.fd);
                s.done = true;
                continue;
            }
            take(s, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    ::unlink("server_put_socket");
    ::unlink("server_get_socket");
    std::printf("table_server: %zu records held; %llu looked up, %llu matched, %llu never stored\n",
                table.size(), static_cast<unsigned long long>(looked_up),
                static_cast<unsigned long long>(matched), static_cast<unsigned long long>(missing));
    return 0;
}
