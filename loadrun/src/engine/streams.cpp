#include "engine/streams.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "send_plan.hpp"

namespace loadrun {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Collects a stream in a buffer of its own and appends it to the memfd in large writes, so the
// stream's pages belong to the memfd alone and never count towards loadrun's resident set.
class stream_writer {
  public:
    explicit stream_writer(const char* name)
        : name_(name), fd_(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
        if (!fd_) fail(std::string("memfd_create ") + name_);
        buffer_.reserve(BUFFER_BYTES);
    }

    void add(const void* data, std::size_t size) {
        if (buffer_.size() + size > BUFFER_BYTES) flush();
        const auto* bytes = static_cast<const char*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        bytes_ += size;
    }

    // Writes what is left and seals the memfd against every change, its size included.
    unique_fd seal() {
        flush();
        if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
            fail(std::string("sealing ") + name_);
        return std::move(fd_);
    }

    std::uint64_t bytes() const { return bytes_; }

  private:
    static constexpr std::size_t BUFFER_BYTES = std::size_t{4} << 20;

    void flush() {
        std::size_t at = 0;
        while (at < buffer_.size()) {
            const ssize_t n = ::write(fd_.get(), buffer_.data() + at, buffer_.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(std::string("writing ") + name_);
            at += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }

    const char* name_;
    unique_fd fd_;
    std::vector<char> buffer_;
    std::uint64_t bytes_ = 0;
};

// Cycles are handed from the drawing thread to the writing one in chunks, through a small ring.
constexpr int CHUNK_CYCLES = 256;
constexpr int RING_CHUNKS = 8;

struct chunk {
    std::array<put_batch, CHUNK_CYCLES> batches;  // names and phones of each cycle; keys not yet
    std::array<std::int32_t, CHUNK_CYCLES> last_draws;
};

}  // namespace

flood_streams make_flood_streams(int cycles, const std::function<bool()>& stop) {
    const auto start = clock_type::now();
    stream_writer store("loadrun-store"), lookup("loadrun-lookup");
    flood_streams out;

    // The draws are the cost, and they can only be made in order, by rand() itself: this thread
    // does nothing else, while a second one stamps the keys, plans the lookup sends and writes.
    const auto ring = std::make_unique<std::array<chunk, RING_CHUNKS>>();
    const int chunks = (cycles + CHUNK_CYCLES - 1) / CHUNK_CYCLES;
    std::atomic<int> made{0}, written{0};
    std::exception_ptr failure;

    std::thread writer([&] {
        get_batch lookup_batch;
        std::int32_t progress = 0;
        for (int k = 0; k < chunks; ++k) {
            made.wait(k);  // until chunk k is made, or the making is given up
            if (made.load() < 0) break;
            chunk& c = (*ring)[static_cast<std::size_t>(k % RING_CHUNKS)];
            const int first = k * CHUNK_CYCLES;
            const int count = std::min(CHUNK_CYCLES, cycles - first);
            for (int i = 0; i < count && !failure; ++i) {
                put_batch& store_batch = c.batches[static_cast<std::size_t>(i)];
                const std::int32_t base = (first + i) * RECORDS_PER_BATCH;
                stamp_keys(store_batch, base);
                try {
                    store.add(&store_batch, sizeof store_batch);
                    const send_plan plan = plan_sends(c.last_draws[static_cast<std::size_t>(i)], progress);
                    if (plan.sends > 0) {
                        // A lookup record is the first part of the store record with the same key:
                        // the draws change a name the same way in both, and the phone comes last.
                        for (int r = 0; r < RECORDS_PER_BATCH; ++r)
                            std::memcpy(&lookup_batch.records[r], &store_batch.records[r],
                                        sizeof(get_record));
                        for (int n = 0; n < plan.sends; ++n) lookup.add(&lookup_batch, sizeof lookup_batch);
                        out.lookup.batches += static_cast<std::uint64_t>(plan.sends);
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                progress = base / PROGRESS_UNIT;
            }
            written.store(k + 1);
            written.notify_one();
        }
    });

    // Both clients start from an unseeded rand(), which behaves as if seeded with 1, and make the
    // same draws per cycle: one sequence drives both streams.
    std::srand(1);
    put_batch store_batch;
    fill_template(store_batch);
    for (int k = 0; k < chunks; ++k) {
        if (stop && stop()) {
            out.stopped = true;
            made.store(-1);
            made.notify_one();
            break;
        }
        for (int seen = written.load(); k - seen >= RING_CHUNKS; seen = written.load()) written.wait(seen);
        chunk& c = (*ring)[static_cast<std::size_t>(k % RING_CHUNKS)];
        const int count = std::min(CHUNK_CYCLES, cycles - k * CHUNK_CYCLES);
        for (int i = 0; i < count; ++i) {
            c.last_draws[static_cast<std::size_t>(i)] = mutate_batch(store_batch);
            c.batches[static_cast<std::size_t>(i)] = store_batch;
        }
        made.store(k + 1);
        made.notify_one();
    }
    writer.join();
    if (failure) std::rethrow_exception(failure);
    if (out.stopped) return out;

    out.store.batches = static_cast<std::uint64_t>(cycles);
    out.store.bytes = store.bytes();
    out.store.records = out.store.batches * RECORDS_PER_BATCH;
    out.store.fd = store.seal();
    out.lookup.bytes = lookup.bytes();
    out.lookup.records = out.lookup.batches * RECORDS_PER_BATCH;
    out.lookup.fd = lookup.seal();
    out.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return out;
}

std::vector<std::string> loadflood_argv(const std::string& program, bool store, const std::string& result,
                                        const std::string& write_size) {
    std::vector<std::string> argv{program, store ? "store" : "lookup", "--stream-fd", "3", "--result",
                                  result};
    if (!write_size.empty()) argv.insert(argv.end(), {"--write-size", write_size});
    return argv;
}

}  // namespace loadrun
