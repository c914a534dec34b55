// The RAR5 LZ decoder: blocks of Huffman-coded literals, matches and filter records over a
// sliding window, with the DELTA, E8, E8E9 and ARM filters applied on the way out.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "huffman.hpp"
#include "rar/dll.hpp"
#include "unpack.hpp"

namespace rar {

namespace {

// The main alphabet is 256 literals, then 256 for a filter record, 257 to repeat the last match,
// 258 to 261 for a recent distance, and 262 to 305 for the 44 length slots. RC is 44 because a
// match with a recent distance picks from the same slots.
constexpr unsigned NC = 306, DC = 64, LDC = 16, RC = 44;
constexpr unsigned TABLE_SIZE = NC + DC + LDC + RC;
constexpr std::size_t MAX_FILTERS = 8192;
constexpr std::uint32_t MAX_FILTER_BLOCK = 0x400000;
// The window holds at least a whole filter block plus the longest match beyond it, unflushed.
constexpr std::size_t MIN_WINDOW = std::size_t(8) << 20;
// The longest match comes from slot 43: 2 + (7 << 9) + 511 = 4097, plus at most 3 for a far
// distance in run(), which gives 4100 or 0x1004.
constexpr std::size_t MAX_MATCH = 0x1004;
// Zero bytes after a block's data: the end is checked once a step, and one step (a filter
// record, 91 bits, or the table's 20 bit lengths, 160 bits) and its 4-byte peek stay in them.
constexpr std::size_t BLOCK_PAD = 32;

// One pending filter over a range of the output. Types are 0 for DELTA, 1 for E8, 2 for E8E9 and 3
// for ARM; channels is set for DELTA alone.
struct Filter {
    std::uint64_t start = 0;  // absolute unpacked position
    std::uint32_t length = 0;
    unsigned type = 0;
    unsigned channels = 0;
};

}  // namespace

// Everything that outlives one call to decode(). Positions are absolute and keep growing across
// solid files; they are reduced with mask only when the window is indexed, so the window size has
// to be a power of two. Bytes between flushed and pos are decoded but not yet handed out, and must
// not be overwritten.
struct Unpack5::State {
    Window window;
    std::size_t mask = 0;
    std::uint64_t pos = 0;      // absolute position of the next byte to write
    std::uint64_t flushed = 0;  // bytes handed out (or passed over) so far
    std::uint64_t file_start = 0;
    std::uint64_t file_end = 0;  // file_start + size, when the size is known
    bool known_size = true;
    // The last four match distances, newest first. Zero means not set yet, and copy() rejects it.
    std::array<std::uint64_t, 4> old{};
    std::uint32_t last_length = 0;
    bool tables = false;
    Huffman ld, dd, ldd, rd;
    std::deque<Filter> filters;
    std::vector<std::uint8_t> filtered;

    // The current block: its bytes with zero padding, and the bit position.
    std::vector<std::uint8_t> block;
    std::size_t bit = 0;
    std::size_t block_bits = 0;
    bool last_block = false;

    // Both pointers are borrowed from the arguments of the decode() call in progress and are set
    // anew by each call.
    PackedSource* source = nullptr;
    const Sink* sink = nullptr;
    std::uint64_t emitted = 0;

    // Looks at the next n bits, most significant first, without consuming them. It loads four
    // bytes from the current one on, which near the end of a block reach into the zero padding. n
    // must not be 0, as a shift by 32 is undefined; bits() handles that case itself.
    std::uint32_t peek(unsigned n) const {
        const std::size_t byte = bit >> 3;
        const std::uint32_t v = std::uint32_t(block[byte]) << 24 |
                                std::uint32_t(block[byte + 1]) << 16 |
                                std::uint32_t(block[byte + 2]) << 8 | block[byte + 3];
        return static_cast<std::uint32_t>((v << (bit & 7)) >> (32 - n));
    }
    std::uint32_t bits(unsigned n) {
        if (n == 0) return 0;
        const std::uint32_t v = peek(n);
        bit += n;
        return v;
    }
    // -1 for a code the table does not hold.
    int symbol(const Huffman& h) {
        // The table is indexed with a full MAX_BITS of lookahead, but only the real length of the
        // code is consumed. An entry keeps that length in its low 4 bits and the symbol above
        // them, so 0x0417 is symbol 65 with a 7-bit code.
        const std::uint16_t e = h.table[peek(MAX_BITS)];
        if ((e & 0xF) == 0) return -1;
        bit += e & 0xF;
        return e >> 4;
    }

