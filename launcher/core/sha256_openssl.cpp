/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor allocates a digest context,
 * keeps it in State and starts it on SHA-256. update feeds bytes into that context, and hex_digest
 * finishes it and spells the digest in lower-case hex.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "sha256.h"

namespace launcher {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // State frees the context, so if the constructor throws after allocating it, the unique_ptr
    // member still releases it.
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &len);
    // Each byte gives two characters, high nibble first: 0x3c becomes "3c".
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace launcher
