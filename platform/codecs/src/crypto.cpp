// ZipCrypto and WinZip AES as streams, on zlib's CRC table and OpenSSL's libcrypto.
#include "codecs/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace codecs {

// Fills out in steps: 600 bytes take calls of 256, 256 and 88. An empty span succeeds without a
// call. On failure, the pieces before the failed one are already written.
Result<void> random_bytes(std::span<std::uint8_t> out) {
    // getentropy gives at most 256 bytes per call.
    for (std::size_t at = 0; at < out.size(); at += 256) {
        std::size_t n = std::min<std::size_t>(256, out.size() - at);
        if (getentropy(out.data() + at, n) != 0)
            return fail(Error::make(ErrorKind::Internal, "no random bytes from the system"));
    }
    return {};
}

namespace {

constexpr std::size_t PIECE = 64 * 1024;

// --- ZipCrypto -----------------------------------------------------------------------------

class ZipKeys {
  public:
    explicit ZipKeys(std::string_view password) {
        for (char c : password) update(static_cast<std::uint8_t>(c));
    }
    // Changes no state, so it must be followed by update before the next byte. t is at most 65535,
    // so the product is at most 65535 * 65534 and fits in 32 bits.
    std::uint8_t stream_byte() const {
        std::uint32_t t = (k2_ | 2) & 0xFFFF;
        return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
    }
    // The order matters: k1_ takes the low byte of the new k0_, and k2_ takes the top byte of the
    // new k1_.
    void update(std::uint8_t plain) {
        k0_ = crc_byte(k0_, plain);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = crc_byte(k2_, static_cast<std::uint8_t>(k1_ >> 24));
    }
    std::uint8_t decrypt(std::uint8_t c) {
        std::uint8_t p = c ^ stream_byte();
        // Feeds the decrypted byte, not c; with the cipher byte the keys would drift from the
        // writer's after one byte.
        update(p);
        return p;
    }
    std::uint8_t encrypt(std::uint8_t p) {
        std::uint8_t c = p ^ stream_byte();
        update(p);
        return c;
    }

  private:
    // One table step of CRC-32 without the inversions before and after that a full checksum has,
    // which is why crc32() cannot stand in for it.
    static std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t b) {
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    std::uint32_t k0_ = 0x12345678u;
    std::uint32_t k1_ = 0x23456789u;
    std::uint32_t k2_ = 0x34567890u;
};

// Decrypts in place in the caller's buffer. The keys must already have passed over the encryption
// header, as zipcrypto_decrypt does, since the data continue from that state.
class ZipCryptoDecrypt final : public Stream {
  public:
    ZipCryptoDecrypt(Input in, ZipKeys keys) : in_(std::move(in)), keys_(keys) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = in_->read(out);
        if (!n) return n;
        for (std::size_t i = 0; i < *n; i++) out[i] = keys_.decrypt(out[i]);
        return n;
    }

  private:
    Input in_;
    ZipKeys keys_;
};

class ZipCryptoEncrypt final : public Stream {
  public:
    ZipCryptoEncrypt(Input in, ZipKeys keys, std::array<std::uint8_t, ZIPCRYPTO_HEADER_SIZE> h)
        : in_(std::move(in)), keys_(keys), header_(h) {
        // Encrypts the header before any data, which moves keys_ on by the header's length; the
        // first data byte then continues the same key stream.
        for (auto& b : header_) b = keys_.encrypt(b);
    }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        // The header goes out first and may take several reads if out is small. A read never mixes
        // header and data, so a short count here is normal.
        if (header_at_ < header_.size()) {
            std::size_t n = std::min(out.size(), header_.size() - header_at_);
            std::memcpy(out.data(), header_.data() + header_at_, n);
            header_at_ += n;
            return n;
        }
        auto n = in_->read(out);
        if (!n) return n;
        for (std::size_t i = 0; i < *n; i++) out[i] = keys_.encrypt(out[i]);
        return n;
    }

  private:
    Input in_;
    ZipKeys keys_;
    std::array<std::uint8_t, ZIPCRYPTO_HEADER_SIZE> header_;
    std::size_t header_at_ = 0;
};

// --- WinZip AES ----------------------------------------------------------------------------

Error crypto_error(const char* what) {
    return Error::make(ErrorKind::Internal, std::string("libcrypto: ") + what + " failed");
}

