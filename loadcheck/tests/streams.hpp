// Crafted store and lookup streams for the tests: valid batches for any list of keys, with names
// that follow from the key (so both streams agree), to be altered byte by byte by each case.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/valid_record.hpp"
#include "loadgen/records.hpp"

namespace streams {

using valid::make_record;
using valid::put_key;

template <typename Record>
std::string records_for(const std::vector<std::uint32_t>& keys) {
    std::string out;
    for (auto k : keys) {
        const Record r = make_record<Record>(k);
        out.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    return out;
}

inline std::vector<std::uint32_t> key_run(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> keys;
    for (std::uint32_t i = 0; i < count; ++i) keys.push_back(first + i);
    return keys;
}

// `batches` store batches from key 100 on.
inline std::string store_stream(std::uint32_t batches, std::uint32_t first = FIRST_KEY) {
    return records_for<put_record>(key_run(first, batches * RECORDS_PER_BATCH));
}

// One lookup batch per entry of `firsts` (each the batch's first key), in that order.
inline std::string lookup_stream(const std::vector<std::uint32_t>& firsts) {
    std::string out;
    for (auto f : firsts) out += records_for<get_record>(key_run(f, RECORDS_PER_BATCH));
    return out;
}

}  // namespace streams
