// The whole-batch field test against the rules of the record layout, byte by byte: any value at
// any place of a valid batch passes exactly when that place allows it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../tools/valid_record.hpp"
#include "batch_scan.hpp"

namespace {

using loadcheck::stream_kind;

// What the place `offset` of a record of `record_bytes` allows, as the checker's rules say.
bool allowed(int record_bytes, int offset, unsigned char c) {
    const int at = offset % record_bytes;
    const bool digit = c >= '0' && c <= '9';
    if (at < KEY_WIDTH) return digit || (c >= 'A' && c <= 'F');
    if (at == KEY_WIDTH) return c == ' ';
    if (at < KEY_WIDTH + 1 + NAME_WIDTH) return c == ' ' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return digit;
}

template <typename Record>
std::string valid_batch() {
    std::string out;
    for (std::uint32_t k = 0; k < RECORDS_PER_BATCH; ++k) {
        const Record r = valid::make_record<Record>(FIRST_KEY + 200 + k);
        out.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    return out;
}

TEST(BatchScan, EveryByteAtEveryPlacePassesExactlyWhenItsFieldAllowsIt) {
    if (!loadcheck::batch_scan_available()) GTEST_SKIP() << "no AVX2: every batch goes record by record";
    for (const stream_kind kind : {stream_kind::store, stream_kind::lookup}) {
        const bool store = kind == stream_kind::store;
        const std::string valid = store ? valid_batch<put_record>() : valid_batch<get_record>();
        const int record_bytes =
            store ? static_cast<int>(sizeof(put_record)) : static_cast<int>(sizeof(get_record));
        ASSERT_TRUE(loadcheck::batch_fields_ok(kind, valid.data()));
        std::string batch = valid;
        int mistakes = 0;
        for (std::size_t at = 0; at < batch.size(); ++at) {
            for (int c = 0; c < 256; ++c) {
                batch[at] = static_cast<char>(c);
                const bool expected =
                    allowed(record_bytes, static_cast<int>(at), static_cast<unsigned char>(c));
                if (loadcheck::batch_fields_ok(kind, batch.data()) != expected && ++mistakes <= 10)
                    ADD_FAILURE() << loadcheck::stream_name(kind) << " byte " << at << " = " << c
                                  << ": expected " << expected;
            }
            batch[at] = valid[at];
        }
        EXPECT_EQ(mistakes, 0) << loadcheck::stream_name(kind);
    }
}

}  // namespace
