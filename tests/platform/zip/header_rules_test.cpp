// Header rules that only hand-built members can tell apart: the order of the values in a ZIP64
// extra field (a stored member's two sizes are equal, so only a compressed one shows a swap),
// and which byte a ZipCrypto header ends in, with and without a data descriptor.
#include <gtest/gtest.h>

#include "codecs/crypto.hpp"
#include "zip_support.hpp"

namespace {

using namespace zt;

// Both headers put 0xFFFFFFFF in the sizes (and the central one in the offset) and defer the
// values to the ZIP64 field: uncompressed size, compressed size, then the offset.
TEST(Zip64Field, DeflatedMemberWithEverythingDeferred) {
    const Bytes plain = text_bytes(200000, 7);
    Entry first = Entry::stored("first.txt", text_bytes(1000, 8));  // a non-zero offset next
    Entry deferred = Entry::deflated("deferred.txt", plain);
    deferred.zip64 = true;
    ASSERT_LT(deferred.data.size() * 2, plain.size()) << "the sizes must differ plainly";
    const Built b = build({first, deferred});
    // The fixed fields really hold the ZIP64 markers.
    EXPECT_EQ(b.bytes.at(b.local[1] + 18), 0xFF);
    EXPECT_EQ(b.bytes.at(b.central[1] + 42), 0xFF);

    MemorySource src(b.bytes);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a) << a.error().display();
    const zip::Member& m = a->member(1);
    EXPECT_TRUE(m.zip64);
    EXPECT_EQ(m.uncompressed_size, plain.size());
    EXPECT_EQ(m.compressed_size, deferred.data.size());
    EXPECT_EQ(m.local_header_offset, b.local[1]);
    auto data = read_member(*a, 1);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_TRUE(*data == plain);

    // The local header alone says the same.
    io::Reader reader(src);
    auto local = zip::read_local_header(reader, b.local[1]);
    ASSERT_TRUE(local) << local.error().display();
    EXPECT_EQ(local->member.uncompressed_size, plain.size());
    EXPECT_EQ(local->member.compressed_size, deferred.data.size());
    EXPECT_EQ(local->data_end, local->data_offset + deferred.data.size());
}

// A ZipCrypto header ends in the CRC's high byte; a member with a data descriptor was written
// before its CRC was known, so it ends in the DOS time's high byte instead, though some writers
// use the CRC there too. The right password opens each such member, and a wrong one is refused.
TEST(ZipCryptoCheckByte, TimeOrCrcByDescriptor) {
    const Bytes plain = text_bytes(30000, 9);
    const std::uint32_t crc = codecs::crc32(plain);
    const std::uint16_t time = 0x6000;  // the builder's 12:00:00
    const auto time_byte = static_cast<std::uint8_t>(time >> 8);
    const auto crc_byte = static_cast<std::uint8_t>(crc >> 24);
    ASSERT_NE(time_byte, crc_byte) << "the two candidates must differ to tell them apart";
    struct Row {
        const char* what;
        bool descriptor;
        std::uint8_t check;
        bool opens;
    };
    const Row rows[] = {
        {"descriptor, time byte", true, time_byte, true},
        {"descriptor, CRC byte", true, crc_byte, true},
        {"no descriptor, CRC byte", false, crc_byte, true},
        {"no descriptor, time byte", false, time_byte, false},  // never the time without one
    };
    const Bytes deflated = deflate(plain);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto enc = codecs::zipcrypto_encrypt(codecs::memory(deflated), "pass", row.check);
        ASSERT_TRUE(enc);
        auto sealed = codecs::read_all(**enc);
        ASSERT_TRUE(sealed);
        Entry e = Entry::coded("secret.txt", *sealed, 8, plain);
        e.flags = zip::FLAG_ENCRYPTED;
        if (row.descriptor) e.descriptor = Descriptor::Sig32;
        MemorySource src(build({e}).bytes);
        auto a = zip::Archive::open(src);
        ASSERT_TRUE(a) << a.error().display();
        ASSERT_EQ(a->member(0).dos_time, time);
        ASSERT_EQ(a->member(0).has_data_descriptor(), row.descriptor);

        auto right = read_member(*a, 0, {.password = "pass"});
        if (row.opens) {
            ASSERT_TRUE(right) << right.error().display();
            EXPECT_TRUE(*right == plain);
        } else {
            ASSERT_FALSE(right);
            EXPECT_EQ(right.error().kind, zip::ErrorKind::InvalidPassword);
        }

        // A wrong password whose header ends in neither candidate (one in 128 would pass one of
        // them, and then only the data could tell).
        std::string wrong;
        for (int i = 0; wrong.empty() && i < 1000; i++) {
            const std::string guess = "wrong" + std::to_string(i);
            const auto refused = [&](std::uint8_t check) {
                auto d = codecs::zipcrypto_decrypt(codecs::memory(*sealed), guess, check);
                return !d && d.error().kind == codecs::ErrorKind::Password;
            };
            if (refused(time_byte) && refused(crc_byte)) wrong = guess;
        }
        ASSERT_FALSE(wrong.empty());
        auto bad = a->open(0, {.password = wrong});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, zip::ErrorKind::InvalidPassword);
    }
}

}  // namespace