    // The source may return fewer bytes than asked, so this loops until n have arrived. Input that
    // ends early is an error, and the source's own error code wins over the general one.
    int read_exact(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            const long got = source->read(out, n);
            if (got < 0) return source->error ? source->error : ERAR_BAD_DATA;
            if (got == 0) return ERAR_BAD_DATA;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return 0;
    }

    // Reads a block header, its data and, if flagged, new Huffman tables. The flag byte holds the
    // used bits of the last byte minus one (bits 0 to 2), the number of size bytes minus one (bits
    // 3 and 4), the last-block flag (0x40) and the tables flag (0x80).
    int read_block() {
        std::uint8_t head[2];
        if (int rc = read_exact(head, 2); rc != 0) return rc;
        const unsigned flags = head[0];
        const unsigned count = ((flags >> 3) & 3) + 1;
        if (count == 4) return ERAR_BAD_DATA;
        std::uint8_t size_bytes[3] = {};
        if (int rc = read_exact(size_bytes, count); rc != 0) return rc;
        std::uint32_t size = 0;
        // The second header byte must equal 0x5A XORed with the flags and every size byte, which
        // catches a damaged header before its size is used for an allocation.
        std::uint8_t check = 0x5A ^ static_cast<std::uint8_t>(flags);
        for (unsigned i = 0; i < count; ++i) {
            size |= std::uint32_t(size_bytes[i]) << (8 * i);
            check ^= size_bytes[i];
        }
        if (check != head[1]) return ERAR_BAD_DATA;
        block.assign(size + BLOCK_PAD, 0);
        if (int rc = read_exact(block.data(), size); rc != 0) return rc;
        bit = 0;
        // The last byte may be used in part: with size 10 and low flag bits of 2, the block holds
        // 9 * 8 + 3 = 75 bits. An empty block is handled apart because size - 1 would wrap.
        block_bits = size == 0 ? 0 : (std::size_t(size) - 1) * 8 + (flags & 7) + 1;
        last_block = flags & 0x40;
        if (flags & 0x80) {
            if (int rc = read_tables(); rc != 0) return rc;
        }
        // A block without tables of its own goes on with those of an earlier block, which may
        // belong to the previous file of a solid stream. With none at all, nothing can be decoded.
        if (!tables) return ERAR_BAD_DATA;
        return bit > block_bits ? ERAR_BAD_DATA : 0;
    }

    // Equality counts as good: a read may end exactly on the last bit of the block.
    bool more() const { return bit <= block_bits; }

    // The code lengths of all four alphabets are stored as one run, which is then cut up in the
    // order main, distance, low distance bits, repeat length.
    int read_tables() {
        std::uint8_t t[TABLE_SIZE];
        if (!read_code_lengths(*this, t, TABLE_SIZE, nullptr)) return ERAR_BAD_DATA;
        if (!ld.build(t, NC) || !dd.build(t + NC, DC) || !ldd.build(t + NC + DC, LDC) ||
            !rd.build(t + NC + DC + LDC, RC))
            return ERAR_BAD_DATA;
        tables = true;
        return 0;
    }

    int emit(const std::uint8_t* data, std::size_t n) {
        if (n == 0) return 0;
        // Checked before the sink is called, so the sink never receives more than the declared
        // size.
        if (known_size && emitted + n > file_end - file_start) return ERAR_BAD_DATA;
        emitted += n;
        return (*sink)(data, n);
    }

