// SHA-256 of a stream fed in pieces, through OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace loadcheck {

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
