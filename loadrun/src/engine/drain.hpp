// What the server made of a client's last bytes. A client ends once its last write returned: the
// kernel took the bytes, nobody has read them yet. After its end the server's end of the
// connection is looked at until the server has read everything, closed it, or stopped reading
// for the stall timeout; what lay unread then is the client's unread_at_end_bytes.
//
// To tell a server that read the rest and closed from one that closed with bytes unread, loadrun
// holds a duplicate of the client's socket (pidfd_getfd, taken once the client has connected):
// the kernel marks that end with ECONNRESET when the server closes its own with bytes unread.
// Once the client has ended, loadrun shuts the duplicate down, so the server sees the end of
// the stream as the client's own close would have shown it. Without a duplicate (no permission
// to take it, or the client ended before it was taken) a server end that vanished while it held
// bytes and made no progress counts those bytes as unread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "loadgen/sockdiag.hpp"
#include "util/child.hpp"

namespace loadrun {

class drain_watch {
  public:
    // While the client runs, after each sample of its connection: the client's socket and the
    // server's end (0 while unknown), and the bytes unread there.
    void connected(pid_t client, std::uint32_t inode, std::uint32_t server_end, std::uint64_t unread);
    // The client has ended (just reaped): the bytes unread now, then the end of the stream.
    void client_ended(clock_type::time_point now);
    // Looks at the server's end again; nothing once the figure is known.
    void look(clock_type::time_point now, std::chrono::milliseconds stall_timeout);
    // Still to be waited for: the server holds bytes of this connection and keeps reading them.
    bool waiting() const { return ended_ && !unread_at_end_; }
    // The server has ended or is given up on: whatever is still unread is its figure.
    void settle(clock_type::time_point now);
    std::optional<std::uint64_t> unread_at_end() const { return unread_at_end_; }

  private:
    void look_once(clock_type::time_point now, std::optional<std::chrono::milliseconds> stall_timeout);
    void resolve_gone();

    unique_fd held_;
    bool tried_hold_ = false;
    std::uint32_t server_end_ = 0;
    std::optional<std::uint64_t> unread_;  // at the last look
    bool progressing_ = false;             // the last look found fewer bytes than the one before
    bool ended_ = false;
    clock_type::time_point progress_at_{};
    std::optional<std::uint64_t> unread_at_end_;
    std::unique_ptr<loadgen::socket_query> query_;  // made at the first look

    std::optional<loadgen::unix_socket> find_server_end();
};

}  // namespace loadrun
