// The XPRESS and LZX chunk decoders over hand-made chunks: every error they report, and the
// corners of their formats. Agreement with a real encoder is shown over wimlib's images.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/chunk.hpp"
#include "codecs/table.hpp"

namespace {

using codecs::ChunkCut;
using codecs::ChunkError;
using codecs::ChunkFault;
using Bytes = std::vector<std::uint8_t>;

// Bits most significant first into 16-bit little-endian words, as LZX reads them.
class WordBits {
  public:
    // Takes the low n bits of value, highest first, so the order of put calls is the order of bits
    // in the stream. A word reaches out_ only once it holds 16 bits; until then its bits wait in
    // word_.
    void put(std::uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            word_ = static_cast<std::uint16_t>((word_ << 1) | ((value >> i) & 1));
            if (++held_ == 16) flush();
        }
    }
    // Pads to the next word and appends raw bytes (an uncompressed block's body).
    void align() {
        // Without the test, an aligned writer would get 16 pad bits, a whole zero word too many.
        if (held_) put(0, 16 - held_);
    }
    // Goes straight to out_, past word_. Call align first, or bits still held would come out after
    // these bytes instead of before them.
    void raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }
    Bytes done() {
        align();
        return out_;
    }

  private:
    void flush() {
        // The low byte goes first: sixteen bits read as 0x4000 are stored as 00 40.
        out_.push_back(static_cast<std::uint8_t>(word_));
        out_.push_back(static_cast<std::uint8_t>(word_ >> 8));
        word_ = 0;
        held_ = 0;
    }
    Bytes out_;
    std::uint16_t word_ = 0;
    unsigned held_ = 0;
};

std::expected<Bytes, ChunkError> run(const codecs::Method* m, const Bytes& in, std::size_t size) {
    // The fill of 0xAA makes a byte the decoder never wrote show up as a mismatch, where zeros
    // could pass for output. The size of the buffer is also how the decoder learns the chunk's
    // decoded size.
    Bytes out(size, 0xAA);
    auto r = m->chunk(in, out);
    if (!r) return std::unexpected(r.error());
    return out;
}
std::expected<Bytes, ChunkError> xpress(const Bytes& in, std::size_t size) {
    return run(codecs::wim_method(2), in, size);
}
std::expected<Bytes, ChunkError> lzx(const Bytes& in, std::size_t size) {
    return run(codecs::wim_method(1), in, size);
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// An XPRESS table giving the listed symbols their code lengths.
Bytes xpress_table(std::initializer_list<std::pair<unsigned, unsigned>> lengths) {
    // 512 symbols at 4 bits each: the even symbol has the low half of its byte, the odd one the
    // high half. 'A' is 65, so its length goes to the high half of byte 32. Symbols not listed
    // keep length 0, which means no code.
    Bytes t(256, 0);
    for (auto [symbol, length] : lengths)
        t[symbol / 2] |= static_cast<std::uint8_t>(symbol % 2 ? length << 4 : length);
    return t;
}

Bytes operator+(Bytes a, const Bytes& b) {
    // The left side is taken by value and extended, so chains such as table + word + length byte
    // build a new chunk and leave the shared pieces unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void expect_fault(const std::expected<Bytes, ChunkError>& r, ChunkFault fault,
                  ChunkCut cut = ChunkCut::None, std::uint64_t a = 0, std::uint64_t b = 0,
                  std::uint64_t c = 0) {
    // error() may only be asked of a result that failed, so a decoded chunk has to stop the helper
    // here. The stop leaves this helper alone; the loop in run_cases goes on to its next case.
    ASSERT_FALSE(r) << "decoded";
    EXPECT_EQ(r.error().fault, fault);
    EXPECT_EQ(r.error().cut, cut);
    EXPECT_EQ(r.error().a, a);
    EXPECT_EQ(r.error().b, b);
    EXPECT_EQ(r.error().c, c);
}

// A hand-made chunk and what it decodes to.
struct Case {
    // Goes into the trace, so a failure in the shared loop names its case.
    const char* what;
    Bytes in;
    std::size_t size;
    std::string expect;  // empty: a fault
    ChunkFault fault = ChunkFault::Truncated;
    ChunkCut cut = ChunkCut::None;
    std::uint64_t a = 0, b = 0, c = 0;
};

// A case with empty expect must fail with exactly the fault, cut and numbers it lists; the others
// must decode to expect. An expected output of no bytes therefore can't be written as a case.
void run_cases(std::expected<Bytes, ChunkError> (*decode)(const Bytes&, std::size_t),
               const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode(c.in, c.size);
        if (c.expect.empty()) {
            expect_fault(r, c.fault, c.cut, c.a, c.b, c.c);
        } else {
            ASSERT_TRUE(r) << static_cast<int>(r.error().fault);
            EXPECT_EQ(std::string(r->begin(), r->end()), c.expect);
        }
    }
}

