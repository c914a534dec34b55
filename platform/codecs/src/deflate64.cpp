// Deflate64 (ZIP method 9): deflate with a 64 KiB window, length code 285 meaning 3 plus
// 16 extra bits, and distance codes 30 and 31. No Debian library decodes it.
//
// Output is decoded into one linear buffer that keeps the last 64 KiB as history, so match
// copies need no wrap-around; codes are read through table lookups on a 64-bit bit buffer.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codecs/methods.hpp"

namespace codecs {
namespace {

// Equals the largest distance the tables can give: 49153 plus 14 extra bits of at most 16383 is
// 65536.
constexpr std::size_t HISTORY = 64 * 1024;
constexpr std::size_t CHUNK = 256 * 1024;  // decoded per refill of the output buffer
// Decoding checks for room only before a match starts, so the output buffer has space for one
// whole match beyond HISTORY + CHUNK.
constexpr std::size_t MAX_MATCH = 3 + 65535;
constexpr std::size_t SLACK = 16;  // match copies write up to 7 bytes past their end
constexpr std::size_t IN_PIECE = 64 * 1024;

// Includes 286 and 287, which have a place in the code but no meaning as lengths; codes() rejects
// them.
constexpr unsigned LITLEN_SYMBOLS = 288;
constexpr unsigned DIST_SYMBOLS = 32;
constexpr unsigned MAX_BITS = 15;
constexpr unsigned LITLEN_ROOT = 10;
constexpr unsigned DIST_ROOT = 8;

// Indexed by symbol minus 257. Symbol 265 is index 8: base 11 with 1 extra bit, so 11 or 12. The
// last entry starts again at 3, and its 16 extra bits reach 65538.
constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> DIST_BASE = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> DIST_EXTRA = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// A table entry: bits 0-7 the code length (0 = no such code), bit 8 a link to a sub-table
// (then bits 0-7 are its index width), bits 16-31 the symbol or the sub-table offset.
constexpr std::uint32_t LINK = 0x100;

// A canonical Huffman decoding table: a root table of 2^root entries plus sub-tables for
// longer codes, each as wide as the longest code needs.
class Huffman {
  public:
    // Builds from code lengths; false when the lengths over-subscribe the code space.
    // Incomplete codes are accepted; a bit pattern without a code decodes as length 0.
    bool build(const std::uint8_t* lengths, unsigned n, unsigned root) {
        root_ = root;
        std::array<unsigned, MAX_BITS + 1> count{};
        for (unsigned i = 0; i < n; i++) count[lengths[i]]++;
        // Length 0 marks an unused symbol, which must not take up code space.
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= MAX_BITS; len++) {
            // left counts the free codes at this length. Three codes of length 1 give 2 - 3 = -1
            // and fail; three of length 2 give 4 - 3 = 1, which is incomplete but accepted.
            left = left * 2 - static_cast<int>(count[len]);
            if (left < 0) return false;
        }
        std::array<unsigned, MAX_BITS + 2> next{};
        unsigned code = 0;
        for (unsigned len = 1; len <= MAX_BITS; len++) {
            // First code of each length. For lengths 2, 1, 3, 3 the first codes are 0 for length
            // 1, 10 for length 2 and 110 for length 3.
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        // Widest code per root prefix decides each sub-table's width.
        std::array<std::uint8_t, 1u << LITLEN_ROOT> sub_bits{};
        std::array<std::uint16_t, LITLEN_SYMBOLS> rev{};
        for (unsigned s = 0; s < n; s++) {
            unsigned len = lengths[s];
            if (!len) continue;
            // Codes arrive with their top bit first while the bit buffer is read from its low end,
            // so they are stored mirrored: 110 becomes 011. The low root bits then give the table
            // index.
            rev[s] = static_cast<std::uint16_t>(reverse(next[len]++, len));
            if (len > root) {
                unsigned prefix = rev[s] & ((1u << root) - 1);
                sub_bits[prefix] =
                    std::max<std::uint8_t>(sub_bits[prefix], static_cast<std::uint8_t>(len - root));
            }
        }
        std::size_t size = std::size_t{1} << root;
        // Clears what an earlier block left in the table, since entries that stay 0 mean that no
        // code matches.
        table_.assign(size, 0);
        for (unsigned prefix = 0; prefix < (1u << root); prefix++) {
            if (!sub_bits[prefix]) continue;
            // size is the offset where this sub-table will start. At most 288 prefixes have one,
            // of at most 32 entries each, so offsets stay below 1024 + 9216 and fit the upper 16
            // bits.
            table_[prefix] = static_cast<std::uint32_t>(size << 16) | LINK | sub_bits[prefix];
            size += std::size_t{1} << sub_bits[prefix];
        }
        table_.resize(size, 0);
        for (unsigned s = 0; s < n; s++) {
            unsigned len = lengths[s];
            if (!len) continue;
            std::uint32_t entry = (s << 16) | len;
            if (len <= root) {
                // The index bits above a short code can be anything, so each such index gets the
                // entry. Length 3, mirrored code 3 and root 10 fill 3, 11, 19 and so on, 128 in
                // all.
                for (unsigned i = rev[s]; i < (1u << root); i += 1u << len) table_[i] = entry;
            } else {
                std::uint32_t link = table_[rev[s] & ((1u << root) - 1)];
                unsigned width = link & 0xFF;
                std::size_t base = link >> 16;
                unsigned rest = len - root;
                // Same filling inside the sub-table, with the root bits removed: a width of 3 and
                // a rest of 2 bits give a step of 4 and two entries.
                for (unsigned i = rev[s] >> root; i < (1u << width); i += 1u << rest)
                    table_[base + i] = entry;
            }
        }
        return true;
    }

