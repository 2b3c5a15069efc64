// Digests of a stream fed in pieces: XXH3-128 (libxxhash), the one every report carries, and
// SHA-256 (OpenSSL's EVP interface), carried on request.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;
struct XXH3_state_s;

namespace loadcheck {

// XXH3-128 in the canonical form `xxhsum -H2` prints: the 128-bit value big-endian, as 32
// lower-case hex digits, so that a captured stream can be checked with that command.
class xxh128 {
  public:
    xxh128();
    ~xxh128();
    xxh128(const xxh128&) = delete;
    xxh128& operator=(const xxh128&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything so far; more may still be fed afterwards.
    std::string hex() const;

  private:
    XXH3_state_s* state_;
};

class sha256 {
  public:
    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;

    void update(const void* data, std::size_t size);
    // Lower-case hex of the digest; the object is spent afterwards.
    std::string hex();

  private:
    evp_md_ctx_st* ctx_;
};

}  // namespace loadcheck
