// ZipCrypto and WinZip AES against Info-ZIP zip/unzip and 7-Zip: their encrypted members decrypt
// and decompress to the input, ours are read back by them, and wrong passwords never pass.
#include "codecs/crypto.hpp"
#include "codec_support.hpp"
#include "codecs/methods.hpp"
#include "harness.hpp"

namespace {

using codecs::AesStrength;
using codecs::ErrorKind;
using ct::Bytes;

// Text that deflate can shrink, then noise that it can't, so the decoders meet both kinds of data.
Bytes sample() {
    return ct::concat({ct::text_bytes(150 * 1024, 31), ct::random_bytes(20000, 32)});
}

codecs::Result<codecs::StreamPtr> decompress(std::uint16_t method, codecs::Input in) {
    // A stored member needs no decoder; Counting hands its bytes through. Any method other than 0
    // is taken as deflate.
    if (method == 0) return codecs::StreamPtr(std::make_unique<ct::Counting>(std::move(in)));
    return codecs::inflate(std::move(in));
}

// The AES extra field (0x9901): vendor version, strength, actual method.
struct AesField {
    int version = 0;
    AesStrength strength{};
    // The real compression method, needed because the member's own method field only says 99 for
    // AES.
    std::uint16_t method = 0;
};

std::optional<AesField> aes_field(const ct::Member& m) {
    // The extra field is a run of records, each a 2-byte id, a 2-byte length and that many bytes.
    // Other archiver records may come first, so the walk goes on until the AES one or until no
    // whole record header is left.
    for (std::size_t at = 0; at + 4 <= m.extra.size();) {
        std::size_t id = ct::le(m.extra, at, 2), len = ct::le(m.extra, at + 2, 2);
        // The 7 bytes are version (2), the letters AE (2), strength (1) and method (2), so with
        // the 4-byte record header the strength is at 8 and the method at 9.
        if (id == 0x9901 && len >= 7) {
            return AesField{static_cast<int>(ct::le(m.extra, at + 4, 2)),
                            static_cast<AesStrength>(m.extra.at(at + 8)),
                            static_cast<std::uint16_t>(ct::le(m.extra, at + 9, 2))};
        }
        at += 4 + len;
    }
    return std::nullopt;
}

// Decrypts and decompresses a peer's member; answers the plain data.
codecs::Result<Bytes> open_member(const ct::Member& m, std::string_view password) {
    // 99 says only that the member is AES encrypted; the strength and the true method are in the
    // extra field.
    if (m.method == 99) {
        auto f = aes_field(m);
        if (!f) return std::unexpected(codecs::Error::data("no AES field"));
        auto d = codecs::aes_decrypt(codecs::memory(m.data), password, f->strength);
        if (!d) return std::unexpected(d.error());
        return ct::drain(decompress(f->method, std::move(*d)));
    }
    // The last byte of the ZipCrypto header is compared with a known one. With bit 3 set the CRC
    // wasn't known when the header was written, so the byte comes from the time instead.
    auto d = codecs::zipcrypto_decrypt(codecs::memory(m.data), password,
                                       codecs::zipcrypto_check_byte(m.crc, m.time, m.flags & 8));
    if (!d) return std::unexpected(d.error());
    return ct::drain(decompress(m.method, std::move(*d)));
}

struct PeerCase {
    const char* command;  // makes a.zip with member "in" or "-" (from a pipe)
    int aes_bits;         // 0 for ZipCrypto
};

TEST(Crypto, PeerArchivesDecryptAndWrongPasswordsFail) {
    const PeerCase cases[] = {
        {"zip -q -P pass a.zip in", 0},
        {"zip -q -P pass a.zip - < in", 0},  // from a pipe: a data descriptor, time check byte
        {"7zz a -bd -tzip -mem=ZipCrypto -ppass a.zip in", 0},
        {"7zz a -bd -tzip -mem=AES128 -ppass a.zip in", 128},
        {"7zz a -bd -tzip -mem=AES192 -ppass a.zip in", 192},
        {"7zz a -bd -tzip -mem=AES256 -ppass a.zip in", 256},
        {"7zz a -bd -tzip -mm=Copy -mem=AES256 -ppass a.zip in", 256},
    };
    th::TempDir dir;
    Bytes input = sample();
    ct::write_bytes(dir / "in", input);
    // Collected over all cases, so the test can't pass without having tried the time-based check
    // byte.
    bool saw_descriptor = false;
    for (const PeerCase& c : cases) {
        // The archivers update an archive that exists, which would leave members of the case
        // before in it.
        std::filesystem::remove(dir / "a.zip");
        // Through a shell, because one command redirects its input.
        ASSERT_TRUE(th::peer({"sh", "-c", c.command}, dir.path()));
        auto members = ct::zip_members(dir / "a.zip");
        ASSERT_EQ(members.size(), 1u);
        const ct::Member& m = members[0];
        ASSERT_TRUE(m.flags & 1) << c.command;
        if (c.aes_bits) {
            ASSERT_EQ(m.method, 99) << c.command;
            auto f = aes_field(m);
            ASSERT_TRUE(f);
            // Ties the strength code in the file to the key size that was asked for: 32 bytes * 8
            // = 256.
            EXPECT_EQ(codecs::aes_key_size(f->strength) * 8, static_cast<std::size_t>(c.aes_bits));
        } else {
            saw_descriptor |= (m.flags & 8) != 0;
        }

        auto out = open_member(m, "pass");
        ASSERT_TRUE(out) << c.command << ": " << out.error().text;
        EXPECT_TRUE(*out == input) << c.command;

        // A wrong password is refused by the check byte or verifier, or else by the data
        // (never yields the input).
        int refused_early = 0;
        // Near misses in case and length, and two unrelated passwords.
        for (const char* wrong : {"Pass", "pas", "passs", "x", "wrong password"}) {
            auto bad = open_member(m, wrong);
            // A refusal before any data is decoded. The others got past the short check and must
            // fail below.
            if (!bad && bad.error().kind == ErrorKind::Password) {
                refused_early++;
                continue;
            }
            // Past the check, decoding may fail or may give garbage, and both are fine so long as
            // it isn't the input.
            EXPECT_FALSE(bad && *bad == input) << c.command << " with " << wrong;
            if (bad) {
                EXPECT_NE(codecs::crc32(*bad), m.crc);
            }
        }
        // The ZipCrypto check is a single byte, so about one wrong password in 256 gets through
        // it. Two of the five may do so without failing the test.
        EXPECT_GE(refused_early, 3) << c.command;
    }
    EXPECT_TRUE(saw_descriptor) << "no ZipCrypto member with a data descriptor was tested";
}

// A wrong password that passes the 2-byte verifier (found by search for this salt) is caught by
// the authentication code at the end.
TEST(Crypto, AesWrongPasswordPassingTheVerifier) {
    // The verifier depends on password and salt, so a fixed salt makes the same wrong password
    // pass in each run. AES-256 takes 16 bytes of salt.
    Bytes salt(16);
    for (std::size_t i = 0; i < salt.size(); i++) salt[i] = static_cast<std::uint8_t>(i + 1);
    Bytes input = sample();
    auto coded =
        ct::drain(codecs::aes_encrypt(codecs::memory(input), "pass", AesStrength::Aes256, salt));
    ASSERT_TRUE(coded) << coded.error().text;
    // The cipher works in counter mode and needs no padding, so the coded size is the input plus
    // salt, verifier and authentication code: 16 + 2 + 10 = 28 bytes more.
    ASSERT_EQ(coded->size(), input.size() + codecs::aes_overhead(AesStrength::Aes256));
    EXPECT_TRUE(std::equal(salt.begin(), salt.end(), coded->begin()));

    // Pieces of 999 bytes don't fall on the cipher's 16-byte blocks, so the decoder has to carry
    // on in the middle of one.
    auto right =
        ct::drain(codecs::aes_decrypt(codecs::memory(*coded), "pass", AesStrength::Aes256), 999);
    ASSERT_TRUE(right) << right.error().text;
    EXPECT_TRUE(*right == input);

    // The verifier is checked on opening, so success here proves that this password gets past it.
    // The failure must then come out of the reads.
    auto s = codecs::aes_decrypt(codecs::memory(*coded), "wrong25901", AesStrength::Aes256);
    ASSERT_TRUE(s) << "the verifier should pass: " << s.error().text;
    auto out = ct::drain(**s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::Checksum);

    // Damage anywhere in the data or the code is caught the same way.
    for (std::size_t at : {std::size_t{20}, coded->size() / 2, coded->size() - 1}) {
        // A fresh copy each time, so one flipped bit is the only damage. Position 20 is the third
        // byte of data, after 16 of salt and 2 of verifier, and the last position is in the
        // authentication code.
        Bytes bad = *coded;
        bad[at] ^= 1;
        auto r = ct::drain(codecs::aes_decrypt(codecs::memory(bad), "pass", AesStrength::Aes256));
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().kind, ErrorKind::Checksum) << at;
    }
    // Cut inside the salt, or shorter than the code.
    for (std::size_t len : {std::size_t{10}, std::size_t{16 + 2 + 5}}) {
        // 10 bytes end inside the salt; 16 + 2 + 5 = 23 leave only half of the authentication
        // code. Both are damaged data, not a wrong password.
        Bytes cut(coded->begin(), coded->begin() + static_cast<std::ptrdiff_t>(len));
        auto r = ct::drain(codecs::aes_decrypt(codecs::memory(cut), "pass", AesStrength::Aes256));
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error().kind, ErrorKind::Data) << len;
    }
}

