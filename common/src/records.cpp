/*
 * Builds and varies the record batches in place, with one template per step serving both record
 * types. A batch is filled once, then each cycle mutates it and stamps new keys. Mutations
 * accumulate in the names and phones, while keys are overwritten whole. The draws come from the
 * process-wide rand() state, so any other call to it would shift the sequence.
 */
#include "loadgen/records.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// Store records carry a phone field; lookup records do not, and make no draw in its place.
template <typename Record>
constexpr bool has_phone = std::is_same_v<Record, put_record>;

template <typename Record>
void fill_records(Record (&records)[RECORDS_PER_BATCH]) {
    for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
        Record& rec = records[i];
        const template_row& row = TEMPLATE_ROWS[static_cast<std::size_t>(i) % TEMPLATE_ROWS.size()];
        std::fill_n(rec.key, KEY_WIDTH, '0');  // placeholder until the first stamp
        rec.separator = ' ';
        // Names are shorter than the field, so the blanks supply the tail that the copy below
        // leaves untouched.
        std::memset(rec.name, ' ', sizeof rec.name);
        std::memcpy(rec.name, row.name, std::strlen(row.name));
        if constexpr (has_phone<Record>) std::memcpy(rec.phone, row.phone, sizeof rec.phone);
    }
}

// r is a rand() value, never negative, so every remainder here is the ordinary one.
template <typename Record>
void apply_draw_to(Record& rec, int r) {
    const char ch = charset[static_cast<std::size_t>(r % CHARSET_LENGTH)];
    // For r = 987 the character is a space, so it lands at 3 + 987 % 5 = 5; a store record also
    // gets digit 7 at phone[6].
    const int at = ch == ' ' ? SPACE_TARGET_FIRST + r % SPACE_TARGET_SPAN : r % NAME_WIDTH;
    rec.name[at] = ch;
    if constexpr (has_phone<Record>) rec.phone[r % PHONE_WIDTH] = static_cast<char>('0' + r % 10);
}

// The loop order decides which record each draw changes, so swapping the loops would alter the
// data. The result is the draw applied to the last record in the last pass.
template <typename Record>
int mutate_records(Record (&records)[RECORDS_PER_BATCH]) {
    int r = 0;
    for (int pass = 0; pass < PASSES_PER_CYCLE; ++pass) {
        for (Record& rec : records) {
            r = std::rand();
            apply_draw_to(rec, r);
        }
    }
    return r;
}

template <typename Record>
void stamp_records(Record (&records)[RECORDS_PER_BATCH], std::int32_t base) {
    for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
        char text[KEY_WIDTH + 1];
        // With base 0, record 0 gets key 100, written as "00000064". The text goes through a local
        // buffer because snprintf's terminating zero would otherwise overwrite the separator.
        const auto key = static_cast<unsigned>(base + KEY_OFFSET + i);
        (void)std::snprintf(text, sizeof text, "%08X", key);  // always exactly 8 digits
        std::memcpy(records[i].key, text, KEY_WIDTH);
    }
}

}  // namespace

void fill_template(put_batch& batch) { fill_records(batch.records); }
void fill_template(get_batch& batch) { fill_records(batch.records); }

void apply_draw(put_record& record, int r) { apply_draw_to(record, r); }
void apply_draw(get_record& record, int r) { apply_draw_to(record, r); }

int mutate_batch(put_batch& batch) { return mutate_records(batch.records); }
int mutate_batch(get_batch& batch) { return mutate_records(batch.records); }

void stamp_keys(put_batch& batch, std::int32_t base) { stamp_records(batch.records, base); }
void stamp_keys(get_batch& batch, std::int32_t base) { stamp_records(batch.records, base); }
