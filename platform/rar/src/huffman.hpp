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

// The code lengths of a table as RAR 2.9 and RAR5 send them: 20 lengths of a code in 4 bits
// each (15 then a count of zeros), then `size` lengths in that code, each added to the one
// of the table before (`old`, none in RAR5), or runs of the length before and of zeros.
// `reader` gives bits(n), symbol(huffman) and more() (false: stop, the data are damaged).
template <class Reader>
bool read_code_lengths(Reader& reader, std::uint8_t* t, unsigned size, const std::uint8_t* old) {
    constexpr unsigned BC = 20;
    std::uint8_t bl[BC];
    for (unsigned i = 0; i < BC; ++i) {
        const unsigned len = reader.bits(4);
        if (len == 15) {
            unsigned zeros = reader.bits(4);
            if (zeros == 0) {
                bl[i] = 15;
            } else {
                for (zeros += 2; zeros > 0 && i < BC; --zeros) bl[i++] = 0;
                --i;
            }
        } else {
            bl[i] = static_cast<std::uint8_t>(len);
        }
    }
    Huffman bd;
    if (!bd.build(bl, BC)) return false;
    for (unsigned i = 0; i < size;) {
        if (!reader.more()) return false;
        const int n = reader.symbol(bd);
        if (n < 0) return false;
        if (n < 16) {
            t[i] = static_cast<std::uint8_t>(old ? (n + old[i]) & 0xF : n);
            ++i;
        } else if (n < 18) {
            unsigned count = n == 16 ? reader.bits(3) + 3 : reader.bits(7) + 11;
            if (i == 0) return false;
            for (; count > 0 && i < size; --count, ++i) t[i] = t[i - 1];
        } else {
            unsigned count = n == 18 ? reader.bits(3) + 3 : reader.bits(7) + 11;
            for (; count > 0 && i < size; --count) t[i++] = 0;
        }
    }
    return reader.more();
}

}  // namespace rar
