/*
 * Turns bytes fed in pieces into hex text, through one library hash state per object. Constructors
 * allocate and start the state, update folds in each piece in stream order, and hex passes the
 * final bytes to hex_of. A library failure checked here becomes an exception.
 */
#include "digest.hpp"

#include <openssl/evp.h>
#include <xxhash.h>
#if LOADGEN_XXH_DISPATCH
// The widest vector code the CPU has; the reading thread digests every byte it checks.
#include <xxh_x86dispatch.h>
#endif

#include <new>
#include <stdexcept>

namespace loadcheck {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0x3C gives '3' (60 >> 4 = 3), then 'c' (60 & 15 = 12).
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

xxh128::xxh128() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    if (XXH3_128bits_reset(state_) != XXH_OK) {
        // The destructor does not run when a constructor throws, so the state is freed here.
        XXH3_freeState(state_);
        throw std::runtime_error("XXH3-128 cannot be started");
    }
}

xxh128::~xxh128() { XXH3_freeState(state_); }

void xxh128::update(const void* data, std::size_t size) {
    // An empty piece never reaches the library, so data may be null when size is 0.
    if (size > 0 && XXH3_128bits_update(state_, data, size) != XXH_OK)
        throw std::runtime_error("XXH3-128 update failed");
}

std::string xxh128::hex() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_));
    return hex_of(canonical.digest, sizeof canonical.digest);
}

sha256::sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
    }
}

sha256::~sha256() { EVP_MD_CTX_free(ctx_); }

void sha256::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    // Only the length bytes written are printed: 32 for SHA-256, hence 64 digits.
    return hex_of(digest, length);
}

}  // namespace loadcheck
