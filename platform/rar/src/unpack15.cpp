// The RAR 1.5 decoder. Its codes are not sent: literals, distances and flag bytes are coded by
// their place in lists that adapt as they are used (a symbol moves up its list as its count
// grows), the places by fixed prefix codes picked by running averages. Short matches take a
// distance from a small list of their own, long ones a high byte from another list and seven
// raw bits; runs of literals switch to a mode that codes only literals and rare short matches.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "rar/dll.hpp"
#include "unpack.hpp"

namespace rar {

namespace {

// Distances reach 0xFFFF; matches at most 255 + 12 bytes.
constexpr std::size_t WINDOW = std::size_t(1) << 18;
constexpr std::size_t MAX_MATCH = 0x200;
constexpr std::size_t INPUT = 64 * 1024;

// A fixed prefix code for a place: `start` bits for the values below limit[0], one bit more
// below each next limit, and first[n] the first value of the codes of n bits.
struct PlaceCode {
    unsigned start;
    std::array<std::uint16_t, 11> limit;
    std::array<std::uint8_t, 13> first;
};

constexpr PlaceCode L1{
    2,
    {0x8000, 0xA000, 0xC000, 0xD000, 0xE000, 0xEA00, 0xEE00, 0xF000, 0xF200, 0xF200, 0xFFFF},
    {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32}};
constexpr PlaceCode L2{
    3,
    {0xA000, 0xC000, 0xD000, 0xE000, 0xEA00, 0xEE00, 0xF000, 0xF200, 0xF240, 0xFFFF},
    {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36}};
constexpr PlaceCode HF0{4,
                        {0x8000, 0xC000, 0xE000, 0xF200, 0xF200, 0xF200, 0xF200, 0xF200, 0xFFFF},
                        {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33}};
constexpr PlaceCode HF1{5,
                        {0x2000, 0xC000, 0xE000, 0xF000, 0xF200, 0xF200, 0xF7E0, 0xFFFF},
                        {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127}};
constexpr PlaceCode HF2{5,
                        {0x1000, 0x2400, 0x8000, 0xC000, 0xFA00, 0xFFFF},
                        {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0}};
constexpr PlaceCode HF3{
    6, {0x0800, 0x2400, 0xEE00, 0xFE80, 0xFFFF}, {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0}};
constexpr PlaceCode HF4{8, {0xFF00, 0xFFFF}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0}};

// The short match codes: their lengths and patterns, one table for each range of the
// average short length. Entry 1 (table 1) or 3 (table 2) is three or four bits long by a
// switch the stream itself toggles.
constexpr std::uint8_t SHORT_LEN1[15] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4};
constexpr std::uint8_t SHORT_XOR1[15] = {0,    0xA0, 0xD0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE,
                                         0xFF, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};
constexpr std::uint8_t SHORT_LEN2[15] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4};
constexpr std::uint8_t SHORT_XOR2[15] = {0,    0x40, 0x60, 0xA0, 0xD0, 0xE0, 0xF0, 0xF8,
                                         0xFC, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};

}  // namespace

struct Unpack15::State {
    Window window;
    static constexpr std::size_t mask = WINDOW - 1;
    std::uint64_t pos = 0, flushed = 0, end = 0;

    // The adaptive lists: high byte the symbol, low byte its count class.
    std::array<std::uint16_t, 256> literals{}, short_dist{}, long_dist{}, flag_sets{};
    std::array<std::uint8_t, 256> literal_place{}, long_place{}, flag_place{};

    unsigned avr_plc = 0, avr_plc_b = 0, avr_ln1 = 0, avr_ln2 = 0, avr_ln3 = 0;
    unsigned num_huf = 0, buf60 = 0, max_dist3 = 0, nhfb = 0, nlzb = 0;
    int flags_left = 0;
    unsigned flags = 0;
    bool literal_mode = false;
    unsigned repeats = 0;
    std::array<std::uint32_t, 4> old{};
    unsigned old_at = 0;
    std::uint32_t last_distance = 0, last_length = 0;

