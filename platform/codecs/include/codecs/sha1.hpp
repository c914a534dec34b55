#pragma once
// SHA-1 of a byte stream fed piece by piece (libcrypto's).
#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace codecs {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed; the object starts afresh afterwards.
    Sha1Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// The digest of one piece.
Sha1Digest sha1(std::span<const std::uint8_t> bytes);

}  // namespace codecs
