// The RAR 2.9 decoder: blocks of Huffman-coded literals and matches, or of PPMd (variant H)
// symbols with escapes to matches, over a sliding window, and the filters of its virtual
// machine. Only the standard filter programs (recognised by their
// checksum and length) run, natively; any other program is refused.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "codecs/ppmd7.hpp"
#include "huffman.hpp"
#include "rar/dll.hpp"
#include "unpack.hpp"

namespace rar {

namespace {

// Decodes two generations of packed data into one circular window: run() takes blocks of Huffman
// codes or PPMd symbols, run20() the older blocks, audio included. decode() resets the State or
// carries it over from the previous file of a solid stream, reads tables unless usable ones
// remain, then enters one of the two loops. The loops write at `pos`, and flush() hands the bytes
// between `flushed` and `pos` to the sink before the window wraps over them. Filters met on the
// way are queued by add_filter() and run by flush() once their block is whole.
constexpr unsigned NC = 299, DC = 60, LDC = 17, RC = 28;
constexpr unsigned TABLE_SIZE = NC + DC + LDC + RC;
// Every dictionary of this format fits: distances reach 4 MiB at most.
constexpr std::size_t WINDOW = std::size_t(4) << 20;
// An allowance above the longest single match, as the loops check for room once per symbol.
// Huffman lengths end at 224 + 3 + 31 + 2 = 260, PPMd ones at 255 + 32 = 287.
constexpr std::size_t MAX_MATCH = 0x200;
// The filters' memory: in-place filters take a block of all of it, the others half.
constexpr std::uint32_t VM_MEMSIZE = 0x40000;
// Bounds what a stream can make the decoder hold: each record naming a new program adds an entry.
constexpr std::size_t MAX_PROGRAMS = 1024;
constexpr std::size_t MAX_PENDING = 8192;
// Program bodies must be shorter than this. A filter record's length has at most 16 bits, so
// read_filter() also uses it to buffer a whole record at once.
constexpr std::uint32_t MAX_CODE = 0x10000;
// Has to stay above the largest read-ahead asked for, MAX_CODE + 16 bytes in read_filter().
constexpr std::size_t INPUT = 256 * 1024;
// Zero bytes a PPMd coder may take past the end of the data, as its last symbols need.
constexpr unsigned PPMD_PAST_END = 8;

// Extra bits for each length slot. The slot bases are summed from these in Tables, so a change
// here moves every base after it.
constexpr std::uint8_t LBITS[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                    2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Extra bits and bases of the two-byte matches' distances. They tile 0 to 255 without gaps (the
// last slot is 192 plus 6 bits), so with the 1 added by the callers such a match reaches 1 to 256
// back.
constexpr std::uint8_t SDBITS[8] = {2, 2, 3, 4, 5, 6, 6, 6};
constexpr std::uint32_t SDDECODE[8] = {0, 4, 8, 16, 32, 64, 128, 192};

// Slot bases worked out at compile time as running sums of the slot sizes, so neighbouring slots
// neither overlap nor leave gaps.
struct Tables {
    std::array<std::uint32_t, 28> ldecode{};
    std::array<std::uint32_t, DC> ddecode{};
    std::array<std::uint8_t, DC> dbits{};
    constexpr Tables() {
        std::uint32_t at = 0;
        for (unsigned i = 0; i < 28; ++i) {
            ldecode[i] = at;
            at += 1u << LBITS[i];
        }
        // Bit counts 0 (4 slots), 1..15 (2 each), 16 (14), 18 (12).
        constexpr std::uint8_t COUNTS[19] = {4, 2, 2, 2, 2, 2, 2,  2, 2, 2,
                                             2, 2, 2, 2, 2, 2, 14, 0, 12};
        // Slots 0 to 3 stand for 0 to 3 with no extra bits, slots 4 and 5 start at 4 and 6 with
        // one bit, slot 10 starts at 32 with four. The first 48 slots, all that the 2.0 format
        // uses, cover 1 MiB; the last 12 add 256 KiB each and bring the total to 4 MiB, the
        // window's size.
        unsigned slot = 0;
        at = 0;
        for (unsigned b = 0; b < 19; ++b)
            for (unsigned j = 0; j < COUNTS[b]; ++j, ++slot) {
                ddecode[slot] = at;
                dbits[slot] = static_cast<std::uint8_t>(b);
                at += 1u << b;
            }
    }
};
constexpr Tables T;

// Crosses into run_filter3() as an int and is cast back there, so both sides depend on the same
// numbering.
enum class Kind { Unknown, E8, E8E9, Itanium, Delta, Rgb, Audio };

// The standard programs by their CRC-32 and length.
Kind kind_of(const std::uint8_t* code, std::size_t n) {
    const auto crc = static_cast<std::uint32_t>(crc32(0, code, static_cast<uInt>(n)));
    struct Known {
        std::uint32_t crc;
        std::size_t length;
        Kind kind;
    };
    static constexpr Known KNOWN[] = {
        {0xad576887, 53, Kind::E8},       {0x3cd7e57e, 57, Kind::E8E9},
        {0x3769893f, 120, Kind::Itanium}, {0x0e06077d, 29, Kind::Delta},
        {0x1c2c5dc8, 149, Kind::Rgb},     {0xbc85e701, 216, Kind::Audio}};
    for (const Known& k : KNOWN)
        if (k.crc == crc && k.length == n) return k.kind;
    // add_filter() turns this into ERAR_UNKNOWN_FORMAT, so an unrecognised program ends the
    // decoding when it is defined, not when its block is due.
    return Kind::Unknown;
}

// What is remembered of a program between its uses: later records name it by index and may leave
// out the block length, which then comes from `old_length`.
struct Program {
    Kind kind = Kind::Unknown;
    std::uint32_t old_length = 0;
};

// One use of a program on one block of output, waiting in the queue until that block has been
// decoded.
struct Pending {
    std::uint64_t start = 0;  // absolute unpacked position
    std::uint32_t length = 0;
    Kind kind = Kind::Unknown;
    // The registers the filter starts with; those the record does not give stay 0. Filters read
    // their channel count or row width from r[0], and flush() overwrites r[6] with the block's
    // offset in the file.
    std::array<std::uint32_t, 7> r{};
};

// Reads numbers out of a filter record as the machine's own encoding has them.
struct CodeBits {
    // Borrowed, not owned: the record's bytes must outlive the reader.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t bit = 0;
    // Three bytes hold 16 bits at whatever bit offset from 0 to 7. Bytes past the end read as
    // zero, so a short record gives zeros here and shows up in over().
    std::uint32_t peek16() const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t at = (bit >> 3) + i;
            v = v << 8 | (at < size ? data[at] : 0);
        }
        return (v >> (8 - (bit & 7))) & 0xFFFF;
    }
    void skip(unsigned n) { bit += n; }
    bool over() const { return bit > size * 8; }
    // The top two bits choose the form: 00 is followed by 4 bits, 01 by 8, 10 by 16 and 11 by 32.
    // For instance 0x5040 is 01 then 01000001, which gives 0x41 and takes 10 bits.
    std::uint32_t number() {
        std::uint32_t v = peek16();
        switch (v & 0xC000) {
            case 0:
                skip(6);
                return (v >> 10) & 0xF;
            case 0x4000:
                // Values below 16 fit the four-bit form, so a zero upper nibble here is free to
                // mark small negative numbers: the eight bits after it become the low byte of
                // 0xFFFFFFxx.
                if ((v & 0x3C00) == 0) {
                    skip(14);
                    return 0xFFFFFF00u | ((v >> 2) & 0xFF);
                }
                skip(10);
                return (v >> 6) & 0xFF;
            case 0x8000:
                skip(2);
                v = peek16();
                skip(16);
                return v;
            default: {
                skip(2);
                // The 32-bit form comes as two 16-bit halves, the high one first, since peek16()
                // cannot see more at once.
                std::uint32_t high = peek16() << 16;
                skip(16);
                high |= peek16();
                skip(16);
                return high;
            }
        }
    }
};

// Little-endian whatever the host's order, and without any need for alignment; reads exactly four
// bytes.
std::uint32_t get32(const std::uint8_t* d) {
    return d[0] | d[1] << 8 | d[2] << 16 | std::uint32_t(d[3]) << 24;
}

// Bits are counted from the lowest bit of the first byte. `n` must be 1 to 32, and n plus the
// offset within the byte at most 32, because one 32-bit load has to hold the field. It touches
// four bytes even for a short field.
std::uint32_t itanium_bits(const std::uint8_t* d, unsigned at, unsigned n) {
    return (get32(d + at / 8) >> (at & 7)) & (0xFFFFFFFFu >> (32 - n));
}

// Writes a field back under the same limits as itanium_bits(). `v` must already fit in `n` bits,
// as excess bits would be ORed into the neighbouring field.
void itanium_set(std::uint8_t* d, std::uint32_t v, unsigned at, unsigned n) {
    d += at / 8;
    std::uint32_t mask = ~((0xFFFFFFFFu >> (32 - n)) << (at & 7));
    v <<= at & 7;
    for (unsigned i = 0; i < 4; ++i) {
        d[i] = static_cast<std::uint8_t>((d[i] & mask) | v);
        mask = (mask >> 8) | 0xFF000000u;
        v >>= 8;
    }
}

}  // namespace

