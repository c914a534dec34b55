// The 7z header grammar: its numbers and digest lists, and the coders of encoded headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "sevenz/header.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;

// The leading one bits of the first byte count the bytes that follow, lowest first, and its
// remaining bits are the top of the value. 0xDF is 110 11111, so two bytes follow: 0x34 and 0x12
// give 0x1234, and 0x1F above them makes 0x1F1234. A number whose bytes run out yields no value.
TEST(SevenzBytes, Numbers) {
    struct Row {
        Buf bytes;
        std::optional<std::uint64_t> value;
        std::size_t consumed;
    };
    const std::vector<Row> rows = {
        {{0x00}, 0, 1},
        {{0x7F}, 0x7F, 1},
        {{0x80, 0x80}, 0x80, 2},
        {{0xBF, 0xFF}, 0x3FFF, 2},
        {{0xC0, 0x00, 0x40}, 0x4000, 3},
        {{0xDF, 0x34, 0x12}, 0x1F1234, 3},
        {{0xE1, 0x01, 0x02, 0x03}, 0x01030201, 4},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7}, 0x0007060504030201, 8},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201, 9},
        {{0xFF, 1, 2, 3, 4, 5, 6, 7}, std::nullopt, 0},
        {{0x80}, std::nullopt, 0},
        {{}, std::nullopt, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        sevenz::Bytes in{r.bytes};
        EXPECT_EQ(in.number(), r.value);
        // The position is compared only after a success, so the zeros in the failing rows promise
        // nothing about where a failed read stops.
        if (r.value) {
            EXPECT_EQ(in.pos, r.consumed);
        }
    }
}

// A nonzero first byte means that each stream has a digest. A zero is followed by one bit for each
// stream, highest bit first, rounded up to whole bytes. Four bytes then follow for each digest
// present: three streams with the field 0x80 take 1 + 1 + 4 = 6 bytes. Even a list for no streams
// needs its first byte.
TEST(SevenzBytes, Digests) {
    struct Row {
        Buf bytes;
        std::uint64_t streams;
        bool ok;
        std::size_t consumed;
    };
    const std::vector<Row> rows = {
        {{0x01, 1, 2, 3, 4, 5, 6, 7, 8}, 2, true, 9},  // all present
        {{0x01, 1, 2, 3, 4, 5, 6, 7}, 2, false, 0},
        {{0x00, 0x80, 1, 2, 3, 4}, 3, true, 6},      // a bit field: one of three present
        {{0x00, 0xFF, 0x80}, 9, false, 0},           // nine present, no digests follow
        {Buf(1 + 2 + 36, 0xFF), 9, true, 37},        // 0xFF = all present
        {{0x00, 0x00, 0x00}, 9, true, 3},            // two bytes of bits, none present
        {{0x00, 0x00}, 9, false, 0},                 // the field is cut short
        {{0x01}, std::uint64_t{1} << 62, false, 0},  // over 2^62 - 1
        {{}, 0, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        sevenz::Bytes in{r.bytes};
        EXPECT_EQ(in.digests(r.streams), r.ok);
        if (r.ok) {
            EXPECT_EQ(in.pos, r.consumed);
        }
    }
}

TEST(SevenzHeader, CodersOfAnEncodedHeader) {
    // Pack information with one size, then one folder of two coders bound together: LZMA2
    // (property 24) and BCJ (no properties).
    const Buf header = {0x17, 0x06, 0x00, 0x01, 0x09, 0x05, 0x00, 0x07, 0x0B,
                        0x01, 0x00, 0x02, 0x21, 0x21, 0x01, 24,   0x04, 0x03,
                        0x03, 0x01, 0x03, 0x01, 0x00, 0xEE, 0xEE};
    // The low four bits of a coder's first byte give the length of its id, and 0x20 says that
    // properties follow. So 0x21 announces a one-byte id with properties, and 0x04 a four-byte id
    // without them. The bytes 0x01, 0x00 after the second coder bind the two together.
    auto found = sevenz::encoded_header_coders(header);
    ASSERT_TRUE(found.coders) << found.coders.error().text;
    ASSERT_EQ(found.coders->size(), 2u);
    EXPECT_EQ(Buf((*found.coders)[0].id.begin(), (*found.coders)[0].id.end()), Buf{0x21});
    EXPECT_EQ(Buf((*found.coders)[0].properties.begin(), (*found.coders)[0].properties.end()),
              Buf{24});
    EXPECT_EQ(Buf((*found.coders)[1].id.begin(), (*found.coders)[1].id.end()),
              (Buf{0x03, 0x03, 0x01, 0x03}));
    EXPECT_TRUE((*found.coders)[1].properties.empty());
    // Of the 25 bytes, the two 0xEE at the end stay unread, so 23 are consumed.
    EXPECT_EQ(found.consumed, header.size() - 2);  // what follows the folders is not read
}

TEST(SevenzHeader, WhyAHeaderDoesNotParse) {
    const Buf folder = {0x17, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21, 0x01, 22};
    Buf alternative = folder;
    // Byte 6 is the first byte of the only coder, and its top bit marks alternative methods. The
    // expected count of 10 shows that the coder is still read to its end before the refusal.
    alternative[6] |= 0x80;
    struct Row {
        const char* what;
        Buf bytes;
        std::size_t allowance;
        sevenz::ErrorKind kind;
        std::size_t consumed;
    };
    // SIZE_MAX in effect lifts the allowance, so those rows fail on their bytes alone. The short
    // copy lacks only the property byte, and its count of 9 shows that reading got as far as the
    // data went.
    const std::vector<Row> rows = {
        {"no marker", {0x07, 0x0B}, SIZE_MAX, sevenz::ErrorKind::InvalidArchive, 0},
        {"empty", {}, SIZE_MAX, sevenz::ErrorKind::InvalidArchive, 0},
        {"cut short", Buf(folder.begin(), folder.end() - 1), SIZE_MAX,
         sevenz::ErrorKind::InvalidArchive, 9},
        {"alternative methods", alternative, SIZE_MAX, sevenz::ErrorKind::UnsupportedArchive, 10},
        {"over the allowance", folder, 3, sevenz::ErrorKind::OverBudget, 5},
    };
    for (const Row& r : rows) {
        auto found = sevenz::encoded_header_coders(r.bytes, r.allowance);
        // Has to end the test on an unexpected success, since the lines below read the error.
        ASSERT_FALSE(found.coders) << r.what;
        EXPECT_EQ(found.coders.error().kind, r.kind) << r.what;
        EXPECT_EQ(found.consumed, r.consumed) << r.what;
    }
    // The unchanged folder parses with an allowance equal to its ten bytes, so the failures above
    // come from what each row changes.
    EXPECT_TRUE(sevenz::encoded_header_coders(folder, folder.size()).coders);
}

}  // namespace
