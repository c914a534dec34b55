// The low-level HMAC and SHA-1 calls keep the running sums that the key derivations need.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypt.hpp"

#include "text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace rar {

namespace {

// The UTF-8 text as UTF-16LE code units (invalid bytes taken one by one).
std::vector<std::uint8_t> utf16le(std::string_view text) {
    std::vector<std::uint8_t> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        // The loop has no step of its own: this call moves i past the bytes it reads.
        next_code_point(text, i, cp);
        // Code points above the 16-bit range become a surrogate pair: 0x1F600 leaves 0xF600,
        // giving units 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | (cp >> 10));
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

}  // namespace

Key5 derive5(std::string_view password, std::span<const std::uint8_t, 16> salt, unsigned log2) {
    // PBKDF2 whose running sum is taken three times: after the count (the key), 16 rounds
    // later (the checksum key) and 16 more (the password check).
    Key5 out;
    std::uint8_t block[20];
    std::copy(salt.begin(), salt.end(), block);
    // PBKDF2 appends the output block index as a big-endian 32-bit number; one 32-byte block is
    // enough here, so it is 1.
    block[16] = 0, block[17] = 0, block[18] = 0, block[19] = 1;
    unsigned len = 32;
    std::uint8_t u[32];
    HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()), block, sizeof block, u,
         &len);
    std::uint8_t sum[32];
    std::copy(u, u + 32, sum);
    const std::uint64_t counts[3] = {std::uint64_t(1) << log2, 16, 16};
    std::array<std::uint8_t, 32>* targets[3] = {&out.key, &out.hash_key, nullptr};
    std::array<std::uint8_t, 32> check{};
    targets[2] = &check;
    HMAC_CTX* base = HMAC_CTX_new();
    HMAC_CTX* ctx = HMAC_CTX_new();
    // The password is keyed into base once and the context copied for each round, which spares
    // hashing the key pads again every time.
    HMAC_Init_ex(base, password.data(), static_cast<int>(password.size()), EVP_sha256(), nullptr);
    for (int stage = 0; stage < 3; ++stage) {
        // The HMAC above was already round one, so the first stage starts at 1: with log2 = 15 it
        // runs 32767 more rounds. u and sum carry on through the later stages, so the stages must
        // run in this order.
        for (std::uint64_t i = stage == 0 ? 1 : 0; i < counts[stage]; ++i) {
            HMAC_CTX_copy(ctx, base);
            HMAC_Update(ctx, u, 32);
            HMAC_Final(ctx, u, &len);
            for (int k = 0; k < 32; ++k) sum[k] ^= u[k];
        }
        std::copy(sum, sum + 32, targets[stage]->begin());
    }
    HMAC_CTX_free(ctx);
    HMAC_CTX_free(base);
    // Folds 32 bytes into 8 by XOR: check[0], [8], [16] and [24] all land in out.check[0].
    for (std::size_t i = 0; i < 32; ++i) out.check[i % 8] ^= check[i];
    return out;
}

// One SHA-1 runs over 0x40000 repeats of password, salt and round number; the IV is sampled along
// the way and the key comes from the final digest.
Key4 derive4(std::string_view password, std::span<const std::uint8_t, 8> salt) {
    std::vector<std::uint8_t> seed = utf16le(password);
    seed.insert(seed.end(), salt.begin(), salt.end());
    Key4 out;
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    constexpr std::uint32_t ROUNDS = 0x40000;
    for (std::uint32_t i = 0; i < ROUNDS; ++i) {
        SHA1_Update(&ctx, seed.data(), seed.size());
        // Three little-endian bytes hold every round number, the highest being 0x3FFFF.
        const std::uint8_t count[3] = {static_cast<std::uint8_t>(i),
                                       static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i >> 16)};
        SHA1_Update(&ctx, count, 3);
        // True every 16384 rounds, from round 0 on, so exactly 16 times: once per IV byte.
        // Finalising ends a SHA-1 context, so the digest is taken from a copy and the main sum
        // goes on.
        if (i % (ROUNDS / 16) == 0) {
            SHA_CTX copy = ctx;
            std::uint8_t d[20];
            SHA1_Final(d, &copy);
            out.iv[i / (ROUNDS / 16)] = d[19];
        }
    }
    std::uint8_t d[20];
    SHA1_Final(d, &ctx);
    // Takes the first 16 of the 20 digest bytes with each 32-bit word reversed, so key[0..3] is
    // d[3], d[2], d[1], d[0].
    for (int w = 0; w < 4; ++w)
        for (int j = 0; j < 4; ++j) out.key[4 * w + j] = d[4 * w + 3 - j];
    return out;
}

// The CRC is hashed as four little-endian bytes, and the 32-byte HMAC is folded back to 32 bits by
// XORing its eight little-endian words.
std::uint32_t mac_crc(std::uint32_t crc, std::span<const std::uint8_t, 32> hash_key) {
    const std::uint8_t raw[4] = {
        static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
        static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
    std::uint8_t d[32];
    unsigned len = 32;
    HMAC(EVP_sha256(), hash_key.data(), 32, raw, 4, d, &len);
    std::uint32_t out = 0;
    for (int i = 0; i < 32; ++i) out ^= std::uint32_t(d[i]) << (8 * (i % 4));
    return out;
}

std::array<std::uint8_t, 32> mac_digest(std::span<const std::uint8_t, 32> digest,
                                        std::span<const std::uint8_t, 32> hash_key) {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 32;
    HMAC(EVP_sha256(), hash_key.data(), 32, digest.data(), 32, out.data(), &len);
    return out;
}

Cbc::Cbc(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv) {
    auto* ctx = EVP_CIPHER_CTX_new();
    // A 32-byte key selects AES-256; any other length is used as AES-128, which reads 16 bytes of
    // key.
    EVP_DecryptInit_ex(ctx, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr,
                       key.data(), iv.data());
    // With padding on, the cipher would hold back the last full block; off, each full block comes
    // out in the same call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ctx_ = ctx;
}

Cbc::~Cbc() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

// Decrypts in place. The context keeps the chaining block between calls, so data must arrive in
// stream order, and n should be a multiple of 16, since a partial block stays in the context
// rather than being written out.
void Cbc::decrypt(std::uint8_t* data, std::size_t n) {
    int out = 0;
    EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data, &out, data, static_cast<int>(n));
}

}  // namespace rar
