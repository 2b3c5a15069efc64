#include "checker.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "batch_scan.hpp"

namespace loadcheck {

namespace {

enum : std::uint8_t { CLASS_NAME = 1, CLASS_DIGIT = 2 };
inline constexpr std::uint8_t NOT_HEX = 0xFF;

constexpr std::array<std::uint8_t, 256> build_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = CLASS_NAME;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = CLASS_NAME;
    t[' '] = CLASS_NAME;
    for (int c = '0'; c <= '9'; ++c) t[c] = CLASS_DIGIT;
    return t;
}

// Only the digits and upper-case letters of "%08X"; lower case is as wrong as any other byte.
constexpr std::array<std::uint8_t, 256> build_hex() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = NOT_HEX;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return t;
}

constexpr auto CLASSES = build_classes();
constexpr auto HEX = build_hex();

inline std::uint8_t byte_at(const char* p, int i) { return static_cast<std::uint8_t>(p[i]); }

// Parses the key field; false when any of its bytes is not an upper-case hex digit.
inline bool parse_key(const char* p, std::uint32_t& key) {
    std::uint32_t k = 0;
    std::uint8_t bad = 0;
    for (int i = 0; i < KEY_WIDTH; ++i) {
        const std::uint8_t v = HEX[byte_at(p, i)];
        bad |= static_cast<std::uint8_t>(v & 0xF0);
        k = (k << 4) | (v & 0x0F);
    }
    key = k;
    return bad == 0;
}

// All bytes carry `cls`; the index of the first that does not, or -1.
inline int first_outside(const char* p, int width, std::uint8_t cls) {
    std::uint8_t all = cls;
    for (int i = 0; i < width; ++i) all &= CLASSES[byte_at(p, i)];
    if (all) return -1;
    for (int i = 0; i < width; ++i)
        if (!(CLASSES[byte_at(p, i)] & cls)) return i;
    return -1;
}

// The fast path: whole fields at once, eight or sixteen bytes per test. Only a record that fails
// here goes through the byte-by-byte checks that say what is wrong.
using bytes16 = std::uint8_t __attribute__((vector_size(16)));

inline bytes16 load16(const char* p) {
    bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline bool all_lanes(bytes16 mask) {
    std::uint64_t lo, hi;
    std::memcpy(&lo, &mask, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&mask) + 8, 8);
    return (lo & hi) == ~std::uint64_t{0};
}

// Bytes 8..23, the separator and the name: every byte a letter or a space, the first a space.
inline bool separator_and_name_ok(const char* r) {
    const bytes16 v = load16(r + 8);
    const bytes16 letter = reinterpret_cast<bytes16>((v | 0x20) - 'a' < 26);
    const bytes16 space = reinterpret_cast<bytes16>(v == ' ');
    return r[8] == ' ' && all_lanes(letter | space);
}

// Bytes 24..32 of a store record, the phone, tested as the last 9 lanes of bytes 17..32.
inline bool phone_ok(const char* r) {
    const bytes16 v = load16(r + 17);
    const bytes16 digit = reinterpret_cast<bytes16>(v - '0' < 10);
    constexpr bytes16 not_phone = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return all_lanes(digit | not_phone);
}

// The key field as eight upper-case hex digits (bytes 0..7 of a 16-byte load).
inline bool fast_key(const char* r, std::uint32_t& key) {
    const bytes16 v = load16(r);
    const bytes16 d = v - '0';
    const bytes16 l = v - 'A';
    const bytes16 is_digit = reinterpret_cast<bytes16>(d < 10);
    const bytes16 is_letter = reinterpret_cast<bytes16>(l < 6);
    constexpr bytes16 not_key = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (!all_lanes(is_digit | is_letter | not_key)) return false;
    const bytes16 nibbles = (d & is_digit) | ((l + 10) & is_letter);
    std::uint64_t x;
    std::memcpy(&x, &nibbles, 8);
    // Byte 0 is the most significant digit: pair the lanes, then gather the four bytes.
    const std::uint64_t pairs = ((x & 0x00FF00FF00FF00FF) << 4) | ((x >> 8) & 0x00FF00FF00FF00FF);
    key = static_cast<std::uint32_t>(((pairs & 0xFF) << 24) | (((pairs >> 16) & 0xFF) << 16) |
                                     (((pairs >> 32) & 0xFF) << 8) | ((pairs >> 48) & 0xFF));
    return true;
}

