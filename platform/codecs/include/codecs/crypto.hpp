#pragma once
// ZIP encryption as chainable streams (see codec.hpp): decrypt first, then decompress.
// Passwords are the bytes as given (the caller chooses their encoding).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/codec.hpp"

namespace codecs {

// --- traditional ZipCrypto -----------------------------------------------------------------

inline constexpr std::size_t ZIPCRYPTO_HEADER_SIZE = 12;

// The byte the last header byte must equal: the CRC's high byte, or with a data descriptor
// (general-purpose bit 3) the high byte of the DOS time.
constexpr std::uint8_t zipcrypto_check_byte(std::uint32_t crc, std::uint16_t dos_time,
                                            bool data_descriptor) {
    return data_descriptor ? static_cast<std::uint8_t>(dos_time >> 8)
                           : static_cast<std::uint8_t>(crc >> 24);
}

// Upstream: the 12-byte header, then the encrypted data. The header is read and checked
// before answering: a check-byte mismatch is a Password error. (One wrong password in 256
// passes; the caller's CRC check catches it.)
Result<StreamPtr> zipcrypto_decrypt(Input in, std::string_view password, std::uint8_t check);
// Encoder: yields a random 12-byte header ending in `check`, then the encrypted data.
Result<StreamPtr> zipcrypto_encrypt(Input plain, std::string_view password, std::uint8_t check);

// --- WinZip AES (AE-1 / AE-2) --------------------------------------------------------------

enum class AesStrength : std::uint8_t { Aes128 = 1, Aes192 = 2, Aes256 = 3 };  // extra-field code

inline constexpr std::size_t AES_VERIFIER_SIZE = 2;
inline constexpr std::size_t AES_MAC_SIZE = 10;
constexpr std::size_t aes_key_size(AesStrength s) {
    return 8 + 8 * static_cast<std::size_t>(s);
}
constexpr std::size_t aes_salt_size(AesStrength s) {
    return aes_key_size(s) / 2;
}
// The bytes encryption adds around the data: salt, verifier and authentication code.
constexpr std::size_t aes_overhead(AesStrength s) {
    return aes_salt_size(s) + AES_VERIFIER_SIZE + AES_MAC_SIZE;
}

// Upstream: exactly the member's stored data (salt, verifier, encrypted data, 10-byte code).
// Salt and verifier are read before answering: a verifier mismatch is a Password error. At
// the end the HMAC-SHA1 code is compared: a mismatch is a Checksum error.
Result<StreamPtr> aes_decrypt(Input in, std::string_view password, AesStrength strength);
// Encoder: yields salt (random, from getentropy), verifier, encrypted data, code.
Result<StreamPtr> aes_encrypt(Input plain, std::string_view password, AesStrength strength);
// The same with a given salt of aes_salt_size(strength) bytes (reproducible output).
Result<StreamPtr> aes_encrypt(Input plain, std::string_view password, AesStrength strength,
                              std::span<const std::uint8_t> salt);

}  // namespace codecs

// --- 7z AES-256 ----------------------------------------------------------------------------

namespace codecs {

// The highest key-derivation power read: 2^power SHA-256 rounds; above it an archive could hold
// the reader for hours.
inline constexpr unsigned SEVENZ_AES_MAX_POWER = 24;

// The coder 06 F1 07 01: the key is SHA-256 iterated 2^power times over salt, password
// (UTF-16LE bytes) and a round counter, then AES-256-CBC with the stored initialisation vector.
// Upstream: the packed blocks; the decrypted bytes keep any padding (the consumer's size ends
// them). Bad properties are Data errors, a power above the maximum Unsupported.
Result<StreamPtr> sevenz_aes_decrypt(Input in, std::span<const std::uint8_t> properties,
                                     std::span<const std::uint8_t> password);

// The properties of that coder: the power, then the salt and the initialisation vector (each at
// most 16 bytes).
std::vector<std::uint8_t> sevenz_aes_properties(unsigned power, std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> iv);
// Encoder: AES-256-CBC under the key and vector the properties name, the last block padded with
// zeros (the reader's size ends the data before them).
Result<StreamPtr> sevenz_aes_encrypt(Input plain, std::span<const std::uint8_t> properties,
                                     std::span<const std::uint8_t> password);

// Bytes from the system's random source.
Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace codecs