// Runs a standard filter over `d` (n bytes); the result is in `d` or, for the filters that
// write beside their input, in `out`. Answers where the result is.
std::uint8_t* run_filter3(int kind, const std::uint32_t* r, std::uint8_t* d, std::uint8_t* out,
                          std::uint32_t n) {
    switch (static_cast<Kind>(kind)) {
        case Kind::E8:
        case Kind::E8E9: {
            // Also keeps the unsigned n - 4 below from wrapping to a huge bound.
            if (n < 4) return d;
            constexpr std::uint32_t FILE_SIZE = 0x1000000;
            const bool e9 = static_cast<Kind>(kind) == Kind::E8E9;
            // The bound leaves four operand bytes after the opcode: the last one tested is d[n -
            // 5], whose operand ends at d[n - 1].
            for (std::uint32_t i = 0; i < n - 4;) {
                const std::uint8_t b = d[i++];
                if (b != 0xE8 && !(e9 && b == 0xE9)) continue;
                // The file offset just after the opcode, which is what the stored absolute address
                // is turned back against.
                const std::uint32_t at = i + r[6];
                std::uint32_t addr = get32(d + i);
                // An address from 0 up to FILE_SIZE becomes relative by taking `at` off: 0x1500
                // with `at` 0x1000 gives 0x500. A negative one that `at` would bring to zero or
                // above wraps round by FILE_SIZE instead: 0xFFFFFF00 becomes 0x00FFFF00. Other
                // values are left as they are.
                if (addr & 0x80000000u) {
                    if (((addr + at) & 0x80000000u) == 0) addr += FILE_SIZE;
                } else if ((addr - FILE_SIZE) & 0x80000000u) {
                    addr -= at;
                }
                for (unsigned k = 0; k < 4; ++k)
                    d[i + k] = static_cast<std::uint8_t>(addr >> 8 * k);
                // Steps over the operand, so that an 0xE8 inside a converted address is not taken
                // for another opcode.
                i += 4;
            }
            return d;
        }
        case Kind::Itanium: {
            // The last slot's 4-bit test starts in byte 15 of the bundle and loads bytes 15 to 18,
            // so the loop has to stop short of the end of the block; the check keeps n - 21 from
            // wrapping.
            if (n < 21) return d;
            static constexpr std::uint8_t MASKS[16] = {4, 4, 6, 6, 0, 0, 7, 7,
                                                       4, 4, 0, 0, 4, 4, 0, 0};
            // Counts 16-byte bundles from the start of the file, the unit the 20-bit addresses are
            // in.
            std::uint32_t offset = r[6] >> 4;
            for (std::uint32_t at = 0; at < n - 21; at += 16, ++offset) {
                std::uint8_t* b = d + at;
                // The low five bits are the bundle's template; those below 0x10 are passed over,
                // and MASKS says which of the three slots to look at for the rest.
                const int t = (b[0] & 0x1F) - 0x10;
                if (t < 0) continue;
                const unsigned mask = MASKS[t];
                for (unsigned i = 0; i <= 2; ++i) {
                    if (!(mask & (1u << i))) continue;
                    // Slots are 41 bits long and follow the 5-bit template, so they start at bits
                    // 5, 46 and 87.
                    const unsigned start = i * 41 + 5;
                    if (itanium_bits(b, start + 37, 4) != 5) continue;
                    const std::uint32_t v = itanium_bits(b, start + 13, 20);
                    // The subtraction wraps within 20 bits; the mask is also what itanium_set()
                    // needs to leave the neighbouring bits alone.
                    itanium_set(b, (v - offset) & 0xFFFFF, start + 13, 20);
                }
            }
            return d;
        }
        case Kind::Delta: {
            const std::uint32_t channels = r[0];
            // With zero channels the inner loop would never advance. Refused parameters give the
            // block back unchanged, not an error.
            if (channels == 0 || channels > 1024) return d;
            // The input holds one channel after another and the output interleaves them. With two
            // channels, 1 2 3 4 becomes 255 253 253 249: channel 0 is 0 - 1, then 255 - 2, and
            // channel 1 is 0 - 3, then 253 - 4, all modulo 256.
            std::uint32_t src = 0;
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::uint8_t prev = 0;
                for (std::uint32_t i = c; i < n; i += channels)
                    out[i] = prev = static_cast<std::uint8_t>(prev - d[src++]);
            }
            return out;
        }
        case Kind::Rgb: {
            // An r[0] below 3 wraps to a huge width and is refused by the comparison with n.
            const std::uint32_t width = r[0] - 3, red = r[1];
            if (n < 3 || width > n || red > 2) return d;
            const std::uint8_t* src = d;
            for (std::uint32_t c = 0; c < 3; ++c) {
                unsigned prev = 0;
                for (std::uint32_t i = c; i < n; i += 3) {
                    int predicted = static_cast<int>(prev);
                    // Up to here up[-3] would lie before the start of `out`, so these first pixels
                    // are predicted from their left neighbour alone.
                    if (i >= width + 3) {
                        const std::uint8_t* up = out + i - width;
                        const int upper = up[0], upper_left = up[-3];
                        // The Paeth predictor known from PNG: of left, upper and upper left, the
                        // one nearest to left + upper - upper left, with ties going in that order.
                        // For 10, 20 and 12 the estimate is 18, so upper wins with a distance of
                        // 2.
                        predicted = static_cast<int>(prev) + upper - upper_left;
                        const int pa = std::abs(predicted - static_cast<int>(prev));
                        const int pb = std::abs(predicted - upper);
                        const int pc = std::abs(predicted - upper_left);
                        if (pa <= pb && pa <= pc)
                            predicted = static_cast<int>(prev);
                        else if (pb <= pc)
                            predicted = upper;
                        else
                            predicted = upper_left;
                    }
                    prev = static_cast<std::uint8_t>(predicted - *src++);
                    out[i] = static_cast<std::uint8_t>(prev);
                }
            }
            // The outer two bytes of each triple were stored as differences from the middle one.
            // This has to wait until all three channels are done, since the prediction above works
            // on the values before it.
            for (std::uint32_t i = red; i + 2 < n; i += 3) {
                const std::uint8_t g = out[i + 1];
                out[i] = static_cast<std::uint8_t>(out[i] + g);
                out[i + 2] = static_cast<std::uint8_t>(out[i + 2] + g);
            }
            return out;
        }
        case Kind::Audio: {
            const std::uint32_t channels = r[0];
            if (channels == 0 || channels > 128) return d;
            const std::uint8_t* src = d;
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::uint32_t prev = 0, dif[7] = {};
                int delta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
                for (std::uint32_t i = c, count = 0; i < n; i += channels, ++count) {
                    // d1 is the last step between samples, d2 the change of that step and d3 the
                    // previous change; they must be shifted in this order, before the new delta
                    // exists.
                    d3 = d2;
                    d2 = delta - d1;
                    d1 = delta;
                    std::uint32_t p = 8 * prev + static_cast<std::uint32_t>(k1 * d1) +
                                      static_cast<std::uint32_t>(k2 * d2) +
                                      static_cast<std::uint32_t>(k3 * d3);
                    // The weighted sum is in eighths, so a weight of 8 counts a term once.
                    // Unsigned wrapping does no harm, because only the low byte of the result is
                    // used.
                    p = (p >> 3) & 0xFF;
                    const std::uint32_t cur = *src++;
                    p -= cur;
                    out[i] = static_cast<std::uint8_t>(p);
                    delta = static_cast<std::int8_t>(static_cast<std::uint8_t>(p - prev));
                    prev = p;
                    // Scaled by 8 to match the prediction's units, so that adding or taking off
                    // d1, d2 or d3 shows the error a weight one step lower or higher would have
                    // given.
                    const int e = static_cast<std::int8_t>(cur) * 8;
                    dif[0] += static_cast<std::uint32_t>(std::abs(e));
                    dif[1] += static_cast<std::uint32_t>(std::abs(e - d1));
                    dif[2] += static_cast<std::uint32_t>(std::abs(e + d1));
                    dif[3] += static_cast<std::uint32_t>(std::abs(e - d2));
                    dif[4] += static_cast<std::uint32_t>(std::abs(e + d2));
                    dif[5] += static_cast<std::uint32_t>(std::abs(e - d3));
                    dif[6] += static_cast<std::uint32_t>(std::abs(e + d3));
                    // `count` is 0 at the first sample, so the weights are adjusted after that one
                    // and then after every 32nd, unlike decode_audio(), which counts first.
                    if ((count & 0x1F) != 0) continue;
                    std::uint32_t least = dif[0];
                    unsigned which = 0;
                    dif[0] = 0;
                    for (unsigned j = 1; j < 7; ++j) {
                        if (dif[j] < least) {
                            least = dif[j];
                            which = j;
                        }
                        dif[j] = 0;
                    }
                    int* const ks[3] = {&k1, &k2, &k3};
                    if (which != 0) {
                        // Entries 1 and 2 belong to k1, 3 and 4 to k2, 5 and 6 to k3; an odd one
                        // lowers the weight, an even one raises it. The tests let a weight run
                        // from -17 to 16.
                        int& k = *ks[(which - 1) / 2];
                        if (which % 2 == 1 && k >= -16) --k;
                        if (which % 2 == 0 && k < 16) ++k;
                    }
                }
            }
            return out;
        }
        case Kind::Unknown:
            break;
    }
    return d;
}