// Members encrypted by us, in archives that 7-Zip and Info-ZIP unzip read back.
TEST(Crypto, OurEncryptionReadByPeers) {
    th::TempDir dir;
    Bytes input = sample();
    std::uint32_t crc = codecs::crc32(input);
    // Deflated once and shared by the cases with method 8.
    auto deflated = ct::drain(codecs::deflate(codecs::memory(input), 6));
    ASSERT_TRUE(deflated);

    struct Case {
        const char* name;
        int ae;  // 0: ZipCrypto; 1 or 2: the AES vendor version
        // Has no effect when ae is 0.
        AesStrength strength;
        std::uint16_t method;
    };
    const Case cases[] = {
        {"zipcrypto", 0, AesStrength::Aes128, 8},
        {"ae1-128", 1, AesStrength::Aes128, 8},
        {"ae2-192", 2, AesStrength::Aes192, 0},
        {"ae2-256", 2, AesStrength::Aes256, 8},
    };
    for (const Case& c : cases) {
        ct::Member m;
        m.name = "in";
        // Encrypted, with no data descriptor. The check byte must therefore come from the CRC,
        // which is why false is passed for it below.
        m.flags = 1;
        m.time = 0x6000;
        m.date = 0x5821;
        // The plain size even when the payload is deflated.
        m.usize = input.size();
        const Bytes& payload = c.method == 8 ? *deflated : input;
        codecs::Result<codecs::StreamPtr> enc;
        if (c.ae == 0) {
            m.method = c.method;
            m.crc = crc;
            enc = codecs::zipcrypto_encrypt(codecs::memory(payload), "pass",
                                            codecs::zipcrypto_check_byte(crc, m.time, false));
        } else {
            // The true method moves into the extra field, where aes_field and the peers look for
            // it.
            m.method = 99;
            // Version 1 keeps the CRC of the plain data; version 2 stores 0 and relies on the
            // authentication code alone.
            m.crc = c.ae == 1 ? crc : 0;
            // Record 0x9901, low byte first, with 7 bytes of content in the layout that aes_field
            // reads.
            m.extra = {0x01,
                       0x99,
                       7,
                       0,
                       static_cast<std::uint8_t>(c.ae),
                       0,
                       'A',
                       'E',
                       static_cast<std::uint8_t>(c.strength),
                       static_cast<std::uint8_t>(c.method),
                       0};
            enc = codecs::aes_encrypt(codecs::memory(payload), "pass", c.strength);
        }
        // Small reads make the encoder resume many times before the data is complete.
        auto data = ct::drain(std::move(enc), 5000);
        ASSERT_TRUE(data) << data.error().text;
        m.data = *data;
        ct::write_zip(dir / "a.zip", m);

        // An output file left from the case before could make 7-Zip ask about overwriting, or pass
        // for the result of this one.
        std::filesystem::remove_all(dir / "x");
        ASSERT_TRUE(th::peer({"7zz", "x", "-bd", "-ppass", "-ox", "a.zip"}, dir.path())) << c.name;
        EXPECT_TRUE(ct::read_bytes(dir / "x" / "in") == input) << c.name;
        // This run is meant to fail, so its exit code is examined here.
        auto wrong =
            th::run({"7zz", "t", "-bd", "-pnot", "a.zip"},
                    th::RunOptions{.cwd = dir.path(), .env = {}, .clean_env = false, .input = {}});
        EXPECT_NE(wrong.code, 0) << c.name;
        // Info-ZIP unzip can't read AES members, so it gets the ZipCrypto one only.
        if (c.ae == 0) {
            ASSERT_TRUE(th::have("unzip")) << "peer tool unzip is missing";
            auto u = th::run(
                {"unzip", "-p", "-P", "pass", "a.zip"},
                th::RunOptions{.cwd = dir.path(), .env = {}, .clean_env = false, .input = {}});
            ASSERT_EQ(u.code, 0) << u.err;
            // With -p unzip writes the bare member to its output, so this is the whole file, byte
            // for byte.
            EXPECT_TRUE(Bytes(u.out.begin(), u.out.end()) == input);
        }
        // And by us.
        auto back = open_member(ct::zip_members(dir / "a.zip").at(0), "pass");
        // Reads the file through zip_members, which also checks that write_zip and the extra field
        // agree with our own parser.
        ASSERT_TRUE(back) << c.name << ": " << back.error().text;
        EXPECT_TRUE(*back == input) << c.name;
    }
}

}  // namespace
