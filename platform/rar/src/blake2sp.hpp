#pragma once
// BLAKE2sp, the RAR5 file hash: eight BLAKE2s leaves over interleaved 64-byte blocks, hashed
// again by a root node; 32-byte digest, no key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rar {

class Blake2s {
  public:
    // depth 2 tree node: `leaf` = offset of a leaf (0..7), or the root when `root` is set.
    Blake2s(unsigned offset, bool root);
    void update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, 32> final();

  private:
    void compress(const std::uint8_t* block, bool last);
    std::array<std::uint32_t, 8> h_{};
    std::array<std::uint8_t, 64> buf_{};
    std::size_t fill_ = 0;
    std::uint64_t count_ = 0;
    bool last_node_ = false;
};

class Blake2sp {
  public:
    Blake2sp();
    void update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, 32> final();

  private:
    std::array<Blake2s, 8> leaves_;
    std::array<std::uint8_t, 8 * 64> buf_{};
    std::size_t fill_ = 0;
};

}  // namespace rar
