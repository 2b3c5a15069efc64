// The streams' digests in-process: the values `xxhsum -H2` and `sha256sum` print for the same
// bytes (computed once with those commands), whatever the pieces the bytes come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "digest.hpp"

namespace {

// 256 bytes 0..255, 4099 times over: over a megabyte, so that the digests cross the internal
// block boundaries of both, and not a multiple of any of them.
std::string counting_bytes() {
    std::string out;
    for (int n = 0; n < 4099; ++n)
        for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
}

struct digest_case {
    const char* name;
    std::string bytes;
    const char* xxh128;  // xxhsum -H2
    const char* sha256;  // sha256sum
};

std::vector<digest_case> cases() {
    return {
        {"nothing", "", "99aa06d3014798d86001c324468d497f",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "06b05ab6733a618578af5f94892f3950",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"counting", counting_bytes(), "3eb413071bb36356ebd7da7da24295f8",
         "94df93bd19ecda40a8c3554f6cd4030e1ae324cfbf4ab25855ca94cab992ad3c"},
    };
}

TEST(Digests, AreWhatTheStandardCommandsPrintInAnyPieces) {
    for (const auto& c : cases()) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1} << 22}) {
            loadcheck::xxh128 x;
            loadcheck::sha256 s;
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
                const std::size_t n = std::min(piece, c.bytes.size() - at);
                x.update(c.bytes.data() + at, n);
                s.update(c.bytes.data() + at, n);
            }
            EXPECT_EQ(x.hex(), c.xxh128) << c.name << " in pieces of " << piece;
            EXPECT_EQ(s.hex(), c.sha256) << c.name << " in pieces of " << piece;
        }
    }
}

// The XXH3-128 may be read at any point and the stream go on.
TEST(Digests, Xxh128CanBeReadAndFedOn) {
    loadcheck::xxh128 x;
    x.update("ab", 2);
    EXPECT_EQ(x.hex().size(), 32u);
    x.update("c", 1);
    EXPECT_EQ(x.hex(), "06b05ab6733a618578af5f94892f3950");
}

}  // namespace
