// One connection's reading: large non-blocking reads, each piece checked and given to the
// stream's XXH3-128 as it arrives; on request the SHA-256 of the stream as well, in a thread of
// its own over a small pool of buffers; and the fault modes that make the server misbehave on
// purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "checker.hpp"

namespace loadcheck {

struct fault_plan {
    std::uint64_t close_after = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t stall_after = std::numeric_limits<std::uint64_t>::max();
    double read_rate_mbps = 0;  // 0: as fast as the client writes
};

enum class stream_end {
    not_connected,
    closed_by_client,
    cut_by_server,  // --*-close-after reached
    stalled,        // --*-stall-after reached; the client closed later
    stopped,        // interrupted, or no longer awaited
};

const char* stream_end_text(stream_end end);

class stream_reader {
  public:
    // `connection` numbers this reader among the connections of its stream, from 1; `with_sha256`
    // adds the SHA-256 of the stream to its XXH3-128, and `connections_per_socket` (of each
    // stream) sets how far the reading may run ahead of that hashing.
    stream_reader(stream_kind kind, key_table& table, fault_plan faults, int done_fd,
                  std::uint32_t connection = 1, bool with_sha256 = false,
                  std::uint32_t connections_per_socket = 1);
    ~stream_reader();
    stream_reader(const stream_reader&) = delete;
    stream_reader& operator=(const stream_reader&) = delete;

    // Takes over the accepted connection and reads it in a thread of its own.
    void start(int connection);
    // Asks the reading to end early, whatever the client still sends.
    void stop();
    void join();

    bool connected() const { return connected_; }
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    std::uint64_t bytes_so_far() const { return bytes_so_far_.load(std::memory_order_relaxed); }

    // Valid once finished.
    const stream_checker& checker() const { return checker_; }
    const std::string& xxh128() const { return xxh128_; }
    // Empty unless asked for.
    const std::string& sha256() const { return sha256_; }
    double seconds() const { return seconds_; }
    // When the reading began and ended, for the span of several connections together.
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }
    std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }
    stream_end end() const { return end_; }
    const std::string& error() const { return error_; }

  private:
    void run(int connection);

    stream_checker checker_;
    fault_plan faults_;
    int done_fd_;
    bool with_sha256_;
    int buffers_;
    int stop_fd_;
    bool connected_ = false;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> bytes_so_far_{0};
    std::string xxh128_;
    std::string sha256_;
    double seconds_ = 0;
    std::chrono::steady_clock::time_point started_at_{}, ended_at_{};
    stream_end end_ = stream_end::not_connected;
    std::string error_;
};

}  // namespace loadcheck
