// storeload: streams 20,000,000 store records to the record server, 100 per write.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "loadgen/link.hpp"
#include "loadgen/records.hpp"
#include "pacing.hpp"

// Reuses one batch for the whole run, changing it and restamping its keys from the running base
// before each send.
int main() {
    put_batch batch;
    fill_template(batch);

    const int sock = connect_with_retry(STORE_SOCKET_PATH, STORE_RETRY_PAUSE_US);
    std::puts("PUT CONNECTED.");

    std::int32_t base = 0;
    std::int32_t progress = 0;
    for (;;) {
        mutate_batch(batch);
        stamp_keys(batch, base);
        send_all(sock, reinterpret_cast<const char*>(&batch), PUT_BATCH_BYTES);

        // From progress 90 the divisor is at most 11, so every cycle pauses.
        if (store_cycle_pauses(base, progress)) usleep(STORE_PACING_PAUSE_US);

        const std::int32_t percent = base / PROGRESS_UNIT;
        if (percent != progress) std::printf("P %d\n", percent);

        // Tested by equality, so the total must be a multiple of the batch size; the last base is
        // 19,999,900.
        if (base + RECORDS_PER_BATCH == TOTAL_RECORDS) {
            std::printf("PUT ENVIADOS %d\n", TOTAL_RECORDS);
            close(sock);
            return 0;
        }
        progress = percent;
        base += RECORDS_PER_BATCH;
    }
}
