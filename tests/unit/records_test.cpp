/*
 * Pins down, byte by byte, store and lookup batches that are filled from a template, changed by
 * draws from std::rand and stamped with keys. Single steps are checked first, then whole cycles of
 * mutate_batch followed by stamp_keys. The generator is shared by the process, so a test that
 * predicts draws reseeds it just before the calls it replays; one extra std::rand in between would
 * shift every later draw. Offsets count from the start of a record: key 0..7, separator 8, name
 * 9..23 and, in store records only, phone 24..32.
 */
#include "loadgen/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The view points into the object itself and has an explicit length, so zero bytes count like
// others. The caller keeps offset + length inside the object and the object alive.
std::string_view bytes(const void* data, std::size_t offset, std::size_t length) {
    return {static_cast<const char*>(data) + offset, length};
}

// The array's size sets the length, because the field fills its whole width with no terminator to
// stop at.
std::string_view name_of(const put_record& rec) { return {rec.name, sizeof rec.name}; }
std::string_view phone_of(const put_record& rec) { return {rec.phone, sizeof rec.phone}; }

TEST(Template, RowsRepeatEveryFourRecords) {
    put_batch put;
    get_batch get;
    fill_template(put);
    fill_template(get);
    const char* names[] = {"Aldo Vantregor ", "Tessa Quorn    ", "Odilia Brannok ", "Rosalind Ebbet "};
    const char* phones[] = {"555010101", "555010202", "555010303", "555010404"};
    for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(name_of(put.records[i]), names[i % 4]);
        EXPECT_EQ(phone_of(put.records[i]), phones[i % 4]);
        EXPECT_EQ(put.records[i].separator, ' ');
        EXPECT_EQ(bytes(&get.records[i], 9, 15), names[i % 4]);
        EXPECT_EQ(get.records[i].separator, ' ');
    }
}

TEST(Template, WireOffsetsOfRecordOne) {
    put_batch put;
    fill_template(put);
    stamp_keys(put, 0);
    // A store record is 33 bytes, so record 1 starts at 33 and its phone at 33 + 24 = 57.
    EXPECT_EQ(bytes(&put, 57, 9), "555010202");
    EXPECT_EQ(bytes(&put, 33, 8), "00000065");  // record 1 starts with its key field
    EXPECT_EQ(bytes(&put, 41, 1), " ");
    EXPECT_EQ(bytes(&put, 42, 15), "Tessa Quorn    ");

    get_batch get;
    fill_template(get);
    stamp_keys(get, 0);
    // Lookup records are 24 bytes and end with the name, so record 1 starts at 24 and one
    // comparison covers it whole.
    EXPECT_EQ(bytes(&get, 24, 24), "00000065 Tessa Quorn    ");
}

TEST(Charset, LengthRunsAndComposition) {
    const std::string_view table(charset.data(), CHARSET_LENGTH);
    // Holds only if the table has no zero byte inside and one right after its last character.
    EXPECT_EQ(std::strlen(charset.data()), static_cast<std::size_t>(CHARSET_LENGTH));
    EXPECT_EQ(table.front(), 'a');
    EXPECT_EQ(table.back(), ' ');

    std::map<char, int> counts;
    int runs = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        ++counts[table[i]];
        if (i == 0 || table[i] != table[i - 1]) ++runs;
    }
    // One run more than there are distinct characters: the spaces come in two runs, one between
    // 'z' and 'A' and one at the end.
    EXPECT_EQ(runs, 53);
    // Checked before the lookups below, since operator[] would add a missing character and change
    // the size.
    EXPECT_EQ(counts.size(), 52U);
    EXPECT_EQ(counts[' '], 70);
    EXPECT_EQ(counts['a'], 110);
    EXPECT_EQ(counts['t'], 166);
    EXPECT_EQ(counts['x'], 1);
    EXPECT_EQ(counts['A'], 111);
    EXPECT_EQ(counts.count('X'), 0U);
    int lower = 0;
    int upper = 0;
    for (const auto& [ch, n] : counts) {
        if (std::islower(static_cast<unsigned char>(ch))) lower += n;
        if (std::isupper(static_cast<unsigned char>(ch))) upper += n;
    }
    // The groups add up to the table length: 987 + 888 + 70 spaces = 1945. Draw 986 is therefore
    // the last 'z', and draw 1945 wraps round to the first 'a'.
    EXPECT_EQ(lower, 987);
    EXPECT_EQ(upper, 888);

    // Letters appear in alphabetical order, lower case first.
    std::string order;
    for (char ch : table)
        if (ch != ' ' && (order.empty() || order.back() != ch)) order += ch;
    EXPECT_EQ(order, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWYZ");
}

