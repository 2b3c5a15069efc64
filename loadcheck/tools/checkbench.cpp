// checkbench: the stream checker's own speed, without sockets: feeds valid store or lookup
// batches from memory in 1 MiB pieces, with or without the SHA-256 beside it, and prints GB/s.
// Separates what loadcheck costs from what the kernel's socket copy costs on a given machine.
//
//   checkbench store|lookup [BATCHES] [REPEAT]
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checker.hpp"
#include "digest.hpp"

namespace {

// Writes a valid record in place. The row depends on the key alone, so a store and a lookup record
// for the same key carry the same name.
template <typename Record>
void fill(Record& r, std::uint32_t key) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    // Chosen before the digit loop below, which shifts `key` down to nothing.
    const auto& row = TEMPLATE_ROWS[key % TEMPLATE_ROWS.size()];
    // Pads with spaces first, as the copied name may be shorter than the field and has no
    // terminator in it.
    std::memset(r.name, ' ', NAME_WIDTH);
    std::memcpy(r.name, row.name, std::strlen(row.name));
    r.separator = ' ';
    // Fills from the last digit to the first, four bits at a time: 100 is 0x64, so '4' goes last,
    // '6' before it and zeros in front.
    for (int i = KEY_WIDTH - 1; i >= 0; --i, key >>= 4) r.key[i] = DIGITS[key & 0xF];
    // Lookup records have no phone; in a template this test turns the copy off for them rather
    // than failing to compile.
    if constexpr (requires { r.phone; }) std::memcpy(r.phone, row.phone, PHONE_WIDTH);
}

// A count argument: the whole of `text` must be a non-negative decimal number.
bool parse_count(const char* text, long& value) {
    const char* end = text + std::strlen(text);
    // from_chars takes no leading space or plus sign and reports overflow in `ec`. "12x" parses as
    // 12 but stops short of `end`, and "-3" is refused by its sign. `value` may have changed even
    // on failure.
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: checkbench store|lookup [BATCHES] [REPEAT]\n");
        return 2;
    }
    const bool store = std::strcmp(argv[1], "store") == 0;
    long batches = 200000;
    long repeat = 1;
    if ((argc > 2 && !parse_count(argv[2], batches)) || (argc > 3 && !parse_count(argv[3], repeat))) {
        std::fprintf(stderr, "checkbench: BATCHES and REPEAT must be non-negative integers\n");
        return 2;
    }
    const std::size_t bb = store ? PUT_BATCH_BYTES : GET_BATCH_BYTES;
    std::vector<char> stream;
    // Takes the memory once, so the stream is not moved while it grows.
    stream.reserve(static_cast<std::size_t>(batches * repeat) * bb);
    std::vector<char> one(bb);
    for (long b = 0; b < batches; ++b) {
        for (int i = 0; i < RECORDS_PER_BATCH; ++i) {
            // Keys run on from batch to batch: batch 2, record 5 is key 100 + 205 = 305.
            const auto key = static_cast<std::uint32_t>(FIRST_KEY + b * RECORDS_PER_BATCH + i);
            if (store)
                fill(reinterpret_cast<put_batch*>(one.data())->records[i], key);
            else
                fill(reinterpret_cast<get_batch*>(one.data())->records[i], key);
        }
        // Copies of a batch lie next to each other, as a repeated lookup does, before the next
        // batch starts.
        for (long r = 0; r < repeat; ++r) stream.insert(stream.end(), one.begin(), one.end());
    }
    // Not a multiple of either record size: 1,048,576 is 33 * 31,775 + 1, so a piece can end
    // inside a record and the checker has to carry the rest over.
    constexpr std::size_t PIECE = 1 << 20;
    for (int pass = 0; pass < 2; ++pass) {
        // A new table for each pass, so the second does not meet the keys of the first; made
        // before the clock starts, so its setup is not timed.
        loadcheck::key_table table;
        loadcheck::stream_checker checker(
            store ? loadcheck::stream_kind::store : loadcheck::stream_kind::lookup, table);
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < stream.size(); at += PIECE)
            checker.feed(stream.data() + at, std::min(PIECE, stream.size() - at));
        checker.finish(false);
        const double check_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        loadcheck::sha256 hash;
        const auto t1 = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < stream.size(); at += PIECE)
            hash.update(stream.data() + at, std::min(PIECE, stream.size() - at));
        // Inside the timed part, so finishing the hash counts as well.
        const std::string digest = hash.hex();
        const double hash_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        const double gb = static_cast<double>(stream.size()) / 1e9;
        std::printf("%s pass %d: %zu bytes, checks %.2f GB/s, sha256 %.2f GB/s, findings %llu\n", argv[1],
                    pass + 1, stream.size(), gb / check_s, gb / hash_s,
                    static_cast<unsigned long long>(checker.findings().total()));
    }
    return 0;
}
