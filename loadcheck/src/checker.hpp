// The stream checker: verifies a store or lookup byte stream record by record as it arrives, in
// reads of any size, and cross-checks the names of both streams through one shared key table.
//
// Memory is fixed whatever a client sends: one 16-byte slot per valid key (reserved up front,
// touched only as keys arrive), a carry of less than one batch, and a bounded list of findings.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "loadgen/records.hpp"

namespace loadcheck {

enum class stream_kind { store, lookup };

const char* stream_name(stream_kind kind);

enum class finding_kind : int {
    partial_record,
    bad_key,
    key_out_of_range,
    bad_separator,
    bad_name,
    bad_phone,
    store_key_skipped,
    store_key_repeated,
    lookup_batch_misaligned,
    lookup_key_out_of_sequence,
    lookup_batch_out_of_order,
    lookup_repeat_altered,
    name_mismatch,
    store_name_conflict,
    extra_connection,
};
inline constexpr int FINDING_KINDS = static_cast<int>(finding_kind::extra_connection) + 1;

const char* finding_name(finding_kind kind);

struct finding {
    std::string stream;  // "store" or "lookup"
    finding_kind kind;
    std::uint64_t offset;  // byte offset within that connection's stream
    std::string expected;
    std::string found;
    std::uint32_t connection = 1;  // which connection of that stream, counted from 1 in order of arrival
};

// Counts every finding by kind but keeps the details of only the first few of each kind, so a
// stream of junk cannot grow it.
class finding_log {
  public:
    static constexpr std::size_t KEEP_PER_KIND = 5;

    void add(finding f);
    // For callers that would otherwise format text for a finding that is only counted.
    bool wants_details(finding_kind kind) const;
    void count_only(finding_kind kind) { ++counts_[static_cast<int>(kind)]; }
    void merge(const finding_log& other);

    std::uint64_t count(finding_kind kind) const { return counts_[static_cast<int>(kind)]; }
    std::uint64_t total() const;
    const std::vector<finding>& kept() const { return kept_; }

  private:
    std::array<std::uint64_t, FINDING_KINDS> counts_{};
    std::array<std::size_t, FINDING_KINDS> kept_counts_{};
    std::vector<finding> kept_;
};

// One slot per key FIRST_KEY..LAST_KEY: the name that came first, and what has been seen of the
// key. Slots are grouped in blocks of one batch's keys, each guarded by a spin lock, so any number
// of store and lookup checkers can run in threads of their own and take one lock per batch, not
// per record. The table is one for all connections, whatever their number.
class key_table {
  public:
    static constexpr std::uint32_t KEYS = static_cast<std::uint32_t>(LAST_KEY - FIRST_KEY + 1);
    static constexpr std::uint32_t BLOCKS = KEYS / RECORDS_PER_BATCH;

    // STORED_NAME: the name in the slot is the one the first store brought (it came first, or it
    // matched the looked-up one), so that later stores of the key on other connections can be
    // held against it.
    enum : std::uint8_t { HAS_NAME = 1, STORED = 2, LOOKED_UP = 4, MISMATCH = 8, STORED_NAME = 16 };
    struct slot {
        char name[NAME_WIDTH];
        std::uint8_t state;
    };
    static_assert(sizeof(slot) == 16);

    key_table();
    ~key_table();
    key_table(const key_table&) = delete;
    key_table& operator=(const key_table&) = delete;

    static bool in_range(std::uint32_t key) { return key >= FIRST_KEY && key <= LAST_KEY; }
    static std::uint32_t block_of(std::uint32_t key) { return (key - FIRST_KEY) / RECORDS_PER_BATCH; }
    slot& at(std::uint32_t key) { return slots_[key - FIRST_KEY]; }

    void lock(std::uint32_t block);
    void unlock(std::uint32_t block);

    // Faults the table in a little ahead of the highest block the checkers have reached, from
    // `threads` threads of its own, so that a checker does not wait for the kernel to zero the
    // fresh pages under its keys (on a full run that costs more than the checks themselves).
    // Pages are still touched only near keys that arrive. Without a call, or for want of
    // threads, the checkers fault the pages in themselves, as they go.
    void start_paging(int threads);
    // A checker has reached `block`.
    void reached(std::uint32_t block) {
        // Published in steps, so that connections at the same keys rarely write the same line.
        const std::uint32_t mark = (block / REACH_STEP + 1) * REACH_STEP;
        if (frontier_.load(std::memory_order_relaxed) < mark) raise_frontier(mark);
    }

