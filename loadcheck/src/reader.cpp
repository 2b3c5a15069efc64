#include "reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "digest.hpp"

namespace loadcheck {

namespace {

constexpr std::size_t BUFFER_BYTES = 1 << 20;
// Without SHA-256 one buffer is read into over and over. With it, the buffers queued for the
// hasher let the reading run ahead of it, so that the hasher goes on while the reading is held
// up for a few milliseconds (the feeder, the key table's fresh pages, the scheduler): 16 MiB for
// one connection per socket, 4 MiB each from four on, so that memory stays about where it is.
constexpr std::uint32_t HASHING_BYTES = 16u << 20;
constexpr int MIN_HASHING_BUFFERS = 4;

int buffers_for(bool with_sha256, std::uint32_t connections_per_socket) {
    if (!with_sha256) return 1;
    const std::uint32_t share = HASHING_BYTES / BUFFER_BYTES / std::max(connections_per_socket, 1u);
    return std::max(MIN_HASHING_BUFFERS, static_cast<int>(share));
}
constexpr int HOLD_POLL_MS = 1;
// Bytes a throttled reader may take ahead of its rate, so it need not wake for every few bytes.
constexpr double RATE_BURST_BYTES = 64 * 1024;

using clock_type = std::chrono::steady_clock;

struct buffer {
    std::unique_ptr<char[]> data{new char[BUFFER_BYTES]};
    std::size_t size = 0;
    int users = 0;  // the reading thread and, with SHA-256, the hasher each release it once
};

// With SHA-256, hands each filled buffer to the hashing thread and takes it back once it is
// hashed, so that the reading goes on into the next buffer meanwhile, without a copy. Without
// it, the reading thread uses one buffer over and over.
class buffer_pool {
  public:
    explicit buffer_pool(int count) : buffers_(static_cast<std::size_t>(count)), free_count_(count) {
        for (auto& b : buffers_) free_.push_back(&b);
    }

    buffer* take_free(int users) {
        spin_until([&] { return free_count_.load(std::memory_order_relaxed) > 0; });
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return !free_.empty(); });
        buffer* b = free_.front();
        free_.pop_front();
        free_count_.fetch_sub(1, std::memory_order_relaxed);
        b->size = 0;
        b->users = users;
        return b;
    }
    // Whether a buffer is free now, so that handing over a part-filled one lets the reading go on.
    bool any_free() {
        std::lock_guard lock(mutex_);
        return !free_.empty();
    }
    void give_back(buffer* b) {
        std::lock_guard lock(mutex_);
        b->size = 0;
        b->users = 0;
        free_.push_front(b);
        free_count_.fetch_add(1, std::memory_order_relaxed);
        freed_.notify_one();
    }
    void to_hasher(buffer* b) {
        std::lock_guard lock(mutex_);
        hashing_.push_back(b);
        queued_count_.fetch_add(1, std::memory_order_relaxed);
        queued_.notify_one();
    }
    // nullptr once the stream has ended and everything before it has been hashed.
    buffer* next_to_hash() {
        spin_until([&] { return queued_count_.load(std::memory_order_relaxed) > 0; });
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return !hashing_.empty() || ended_; });
        if (hashing_.empty()) return nullptr;
        buffer* b = hashing_.front();
        hashing_.pop_front();
        queued_count_.fetch_sub(1, std::memory_order_relaxed);
        return b;
    }
    void release(buffer* b) {
        std::lock_guard lock(mutex_);
        if (--b->users == 0) {
            free_.push_back(b);
            free_count_.fetch_add(1, std::memory_order_relaxed);
            freed_.notify_one();
        }
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        queued_.notify_one();
    }

  private:
    // The reading thread and the hasher each wait for the other about once a buffer; on a busy
    // machine a thread that sleeps there may wait long for a core again, so each first looks
    // for a while without sleeping (a buffer is about half a millisecond of hashing).
    template <typename Ready>
    static void spin_until(Ready ready) {
        const auto until = clock_type::now() + SPIN;
        while (!ready() && clock_type::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::this_thread::yield();
#endif
        }
    }
    static constexpr auto SPIN = std::chrono::microseconds(50);

    // One waiter each: the reading thread for a free buffer, the hasher for a full one.
    std::mutex mutex_;
    std::condition_variable freed_, queued_;
    std::vector<buffer> buffers_;
    std::deque<buffer*> free_;
    std::deque<buffer*> hashing_;
    // Their sizes, for looking without the lock.
    std::atomic<int> free_count_, queued_count_{0};
    bool ended_ = false;
};

// Waits for the connection (or, with `events` 0, only for its hang-up) or for the stop signal.
// Returns false when asked to stop.
bool wait_for(int fd, short events, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "poll");
        return (fds[1].revents & POLLIN) == 0;
    }
}

}  // namespace

const char* stream_end_text(stream_end end) {
    switch (end) {
        case stream_end::not_connected:
            return "not connected";
        case stream_end::closed_by_client:
            return "closed by the client";
        case stream_end::cut_by_server:
            return "closed by loadcheck (close-after)";
        case stream_end::stalled:
            return "stalled by loadcheck (stall-after), then closed by the client";
        case stream_end::stopped:
            return "stopped by loadcheck before the client closed";
    }
    return "unknown";
}