TEST(ChunkMethods, TheTableServesBothWimCodes) {
    ASSERT_NE(codecs::wim_method(1), nullptr);
    ASSERT_NE(codecs::wim_method(2), nullptr);
    EXPECT_EQ(codecs::wim_method(1)->name, "LZX");
    EXPECT_EQ(codecs::wim_method(2)->name, "XPRESS");
    EXPECT_EQ(codecs::wim_method(3), nullptr);
}

// The Kraft sum, 2 to the minus length over all codes, must be 1. {1, 1, 1} gives 3/2, too many
// codes for the bits, and {1, 2, 0} gives 3/4, which leaves bit patterns without a symbol. A tree
// with no codes builds all the same and fails only at lookup, because a format may carry a tree it
// never uses.
TEST(HuffmanTree, BuildRefusesWhatNoCanonicalCodeIs) {
    codecs::HuffmanTree t;
    const std::uint8_t too_long[] = {1, 17, 1};
    auto r = t.build(too_long);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, ChunkFault::CodeTooLong);
    EXPECT_EQ(r.error().a, 17u);
    const std::uint8_t over[] = {1, 1, 1};
    EXPECT_EQ(t.build(over).error().fault, ChunkFault::OverFull);
    const std::uint8_t under[] = {1, 2, 0};
    EXPECT_EQ(t.build(under).error().fault, ChunkFault::Incomplete);
    const std::uint8_t none[] = {0, 0};
    ASSERT_TRUE(t.build(none));
    EXPECT_EQ(t.lookup(0).error().fault, ChunkFault::EmptyTree);
}

TEST(HuffmanTree, CanonicalCodesThroughPrimaryAndSubTables) {
    // Lengths 1, 2, then pairs down to 16 bits: the long ones go through sub-tables.
    std::vector<std::uint8_t> lengths = {1, 2};
    // Symbol s gets length s + 1 up to 16, and one more symbol of length 16 brings the Kraft sum
    // to exactly 1.
    for (unsigned l = 3; l <= 16; ++l) lengths.push_back(static_cast<std::uint8_t>(l));
    lengths.push_back(16);
    codecs::HuffmanTree t;
    ASSERT_TRUE(t.build(lengths));
    EXPECT_EQ(t.max_length, 16u);
    // Symbol s (s < 15) has the code of s ones then a zero; the last two are all ones but one.
    for (unsigned s = 0; s < lengths.size(); ++s) {
        const unsigned len = lengths[s];
        // Symbol 2 has length 3 and code 8 - 2 = 6, binary 110. Symbols 15 and 16 share length 16,
        // so they take the last two codes in symbol order.
        std::uint32_t code = s < 15 ? ((1u << len) - 2) : (s == 15 ? 0xFFFE : 0xFFFF);
        // The code is moved to the top of a window as wide as the longest code, with zeros for the
        // bits after it: 110 becomes 0xC000.
        auto f = t.lookup(code << (16 - len));
        ASSERT_TRUE(f) << s;
        EXPECT_EQ(f->symbol, s);
        EXPECT_EQ(f->length, len);
    }
    // One code alone is a tree too; the other bit value is no code.
    const std::uint8_t one[] = {0, 3, 0};
    // Symbol 1 has the code 000. The longest code is now 3 bits, so the window is 3 bits wide too,
    // and 4 is 100 in it, which starts no code.
    ASSERT_TRUE(t.build(one));
    EXPECT_EQ(t.lookup(0)->symbol, 1u);
    EXPECT_EQ(t.lookup(4).error().fault, ChunkFault::NotInTable);
}

TEST(XpressChunk, ATableOf255BytesIsCutShort) {
    expect_fault(xpress(Bytes(255, 0), 300), ChunkFault::Truncated, ChunkCut::XpressTable);
}