// All that lasts between calls of decode(). The PPMd coder is given its address, so it must not
// move while that coder exists.
struct Unpack3::State {
    Window window;
    static constexpr std::size_t mask = WINDOW - 1;
    // An absolute count of bytes decoded, across the files of a solid stream; it is masked just
    // when the window is indexed, so positions can be compared directly.
    std::uint64_t pos = 0;
    // Never ahead of `pos`. Bytes from here on exist only in the window, so `pos` must not get a
    // whole window further.
    std::uint64_t flushed = 0;
    std::uint64_t file_start = 0;
    std::uint64_t file_end = 0;
    bool known_size = true;
    // Counts what reached the sink, after filtering; emit() and the end of decode() hold it
    // against the declared size.
    std::uint64_t emitted = 0;

    // The last four distances. match() keeps them newest first, while match20() uses them as a
    // ring indexed by `old_at`.
    std::array<std::uint32_t, 4> old{};
    std::uint32_t last_length = 0;
    std::uint32_t last_distance = 0;
    // The low four bits of the last long distance, and how many further distances reuse them
    // without a code of their own.
    std::uint32_t prev_low = 0;
    unsigned low_repeats = 0;
    // Whether the next file of a solid stream can start with the tables at hand; when false,
    // decode() reads new ones first.
    bool tables_read = false;
    std::array<std::uint8_t, TABLE_SIZE> old_table{};
    Huffman ld, dd, ldd, rd;

