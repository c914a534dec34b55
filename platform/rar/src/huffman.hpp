#pragma once
// The canonical Huffman codes of the RAR decoders (every version uses codes of at most 15 bits,
// read most significant bit first).
#include <algorithm>
#include <cstdint>
#include <vector>

namespace rar {

constexpr unsigned MAX_BITS = 15;

// A canonical Huffman code read 15 bits at a time from one table: entry = symbol << 4 | length.
struct Huffman {
    std::vector<std::uint16_t> table;

    bool build(const std::uint8_t* lengths, unsigned count) {
        unsigned n[MAX_BITS + 1] = {};
        for (unsigned i = 0; i < count; ++i) ++n[lengths[i] & 0xF];
        n[0] = 0;
        // An oversubscribed code names no tree; an incomplete one is accepted.
        std::uint32_t left = 1;
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            left <<= 1;
            if (n[len] > left) return false;
            left -= n[len];
        }
        table.assign(std::size_t(1) << MAX_BITS, 0);
        std::uint32_t code = 0;
        std::uint32_t next[MAX_BITS + 2] = {};
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            code = (code + n[len - 1]) << 1;
            next[len] = code;
        }
        for (unsigned sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym] & 0xF;
            if (len == 0) continue;
            const std::uint32_t c = next[len]++;
            const std::uint32_t first = c << (MAX_BITS - len);
            const std::uint32_t span = std::uint32_t(1) << (MAX_BITS - len);
            const auto entry = static_cast<std::uint16_t>(sym << 4 | len);
            std::fill_n(table.begin() + first, span, entry);
        }
        return true;
    }
};

}  // namespace rar
