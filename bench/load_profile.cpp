// load_profile: the figures of a full run of both clients, computed by replaying their cycles
// with the clients' own batch operations, pacing rule and send plan, without any socket. The
// stream digests it prints must equal what a server receives from the real programs, which
// ties every other figure here to the programs as built.
//
// Prints Markdown tables on standard output (docs/load-profile.md quotes them).
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "loadgen/records.hpp"
#include "pacing.hpp"
#include "send_plan.hpp"

namespace {

// Both divisions below and here have to be exact. With 200,000 cycles a decile has 20,000, and the
// last cycle, 199,999, falls in band 9. A remainder would give the last cycles an index of 10,
// past the end of the band arrays.
constexpr int CYCLES = TOTAL_RECORDS / RECORDS_PER_BATCH;
constexpr int DECILES = 10;
constexpr int CYCLES_PER_DECILE = CYCLES / DECILES;

// Hashes a stream fed in pieces. Only the joined bytes count, so it doesn't matter how they are
// cut into calls of add. hex ends the computation: call it once, after the last add.
class sha256 {
  public:
    sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        (void)EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void add(const void* data, std::size_t size) { (void)EVP_DigestUpdate(ctx_.get(), data, size); }
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned size = 0;
        (void)EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
        std::string text;
        for (unsigned i = 0; i < size; ++i) {
            // Two digits and the terminating zero. For SHA-256 `size` is 32, which makes 64
            // characters, although the buffer has room for the largest digest the library knows.
            std::array<char, 3> pair{};
            (void)std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
            text += pair.data();
        }
        return text;
    }