    std::vector<Program> programs;
    std::size_t last_program = 0;
    std::deque<Pending> pending;
    // A block sits at the front, and filters that cannot work in place write right behind it at
    // mem + n; hence the halved length limit for those.
    std::vector<std::uint8_t> vm = std::vector<std::uint8_t>(VM_MEMSIZE + 8);

    // Kept from block to block, as a PPMd block without the reset flag goes on with the model
    // already there.
    std::unique_ptr<codecs::RarPpmd> ppmd;
    bool ppmd_block = false;
    unsigned escape = 2;
    unsigned past_end = 0;
    // The PPMd callback and more() can only report that they failed; the real error code is left
    // here for their callers to return.
    int input_error = 0;
    std::uint64_t memory_limit = 0;

    // RAR 2.0: its tables, and the audio blocks' channels and their predictors.
    static constexpr unsigned NC20 = 298, DC20 = 48, RC20 = 28, MC20 = 257;
    struct Audio {
        int k[5] = {}, d[4] = {};
        int last_delta = 0;
        std::uint32_t dif[11] = {}, count = 0, last = 0;
    };
    bool audio = false;
    unsigned channels = 1, channel = 0;
    // The latest step of whichever channel was decoded before; it enters the next channel's
    // prediction as a fifth term.
    int channel_delta = 0;
    std::array<Audio, 4> audio_state{};
    std::array<Huffman, 4> md;
    // Room for four audio channels of 257 lengths; the 374 lengths of an ordinary block use the
    // front of the same array.
    std::array<std::uint8_t, MC20 * 4> old_table20{};
    unsigned old_at = 0;

    // The input: a buffer of packed bytes (zero past its end) and the bit position in it.
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(INPUT + 64);
    std::size_t have = 0;
    std::size_t bit = 0;
    bool at_end = false;
    PackedSource* source = nullptr;
    const Sink* sink = nullptr;

    // Keeps at least `want` bytes ahead of the bit position buffered, as far as there are.
    int fill(std::size_t want) { return fill_ahead(*source, in, INPUT, want, have, bit, at_end); }
    // For the code lengths: keeps the input filled, false past its end or on an input error.
    bool more() {
        if (int rc = fill(64); rc != 0) input_error = rc;
        return input_error == 0 && !overrun();
    }

    // Past the end of the data by more than the padding a coder may read ahead into.
    bool overrun() const { return at_end && (bit >> 3) > have + 4; }

    // `n` must be 1 to 25: up to 7 of the 32 loaded bits may already be used, and a shift by 32
    // for n = 0 would be undefined. The callers keep enough input buffered; nothing is checked
    // here.
    std::uint32_t peek(unsigned n) const {
        const std::size_t byte = bit >> 3;
        const std::uint32_t v = std::uint32_t(in[byte]) << 24 | std::uint32_t(in[byte + 1]) << 16 |
                                std::uint32_t(in[byte + 2]) << 8 | in[byte + 3];
        return static_cast<std::uint32_t>((v << (bit & 7)) >> (32 - n));
    }
    std::uint32_t bits(unsigned n) {
        if (n == 0) return 0;
        const std::uint32_t v = peek(n);
        bit += n;
        return v;
    }
    // One lookup by the next MAX_BITS bits. The low four bits of an entry are the code's length,
    // the rest the symbol: 0x1005 is symbol 256 in 5 bits. Length 0 marks a pattern that is no
    // code, answered as -1 with nothing consumed.
    int symbol(const Huffman& h) {
        const std::uint16_t e = h.table[peek(MAX_BITS)];
        if ((e & 0xF) == 0) return -1;
        bit += e & 0xF;
        return e >> 4;
    }

    int read_tables() {
        // Blocks start on a byte boundary: bit 13 moves to 16, bit 16 stays.
        bit = (bit + 7) & ~std::size_t(7);
        if (int rc = fill(4096); rc != 0) return rc;
        // The bit is looked at but not taken, because start_ppmd() reads it again as the top of
        // its flag byte.
        if (peek(1)) return start_ppmd();
        ppmd_block = false;
        // The first bit is known to be 0 here, so this tests the second: unset, the new code
        // lengths are not built on the previous ones.
        if (!peek(2)) old_table.fill(0);
        bits(2);
        prev_low = 0;
        low_repeats = 0;
        std::array<std::uint8_t, TABLE_SIZE> t{};
        if (!read_code_lengths(*this, t.data(), TABLE_SIZE, old_table.data()))
            return input_error ? input_error : ERAR_BAD_DATA;
        old_table = t;
        // The lengths of all four codes come in one run of 404, split at 299, 359 and 376.
        if (!ld.build(t.data(), NC) || !dd.build(t.data() + NC, DC) ||
            !ldd.build(t.data() + NC + DC, LDC) || !rd.build(t.data() + NC + DC + LDC, RC))
            return ERAR_BAD_DATA;
        tables_read = true;
        return 0;
    }

    static int next_byte(void* context) {
        State& s = *static_cast<State*>(context);
        if ((s.bit >> 3) >= s.have) {
            if (int rc = s.fill(1); rc != 0) {
                s.input_error = rc;
                return -1;
            }
            // The first eight requests past the end get zeros, and the bit position stays put;
            // after that the coder is told to stop.
            if ((s.bit >> 3) >= s.have) return ++s.past_end > PPMD_PAST_END ? -1 : 0;
        }
        const std::uint8_t b = s.in[s.bit >> 3];
        s.bit += 8;
        return b;
    }

    // A PPMd block: flags (order, a new model, a new escape symbol), then the coder.
    int start_ppmd() {
        const unsigned flags = bits(8);
        const bool reset = flags & 0x20;
        // The memory size is sent just with a reset, so without one the value passed on is a mere
        // 1 MiB and the limit is not tested.
        const unsigned megabytes = reset ? bits(8) : 0;
        if (flags & 0x40) escape = bits(8);
        unsigned order = (flags & 0x1F) + 1;
        // Orders above 16 go in steps of three: a field of 16 means 19, the highest, 31, means 64.
        if (order > 16) order = 16 + (order - 16) * 3;
        const std::uint64_t memory = std::uint64_t(megabytes + 1) << 20;
        if (reset && memory_limit != 0 && memory > memory_limit) return ERAR_LARGE_DICT;
        if (!ppmd) ppmd = std::make_unique<codecs::RarPpmd>(&next_byte, this);
        past_end = 0;
        if (!ppmd->start(reset, order, static_cast<std::uint32_t>(memory)))
            return input_error ? input_error : ERAR_BAD_DATA;
        ppmd_block = true;
        return 0;
    }

