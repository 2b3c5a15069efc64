// The digests loadcheck gives of the bytes it read, over its real sockets: each stream's XXH3-128
// is what `xxhsum -H2` prints for the same bytes, so a capture can be checked with that command;
// the SHA-256 is there only when asked for, beside it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "read_json.hpp"
#include "streams.hpp"
#include "testsupport/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadcheck_tests::run;
using nlohmann::json;
using testsupport::connect_to;
using testsupport::exit_result;
using testsupport::send_bytes;
using testsupport::unique_fd;

constexpr auto DEADLINE = 60s;

// What `xxhsum -H2 FILE` prints for `bytes`: its first word.
std::string xxhsum_of(const fs::path& dir, const std::string& name, const std::string& bytes) {
    const fs::path file = dir / name;
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string command = "xxhsum -H2 '" + file.string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return "cannot run xxhsum";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    if (!got) return "no output from xxhsum";
    std::string text(line);
    return text.substr(0, text.find(' '));
}

std::string sha256_of(const std::string& bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += DIGITS[sum[i] >> 4];
        out += DIGITS[sum[i] & 0x0F];
    }
    return out;
}

std::string with(std::string s, std::size_t at, const std::string& bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
}

struct fed_streams {
    const char* name;
    std::string store;
    std::string lookup;
};

// Valid prefixes of both streams, a copy with one letter of a name changed, and streams cut in
// the middle of a record: the digest is of the bytes as read, whatever the checks found.
std::vector<fed_streams> fed_cases() {
    const std::string store = streams::store_stream(30);
    const std::string lookup = streams::lookup_stream({100, 100, 200, 300, 300, 300, 2900});
    const std::size_t name = 33 * 1234 + 9 + 2;
    return {
        {"ValidPrefixes", store, lookup},
        {"OneNameLetterChanged", with(store, name, store[name] == 'x' ? "y" : "x"), lookup},
        {"CutMidRecord", store.substr(0, 33 * 777 + 20), lookup.substr(0, 24 * 150 + 5)},
    };
}

void PrintTo(const fed_streams& c, std::ostream* os) { *os << c.name; }

class StreamDigest : public ::testing::TestWithParam<fed_streams> {};

TEST_P(StreamDigest, IsWhatXxhsumPrintsOfTheBytesFed) {
    const fed_streams& c = GetParam();
    run r;
    ASSERT_TRUE(r.ready());
    for (const auto& [path, bytes] :
         {std::pair{r.store_path(), &c.store}, std::pair{r.lookup_path(), &c.lookup}}) {
        const unique_fd fd = connect_to(path);
        ASSERT_TRUE(fd && send_bytes(fd.get(), *bytes));
    }
    const exit_result exit = r.checker->wait(DEADLINE);
    ASSERT_FALSE(exit.timed_out);
    const json report = r.report();
    const std::string text = r.checker->stdout_text();
    for (const auto& [kind, bytes] : {std::pair{"store", &c.store}, std::pair{"lookup", &c.lookup}}) {
        const std::string expected = xxhsum_of(r.dir.path(), std::string(kind) + ".bin", *bytes);
        ASSERT_EQ(expected.size(), 32u) << expected;
        EXPECT_EQ(report[kind]["bytes"], bytes->size()) << kind;
        EXPECT_EQ(report[kind]["xxh128"], expected) << kind;
        EXPECT_EQ(report[kind]["connections"][0]["xxh128"], expected) << kind;
        EXPECT_NE(text.find("       xxh128 " + expected + "\n"), std::string::npos) << text;
        // Not asked for: not computed, not given.
        EXPECT_FALSE(report[kind].contains("sha256")) << kind;
        EXPECT_FALSE(report[kind]["connections"][0].contains("sha256")) << kind;
    }
    EXPECT_EQ(text.find("sha256"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamDigest, ::testing::ValuesIn(fed_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --sha256 adds the SHA-256 of every connection beside its XXH3-128, in the text and the JSON,
// and "identical" holds of both.
TEST(StreamDigests, Sha256IsGivenBesideTheXxh128WhenAskedFor) {
    for (const char* connections : {"1", "2"}) {
        run r({"--sha256", "--connections", connections});
        ASSERT_TRUE(r.ready());
        const std::string store = streams::store_stream(12);
        const std::string lookup = streams::lookup_stream({100, 100, 1000});
        for (int i = 0; i < std::stoi(connections); ++i)
            for (const auto& [path, bytes] :
                 {std::pair{r.store_path(), &store}, std::pair{r.lookup_path(), &lookup}}) {
                const unique_fd fd = connect_to(path);
                ASSERT_TRUE(fd && send_bytes(fd.get(), *bytes));
            }
        const exit_result exit = r.checker->wait(DEADLINE);
        ASSERT_FALSE(exit.timed_out);
        const std::string text = r.checker->stdout_text();
        EXPECT_EQ(exit.status, 0) << text;
        const json report = r.report();
        for (const auto& [kind, bytes] : {std::pair{"store", &store}, std::pair{"lookup", &lookup}}) {
            const std::string xxh = xxhsum_of(r.dir.path(), std::string(kind) + ".bin", *bytes);
            const std::string sha = sha256_of(*bytes);
            EXPECT_EQ(report[kind]["xxh128"], xxh) << kind;
            EXPECT_EQ(report[kind]["sha256"], sha) << kind;
            for (const json& c : report[kind]["connections"]) {
                EXPECT_EQ(c["xxh128"], xxh) << kind;
                EXPECT_EQ(c["sha256"], sha) << kind;
            }
            EXPECT_EQ(report[kind]["identical"], true) << kind;
            // One connection: a line each; several: one line for all, as they are identical.
            std::string line =
                std::string(connections) == "1" ? "       xxh128 " : "all 2 identical, xxh128 ";
            line += xxh;
            line += std::string(connections) == "1" ? "\n       sha256 " : ", sha256 ";
            line += sha;
            line += "\n";
            EXPECT_NE(text.find(line), std::string::npos) << text;
        }
    }
}

}  // namespace
