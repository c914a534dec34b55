// The 7z AES coder: SHA-256 key derivation and AES-256-CBC decryption (libcrypto).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "codecs/crypto.hpp"

namespace codecs {

namespace {

// KEY is both the AES-256 key length and the SHA-256 digest length, which is what lets derive()
// write the digest straight into the key.
constexpr std::size_t KEY = 32;
constexpr std::size_t BLOCK = 16;

Error crypto_failed(const char* what) {
    return Error::make(ErrorKind::Internal, std::string("libcrypto: ") + what + " failed");
}

// The defaults are what absent properties mean: power 0 (a single hashing round), no salt and an
// all-zero vector. A stored vector shorter than BLOCK overwrites only the front and keeps zeros
// behind it.
struct Parsed {
    unsigned power = 0;
    std::vector<std::uint8_t> salt;
    std::array<std::uint8_t, BLOCK> iv{};
};

Result<Parsed> parse(std::span<const std::uint8_t> p) {
    Parsed r;
    if (p.empty()) return r;
    // The low six bits hold the power; the top two flag a salt and a vector. With neither flag
    // set, the first byte is all that is read.
    r.power = p[0] & 0x3F;
    if ((p[0] & 0xC0) == 0) return r;
    if (p.size() < 2) return fail(Error::data("7z AES properties are truncated"));
    // Each length is its flag bit plus a nibble of the second byte, so neither can exceed 1 + 15 =
    // 16 and the vector fits in `iv`. For example, 0xD3 0x7F gives power 19, a salt of 1 + 7 = 8
    // bytes and a vector of 1 + 15 = 16, so at least 26 bytes of properties are required.
    const std::size_t salt = ((p[0] >> 7) & 1) + (p[1] >> 4);
    const std::size_t iv = ((p[0] >> 6) & 1) + (p[1] & 0x0F);
    if (p.size() < 2 + salt + iv) return fail(Error::data("7z AES properties are truncated"));
    r.salt.assign(p.begin() + 2, p.begin() + 2 + static_cast<std::ptrdiff_t>(salt));
    std::copy_n(p.begin() + 2 + static_cast<std::ptrdiff_t>(salt), iv, r.iv.begin());
    return r;
}

// The key derivation takes a noticeable time at the usual power (2^19 rounds), and every block
// of an archive derives the same key: the last one is kept.
struct KeyCache {
    std::mutex lock;
    std::vector<std::uint8_t> input;  // power, salt and password
    std::array<std::uint8_t, KEY> key{};
    bool valid = false;
};

// The function-local static is constructed on first use, which the language makes thread-safe; its
// fields are then guarded by `lock`.
KeyCache& cache() {
    static KeyCache c;
    return c;
}

Result<std::array<std::uint8_t, KEY>> derive(unsigned power, std::span<const std::uint8_t> salt,
                                             std::span<const std::uint8_t> password) {
    std::array<std::uint8_t, KEY> key{};
    // This path returns before the cache is touched. Bytes of salt and password beyond the 32nd
    // are ignored.
    if (power == 0x3F) {  // no hashing: salt and password, zero-padded
        std::size_t n = 0;
        for (std::uint8_t b : salt)
            if (n < KEY) key[n++] = b;
        for (std::uint8_t b : password)
            if (n < KEY) key[n++] = b;
        return key;
    }
    // The boundary between salt and password is not recorded, and need not be: the rounds hash the
    // same concatenation, so equal ids yield equal keys.
    std::vector<std::uint8_t> id;
    id.push_back(static_cast<std::uint8_t>(power));
    id.insert(id.end(), salt.begin(), salt.end());
    id.insert(id.end(), password.begin(), password.end());
    KeyCache& c = cache();
    {
        // The lock covers only the lookup and, later, the store, not the hashing. Two threads
        // missing at once both derive their key, and the one that stores last stays cached.
        std::lock_guard guard(c.lock);
        if (c.valid && c.input == id) {
            OPENSSL_cleanse(id.data(), id.size());
            return c.key;
        }
    }
    // One round's input: salt, password, then the 64-bit little-endian round number.
    std::vector<std::uint8_t> round(salt.size() + password.size() + 8);
    std::copy(salt.begin(), salt.end(), round.begin());
    std::copy(password.begin(), password.end(), round.begin() + static_cast<long>(salt.size()));
    // Points into `round`, whose last eight bytes start as zero, so incrementing the counter in
    // place changes the next round's input without rebuilding it.
    std::uint8_t* counter = round.data() + salt.size() + password.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return fail(crypto_failed("SHA-256"));
    }
    // A power of 0x3F has already returned, so the shift stays below 64 bits.
    const std::uint64_t rounds = std::uint64_t{1} << power;
    bool ok = true;
    for (std::uint64_t i = 0; i < rounds && ok; ++i) {
        // All rounds feed one running digest, finalised once after the loop. With no salt, a
        // 16-byte password and power 19, that is 524288 updates of 24 bytes each.
        ok = EVP_DigestUpdate(md, round.data(), round.size()) == 1;
        // Little-endian increment with carry: the loop moves to the next byte only when the
        // current one wrapped to zero. From 255, byte 0 becomes 0 and byte 1 becomes 1, which is
        // 256.
        for (int b = 0; b < 8 && ++counter[b] == 0; ++b) {
        }
    }
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(md, key.data(), &len) == 1 && len == KEY;
    EVP_MD_CTX_free(md);
    OPENSSL_cleanse(round.data(), round.size());
    if (!ok) return fail(crypto_failed("SHA-256"));
    std::lock_guard guard(c.lock);
    // The old input holds a password, so it is wiped before the move assignment can release its
    // storage.
    OPENSSL_cleanse(c.input.data(), c.input.size());
    c.input = std::move(id);
    c.key = key;
    c.valid = true;
    return key;
}

class AesCbcDecrypt final : public Stream {
  public:
    explicit AesCbcDecrypt(Input in) : in_(std::move(in)) {}
    ~AesCbcDecrypt() override { EVP_CIPHER_CTX_free(ctx_); }
    AesCbcDecrypt(const AesCbcDecrypt&) = delete;
    AesCbcDecrypt& operator=(const AesCbcDecrypt&) = delete;

