// A short stand-in for storeload or fetchload (STANDIN_STORELOAD or STANDIN_FETCHLOAD picks
// which): the same link, batch operations and status lines as the real client, but a whole
// percent is a few cycles instead of 2,000, so a harness can run it to the end in a test.
//
// LOADGEN_STANDIN_CYCLES_PER_PERCENT  cycles per whole percent, 1 to 2000 (default 10)
// LOADGEN_STANDIN_PAUSE_US            pause after each cycle's send, in microseconds (default
//                                     2000; 0 for none)
//
// Every cycle varies the batch and sends it once, so the lookup stand-in's names stay in step
// with the store stand-in's and every key is looked up exactly once. Its first line, once it
// has connected, says how many bytes its whole stream is ("STREAM BYTES 66000"), which the real
// clients' program table gives a harness for them: its figures per MB are then its own.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "loadgen/link.hpp"
#include "loadgen/records.hpp"

namespace {

#if defined(STANDIN_STORELOAD)
using batch_type = put_batch;
constexpr bool STORE_CLIENT = true;
constexpr const char* PROGRAM = "storeload (stand-in)";
#elif defined(STANDIN_FETCHLOAD)
using batch_type = get_batch;
constexpr bool STORE_CLIENT = false;
constexpr const char* PROGRAM = "fetchload (stand-in)";
#else
#error "define STANDIN_STORELOAD or STANDIN_FETCHLOAD"
#endif

constexpr int BATCH_BYTES = sizeof(batch_type);

constexpr char CYCLES_VARIABLE[] = "LOADGEN_STANDIN_CYCLES_PER_PERCENT";
constexpr char PAUSE_VARIABLE[] = "LOADGEN_STANDIN_PAUSE_US";
constexpr std::int32_t DEFAULT_CYCLES_PER_PERCENT = 10;
// The real clients' own figure: more would take keys past the last one of a real run.
constexpr std::int32_t MAX_CYCLES_PER_PERCENT = PROGRESS_UNIT / RECORDS_PER_BATCH;
constexpr std::int32_t DEFAULT_PAUSE_US = 2'000;
constexpr std::int32_t MAX_PAUSE_US = 10'000'000;
constexpr int EXIT_USAGE = 2;

// The variable's value as a whole number in [low, high], `fallback` when it is unset or empty.
// Anything else ends the program before it connects, so a mistyped test setting cannot pass
// for a run.
std::int32_t setting(const char* name, std::int32_t fallback, std::int32_t low, std::int32_t high) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::int32_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc() || at != end || value < low || value > high) {
        (void)std::fprintf(stderr, "%s: %s must be a whole number from %d to %d, not \"%s\"\n", PROGRAM, name,
                           low, high, text);
        std::exit(EXIT_USAGE);
    }
    return value;
}

}  // namespace

int main() {
    const std::int32_t cycles_per_percent =
        setting(CYCLES_VARIABLE, DEFAULT_CYCLES_PER_PERCENT, 1, MAX_CYCLES_PER_PERCENT);
    const auto pause_us = static_cast<useconds_t>(setting(PAUSE_VARIABLE, DEFAULT_PAUSE_US, 0, MAX_PAUSE_US));
    const std::int32_t cycles = 100 * cycles_per_percent;

    batch_type batch;
    fill_template(batch);

    const int sock = STORE_CLIENT ? connect_with_retry(STORE_SOCKET_PATH, STORE_RETRY_PAUSE_US)
                                  : connect_with_retry(LOOKUP_SOCKET_PATH, LOOKUP_RETRY_PAUSE_US);
    std::printf("STREAM BYTES %lld\n", static_cast<long long>(cycles) * BATCH_BYTES);
    std::puts(STORE_CLIENT ? "PUT CONNECTED." : "WAITING ");

    std::int32_t progress = 0;
    for (std::int32_t cycle = 0;; ++cycle) {
        mutate_batch(batch);
        stamp_keys(batch, cycle * RECORDS_PER_BATCH);
        send_all(sock, reinterpret_cast<const char*>(&batch), BATCH_BYTES);
        if (pause_us > 0) usleep(pause_us);

        const std::int32_t percent = cycle / cycles_per_percent;
        if (percent != progress) std::printf(STORE_CLIENT ? "P %d\n" : "G %d\n", percent);

        if (cycle + 1 == cycles) {
            if constexpr (STORE_CLIENT) std::printf("PUT ENVIADOS %d\n", cycles * RECORDS_PER_BATCH);
            close(sock);
            return 0;
        }
        progress = percent;
    }
}
