// LZX as WIM images store it: the chunk is the whole 32 KiB window, 30 position slots, no
// translation header, and the E8 translation always on with a size of 12,000,000.
#include <array>
#include <cstring>

#include "codecs/chunk.hpp"
#include "io/endian.hpp"
#include "match.hpp"

namespace codecs {

namespace {

// Decodes one LZX chunk into a buffer whose size says exactly how many bytes to produce. lzx_chunk
// reads block headers until that buffer is full and hands each block to the compressed or the
// stored path, all sharing one bit reader, one output count and one State. Matches copy from the
// output already written, so there is no separate window. Code lengths and the three repeated
// offsets carry over from block to block. The E8 translation is undone once at the end, because
// matches refer to the bytes as they were before it. Errors come back as values and end the chunk
// at once.
constexpr std::size_t MAIN_SYMBOLS = 256 + 30 * 8;
constexpr std::size_t LENGTH_SYMBOLS = 249;
constexpr std::size_t PRETREE_SYMBOLS = 20;
constexpr std::size_t ALIGNED_SYMBOLS = 8;
constexpr std::uint32_t FULL_BLOCK = 32768;
constexpr std::int64_t TRANSLATION_SIZE = 12'000'000;

// What a, b and c hold depends on the fault: a match past its block, for instance, gives the
// position in the block, the match length and the block size.
std::unexpected<ChunkError> fault(ChunkFault f, std::uint64_t a = 0, std::uint64_t b = 0,
                                  std::uint64_t c = 0) {
    return std::unexpected(ChunkError{.fault = f, .a = a, .b = b, .c = c});
}
std::unexpected<ChunkError> cut(ChunkCut where) {
    return std::unexpected(ChunkError{.fault = ChunkFault::Truncated, .cut = where});
}

// 16-bit little-endian words, most significant bit first; bytes past the end read as zero,
// but taking bits that are not there fails. The next bits wait in a 64-bit buffer, most
// significant first, whole words at a time.
struct Bits {
    const std::uint8_t* data;
    std::size_t size;
    // pos + held == next * 8 holds between calls; top, skip and seek each keep it.
    std::uint64_t pos = 0;     // bits taken
    std::uint64_t buffer = 0;  // the bits from `pos` on, at the top
    unsigned held = 0;         // bits in the buffer
    std::size_t next = 0;      // the byte of the next word to load