TEST(XpressChunk, HandMadeChunks) {
    // With one code of length 1, 'A' is the bit 0 and the bit 1 has no meaning.
    const Bytes single_a = xpress_table({{'A', 1}});
    // Codes are given in symbol order, so 'A' is 0 and the match symbol 271 is 1. Above 256 the
    // low four bits hold the length and the next four the number of offset bits. 271 has length
    // nibble 15 and no offset bits, which makes its offset 1.
    const Bytes a_and_long = xpress_table({{'A', 1}, {256 + 15, 1}});  // a match, nibble 15
    // Read as the word 0x4000: a literal 'A', then the match that repeats it.
    const Bytes le16_4000 = {0x00, 0x40};                              // bits 0 1 0 0 ...
    const Bytes zero_word = {0, 0};
    // A nibble of 15 calls for a length byte, and 3 is added at the end: byte 0 gives 15 + 0 + 3 =
    // 18, byte 254 gives 272. Byte 255 means a 16-bit length replaces the sum: 44, 1 is 300, so
    // 303. The literal before the match adds one to each size. The decoder holds two words of bits
    // before it takes a length byte, hence the zero word between the codes and that byte. Past the
    // end, the fault carries position 1, length 18 and chunk size 10.
    const std::vector<Case> cases = {
        {"an all-zero table fails at the first symbol", Bytes(256, 0) + zero_word, 4, "",
         ChunkFault::EmptyTree},
        {"one code of length 1 decodes", single_a + zero_word, 3, "AAA"},
        {"the other bit value of a one-code tree", single_a + Bytes{0x00, 0x20}, 3, "",
         ChunkFault::NotInTable},
        // The buffer is refilled below 16 bits: two zero words hold 17 one-bit codes.
        {"two zero words past the end are allowed", single_a, 17, std::string(17, 'A')},
        {"a third is not", single_a, 18, "", ChunkFault::Truncated, ChunkCut::XpressBits},
        {"length byte 0 gives 18", a_and_long + le16_4000 + zero_word + Bytes{0}, 19,
         std::string(19, 'A')},
        {"length byte 254 gives 272", a_and_long + le16_4000 + zero_word + Bytes{254}, 273,
         std::string(273, 'A')},
        {"byte 255 and 300 give 303", a_and_long + le16_4000 + zero_word + Bytes{255, 44, 1}, 304,
         std::string(304, 'A')},
        {"a missing length byte", a_and_long + le16_4000 + zero_word, 19, "", ChunkFault::Truncated,
         ChunkCut::XpressLength},
        {"a missing 16-bit length", a_and_long + le16_4000 + zero_word + Bytes{255, 44}, 304, "",
         ChunkFault::Truncated, ChunkCut::XpressLength},
        {"a match before the start", a_and_long + Bytes{0x00, 0x80} + zero_word + Bytes{0}, 19, "",
         ChunkFault::XpressBeforeStart, ChunkCut::None, 1},
        {"a match past the end", a_and_long + le16_4000 + zero_word + Bytes{0}, 10, "",
         ChunkFault::XpressPastEnd, ChunkCut::None, 1, 18, 10},
    };
    run_cases(xpress, cases);
}

// An LZX block header.
void block_header(WordBits& w, unsigned type, std::uint32_t size) {
    // The type is written unchecked, so a test can ask for one that doesn't exist.
    w.put(type, 3);
    // A full block has a flag bit in place of its size, which makes the header 4 bits long instead
    // of 20.
    if (size == 32768) {
        w.put(1, 1);
    } else {
        w.put(0, 1);
        w.put(size, 16);
    }
}

// An uncompressed block after a header: aligned, the three offsets, the bytes, a pad byte.
void stored(WordBits& w, const Bytes& body) {
    block_header(w, 3, static_cast<std::uint32_t>(body.size()));
    w.align();
    // The offsets are 32-bit little-endian and all 1, the values a chunk starts with, so a stored
    // block leaves the repeat offsets as they were.
    w.raw(Bytes{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0} + body);
    // Blocks start on a word: "abc" takes three bytes and one of padding, and the next header
    // follows at an even position.
    if (body.size() % 2) w.raw({0});
}

