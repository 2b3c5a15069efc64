// The stream checker in-process: how it reads pieces of any size, what it counts, and that the
// whole-field fast path agrees with the byte-by-byte rules for every byte value in every field.
#include "checker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// ---- several connections over one key table ----

// Feeds one stream in pieces of a few sizes, as reads of a connection would come.
void feed_in_pieces(stream_checker& c, const std::string& s) {
    constexpr std::array<std::size_t, 4> PIECES = {4096, 1, 231, 65536};  // 231: seven store records
    std::size_t at = 0;
    for (int i = 0; at < s.size(); ++i) {
        const std::size_t n = std::min(PIECES[static_cast<std::size_t>(i) % PIECES.size()], s.size() - at);
        c.feed(s.data() + at, n);
        at += n;
    }
    c.finish(false);
}

std::uint64_t total_of(const std::vector<std::unique_ptr<stream_checker>>& checkers, finding_kind kind) {
    std::uint64_t sum = 0;
    for (const auto& c : checkers) sum += c->findings().count(kind);
    return sum;
}

// Two store connections give key 150 different names; one lookup connection looks it up with
// the first store's name. In whichever order the three arrive, the two stores are one conflict,
// and the looked-up name is held against the name stored first.
TEST(SharedKeyTable, TwoStoresThatDisagreeAreOneConflictInEveryOrder) {
    const std::string good = streams::store_stream(1);
    std::string other = good;
    other[33 * 50 + 9] = 'q';  // the first letter of key 150's name
    const std::string lookup = streams::lookup_stream({100});
    struct order {
        const char* name;
        std::array<int, 3> sequence;  // 0 the good store, 1 the other store, 2 the lookup
        std::uint64_t mismatched;     // 1 when the other store came first
    };
    const std::vector<order> orders = {
        {"good, other, lookup", {0, 1, 2}, 0}, {"good, lookup, other", {0, 2, 1}, 0},
        {"other, good, lookup", {1, 0, 2}, 1}, {"other, lookup, good", {1, 2, 0}, 1},
        {"lookup, good, other", {2, 0, 1}, 0}, {"lookup, other, good", {2, 1, 0}, 1},
    };
    for (const auto& o : orders) {
        key_table table;
        std::vector<std::unique_ptr<stream_checker>> checkers;
        checkers.push_back(std::make_unique<stream_checker>(stream_kind::store, table, 1));
        checkers.push_back(std::make_unique<stream_checker>(stream_kind::store, table, 2));
        checkers.push_back(std::make_unique<stream_checker>(stream_kind::lookup, table, 1));
        const std::array<const std::string*, 3> bytes = {&good, &other, &lookup};
        for (int which : o.sequence)
            feed_in_pieces(*checkers[static_cast<std::size_t>(which)], *bytes[which]);
        EXPECT_EQ(total_of(checkers, finding_kind::store_name_conflict), 1u) << o.name;
        EXPECT_EQ(total_of(checkers, finding_kind::name_mismatch), o.mismatched) << o.name;
        cross_counts all;
        for (const auto& c : checkers) all += c->cross();
        const auto cross = combine(all, {});
        EXPECT_EQ(cross.keys, 100u) << o.name;
        EXPECT_EQ(cross.never_stored, 0u) << o.name;
        EXPECT_EQ(cross.mismatched, o.mismatched) << o.name;
        // The conflict is reported by the store that came second, at the name of key 150.
        const auto& second =
            o.sequence[0] == 0 || (o.sequence[0] == 2 && o.sequence[1] == 0) ? checkers[1] : checkers[0];
        ASSERT_EQ(second->findings().count(finding_kind::store_name_conflict), 1u) << o.name;
        const auto& f = second->findings().kept().back();
        EXPECT_EQ(f.offset, 33u * 50 + 9) << o.name;
        EXPECT_EQ(f.connection, second->connection()) << o.name;
    }
}

// A repeated key within one store stream stays a sequence finding of that stream, as with a
// single connection, and is not taken for a conflict with itself, whatever its name.
TEST(SharedKeyTable, ARepeatWithinOneStoreStreamIsNoConflict) {
    key_table table;
    stream_checker store(stream_kind::store, table);
    auto keys = streams::key_run(100, 100);
    keys.insert(keys.begin() + 60, 120);  // 120 again after 159, with the name of 120
    std::string s = streams::records_for<put_record>(keys);
    s[33 * 60 + 9] = 'q';  // and even under another name
    feed_in_pieces(store, s);
    // Going back to 120 and on again from 160: the sequence findings, and nothing else.
    EXPECT_EQ(kinds(store.findings()),
              (std::map<std::string, std::uint64_t>{{"store_key_repeated", 1}, {"store_key_skipped", 1}}));
}

