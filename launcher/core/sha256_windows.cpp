/*
 * Computes SHA-256 with Windows CNG. The constructor opens the SHA-256 algorithm provider and
 * creates a hash object from it, and State keeps both handles. update feeds data to the hash, and
 * hex_digest finishes it into 32 bytes spelled as lower-case hex. Any failing call throws.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it needs.
#include <bcrypt.h>

#include <stdexcept>

#include "sha256.h"

namespace launcher {

struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash is destroyed before the provider it was created from, and each handle only when it
    // is non-null, so a constructor that threw part-way still releases what it got.
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // A negative NTSTATUS means failure. The provider has to be opened first, because the hash
    // object is created from it.
    if (BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
        BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes a 32-bit length; our chunks are far smaller.
    if (BCryptHashData(state_->hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                       static_cast<ULONG>(size), 0) < 0)
        throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex_digest() {
    unsigned char digest[32];
    if (BCryptFinishHash(state_->hash, digest, sizeof digest, 0) < 0)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace launcher