// A pretree that codes 0 ("unchanged") and 16 ("+1 from 0") in one bit each, then `ones` as
// the positions to become 1 among [0, count).
void lengths(WordBits& w, std::size_t count, std::initializer_list<std::size_t> ones) {
    // The twenty pretree lengths take 4 bits each. With two codes of length 1, symbol 0 is the bit
    // 0 and symbol 16 is the bit 1. A new length is (old - symbol) mod 17, so 16 on an old length
    // of 0 gives 1. This holds only in the first block of a chunk, where all old lengths are 0.
    for (unsigned s = 0; s < 20; ++s) w.put(s == 0 || s == 16 ? 1 : 0, 4);
    for (std::size_t i = 0; i < count; ++i)
        w.put(std::find(ones.begin(), ones.end(), i) != ones.end() ? 1 : 0, 1);
}

// A verbatim block whose main tree holds 'a' (code 0) and one match symbol (code 1).
WordBits verbatim(std::uint32_t size, std::size_t match_symbol) {
    // match_symbol must lie in 256..495. The main tree comes as two runs, 256 literals and 30
    // slots of 8 lengths, each with a pretree of its own, and an empty length tree follows. The
    // writer is returned unaligned so that the caller can go on with the block's codes, one bit
    // each.
    WordBits w;
    block_header(w, 1, size);
    lengths(w, 256, {'a'});
    lengths(w, 240, {match_symbol - 256});
    lengths(w, 249, {});
    return w;
}

TEST(LzxChunk, HandMadeChunks) {
    std::vector<Case> cases;
    {
        // The fault carries the block's size and the bytes the chunk has left.
        WordBits w;
        block_header(w, 1, 0);
        cases.push_back({"a block of 0 bytes", w.done(), 100, "", ChunkFault::LzxBlockSize,
                         ChunkCut::None, 0, 100});
    }
    {
        WordBits w;
        block_header(w, 1, 32768);
        cases.push_back({"a full block in a short chunk", w.done(), 100, "",
                         ChunkFault::LzxBlockSize, ChunkCut::None, 32768, 100});
    }
    {
        WordBits w;
        block_header(w, 5, 32768);
        cases.push_back(
            {"block type 5", w.done(), 32768, "", ChunkFault::LzxBlockType, ChunkCut::None, 5});
    }
    {
        WordBits w;
        stored(w, text("abc"));
        stored(w, text("defg"));
        cases.push_back({"an odd uncompressed block skips a byte", w.done(), 7, "abcdefg"});
    }
    {
        WordBits w;
        block_header(w, 3, 10);
        w.align();
        // Twelve bytes for the three offsets, then 5 of the 10 promised bytes.
        w.raw(Bytes(12 + 5, 0));
        cases.push_back({"an uncompressed block cut short", w.done(), 10, "", ChunkFault::Truncated,
                         ChunkCut::LzxStored});
    }
    {
        WordBits w;
        // One output byte per block reaches the limit of 64 blocks with a tiny chunk.
        for (int i = 0; i < 64; ++i) stored(w, text("x"));
        stored(w, text("y"));
        cases.push_back(
            {"a 65th block", w.done(), 65, "", ChunkFault::LzxBlocks, ChunkCut::None, 64});
        // The same input, with its 65th block still there: at 64 bytes the output is full, so that
        // block isn't looked at. The new Case copies the input before push_back can move the
        // vector's storage.
        cases.push_back({"64 blocks", cases.back().in, 64, std::string(64, 'x')});
    }
    {
        WordBits w;
        block_header(w, 1, 10);
        cases.push_back(
            {"a header and no trees", w.done(), 10, "", ChunkFault::Truncated, ChunkCut::LzxBits});
    }
    {
        // A match symbol is 256 + slot * 8 + length - 2. Slots 0 to 2 repeat an earlier offset;
        // from slot 3 on the offset is the slot's base less 2, here 3 - 2 = 1.
        WordBits w = verbatim(3, 256 + 3 * 8);  // slot 3: offset 1, length 2
        w.put(0, 1);
        w.put(1, 1);
        cases.push_back({"slot 3 repeats one byte back", w.done(), 3, "aaa"});
    }
    {
        WordBits w = verbatim(3, 256);  // slot 0: R0, which starts at 1
        w.put(0, 1);
        w.put(1, 1);
        cases.push_back({"R0 starts at 1", w.done(), 3, "aaa"});
    }
    {
        WordBits w = verbatim(3, 256 + 3 * 8);
        w.put(1, 1);
        cases.push_back({"a match before the start", w.done(), 3, "", ChunkFault::LzxOffset,
                         ChunkCut::None, 1});
    }
    {
        // One literal and a match of 2 make 3 bytes in a block of 2. The fault carries position 1,
        // length 2 and the limit 2.
        WordBits w = verbatim(2, 256 + 3 * 8);
        w.put(0, 1);
        w.put(1, 1);
        cases.push_back({"a match past its block", w.done(), 2, "", ChunkFault::LzxPastBlock,
                         ChunkCut::None, 1, 2, 2});
    }
    {
        // Length header 7 is the escape to the length tree, which verbatim leaves without codes.
        // The zero bytes added after the chunk keep it from running out of bits first.
        WordBits w = verbatim(12, 256 + 4 * 8 + 7);  // slot 4, its length from the length tree
        w.put(0, 1);
        w.put(1, 1);
        cases.push_back({"a length symbol from an empty length tree", w.done() + Bytes(8, 0), 12,
                         "", ChunkFault::EmptyTree});
    }
    {
        WordBits w;
        block_header(w, 1, 10);
        for (unsigned s = 0; s < 20; ++s) w.put(s < 3 ? 1 : 0, 4);
        cases.push_back({"an over-full pretree", w.done(), 10, "", ChunkFault::OverFull});
    }
    {
        WordBits w;
        block_header(w, 1, 10);
        for (unsigned s = 0; s < 20; ++s) w.put(s == 0 ? 1 : s == 1 ? 2 : 0, 4);
        cases.push_back({"an incomplete pretree", w.done(), 10, "", ChunkFault::Incomplete});
    }
    run_cases(lzx, cases);
}

