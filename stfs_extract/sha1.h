// SHA-1 of single blocks, as the package's hash tables hold them, from the system's own fast
// implementation: OpenSSL's EVP, or Windows' CNG.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace stfs_extract {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
  public:
    Sha1();  // throws StfsError when the system offers no SHA-1
    ~Sha1();
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;

    Sha1Digest digest(std::span<const std::uint8_t> bytes);
    // The same digest over bytes given in parts: start(), add() each part in order, finish().
    void start();
    void add(std::span<const std::uint8_t> bytes);
    Sha1Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace stfs_extract
