// Feeds arbitrary bytes to a store and a lookup checker that share one key table, cut into
// pieces at points the input itself chooses, so the carry between reads is exercised too.
#include <cstddef>
#include <cstdint>

#include "checker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    loadcheck::key_table table;  // reserved, not committed: only the slots touched cost anything
    loadcheck::stream_checker store(loadcheck::stream_kind::store, table);
    loadcheck::stream_checker lookup(loadcheck::stream_kind::lookup, table);
    const std::size_t piece = 1 + data[0] % 97u;
    const bool cut = data[1] & 1;
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    size -= 2;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        // Both streams see the whole input, interleaved as the two reading threads would be.
        store.feed(bytes + at, n);
        lookup.feed(bytes + at, n);
    }
    store.finish(cut);
    lookup.finish(!cut);
    // What the report derives from these must never come out negative.
    const auto s = store.cross();
    const auto l = lookup.cross();
    if (s.keys + l.keys < s.resolved + l.resolved) __builtin_trap();
    if (s.resolved + l.resolved < s.mismatched + l.mismatched) __builtin_trap();
    if (store.stats().bytes != size || lookup.stats().bytes != size) __builtin_trap();
    if (store.stats().records * 33 > size || lookup.stats().records * 24 > size) __builtin_trap();
    return 0;
}