    // The input, zero past its end, read 16 bits at a time most significant bit first.
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(INPUT + 16);
    std::size_t have = 0, bit = 0;
    bool at_end = false;
    PackedSource* source = nullptr;
    const Sink* sink = nullptr;

    int refill() { return fill_ahead(*source, in, INPUT, 32, have, bit, at_end); }
    // Codes look at zeros past the end of the data, but may not take them.
    bool cut() const { return at_end && bit > have * 8; }
    std::uint32_t peek16() const {
        const std::size_t b = bit >> 3;
        const std::uint32_t v =
            std::uint32_t(in[b]) << 16 | std::uint32_t(in[b + 1]) << 8 | in[b + 2];
        return (v >> (8 - (bit & 7))) & 0xFFFF;
    }
    void skip(unsigned n) { bit += n; }

    unsigned place(const PlaceCode& c) {
        const std::uint32_t v = peek16() & 0xFFF0;
        unsigned n = c.start, i = 0;
        while (c.limit[i] <= v) ++i, ++n;
        skip(n);
        return ((v - (i ? c.limit[i - 1] : 0)) >> (16 - n)) + c.first[n];
    }

    // Gives the lists their count classes again: 32 entries each of classes 7 down to 0.
    static void reclass(std::array<std::uint16_t, 256>& set, std::array<std::uint8_t, 256>& at) {
        for (unsigned i = 0; i < 256; ++i)
            set[i] = static_cast<std::uint16_t>((set[i] & ~0xFFu) | (7 - i / 32));
        at.fill(0);
        for (unsigned c = 0; c < 7; ++c) at[c] = static_cast<std::uint8_t>((7 - c) * 32);
    }

    // Takes the entry at `p` one step up its list, answers it (its count raised).
    static std::uint32_t promote(std::array<std::uint16_t, 256>& set,
                                 std::array<std::uint8_t, 256>& at, unsigned p, unsigned ceiling) {
        for (;;) {
            std::uint32_t v = set[p];
            const unsigned next = at[v & 0xFF]++;
            ++v;
            if ((v & 0xFF) <= ceiling && (v & 0xFF) != 0) {
                set[p] = set[next];
                set[next] = static_cast<std::uint16_t>(v);
                return v;
            }
            reclass(set, at);
        }
    }

    void reset() {
        for (unsigned i = 0; i < 256; ++i) {
            literals[i] = long_dist[i] = static_cast<std::uint16_t>(i << 8);
            short_dist[i] = static_cast<std::uint16_t>(i);
            flag_sets[i] = static_cast<std::uint16_t>(((0x100 - i) & 0xFF) << 8);
        }
        literal_place.fill(0);
        long_place.fill(0);
        flag_place.fill(0);
        reclass(long_dist, long_place);
        avr_plc_b = avr_ln1 = avr_ln2 = avr_ln3 = num_huf = buf60 = 0;
        avr_plc = 0x3500;
        max_dist3 = 0x2001;
        nhfb = nlzb = 0x80;
        old = {};
        old_at = 0;
        last_distance = last_length = 0;
        pos = 0;
    }

    int copy(std::uint32_t distance, std::uint32_t length) {
        if (pos + length > end) return ERAR_BAD_DATA;
        for (; length > 0; --length, ++pos) window[pos & mask] = window[(pos - distance) & mask];
        return 0;
    }
    int match(std::uint32_t distance, std::uint32_t length) {
        old[old_at++ & 3] = distance;
        last_distance = distance;
        last_length = length;
        return copy(distance, length);
    }