    // Hands out a range of absolute positions, split where it wraps round the end of the window.
    int emit_window(std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const std::size_t at = static_cast<std::size_t>(from & mask);
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(to - from, window.size() - at));
            if (int rc = emit(window.data() + at, n); rc != 0) return rc;
            from += n;
        }
        return 0;
    }

    void apply(Filter& f, std::uint8_t* d, std::size_t n) {
        // The x86 and ARM filters need the position within this file, not within the solid stream,
        // hence the subtraction of file_start.
        const auto offset = static_cast<std::uint32_t>(f.start - file_start);
        switch (f.type) {
            case 0: {  // DELTA: the channels stored one after the other, as differences
                filtered.resize(n);
                std::size_t src = 0;
                for (unsigned c = 0; c < f.channels; ++c) {
                    std::uint8_t prev = 0;
                    // Each channel starts again from 0, and src runs on through all of them. With
                    // 5 bytes and 2 channels, input 0 to 2 fills output 0, 2, 4 and input 3 and 4
                    // fills output 1 and 3. A channel count of 0 would never end, but
                    // read_filter() stores at least 1.
                    for (std::size_t i = c; i < n; i += f.channels) {
                        prev = static_cast<std::uint8_t>(prev - d[src++]);
                        filtered[i] = prev;
                    }
                }
                std::memcpy(d, filtered.data(), n);
                break;
            }
            case 1:
            case 2: {  // x86 CALL (and JMP) targets made absolute by the encoder
                constexpr std::uint32_t FILE_SIZE = 0x1000000;
                for (std::size_t i = 0; i + 4 < n;) {
                    const std::uint8_t b = d[i++];
                    if (b == 0xE8 || (f.type == 2 && b == 0xE9)) {
                        const std::uint32_t at =
                            (static_cast<std::uint32_t>(i) + offset) % FILE_SIZE;
                        std::uint32_t addr =
                            d[i] | d[i + 1] << 8 | d[i + 2] << 16 | std::uint32_t(d[i + 3]) << 24;
                        // Turns the absolute target back into a relative one, modulo 16 MiB. With
                        // at = 100, a stored 4096 becomes 3996, while a stored -40 becomes
                        // 0x00FFFFD8 because -40 + 100 is not negative. Values outside these two
                        // ranges were not converted and stay as they are.
                        if (addr & 0x80000000u) {
                            if (((addr + at) & 0x80000000u) == 0) addr += FILE_SIZE;
                        } else if ((addr - FILE_SIZE) & 0x80000000u) {
                            addr -= at;
                        }
                        d[i] = static_cast<std::uint8_t>(addr);
                        d[i + 1] = static_cast<std::uint8_t>(addr >> 8);
                        d[i + 2] = static_cast<std::uint8_t>(addr >> 16);
                        d[i + 3] = static_cast<std::uint8_t>(addr >> 24);
                        // Steps over the operand, so that an 0xE8 among its bytes is not taken for
                        // another call.
                        i += 4;
                    }
                }
                break;
            }
            case 3: {  // ARM BL targets
                for (std::size_t i = 0; i + 3 < n; i += 4) {
                    if (d[i + 3] != 0xEB) continue;
                    std::uint32_t v = d[i] | d[i + 1] << 8 | d[i + 2] << 16;
                    // BL counts in 4-byte words, so the byte position is divided by 4: at position
                    // 400, a stored 336 becomes 236. Only the low 24 bits are written back, and
                    // the opcode byte stays.
                    v -= (offset + static_cast<std::uint32_t>(i)) / 4;
                    d[i] = static_cast<std::uint8_t>(v);
                    d[i + 1] = static_cast<std::uint8_t>(v >> 8);
                    d[i + 2] = static_cast<std::uint8_t>(v >> 16);
                }
                break;
            }
            default:
                break;
        }
    }

    // Hands out what is written, up to the start of a filter block that is not complete yet;
    // at the end, every filter is applied to what its block holds.
    int flush(bool end) {
        while (flushed < pos) {
            if (filters.empty()) {
                const std::uint64_t from = std::exchange(flushed, pos);
                return emit_window(from, pos);
            }
            // Filters are taken in the order they were read. Of two with the same start only the
            // first is applied, since flushed has then moved past the second.
            Filter& f = filters.front();
            if (f.start < flushed) {
                filters.pop_front();  // overlaps a block already handed out
                continue;
            }
            if (flushed < f.start) {
                if (int rc = emit_window(flushed, std::min(f.start, pos)); rc != 0) return rc;
                flushed = std::min(f.start, pos);
                continue;
            }
            const std::uint64_t stop = f.start + f.length;
            // The block is still being filled, so it stays in the window with flushed at its start
            // until a later call finds it complete.
            if (stop > pos && !end) return 0;
            const std::size_t n = static_cast<std::size_t>(std::min(stop, pos) - f.start);
            // The filter works on a copy, because later matches must still find the unfiltered
            // bytes in the window.
            std::vector<std::uint8_t> data(n);
            for (std::size_t i = 0; i < n;) {
                const std::size_t at = static_cast<std::size_t>((f.start + i) & mask);
                const std::size_t k = std::min(n - i, window.size() - at);
                std::memcpy(data.data() + i, window.data() + at, k);
                i += k;
            }
            apply(f, data.data(), n);
            if (int rc = emit(data.data(), n); rc != 0) return rc;
            flushed += n;
            filters.pop_front();
        }
        return 0;
    }

    int read_filter() {
        // A number is a 2-bit byte count minus one, then 1 to 4 bytes, lowest first.
        auto number = [&] {
            const unsigned count = bits(2) + 1;
            std::uint32_t v = 0;
            for (unsigned i = 0; i < count; ++i) v |= bits(8) << (8 * i);
            return v;
        };
        Filter f;
        const std::uint32_t start = number();
        f.length = number();
        f.type = bits(3);
        if (f.type == 0) f.channels = bits(5) + 1;
        if (f.type > 3 || f.length == 0 || f.length > MAX_FILTER_BLOCK) return ERAR_BAD_DATA;
        if (filters.size() >= MAX_FILTERS) return ERAR_BAD_DATA;
        // The start is relative to the current position, so a filter is announced before the bytes
        // it covers are decoded.
        f.start = pos + start;
        filters.push_back(f);
        return 0;
    }

    // Slots 0 to 7 are the lengths 2 to 9. Above that, each group of four slots takes one more
    // extra bit: slot 8 covers 10 and 11, slot 12 covers 18 to 21.
    std::uint32_t length_of(unsigned slot) {
        if (slot < 8) return 2 + slot;
        const unsigned lbits = slot / 4 - 1;
        return 2 + ((4 | (slot & 3)) << lbits) + bits(lbits);
    }

    int copy(std::uint32_t length, std::uint64_t distance) {
        // A distance as long as the window reaches bytes handed out long ago: still valid.
        if (distance == 0 || distance > window.size()) return ERAR_BAD_DATA;
        std::size_t dst = static_cast<std::size_t>(pos & mask);
        std::size_t src = static_cast<std::size_t>((pos - distance) & mask);
        if (dst + length < window.size() && src + length < window.size()) {
            // Older bytes alone when the match is no longer than its distance (the two ranges
            // may still overlap in the window, or be one when the distance is the window).
            if (distance >= length)
                std::memmove(window.data() + dst, window.data() + src, length);
            else
                for (std::uint32_t i = 0; i < length; ++i) window[dst + i] = window[src + i];
        } else {
            // Either range may cross the end of the window here, so both indexes wrap after each
            // byte. Going forward one byte at a time also lets a match read what it has just
            // written: distance 1 with length 5 repeats one byte five times.
            for (std::uint32_t i = 0; i < length; ++i) {
                window[dst] = window[src];
                dst = (dst + 1) & mask;
                src = (src + 1) & mask;
            }
        }
        pos += length;
        return 0;
    }

    // The main loop: one symbol per step, with the block end and the room in the window checked
    // before each. Pending output is handed out once the last block is used up.
    int run() {
        for (;;) {
            if (bit >= block_bits) {
                // A step that read past the end has decoded padding, so the data is damaged.
                if (bit > block_bits) return ERAR_BAD_DATA;
                if (last_block) break;
                if (int rc = read_block(); rc != 0) return rc;
                continue;
            }
            // Keep room in the window for the longest match past what is still unflushed.
            if (pos - flushed > window.size() - 2 * MAX_MATCH - MAX_FILTER_BLOCK) {
                if (int rc = flush(false); rc != 0) return rc;
                // A flush may stop at an incomplete filter block, which holds back less than
                // MAX_FILTER_BLOCK bytes; what remains must still leave room for further matches.
                if (pos - flushed > window.size() - 2 * MAX_MATCH) return ERAR_BAD_DATA;
            }
            const int sym = symbol(ld);
            if (sym < 0) return ERAR_BAD_DATA;
            if (sym < 256) {
                window[pos & mask] = static_cast<std::uint8_t>(sym);
                ++pos;
                continue;
            }
            if (sym >= 262) {
                std::uint32_t length = length_of(static_cast<unsigned>(sym - 262));
                const int slot = symbol(dd);
                if (slot < 0) return ERAR_BAD_DATA;
                std::uint64_t distance = 1;
                if (slot < 4) {
                    distance += static_cast<unsigned>(slot);
                } else {
                    const unsigned dbits = static_cast<unsigned>(slot) / 2 - 1;
                    // From slot 4 on, the slot gives the top two bits of the distance and the rest
                    // follows. Slot 12 has dbits = 5 and starts at 1 + (2 << 5) = 65; one plain
                    // bit worth 16 and a low symbol of 0 to 15 extend it to 96.
                    distance += std::uint64_t(2 | (slot & 1)) << dbits;
                    if (dbits >= 4) {
                        if (dbits > 4) distance += std::uint64_t(bits(dbits - 4)) << 4;
                        // The low four bits have a Huffman table of their own and come after the
                        // plain higher bits, so the order of these two reads matters.
                        const int low = symbol(ldd);
                        if (low < 0) return ERAR_BAD_DATA;
                        distance += static_cast<unsigned>(low);
                    } else {
                        distance += bits(dbits);
                    }
                }
                // Far matches get a longer length than the one coded: a coded 5 at distance 0x3000
                // copies 7 bytes. Matches that reuse a recent distance get no such addition.
                if (distance > 0x100) {
                    ++length;
                    if (distance > 0x2000) {
                        ++length;
                        if (distance > 0x40000) ++length;
                    }
                }
                old = {distance, old[0], old[1], old[2]};
                last_length = length;
                if (int rc = copy(length, distance); rc != 0) return rc;
                continue;
            }
            if (sym == 256) {
                if (int rc = read_filter(); rc != 0) return rc;
                continue;
            }
            if (sym == 257) {
                // Repeats the last match with both its length and distance, leaving the distance
                // list as it is. Before any match there is nothing to repeat, and the symbol does
                // nothing.
                if (last_length != 0)
                    if (int rc = copy(last_length, old[0]); rc != 0) return rc;
                continue;
            }
            const unsigned index = static_cast<unsigned>(sym - 258);
            const std::uint64_t distance = old[index];
            // Moves the chosen distance to the front and keeps the order of the others: index 2
            // turns {a, b, c, d} into {c, a, b, d}.
            for (unsigned i = index; i > 0; --i) old[i] = old[i - 1];
            old[0] = distance;
            const int slot = symbol(rd);
            if (slot < 0) return ERAR_BAD_DATA;
            const std::uint32_t length = length_of(static_cast<unsigned>(slot));
            last_length = length;
            if (int rc = copy(length, distance); rc != 0) return rc;
        }
        return flush(true);
    }
};