struct DrawCase {
    int r;
    int name_byte;  // record byte that receives the character
    char ch;
    int phone_byte;  // record byte that receives the digit
    char digit;
};

TEST(Mutation, OneDrawWritesOneNameByteAndOnePhoneByte) {
    // A letter may go to any of 15 name bytes, a space to only five. Draw 986 picks 'z': 9 + 986 %
    // 15 = 20, phone byte 24 + 986 % 9 = 29, digit 986 % 10 = 6. Draw 1000 picks a space: 12 +
    // 1000 % 5 = 12.
    const DrawCase cases[] = {
        {1000, 12, ' ', 25, '0'},
        {1945, 19, 'a', 25, '5'},
        {986, 20, 'z', 29, '6'},
        {1039, 13, 'A', 28, '9'},
        {1944, 12 + 1944 % 5, ' ', 24 + 1944 % 9, '4'},  // highest index: the last space
        {3890, 9 + 3890 % 15, 'a', 24 + 3890 % 9, '0'},  // multiple of the table length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r);
        put_record put;
        // No draw writes '#', so comparing the whole record also catches a write to a wrong byte.
        std::memset(&put, '#', sizeof put);
        put_record expected = put;
        reinterpret_cast<char*>(&expected)[c.name_byte] = c.ch;
        reinterpret_cast<char*>(&expected)[c.phone_byte] = c.digit;
        apply_draw(put, c.r);
        EXPECT_EQ(bytes(&put, 0, sizeof put), bytes(&expected, 0, sizeof expected));

        get_record get;
        std::memset(&get, '#', sizeof get);
        apply_draw(get, c.r);
        // Stops after 24 bytes: a lookup record has no phone, so the expected digit lies beyond
        // the compared part.
        EXPECT_EQ(bytes(&get, 0, sizeof get), bytes(&expected, 0, sizeof get));
    }
}

TEST(Mutation, OneCallMakesExactlyOneCycleOfDraws) {
    for (unsigned seed : {1U, 7U, 12345U}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        // The additional draw is the one that must come next once the call has used up its cycle.
        std::vector<int> draws(DRAWS_PER_CYCLE + 1);
        for (int& d : draws) d = std::rand();

        put_batch put;
        fill_template(put);
        std::srand(seed);
        EXPECT_EQ(mutate_batch(put), draws[DRAWS_PER_CYCLE - 1]);
        // Catches a wrong number of draws: one too many or too few would leave the generator at
        // another value.
        EXPECT_EQ(std::rand(), draws[DRAWS_PER_CYCLE]);

        get_batch get;
        fill_template(get);
        std::srand(seed);
        EXPECT_EQ(mutate_batch(get), draws[DRAWS_PER_CYCLE - 1]);
        EXPECT_EQ(std::rand(), draws[DRAWS_PER_CYCLE]);
    }
}

TEST(Mutation, PassesVisitRecordsInOrder) {
    // The last pass decides each byte it writes; record 99 of that pass gets the final draw.
    std::srand(99);
    std::vector<int> draws(DRAWS_PER_CYCLE);
    for (int& d : draws) d = std::rand();
    put_batch batch;
    fill_template(batch);
    std::srand(99);
    mutate_batch(batch);
    for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
        // Draws are handed out pass by pass, one per record, so record i's last draw is i places
        // into the final block of RECORDS_PER_BATCH.
        const int last_pass_draw = (PASSES_PER_CYCLE - 1) * RECORDS_PER_BATCH + i;
        const int r = draws[static_cast<std::size_t>(last_pass_draw)];
        put_record probe = batch.records[i];
        apply_draw(probe, r);  // re-applying the record's last draw changes nothing
        EXPECT_EQ(bytes(&probe, 0, sizeof probe), bytes(&batch.records[i], 0, sizeof probe)) << i;
    }
}

struct KeyCase {
    std::int32_t base;
    int record;
    std::string_view key;
};

