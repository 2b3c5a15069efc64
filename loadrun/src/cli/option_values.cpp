/*
 * Converts times and write sizes given on the command line, refusing an out-of-range size rather
 * than clamping it.
 */
#include "cli/option_values.hpp"

namespace loadrun {

// Rounding to the nearest would turn 0.0004 s into 0; ceil makes it 1 ms.
std::chrono::milliseconds milliseconds_of(double seconds) {
    return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

std::optional<unsigned long long> write_size_bytes(const std::string& text) {
    // 2^30, the largest size, has ten digits; the limit also keeps stoull from overflowing, at the
    // price of refusing longer zero-padded numbers.
    constexpr std::size_t MOST_DIGITS = 10;
    constexpr unsigned long long MOST_BYTES = 1ULL << 30;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > MOST_DIGITS) return std::nullopt;
    const std::string unit = text.substr(digits);
    if (unit.size() > 1) return std::nullopt;
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M" || unit == "m")
        shift = 20;
    else if (unit == "G" || unit == "g")
        shift = 30;
    else if (!unit.empty())
        return std::nullopt;
    // Ten digits shifted by 30 bits stay far inside 64 bits.
    const unsigned long long bytes = std::stoull(text.substr(0, digits)) << shift;
    if (bytes < 1 || bytes > MOST_BYTES) return std::nullopt;
    return bytes;
}

}  // namespace loadrun