// Store and lookup connections of identical streams in threads of their own, racing over the
// same blocks of the table: every key is stored and looked up several times over, and all agree.
TEST(SharedKeyTable, RacingConnectionsOfIdenticalStreamsAgreeAndCountEachKeyOnce) {
    constexpr int CONNECTIONS = 4;
    const std::string store = streams::store_stream(300);
    std::vector<std::uint32_t> firsts;
    for (std::uint32_t b = 0; b < 300; b += 2) firsts.insert(firsts.end(), 2, FIRST_KEY + b * 100);
    const std::string lookup = streams::lookup_stream(firsts);
    key_table table;
    std::vector<std::unique_ptr<stream_checker>> checkers;
    for (std::uint32_t i = 1; i <= CONNECTIONS; ++i) {
        checkers.push_back(std::make_unique<stream_checker>(stream_kind::store, table, i));
        checkers.push_back(std::make_unique<stream_checker>(stream_kind::lookup, table, i));
    }
    std::vector<std::thread> threads;
    threads.reserve(checkers.size());
    for (auto& c : checkers)
        threads.emplace_back(
            [&c, &store, &lookup] { feed_in_pieces(*c, c->kind() == stream_kind::store ? store : lookup); });
    for (auto& t : threads) t.join();
    cross_counts all;
    for (const auto& c : checkers) {
        EXPECT_EQ(c->findings().total(), 0u) << stream_name(c->kind()) << " " << c->connection();
        all += c->cross();
    }
    const auto cross = combine(all, {});
    EXPECT_EQ(cross.keys, 150u * 100);
    EXPECT_EQ(cross.matched, 150u * 100);
    EXPECT_EQ(cross.never_stored, 0u);
}

// The same race with one store connection that gives one key another name: exactly one conflict.
TEST(SharedKeyTable, RacingStoresWithOneDisagreementGiveOneConflict) {
    const std::string store = streams::store_stream(300);
    std::string other = store;
    other[3300 * 123 + 33 * 45 + 9] = 'q';
    key_table table;
    std::vector<std::unique_ptr<stream_checker>> checkers;
    for (std::uint32_t i = 1; i <= 4; ++i)
        checkers.push_back(std::make_unique<stream_checker>(stream_kind::store, table, i));
    std::vector<std::thread> threads;
    threads.reserve(checkers.size());
    for (std::size_t i = 0; i < checkers.size(); ++i)
        threads.emplace_back([&, i] { feed_in_pieces(*checkers[i], i == 2 ? other : store); });
    for (auto& t : threads) t.join();
    // If the altered store came first, each of the three others conflicts with it; else it alone.
    const std::uint64_t conflicts = total_of(checkers, finding_kind::store_name_conflict);
    EXPECT_TRUE(conflicts == 1 || conflicts == 3) << conflicts;
    for (const auto& c : checkers)
        EXPECT_EQ(c->findings().total(), c->findings().count(finding_kind::store_name_conflict));
}

// Faulting the table in ahead of the checkers, from threads of its own, changes nothing they find:
// a run across several huge pages, and one at the top of the table, whose last page is partial.
TEST(SharedKeyTable, PagingAheadLeavesTheFindingsAsTheyAre) {
    struct checked {
        std::map<std::string, std::uint64_t> store, lookup;
        cross_summary cross;
    };
    const auto check = [](std::uint32_t first, std::uint32_t batches, bool paging) {
        std::string store = streams::store_stream(batches, first);
        store[3300 * (batches - 2) + 33 * 7 + 9] = 'q';  // the lookup brings the other name
        std::vector<std::uint32_t> firsts;
        for (std::uint32_t b = 0; b < batches; b += 2) firsts.push_back(first + b * 100);
        const std::string lookup = streams::lookup_stream(firsts);
        key_table table;
        if (paging) table.start_paging(3);
        stream_checker s(stream_kind::store, table), l(stream_kind::lookup, table);
        std::thread t([&] { feed_in_pieces(s, store); });
        feed_in_pieces(l, lookup);
        t.join();
        return checked{kinds(s.findings()), kinds(l.findings()), combine(s.cross(), l.cross())};
    };
    for (const auto& [first, batches] : {std::pair<std::uint32_t, std::uint32_t>{FIRST_KEY, 3000},
                                         {LAST_KEY + 1 - 500 * RECORDS_PER_BATCH, 500}}) {
        const checked plain = check(first, batches, false), paged = check(first, batches, true);
        // The streams race, so the differing name is reported by whichever of them reaches its
        // key second: the findings of both together are the same.
        const auto both = [](const checked& c) {
            auto all = c.store;
            for (const auto& [kind, count] : c.lookup) all[kind] += count;
            return all;
        };
        EXPECT_EQ(both(paged), both(plain)) << first;
        EXPECT_EQ(both(plain).at("name_mismatch"), 1u) << first;
        EXPECT_EQ(paged.cross.keys, plain.cross.keys) << first;
        EXPECT_EQ(paged.cross.matched, plain.cross.matched) << first;
        EXPECT_EQ(paged.cross.mismatched, plain.cross.mismatched) << first;
        EXPECT_EQ(plain.cross.mismatched, 1u) << first;
    }
}