stream_reader::stream_reader(stream_kind kind, key_table& table, fault_plan faults, int done_fd,
                             std::uint32_t connection, bool with_sha256, std::uint32_t connections_per_socket)
    : checker_(kind, table, connection),
      faults_(faults),
      done_fd_(done_fd),
      with_sha256_(with_sha256),
      buffers_(buffers_for(with_sha256, connections_per_socket)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

stream_reader::~stream_reader() {
    stop();
    join();
    close(stop_fd_);
}

void stream_reader::start(int connection) {
    connected_ = true;
    thread_ = std::thread([this, connection] { run(connection); });
}

void stream_reader::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(stop_fd_, &one, sizeof one);
}

void stream_reader::join() {
    if (thread_.joinable()) thread_.join();
}

void stream_reader::run(int connection) {
    const auto started = clock_type::now();
    buffer_pool pool(buffers_);
    loadcheck::xxh128 digest;
    std::unique_ptr<loadcheck::sha256> hash;
    const std::uint64_t limit = std::min(faults_.close_after, faults_.stall_after);
    const double bytes_per_second = faults_.read_rate_mbps * 1e6;
    std::uint64_t total = 0;
    stream_end end = stream_end::closed_by_client;
    bool more = true;
    std::thread hasher;
    if (with_sha256_) {
        try {
            hash = std::make_unique<loadcheck::sha256>();
            hasher = std::thread([&] {
                while (buffer* b = pool.next_to_hash()) {
                    hash->update(b->data.get(), b->size);
                    pool.release(b);
                }
            });
        } catch (const std::exception& e) {
            // Nothing is read without the hasher; the error ends the run.
            error_ = std::string("cannot start the SHA-256 of the stream: ") + e.what();
            end = stream_end::stopped;
            more = false;
        }
    }
    const bool hashing = hasher.joinable();
    try {
        while (more) {
            buffer* b = pool.take_free(hashing ? 2 : 1);
            // Fill the buffer while data is there, so that the hasher gets large pieces. Each
            // piece is checked and digested as soon as it is read, while it is still in the cache;
            // without a hasher the next read goes to the start of the buffer again.
            while (b->size < BUFFER_BYTES) {
                std::size_t want = BUFFER_BYTES - b->size;
                if (total >= limit) {
                    end = faults_.close_after <= faults_.stall_after ? stream_end::cut_by_server
                                                                     : stream_end::stalled;
                    more = false;
                    break;
                }
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit - total));
                if (bytes_per_second > 0) {
                    const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
                    const double allowed =
                        bytes_per_second * elapsed + RATE_BURST_BYTES - static_cast<double>(total);
                    if (allowed < 1) {
                        if (b->size > 0) break;
                        const double wait_s = (1 - allowed) / bytes_per_second;
                        if (!wait_for(-1, 0, stop_fd_, static_cast<int>(wait_s * 1000) + 1)) {
                            end = stream_end::stopped;
                            more = false;
                            break;
                        }
                        continue;
                    }
                    want = std::min(want, static_cast<std::size_t>(allowed));
                }
                char* piece = b->data.get() + b->size;
                const ssize_t n = read(connection, piece, want);
                if (n > 0) {
                    const auto got = static_cast<std::size_t>(n);
                    digest.update(piece, got);
                    checker_.feed(piece, got);
                    total += got;
                    bytes_so_far_.store(total, std::memory_order_relaxed);
                    if (hashing) b->size += got;
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // End of stream; a reset connection ends it just the same.
                    more = false;
                    break;
                }
                if (errno == EINTR) continue;
                // A part-filled buffer goes to the hasher now only if the reading can go on into
                // another; else it fills up while the hasher catches up.
                if (b->size > 0 && pool.any_free()) break;
                // Holding bytes back, look again soon whether a buffer has come free.
                if (!wait_for(connection, POLLIN, stop_fd_, b->size > 0 ? HOLD_POLL_MS : -1)) {
                    end = stream_end::stopped;
                    more = false;
                    break;
                }
            }
            if (b->size == 0) {
                pool.give_back(b);
                continue;
            }
            pool.to_hasher(b);
            pool.release(b);
        }
        if (end == stream_end::stalled) {
            // Keep the connection, unread, until the client gives up on it.
            if (!wait_for(connection, 0, stop_fd_, -1)) end = stream_end::stopped;
        }
        if (end == stream_end::cut_by_server) {
            // The kernel ends the client with SIGPIPE only if it is not blocked in a write when
            // the connection goes (a blocked one gets a plain EPIPE), and only if no bytes are
            // left unread (else it gets a reset). So empty the queue, which unblocks the client,
            // and close at once. What is dropped here is past the cut and not counted.
            char discard[64 * 1024];
            while (read(connection, discard, sizeof discard) > 0) {
            }
        }
    } catch (const std::exception& e) {
        error_ = e.what();
        end = stream_end::stopped;
    }
    close(connection);
    const auto ended = clock_type::now();
    seconds_ = std::chrono::duration<double>(ended - started).count();
    started_at_ = started;
    ended_at_ = ended;
    pool.end();
    if (hasher.joinable()) hasher.join();
    checker_.finish(end != stream_end::closed_by_client);
    xxh128_ = digest.hex();
    if (hashing) sha256_ = hash->hex();
    end_ = end;
    bytes_so_far_.store(total, std::memory_order_relaxed);
    finished_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(done_fd_, &one, sizeof one);
}

}  // namespace loadcheck
