// The stream checker in-process: how it reads pieces of any size, what it counts, and that the
// whole-field fast path agrees with the byte-by-byte rules for every byte value in every field.
#include "checker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "report.hpp"
#include "streams.hpp"

namespace {

using namespace loadcheck;

std::map<std::string, std::uint64_t> kinds(const finding_log& log) {
    std::map<std::string, std::uint64_t> out;
    for (int k = 0; k < FINDING_KINDS; ++k)
        if (log.count(static_cast<finding_kind>(k)) > 0)
            out[finding_name(static_cast<finding_kind>(k))] = log.count(static_cast<finding_kind>(k));
    return out;
}

TEST(StreamChecker, CleanStreamsCountAndCrossMatch) {
    key_table table;
    stream_checker store(stream_kind::store, table);
    stream_checker lookup(stream_kind::lookup, table);
    store.feed(streams::store_stream(3).data(), std::size_t{3} * PUT_BATCH_BYTES);
    // The second batch twice, as a twenty-fold send would repeat it; the third never looked up.
    const std::string l = streams::lookup_stream({100, 200, 200});
    lookup.feed(l.data(), l.size());
    store.finish(false);
    lookup.finish(false);
    EXPECT_EQ(store.findings().total(), 0u);
    EXPECT_EQ(lookup.findings().total(), 0u);
    EXPECT_EQ(store.stats().records, 300u);
    EXPECT_EQ(store.stats().batches, 3u);
    EXPECT_EQ(lookup.stats().records, 300u);
    EXPECT_EQ(lookup.stats().batches, 3u);
    EXPECT_EQ(lookup.stats().repeats, 1u);
    const auto c = combine(store.cross(), lookup.cross());
    EXPECT_EQ(c.keys, 200u);
    EXPECT_EQ(c.matched, 200u);
    EXPECT_EQ(c.mismatched, 0u);
    EXPECT_EQ(c.never_stored, 0u);
}

TEST(StreamChecker, LookupBeforeStoreAndNeverStored) {
    key_table table;
    stream_checker store(stream_kind::store, table);
    stream_checker lookup(stream_kind::lookup, table);
    // Lookups arrive first: the name they bring is the one the store must match.
    std::string l = streams::lookup_stream({100, 200, 300});
    l[2400 + 24 * 7 + 9] = 'x';  // key 207 looked up with another name
    lookup.feed(l.data(), l.size());
    const std::string s = streams::store_stream(2);
    store.feed(s.data(), s.size());
    store.finish(false);
    lookup.finish(false);
    const auto c = combine(store.cross(), lookup.cross());
    EXPECT_EQ(c.keys, 300u);
    EXPECT_EQ(c.never_stored, 100u);
    EXPECT_EQ(c.mismatched, 1u);
    EXPECT_EQ(c.matched, 199u);
    ASSERT_EQ(store.findings().count(finding_kind::name_mismatch), 1u);
    // Reported where the second of the two names arrived: the store record of key 207.
    EXPECT_EQ(store.findings().kept()[0].offset, 107u * 33 + 9);
}

TEST(StreamChecker, PiecesOfAnySizeGiveTheSameResult) {
    std::string s = streams::store_stream(4);
    s[3300 * 2 + 33 * 50 + 12] = '7';  // one bad name in the third batch
    s += "000001";                     // and a partial record at the end
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{33}, std::size_t{3299}, s.size()}) {
        key_table table;
        stream_checker store(stream_kind::store, table);
        for (std::size_t at = 0; at < s.size(); at += piece)
            store.feed(s.data() + at, std::min(piece, s.size() - at));
        store.finish(false);
        EXPECT_EQ(store.stats().bytes, s.size()) << piece;
        EXPECT_EQ(store.stats().records, 400u) << piece;
        const auto k = kinds(store.findings());
        EXPECT_EQ(k, (std::map<std::string, std::uint64_t>{{"bad_name", 1}, {"partial_record", 1}})) << piece;
        EXPECT_EQ(store.findings().kept()[0].offset, 3300u * 2 + 33 * 50 + 12) << piece;
        EXPECT_EQ(store.findings().kept()[1].offset, 3300u * 4) << piece;
    }
}

TEST(StreamChecker, CutByServerLeavesNoPartialRecordFinding) {
    key_table table;
    stream_checker store(stream_kind::store, table);
    const std::string s = streams::store_stream(1);
    store.feed(s.data(), 1000);
    store.finish(true);
    EXPECT_EQ(store.findings().total(), 0u);
    EXPECT_EQ(store.stats().records, 30u);
}