    // Must succeed before the first read, and is meant to run once per object, since it overwrites
    // `ctx_` without freeing it. On failure the destructor still frees the context.
    Result<void> init(const std::array<std::uint8_t, KEY>& key,
                      const std::array<std::uint8_t, BLOCK>& iv) {
        ctx_ = EVP_CIPHER_CTX_new();
        if (!ctx_ ||
            EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
            return fail(crypto_failed("AES setup"));
        // With padding off, libcrypto releases every whole block at once instead of holding back
        // the last one, so no final call is needed. Zero bytes the encryptor added come out as
        // data.
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.size() < BLOCK) {  // a small read is served from one decrypted block
            if (small_at_ == small_len_) {
                auto n = decrypt(small_);
                if (!n) return n;
                small_at_ = 0;
                small_len_ = *n;
            }
            const std::size_t n = std::min(out.size(), small_len_ - small_at_);
            std::memcpy(out.data(), small_.data() + small_at_, n);
            small_at_ += n;
            return n;
        }
        // What small reads left over must go out before anything new is decrypted, or bytes would
        // be reordered. This gives a short read of under 16 bytes even when `out` is large.
        if (small_at_ < small_len_) {
            const std::size_t n = small_len_ - small_at_;
            std::memcpy(out.data(), small_.data() + small_at_, n);
            small_at_ = small_len_;
            return n;
        }
        // Rounds down to whole blocks, at most 256 KiB at a time: a 100-byte `out` receives up to
        // 96 bytes.
        return decrypt(out.first(std::min<std::size_t>(out.size(), 256 * 1024) / BLOCK * BLOCK));
    }

  private:
    // Fills whole blocks of `out` (its size a multiple of BLOCK); a trailing partial block of
    // the upstream is dropped, as it cannot be decrypted.
    Result<std::size_t> decrypt(std::span<std::uint8_t> out) {
        auto n = in_->read_full(out);
        if (!n) return fail(std::move(n.error()));
        const std::size_t whole = *n / BLOCK * BLOCK;
        if (whole == 0) return 0;
        int len = 0;
        // Decrypts in place. The context carries the chaining value from call to call, so blocks
        // must pass through here in stream order.
        if (EVP_DecryptUpdate(ctx_, out.data(), &len, out.data(), static_cast<int>(whole)) != 1)
            return fail(crypto_failed("AES"));
        return static_cast<std::size_t>(len);
    }

    Input in_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::array<std::uint8_t, BLOCK> small_{};
    std::size_t small_at_ = 0, small_len_ = 0;
};

class AesCbcEncrypt final : public Stream {
  public:
    explicit AesCbcEncrypt(Input in) : in_(std::move(in)), buf_(256 * 1024) {}
    ~AesCbcEncrypt() override { EVP_CIPHER_CTX_free(ctx_); }
    AesCbcEncrypt(const AesCbcEncrypt&) = delete;
    AesCbcEncrypt& operator=(const AesCbcEncrypt&) = delete;