// The key field for `key`: eight upper-case hex digits, the most significant first.
inline void spell_key(std::uint64_t key, std::array<char, KEY_WIDTH>& text) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    for (int i = KEY_WIDTH - 1; i >= 0; --i, key >>= 4) text[static_cast<std::size_t>(i)] = DIGITS[key & 0xF];
}

// The key field of the key after it, digit by digit with the carry: nearly always the last one.
inline void next_key_text(std::array<char, KEY_WIDTH>& text) {
    for (int i = KEY_WIDTH - 1; i >= 0; --i) {
        char& c = text[static_cast<std::size_t>(i)];
        if (c == 'F') {
            c = '0';
            continue;
        }
        c = c == '9' ? 'A' : static_cast<char>(c + 1);
        return;
    }
}

constexpr int NAME_OFFSET = offsetof(put_record, name);
constexpr int SEPARATOR_OFFSET = offsetof(put_record, separator);
constexpr int PHONE_OFFSET = offsetof(put_record, phone);

using texts = std::pair<std::string, std::string>;

}  // namespace

const char* stream_name(stream_kind kind) { return kind == stream_kind::store ? "store" : "lookup"; }

const char* finding_name(finding_kind kind) {
    switch (kind) {
        case finding_kind::partial_record:
            return "partial_record";
        case finding_kind::bad_key:
            return "bad_key";
        case finding_kind::key_out_of_range:
            return "key_out_of_range";
        case finding_kind::bad_separator:
            return "bad_separator";
        case finding_kind::bad_name:
            return "bad_name";
        case finding_kind::bad_phone:
            return "bad_phone";
        case finding_kind::store_key_skipped:
            return "store_key_skipped";
        case finding_kind::store_key_repeated:
            return "store_key_repeated";
        case finding_kind::lookup_batch_misaligned:
            return "lookup_batch_misaligned";
        case finding_kind::lookup_key_out_of_sequence:
            return "lookup_key_out_of_sequence";
        case finding_kind::lookup_batch_out_of_order:
            return "lookup_batch_out_of_order";
        case finding_kind::lookup_repeat_altered:
            return "lookup_repeat_altered";
        case finding_kind::name_mismatch:
            return "name_mismatch";
        case finding_kind::store_name_conflict:
            return "store_name_conflict";
        case finding_kind::extra_connection:
            return "extra_connection";
    }
    return "unknown";
}

std::string quote_bytes(const char* data, std::size_t size) {
    std::string out = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    out += '"';
    return out;
}

std::string key_text(std::uint64_t key) {
    char text[40];
    std::snprintf(text, sizeof text, "%08llX (%llu)", static_cast<unsigned long long>(key),
                  static_cast<unsigned long long>(key));
    return text;
}

// ---- finding_log ----

bool finding_log::wants_details(finding_kind kind) const {
    return kept_counts_[static_cast<int>(kind)] < KEEP_PER_KIND;
}

void finding_log::add(finding f) {
    const int k = static_cast<int>(f.kind);
    ++counts_[k];
    if (kept_counts_[k] < KEEP_PER_KIND) {
        ++kept_counts_[k];
        kept_.push_back(std::move(f));
    }
}

void finding_log::merge(const finding_log& other) {
    for (int k = 0; k < FINDING_KINDS; ++k) counts_[k] += other.counts_[k];
    for (const auto& f : other.kept_) {
        const int k = static_cast<int>(f.kind);
        if (kept_counts_[k] < KEEP_PER_KIND) {
            ++kept_counts_[k];
            kept_.push_back(f);
        }
    }
}

std::uint64_t finding_log::total() const {
    std::uint64_t sum = 0;
    for (auto c : counts_) sum += c;
    return sum;
}

// ---- key_table ----

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// How far the pagers run ahead of the highest block reached: about 1,300,000 keys, what a fast
// store stream reaches in some 25 ms.
constexpr std::size_t PAGES_AHEAD = 16;

}  // namespace

key_table::key_table() {
    // Reserved, not committed: pages are touched only for keys that arrive, so a short or junk
    // stream costs little, and a full run stays within one slot per key. The start is aligned to
    // a huge page, so that each page the pagers fault in is one whole huge page.
    const std::size_t bytes = std::size_t{KEYS} * sizeof(slot);
    mapping_bytes_ = bytes + HUGE_PAGE;
    mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) throw std::bad_alloc();
    void* start = mapping_;
    std::size_t space = mapping_bytes_;
    slots_ = static_cast<slot*>(std::align(HUGE_PAGE, bytes, start, space));
    // Huge pages where the system grants them: a full run touches every slot, and small-page
    // faults cost more than the checks themselves.
    madvise(slots_, bytes, MADV_HUGEPAGE);
    locks_ = new std::atomic<std::uint8_t>[BLOCKS]();
}

