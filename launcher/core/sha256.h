// SHA-256 from the system's own fast implementation: OpenSSL's EVP, or Windows' CNG.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace launcher {

class Sha256 {
  public:
    Sha256();  // throws std::runtime_error when the system offers no SHA-256
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal characters; call once.
    std::string hex_digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace launcher