TEST(LzxChunk, SlotFourWithItsFooterBitIsOffsetThree) {
    // Slot 4 has base 4 and one footer bit, so the bit 1 gives offset 4 + 1 - 2 = 3.
    WordBits w = verbatim(6, 256 + 4 * 8 + 1);  // slot 4, length 3
    for (int i = 0; i < 3; ++i) w.put(0, 1);
    w.put(1, 1);
    w.put(1, 1);  // the footer bit
    auto r = lzx(w.done(), 6);
    ASSERT_TRUE(r) << static_cast<int>(r.error().fault);
    EXPECT_EQ(std::string(r->begin(), r->end()), "aaaaaa");
    // The first half would print the same six letters with a smaller offset. Here the fault's
    // number shows that the offset really is 3.
    WordBits far = verbatim(6, 256 + 4 * 8 + 1);
    for (int i = 0; i < 2; ++i) far.put(0, 1);
    far.put(1, 1);
    far.put(1, 1);  // offset 3 with only 2 bytes out
    expect_fault(lzx(far.done(), 6), ChunkFault::LzxOffset, ChunkCut::None, 3);
}

TEST(LzxChunk, TheE8TranslationIsUndoneOverTheWholeChunk) {
    Bytes body(32768, 0);
    const auto call = [&](std::size_t at, std::int32_t v) {
        // Writes a call opcode and its 32-bit operand in the host's byte order, which has to be
        // little-endian to match the format.
        body[at] = 0xE8;
        std::memcpy(&body[at + 1], &v, 4);
    };
    // Undoing takes the position from an operand that isn't negative: 200 - 100 = 100. A negative
    // one that reaches back no further than the start gets 12'000'000 added: -50 at 150 becomes
    // 11'999'950. At 190, -200 reaches before the start and stays.
    call(100, 200);
    call(150, -50);
    call(190, -200);  // before the chunk's start
    // The last 10 bytes of a chunk are not translated, and 32768 - 10 is this position, the first
    // one left alone.
    call(32758, 5);
    WordBits w;
    stored(w, body);
    auto r = lzx(w.done(), 32768);
    ASSERT_TRUE(r) << static_cast<int>(r.error().fault);
    const auto at = [&](std::size_t i) {
        std::int32_t v;
        std::memcpy(&v, r->data() + i + 1, 4);
        return v;
    };
    EXPECT_EQ(at(100), 100);
    EXPECT_EQ(at(150), 11'999'950);
    EXPECT_EQ(at(190), -200);
    EXPECT_EQ(at(32758), 5);
}

}  // namespace
