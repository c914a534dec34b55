/*
 * Checks the conversion between integers and bytes in a fixed order, first through the free
 * functions and then through a record whose fields are chained types. Each value has distinct
 * bytes, so a swapped or shifted byte shows up in the comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "io/endian.hpp"

TEST(Endian, LoadsAndStoresAgreeWithTheByteOrder) {
    const std::array<std::uint8_t, 9> b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    // The loads start one byte into the array, so they must not count on an aligned address.
    EXPECT_EQ(io::le16(&b[1]), 0x0302u);
    EXPECT_EQ(io::be16(&b[1]), 0x0203u);
    EXPECT_EQ(io::le32(&b[1]), 0x05040302u);
    EXPECT_EQ(io::be32(&b[1]), 0x02030405u);
    EXPECT_EQ(io::le64(&b[1]), 0x0908070605040302u);
    EXPECT_EQ(io::be64(&b[1]), 0x0203040506070809u);
    EXPECT_EQ(io::le_bytes(&b[0], 3), 0x030201u);
    // A count of zero reads nothing and gives 0.
    EXPECT_EQ(io::le_bytes(&b[0], 0), 0u);

    std::array<std::uint8_t, 8> out{};
    io::store_le<std::uint32_t>(out.data(), 0xA1B2C3D4u);
    io::store_be<std::uint32_t>(out.data() + 4, 0xA1B2C3D4u);
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{0xD4, 0xC3, 0xB2, 0xA1, 0xA1, 0xB2, 0xC3, 0xD4}));

    // Appending must keep what is already there, here the 0xFF.
    std::vector<std::uint8_t> grown{0xFF};
    io::append_le<std::uint16_t>(grown, 0x1234);
    io::append_le<std::uint64_t>(grown, 1);
    EXPECT_EQ(grown, (std::vector<std::uint8_t>{0xFF, 0x34, 0x12, 1, 0, 0, 0, 0, 0, 0, 0}));
}

namespace {

// Each field starts where the one before it ends: 0, 4, 5 and 7, with the end at 15. There is no
// padding, as a plain struct of these types would have.
struct Record {
    using Magic = io::LeField<0, std::uint32_t>;
    using Flag = io::LeNext<Magic, std::uint8_t>;
    using Length = io::LeNext<Flag, std::uint16_t>;
    using Offset = io::LeNext<Length, std::uint64_t>;
    static constexpr std::size_t SIZE = Offset::end;
};

}  // namespace

TEST(Endian, RecordFieldsFollowEachOther) {
    static_assert(Record::Flag::offset == 4 && Record::Length::offset == 5);
    static_assert(Record::SIZE == 15);
    std::array<std::uint8_t, Record::SIZE> r{};
    Record::Magic::store(r.data(), 0x04034B50u);
    Record::Flag::store(r.data(), 7);
    Record::Length::store(r.data(), 0x0102);
    Record::Offset::store(r.data(), 0x1122334455667788u);
    EXPECT_EQ(r, (std::array<std::uint8_t, 15>{0x50, 0x4B, 0x03, 0x04, 7, 0x02, 0x01, 0x88, 0x77,
                                               0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(Record::Length::load(r.data()), 0x0102u);
    EXPECT_EQ(Record::Offset::load(r.data()), 0x1122334455667788u);
}
