// A valid record for any key, with the template row that the key picks, so that store and
// lookup records made for the same key agree. Shared by loadblast and loadcheck's tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "loadgen/records.hpp"

namespace valid {

inline void put_key(char* field, std::uint32_t key) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    for (int i = KEY_WIDTH - 1; i >= 0; --i, key >>= 4) field[i] = DIGITS[key & 0xF];
}

template <typename Record>
Record make_record(std::uint32_t key) {
    Record r;
    const auto& row = TEMPLATE_ROWS[key % TEMPLATE_ROWS.size()];
    std::memset(r.name, ' ', NAME_WIDTH);
    std::memcpy(r.name, row.name, std::strlen(row.name));
    r.separator = ' ';
    put_key(r.key, key);
    if constexpr (requires { r.phone; }) std::memcpy(r.phone, row.phone, PHONE_WIDTH);
    return r;
}

}  // namespace valid