    Result<void> init(const std::array<std::uint8_t, KEY>& key,
                      const std::array<std::uint8_t, BLOCK>& iv) {
        ctx_ = EVP_CIPHER_CTX_new();
        if (!ctx_ ||
            EVP_EncryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
            return fail(crypto_failed("AES setup"));
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (at_ == len_) {
            if (ended_) return 0;
            auto n = in_->read_full(buf_);
            if (!n) return fail(std::move(n.error()));
            std::size_t whole = *n;
            // A full buffer says nothing about the end, so the next call reads again. A final 20
            // bytes are padded with 12 zeros to 32; this fits because the buffer is a multiple of
            // BLOCK.
            if (*n < buf_.size()) {  // the upstream has ended: pad its last block
                ended_ = true;
                whole = (*n + BLOCK - 1) / BLOCK * BLOCK;
                std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(*n),
                          buf_.begin() + static_cast<std::ptrdiff_t>(whole), 0);
            }
            int done = 0;
            // When the upstream ends exactly on a buffer boundary, `whole` is 0 here: the cipher
            // is skipped and the read reports the end without adding a padding block.
            if (whole && EVP_EncryptUpdate(ctx_, buf_.data(), &done, buf_.data(),
                                           static_cast<int>(whole)) != 1)
                return fail(crypto_failed("AES"));
            at_ = 0;
            len_ = static_cast<std::size_t>(done);
            if (len_ == 0) return 0;
        }
        const std::size_t n = std::min(out.size(), len_ - at_);
        std::memcpy(out.data(), buf_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    Input in_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::vector<std::uint8_t> buf_;  // a multiple of BLOCK
    // Ciphertext in [at_, len_) is still to be handed out; the buffer is refilled only once the
    // two meet.
    std::size_t at_ = 0, len_ = 0;
    bool ended_ = false;
};

// The key and vector the properties name, with the power checked.
Result<std::pair<std::array<std::uint8_t, KEY>, std::array<std::uint8_t, BLOCK>>> keyed(
    std::span<const std::uint8_t> properties, std::span<const std::uint8_t> password) {
    auto parsed = parse(properties);
    if (!parsed) return fail(std::move(parsed.error()));
    // Each step of the power doubles the hashing, so the limit bounds the work that properties can
    // demand. 0x3F is let through because it does no hashing.
    if (parsed->power > SEVENZ_AES_MAX_POWER && parsed->power != 0x3F)
        return fail(Error::make(ErrorKind::Unsupported, "7z AES key derivation of 2^" +
                                                            std::to_string(parsed->power) +
                                                            " rounds is beyond what is read"));
    auto key = derive(parsed->power, parsed->salt, password);
    if (!key) return fail(std::move(key.error()));
    return std::pair{*key, parsed->iv};
}

// Starts a cipher stream under the properties' key, which is wiped from the stack after.
template <class Cipher>
Result<StreamPtr> started(Input in, std::span<const std::uint8_t> properties,
                          std::span<const std::uint8_t> password) {
    auto k = keyed(properties, password);
    if (!k) return fail(std::move(k.error()));
    auto c = std::make_unique<Cipher>(std::move(in));
    auto ok = c->init(k->first, k->second);
    // Wiped before the result of init() is checked, so the failure path clears it too.
    OPENSSL_cleanse(k->first.data(), k->first.size());
    if (!ok) return fail(std::move(ok.error()));
    return c;
}

}  // namespace

std::vector<std::uint8_t> sevenz_aes_properties(unsigned power, std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> iv) {
    std::vector<std::uint8_t> p;
    // The inverse of parse(). Power 19 with no salt and an 8-byte vector gives 0x13 | 0x40 = 0x53,
    // then 0x07, then the vector.
    p.push_back(static_cast<std::uint8_t>((power & 0x3F) | (salt.empty() ? 0 : 0x80) |
                                          (iv.empty() ? 0 : 0x40)));
    if (salt.empty() && iv.empty()) return p;
    // Lengths are stored less one, the flag bit supplying the rest, so a nibble covers 1 to 16
    // bytes. Longer salts or vectors do not fit this layout.
    const std::size_t s = salt.empty() ? 0 : salt.size() - 1;
    const std::size_t v = iv.empty() ? 0 : iv.size() - 1;
    p.push_back(static_cast<std::uint8_t>((s << 4) | v));
    p.insert(p.end(), salt.begin(), salt.end());
    p.insert(p.end(), iv.begin(), iv.end());
    return p;
}

// The output length is the plain length rounded up to 16, so the true length has to be kept
// elsewhere to drop the padding after decryption.
Result<StreamPtr> sevenz_aes_encrypt(Input plain, std::span<const std::uint8_t> properties,
                                     std::span<const std::uint8_t> password) {
    return started<AesCbcEncrypt>(std::move(plain), properties, password);
}

Result<StreamPtr> sevenz_aes_decrypt(Input in, std::span<const std::uint8_t> properties,
                                     std::span<const std::uint8_t> password) {
    return started<AesCbcDecrypt>(std::move(in), properties, password);
}

}  // namespace codecs