  private:
    static constexpr std::uint32_t REACH_STEP = 64;
    void raise_frontier(std::uint32_t mark);
    void page_ahead();

    void* mapping_;
    std::size_t mapping_bytes_;
    slot* slots_;
    std::atomic<std::uint8_t>* locks_;
    // Blocks below it have been reached (rounded up to REACH_STEP); 0 while none has.
    std::atomic<std::uint32_t> frontier_{0};
    std::atomic<std::size_t> next_page_{0};  // the next huge page the pagers fault in
    std::atomic<bool> stop_paging_{false};
    std::vector<std::thread> pagers_;
};

struct cross_counts {
    std::uint64_t keys = 0;      // distinct keys looked up
    std::uint64_t resolved = 0;  // of those, keys that were also stored
    std::uint64_t mismatched = 0;

    // Each key is counted by exactly one checker, so the counts of all connections add up.
    cross_counts& operator+=(const cross_counts& other) {
        keys += other.keys;
        resolved += other.resolved;
        mismatched += other.mismatched;
        return *this;
    }
};

struct checker_stats {
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;  // whole records
    std::uint64_t batches = 0;  // whole batches (for the lookup stream: every send)
    std::uint64_t repeats = 0;  // lookup batches that repeat the one before
    bool any_key = false;
    std::uint32_t last_key = 0;  // key of the last record with a readable key
};

class stream_checker {
  public:
    // `connection` only labels the findings: which connection of its stream this one is.
    stream_checker(stream_kind kind, key_table& table, std::uint32_t connection = 1);
    ~stream_checker();
    stream_checker(const stream_checker&) = delete;
    stream_checker& operator=(const stream_checker&) = delete;

    // Accepts the stream in pieces of any size, in order.
    void feed(const char* data, std::size_t size);
    // The stream has ended. `cut_by_server` says the server itself stopped reading in the middle
    // (a fault mode, an interruption), so a record left incomplete is not the client's fault.
    void finish(bool cut_by_server);

    stream_kind kind() const { return kind_; }
    std::uint32_t connection() const { return connection_; }
    const checker_stats& stats() const { return stats_; }
    const finding_log& findings() const { return findings_; }
    const cross_counts& cross() const { return cross_; }
    // Whether the stream reached the last key of a full run, in order.
    bool complete() const;

  private:
    void check_batch(const char* batch, int records, std::uint64_t offset);
    bool store_next_in_order(const char* record, std::uint64_t offset);
    bool store_batch_in_order(const char* batch, std::uint64_t offset);
    bool lookup_batch_in_order(const char* batch, std::uint64_t offset);
    void check_store_record(const char* record, std::uint64_t offset);
    void check_lookup_batch(const char* batch, int records, std::uint64_t offset);
    bool check_common_fields(const char* record, std::uint64_t offset, std::uint32_t& key);
    void store_name(std::uint32_t key, const char* name, std::uint64_t offset);
    void lookup_name(std::uint32_t key, const char* name, std::uint64_t offset);
    void hold_block(std::uint32_t block) {
        if (!holding_ || held_block_ != block) switch_block(block);
    }
    void switch_block(std::uint32_t block);
    void release_block();
    template <typename Describe>
    void report(finding_kind kind, std::uint64_t offset, Describe describe);

    stream_kind kind_;
    key_table& table_;
    std::uint32_t connection_;
    int record_bytes_;
    int batch_bytes_;
    std::array<char, PUT_BATCH_BYTES> carry_{};
    std::size_t carry_len_ = 0;
    std::uint64_t consumed_ = 0;  // bytes handed to check_batch so far
    bool finished_ = false;

    std::uint32_t held_block_ = 0;
    bool holding_ = false;

    // store stream
    std::uint64_t next_key_ = FIRST_KEY;
    bool in_order_ = true;
    // next_key_ as the key field should spell it, kept for the key it was made for.
    std::array<char, KEY_WIDTH> next_key_text_{};
    std::uint64_t next_key_text_for_ = 0;
    // Every key above it is new to this connection, so a store of it already in the table came
    // from another connection.
    std::uint32_t highest_stored_ = 0;

    // lookup stream
    std::array<char, GET_BATCH_BYTES> previous_{};
    int previous_records_ = 0;
    bool have_previous_base_ = false;
    std::uint32_t previous_base_ = 0;

    checker_stats stats_;
    finding_log findings_;
    cross_counts cross_;
};

// Text for findings: printable bytes as they are, others as \xNN, in double quotes.
std::string quote_bytes(const char* data, std::size_t size);
std::string key_text(std::uint64_t key);

}  // namespace loadcheck