TEST(Keys, StampedAsUpperCaseHex) {
    // A key is base + record + 100 as eight hex digits, padded with zeros: 0 + 99 + 100 = 199
    // gives 000000C7, and 19,999,900 + 0 + 100 = 20,000,000 gives 01312D00.
    const KeyCase cases[] = {
        {0, 0, "00000064"},         {0, 99, "000000C7"},         {100, 0, "000000C8"},
        {100, 99, "0000012B"},      {19'999'900, 0, "01312D00"}, {19'999'900, 99, "01312D63"},
        {2'200'000, 0, "00219224"},
    };
    for (const auto& c : cases) {
        put_batch put;
        get_batch get;
        fill_template(put);
        fill_template(get);
        stamp_keys(put, c.base);
        stamp_keys(get, c.base);
        EXPECT_EQ(bytes(put.records[c.record].key, 0, KEY_WIDTH), c.key) << c.base << "/" << c.record;
        EXPECT_EQ(bytes(get.records[c.record].key, 0, KEY_WIDTH), c.key) << c.base << "/" << c.record;
        // The separator directly follows the key, so a terminator written after the eight digits
        // would show here.
        EXPECT_EQ(put.records[c.record].separator, ' ');
    }
}

// Stamping touches only key fields, mutating never touches them or the separator.
TEST(Batch, MutationAndStampingTouchDisjointBytes) {
    put_batch before;
    fill_template(before);
    stamp_keys(before, 4200);
    std::srand(5);
    for (int cycle = 0; cycle < 50; ++cycle) mutate_batch(before);

    put_batch stamped = before;
    stamp_keys(stamped, 123'400);
    put_batch mutated = before;
    mutate_batch(mutated);

    for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
        SCOPED_TRACE(i);
        // Bytes 8..32 are the separator, name and phone, which is all of the record but its key.
        EXPECT_EQ(bytes(&stamped.records[i], 8, 25), bytes(&before.records[i], 8, 25));
        // Guards against a stamp that does nothing: the two bases differ, so every record must get
        // a new key.
        EXPECT_NE(bytes(&stamped.records[i], 0, 8), bytes(&before.records[i], 0, 8));
        EXPECT_EQ(bytes(&mutated.records[i], 0, 9), bytes(&before.records[i], 0, 9));
    }
}

// The cast matters because std::isalpha is undefined for a negative char.
bool is_name_char(char ch) { return ch == ' ' || std::isalpha(static_cast<unsigned char>(ch)) != 0; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_upper_hex(char ch) { return is_digit(ch) || (ch >= 'A' && ch <= 'F'); }

TEST(Batch, FieldsStayWellFormedOverManyCycles) {
    put_batch batch;
    fill_template(batch);
    // Names with no template spaces show where mutation itself may put one.
    for (auto& rec : batch.records) std::memset(rec.name, 'N', sizeof rec.name);
    std::srand(1);
    for (std::int32_t base = 0; base < 3000 * RECORDS_PER_BATCH; base += RECORDS_PER_BATCH) {
        mutate_batch(batch);
        stamp_keys(batch, base);
    }
    for (const auto& rec : batch.records) {
        EXPECT_TRUE(std::all_of(rec.key, rec.key + KEY_WIDTH, is_upper_hex));
        EXPECT_EQ(rec.separator, ' ');
        EXPECT_TRUE(std::all_of(rec.name, rec.name + NAME_WIDTH, is_name_char));
        EXPECT_TRUE(std::all_of(rec.phone, rec.phone + PHONE_WIDTH, is_digit));
        for (int at = 0; at < NAME_WIDTH; ++at)
            if (at < SPACE_TARGET_FIRST || at >= SPACE_TARGET_FIRST + SPACE_TARGET_SPAN) {
                EXPECT_NE(rec.name[at], ' ') << "space outside name positions 3..7";
            }
    }
}

// With the same generator sequence, the lookup batch is the first 24 bytes of every store
// record, cycle by cycle.
TEST(Batch, LookupRecordsMirrorStoreRecords) {
    constexpr int cycles = 300;
    // Keeps a copy for each cycle, because the two runs cannot be interleaved: both batches would
    // then take draws from one sequence.
    std::vector<get_batch> expected(cycles);
    put_batch put;
    fill_template(put);
    std::srand(1);
    for (int c = 0; c < cycles; ++c) {
        mutate_batch(put);
        stamp_keys(put, c * RECORDS_PER_BATCH);
        for (int i = 0; i < RECORDS_PER_BATCH; ++i)
            std::memcpy(&expected[c].records[i], &put.records[i], sizeof(get_record));
    }
    get_batch get;
    fill_template(get);
    std::srand(1);
    for (int c = 0; c < cycles; ++c) {
        mutate_batch(get);
        stamp_keys(get, c * RECORDS_PER_BATCH);
        // Stops at the first difference, as the batch is never refilled and later cycles would
        // only carry the same error on.
        ASSERT_EQ(bytes(&get, 0, sizeof get), bytes(&expected[c], 0, sizeof get)) << "cycle " << c;
    }
}

}  // namespace