// AES in CTR mode with the 16-byte little-endian counter WinZip uses (starting at 1), and
// HMAC-SHA1 over the encrypted bytes.
class AesCtr {
  public:
    AesCtr() = default;
    // Frees whatever init got to create; both free calls accept null, so an object whose init
    // failed or never ran is also covered.
    ~AesCtr() {
        EVP_CIPHER_CTX_free(cipher_);
        EVP_MAC_CTX_free(mac_);
        OPENSSL_cleanse(keystream_.data(), keystream_.size());
    }
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    // Derives the keys from password and salt; answers the 2-byte password verifier.
    Result<std::array<std::uint8_t, AES_VERIFIER_SIZE>> init(std::string_view password,
                                                             AesStrength strength,
                                                             std::span<const std::uint8_t> salt) {
        // One derivation gives three parts in a row: the AES key, an HMAC key of the same length,
        // and the verifier. With 32-byte keys that is 32 + 32 + 2 = 66 bytes, the full array; with
        // 16-byte keys, 34.
        std::size_t key = aes_key_size(strength);
        std::array<std::uint8_t, 2 * 32 + 2> derived{};
        std::size_t total = 2 * key + AES_VERIFIER_SIZE;
        if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), 1000, static_cast<int>(total),
                                   derived.data()) != 1)
            return fail(crypto_error("PBKDF2"));
        // ECB is used only to encrypt single counter blocks; the CTR mode is built on top in
        // more_keystream, because the counter is little-endian while OpenSSL's own CTR mode counts
        // big-endian.
        const EVP_CIPHER* cipher = key == 16   ? EVP_aes_128_ecb()
                                   : key == 24 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
        cipher_ = EVP_CIPHER_CTX_new();
        if (!cipher_ || EVP_EncryptInit_ex(cipher_, cipher, nullptr, derived.data(), nullptr) != 1)
            return fail(crypto_error("AES setup"));
        EVP_CIPHER_CTX_set_padding(cipher_, 0);
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // A failed fetch leaves mac_ null, which the check below reports. The context keeps its
        // own reference to the algorithm, so ours can be released at once.
        if (mac) mac_ = EVP_MAC_CTX_new(mac);
        EVP_MAC_free(mac);
        char digest[] = "SHA1";
        // A length of 0 makes OpenSSL measure the string itself. The digest array must live until
        // EVP_MAC_init has read the parameters.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!mac_ || EVP_MAC_init(mac_, derived.data() + key, key, params) != 1)
            return fail(crypto_error("HMAC setup"));
        std::array<std::uint8_t, AES_VERIFIER_SIZE> verifier{derived[2 * key],
                                                             derived[2 * key + 1]};
        // Both contexts have taken in their keys and the verifier has been copied, so the derived
        // bytes are no longer needed.
        OPENSSL_cleanse(derived.data(), derived.size());
        return verifier;
    }

    // XORs the key stream into data.
    Result<void> apply(std::span<std::uint8_t> data) {
        for (std::size_t i = 0; i < data.size();) {
            if (ks_pos_ == ks_len_) {
                if (auto r = more_keystream(); !r) return r;
            }
            std::size_t n = std::min(data.size() - i, ks_len_ - ks_pos_);
            for (std::size_t j = 0; j < n; j++) data[i + j] ^= keystream_[ks_pos_ + j];
            ks_pos_ += n;
            i += n;
        }
        return {};
    }

    // Takes the encrypted bytes in stream order: after apply when encrypting, before it when
    // decrypting.
    Result<void> authenticate(std::span<const std::uint8_t> encrypted) {
        if (!encrypted.empty() && EVP_MAC_update(mac_, encrypted.data(), encrypted.size()) != 1)
            return fail(crypto_error("HMAC"));
        return {};
    }

    // Ends the HMAC and cuts the 20-byte SHA-1 result to its first AES_MAC_SIZE bytes. Call it
    // once, after the last authenticate.
    Result<std::array<std::uint8_t, AES_MAC_SIZE>> code() {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
        std::size_t len = 0;
        if (EVP_MAC_final(mac_, full.data(), &len, full.size()) != 1 || len < AES_MAC_SIZE)
            return fail(crypto_error("HMAC"));
        std::array<std::uint8_t, AES_MAC_SIZE> out{};
        std::copy_n(full.begin(), AES_MAC_SIZE, out.begin());
        return out;
    }

  private:
    Result<void> more_keystream() {
        // Many counter blocks per cipher call keep the per-byte cost low.
        constexpr std::size_t blocks = 256;
        std::array<std::uint8_t, blocks * 16> counters{};
        for (std::size_t b = 0; b < blocks; b++) {
            // Counts before use, so the first block is number 1. Bytes go low first: block 256,
            // the last of the first batch, starts with 0, 1. The upper 8 bytes keep their zero
            // from the initialiser.
            counter_++;
            std::uint64_t c = counter_;
            for (std::size_t i = 0; i < 8; i++, c >>= 8)
                counters[b * 16 + i] = static_cast<std::uint8_t>(c);
        }
        int len = 0;
        if (EVP_EncryptUpdate(cipher_, keystream_.data(), &len, counters.data(),
                              static_cast<int>(counters.size())) != 1 ||
            static_cast<std::size_t>(len) != counters.size())
            return fail(crypto_error("AES"));
        ks_pos_ = 0;
        ks_len_ = keystream_.size();
        return {};
    }

    EVP_CIPHER_CTX* cipher_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    std::uint64_t counter_ = 0;  // the upper 8 counter bytes stay 0 below 2^64 blocks
    std::array<std::uint8_t, 256 * 16> keystream_{};
    std::size_t ks_pos_ = 0;
    std::size_t ks_len_ = 0;
};