// Every byte value in every position of a record either passes or raises exactly the finding of
// its field, and the key still parses to the right value where it is valid.
TEST(StreamChecker, EveryByteValueInEveryFieldIsJudgedByItsField) {
    const auto expected_kind = [](int pos, unsigned char c) -> const char* {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ';
        if (pos < 8) return hex ? nullptr : "bad_key";
        if (pos == 8) return c == ' ' ? nullptr : "bad_separator";
        if (pos < 24) return name ? nullptr : "bad_name";
        return c >= '0' && c <= '9' ? nullptr : "bad_phone";
    };
    for (int pos = 0; pos < 33; ++pos) {
        key_table table;
        stream_checker store(stream_kind::store, table);
        stream_checker lookup(stream_kind::lookup, table);
        std::uint64_t bad = 0;
        for (int c = 0; c < 256; ++c) {
            // Record 1 of a batch of its own is altered, the same way in both streams. (A key byte
            // that stays valid changes the key, which the sequence checks then report instead.)
            const auto first = FIRST_KEY + static_cast<std::uint32_t>(c) * 100;
            std::string s = streams::store_stream(1, first);
            s[33 + pos] = static_cast<char>(c);
            store.feed(s.data(), s.size());
            if (pos < 24) {
                std::string l = streams::lookup_stream({first});
                l[24 + pos] = static_cast<char>(c);
                lookup.feed(l.data(), l.size());
            }
            if (expected_kind(pos, static_cast<unsigned char>(c)) != nullptr) ++bad;
        }
        store.finish(false);
        lookup.finish(false);
        // 16 hex digits, the space, 53 name characters, 10 digits pass; all else is a finding.
        const std::uint64_t passing = pos < 8 ? 16 : pos == 8 ? 1 : pos < 24 ? 53 : 10;
        ASSERT_EQ(bad, 256 - passing) << pos;
        const char* field = expected_kind(pos, 0);
        const auto kind_of = [&](const char* name) {
            for (int k = 0; k < FINDING_KINDS; ++k)
                if (std::string(finding_name(static_cast<finding_kind>(k))) == name)
                    return static_cast<finding_kind>(k);
            return finding_kind::extra_connection;
        };
        EXPECT_EQ(store.findings().count(kind_of(field)), bad) << pos;
        if (pos < 24) {
            EXPECT_EQ(lookup.findings().count(kind_of(field)), bad) << pos;
        }
        if (pos >= 8) {
            // Outside the key nothing else is disturbed: that field's finding is the only kind.
            EXPECT_EQ(kinds(store.findings()).size(), 1u) << pos;
            if (pos < 24) {
                EXPECT_EQ(kinds(lookup.findings()).size(), 1u) << pos;
            }
        }
    }
}

TEST(StreamChecker, KeysParseAcrossTheWholeRange) {
    // The hex reading of the fast path, at the ends of the range and at every digit position.
    for (std::uint32_t first : {100u, 0x1000u, 0xABC00u, 0xFEDC00u, 20'000'000u}) {
        key_table table;
        stream_checker store(stream_kind::store, table);
        const std::string s = streams::records_for<put_record>(streams::key_run(first, 100));
        // The run must start at 100 to be in order, so any other start is one skipped key.
        store.feed(s.data(), s.size());
        store.finish(false);
        EXPECT_EQ(store.stats().last_key, first + 99) << first;
        EXPECT_EQ(store.findings().total(), first == 100 ? 0u : 1u) << first;
        EXPECT_EQ(store.findings().count(finding_kind::store_key_skipped), first == 100 ? 0u : 1u) << first;
    }
}

TEST(FindingLog, KeepsOnlyTheFirstFewOfEachKind) {
    key_table table;
    stream_checker store(stream_kind::store, table);
    std::string s = streams::store_stream(10);
    for (std::size_t r = 0; r < 1000; ++r) s[r * 33 + 8] = '-';
    store.feed(s.data(), s.size());
    store.finish(false);
    EXPECT_EQ(store.findings().count(finding_kind::bad_separator), 1000u);
    EXPECT_EQ(store.findings().kept().size(), finding_log::KEEP_PER_KIND);
    EXPECT_EQ(store.findings().kept()[1].offset, 33u + 8);
    EXPECT_EQ(store.findings().kept()[1].expected, "\" \"");
    EXPECT_EQ(store.findings().kept()[1].found, "\"-\"");
}

}  // namespace
