/*
 * Turns a list of code lengths into a two-level table for canonical Huffman codes and looks codes
 * up in it. build() checks that the lengths form a usable code, numbers the codes, then fills a
 * primary table indexed by the leading bits, with links to sub-tables for longer codes. An entry
 * packs the length above a 16-bit symbol, and zero marks bits that match no code. The count is set
 * last, so after a failed build lookup() still answers a miss.
 */
#include <algorithm>
#include <array>

#include "codecs/chunk.hpp"

namespace codecs {

namespace {

constexpr unsigned MAX_LENGTH = 16;
constexpr unsigned PRIMARY_BITS = 10;

std::unexpected<ChunkError> fault(ChunkFault f, std::uint64_t a = 0) {
    return std::unexpected(ChunkError{.fault = f, .a = a});
}

}  // namespace

ChunkResult HuffmanTree::build(std::span<const std::uint8_t> lengths) {
    count = 0;
    max_length = 0;
    primary = 0;
    shift = 31;
    // A 32-bit value shifted right by 31 is 0 or 1, so these two zeros cover an empty tree.
    entries[0] = entries[1] = 0;
    unsigned longest = 0;
    for (std::uint8_t l : lengths) longest = std::max<unsigned>(longest, l);
    if (longest == 0) return {};
    if (longest > MAX_LENGTH) return fault(ChunkFault::CodeTooLong, longest);
    if (lengths.size() > 512) return fault(ChunkFault::OverFull);

    std::array<std::uint32_t, MAX_LENGTH + 1> per_length{};
    for (std::uint8_t l : lengths)
        if (l) ++per_length[l];
    // Codes of length l still free: lengths {1, 2, 2} give 1, then 0. Below zero there are too
    // many codes; a remainder is accepted only for a single code.
    std::int64_t space = 1;
    std::uint32_t codes = 0;
    for (unsigned l = 1; l <= MAX_LENGTH; ++l) {
        space = space * 2 - per_length[l];
        codes += per_length[l];
        if (space < 0) return fault(ChunkFault::OverFull);
    }
    if (space > 0 && codes != 1) return fault(ChunkFault::Incomplete);

    max_length = longest;
    primary = std::min(longest, PRIMARY_BITS);
    const unsigned p = primary;
    shift = 32 - p;

    // The first code of each length, canonically.
    std::array<std::uint32_t, MAX_LENGTH + 2> next{};
    // For lengths {1, 2, 2} next[2] is (0 + 1) << 1 = 2, so the codes are 0, 10 and 11.
    for (unsigned l = 1; l <= MAX_LENGTH; ++l) next[l + 1] = (next[l] + per_length[l]) << 1;
    std::array<std::uint32_t, 512> code{};
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) code[s] = next[lengths[s]]++;

    // Sub-table sizes by primary index, then their places after the primary table.
    std::array<std::uint8_t, 1 << PRIMARY_BITS> sub_bits{};
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const unsigned l = lengths[s];
        if (l <= p) continue;
        const std::uint32_t prefix = code[s] >> (l - p);
        sub_bits[prefix] =
            std::max<std::uint8_t>(sub_bits[prefix], static_cast<std::uint8_t>(l - p));
    }
    std::fill_n(entries, std::size_t{1} << p, 0u);
    std::uint32_t used = 1u << p;
    std::array<std::uint32_t, 1 << PRIMARY_BITS> sub_start{};
    for (std::uint32_t i = 0; i < (1u << p); ++i) {
        if (!sub_bits[i]) continue;
        const std::uint32_t size = 1u << sub_bits[i];
        if (used + size > CAPACITY) return fault(ChunkFault::OverFull);
        sub_start[i] = used;
        entries[i] = LINK | (std::uint32_t{sub_bits[i]} << 24) | used;
        std::fill_n(entries + used, size, 0u);
        used += size;
    }
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const unsigned l = lengths[s];
        if (!l) continue;
        const std::uint32_t value = (l << 16) | static_cast<std::uint32_t>(s);
        if (l <= p) {
            const std::uint32_t first = code[s] << (p - l);
            std::fill_n(entries + first, std::size_t{1} << (p - l), value);
        } else {
            const std::uint32_t prefix = code[s] >> (l - p);
            const unsigned sub = sub_bits[prefix];
            const unsigned rest = l - p;
            const std::uint32_t tail = code[s] & ((1u << rest) - 1);
            // With p = 10, a 12-bit code in a 4-bit sub-table has rest 2 and fills 4 neighbouring
            // entries, one for each value of the bits after it.
            std::fill_n(entries + sub_start[prefix] + (tail << (sub - rest)),
                        std::size_t{1} << (sub - rest), value);
        }
    }
    count = used;
    return {};
}

std::expected<HuffmanTree::Found, ChunkError> HuffmanTree::lookup(std::uint32_t bits) const {
    // An empty tree has max_length 0, and a shift by 32 would be undefined.
    const std::uint32_t e = count == 0 ? 0 : entry(bits << (32 - max_length));
    if (e == 0) return std::unexpected(miss());
    return Found{e & 0xFFFF, (e >> 16) & 0xFF};
}

}  // namespace codecs
