// Fixed-width record batches that both load clients put on the wire.
//
// A batch in memory is byte for byte what the record server receives: records are plain
// structs of char arrays with no gaps, a batch is a plain array of them, and nothing carries a
// terminator or a length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int RECORDS_PER_BATCH = 100;
inline constexpr int PASSES_PER_CYCLE = 10;
inline constexpr int CHARSET_LENGTH = 1945;

// Drawn per cycle by mutate_batch: one draw per record and pass. Both clients make exactly this
// many, which keeps their generators in step.
inline constexpr int DRAWS_PER_CYCLE = PASSES_PER_CYCLE * RECORDS_PER_BATCH;

// Run-wide counters shared by both drivers.
inline constexpr int PROGRESS_UNIT = 200'000;  // records per whole percent
inline constexpr int TOTAL_RECORDS = 20'000'000;

inline constexpr int KEY_WIDTH = 8;
inline constexpr int NAME_WIDTH = 15;
inline constexpr int PHONE_WIDTH = 9;

// Keys of a cycle are base + KEY_OFFSET ... base + KEY_OFFSET + 99, so 0..99 never occur.
inline constexpr int KEY_OFFSET = 100;
inline constexpr int FIRST_KEY = KEY_OFFSET;
inline constexpr int LAST_KEY = TOTAL_RECORDS + KEY_OFFSET - 1;

struct put_record {
    char key[KEY_WIDTH];  // "%08X" of the key
    char separator;       // ' '
    char name[NAME_WIDTH];
    char phone[PHONE_WIDTH];
};

struct get_record {
    char key[KEY_WIDTH];
    char separator;
    char name[NAME_WIDTH];
};

struct put_batch {
    put_record records[RECORDS_PER_BATCH];
};

struct get_batch {
    get_record records[RECORDS_PER_BATCH];
};

static_assert(offsetof(put_record, key) == 0);
static_assert(offsetof(put_record, separator) == 8);
static_assert(offsetof(put_record, name) == 9);
static_assert(offsetof(put_record, phone) == 24);
static_assert(sizeof(put_record) == 33);
static_assert(offsetof(get_record, key) == 0);
static_assert(offsetof(get_record, separator) == 8);
static_assert(offsetof(get_record, name) == 9);
static_assert(sizeof(get_record) == 24);
static_assert(sizeof(put_batch) == 3300);
static_assert(sizeof(get_batch) == 2400);
static_assert(alignof(put_batch) == 1 && alignof(get_batch) == 1);

inline constexpr int PUT_BATCH_BYTES = sizeof(put_batch);
inline constexpr int GET_BATCH_BYTES = sizeof(get_batch);

// Mutation targets within the name field: a drawn space lands in positions 3..7 only (record
// bytes 12..16), any other character anywhere in the name.
inline constexpr int SPACE_TARGET_FIRST = 3;
inline constexpr int SPACE_TARGET_SPAN = 5;

// The name rows that fill_template cycles through, and the phone number of each.
struct template_row {
    const char* name;
    const char* phone;
};
inline constexpr std::array<template_row, 4> TEMPLATE_ROWS{{
    {"Aldo Vantregor", "555010101"},
    {"Tessa Quorn", "555010202"},
    {"Odilia Brannok", "555010303"},
    {"Rosalind Ebbet", "555010404"},
}};

namespace records_detail {

struct charset_run {
    char ch;
    int count;
};

// Name characters weighted by how often they are drawn; the order matters as much as the
// counts, since a draw picks an index.
inline constexpr std::array<charset_run, 53> CHARSET_RUNS{{
    {'a', 110}, {'b', 47},  {'c', 35}, {'d', 26}, {'e', 20}, {'f', 37}, {'g', 20}, {'h', 72}, {'i', 62},
    {'j', 6},   {'k', 7},   {'l', 27}, {'m', 43}, {'n', 23}, {'o', 62}, {'p', 25}, {'q', 2},  {'r', 16},
    {'s', 77},  {'t', 166}, {'u', 14}, {'v', 6},  {'w', 66}, {'x', 1},  {'y', 16}, {'z', 1},  {' ', 52},
    {'A', 111}, {'B', 43},  {'C', 25}, {'D', 26}, {'E', 20}, {'F', 39}, {'G', 18}, {'H', 70}, {'I', 62},
    {'J', 9},   {'K', 4},   {'L', 24}, {'M', 44}, {'N', 24}, {'O', 68}, {'P', 18}, {'Q', 4},  {'R', 24},
    {'S', 27},  {'T', 60},  {'U', 35}, {'V', 58}, {'W', 40}, {'Y', 33}, {'Z', 2},  {' ', 18},
}};

constexpr int charset_run_total() {
    int total = 0;
    for (const auto& run : CHARSET_RUNS) total += run.count;
    return total;
}
static_assert(charset_run_total() == CHARSET_LENGTH);

constexpr std::array<char, CHARSET_LENGTH + 1> build_charset() {
    std::array<char, CHARSET_LENGTH + 1> table{};
    std::size_t at = 0;
    for (const auto& run : CHARSET_RUNS)
        for (int n = 0; n < run.count; ++n) table[at++] = run.ch;
    table[at] = '\0';
    return table;
}

}  // namespace records_detail

// The table as a string of CHARSET_LENGTH characters; its terminating zero is never drawn.
inline constexpr std::array<char, CHARSET_LENGTH + 1> charset = records_detail::build_charset();
static_assert(charset[0] == 'a' && charset[109] == 'a' && charset[110] == 'b');
static_assert(charset[986] == 'z' && charset[987] == ' ' && charset[1038] == ' ');
static_assert(charset[1039] == 'A' && charset[1926] == 'Z' && charset[1927] == ' ');
static_assert(charset[CHARSET_LENGTH - 1] == ' ' && charset[CHARSET_LENGTH] == '\0');

// Every record takes template row (i mod 4), a space separator and a placeholder key.
void fill_template(put_batch& batch);
void fill_template(get_batch& batch);

// What one draw `r` does to a record: charset[r mod CHARSET_LENGTH] goes into the name, and in a
// store record the digit r mod 10 into the phone field. mutate_batch is this, once per draw.
void apply_draw(put_record& record, int r);
void apply_draw(get_record& record, int r);

// One cycle's variation: DRAWS_PER_CYCLE calls of rand(), passes outermost, records in order.
// Changes name and (store records only) phone bytes. Returns the last draw.
int mutate_batch(put_batch& batch);
int mutate_batch(get_batch& batch);

// Record i gets the key base + KEY_OFFSET + i as eight upper-case hex digits.
void stamp_keys(put_batch& batch, std::int32_t base);
void stamp_keys(get_batch& batch, std::int32_t base);