    int next_flags() {
        const unsigned p = place(HF2);
        if (p > 0xFF) return ERAR_BAD_DATA;
        flags = flag_sets[p] >> 8;
        promote(flag_sets, flag_place, p, 0xFF);
        return 0;
    }
    // The next flag bit, a new flag byte fetched when the last is used up.
    int flag(bool& set) {
        if (--flags_left < 0) {
            if (int rc = next_flags(); rc != 0) return rc;
            flags_left = 7;
        }
        set = flags & 0x80;
        flags <<= 1;
        return 0;
    }

    int literal() {
        const std::uint32_t field = peek16();
        const PlaceCode& c = avr_plc > 0x75FF   ? HF4
                             : avr_plc > 0x5DFF ? HF3
                             : avr_plc > 0x35FF ? HF2
                             : avr_plc > 0x0DFF ? HF1
                                                : HF0;
        unsigned p = place(c) & 0xFF;
        if (literal_mode) {
            // Place 0 is the escape here: back to flags, or a short match.
            if (p == 0 && field > 0xFFF) p = 0x100;
            if (p-- == 0) {
                const std::uint32_t f = peek16();
                skip(1);
                if (f & 0x8000) {
                    num_huf = 0;
                    literal_mode = false;
                    return 0;
                }
                const std::uint32_t length = f & 0x4000 ? 4 : 3;
                skip(1);
                std::uint32_t distance = place(HF2);
                distance = distance << 5 | peek16() >> 11;
                skip(5);
                return copy(distance, length);
            }
        } else if (num_huf++ >= 16 && flags_left == 0) {
            literal_mode = true;
        }
        avr_plc += p;
        avr_plc -= avr_plc >> 8;
        nhfb += 16;
        if (nhfb > 0xFF) {
            nhfb = 0x90;
            nlzb >>= 1;
        }
        window[pos++ & mask] = static_cast<std::uint8_t>(literals[p] >> 8);
        promote(literals, literal_place, p, 0xA1);
        return 0;
    }

    int short_match() {
        num_huf = 0;
        std::uint32_t field = peek16();
        if (repeats == 2) {
            skip(1);
            if (field >= 0x8000) return copy(last_distance, last_length);
            field <<= 1;
            repeats = 0;
        }
        field >>= 8;
        const bool first = avr_ln1 < 37;
        const std::uint8_t* lens = first ? SHORT_LEN1 : SHORT_LEN2;
        const std::uint8_t* xors = first ? SHORT_XOR1 : SHORT_XOR2;
        const unsigned switched = first ? 1 : 3;
        unsigned length = 0, bits = 0;
        for (;; ++length) {
            if (length == 15) return ERAR_BAD_DATA;
            bits = length == switched ? buf60 + 3 : lens[length];
            if (((field ^ xors[length]) & ~(0xFFu >> bits) & 0xFF) == 0) break;
        }
        skip(bits);
        if (length >= 9) {
            if (length == 9) {
                ++repeats;
                return copy(last_distance, last_length);
            }
            repeats = 0;
            if (length == 14) {
                const std::uint32_t n = place(L2) + 5;
                const std::uint32_t distance = (peek16() >> 1) | 0x8000;
                skip(15);
                last_length = n;
                last_distance = distance;
                return copy(distance, n);
            }
            const std::uint32_t distance = old[(old_at - (length - 9)) & 3];
            std::uint32_t n = place(L1) + 2;
            if (n == 0x101 && length == 10) {
                buf60 ^= 1;
                return 0;
            }
            if (distance > 256) ++n;
            if (distance >= max_dist3) ++n;
            return match(distance, n);
        }
        repeats = 0;
        avr_ln1 += length;
        avr_ln1 -= avr_ln1 >> 4;
        const unsigned p = place(HF2) & 0xFF;
        std::uint32_t distance = short_dist[p];
        if (p > 0) {
            short_dist[p] = short_dist[p - 1];
            short_dist[p - 1] = static_cast<std::uint16_t>(distance);
        }
        return match(distance + 1, length + 2);
    }