    // Symbols and failures share one int, so errors come back negated; the callers turn the sign
    // round again. An input error is reported in preference to bad data.
    int ppmd_symbol() {
        const int c = ppmd->decode();
        if (c < 0 && input_error) return -input_error;
        return c < 0 ? -ERAR_BAD_DATA : c;
    }

    // One PPMd symbol: answers 1 at the end of the file, 0 to go on, or an error.
    int ppmd_step() {
        const int c = ppmd_symbol();
        if (c < 0) return -c;
        if (static_cast<unsigned>(c) != escape) {
            window[pos & mask] = static_cast<std::uint8_t>(c);
            ++pos;
            return 0;
        }
        const int next = ppmd_symbol();
        if (next < 0) return -next;
        switch (next) {
            case 0:  // new tables, or a new PPMd block
                return read_tables();
            case 2:
                return 1;
            case 3:
                return read_filter_ppmd();
            case 4: {
                std::uint32_t v[4];
                for (std::uint32_t& x : v) {
                    const int b = ppmd_symbol();
                    if (b < 0) return -b;
                    x = static_cast<std::uint32_t>(b);
                }
                // The three distance bytes come high byte first, then the length: 0, 1, 0, 5
                // copies 37 bytes from 258 back. PPMd matches call copy() directly and leave the
                // remembered distances alone.
                copy(v[3] + 32, (v[0] << 16 | v[1] << 8 | v[2]) + 2);
                return 0;
            }
            case 5: {
                const int b = ppmd_symbol();
                if (b < 0) return -b;
                // Distance 1 repeats the last byte, 4 to 259 times.
                copy(static_cast<std::uint32_t>(b) + 4, 1);
                return 0;
            }
            default:  // the escape symbol itself
                window[pos & mask] = static_cast<std::uint8_t>(c);
                ++pos;
                return 0;
        }
    }

    int read_filter_ppmd() {
        int b = ppmd_symbol();
        if (b < 0) return -b;
        const auto first = static_cast<unsigned>(b);
        // The same form as in read_filter(), with PPMd symbols for bytes: 1 to 6 is the length
        // itself, 7 adds one more byte to 7, and 8 takes the whole length from two bytes, high
        // byte first.
        std::uint32_t length = (first & 7) + 1;
        if (length >= 7) {
            std::uint32_t v = 0;
            for (unsigned i = 0; i < length - 6; ++i) {
                if ((b = ppmd_symbol()) < 0) return -b;
                v = v << 8 | static_cast<std::uint32_t>(b);
            }
            length = length == 7 ? v + 7 : v;
        }
        std::vector<std::uint8_t> code(length);
        for (std::uint8_t& x : code) {
            if ((b = ppmd_symbol()) < 0) return -b;
            x = static_cast<std::uint8_t>(b);
        }
        return add_filter(first, code.data(), length);
    }

    int emit(const std::uint8_t* data, std::size_t n) {
        if (n == 0) return 0;
        // Tested before the sink is called, so it never receives more than the declared size.
        if (known_size && emitted + n > file_end - file_start) return ERAR_BAD_DATA;
        emitted += n;
        return (*sink)(data, n);
    }