  private:
    // The deleter is a function pointer, so the constructor has to pass it along with the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

struct store_band {
    long pauses = 0;
};

// skipped, once and twenty sort the batches by how often they are sent, while sends adds up the
// writes: once plus twenty times LOOKUP_REPEAT_SENDS. pauses is counted apart from these.
struct lookup_band {
    long skipped = 0, once = 0, twenty = 0, pauses = 0, sends = 0;
};

// Commas go in from the right, so an insertion never shifts a place still to come: 1234567 becomes
// 1234,567 and then 1,234,567. Three digits or fewer stay as they are. The value must not be
// negative, because the minus sign would be counted as a digit.
std::string grouped(long long value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

// Keys of the cycles in decile d, for the table headings.
std::string decile_label(int d) {
    // The product is formed in long long. Decile 1 starts 20,000 cycles of 100 records in, at
    // 2,000,000 plus KEY_OFFSET, and ends 1,999,999 keys later.
    const long long first = static_cast<long long>(d) * CYCLES_PER_DECILE * RECORDS_PER_BATCH + KEY_OFFSET;
    const long long last = first + static_cast<long long>(CYCLES_PER_DECILE) * RECORDS_PER_BATCH - 1;
    return std::to_string(d * 10) + "–" + std::to_string(d * 10 + 10) + " % (keys " + grouped(first) + "–" +
           grouped(last) + ")";
}

// Relies on rand() being untouched in this process, since the varied bytes, and so the digest,
// follow from its sequence. Each cycle varies the batch, stamps its keys and hashes it, and only
// then takes the pacing decision.
void store_profile() {
    put_batch batch;
    fill_template(batch);
    sha256 digest;
    std::array<store_band, DECILES> bands{};
    // Indexed by progress, which therefore has to stay below 100.
    std::array<long, 100> cycles_at{};  // by the percentage the pacing decision saw
    std::array<long, 100> pauses_at{};
    long pauses = 0;
    // -1 means none yet; it can't be mistaken for a base, as those start at 0.
    long first_pause_base = -1;
    long last_unpaused_base = -1;
    std::int32_t base = 0;
    std::int32_t progress = 0;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        (void)mutate_batch(batch);
        stamp_keys(batch, base);
        digest.add(&batch, sizeof batch);
        // Counted under the same progress value that the decision below gets, so that the two
        // arrays can be divided by each other.
        ++cycles_at[static_cast<std::size_t>(progress)];
        if (store_cycle_pauses(base, progress)) {
            ++pauses_at[static_cast<std::size_t>(progress)];
            ++pauses;
            ++bands[static_cast<std::size_t>(cycle / CYCLES_PER_DECILE)].pauses;
            // Only the first pause is kept, whereas last_unpaused_base is overwritten each time
            // and ends up with the last.
            if (first_pause_base < 0) first_pause_base = base;
        } else if (progress > STORE_PACING_THRESHOLD) {
            // Writes at or below the threshold are left out, so this tells how late in the paced
            // part a write still went without a pause.
            last_unpaused_base = base;
        }
        // Set after the decision and before base moves on, so each decision sees the percentage of
        // the batch before. The batch whose base equals PROGRESS_UNIT is still judged at 0, and
        // the next one at 1.
        progress = base / PROGRESS_UNIT;
        base += RECORDS_PER_BATCH;
    }

    // Widened first, since the size of the whole stream need not fit in an int.
    const long long bytes = static_cast<long long>(CYCLES) * PUT_BATCH_BYTES;
    (void)std::printf("## storeload\n\n");
    (void)std::printf("| figure | value |\n|---|---|\n");
    (void)std::printf("| records | %s |\n", grouped(TOTAL_RECORDS).c_str());
    (void)std::printf("| writes of %d bytes | %s |\n", PUT_BATCH_BYTES, grouped(CYCLES).c_str());
    (void)std::printf("| bytes | %s |\n", grouped(bytes).c_str());
    (void)std::printf("| writes followed by a pause of %u µs | %s |\n", STORE_PACING_PAUSE_US,
                      grouped(pauses).c_str());
    (void)std::printf("| sleep requested | %s µs |\n", grouped(pauses * STORE_PACING_PAUSE_US).c_str());
    (void)std::printf("| first write with a pause (first key) | %s |\n",
                      grouped(first_pause_base + KEY_OFFSET).c_str());
    (void)std::printf("| last write without a pause (first key) | %s |\n",
                      grouped(last_unpaused_base + KEY_OFFSET).c_str());
    (void)std::printf("| SHA-256 of the stream | `%s` |\n\n", digest.hex().c_str());

    (void)std::printf("| part of the run | writes paused | share | sleep requested |\n|---|---|---|---|\n");
    for (int d = 0; d < DECILES; ++d) {
        // The share is taken of the decile's own cycles: 5,000 pauses among 20,000 writes print as
        // 25.0 %.
        const long n = bands[static_cast<std::size_t>(d)].pauses;
        (void)std::printf("| %s | %s | %.1f %% | %.3f s |\n", decile_label(d).c_str(), grouped(n).c_str(),
                          100.0 * static_cast<double>(n) / CYCLES_PER_DECILE,
                          static_cast<double>(n) * STORE_PACING_PAUSE_US / 1e6);
    }
    (void)std::printf("\n");

    // Every write starts at a multiple of 100, so the share depends on the divisor's common
    // factors with 100 as much as on its size.
    (void)std::printf("| percent seen | divisor | writes | paused | share |\n|---|---|---|---|---|\n");
    // Starts at the first percentage above the threshold and ends at 99, the last index of the
    // arrays. The divisor falls by one from row to row.
    for (int p = STORE_PACING_THRESHOLD + 1; p < 100; ++p) {
        const auto at = static_cast<std::size_t>(p);
        (void)std::printf("| %d | %d | %s | %s | %.1f %% |\n", p, STORE_PACING_SPAN - p,
                          grouped(cycles_at[at]).c_str(), grouped(pauses_at[at]).c_str(),
                          100.0 * static_cast<double>(pauses_at[at]) / static_cast<double>(cycles_at[at]));
    }
    (void)std::printf("\n");
}

// store_profile has already drawn from the process's one generator, so the sequence has to be
// rewound before the first batch is varied. Otherwise the digest and each send plan would depend
// on what ran before.
void lookup_profile() {
    // The same sequence as a fresh process: an unseeded rand() starts as if seeded with 1.
    std::srand(1);
    get_batch batch;
    fill_template(batch);
    sha256 digest;
    std::array<lookup_band, DECILES> bands{};
    lookup_band total;
    long last_pause_base = -1;
    long last_skip_base = -1;
    std::int32_t base = 0;
    std::int32_t progress = 0;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        // The last number drawn for the batch also decides how it is sent, so it has to be kept
        // from this call.
        const std::int32_t last_draw = mutate_batch(batch);
        stamp_keys(batch, base);
        // As in store_profile, progress is still that of the batch before.
        const send_plan plan = plan_sends(last_draw, progress);
        // The decile and the total are updated by the same code, so the summary equals the sum of
        // the table's columns.
        for (lookup_band* band : {&bands[static_cast<std::size_t>(cycle / CYCLES_PER_DECILE)], &total}) {
            if (plan.sends == 0) ++band->skipped;
            if (plan.sends == 1) ++band->once;
            if (plan.sends == LOOKUP_REPEAT_SENDS) ++band->twenty;
            if (plan.pause_first) ++band->pauses;
            band->sends += plan.sends;
        }
        // Overwritten each time, so the last occurrence remains.
        if (plan.pause_first) last_pause_base = base;
        if (plan.sends == 0) last_skip_base = base;
        // A repeated batch enters the digest once for each write, and a skipped one not at all.
        // Its random numbers have been drawn all the same, which keeps the later batches in step.
        for (int n = 0; n < plan.sends; ++n) digest.add(&batch, sizeof batch);
        progress = base / PROGRESS_UNIT;
        base += RECORDS_PER_BATCH;
    }