    int long_match() {
        num_huf = 0;
        nlzb += 16;
        if (nlzb > 0xFF) {
            nlzb = 0x90;
            nhfb >>= 1;
        }
        const unsigned old_avr2 = avr_ln2;
        std::uint32_t length;
        if (avr_ln2 >= 122) {
            length = place(L2);
        } else if (avr_ln2 >= 64) {
            length = place(L1);
        } else {
            const std::uint32_t field = peek16();
            if (field < 0x100) {
                length = field;
                skip(16);
            } else {
                for (length = 0; ((field << length) & 0x8000) == 0; ++length) {
                }
                skip(length + 1);
            }
        }
        avr_ln2 += length;
        avr_ln2 -= avr_ln2 >> 5;

        const unsigned p = avr_plc_b > 0x28FF  ? place(HF2)
                           : avr_plc_b > 0x6FF ? place(HF1)
                                               : place(HF0);
        avr_plc_b += p;
        avr_plc_b -= avr_plc_b >> 8;
        std::uint32_t distance = promote(long_dist, long_place, p & 0xFF, 0xFF);
        distance = ((distance & 0xFF00) | peek16() >> 8) >> 1;
        skip(7);

        const unsigned old_avr3 = avr_ln3;
        if (length != 1 && length != 4) {
            if (length == 0 && distance <= max_dist3) {
                ++avr_ln3;
                avr_ln3 -= avr_ln3 >> 8;
            } else if (avr_ln3 > 0) {
                --avr_ln3;
            }
        }
        length += 3;
        if (distance >= max_dist3) ++length;
        if (distance <= 256) length += 8;
        max_dist3 = old_avr3 > 0xB0 || (avr_plc >= 0x2A00 && old_avr2 < 0x40) ? 0x7F00 : 0x2001;
        return match(distance, length);
    }

    int emit(std::uint64_t to) {
        while (flushed < to) {
            const std::size_t at = static_cast<std::size_t>(flushed & mask);
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(to - flushed, WINDOW - at));
            if (int rc = (*sink)(window.data() + at, n); rc != 0) return rc;
            flushed += n;
        }
        return 0;
    }

    int run() {
        if (int rc = next_flags(); rc != 0) return rc;
        flags_left = 8;
        while (pos < end) {
            if (int rc = refill(); rc != 0) return rc;
            if (cut()) return ERAR_BAD_DATA;
            if (pos - flushed > WINDOW - MAX_MATCH)
                if (int rc = emit(pos); rc != 0) return rc;
            int rc = 0;
            if (literal_mode) {
                rc = literal();
            } else {
                bool set = false;
                if ((rc = flag(set)) != 0) return rc;
                if (set) {
                    rc = nlzb > nhfb ? long_match() : literal();
                } else {
                    if ((rc = flag(set)) != 0) return rc;
                    rc = !set ? short_match() : nlzb > nhfb ? literal() : long_match();
                }
            }
            if (rc != 0) return rc;
        }
        if (cut()) return ERAR_BAD_DATA;
        return emit(pos);
    }
};

Unpack15::Unpack15() : s_(std::make_unique<State>()) {}
Unpack15::~Unpack15() = default;

int Unpack15::decode(PackedSource& source, const Sink& sink, std::uint64_t size, bool solid) {
    State& s = *s_;
    if (s.window.empty() || !solid) {
        if (int rc = s.window.fresh(WINDOW); rc != 0) return rc;
        s.reset();
    }
    s.flags_left = 0;
    s.flags = 0;
    s.literal_mode = false;
    s.repeats = 0;
    s.flushed = s.pos;
    s.end = s.pos + size;
    s.source = &source;
    s.sink = &sink;
    s.have = s.bit = 0;
    s.at_end = false;
    if (size == 0) return 0;
    int rc = s.refill();
    if (rc == 0) rc = s.run();
    if (rc != 0) s.window.clear();  // a broken stream leaves nothing to go on from
    return rc;
}

}  // namespace rar
