// Micro-benchmarks of the work every client cycle repeats: the batch operations, the plain
// library calls they are made of (rand, the "%08X" key format), one batch write over a local
// socket, and what the pacing pauses really cost against what they request.
//
// A full run is 200,000 cycles, so 200,000 times BM_cycle_* plus the sends is the clients'
// fixed CPU work; bench/full-runs.sh reads these figures to compare full runs against it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "loadgen/link.hpp"
#include "loadgen/records.hpp"

namespace {

// Base values walk through the run as the drivers' do, so the key format sees the same digits.
std::int32_t next_base(std::int32_t base) {
    base += RECORDS_PER_BATCH;
    return base == TOTAL_RECORDS ? 0 : base;
}

template <typename Batch>
void BM_mutate_batch(benchmark::State& state) {
    Batch batch;
    fill_template(batch);
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(mutate_batch(batch));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * DRAWS_PER_CYCLE);
}

template <typename Batch>
void BM_stamp_keys(benchmark::State& state) {
    Batch batch;
    fill_template(batch);
    std::int32_t base = 0;
    while (state.KeepRunning()) {
        stamp_keys(batch, base);
        benchmark::ClobberMemory();
        base = next_base(base);
    }
    state.SetItemsProcessed(state.iterations() * RECORDS_PER_BATCH);
}

// One cycle's fixed work before the send: vary, then stamp.
template <typename Batch>
void BM_cycle(benchmark::State& state) {
    Batch batch;
    fill_template(batch);
    std::int32_t base = 0;
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(mutate_batch(batch));
        stamp_keys(batch, base);
        benchmark::ClobberMemory();
        base = next_base(base);
    }
}

// The draws of one cycle with nothing around them.
void BM_rand_1000(benchmark::State& state) {
    while (state.KeepRunning()) {
        int last = 0;
        for (int n = 0; n < DRAWS_PER_CYCLE; ++n) {
            last = std::rand();
            benchmark::DoNotOptimize(last);
        }
    }
    state.SetItemsProcessed(state.iterations() * DRAWS_PER_CYCLE);
}

// The key formats of one cycle with nothing around them.
void BM_snprintf_100(benchmark::State& state) {
    std::array<char, KEY_WIDTH + 1> text{};
    unsigned key = FIRST_KEY;
    while (state.KeepRunning()) {
        for (int n = 0; n < RECORDS_PER_BATCH; ++n) {
            benchmark::DoNotOptimize(std::snprintf(text.data(), text.size(), "%08X", key + n));
            benchmark::ClobberMemory();
        }
        key = key >= LAST_KEY ? FIRST_KEY : key + RECORDS_PER_BATCH;
    }
    state.SetItemsProcessed(state.iterations() * RECORDS_PER_BATCH);
}

// One batch written with send_all into a socket pair whose other end a thread drains with
// large reads, as a fast server would.
void BM_send_batch(benchmark::State& state) {
    const auto length = static_cast<std::int32_t>(state.range(0));
    std::array<int, 2> fds{};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread reader([fd = fds[1]] {
        static std::array<char, 1 << 20> sink;
        while (read(fd, sink.data(), sink.size()) > 0) {
        }
    });
    std::array<char, PUT_BATCH_BYTES> batch{};
    while (state.KeepRunning()) send_all(fds[0], batch.data(), length);
    (void)shutdown(fds[0], SHUT_WR);
    reader.join();
    (void)close(fds[0]);
    (void)close(fds[1]);
    state.SetBytesProcessed(state.iterations() * length);
}

// What one pacing pause costs in wall time; the requested length is the argument. The excess
// over the request is wall time that no client code can win back.
void BM_usleep(benchmark::State& state) {
    const auto pause = static_cast<useconds_t>(state.range(0));
    while (state.KeepRunning()) (void)usleep(pause);
    state.counters["requested_us"] = static_cast<double>(pause);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_mutate_batch, put_batch);
BENCHMARK_TEMPLATE(BM_mutate_batch, get_batch);
BENCHMARK_TEMPLATE(BM_stamp_keys, put_batch);
BENCHMARK_TEMPLATE(BM_stamp_keys, get_batch);
BENCHMARK_TEMPLATE(BM_cycle, put_batch);
BENCHMARK_TEMPLATE(BM_cycle, get_batch);
BENCHMARK(BM_rand_1000);
BENCHMARK(BM_snprintf_100);
BENCHMARK(BM_send_batch)->Arg(PUT_BATCH_BYTES)->Arg(GET_BATCH_BYTES);
BENCHMARK(BM_usleep)->Arg(500)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_usleep)->Arg(10'000)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
