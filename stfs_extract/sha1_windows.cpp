/*
 * Computes SHA-1 through Windows CNG (BCrypt), where a negative status means failure. Each Sha1
 * keeps one algorithm provider open. digest() uses a fresh hash object each time, while start(),
 * add() and finish() share one that State holds between them, so a digest() call does not disturb
 * a part-wise digest in progress.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it needs.
#include <bcrypt.h>

#include <algorithm>

#include "stfs_extract/sha1.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {

// The destructor frees both handles, so a Sha1 destroyed between start() and finish() frees the
// open hash too.
struct Sha1::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE parts = nullptr;  // between start() and finish()
    void end_parts() {
        if (parts) BCryptDestroyHash(parts);
        parts = nullptr;
    }
    ~State() {
        end_parts();
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    if (BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0)
        throw StfsError("SHA-1 is not available");
}

Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

Sha1Digest Sha1::digest(std::span<const std::uint8_t> bytes) {
    Sha1Digest out{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Blocks are 4 KiB: the 32-bit length of BCryptHashData is never in the way.
    const bool ok = BCryptCreateHash(state_->alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
                    BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()),
                                   static_cast<ULONG>(bytes.size()), 0) >= 0 &&
                    BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
    // The hash object is destroyed whether or not every step succeeded.
    if (hash) BCryptDestroyHash(hash);
    if (!ok) throw StfsError("SHA-1 failed");
    return out;
}

void Sha1::start() {
    // Calling start() again drops an unfinished part-wise digest.
    state_->end_parts();
    if (BCryptCreateHash(state_->alg, &state_->parts, nullptr, 0, nullptr, 0, 0) < 0) {
        // Leaves no handle behind: a later add() or finish() then throws instead of using it.
        state_->parts = nullptr;
        throw StfsError("SHA-1 failed");
    }
}

void Sha1::add(std::span<const std::uint8_t> bytes) {
    // In parts that BCryptHashData's 32-bit length can take.
    constexpr std::size_t MOST = 1u << 30;
    // A 3 GiB span is passed as three parts of 2^30 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += MOST) {
        const auto part = bytes.subspan(at, std::min(MOST, bytes.size() - at));
        if (!state_->parts || BCryptHashData(state_->parts, const_cast<PUCHAR>(part.data()),
                                             static_cast<ULONG>(part.size()), 0) < 0)
            throw StfsError("SHA-1 failed");
    }
}

Sha1Digest Sha1::finish() {
    Sha1Digest out{};
    const bool ok = state_->parts && BCryptFinishHash(state_->parts, out.data(),
                                                      static_cast<ULONG>(out.size()), 0) >= 0;
    // The hash ends whether or not finishing succeeded. add() and finish() then throw until the
    // next start().
    state_->end_parts();
    if (!ok) throw StfsError("SHA-1 failed");
    return out;
}

}  // namespace stfs_extract