    // The entry for the low bits of `bits` (which hold at least MAX_BITS valid or zero bits).
    std::uint32_t lookup(std::uint64_t bits) const {
        std::uint32_t e = table_[bits & ((1u << root_) - 1)];
        // The entry found here holds the full code length, root bits included, so callers shift
        // once by it whichever table it came from.
        if (e & LINK) e = table_[(e >> 16) + ((bits >> root_) & ((1u << (e & 0xFF)) - 1))];
        return e;
    }

  private:
    static unsigned reverse(unsigned code, unsigned len) {
        unsigned r = 0;
        for (unsigned i = 0; i < len; i++, code >>= 1) r = (r << 1) | (code & 1);
        return r;
    }
    std::vector<std::uint32_t> table_;
    unsigned root_ = 0;
};

// Decodes into out_ and hands out the bytes between rpos_ and wpos_. Decoding can pause when the
// chunk is full, even inside a block; state_, stored_left_ and the table pointers hold what is
// needed to go on.
class Inflate64 final : public Stream {
  public:
    explicit Inflate64(Input in)
        : in_(std::move(in)), inbuf_(IN_PIECE), out_(HISTORY + CHUNK + MAX_MATCH + SLACK) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        if (rpos_ == wpos_) {
            if (state_ == State::Done) return 0;
            if (error_) return fail(*error_);
            // All bytes have been handed out at this point, so only the history has to survive the
            // move. Below this limit there is still room and decoding just continues.
            if (wpos_ >= HISTORY + CHUNK) {
                std::memmove(out_.data(), out_.data() + wpos_ - HISTORY, HISTORY);
                wpos_ = rpos_ = HISTORY;
            }
            if (auto r = decode(); !r) {
                error_ = r.error();
                // Bytes decoded before the error are handed out first; error_ then fails the read
                // that finds none left. If decode succeeds, the chunk is full or the stream is
                // done, so a count of 0 means the end.
                if (rpos_ == wpos_) return fail(std::move(r.error()));
            }
        }
        std::size_t n = std::min(out.size(), wpos_ - rpos_);
        std::memcpy(out.data(), out_.data() + rpos_, n);
        rpos_ += n;
        return n;
    }

  private:
    enum class State { Header, Stored, Codes, Done };

    // --- input -----------------------------------------------------------------------------

    // Moves the unread input to the front and reads more; false at the end or on an error.
    bool fill_input() {
        if (eof_ || in_error_) return false;
        std::size_t left = iend_ - ip_;
        std::memmove(inbuf_.data(), inbuf_.data() + ip_, left);
        ip_ = 0;
        iend_ = left;
        while (iend_ < 8) {
            auto n = in_->read(std::span(inbuf_).subspan(iend_));
            if (!n) {
                in_error_ = std::move(n.error());
                break;
            }
            if (*n == 0) {
                eof_ = true;
                break;
            }
            iend_ += *n;
        }
        return iend_ > left;
    }

