// XPRESS with Huffman coding ([MS-XCA] LZ77+Huffman), one table per chunk.
#include <array>
#include <cstring>

#include "codecs/chunk.hpp"
#include "io/endian.hpp"
#include "match.hpp"

namespace codecs {

namespace {

// The table packs a four-bit code length for each of the 512 symbols, which makes 256 bytes.
constexpr std::size_t TABLE_BYTES = 256;
constexpr std::size_t SYMBOLS = 512;
// Zero words a stream may need past its end (the encoder's final flush); one more is damage.
constexpr unsigned ZERO_WORDS = 2;

std::unexpected<ChunkError> cut(ChunkCut where) {
    return std::unexpected(ChunkError{.fault = ChunkFault::Truncated, .cut = where});
}

// 16 bits at a time into a 32-bit buffer whose valid bits are its top bits.
struct XpressBits {
    const std::uint8_t* data;
    std::size_t size;
    // Shared by the bit reader and the extra length bytes: those are read straight from here,
    // behind the words already loaded into the buffer.
    std::size_t pos = 0;
    unsigned valid = 0;
    unsigned zero_words = 0;
    std::uint32_t buffer = 0;

    // Leaves at least 16 valid bits, enough for one code or one offset of up to 15 bits. Call it
    // before each of these reads, as peek and consume do not check.
    ChunkResult refill() {
        if (valid >= 16) return {};
        std::uint32_t word = 0;
        if (size - pos >= 2) {
            word = io::le16(data + pos);
            pos += 2;
        } else if (++zero_words > ZERO_WORDS) {
            return cut(ChunkCut::XpressBits);
        }
        // The new word goes right below the valid bits: with 5 valid it is shifted left by 11 and
        // fills bits 26 to 11.
        buffer |= word << (16 - valid);
        valid += 16;
        return {};
    }
    // Shifting a 32-bit value by 32 is undefined, so zero bits need their own case.
    std::uint32_t peek(unsigned n) const { return n ? buffer >> (32 - n) : 0; }
    void consume(unsigned n) {
        buffer = n >= 32 ? 0 : buffer << n;
        valid -= n;
    }
};

}  // namespace

ChunkResult xpress_chunk(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (in.size() < TABLE_BYTES) return cut(ChunkCut::XpressTable);
    std::array<std::uint8_t, SYMBOLS> lengths;
    for (std::size_t i = 0; i < TABLE_BYTES; ++i) {
        // The low half of a byte belongs to the even symbol: 0x53 at index 10 gives symbol 20
        // length 3 and symbol 21 length 5.
        lengths[2 * i] = in[i] & 15;
        lengths[2 * i + 1] = in[i] >> 4;
    }
    HuffmanTree tree;
    if (auto built = tree.build(lengths); !built) return built;

    XpressBits bits{in.data() + TABLE_BYTES, in.size() - TABLE_BYTES};
    std::uint8_t* const o = out.data();
    const std::size_t size = out.size();
    std::size_t done = 0;
    while (done < size) {
        if (auto r = bits.refill(); !r) return r;
        // The buffer's bits past the valid ones are zeros, as the lookup wants them.
        const std::uint32_t e = tree.entry(bits.buffer);
        if (e == 0) [[unlikely]]
            return std::unexpected(tree.miss());
        // A table entry holds the code length in bits 16 to 23 and the symbol in the low 16 bits.
        bits.consume((e >> 16) & 0xFF);
        const std::uint32_t symbol = e & 0xFFFF;
        if (symbol < 256) {
            o[done++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        // Symbols from 256 up are matches. Symbol 0x135 leaves 0x35: length 5, which becomes 8
        // below, and 3 offset bits, for an offset of 8 to 15.
        const std::uint32_t s = symbol - 256;
        std::size_t length = s & 15;
        const unsigned offset_bits = (s >> 4) & 15;
        // The code may have used up to 15 bits, so the offset bits are not sure to be there yet.
        if (auto r = bits.refill(); !r) return r;
        const std::size_t offset = (std::size_t{1} << offset_bits) + bits.peek(offset_bits);
        bits.consume(offset_bits);
        // 15 is an escape: an extra byte of 20 gives 35, then 38 after the final addition. An
        // extra byte of 255 means that a 16-bit value follows, which replaces the sum.
        if (length == 15) {
            if (bits.pos >= bits.size) return cut(ChunkCut::XpressLength);
            const std::uint8_t more = bits.data[bits.pos++];
            length = more + 15u;
            if (more == 255) {
                if (bits.size - bits.pos < 2) return cut(ChunkCut::XpressLength);
                length = io::le16(bits.data + bits.pos);
                bits.pos += 2;
            }
        }
        length += 3;
        if (offset > done)
            return std::unexpected(ChunkError{.fault = ChunkFault::XpressBeforeStart, .a = offset});
        // Written as a subtraction because done never exceeds size, so it cannot wrap.
        if (length > size - done)
            return std::unexpected(
                ChunkError{.fault = ChunkFault::XpressPastEnd, .a = done, .b = length, .c = size});
        copy_match(o, done, offset, length);
        done += length;
    }
    return {};
}

}  // namespace codecs