Unpack5::Unpack5() : s_(std::make_unique<State>()) {}
Unpack5::~Unpack5() = default;

int Unpack5::decode(PackedSource& source, const Sink& sink, std::uint64_t size, bool known_size,
                    bool solid, std::uint64_t window) {
    State& s = *s_;
    std::size_t want = MIN_WINDOW;
    // Doubling from 8 MiB keeps the size a power of two, as mask requires; a request for 20 MiB
    // gets 32 MiB.
    while (want < window) {
        if (want > (std::size_t(1) << 40)) return ERAR_LARGE_DICT;
        want <<= 1;
    }
    // A solid file goes on with the window, distances and tables of the file before it. A kept
    // window may be larger than this file asks for, and its mask then stays unchanged.
    const bool keep = solid && !s.window.empty() && s.window.size() >= want;
    if (!keep) {
        if (solid && !s.window.empty()) return ERAR_BAD_DATA;  // a window that grows mid-stream
        if (int rc = s.window.fresh(want); rc != 0) return rc;
        s.mask = want - 1;
        s.pos = s.flushed = 0;
        s.old = {};
        s.last_length = 0;
        s.tables = false;
    }
    s.filters.clear();
    // Output starts at the current position: earlier bytes in the window serve as match history
    // but are not handed out again.
    s.flushed = s.pos;
    s.file_start = s.pos;
    s.known_size = known_size;
    s.file_end = s.pos + size;
    s.source = &source;
    s.sink = &sink;
    s.emitted = 0;
    s.block.assign(BLOCK_PAD, 0);
    s.bit = s.block_bits = 0;
    s.last_block = false;
    if (int rc = s.read_block(); rc != 0) return rc;
    const int rc = s.run();
    if (rc != 0) {
        // After this, a following solid file has to bring its own tables, or read_block() rejects
        // it.
        s.tables = false;
        return rc;
    }
    // emit() already stops output that is too long, so this catches a stream that ends too early.
    return known_size && s.emitted != size ? ERAR_BAD_DATA : 0;
}

}  // namespace rar
