#include <openssl/evp.h>

#include "stfs_extract/sha1.h"
#include "stfs_extract/stfs_package.h"

namespace stfs_extract {

// One context for every block: setting one up costs more than hashing 4 KiB.
struct Sha1::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Fetched once: EVP_sha1() is looked up again at every init, under a lock that all the
    // hashing threads share.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ~State() {
        EVP_MD_free(md);
        EVP_MD_CTX_free(ctx);
    }
#else
    const EVP_MD* md = EVP_sha1();
    ~State() {
        EVP_MD_CTX_free(ctx);
    }
#endif
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    if (!state_->ctx || !state_->md) throw StfsError("SHA-1 is not available");
}

Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

Sha1Digest Sha1::digest(std::span<const std::uint8_t> bytes) {
    Sha1Digest out{};
    unsigned int length = 0;
    if (EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) != 1 ||
        EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size())
        throw StfsError("SHA-1 failed");
    return out;
}

void Sha1::start() {
    if (EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) != 1) throw StfsError("SHA-1 failed");
}

void Sha1::add(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
        throw StfsError("SHA-1 failed");
}

Sha1Digest Sha1::finish() {
    Sha1Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size())
        throw StfsError("SHA-1 failed");
    return out;
}

}  // namespace stfs_extract