// Decrypts a stream that must end right after its authentication code, because only the end of
// upstream shows where the code starts. Data are handed out before the code is checked, so the
// caller must read until 0 or an error to know whether they are authentic.
class AesDecrypt final : public Stream {
  public:
    explicit AesDecrypt(Input in) : in_(std::move(in)), buf_(PIECE + AES_MAC_SIZE) {}
    AesCtr& ctr() { return ctr_; }
    Input& input() { return in_; }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        // The last AES_MAC_SIZE bytes of upstream are the code, not data: hold them back.
        for (;;) {
            std::size_t want = std::min(out.size(), PIECE);
            // held_ is at most AES_MAC_SIZE and want at most PIECE, so the read fits buf_ exactly
            // at its largest.
            auto n = in_->read(std::span(buf_).subspan(held_, want));
            if (!n) return n;
            std::size_t have = held_ + *n;
            if (*n == 0) {
                // At the end, what is held is the code itself. Fewer bytes than that mean upstream
                // stopped inside it.
                if (have < AES_MAC_SIZE) return fail(Error::data("encrypted data are truncated"));
                auto expected = ctr_.code();
                if (!expected) return fail(std::move(expected.error()));
                if (CRYPTO_memcmp(expected->data(), buf_.data(), AES_MAC_SIZE) != 0)
                    return fail(Error::make(ErrorKind::Checksum,
                                            "authentication code mismatch (wrong password or "
                                            "damaged data)"));
                done_ = true;
                return 0;
            }
            // Nothing can be released yet, as all of this may be the code. Returning 0 would
            // signal the end, so it reads on.
            if (have <= AES_MAC_SIZE) {
                held_ = have;
                continue;
            }
            // With the full code length held and 3 new bytes, data is 3: the 3 oldest bytes go out
            // and the rest moves to the front. It never exceeds want, so it fits out.
            std::size_t data = have - AES_MAC_SIZE;
            std::span<std::uint8_t> d(out.data(), data);
            std::memcpy(d.data(), buf_.data(), data);
            // The two ranges overlap when data is shorter than the code, hence memmove.
            std::memmove(buf_.data(), buf_.data() + data, AES_MAC_SIZE);
            held_ = AES_MAC_SIZE;
            // The code covers the encrypted bytes, so the HMAC must see d before apply turns it
            // into plain text.
            if (auto r = ctr_.authenticate(d); !r) return fail(std::move(r.error()));
            if (auto r = ctr_.apply(d); !r) return fail(std::move(r.error()));
            return data;
        }
    }

  private:
    Input in_;
    AesCtr ctr_;
    std::vector<std::uint8_t> buf_;
    std::size_t held_ = 0;
    bool done_ = false;
};

// Emits salt and verifier, then the encrypted data, then the code. The first and last parts wait
// in pending_, which is emptied before anything else is read.
class AesEncrypt final : public Stream {
  public:
    explicit AesEncrypt(Input in) : in_(std::move(in)) {}
    AesCtr& ctr() { return ctr_; }
    std::vector<std::uint8_t>& pending() { return pending_; }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        if (pending_at_ < pending_.size()) {
            std::size_t n = std::min(out.size(), pending_.size() - pending_at_);
            std::memcpy(out.data(), pending_.data() + pending_at_, n);
            pending_at_ += n;
            return n;
        }
        if (finished_) return 0;
        auto n = in_->read(out);
        if (!n) return n;
        if (*n == 0) {
            auto code = ctr_.code();
            if (!code) return fail(std::move(code.error()));
            // Set before the code is queued, so that once it has gone out further reads give 0 and
            // ctr_.code() is not called again.
            finished_ = true;
            pending_.assign(code->begin(), code->end());
            pending_at_ = 0;
            // Goes one level deep only: out is not empty and pending_ now holds the code, so the
            // call returns from the pending branch.
            return read(out);
        }
        auto d = out.first(*n);
        if (auto r = ctr_.apply(d); !r) return fail(std::move(r.error()));
        if (auto r = ctr_.authenticate(d); !r) return fail(std::move(r.error()));
        return n;
    }

  private:
    Input in_;
    AesCtr ctr_;
    std::vector<std::uint8_t> pending_;  // salt and verifier first, the code at the end
    std::size_t pending_at_ = 0;
    bool finished_ = false;
};

