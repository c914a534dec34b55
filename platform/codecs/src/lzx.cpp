// LZX as WIM images store it: the chunk is the whole 32 KiB window, 30 position slots, no
// translation header, and the E8 translation always on with a size of 12,000,000.
#include <array>
#include <cstring>

#include "codecs/chunk.hpp"
#include "io/endian.hpp"
#include "match.hpp"

namespace codecs {

namespace {

constexpr std::size_t MAIN_SYMBOLS = 256 + 30 * 8;
constexpr std::size_t LENGTH_SYMBOLS = 249;
constexpr std::size_t PRETREE_SYMBOLS = 20;
constexpr std::size_t ALIGNED_SYMBOLS = 8;
constexpr std::uint32_t FULL_BLOCK = 32768;
constexpr std::int64_t TRANSLATION_SIZE = 12'000'000;

std::unexpected<ChunkError> fault(ChunkFault f, std::uint64_t a = 0, std::uint64_t b = 0,
                                  std::uint64_t c = 0) {
    return std::unexpected(ChunkError{.fault = f, .a = a, .b = b, .c = c});
}
std::unexpected<ChunkError> cut(ChunkCut where) {
    return std::unexpected(ChunkError{.fault = ChunkFault::Truncated, .cut = where});
}

// 16-bit little-endian words, most significant bit first; bytes past the end read as zero,
// but taking bits that are not there fails.
struct Bits {
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t pos = 0;  // in bits

    std::uint64_t left() const { return size * 8 > pos ? size * 8 - pos : 0; }
    std::uint32_t word(std::size_t at) const {
        const std::size_t b = at * 2;
        if (b + 1 < size) return io::le16(data + b);
        return b < size ? data[b] : 0;
    }
    // The next 32 bits from the two words at and after the position.
    std::uint32_t window() const {
        const std::size_t w = pos >> 4;
        const std::uint32_t v = (w * 2 + 3 < size) ? (std::uint32_t{io::le16(data + w * 2)} << 16) |
                                                         io::le16(data + w * 2 + 2)
                                                   : (word(w) << 16) | word(w + 1);
        return v << (pos & 15);
    }
    std::uint32_t peek(unsigned n) const { return n ? window() >> (32 - n) : 0; }
    std::expected<std::uint32_t, ChunkError> take(unsigned n) {
        if (n > left()) return cut(ChunkCut::LzxBits);
        const std::uint32_t v = peek(n);
        pos += n;
        return v;
    }
};

std::expected<std::uint32_t, ChunkError> decode(const HuffmanTree& tree, Bits& bits) {
    auto found = tree.lookup(bits.peek(tree.max_length));
    if (!found) return std::unexpected(found.error());
    if (found->length > bits.left()) return cut(ChunkCut::LzxBits);
    bits.pos += found->length;
    return found->symbol;
}

#define TAKE(var, expr)                                    \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    const std::uint32_t var = *var##_r

int minus_mod17(int previous, std::uint32_t symbol) {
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
            value = static_cast<std::uint8_t>(minus_mod17(lengths[i], next));
        }
        for (const std::size_t stop = std::min(end, i + run); i < stop; ++i) lengths[i] = value;
    }
    return {};
}

// Undoes the encoder's rewriting of the targets of x86 calls.
void undo_e8(std::uint8_t* out, std::size_t size) {
    if (size <= 10) return;
    const std::size_t stop = size - 10;
    for (std::size_t i = 0; i < stop;) {
        const void* hit = std::memchr(out + i, 0xE8, stop - i);
        if (!hit) return;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - out);
        const auto a = static_cast<std::int32_t>(io::le32(out + i + 1));
        const std::int64_t at = static_cast<std::int64_t>(i);
        if (-at <= a && a < TRANSLATION_SIZE) {
            const std::int64_t v = a < 0 ? a + TRANSLATION_SIZE : a - at;
            io::store_le<std::uint32_t>(out + i + 1, static_cast<std::uint32_t>(v));
        }
        i += 5;
    }
}

struct State {
    std::array<std::uint8_t, MAIN_SYMBOLS> main_lengths{};
    std::array<std::uint8_t, LENGTH_SYMBOLS> length_lengths{};
    HuffmanTree main, length, aligned;
    std::uint32_t r0 = 1, r1 = 1, r2 = 1;
};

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
    if (auto r = read_lengths(bits, st.main_lengths.data(), 0, 256); !r) return r;
    if (auto r = read_lengths(bits, st.main_lengths.data(), 256, MAIN_SYMBOLS); !r) return r;
    if (auto r = read_lengths(bits, st.length_lengths.data(), 0, LENGTH_SYMBOLS); !r) return r;
    if (auto b = st.main.build(st.main_lengths); !b) return b;
    if (auto b = st.length.build(st.length_lengths); !b) return b;

    const std::size_t start = done;
    const std::size_t end = done + block;
    while (done < end) {
        TAKE(sym, decode(st.main, bits));
        if (sym < 256) {
            out[done++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        const std::uint32_t header = sym & 7;
        std::size_t length = header + 2;
        if (header == 7) {
            TAKE(extra, decode(st.length, bits));
            length = extra + 9;
        }
        const std::uint32_t slot = (sym - 256) >> 3;
        std::uint32_t offset;
        if (slot == 0) {
            offset = st.r0;
        } else if (slot == 1) {
            offset = st.r1;
            std::swap(st.r0, st.r1);
        } else if (slot == 2) {
            offset = st.r2;
            std::swap(st.r0, st.r2);
        } else {
            const unsigned footer_bits = slot >= 4 ? (slot >> 1) - 1 : 0;
            const std::uint32_t base = slot >= 4 ? (2u | (slot & 1)) << footer_bits : 3;
            std::uint32_t footer = 0;
            if (is_aligned && footer_bits >= 3) {
                TAKE(high, bits.take(footer_bits - 3));
                TAKE(low, decode(st.aligned, bits));
                footer = (high << 3) + low;
            } else {
                TAKE(plain, bits.take(footer_bits));
                footer = plain;
            }
            offset = base + footer - 2;
            st.r2 = st.r1;
            st.r1 = st.r0;
            st.r0 = offset;
        }
        if (offset == 0 || offset > done) return fault(ChunkFault::LzxOffset, offset);
        if (length > end - done)
            return fault(ChunkFault::LzxPastBlock, done - start, length, block);
        copy_match(out, done, offset, length);
        done += length;
    }
    return {};
}

ChunkResult stored_block(State& st, Bits& bits, std::uint8_t* out, std::size_t& done,
                         std::size_t block) {
    if ((bits.pos & 15) == 0) {
        if (bits.left() < 16) return cut(ChunkCut::LzxBits);
        bits.pos += 16;
    } else {
        bits.pos = (bits.pos + 15) & ~std::uint64_t{15};
    }
    const std::size_t at = bits.pos / 8;
    if (at > bits.size || bits.size - at < block + 12) return cut(ChunkCut::LzxStored);
    st.r0 = io::le32(bits.data + at);
    st.r1 = io::le32(bits.data + at + 4);
    st.r2 = io::le32(bits.data + at + 8);
    std::memcpy(out + done, bits.data + at + 12, block);
    done += block;
    bits.pos = (at + 12 + block + (block & 1)) * 8;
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
        if (blocks == LZX_MAX_BLOCKS) return fault(ChunkFault::LzxBlocks, LZX_MAX_BLOCKS);
        TAKE(type, bits.take(3));
        TAKE(full, bits.take(1));
        std::uint32_t block = FULL_BLOCK;
        if (!full) {
            TAKE(n, bits.take(16));
            block = n;
        }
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