key_table::~key_table() {
    stop_paging_.store(true, std::memory_order_relaxed);
    // Wakes the pagers that wait for the frontier: it moves once more, to where no key is.
    frontier_.store(std::numeric_limits<std::uint32_t>::max(), std::memory_order_relaxed);
    frontier_.notify_all();
    for (auto& t : pagers_) t.join();
    munmap(mapping_, mapping_bytes_);
    delete[] locks_;
}

void key_table::start_paging(int threads) {
    // The pagers only save the checkers time: whichever cannot be started is done without.
    try {
        for (int i = 0; i < threads; ++i) pagers_.emplace_back([this] { page_ahead(); });
    } catch (const std::system_error&) {
    }
}

namespace {

constexpr std::size_t BLOCK_BYTES = std::size_t{RECORDS_PER_BATCH} * sizeof(key_table::slot);

// The huge page of the highest block reached, for a frontier above 0 (the mark rounds it up).
std::size_t page_of_frontier(std::uint32_t frontier) {
    return std::min<std::size_t>(frontier - 1, key_table::BLOCKS - 1) * BLOCK_BYTES / HUGE_PAGE;
}

}  // namespace

void key_table::raise_frontier(std::uint32_t mark) {
    std::uint32_t seen = frontier_.load(std::memory_order_relaxed);
    while (seen < mark && !frontier_.compare_exchange_weak(seen, mark, std::memory_order_relaxed)) {
    }
    // Pagers with nothing to do wait for the frontier to move. A raise comes every 6,400 keys,
    // twenty to a huge page, but what the pagers do depends only on the page the frontier is in:
    // they are woken when that changes (waking four threads costs the checker more than its
    // checks of those keys). A pager about to wait sees any raise: it waits only while the
    // frontier is the one it looked at.
    if (seen < mark && (seen == 0 || page_of_frontier(seen) != page_of_frontier(mark)))
        frontier_.notify_all();
}