// An enum variable can hold a number that none of its names has, so the factories test it before
// they derive key and salt sizes from it.
bool valid(AesStrength s) {
    return s == AesStrength::Aes128 || s == AesStrength::Aes192 || s == AesStrength::Aes256;
}

}  // namespace

Result<StreamPtr> zipcrypto_decrypt(Input in, std::string_view password, std::uint8_t check) {
    ZipKeys keys(password);
    std::array<std::uint8_t, ZIPCRYPTO_HEADER_SIZE> header{};
    if (auto r = in->read_exact(header); !r) {
        if (r.error().kind == ErrorKind::Data)
            return fail(Error::data("encryption header is truncated"));
        return fail(std::move(r.error()));
    }
    // Besides revealing the check byte, this brings keys to the state in which the data start; the
    // stream below takes that state over.
    for (auto& b : header) b = keys.decrypt(b);
    // One byte is compared, so about 1 wrong password in 256 gets past this test and shows only in
    // the data that follow.
    if (header.back() != check) return fail(Error::make(ErrorKind::Password, "wrong password"));
    return std::make_unique<ZipCryptoDecrypt>(std::move(in), keys);
}

Result<StreamPtr> zipcrypto_encrypt(Input plain, std::string_view password, std::uint8_t check) {
    std::array<std::uint8_t, ZIPCRYPTO_HEADER_SIZE> header{};
    if (auto r = random_bytes(std::span(header).first(ZIPCRYPTO_HEADER_SIZE - 1)); !r)
        return fail(std::move(r.error()));
    // The header is still plain here: random bytes with the check value last. The stream's
    // constructor encrypts it.
    header.back() = check;
    return std::make_unique<ZipCryptoEncrypt>(std::move(plain), ZipKeys(password), header);
}

Result<StreamPtr> aes_decrypt(Input in, std::string_view password, AesStrength strength) {
    if (!valid(strength))
        return fail(Error::make(ErrorKind::Unsupported, "unknown AES key strength"));
    auto s = std::make_unique<AesDecrypt>(std::move(in));
    std::array<std::uint8_t, 16 + AES_VERIFIER_SIZE> head{};
    // The salt length depends on the strength, so only the front part of head is used: salt first,
    // verifier in the last AES_VERIFIER_SIZE bytes.
    auto h = std::span(head).first(aes_salt_size(strength) + AES_VERIFIER_SIZE);
    // in was moved into the stream above, so the header is read through it; that leaves its input
    // at the first encrypted byte.
    if (auto r = s->input()->read_exact(h); !r) {
        if (r.error().kind == ErrorKind::Data)
            return fail(Error::data("encryption header is truncated"));
        return fail(std::move(r.error()));
    }
    auto verifier = s->ctr().init(password, strength, h.first(aes_salt_size(strength)));
    if (!verifier) return fail(std::move(verifier.error()));
    if (!std::equal(verifier->begin(), verifier->end(), h.end() - AES_VERIFIER_SIZE))
        return fail(Error::make(ErrorKind::Password, "wrong password"));
    return s;
}

Result<StreamPtr> aes_encrypt(Input plain, std::string_view password, AesStrength strength,
                              std::span<const std::uint8_t> salt) {
    if (!valid(strength))
        return fail(Error::make(ErrorKind::Unsupported, "unknown AES key strength"));
    // The reader works out the salt length from the strength alone, so a salt of another length
    // would shift everything after it.
    if (salt.size() != aes_salt_size(strength))
        return fail(Error::make(ErrorKind::Internal, "AES salt of the wrong size"));
    auto s = std::make_unique<AesEncrypt>(std::move(plain));
    auto verifier = s->ctr().init(password, strength, salt);
    if (!verifier) return fail(std::move(verifier.error()));
    s->pending().assign(salt.begin(), salt.end());
    s->pending().insert(s->pending().end(), verifier->begin(), verifier->end());
    return s;
}

// Draws a new random salt and hands over to the overload above. That one copies the salt into the
// stream, so the local array may go out of scope.
Result<StreamPtr> aes_encrypt(Input plain, std::string_view password, AesStrength strength) {
    if (!valid(strength))
        return fail(Error::make(ErrorKind::Unsupported, "unknown AES key strength"));
    std::array<std::uint8_t, 16> salt{};
    auto sp = std::span(salt).first(aes_salt_size(strength));
    if (auto r = random_bytes(sp); !r) return fail(std::move(r.error()));
    return aes_encrypt(std::move(plain), password, strength, sp);
}

}  // namespace codecs
