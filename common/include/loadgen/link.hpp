// The one-way link from a load client to the record server: a Unix-domain stream socket,
// connected by retrying until the server listens, and written with whole batches.
//
// Failures end the process here (perror, then exit status 1); callers never see an error.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

inline constexpr char STORE_SOCKET_PATH[] = "server_put_socket";
inline constexpr char LOOKUP_SOCKET_PATH[] = "server_get_socket";
inline constexpr useconds_t STORE_RETRY_PAUSE_US = 1'000;
inline constexpr useconds_t LOOKUP_RETRY_PAUSE_US = 100;

// Address length handed to connect: the family plus the path's characters, without the NUL.
template <std::size_t N>
constexpr socklen_t socket_address_length(const char (&)[N]) {
    static_assert(N <= sizeof(sockaddr_un{}.sun_path), "socket path does not fit sun_path");
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + N - 1);
}
static_assert(socket_address_length(STORE_SOCKET_PATH) == 19);
static_assert(socket_address_length(LOOKUP_SOCKET_PATH) == 19);

// Creates the socket ("socket" report and status 1 if that fails), then tries to connect it to
// `path`, reporting each failed attempt as "connect" and pausing `retry_pause_us` before the
// next, without limit. Returns only with a connected socket.
int connect_with_retry(const char* path, socklen_t address_length, useconds_t retry_pause_us);

template <std::size_t N>
int connect_with_retry(const char (&path)[N], useconds_t retry_pause_us) {
    return connect_with_retry(path, socket_address_length(path), retry_pause_us);
}

// Writes all `length` bytes of `data` to `sock`, straight from the caller's buffer. A failed
// write, or one that makes no progress, is reported as "send" and ends the process with status 1.
void send_all(int sock, const char* data, std::int32_t length);
