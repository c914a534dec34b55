#pragma once
// RAR's ciphers: RAR5 AES-256-CBC keyed by PBKDF2-HMAC-SHA256, RAR 2.9 AES-128-CBC keyed by its
// iterated SHA-1; both decrypt whole 16-byte blocks in place.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace rar {

// The largest RAR5 key-derivation count accepted: 2^20 rounds, far above the 2^15 that RAR
// writes, so that a crafted count cannot hold a reader for minutes (the format allows 2^24).
inline constexpr unsigned MAX_KDF_LOG2 = 20;

struct Key5 {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 32> hash_key{};  // keys the checksums of a member with use_mac
    std::array<std::uint8_t, 8> check{};      // the password check value
};
Key5 derive5(std::string_view password, std::span<const std::uint8_t, 16> salt, unsigned log2);

struct Key4 {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
};
Key4 derive4(std::string_view password, std::span<const std::uint8_t, 8> salt);

// A RAR5 checksum keyed by the password: the CRC-32 or BLAKE2sp digest through HMAC-SHA256.
std::uint32_t mac_crc(std::uint32_t crc, std::span<const std::uint8_t, 32> hash_key);
std::array<std::uint8_t, 32> mac_digest(std::span<const std::uint8_t, 32> digest,
                                        std::span<const std::uint8_t, 32> hash_key);

class Cbc {
  public:
    Cbc(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv);
    ~Cbc();
    Cbc(const Cbc&) = delete;
    Cbc& operator=(const Cbc&) = delete;
    // Decrypts n bytes (a multiple of 16) in place.
    void decrypt(std::uint8_t* data, std::size_t n);

  private:
    void* ctx_;
};

}  // namespace rar
