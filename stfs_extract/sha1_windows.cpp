#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After <windows.h>, which it needs.
#include <bcrypt.h>

#include "stfs_extract/sha1.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {

struct Sha1::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    ~State() {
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
    if (hash) BCryptDestroyHash(hash);
    if (!ok) throw StfsError("SHA-1 failed");
    return out;
}

}  // namespace stfs_extract
