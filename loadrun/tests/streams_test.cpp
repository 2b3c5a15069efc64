// The flood streams: made in one pass, they must be the very bytes the two clients write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/streams.hpp"
#include "send_plan.hpp"

namespace {

using namespace loadrun;

// A read-only view of a sealed stream, as a sender maps it.
class mapped_stream {
  public:
    explicit mapped_stream(const flood_stream& s) : size_(s.bytes) {
        if (size_ > 0) data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, s.fd.get(), 0);
    }
    ~mapped_stream() {
        if (data_ != MAP_FAILED && data_ != nullptr) ::munmap(data_, size_);
    }
    mapped_stream(const mapped_stream&) = delete;
    mapped_stream& operator=(const mapped_stream&) = delete;
    std::string_view bytes() const {
        return data_ == MAP_FAILED || data_ == nullptr
                   ? std::string_view{}
                   : std::string_view(static_cast<const char*>(data_), size_);
    }

  private:
    std::size_t size_;
    void* data_ = nullptr;
};

std::string sha256_hex(std::string_view data) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    (void)EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    (void)EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    (void)EVP_DigestFinal_ex(ctx.get(), sum, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += hex[sum[i] >> 4];
        text += hex[sum[i] & 15];
    }
    return text;
}

// The XXH3-128 as loadcheck and `xxhsum -H2` give it: the 128-bit value big-endian, in hex.
std::string xxh128_hex(std::string_view data) {
    XXH128_canonical_t sum;
    XXH128_canonicalFromHash(&sum, XXH3_128bits(data.data(), data.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : sum.digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// Each client's own cycle, from its own fresh rand() sequence, without a socket.
std::string store_client_stream(int cycles) {
    std::srand(1);
    put_batch batch;
    fill_template(batch);
    std::string out;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        (void)mutate_batch(batch);
        stamp_keys(batch, cycle * RECORDS_PER_BATCH);
        out.append(reinterpret_cast<const char*>(&batch), sizeof batch);
    }
    return out;
}

struct lookup_replay {
    std::string bytes;
    int skipped = 0, once = 0, twenty = 0;
};

lookup_replay lookup_client_stream(int cycles) {
    lookup_replay out;
    std::srand(1);
    get_batch batch;
    fill_template(batch);
    std::int32_t progress = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::int32_t base = cycle * RECORDS_PER_BATCH;
        const send_plan plan = plan_sends(mutate_batch(batch), progress);
        stamp_keys(batch, base);
        for (int n = 0; n < plan.sends; ++n)
            out.bytes.append(reinterpret_cast<const char*>(&batch), sizeof batch);
        ++(plan.sends == 0 ? out.skipped : plan.sends == 1 ? out.once : out.twenty);
        progress = base / PROGRESS_UNIT;
    }
    return out;
}

TEST(FloodStreams, FullRunHasTheClientsSizesAndDigests) {
    const flood_streams streams = make_flood_streams();
    EXPECT_EQ(streams.store.bytes, 660'000'000u);
    EXPECT_EQ(streams.store.batches, 200'000u);
    EXPECT_EQ(streams.store.records, 20'000'000u);
    EXPECT_EQ(streams.lookup.bytes, 1'351'296'000u);
    EXPECT_EQ(streams.lookup.batches, 563'040u);
    EXPECT_EQ(streams.lookup.records, 56'304'000u);
    EXPECT_GT(streams.seconds, 0.0);
    for (const flood_stream* s : {&streams.store, &streams.lookup})
        EXPECT_EQ(static_cast<std::uint64_t>(::lseek(s->fd.get(), 0, SEEK_END)), s->bytes);
    // The digests a server computes over a full run of the real clients: loadcheck's XXH3-128 and
    // SHA-256 (README.md gives both).
    EXPECT_EQ(xxh128_hex(mapped_stream(streams.store).bytes()), "7d04c39f6324c744510e8e5894ed6e15");
    EXPECT_EQ(xxh128_hex(mapped_stream(streams.lookup).bytes()), "ea0a404ee13b836748909328040b508a");
    EXPECT_EQ(sha256_hex(mapped_stream(streams.store).bytes()),
              "582d702f4592f16dd0a9038bbff9322fb69760801d89d67bfdb8348deb9c9f43");
    EXPECT_EQ(sha256_hex(mapped_stream(streams.lookup).bytes()),
              "dcc854ab6d06497be265dc21054435cfea22dd58e74b30b58bee65100e1ae4bf");
}

// Far enough that the lookup stream has skipped, single and repeated batches and pauses, and
// the percentage moves; each stream is compared with its own client's cycle run separately.
TEST(FloodStreams, FirstCyclesEqualEachClientsOwnBatches) {
    constexpr int CYCLES = 4'100;
    const flood_streams streams = make_flood_streams(CYCLES);
    const std::string store = store_client_stream(CYCLES);
    const lookup_replay lookup = lookup_client_stream(CYCLES);
    ASSERT_EQ(streams.store.batches, static_cast<std::uint64_t>(CYCLES));
    ASSERT_EQ(streams.lookup.bytes, lookup.bytes.size());
    EXPECT_EQ(streams.lookup.batches, lookup.bytes.size() / GET_BATCH_BYTES);
    EXPECT_TRUE(mapped_stream(streams.store).bytes() == store);
    EXPECT_TRUE(mapped_stream(streams.lookup).bytes() == lookup.bytes);
    // The sample holds every kind of lookup cycle, or the comparison would prove less.
    EXPECT_GT(lookup.skipped, 0);
    EXPECT_GT(lookup.once, 0);
    EXPECT_GT(lookup.twenty, 0);
}

TEST(FloodStreams, AreSealedAndNotInherited) {
    const flood_streams streams = make_flood_streams(10);
    for (const flood_stream* s : {&streams.store, &streams.lookup}) {
        EXPECT_EQ(::fcntl(s->fd.get(), F_GET_SEALS),
                  F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
        EXPECT_EQ(::fcntl(s->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_LT(::pwrite(s->fd.get(), "x", 1, 0), 0);
        EXPECT_NE(::ftruncate(s->fd.get(), 0), 0);
        EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd.get(), 0), MAP_FAILED);
    }
    EXPECT_EQ(streams.store.bytes, 10u * PUT_BATCH_BYTES);
}

TEST(FloodStreams, AStopAskedForEndsTheMakingAndGivesNoStream) {
    for (const int asks_before_stop : {1, 3}) {
        int asked = 0;
        const flood_streams streams =
            make_flood_streams(FULL_RUN_CYCLES, [&] { return ++asked >= asks_before_stop; });
        EXPECT_TRUE(streams.stopped);
        EXPECT_EQ(asked, asks_before_stop);
        EXPECT_FALSE(streams.store.fd);
        EXPECT_FALSE(streams.lookup.fd);
    }
    // A stop never asked for leaves the streams whole.
    const flood_streams whole = make_flood_streams(600, [] { return false; });
    EXPECT_FALSE(whole.stopped);
    EXPECT_EQ(whole.store.bytes, 600u * PUT_BATCH_BYTES);
}

}  // namespace