    const long long bytes = static_cast<long long>(total.sends) * GET_BATCH_BYTES;
    (void)std::printf("## fetchload\n\n");
    (void)std::printf("| figure | value |\n|---|---|\n");
    (void)std::printf("| batches made | %s |\n", grouped(CYCLES).c_str());
    (void)std::printf("| batches never written | %s |\n", grouped(total.skipped).c_str());
    (void)std::printf("| batches written once | %s |\n", grouped(total.once).c_str());
    (void)std::printf("| batches written twenty times | %s |\n", grouped(total.twenty).c_str());
    (void)std::printf("| writes of %d bytes | %s |\n", GET_BATCH_BYTES, grouped(total.sends).c_str());
    (void)std::printf("| records written | %s |\n", grouped(total.sends * RECORDS_PER_BATCH).c_str());
    (void)std::printf("| distinct keys looked up | %s |\n",
                      grouped((total.once + total.twenty) * RECORDS_PER_BATCH).c_str());
    (void)std::printf("| bytes | %s |\n", grouped(bytes).c_str());
    (void)std::printf("| pauses of %u µs | %s |\n", LOOKUP_PAUSE_US, grouped(total.pauses).c_str());
    (void)std::printf("| sleep requested | %s µs |\n", grouped(total.pauses * LOOKUP_PAUSE_US).c_str());
    (void)std::printf("| last batch skipped (first key) | %s |\n",
                      grouped(last_skip_base + KEY_OFFSET).c_str());
    (void)std::printf("| last pause (before the batch with first key) | %s |\n",
                      grouped(last_pause_base + KEY_OFFSET).c_str());
    (void)std::printf("| SHA-256 of the stream | `%s` |\n\n", digest.hex().c_str());

    (void)std::printf(
        "| part of the run | never written | once | twenty times | pauses | writes | bytes |\n"
        "|---|---|---|---|---|---|---|\n");
    for (int d = 0; d < DECILES; ++d) {
        const lookup_band& b = bands[static_cast<std::size_t>(d)];
        (void)std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", decile_label(d).c_str(),
                          grouped(b.skipped).c_str(), grouped(b.once).c_str(), grouped(b.twenty).c_str(),
                          grouped(b.pauses).c_str(), grouped(b.sends).c_str(),
                          grouped(static_cast<long long>(b.sends) * GET_BATCH_BYTES).c_str());
    }
    (void)std::printf("\n");
}

}  // namespace

int main() {
    // The order matters: the store replay needs the generator as a fresh process has it, while the
    // lookup replay resets it for itself.
    store_profile();
    lookup_profile();
    return 0;
}
