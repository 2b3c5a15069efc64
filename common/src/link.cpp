#include "loadgen/link.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int connect_with_retry(const char* path, socklen_t address_length, useconds_t retry_pause_us) {
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock == -1) {
        std::perror("socket");
        std::exit(1);
    }

    sockaddr_un address;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, address_length - offsetof(sockaddr_un, sun_path) + 1);

    // Retried alike whatever the error: the server may simply not have made its socket yet.
    while (connect(sock, reinterpret_cast<const sockaddr*>(&address), address_length) == -1) {
        std::perror("connect");
        usleep(retry_pause_us);
    }
    return sock;
}

void send_all(int sock, const char* data, std::int32_t length) {
    std::int32_t sent = 0;
    while (sent < length) {
        const ssize_t n = send(sock, data + sent, static_cast<std::size_t>(length - sent), 0);
        if (n <= 0) {
            // A write that takes nothing sets no errno; without this the report would read
            // "Success" or repeat a stale error from a failed connection attempt.
            if (n == 0) errno = EIO;
            std::perror("send");
            std::exit(1);
        }
        sent += static_cast<std::int32_t>(n);
    }
}