    // Tops the bit buffer up to at least 56 bits, or to all that is left at the end.
    void refill() {
        if (iend_ - ip_ < 8) fill_input();
        if (iend_ - ip_ < 8) {
            // Near the end of the input a whole word cannot be loaded, so bytes go in one at a
            // time, as long as 8 more bits fit.
            while (bitcnt_ <= 56 && ip_ < iend_) {
                bitbuf_ |= std::uint64_t{inbuf_[ip_++]} << bitcnt_;
                bitcnt_ += 8;
            }
            return;
        }
        std::uint64_t word;
        std::memcpy(&word, inbuf_.data() + ip_, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        bitbuf_ |= word << bitcnt_;
        // Steps over just the whole bytes that fitted. With 13 bits held, (63 - 13) >> 3 is 6
        // bytes, and 13 | 56 is 61 = 13 + 48. Bits above bitcnt_ already belong to the next byte;
        // the next load ORs the same values over them.
        ip_ += (63 - bitcnt_) >> 3;
        bitcnt_ |= 56;
    }

    Error truncated() const {
        if (in_error_) return *in_error_;
        return Error::data("unexpected end of data");
    }

    // Takes n (at most 32) bits; the caller has refilled.
    Result<std::uint32_t> bits(unsigned n) {
        if (bitcnt_ < n) return fail(truncated());
        auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
        bitbuf_ >>= n;
        bitcnt_ -= n;
        return v;
    }

    Result<unsigned> symbol(const Huffman& h) {
        std::uint32_t e = h.lookup(bitbuf_);
        unsigned len = e & 0xFF;
        if (len == 0) return fail(Error::data("invalid Deflate64 code"));
        // Past the end of the input the buffer is filled with zeros, which can match a code longer
        // than what is left; this keeps such a match from counting.
        if (len > bitcnt_) return fail(truncated());
        bitbuf_ >>= len;
        bitcnt_ -= len;
        return e >> 16;
    }

    // --- blocks ----------------------------------------------------------------------------

    Result<void> decode() {
        while (wpos_ < HISTORY + CHUNK && state_ != State::Done) {
            switch (state_) {
                case State::Header:
                    if (auto r = header(); !r) return r;
                    break;
                case State::Stored:
                    if (auto r = stored(); !r) return r;
                    break;
                case State::Codes:
                    if (auto r = codes(); !r) return r;
                    break;
                case State::Done:
                    break;
            }
        }
        return {};
    }

    Result<void> header() {
        refill();
        auto h = bits(3);
        if (!h) return fail(std::move(h.error()));
        // Bit 0 marks the last block and the next two give the type: 5 is a last block of type 2.
        last_ = *h & 1;
        switch (*h >> 1) {
            case 0: {
                // Stored: skip to a byte boundary, then LEN and its complement.
                bitbuf_ >>= bitcnt_ & 7;
                bitcnt_ &= ~7u;
                refill();
                auto len = bits(16);
                if (!len) return fail(std::move(len.error()));
                auto nlen = bits(16);
                if (!nlen) return fail(std::move(nlen.error()));
                if ((*len ^ 0xFFFF) != *nlen) return fail(Error::data("invalid stored block"));
                stored_left_ = *len;
                state_ = State::Stored;
                return {};
            }
            case 1:
                // The fixed code is the same in every stream, so its tables are built once, at the
                // first block that uses them. Its lengths fill the code space exactly, so build
                // cannot fail here.
                if (!fixed_ready_) {
                    std::array<std::uint8_t, LITLEN_SYMBOLS + DIST_SYMBOLS> l{};
                    std::fill(l.begin(), l.begin() + 144, 8);
                    std::fill(l.begin() + 144, l.begin() + 256, 9);
                    std::fill(l.begin() + 256, l.begin() + 280, 7);
                    std::fill(l.begin() + 280, l.begin() + 288, 8);
                    std::fill(l.begin() + 288, l.end(), 5);
                    fixed_litlen_.build(l.data(), LITLEN_SYMBOLS, LITLEN_ROOT);
                    fixed_dist_.build(l.data() + LITLEN_SYMBOLS, DIST_SYMBOLS, DIST_ROOT);
                    fixed_ready_ = true;
                }
                litlen_ = &fixed_litlen_;
                dist_ = &fixed_dist_;
                state_ = State::Codes;
                return {};
            case 2:
                if (auto r = dynamic(); !r) return r;
                litlen_ = &dyn_litlen_;
                dist_ = &dyn_dist_;
                state_ = State::Codes;
                return {};
            default:
                return fail(Error::data("invalid Deflate64 block type"));
        }
    }

    // Reads a small code first, then uses it to read the lengths of the two real codes. The counts
    // reach at most 288 and 32, which the arrays hold, and the 14 bits of the three counts fit in
    // one refill.
    Result<void> dynamic() {
        refill();
        auto hlit = bits(5);
        if (!hlit) return fail(std::move(hlit.error()));
        auto hdist = bits(5);
        if (!hdist) return fail(std::move(hdist.error()));
        auto hclen = bits(4);
        if (!hclen) return fail(std::move(hclen.error()));
        unsigned nlit = *hlit + 257, ndist = *hdist + 1, nclen = *hclen + 4;
        static constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::array<std::uint8_t, 19> clen{};
        for (unsigned i = 0; i < nclen; i++) {
            refill();
            auto v = bits(3);
            if (!v) return fail(std::move(v.error()));
            clen[order[i]] = static_cast<std::uint8_t>(*v);
        }
        // These lengths have 3 bits, so at most 7, and a root of 7 needs no sub-tables.
        Huffman cl;
        if (!cl.build(clen.data(), 19, 7)) return fail(Error::data("invalid code lengths code"));
        std::array<std::uint8_t, LITLEN_SYMBOLS + DIST_SYMBOLS> lens{};
        unsigned total = nlit + ndist;
        // Both sets of lengths are read as one run, since a repeat may start in the literal part
        // and end in the distance part. They are split only afterwards.
        for (unsigned i = 0; i < total;) {
            refill();
            auto sym = symbol(cl);
            if (!sym) return fail(std::move(sym.error()));
            if (*sym < 16) {
                lens[i++] = static_cast<std::uint8_t>(*sym);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat;
            // 16 repeats the previous length 3 to 6 times; 17 writes 3 to 10 zeros and the last
            // symbol 11 to 138. At i = 0 there is no previous length to repeat.
            if (*sym == 16) {
                if (i == 0) return fail(Error::data("repeat of no code length"));
                value = lens[i - 1];
                auto r = bits(2);
                if (!r) return fail(std::move(r.error()));
                repeat = 3 + *r;
            } else if (*sym == 17) {
                auto r = bits(3);
                if (!r) return fail(std::move(r.error()));
                repeat = 3 + *r;
            } else {
                auto r = bits(7);
                if (!r) return fail(std::move(r.error()));
                repeat = 11 + *r;
            }
            // total is at most 320, the size of lens, so this check also keeps the fill inside the
            // array.
            if (i + repeat > total) return fail(Error::data("code lengths overflow"));
            std::fill_n(lens.begin() + i, repeat, value);
            i += repeat;
        }
        // Without a code for symbol 256 the block could never end.
        if (lens[256] == 0) return fail(Error::data("missing end-of-block code"));
        // Copied into full-size arrays of zeros, so symbols the stream left out count as unused.
        std::array<std::uint8_t, DIST_SYMBOLS> dl{};
        std::copy_n(lens.begin() + nlit, ndist, dl.begin());
        std::array<std::uint8_t, LITLEN_SYMBOLS> ll{};
        std::copy_n(lens.begin(), nlit, ll.begin());
        if (!dyn_litlen_.build(ll.data(), LITLEN_SYMBOLS, LITLEN_ROOT) ||
            !dyn_dist_.build(dl.data(), DIST_SYMBOLS, DIST_ROOT))
            return fail(Error::data("invalid Huffman code"));
        return {};
    }

    // Copies the block past the bit buffer once that is empty. If the chunk fills up first,
    // stored_left_ keeps the rest and the state stays Stored, so the next decode continues here. A
    // block of length 0 goes straight to the next state.
    Result<void> stored() {
        // Whole bytes still in the bit buffer come first.
        while (stored_left_ && bitcnt_ >= 8 && wpos_ < HISTORY + CHUNK) {
            out_[wpos_++] = static_cast<std::uint8_t>(bitbuf_);
            bitbuf_ >>= 8;
            bitcnt_ -= 8;
            stored_left_--;
        }
        if (bitcnt_ == 0) bitbuf_ = 0;  // drop bytes peeked ahead: they are read from ip_ now
        while (stored_left_ && wpos_ < HISTORY + CHUNK) {
            if (ip_ == iend_ && !fill_input()) return fail(truncated());
            // Limited by the block, by the input at hand and by the room in the chunk. A stored
            // block therefore never goes past the limit, unlike a match.
            std::size_t n = std::min({stored_left_, iend_ - ip_, HISTORY + CHUNK - wpos_});
            std::memcpy(out_.data() + wpos_, inbuf_.data() + ip_, n);
            ip_ += n;
            wpos_ += n;
            stored_left_ -= n;
        }
        if (stored_left_ == 0) state_ = last_ ? State::Done : State::Header;
        return {};
    }

    // One refill covers each half of a match: a length code of up to 15 bits plus 16 extra, then a
    // distance code of up to 15 plus 14. Two literals take at most 30 bits.
    Result<void> codes() {
        const Huffman& lit = *litlen_;
        const Huffman& dst = *dist_;
        std::uint8_t* const base = out_.data();
        while (wpos_ < HISTORY + CHUNK) {
            refill();
            std::uint32_t e = lit.lookup(bitbuf_);
            unsigned len = e & 0xFF;
            if (len == 0) return fail(Error::data("invalid Deflate64 code"));
            if (len > bitcnt_) return fail(truncated());
            bitbuf_ >>= len;
            bitcnt_ -= len;
            unsigned sym = e >> 16;
            if (sym < 256) {
                base[wpos_++] = static_cast<std::uint8_t>(sym);
                // A second literal often fits in the bits already buffered.
                e = lit.lookup(bitbuf_);
                len = e & 0xFF;
                // Anything but a literal is left alone: no bits are taken, and the next round
                // decodes it again after a refill. The extra byte may land one past the limit,
                // inside the space kept for a match.
                if (len != 0 && len <= bitcnt_ && (e >> 16) < 256) {
                    bitbuf_ >>= len;
                    bitcnt_ -= len;
                    base[wpos_++] = static_cast<std::uint8_t>(e >> 16);
                }
                continue;
            }
            if (sym == 256) {
                state_ = last_ ? State::Done : State::Header;
                return {};
            }
            sym -= 257;
            // Symbols 286 and 287 give 29 and 30 here, beyond the 29 entries.
            if (sym >= LENGTH_BASE.size()) return fail(Error::data("invalid length code"));
            auto extra = bits(LENGTH_EXTRA[sym]);
            if (!extra) return fail(std::move(extra.error()));
            std::size_t length = LENGTH_BASE[sym] + *extra;
            refill();
            e = dst.lookup(bitbuf_);
            len = e & 0xFF;
            if (len == 0) return fail(Error::data("invalid distance code"));
            if (len > bitcnt_) return fail(truncated());
            bitbuf_ >>= len;
            bitcnt_ -= len;
            unsigned dsym = e >> 16;
            auto dextra = bits(DIST_EXTRA[dsym]);
            if (!dextra) return fail(std::move(dextra.error()));
            // Distance symbol 4 has base 5 and 1 extra bit, so it gives 5 or 6.
            std::size_t distance = DIST_BASE[dsym] + *dextra;
            // Early in the stream, wpos_ is the number of bytes produced so far. After the first
            // move of the history it is at least 65536, so no distance can fail.
            if (distance > wpos_) return fail(Error::data("distance too far back"));
            std::uint8_t* dst_p = base + wpos_;
            const std::uint8_t* src = dst_p - distance;
            if (distance >= 8) {
                // Eight bytes at a time; each copy reads only bytes already written.
                for (std::size_t i = 0; i < length; i += 8) std::memcpy(dst_p + i, src + i, 8);
            } else {
                // Source and target overlap closely here, and each byte may be one written just
                // before: distance 1 repeats the last byte length times.
                for (std::size_t i = 0; i < length; i++) dst_p[i] = src[i];
            }
            wpos_ += length;
        }
        return {};
    }

    Input in_;
    std::vector<std::uint8_t> inbuf_;
    // Unread input lies between ip_ and iend_.
    std::size_t ip_ = 0;
    std::size_t iend_ = 0;
    bool eof_ = false;
    std::optional<Error> in_error_;

    // The next bit of the stream is the lowest one; only the low bitcnt_ bits count as loaded.
    std::uint64_t bitbuf_ = 0;
    unsigned bitcnt_ = 0;

    std::vector<std::uint8_t> out_;
    std::size_t wpos_ = 0;
    std::size_t rpos_ = 0;

    State state_ = State::Header;
    bool last_ = false;
    std::size_t stored_left_ = 0;
    // Point at the tables in this same object, so copying or moving it would leave them aimed at
    // the old one. They are set before the state becomes Codes.
    const Huffman* litlen_ = nullptr;
    const Huffman* dist_ = nullptr;
    Huffman fixed_litlen_, fixed_dist_, dyn_litlen_, dyn_dist_;
    bool fixed_ready_ = false;
    // Kept for good, so that reads after a failure report it again and do not resume decoding.
    std::optional<Error> error_;
};

}  // namespace

// Reads nothing until the first read. Input is fetched in pieces of up to 64 KiB, so bytes that
// follow the compressed data may be taken from in as well.
Result<StreamPtr> inflate64(Input in) {
    return std::make_unique<Inflate64>(std::move(in));
}

}  // namespace codecs
