#include "batch_scan.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace loadcheck {

namespace {

// What a byte may be, as bits: each kind is a set of high nibbles times a set of low nibbles,
// so two table look-ups (one per nibble) and an AND give a byte's kinds.
enum : std::uint8_t {
    DIGIT = 1,       // '0'..'9'
    HEX_LETTER = 2,  // 'A'..'F'
    LETTER_A_O = 4,  // 'A'..'O', 'a'..'o'
    LETTER_P_Z = 8,  // 'P'..'Z', 'p'..'z'
    SPACE = 16,
};
constexpr std::uint8_t KEY_BYTE = DIGIT | HEX_LETTER;
constexpr std::uint8_t NAME_BYTE = LETTER_A_O | LETTER_P_Z | SPACE;

constexpr std::array<std::uint8_t, 16> low_nibble_kinds() {
    std::array<std::uint8_t, 16> t{};
    for (int lo = 0; lo < 16; ++lo) {
        std::uint8_t k = 0;
        if (lo <= 9) k |= DIGIT;
        if (lo >= 1 && lo <= 6) k |= HEX_LETTER;
        if (lo >= 1) k |= LETTER_A_O;
        if (lo <= 0xA) k |= LETTER_P_Z;
        if (lo == 0) k |= SPACE;
        t[static_cast<std::size_t>(lo)] = k;
    }
    return t;
}

constexpr std::array<std::uint8_t, 16> high_nibble_kinds() {
    std::array<std::uint8_t, 16> t{};
    t[2] = SPACE;
    t[3] = DIGIT;
    t[4] = HEX_LETTER | LETTER_A_O;
    t[5] = LETTER_P_Z;
    t[6] = LETTER_A_O;
    t[7] = LETTER_P_Z;
    return t;
}

constexpr int STEP = 32;

// The kinds allowed at each byte of a batch, in steps of 32 bytes; the last step is the 32 bytes
// that end the batch (overlapping the one before it when the batch is not a whole number of steps).
template <int RECORD, int BATCH>
struct batch_layout {
    static constexpr int STEPS = (BATCH + STEP - 1) / STEP;
    alignas(32) std::array<std::array<std::uint8_t, STEP>, STEPS> allowed{};

    static constexpr std::uint8_t at(int offset) {
        const int in_record = offset % RECORD;
        if (in_record < KEY_WIDTH) return KEY_BYTE;
        if (in_record == KEY_WIDTH) return SPACE;
        if (in_record < KEY_WIDTH + 1 + NAME_WIDTH) return NAME_BYTE;
        return DIGIT;
    }
    static constexpr int start(int step) { return step == STEPS - 1 ? BATCH - STEP : step * STEP; }

    constexpr batch_layout() {
        for (int s = 0; s < STEPS; ++s)
            for (int i = 0; i < STEP; ++i)
                allowed[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)] = at(start(s) + i);
    }
};

constexpr batch_layout<sizeof(put_record), PUT_BATCH_BYTES> STORE_LAYOUT;
constexpr batch_layout<sizeof(get_record), GET_BATCH_BYTES> LOOKUP_LAYOUT;
constexpr auto LOW_KINDS = low_nibble_kinds();
constexpr auto HIGH_KINDS = high_nibble_kinds();

// Whether the 32 bytes at `at` each have a kind that `allowed` allows at their place; true in
// every byte of `wrong` that has not.
__attribute__((target("avx2"))) inline __m256i wrong_bytes(const char* at, const std::uint8_t* allowed,
                                                           __m256i low_kinds, __m256i high_kinds) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i kinds =
        _mm256_and_si256(_mm256_shuffle_epi8(low_kinds, lo), _mm256_shuffle_epi8(high_kinds, hi));
    const __m256i ok = _mm256_and_si256(kinds, _mm256_load_si256(reinterpret_cast<const __m256i*>(allowed)));
    return _mm256_cmpeq_epi8(ok, _mm256_setzero_si256());
}

template <typename Layout>
__attribute__((target("avx2"))) bool fields_ok(const Layout& layout, const char* batch) {
    const __m256i low_kinds =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(LOW_KINDS.data())));
    const __m256i high_kinds =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(HIGH_KINDS.data())));
    __m256i wrong = _mm256_setzero_si256();
    constexpr int WHOLE = Layout::STEPS - 1;
#pragma GCC unroll 4
    for (int s = 0; s < WHOLE; ++s)
        wrong = _mm256_or_si256(
            wrong, wrong_bytes(batch + static_cast<std::ptrdiff_t>(s) * STEP,
                               layout.allowed[static_cast<std::size_t>(s)].data(), low_kinds, high_kinds));
    wrong = _mm256_or_si256(
        wrong, wrong_bytes(batch + Layout::start(WHOLE),
                           layout.allowed[static_cast<std::size_t>(WHOLE)].data(), low_kinds, high_kinds));
    return _mm256_testz_si256(wrong, wrong) != 0;
}

}  // namespace

bool batch_scan_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

bool batch_fields_ok(stream_kind kind, const char* batch) {
    return kind == stream_kind::store ? fields_ok(STORE_LAYOUT, batch) : fields_ok(LOOKUP_LAYOUT, batch);
}

}  // namespace loadcheck

#else  // no AVX2 to look for: every batch goes record by record

namespace loadcheck {

bool batch_scan_available() { return false; }

bool batch_fields_ok(stream_kind, const char*) { return false; }

}  // namespace loadcheck

#endif