    // Splits the range where the window wraps, since the sink takes contiguous bytes.
    int emit_window(std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const std::size_t at = static_cast<std::size_t>(from & mask);
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(to - from, WINDOW - at));
            if (int rc = emit(window.data() + at, n); rc != 0) return rc;
            from += n;
        }
        return 0;
    }

    // Hands out what is written, up to the start of a filter block not complete yet; each
    // filter whose block is there runs, and a filter on the same block runs on its result.
    int flush(bool end) {
        while (flushed < pos) {
            if (pending.empty()) {
                const std::uint64_t from = std::exchange(flushed, pos);
                return emit_window(from, pos);
            }
            Pending& f = pending.front();
            // Part of this block has already gone out, for instance because an earlier filter's
            // block overlapped it, so the filter can no longer run and is dropped.
            if (f.start < flushed) {
                pending.pop_front();
                continue;
            }
            if (flushed < f.start) {
                const std::uint64_t to = std::min(f.start, pos);
                if (int rc = emit_window(flushed, to); rc != 0) return rc;
                flushed = to;
                continue;
            }
            const std::uint64_t stop = f.start + f.length;
            if (stop > pos) {
                // The bytes of the block stay unflushed in the window, and a later call takes up
                // again from here.
                if (!end) return 0;
                return ERAR_BAD_DATA;  // a block cut short by the end of the file
            }
            const std::uint32_t n = f.length;
            std::uint8_t* mem = vm.data();
            // The filter works on a copy: it needs the block in one piece, and later matches must
            // still find the unfiltered bytes in the window.
            for (std::uint32_t i = 0; i < n;) {
                const std::size_t at = static_cast<std::size_t>((f.start + i) & mask);
                const std::size_t k = std::min<std::size_t>(n - i, WINDOW - at);
                std::memcpy(mem + i, window.data() + at, k);
                i += static_cast<std::uint32_t>(k);
            }
            std::uint8_t* result = nullptr;
            for (;;) {
                // Copied out before the pop destroys it; for the same reason the block's length
                // was taken into `n` beforehand.
                Pending cur = pending.front();
                pending.pop_front();
                cur.r[6] = static_cast<std::uint32_t>(cur.start - file_start);
                result = run_filter3(static_cast<int>(cur.kind), cur.r.data(), mem, mem + n, n);
                // Filters are chained just when they follow each other in the queue with the same
                // start and length; otherwise the result goes out as it is.
                if (pending.empty() || pending.front().start != cur.start ||
                    pending.front().length != n)
                    break;
                // The next filter reads from the front of the memory, so a result written beside
                // the block is moved there first.
                if (result != mem) std::memcpy(mem, result, n);
            }
            if (int rc = emit(result, n); rc != 0) return rc;
            flushed += n;
        }
        return 0;
    }

    // Parses one filter record, whose first byte `first` says which parts are present. The order
    // of the reads is the format's: index, start, length, registers, then the body of a new
    // program.
    int add_filter(unsigned first, const std::uint8_t* code, std::size_t size) {
        CodeBits in{code, size};
        std::size_t index = last_program;
        if (first & 0x80) {
            // Index 0 forgets all programs and queued filters and starts again with program 0;
            // other values count from 1. Without the 0x80 flag the last program is used again.
            const std::uint32_t v = in.number();
            if (v == 0) {
                programs.clear();
                pending.clear();
                index = 0;
            } else {
                index = v - 1;
            }
        }
        if (index > programs.size()) return ERAR_BAD_DATA;
        // An index equal to the count defines the next program, so programs are numbered without
        // gaps.
        const bool fresh = index == programs.size();
        if (fresh && programs.size() >= MAX_PROGRAMS) return ERAR_BAD_DATA;
        if (pending.size() >= MAX_PENDING) return ERAR_BAD_DATA;
        last_program = index;
        Pending f;
        std::uint32_t start = in.number();
        if (first & 0x40) start += 258;
        // The start is an unsigned offset from the current position, so a filter cannot reach back
        // to bytes already decoded.
        f.start = pos + start;
        if (fresh) programs.emplace_back();
        // Taken after emplace_back(), which may move the vector's elements.
        Program& p = programs[index];
        if (first & 0x20) p.old_length = in.number();
        f.length = p.old_length;
        if (first & 0x10) {
            // Seven bits, the lowest for r[0], say which registers are given a value.
            const std::uint32_t init = in.peek16() >> 9;
            in.skip(7);
            for (unsigned i = 0; i < 7; ++i)
                if (init & (1u << i)) f.r[i] = in.number();
        }
        if (fresh) {
            const std::uint32_t n = in.number();
            // Checked before the allocation: the body has to lie within the record.
            if (n == 0 || n >= MAX_CODE || in.over() || (in.bit >> 3) + n > size)
                return ERAR_BAD_DATA;
            std::vector<std::uint8_t> body(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                // The body starts at any bit, so it is shifted into whole bytes before its
                // checksum can be taken.
                body[i] = static_cast<std::uint8_t>(in.peek16() >> 8);
                in.skip(8);
            }
            p.kind = kind_of(body.data(), n);
        }
        // Static data only feeds programs this decoder does not run: passed over.
        if (in.over()) return ERAR_BAD_DATA;
        if (p.kind == Kind::Unknown) return ERAR_UNKNOWN_FORMAT;
        const bool beside = p.kind == Kind::Delta || p.kind == Kind::Rgb || p.kind == Kind::Audio;
        // Guarantees that flush() can hold the block in `vm`, and the result behind it where the
        // filter writes one there.
        if (f.length > (beside ? VM_MEMSIZE / 2 : VM_MEMSIZE)) return ERAR_BAD_DATA;
        f.kind = p.kind;
        // An empty block has nothing to filter, but its record may still have defined a program or
        // set a length.
        if (f.length > 0) pending.push_back(f);
        return 0;
    }

    int read_filter() {
        // Brings in the longest possible record at once, so the loop of bits() below needs no
        // refill.
        if (int rc = fill(MAX_CODE + 16); rc != 0) return rc;
        const unsigned first = bits(8);
        std::uint32_t length = (first & 7) + 1;
        if (length == 7)
            length = bits(8) + 7;
        else if (length == 8)
            length = bits(16);
        // Refuses a record that runs past the data, allowing the same four bytes as overrun().
        if ((bit >> 3) + length > have + 4) return ERAR_BAD_DATA;
        std::vector<std::uint8_t> code(length);
        for (std::uint32_t i = 0; i < length; ++i) code[i] = static_cast<std::uint8_t>(bits(8));
        if (overrun()) return ERAR_BAD_DATA;
        return add_filter(first, code.data(), length);
    }

    // The length comes first and the distance second. `pos` moves on even past the file's end;
    // run() and emit() catch that.
    void copy(std::uint32_t length, std::uint32_t distance) {
        std::size_t dst = static_cast<std::size_t>(pos & mask);
        std::size_t src = static_cast<std::size_t>((pos - distance) & mask);
        // The block move is for ranges that neither wrap nor feed on themselves. With a distance
        // below the length the copy must read bytes it has just written: distance 1 and length 4
        // repeat one byte four times.
        if (dst + length < WINDOW && src + length < WINDOW && distance >= length) {
            std::memmove(window.data() + dst, window.data() + src, length);
        } else {
            for (std::uint32_t i = 0; i < length; ++i) {
                window[dst] = window[src];
                dst = (dst + 1) & mask;
                src = (src + 1) & mask;
            }
        }
        pos += length;
    }

    void match(std::uint32_t length, std::uint32_t distance) {
        old = {distance, old[0], old[1], old[2]};
        last_distance = distance;
        last_length = length;
        copy(length, distance);
    }

    // Answers 1 at the end of the file, 0 to go on, or an error.
    int end_of_block() {
        // A 1 bit means new tables within this file; 00 ends the file and keeps the tables for the
        // next, 01 ends it and makes the next read its own.
        if (!bits(1)) {
            tables_read = !bits(1);  // the end of the file; its successor's tables may be new
            return 1;
        }
        tables_read = false;
        return read_tables();
    }

    // Starts at the current bit, without the alignment read_tables() does, because here tables
    // follow directly on the symbol that announces them.
    int read_tables20() {
        if (int rc = fill(4096); rc != 0) return rc;
        audio = peek(1);
        if (!(peek(2) & 1)) old_table20.fill(0);
        bits(2);
        unsigned size = NC20 + DC20 + RC20;
        if (audio) {
            channels = bits(2) + 1;
            // The turn among the channels carries over from the last audio block unless that
            // channel no longer exists.
            if (channel >= channels) channel = 0;
            size = MC20 * channels;
        }
        std::uint8_t bl[19];
        for (std::uint8_t& b : bl) b = static_cast<std::uint8_t>(bits(4));
        Huffman bd;
        if (!bd.build(bl, 19)) return ERAR_BAD_DATA;
        std::array<std::uint8_t, MC20 * 4> t{};
        for (unsigned i = 0; i < size;) {
            if (int rc = fill(64); rc != 0) return rc;
            if (overrun()) return ERAR_BAD_DATA;
            const int n = symbol(bd);
            if (n < 0) return ERAR_BAD_DATA;
            if (n < 16) {
                // Lengths are sent as differences from the previous table, modulo 16: 14 before
                // and 5 sent gives 3.
                t[i] = static_cast<std::uint8_t>((n + old_table20[i]) & 0xF);
                ++i;
            } else if (n == 16) {
                if (i == 0) return ERAR_BAD_DATA;
                // Repeats the last length 3 to 6 times. A run is cut off at the end of the table,
                // here and for the zeros, so `t` cannot be overrun.
                for (unsigned count = bits(2) + 3; count > 0 && i < size; --count, ++i)
                    t[i] = t[i - 1];
            } else {
                unsigned count = n == 17 ? bits(3) + 3 : bits(7) + 11;
                for (; count > 0 && i < size; --count) t[i++] = 0;
            }
        }
        if (overrun()) return ERAR_BAD_DATA;
        if (audio) {
            for (unsigned c = 0; c < channels; ++c)
                if (!md[c].build(t.data() + c * MC20, MC20)) return ERAR_BAD_DATA;
        } else if (!ld.build(t.data(), NC20) || !dd.build(t.data() + NC20, DC20) ||
                   !rd.build(t.data() + NC20 + DC20, RC20)) {
            return ERAR_BAD_DATA;
        }
        // Replaced once the new codes have been built, so a failed read leaves the old lengths as
        // they were.
        old_table20 = t;
        tables_read = true;
        return 0;
    }

    // One sample of an audio block: the predictor's guess less the coded difference; the
    // predictor's weights follow whichever of its terms erred least over 32 samples.
    std::uint8_t decode_audio(unsigned delta) {
        Audio& v = audio_state[channel];
        ++v.count;
        v.d[3] = v.d[2];
        v.d[2] = v.d[1];
        // d[0] still holds the step before last at this point, so this is the change between the
        // last two steps; swapping the lines would make it zero.
        v.d[1] = v.last_delta - v.d[0];
        v.d[0] = v.last_delta;
        const std::uint32_t predicted =
            ((8 * v.last +
              static_cast<std::uint32_t>(v.k[0] * v.d[0] + v.k[1] * v.d[1] + v.k[2] * v.d[2] +
                                         v.k[3] * v.d[3] + v.k[4] * channel_delta)) >>
             3) &
            0xFF;
        const std::uint32_t ch = predicted - delta;
        const int e = static_cast<std::int8_t>(delta) * 8;
        const int terms[5] = {v.d[0], v.d[1], v.d[2], v.d[3], channel_delta};
        v.dif[0] += static_cast<std::uint32_t>(std::abs(e));
        for (unsigned j = 0; j < 5; ++j) {
            v.dif[1 + 2 * j] += static_cast<std::uint32_t>(std::abs(e - terms[j]));
            v.dif[2 + 2 * j] += static_cast<std::uint32_t>(std::abs(e + terms[j]));
        }
        // Set for this channel and for the one decoded next, which uses it as its fifth term.
        channel_delta = v.last_delta =
            static_cast<std::int8_t>(static_cast<std::uint8_t>(ch - v.last));
        v.last = ch;
        if ((v.count & 0x1F) == 0) {
            std::uint32_t least = v.dif[0];
            unsigned which = 0;
            v.dif[0] = 0;
            for (unsigned j = 1; j < 11; ++j) {
                if (v.dif[j] < least) {
                    least = v.dif[j];
                    which = j;
                }
                v.dif[j] = 0;
            }
            if (which != 0) {
                // Entries 1 and 2 are for k[0], and so on up to 9 and 10 for k[4]; odd lowers,
                // even raises, so 4 raises k[1].
                int& k = v.k[(which - 1) / 2];
                if (which % 2 == 1 && k >= -16) --k;
                if (which % 2 == 0 && k < 16) ++k;
            }
        }
        return static_cast<std::uint8_t>(ch);
    }

    void match20(std::uint32_t length, std::uint32_t distance) {
        old[old_at++ & 3] = distance;
        last_distance = distance;
        last_length = length;
        copy(length, distance);
    }

    int run20() {
        for (;;) {
            // This format's loop has no end-of-file symbol: the declared size ends it or, without
            // one, the end of the input.
            if (known_size && pos - file_start >= file_end - file_start) break;
            if (int rc = fill(512); rc != 0) return rc;
            if (at_end && (bit >> 3) >= have) {
                if (known_size) return ERAR_BAD_DATA;
                break;
            }
            // Filters are never queued on this path, so a flush here empties the window
            // completely.
            if (pos - flushed > WINDOW - 2 * MAX_MATCH) {
                if (int rc = flush(false); rc != 0) return rc;
            }
            if (audio) {
                const int n = symbol(md[channel]);
                if (n < 0) return ERAR_BAD_DATA;
                if (n == 256) {
                    if (int rc = read_tables20(); rc != 0) return rc;
                    continue;
                }
                window[pos & mask] = decode_audio(static_cast<unsigned>(n));
                ++pos;
                if (++channel == channels) channel = 0;
                continue;
            }
            const int sym = symbol(ld);
            if (sym < 0) return ERAR_BAD_DATA;
            if (sym < 256) {
                window[pos & mask] = static_cast<std::uint8_t>(sym);
                ++pos;
            } else if (sym > 269) {
                const unsigned n = static_cast<unsigned>(sym - 270);
                std::uint32_t length = T.ldecode[n] + 3 + bits(LBITS[n]);
                const int slot = symbol(dd);
                if (slot < 0) return ERAR_BAD_DATA;
                const std::uint32_t distance = T.ddecode[slot] + 1 + bits(T.dbits[slot]);
                // Far matches get a longer length than is coded: one more from 0x2000, two more
                // from 0x40000.
                if (distance >= 0x2000) {
                    ++length;
                    if (distance >= 0x40000) ++length;
                }
                match20(length, distance);
            } else if (sym == 269) {
                if (int rc = read_tables20(); rc != 0) return rc;
            } else if (sym == 256) {
                // Repeats the last match whole, and enters its distance in the ring once more.
                match20(last_length, last_distance);
            } else if (sym < 261) {
                // Symbols 257 to 260 pick the newest to the oldest distance. With old_at 6, symbol
                // 257 takes entry 5 & 3 = 1, the one written last.
                const std::uint32_t distance = old[(old_at - static_cast<unsigned>(sym - 256)) & 3];
                const int slot = symbol(rd);
                if (slot < 0) return ERAR_BAD_DATA;
                std::uint32_t length = T.ldecode[slot] + 2 + bits(LBITS[slot]);
                if (distance >= 0x101) {
                    ++length;
                    if (distance >= 0x2000) {
                        ++length;
                        if (distance >= 0x40000) ++length;
                    }
                }
                match20(length, distance);
            } else {
                const unsigned n = static_cast<unsigned>(sym - 261);
                match20(2, SDDECODE[n] + 1 + bits(SDBITS[n]));
            }
        }
        // New tables for the next file of a solid stream may follow the last symbol.
        if (int rc = fill(64); rc != 0) return rc;
        if ((bit >> 3) + 5 <= have) {
            // Tries one symbol beyond the file's last. If it is not the marker for new tables, the
            // bits it took do not matter, since decode() starts each file's input afresh; if the
            // tables fail, the next file reads its own.
            const int n = symbol(audio ? md[channel] : ld);
            if (n == (audio ? 256 : 269) && read_tables20() != 0) tables_read = false;
        }
        return flush(true);
    }

    int run() {
        for (;;) {
            if (int rc = fill(512); rc != 0) return rc;
            // A flush may hold back an unfinished filter block of nearly VM_MEMSIZE bytes, so it
            // is called that much early, at 4194304 - 1024 - 262144 = 3931136 bytes.
            if (pos - flushed > WINDOW - 2 * MAX_MATCH - VM_MEMSIZE) {
                if (int rc = flush(false); rc != 0) return rc;
                if (pos - flushed > WINDOW - 2 * MAX_MATCH) return ERAR_BAD_DATA;
            }
            if (ppmd_block) {
                // The coder holds bytes ahead of its symbols: the file's size says where it ends.
                if (known_size && pos - file_start >= file_end - file_start) break;
                const int rc = ppmd_step();
                if (rc == 1) break;
                if (rc != 0) return rc;
                continue;
            }
            if (at_end && (bit >> 3) >= have) {
                // The data ran out: fine only where the file is complete.
                if (known_size && pos - file_start >= file_end - file_start) break;
                return ERAR_BAD_DATA;
            }
            // Equality is let through, because the end-of-block symbol still follows the file's
            // last byte.
            if (known_size && pos - file_start > file_end - file_start) return ERAR_BAD_DATA;
            const int sym = symbol(ld);
            if (sym < 0) return ERAR_BAD_DATA;
            if (sym < 256) {
                window[pos & mask] = static_cast<std::uint8_t>(sym);
                ++pos;
                continue;
            }
            if (sym >= 271) {
                const unsigned n = static_cast<unsigned>(sym - 271);
                std::uint32_t length = T.ldecode[n] + 3 + bits(LBITS[n]);
                const int slot = symbol(dd);
                if (slot < 0) return ERAR_BAD_DATA;
                std::uint32_t distance = T.ddecode[slot] + 1;
                const unsigned dbits = T.dbits[slot];
                // From slot 10 on a distance has at least four extra bits. The low four have a
                // Huffman code of their own, and just those above them are sent raw: 16 extra bits
                // are 12 raw ones and one symbol.
                if (slot > 9) {
                    if (dbits > 4) distance += bits(dbits - 4) << 4;
                    if (low_repeats > 0) {
                        --low_repeats;
                        distance += prev_low;
                    } else {
                        const int low = symbol(ldd);
                        if (low < 0) return ERAR_BAD_DATA;
                        // Symbol 16 reuses the previous low bits for this distance and the next
                        // 15, which then carry no low symbol.
                        if (low == 16) {
                            low_repeats = 15;
                            distance += prev_low;
                        } else {
                            distance += static_cast<std::uint32_t>(low);
                            prev_low = static_cast<std::uint32_t>(low);
                        }
                    }
                } else {
                    distance += bits(dbits);
                }
                if (distance >= 0x2000) {
                    ++length;
                    if (distance >= 0x40000) ++length;
                }
                match(length, distance);
                continue;
            }
            if (sym == 256) {
                const int rc = end_of_block();
                if (rc < 0 || rc > 1) return rc;
                if (rc == 1) break;
                continue;
            }
            if (sym == 257) {
                if (int rc = read_filter(); rc != 0) return rc;
                continue;
            }
            if (sym == 258) {
                // Before the first match there is nothing to repeat, and the symbol does nothing.
                // The list of old distances is not changed.
                if (last_length != 0) copy(last_length, last_distance);
                continue;
            }
            if (sym < 263) {
                const unsigned index = static_cast<unsigned>(sym - 259);
                const std::uint32_t distance = old[index];
                // Moves the chosen distance to the front: taking the third of a, b, c, d leaves c,
                // a, b, d.
                for (unsigned i = index; i > 0; --i) old[i] = old[i - 1];
                old[0] = distance;
                const int slot = symbol(rd);
                if (slot < 0) return ERAR_BAD_DATA;
                // Unlike in run20(), a far distance adds nothing to the length here.
                const std::uint32_t length = T.ldecode[slot] + 2 + bits(LBITS[slot]);
                last_distance = distance;
                last_length = length;
                copy(length, distance);
                continue;
            }
            const unsigned n = static_cast<unsigned>(sym - 263);
            match(2, SDDECODE[n] + 1 + bits(SDBITS[n]));
        }
        return flush(true);
    }
};