    // pos can lie past the end after a stored block of odd size whose pad byte is absent, so the
    // subtraction is guarded.
    std::uint64_t left() const { return size * 8 > pos ? size * 8 - pos : 0; }
    bool has(unsigned n) const { return pos + n <= size * 8; }
    // The next 32 bits, zeros past the end.
    [[gnu::always_inline]] std::uint32_t top() {
        while (held < 32) {
            std::uint32_t w = 0;
            if (next + 1 < size)
                w = io::le16(data + next);
            else if (next < size)
                w = data[next];
            next += 2;
            // The new word goes directly below the held bits. At most 31 are held here, so the
            // shift is never under 17 and the buffer ends with at most 47 bits.
            buffer |= std::uint64_t{w} << (48 - held);
            held += 16;
        }
        return static_cast<std::uint32_t>(buffer >> 32);
    }
    // The bits must already be in the buffer, or held would wrap: callers go through top() first,
    // except when n is 0.
    void skip(unsigned n) {
        buffer <<= n;
        held -= n;
        pos += n;
    }
    // Moves to a bit position on a word boundary.
    void seek(std::uint64_t bit) {
        pos = bit;
        // The buffer may hold words loaded from beyond pos, so it is dropped and loading restarts
        // at the new byte.
        buffer = 0;
        held = 0;
        next = static_cast<std::size_t>(bit / 8);
    }
    [[gnu::always_inline]] std::expected<std::uint32_t, ChunkError> take(unsigned n) {
        if (!has(n)) return cut(ChunkCut::LzxBits);
        // Zero bits are a case of their own because shifting a 32-bit value by 32 is undefined.
        const std::uint32_t v = n ? top() >> (32 - n) : 0;
        skip(n);
        return v;
    }
};

// An entry carries the symbol in its low 16 bits and the code length in the 8 above; zero means
// that no code matches. The length is checked after the lookup, since the peeked bits may include
// zeros from past the end.
[[gnu::always_inline]] inline std::expected<std::uint32_t, ChunkError> decode(
    const HuffmanTree& tree, Bits& bits) {
    const std::uint32_t e = tree.entry(bits.top());
    if (e == 0) [[unlikely]]
        return std::unexpected(tree.miss());
    const unsigned length = (e >> 16) & 0xFF;
    if (!bits.has(length)) [[unlikely]]
        return cut(ChunkCut::LzxBits);
    bits.skip(length);
    return e & 0xFFFF;
}

// Declares var in the enclosing scope, or returns the error from the enclosing function. It
// expands to several statements, so it needs braces under an if.
#define TAKE(var, expr)                                    \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    const std::uint32_t var = *var##_r

int minus_mod17(int previous, std::uint32_t symbol) {
    // The remainder in C++ takes the sign of the dividend, hence the second step: previous 3 and
    // symbol 5 give -2, then 15.
    return ((previous - static_cast<int>(symbol)) % 17 + 17) % 17;
}

// Updates lengths[first, end) through a pretree read from the stream.
ChunkResult read_lengths(Bits& bits, std::uint8_t* lengths, std::size_t first, std::size_t end) {
    std::array<std::uint8_t, PRETREE_SYMBOLS> pre;
    for (auto& l : pre) {
        TAKE(v, bits.take(4));
        l = static_cast<std::uint8_t>(v);
    }
    HuffmanTree tree;
    if (auto built = tree.build(pre); !built) return built;
    std::size_t i = first;
    while (i < end) {
        TAKE(sym, decode(tree, bits));
        if (sym <= 16) {
            // Lengths are coded as differences from the values already in the array, which is why
            // State keeps them between blocks.
            lengths[i] = static_cast<std::uint8_t>(minus_mod17(lengths[i], sym));
            ++i;
            continue;
        }
        std::size_t run = 0;
        std::uint8_t value = 0;
        if (sym == 17) {
            TAKE(n, bits.take(4));
            run = 4 + n;
        } else if (sym == 18) {
            TAKE(n, bits.take(5));
            run = 20 + n;
        } else {
            TAKE(n, bits.take(1));
            run = 4 + n;
            TAKE(next, decode(tree, bits));
            // The whole run takes one value, worked out from the old length of its first entry
            // only.
            value = static_cast<std::uint8_t>(minus_mod17(lengths[i], next));
        }
        // A run that reaches beyond end is cut there, so it neither leaves the array nor spills
        // from the literals into the match symbols.
        for (const std::size_t stop = std::min(end, i + run); i < stop; ++i) lengths[i] = value;
    }
    return {};
}

// Undoes the encoder's rewriting of the targets of x86 calls.
void undo_e8(std::uint8_t* out, std::size_t size) {
    // Also keeps size - 10 from wrapping. An E8 within the last 10 bytes is left as it is.
    if (size <= 10) return;
    const std::size_t stop = size - 10;
    for (std::size_t i = 0; i < stop;) {
        const void* hit = std::memchr(out + i, 0xE8, stop - i);
        if (!hit) return;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - out);
        const auto a = static_cast<std::int32_t>(io::le32(out + i + 1));
        const std::int64_t at = static_cast<std::int64_t>(i);
        if (-at <= a && a < TRANSLATION_SIZE) {
            // Turns an absolute target back into a relative one. At position 1000, a stored 1500
            // becomes 500, and a stored -200 becomes 11,999,800.
            const std::int64_t v = a < 0 ? a + TRANSLATION_SIZE : a - at;
            io::store_le<std::uint32_t>(out + i + 1, static_cast<std::uint32_t>(v));
        }
        // Steps over the operand too, so an E8 byte inside it is not taken for another call.
        i += 5;
    }
}

// Made afresh for each chunk: the first block's lengths are differences from zero, and the
// repeated offsets start at 1.
struct State {
    std::array<std::uint8_t, MAIN_SYMBOLS> main_lengths{};
    std::array<std::uint8_t, LENGTH_SYMBOLS> length_lengths{};
    HuffmanTree main, length, aligned;
    std::uint32_t r0 = 1, r1 = 1, r2 = 1;
};

// The symbols of a block. The reader, the output count and the repeated offsets live in locals
// meanwhile: stores to the output would otherwise make the compiler reload them every time.
ChunkResult decode_block(State& st, Bits& bits, bool is_aligned, std::uint8_t* out,
                         std::size_t& done, std::size_t block) {
    const HuffmanTree& main = st.main;
    const HuffmanTree& lengths = st.length;
    const HuffmanTree& aligned_tree = st.aligned;
    // The copies are written back only when the block succeeds; a failure abandons the whole
    // chunk.
    Bits b = bits;
    std::size_t d = done;
    std::uint32_t r0 = st.r0, r1 = st.r1, r2 = st.r2;
    const std::size_t start = d;
    const std::size_t end = d + block;
    while (d < end) {
        TAKE(sym, decode(main, b));
        if (sym < 256) {
            out[d++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        const std::uint32_t header = sym & 7;
        // Headers 0 to 6 give lengths 2 to 8; header 7 adds a length symbol, for 9 to 257.
        std::size_t length = header + 2;
        if (header == 7) {
            TAKE(extra, decode(lengths, b));
            length = extra + 9;
        }
        const std::uint32_t slot = (sym - 256) >> 3;
        std::uint32_t offset;
        if (slot == 0) {
            offset = r0;
        } else if (slot == 1) {
            offset = r1;
            std::swap(r0, r1);
        } else if (slot == 2) {
            offset = r2;
            // A swap, not a rotation: r1 keeps its place.
            std::swap(r0, r2);
        } else {
            const unsigned footer_bits = slot >= 4 ? (slot >> 1) - 1 : 0;
            const std::uint32_t base = slot >= 4 ? (2u | (slot & 1)) << footer_bits : 3;
            std::uint32_t footer = 0;
            // Only the low three bits of the footer use the aligned tree, so shorter footers are
            // read plainly even in an aligned block.
            if (is_aligned && footer_bits >= 3) {
                TAKE(high, b.take(footer_bits - 3));
                TAKE(low, decode(aligned_tree, b));
                footer = (high << 3) + low;
            } else {
                TAKE(plain, b.take(footer_bits));
                footer = plain;
            }
            // Slot 10 has 4 footer bits and base 32, so footer 5 gives offset 35. Slot 3 has no
            // footer and gives 1; the last slot, 29, reaches 32765.
            offset = base + footer - 2;
            r2 = r1;
            r1 = r0;
            r0 = offset;
        }
        // Zero can only come from a repeated offset loaded by a stored block; a larger offset than
        // d would point before the output.
        if (offset == 0 || offset > d) return fault(ChunkFault::LzxOffset, offset);
        if (length > end - d) return fault(ChunkFault::LzxPastBlock, d - start, length, block);
        copy_match(out, d, offset, length);
        d += length;
    }
    bits = b;
    done = d;
    st.r0 = r0;
    st.r1 = r1;
    st.r2 = r2;
    return {};
}

ChunkResult compressed_block(State& st, Bits& bits, bool is_aligned, std::uint8_t* out,
                             std::size_t& done, std::size_t block) {
    if (is_aligned) {
        std::array<std::uint8_t, ALIGNED_SYMBOLS> al;
        for (auto& l : al) {
            TAKE(v, bits.take(3));
            l = static_cast<std::uint8_t>(v);
        }
        if (auto b = st.aligned.build(al); !b) return b;
    }
    // Literals and match symbols are read separately, each with its own pretree.
    if (auto r = read_lengths(bits, st.main_lengths.data(), 0, 256); !r) return r;
    if (auto r = read_lengths(bits, st.main_lengths.data(), 256, MAIN_SYMBOLS); !r) return r;
    if (auto r = read_lengths(bits, st.length_lengths.data(), 0, LENGTH_SYMBOLS); !r) return r;
    if (auto b = st.main.build(st.main_lengths); !b) return b;
    if (auto b = st.length.build(st.length_lengths); !b) return b;

    return decode_block(st, bits, is_aligned, out, done, block);
}

ChunkResult stored_block(State& st, Bits& bits, std::uint8_t* out, std::size_t& done,
                         std::size_t block) {
    // Between 1 and 16 bits are skipped: from bit 20 to 32, but from bit 32 to 48.
    if ((bits.pos & 15) == 0) {
        if (bits.left() < 16) return cut(ChunkCut::LzxBits);
        bits.seek(bits.pos + 16);
    } else {
        bits.seek((bits.pos + 15) & ~std::uint64_t{15});
    }
    const std::size_t at = bits.pos / 8;
    // Rounding up may have passed the end, so that is tested before the subtraction.
    if (at > bits.size || bits.size - at < block + 12) return cut(ChunkCut::LzxStored);
    st.r0 = io::le32(bits.data + at);
    st.r1 = io::le32(bits.data + at + 4);
    st.r2 = io::le32(bits.data + at + 8);
    std::memcpy(out + done, bits.data + at + 12, block);
    done += block;
    // An odd block is followed by a pad byte, which keeps the reader on a word boundary: 5 bytes
    // take 12 + 5 + 1 = 18.
    bits.seek((at + 12 + block + (block & 1)) * 8);
    return {};
}

}  // namespace

ChunkResult lzx_chunk(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    State st;
    Bits bits{in.data(), in.size()};
    std::uint8_t* const o = out.data();
    const std::size_t size = out.size();
    std::size_t done = 0;
    for (std::uint64_t blocks = 0; done < size; ++blocks) {
        // Bounds the work that many tiny blocks could cause, as each may rebuild the trees.
        if (blocks == LZX_MAX_BLOCKS) return fault(ChunkFault::LzxBlocks, LZX_MAX_BLOCKS);
        TAKE(type, bits.take(3));
        TAKE(full, bits.take(1));
        std::uint32_t block = FULL_BLOCK;
        if (!full) {
            TAKE(n, bits.take(16));
            block = n;
        }
        // A zero block would make no progress. The upper bound is what lets both block decoders
        // write without checking the output size again.
        if (block == 0 || block > size - done) return fault(ChunkFault::LzxBlockSize, block, size);
        ChunkResult r;
        if (type == 1 || type == 2)
            r = compressed_block(st, bits, type == 2, o, done, block);
        else if (type == 3)
            r = stored_block(st, bits, o, done, block);
        else
            return fault(ChunkFault::LzxBlockType, type);
        if (!r) return r;
    }
    undo_e8(o, size);
    return {};
}

}  // namespace codecs
