#pragma once
// Decoders of self-contained chunks: the XPRESS (LZ77+Huffman) and LZX variants that WIM images
// store, each chunk decoded on its own from fresh state into exactly the size it declares.
// Their failures are codes with the numbers they show, so that a container words them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace codecs {

// Where a chunk's coded bytes ran out.
enum class ChunkCut : std::uint8_t {
    None,
    XpressTable,   // the 256-byte table of code lengths
    XpressBits,    // the bit stream of an XPRESS chunk
    XpressLength,  // an extended match length
    LzxBits,       // the bit stream of an LZX chunk
    LzxStored,     // the bytes of an uncompressed LZX block
};

enum class ChunkFault : std::uint8_t {
    Truncated,          // `cut` says what ran out
    XpressBeforeStart,  // a = the offset
    XpressPastEnd,      // a = bytes out, b = the length, c = the chunk size
    LzxBlocks,          // a = the most blocks a chunk may hold
    LzxBlockSize,       // a = the block size, b = the chunk size
    LzxOffset,          // a = the offset
    CodeTooLong,        // a = the code length
    OverFull,           // code lengths overflow the code space
    Incomplete,         // code lengths leave part of it empty
    EmptyTree,          // a symbol asked of a tree without codes
    NotInTable,         // a code that no symbol has
    LzxPastBlock,       // a = bytes of the block done, b = the length, c = the block size
    LzxBlockType,       // a = the type
};

struct ChunkError {
    ChunkFault fault = ChunkFault::Truncated;
    ChunkCut cut = ChunkCut::None;
    std::uint64_t a = 0, b = 0, c = 0;
};

using ChunkResult = std::expected<void, ChunkError>;

// The most blocks one LZX chunk may be cut into.
inline constexpr std::uint64_t LZX_MAX_BLOCKS = 64;

// Decode the coded bytes of one chunk into the whole of `out` (its decoded size). Coded bytes
// left over are ignored.
ChunkResult xpress_chunk(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
ChunkResult lzx_chunk(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The canonical Huffman table both decoders share: a primary table of up to 10 bits, longer
// codes through one sub-table each.
struct HuffmanTree {
    // A complete code over at most 512 symbols: 1,024 primary entries, and sub-tables of at most
    // 64 entries that each take at least 7 symbols (S + 1 codes fill S bits).
    static constexpr std::size_t CAPACITY = 1024 + 5120;
    std::uint32_t entries[CAPACITY] = {0, 0};  // only the `count` first are meaningful
    std::uint32_t count = 0;                   // 0 = no codes
    unsigned max_length = 0;
    unsigned primary = 0;

    // Builds the table from one code length per symbol (0 = none).
    ChunkResult build(std::span<const std::uint8_t> lengths);
    // The symbol and code length of the next max_length bits (most significant first).
    struct Found {
        std::uint32_t symbol;
        unsigned length;
    };
    std::expected<Found, ChunkError> lookup(std::uint32_t bits) const;

    // The entry of the code that begins the 32 bits `top` (the next bits, most significant
    // first, zeros past the end): the code length in bits 16 to 23 and the symbol in bits 0 to
    // 15; 0 for none (miss() then says why).
    std::uint32_t entry(std::uint32_t top) const {
        std::uint32_t e = entries[top >> shift];
        if (e & LINK) [[unlikely]] {
            const unsigned sub = (e >> 24) & 0x7F;
            e = entries[(e & 0xFFFFFF) + ((top << primary) >> (32 - sub))];
        }
        return e;
    }
    // Why entry() found nothing.
    ChunkError miss() const {
        return {.fault = count == 0 ? ChunkFault::EmptyTree : ChunkFault::NotInTable};
    }

    static constexpr std::uint32_t LINK = 0x80000000u;
    unsigned shift = 31;  // 32 - primary; an empty tree looks at one bit of two empty slots
};

}  // namespace codecs