void key_table::page_ahead() {
    const std::size_t bytes = std::size_t{KEYS} * sizeof(slot);
    const std::size_t pages = (bytes + HUGE_PAGE - 1) / HUGE_PAGE;
    char* const base = reinterpret_cast<char*>(slots_);
    while (!stop_paging_.load(std::memory_order_relaxed)) {
        const std::uint32_t frontier = frontier_.load(std::memory_order_relaxed);
        if (frontier == std::numeric_limits<std::uint32_t>::max()) break;  // the table is going
        std::size_t next = next_page_.load(std::memory_order_relaxed);
        if (frontier > 0) {
            const std::size_t here = page_of_frontier(frontier);
            const std::size_t until = std::min(pages, here + PAGES_AHEAD + 1);
            if (next + PAGES_AHEAD < here) {
                // The checkers jumped ahead; what they skipped they fault in themselves if need be.
                next_page_.compare_exchange_weak(next, here - PAGES_AHEAD, std::memory_order_relaxed);
                continue;
            }
            if (next < until) {
                if (!next_page_.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) continue;
                // Faults the page in as a write would, without touching the slots the checkers
                // may be writing meanwhile.
                const std::size_t size = std::min(HUGE_PAGE, bytes - next * HUGE_PAGE);
                if (madvise(base + next * HUGE_PAGE, size, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
                    return;  // a kernel without it (before 5.14): the checkers fault the pages in
                continue;
            }
        }
        // Nothing to fault in until a checker gets further: wait for that, rather than wake up
        // every so often (paced clients move the frontier seldom, and four napping threads
        // would cost more than the checks).
        frontier_.wait(frontier, std::memory_order_relaxed);
    }
}

void key_table::lock(std::uint32_t block) {
    auto& l = locks_[block];
    // Checkers meet on one block only while they are at the same keys; connections that carry the
    // same stream then follow one another a block apart.
    while (l.exchange(1, std::memory_order_acquire) != 0) {
        while (l.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    }
}

void key_table::unlock(std::uint32_t block) { locks_[block].store(0, std::memory_order_release); }

// ---- stream_checker ----

stream_checker::stream_checker(stream_kind kind, key_table& table, std::uint32_t connection)
    : kind_(kind),
      table_(table),
      connection_(connection),
      record_bytes_(kind == stream_kind::store ? static_cast<int>(sizeof(put_record))
                                               : static_cast<int>(sizeof(get_record))),
      batch_bytes_(kind == stream_kind::store ? PUT_BATCH_BYTES : GET_BATCH_BYTES) {}

stream_checker::~stream_checker() { release_block(); }

void stream_checker::switch_block(std::uint32_t block) {
    release_block();
    table_.reached(block);
    table_.lock(block);
    held_block_ = block;
    holding_ = true;
}

void stream_checker::release_block() {
    if (holding_) table_.unlock(held_block_);
    holding_ = false;
}

template <typename Describe>
void stream_checker::report(finding_kind kind, std::uint64_t offset, Describe describe) {
    // Junk can raise a finding in every record; only the first few of a kind are worth the text.
    if (!findings_.wants_details(kind)) {
        findings_.count_only(kind);
        return;
    }
    auto [expected, found] = describe();
    findings_.add({stream_name(kind_), kind, offset, std::move(expected), std::move(found), connection_});
}

void stream_checker::feed(const char* data, std::size_t size) {
    stats_.bytes += size;
    const auto batch = static_cast<std::size_t>(batch_bytes_);
    if (carry_len_ > 0) {
        const std::size_t take = std::min(size, batch - carry_len_);
        std::memcpy(carry_.data() + carry_len_, data, take);
        carry_len_ += take;
        data += take;
        size -= take;
        if (carry_len_ < batch) return;
        check_batch(carry_.data(), RECORDS_PER_BATCH, consumed_);
        consumed_ += batch;
        carry_len_ = 0;
    }
    while (size >= batch) {
        check_batch(data, RECORDS_PER_BATCH, consumed_);
        consumed_ += batch;
        data += batch;
        size -= batch;
    }
    if (size > 0) {
        std::memcpy(carry_.data(), data, size);
        carry_len_ = size;
    }
    // Never keep a block locked while waiting for the next read.
    release_block();
}

void stream_checker::finish(bool cut_by_server) {
    if (finished_) return;
    finished_ = true;
    const auto rec = static_cast<std::size_t>(record_bytes_);
    const std::size_t whole = carry_len_ / rec;
    const std::size_t rest = carry_len_ % rec;
    if (whole > 0) check_batch(carry_.data(), static_cast<int>(whole), consumed_);
    if (rest > 0 && !cut_by_server) {
        report(finding_kind::partial_record, consumed_ + whole * rec, [&] {
            return texts{std::to_string(record_bytes_) + " bytes",
                         std::to_string(rest) + " bytes at the end"};
        });
    }
    consumed_ += carry_len_;
    carry_len_ = 0;
    release_block();
}

bool stream_checker::complete() const {
    if (!stats_.any_key || stats_.last_key != static_cast<std::uint32_t>(LAST_KEY)) return false;
    return kind_ == stream_kind::lookup || (in_order_ && stats_.records == TOTAL_RECORDS);
}

void stream_checker::check_batch(const char* batch, int records, std::uint64_t offset) {
    stats_.records += static_cast<std::uint64_t>(records);
    if (records == RECORDS_PER_BATCH) ++stats_.batches;
    const auto rec = static_cast<std::size_t>(record_bytes_);
    const bool whole = records == RECORDS_PER_BATCH && batch_scan_available();
    if (kind_ == stream_kind::store) {
        if (whole && store_batch_in_order(batch, offset)) return;
        for (int i = 0; i < records; ++i) {
            const auto at = static_cast<std::size_t>(i) * rec;
            if (!store_next_in_order(batch + at, offset + at)) check_store_record(batch + at, offset + at);
        }
    } else {
        check_lookup_batch(batch, records, offset);
    }
}

// Key, separator and name, which both record kinds share. True when the key is readable and in
// range, so that it can take part in the sequence and cross checks.
bool stream_checker::check_common_fields(const char* r, std::uint64_t offset, std::uint32_t& key) {
    const bool key_ok = parse_key(r, key);
    if (!key_ok)
        report(finding_kind::bad_key, offset, [&] {
            return texts{"8 upper-case hexadecimal digits", quote_bytes(r, KEY_WIDTH)};
        });
    if (r[SEPARATOR_OFFSET] != ' ')
        report(finding_kind::bad_separator, offset + SEPARATOR_OFFSET, [&] {
            return texts{"\" \"", quote_bytes(r + SEPARATOR_OFFSET, 1)};
        });
    const int bad = first_outside(r + NAME_OFFSET, NAME_WIDTH, CLASS_NAME);
    if (bad >= 0)
        report(finding_kind::bad_name, offset + NAME_OFFSET + static_cast<std::uint64_t>(bad), [&] {
            return texts{"letters and spaces", quote_bytes(r + NAME_OFFSET, NAME_WIDTH)};
        });
    if (!key_ok) return false;
    stats_.any_key = true;
    stats_.last_key = key;
    if (!key_table::in_range(key)) {
        report(finding_kind::key_out_of_range, offset, [&] {
            return texts{"a key from 100 to 20000099", key_text(key)};
        });
        return false;
    }
    return true;
}

// The common case of a store record, at a fraction of the general path's cost: the next key in
// order, spelt as expected, and every field valid. Anything else (false) goes the general way,
// which then does all of it; nothing has changed by then.
bool stream_checker::store_next_in_order(const char* r, std::uint64_t offset) {
    if (next_key_ > static_cast<std::uint64_t>(LAST_KEY)) return false;
    if (next_key_text_for_ != next_key_) {
        spell_key(next_key_, next_key_text_);
        next_key_text_for_ = next_key_;
    }
    if (std::memcmp(r, next_key_text_.data(), KEY_WIDTH) != 0 || !separator_and_name_ok(r) || !phone_ok(r))
        return false;
    const auto key = static_cast<std::uint32_t>(next_key_);
    stats_.any_key = true;
    stats_.last_key = key;
    ++next_key_;
    next_key_text(next_key_text_);
    next_key_text_for_ = next_key_;
    hold_block(key_table::block_of(key));
    auto& s = table_.at(key);
    if (s.state != 0) {
        store_name(key, r + NAME_OFFSET, offset);
        return true;
    }
    // What store_name does for a slot no stream has touched: the name, stored first.
    std::memcpy(s.name, r + NAME_OFFSET, NAME_WIDTH);
    s.state = key_table::HAS_NAME | key_table::STORED | key_table::STORED_NAME;
    if (key > highest_stored_) highest_stored_ = key;
    return true;
}

// The last two digits of the key field for every low byte of a key, as the two bytes lie in the
// record.
constexpr std::array<std::uint16_t, 256> build_low_digits() {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    std::array<std::uint16_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
        t[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(DIGITS[v >> 4]) |
                                          static_cast<unsigned char>(DIGITS[v & 0xF]) << 8);
    return t;
}
constexpr auto LOW_DIGITS = build_low_digits();

// The first six digits of the key field of every key from `high` * 256 on, as the low six bytes
// of the field read as a little-endian word.
inline std::uint64_t high_digits(std::uint32_t high) {
    std::array<char, KEY_WIDTH> text;
    spell_key(std::uint64_t{high} << 8, text);
    std::uint64_t word = 0;
    std::memcpy(&word, text.data(), KEY_WIDTH - 2);
    return word;
}

// Whether the key fields of a whole batch are those of the hundred keys from `first` on, one to a
// record: each field read as one word and compared with the word it should be.
inline bool keys_follow(const char* batch, int record_bytes, std::uint32_t first) {
    static_assert(KEY_WIDTH == 8 && std::endian::native == std::endian::little);
    std::uint64_t high = high_digits(first >> 8);
    for (std::uint32_t i = 0; i < RECORDS_PER_BATCH; ++i) {
        const std::uint32_t key = first + i;
        if ((key & 0xFF) == 0 && i > 0) high = high_digits(key >> 8);
        const std::uint64_t expected = high | std::uint64_t{LOW_DIGITS[key & 0xFF]} << 48;
        std::uint64_t field;
        std::memcpy(&field, batch + static_cast<std::size_t>(i) * static_cast<std::size_t>(record_bytes),
                    KEY_WIDTH);
        if (field != expected) return false;
    }
    return true;
}

// The common case of a whole store batch: the next hundred keys in order, from the first of a
// block, every field valid. What it does is what store_next_in_order does for each of its
// records, with the fields tested in a few wide steps and the block taken once. Anything else
// (false) goes record by record; nothing has changed by then.
bool stream_checker::store_batch_in_order(const char* b, std::uint64_t offset) {
    const std::uint64_t first = next_key_;
    if (first + RECORDS_PER_BATCH - 1 > static_cast<std::uint64_t>(LAST_KEY) ||
        (first - FIRST_KEY) % RECORDS_PER_BATCH != 0 || !batch_fields_ok(stream_kind::store, b))
        return false;
    const auto base = static_cast<std::uint32_t>(first);
    if (!keys_follow(b, record_bytes_, base)) return false;
    hold_block(key_table::block_of(base));
    constexpr std::uint8_t STORED_FIRST = key_table::HAS_NAME | key_table::STORED | key_table::STORED_NAME;
    // Looked up before, by the name now stored: what store_name does for it.
    constexpr std::uint8_t LOOKED_UP_ONLY = key_table::HAS_NAME | key_table::LOOKED_UP;
    key_table::slot* const slots = &table_.at(base);
    std::uint64_t resolved = 0;
    for (std::uint32_t i = 0; i < RECORDS_PER_BATCH; ++i) {
        const char* r = b + static_cast<std::size_t>(i) * sizeof(put_record);
        const std::uint8_t state = slots[i].state;
        if (state == 0) {
            // The name and the byte after it in one move; the state then takes that byte's place.
            std::memcpy(&slots[i], r + NAME_OFFSET, sizeof(key_table::slot));
            slots[i].state = STORED_FIRST;
        } else if (state == LOOKED_UP_ONLY && std::memcmp(slots[i].name, r + NAME_OFFSET, NAME_WIDTH) == 0) {
            slots[i].state = state | key_table::STORED | key_table::STORED_NAME;
            ++resolved;
        } else {
            // store_name sees the slots before it as this connection's, as they are.
            highest_stored_ = std::max(highest_stored_, base + i - 1);
            store_name(base + i, r + NAME_OFFSET, offset + static_cast<std::size_t>(i) * sizeof(put_record));
        }
    }
    cross_.resolved += resolved;
    highest_stored_ = std::max(highest_stored_, base + RECORDS_PER_BATCH - 1);
    stats_.any_key = true;
    stats_.last_key = base + RECORDS_PER_BATCH - 1;
    next_key_ = first + RECORDS_PER_BATCH;
    return true;
}

// The common case of a lookup batch that is not a repeat: a block's hundred keys in order, above
// the batch before, every field valid. What it does is what the general way does for such a
// batch, with the fields tested in a few wide steps and a slot no stream has touched filled in
// one write. Anything else (false) goes the general way; nothing has changed by then.
bool stream_checker::lookup_batch_in_order(const char* b, std::uint64_t offset) {
    std::uint32_t base = 0;
    if (!fast_key(b, base) || !key_table::in_range(base) || base % RECORDS_PER_BATCH != 0 ||
        base + RECORDS_PER_BATCH - 1 > static_cast<std::uint32_t>(LAST_KEY) ||
        (have_previous_base_ && base <= previous_base_) || !batch_fields_ok(stream_kind::lookup, b))
        return false;
    if (!keys_follow(b, record_bytes_, base)) return false;
    hold_block(key_table::block_of(base));
    constexpr std::uint8_t LOOKED_UP_FIRST = key_table::HAS_NAME | key_table::LOOKED_UP;
    key_table::slot* const slots = &table_.at(base);
    // Stored before, and not yet looked up: what lookup_name does for it when the names agree.
    constexpr std::uint8_t STORED_ONLY = key_table::HAS_NAME | key_table::STORED | key_table::STORED_NAME;
    std::uint64_t fresh = 0, resolved = 0;
    for (std::uint32_t i = 0; i < RECORDS_PER_BATCH; ++i) {
        const char* r = b + static_cast<std::size_t>(i) * sizeof(get_record);
        const std::uint8_t state = slots[i].state;
        if (state == 0) {
            // The name and the byte after it in one move (the last record's name alone, that
            // byte being past the batch); the state then takes that byte's place.
            if (i + 1 < RECORDS_PER_BATCH)
                std::memcpy(&slots[i], r + NAME_OFFSET, sizeof(key_table::slot));
            else
                std::memcpy(slots[i].name, r + NAME_OFFSET, NAME_WIDTH);
            slots[i].state = LOOKED_UP_FIRST;
            ++fresh;
        } else if (state == STORED_ONLY && std::memcmp(slots[i].name, r + NAME_OFFSET, NAME_WIDTH) == 0) {
            slots[i].state = state | key_table::LOOKED_UP;
            ++resolved;
        } else {
            lookup_name(base + i, r + NAME_OFFSET, offset + static_cast<std::size_t>(i) * sizeof(get_record));
        }
    }
    cross_.keys += fresh + resolved;
    cross_.resolved += resolved;
    stats_.any_key = true;
    stats_.last_key = base + RECORDS_PER_BATCH - 1;
    std::memcpy(previous_.data(), b, GET_BATCH_BYTES);
    previous_records_ = RECORDS_PER_BATCH;
    have_previous_base_ = true;
    previous_base_ = base;
    return true;
}

void stream_checker::check_store_record(const char* r, std::uint64_t offset) {
    std::uint32_t key = 0;
    if (fast_key(r, key) && key == next_key_ && key_table::in_range(key) && separator_and_name_ok(r) &&
        phone_ok(r)) {
        stats_.any_key = true;
        stats_.last_key = key;
        next_key_ = std::uint64_t{key} + 1;
        store_name(key, r + NAME_OFFSET, offset);
        return;
    }
    const bool usable = check_common_fields(r, offset, key);
    const int bad_phone = first_outside(r + PHONE_OFFSET, PHONE_WIDTH, CLASS_DIGIT);
    if (bad_phone >= 0)
        report(finding_kind::bad_phone, offset + PHONE_OFFSET + static_cast<std::uint64_t>(bad_phone), [&] {
            return texts{"9 decimal digits", quote_bytes(r + PHONE_OFFSET, PHONE_WIDTH)};
        });

    if (!usable) {
        // An unusable key still takes its place in the sequence, so the records after it are
        // not all reported as out of order.
        ++next_key_;
        return;
    }
    if (key != next_key_) {
        in_order_ = false;
        const std::uint64_t expected = next_key_;
        report(key > next_key_ ? finding_kind::store_key_skipped : finding_kind::store_key_repeated, offset,
               [&] {
                   return texts{key_text(expected), key_text(key)};
               });
    }
    next_key_ = std::uint64_t{key} + 1;
    store_name(key, r + NAME_OFFSET, offset);
}

void stream_checker::check_lookup_batch(const char* b, int records, std::uint64_t offset) {
    const auto rec = static_cast<std::size_t>(record_bytes_);
    const std::size_t bytes = static_cast<std::size_t>(records) * rec;
    // A repeat byte for byte equal to the batch before it holds nothing new: its checks would
    // give exactly the results of that batch's.
    if (previous_records_ >= records && std::memcmp(b, previous_.data(), bytes) == 0) {
        if (records == RECORDS_PER_BATCH) ++stats_.repeats;
        return;
    }
    if (records == RECORDS_PER_BATCH && batch_scan_available() && lookup_batch_in_order(b, offset)) return;

    bool have_base = false;
    std::uint32_t base = 0;
    bool usable[RECORDS_PER_BATCH];
    std::uint32_t keys[RECORDS_PER_BATCH];
    for (int i = 0; i < records; ++i) {
        const auto at = static_cast<std::size_t>(i) * rec;
        const auto index = static_cast<std::uint32_t>(i);
        if (have_base && fast_key(b + at, keys[i]) && keys[i] == base + index &&
            key_table::in_range(keys[i]) && separator_and_name_ok(b + at)) {
            usable[i] = true;
            stats_.last_key = keys[i];
            continue;
        }
        usable[i] = check_common_fields(b + at, offset + at, keys[i]);
        if (!usable[i]) continue;
        if (!have_base) {
            // The batch's first key follows from its first usable record.
            have_base = true;
            base = keys[i] - index;
            if (keys[i] < index || base % RECORDS_PER_BATCH != 0) {
                const std::uint32_t key = keys[i];
                report(finding_kind::lookup_batch_misaligned, offset + at, [&] {
                    return texts{"a batch whose first key is a multiple of 100",
                                 key_text(key) + " as record " + std::to_string(i) + " of the batch"};
                });
            }
        } else if (keys[i] != base + index) {
            // A key out of place in its batch takes no part in the cross-check.
            usable[i] = false;
            const std::uint32_t key = keys[i];
            report(finding_kind::lookup_key_out_of_sequence, offset + at, [&] {
                return texts{key_text(std::uint64_t{base} + index), key_text(key)};
            });
        }
    }

    if (have_base && have_previous_base_ && base == previous_base_) {
        std::size_t diff = 0;
        while (diff < bytes && b[diff] == previous_[diff]) ++diff;
        const std::size_t record_start = diff - diff % rec;
        report(finding_kind::lookup_repeat_altered, offset + diff, [&] {
            return texts{
                "the batch before it again, here " + quote_bytes(previous_.data() + record_start, rec),
                quote_bytes(b + record_start, rec)};
        });
        // The first copy stays the reference for further repeats; the altered one is not learnt.
        if (records == RECORDS_PER_BATCH) ++stats_.repeats;
        return;
    }
    if (have_base && have_previous_base_ && base < previous_base_) {
        const std::uint32_t before = previous_base_;
        report(finding_kind::lookup_batch_out_of_order, offset, [&] {
            return texts{"a first key above " + key_text(before), key_text(base)};
        });
    }

    for (int i = 0; i < records; ++i) {
        const auto at = static_cast<std::size_t>(i) * rec;
        if (usable[i]) lookup_name(keys[i], b + at + NAME_OFFSET, offset + at);
    }
    std::memcpy(previous_.data(), b, bytes);
    previous_records_ = records;
    if (have_base) {
        have_previous_base_ = true;
        previous_base_ = base;
    }
}

void stream_checker::store_name(std::uint32_t key, const char* name, std::uint64_t offset) {
    hold_block(key_table::block_of(key));
    auto& s = table_.at(key);
    const std::uint8_t before = s.state;
    const bool new_here = key > highest_stored_;
    if (new_here) highest_stored_ = key;
    if (before & key_table::STORED) {
        // A key this connection has stored before is a repeat in its own stream, reported there.
        // One that another connection stored must carry the same name.
        if (!new_here) return;
        const bool differs = std::memcmp(s.name, name, NAME_WIDTH) != 0;
        if (before & key_table::STORED_NAME) {
            if (differs)
                report(finding_kind::store_name_conflict, offset + NAME_OFFSET, [&] {
                    return texts{"the name stored for " + key_text(key) + " on another connection, " +
                                     quote_bytes(s.name, NAME_WIDTH),
                                 quote_bytes(name, NAME_WIDTH)};
                });
        } else if (!differs) {
            // The first store already differed from the looked-up name, which the slot kept: a
            // name equal to that one is sure to differ from the first store's. (Any other name
            // differs from the looked-up one, and the key is reported as mismatched already.)
            report(finding_kind::store_name_conflict, offset + NAME_OFFSET, [&] {
                return texts{"the name stored for " + key_text(key) +
                                 " on another connection, which differs from the looked-up " +
                                 quote_bytes(s.name, NAME_WIDTH),
                             quote_bytes(name, NAME_WIDTH)};
            });
        }
        return;
    }
    std::uint8_t after = before | key_table::STORED;
    if (!(before & key_table::HAS_NAME)) {
        std::memcpy(s.name, name, NAME_WIDTH);
        after |= key_table::HAS_NAME | key_table::STORED_NAME;
    } else if (std::memcmp(s.name, name, NAME_WIDTH) == 0) {
        after |= key_table::STORED_NAME;
    } else {
        report(finding_kind::name_mismatch, offset + NAME_OFFSET, [&] {
            return texts{"the name looked up for " + key_text(key) + ", " + quote_bytes(s.name, NAME_WIDTH),
                         quote_bytes(name, NAME_WIDTH)};
        });
        after |= key_table::MISMATCH;
    }
    if (before & key_table::LOOKED_UP) {
        ++cross_.resolved;
        if (after & key_table::MISMATCH) ++cross_.mismatched;
    }
    s.state = after;
}

void stream_checker::lookup_name(std::uint32_t key, const char* name, std::uint64_t offset) {
    hold_block(key_table::block_of(key));
    auto& s = table_.at(key);
    const std::uint8_t before = s.state;
    std::uint8_t after = before;
    if (!(before & key_table::LOOKED_UP)) {
        after |= key_table::LOOKED_UP;
        ++cross_.keys;
        if (before & key_table::STORED) ++cross_.resolved;
    }
    if (!(before & key_table::HAS_NAME)) {
        std::memcpy(s.name, name, NAME_WIDTH);
        after |= key_table::HAS_NAME;
    } else if (std::memcmp(s.name, name, NAME_WIDTH) != 0) {
        const char* source =
            (before & key_table::STORED) ? "the name stored for " : "the name looked up first for ";
        report(finding_kind::name_mismatch, offset + NAME_OFFSET, [&] {
            return texts{source + key_text(key) + ", " + quote_bytes(s.name, NAME_WIDTH),
                         quote_bytes(name, NAME_WIDTH)};
        });
        after |= key_table::MISMATCH;
    }
    // A key counts as mismatched once it is both stored and looked up with a differing name.
    constexpr std::uint8_t all = key_table::STORED | key_table::LOOKED_UP | key_table::MISMATCH;
    if ((after & all) == all && (before & all) != all) ++cross_.mismatched;
    s.state = after;
}

}  // namespace loadcheck