Unpack3::Unpack3() : s_(std::make_unique<State>()) {}
Unpack3::~Unpack3() = default;

// Decodes one file. The files of a solid stream have to be passed in their order, as each can
// refer to the window, tables and programs left by those before it. `version` 20 selects the older
// format; other values take the newer one.
int Unpack3::decode(PackedSource& source, const Sink& sink, std::uint64_t size, bool known_size,
                    bool solid, std::uint64_t memory_limit, unsigned version) {
    State& s = *s_;
    s.memory_limit = memory_limit;
    // An empty window has no history to go on from, so this starts afresh even for a solid file.
    if (s.window.empty() || !solid) {
        if (int rc = s.window.fresh(WINDOW); rc != 0) return rc;
        s.pos = 0;
        s.old = {};
        s.last_length = s.last_distance = 0;
        s.prev_low = 0;
        s.low_repeats = 0;
        s.tables_read = false;
        s.old_table.fill(0);
        s.programs.clear();
        s.last_program = 0;
        s.ppmd_block = false;
        s.escape = 2;
        s.audio = false;
        s.channels = 1;
        s.channel = 0;
        s.channel_delta = 0;
        s.audio_state = {};
        s.old_table20.fill(0);
        s.old_at = 0;
    }
    // Filters still queued belong to the previous file and must not touch this one, though the
    // programs themselves stay usable.
    s.pending.clear();
    s.flushed = s.file_start = s.pos;
    s.known_size = known_size;
    s.file_end = s.pos + size;
    s.emitted = 0;
    s.source = &source;
    s.sink = &sink;
    // The input starts anew for each file; bytes buffered for the previous one are dropped.
    s.have = s.bit = 0;
    s.at_end = false;
    s.input_error = 0;
    int rc = s.fill(1);
    if (rc == 0 && s.at_end && s.have == 0)  // no data: an empty file
        return known_size && size == 0 ? 0 : ERAR_BAD_DATA;
    if (version == 20) {
        if (rc == 0 && !s.tables_read) rc = s.read_tables20();
        if (rc == 0) rc = s.run20();
    } else {
        if (rc == 0 && !s.tables_read) rc = s.read_tables();
        if (rc == 0) rc = s.run();
    }
    if (rc != 0) {
        // Makes a following solid file read its own tables and not go on with half-read ones.
        s.tables_read = false;
        return rc;
    }
    // emit() refuses surplus output; this finds output that fell short of the declared size.
    return known_size && s.emitted != size ? ERAR_BAD_DATA : 0;
}

}  // namespace rar