// Whole batches go a short way when every key is the one expected: a key field that is valid but
// not that key, anywhere in a batch (also where the keys' higher digits carry), is still found,
// as the same key out of place in both streams.
TEST(StreamChecker, AKeyOutOfPlaceInAWholeBatchIsFound) {
    // The last batch holds keys 65500..65599, across 0xFFFF to 0x10000.
    constexpr std::uint32_t BATCHES = 655;
    constexpr std::uint32_t CARRY_BATCH_FIRST = FIRST_KEY + 654 * 100;
    struct altered {
        std::uint32_t key;  // the record whose key field changes
        const char* spelt;  // to this valid but wrong key
    };
    for (const altered& a :
         {altered{FIRST_KEY, "00000065"}, altered{FIRST_KEY + 57, "000000BE"}, altered{0xFFFF, "0000FFFE"},
          altered{0x10000, "00020000"}, altered{CARRY_BATCH_FIRST + 99, "0001003E"}, altered{0, nullptr}}) {
        key_table table;
        stream_checker store(stream_kind::store, table);
        stream_checker lookup(stream_kind::lookup, table);
        std::string s = streams::store_stream(BATCHES);
        std::string l = streams::lookup_stream({FIRST_KEY, CARRY_BATCH_FIRST - 100, CARRY_BATCH_FIRST});
        if (a.spelt != nullptr) {
            s.replace((a.key - FIRST_KEY) * sizeof(put_record), KEY_WIDTH, a.spelt);
            const std::size_t batch = a.key < CARRY_BATCH_FIRST - 100 ? 0 : a.key < CARRY_BATCH_FIRST ? 1 : 2;
            const std::size_t in_batch = (a.key - FIRST_KEY) % RECORDS_PER_BATCH;
            l.replace((batch * RECORDS_PER_BATCH + in_batch) * sizeof(get_record), KEY_WIDTH, a.spelt);
        }
        store.feed(s.data(), s.size());
        lookup.feed(l.data(), l.size());
        store.finish(false);
        lookup.finish(false);
        EXPECT_EQ(store.stats().records, BATCHES * 100u);
        // The key of the last record, as it reads.
        const bool last_altered = a.spelt != nullptr && a.key == CARRY_BATCH_FIRST + 99;
        EXPECT_EQ(store.stats().last_key,
                  last_altered ? std::stoul(a.spelt, nullptr, 16) : CARRY_BATCH_FIRST + 99);
        if (a.spelt == nullptr) {
            EXPECT_EQ(store.findings().total(), 0u) << kinds(store.findings()).size();
            EXPECT_EQ(lookup.findings().total(), 0u);
            EXPECT_EQ(lookup.cross().keys + store.cross().keys, 300u);
            EXPECT_EQ(lookup.cross().resolved + store.cross().resolved, 300u);
            continue;
        }
        ASSERT_FALSE(store.findings().kept().empty()) << a.spelt;
        EXPECT_EQ(store.findings().kept().front().offset, (a.key - FIRST_KEY) * sizeof(put_record))
            << a.spelt;
        const bool ahead = std::stoul(a.spelt, nullptr, 16) > a.key;
        EXPECT_GE(store.findings().count(ahead ? finding_kind::store_key_skipped
                                               : finding_kind::store_key_repeated),
                  1u)
            << a.spelt;
        // In a lookup batch the first record fixes the batch's keys; any other is out of sequence.
        if ((a.key - FIRST_KEY) % RECORDS_PER_BATCH == 0)
            EXPECT_EQ(lookup.findings().count(finding_kind::lookup_batch_misaligned), 1u) << a.spelt;
        else
            EXPECT_EQ(lookup.findings().count(finding_kind::lookup_key_out_of_sequence), 1u) << a.spelt;
    }
}

}  // namespace
