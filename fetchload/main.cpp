// fetchload: streams lookup requests for the store client's keys to the record server, each
// cycle's batch skipped, sent once or sent twenty times as plan_sends decides.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "loadgen/link.hpp"
#include "loadgen/records.hpp"
#include "send_plan.hpp"

int main() {
    get_batch batch;
    fill_template(batch);

    const int sock = connect_with_retry(LOOKUP_SOCKET_PATH, LOOKUP_RETRY_PAUSE_US);
    std::puts("WAITING ");

    std::int32_t base = 0;
    std::int32_t progress = 0;
    for (;;) {
        // Varied in every cycle, sent or not, so the names stay in step with the store client.
        const std::int32_t last_draw = mutate_batch(batch);
        stamp_keys(batch, base);

        const send_plan plan = plan_sends(last_draw, progress);
        if (plan.pause_first) usleep(LOOKUP_PAUSE_US);
        for (int n = 0; n < plan.sends; ++n)
            send_all(sock, reinterpret_cast<const char*>(&batch), GET_BATCH_BYTES);

        const std::int32_t percent = base / PROGRESS_UNIT;
        if (percent != progress) std::printf("G %d\n", percent);

        if (base + RECORDS_PER_BATCH == TOTAL_RECORDS) {
            close(sock);
            return 0;
        }
        progress = percent;
        base += RECORDS_PER_BATCH;
    }
}
