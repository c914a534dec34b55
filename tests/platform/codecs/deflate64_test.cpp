// Our Deflate64 decoder against 7-Zip's encoder, and on hand-built streams for the codes that
// differ from deflate.
#include "codec_support.hpp"
#include "codecs/methods.hpp"
#include "harness.hpp"

namespace {

using codecs::ErrorKind;
using ct::Bytes;

Bytes repeated(std::size_t block, int times, std::uint64_t seed) {
    Bytes b = ct::random_bytes(block, seed), out;
    for (int i = 0; i < times; i++) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Random bytes of 16 values: literals with few matches (random bytes would be stored).
Bytes nibbles(std::size_t n, std::uint64_t seed) {
    Bytes b = ct::random_bytes(n, seed);
    for (auto& x : b) x &= 0x0F;
    return b;
}

TEST(Deflate64, MembersFrom7Zip) {
    th::TempDir dir;
    // Repeats at distances beyond deflate's 32 KiB (codes 30 and 31) and past the window,
    // long runs, text, and incompressible data.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"long", repeated(60 * 1024, 5, 11)},
        {"mixed", ct::concat({repeated(40 * 1024, 3, 12), ct::text_bytes(100 * 1024, 13),
                              Bytes(200 * 1024, 0), repeated(70 * 1024, 3, 14),
                              repeated(33 * 1024, 4, 15)})},
        {"nibbles", nibbles(300 * 1024, 16)},
        {"tiny", ct::text_bytes(300, 17)},
    };
    for (auto& [name, data] : files) ct::write_bytes(dir / name, data);
    for (const char* level : {"-mx=1", "-mx=5", "-mx=9"}) {
        std::filesystem::remove(dir / "a.zip");
        ASSERT_TRUE(th::peer({"7zz", "a", "-bd", "-tzip", "-mm=Deflate64", level, "a.zip", "long",
                              "mixed", "nibbles", "tiny"},
                             dir.path()));
        auto members = ct::zip_members(dir / "a.zip");
        ASSERT_EQ(members.size(), files.size());
        for (auto& [name, data] : files) {
            const ct::Member* m = ct::find(members, name);
            ASSERT_TRUE(m);
            ASSERT_EQ(m->method, 9) << name;
            for (std::size_t piece : {std::size_t{256 * 1024}, std::size_t{1000}}) {
                auto out = ct::drain(codecs::inflate64(codecs::memory(m->data)), piece);
                ASSERT_TRUE(out) << name << " " << level << ": " << out.error().text;
                ASSERT_EQ(out->size(), data.size()) << name << " " << level;
                EXPECT_TRUE(*out == data) << name << " " << level;
            }
            if (name == "long") {
                // Only back-references of about 60 KiB can make it this small.
                EXPECT_LT(m->data.size(), 2 * 60 * 1024u) << level;
            }
            if (m->data.size() > 16) {
                Bytes cut(m->data.begin(), m->data.begin() + m->data.size() / 2);
                auto bad = ct::drain(codecs::inflate64(codecs::memory(cut)));
                ASSERT_FALSE(bad) << name;
                EXPECT_EQ(bad.error().kind, ErrorKind::Data) << name;
            }
        }
    }
}

// Writes deflate bit fields: Huffman codes most significant bit first, other fields least.
class Bits {
  public:
    void put(std::uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; i++) bit((value >> i) & 1);
    }
    void code(std::uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
    }
    // A symbol of the fixed literal/length code.
    void fixed(unsigned sym) {
        if (sym < 144)
            code(0x30 + sym, 8);
        else if (sym < 256)
            code(0x190 + sym - 144, 9);
        else if (sym < 280)
            code(sym - 256, 7);
        else
            code(0xC0 + sym - 280, 8);
    }
    void align() {
        while (n_ % 8) bit(0);
    }
    void byte(std::uint8_t b) { put(b, 8); }
    Bytes done() const { return out_; }

  private:
    void bit(unsigned b) {
        if (n_ % 8 == 0) out_.push_back(0);
        out_.back() |= static_cast<std::uint8_t>(b << (n_ % 8));
        n_++;
    }
    Bytes out_;
    std::size_t n_ = 0;
};

TEST(Deflate64, HandBuiltCodes) {
    // Stored block of 65535 random bytes, then a fixed block using length code 285 at its
    // longest and both distance codes added by Deflate64.
    Bytes stored = ct::random_bytes(65535, 21);
    Bits w;
    w.put(0, 1);
    w.put(0, 2);
    w.align();
    w.put(65535, 16);
    w.put(0, 16);
    for (auto b : stored) w.byte(b);
    w.put(1, 1);
    w.put(1, 2);
    w.fixed(285);
    w.put(65535, 16);  // length 65538
    w.code(31, 5);
    w.put(65535 - 49153, 14);  // distance 65535
    w.fixed(285);
    w.put(997, 16);  // length 1000
    w.code(30, 5);
    w.put(40000 - 32769, 14);  // distance 40000
    w.fixed('!');
    w.fixed(285);
    w.put(0, 16);  // length 3
    w.code(0, 5);  // distance 1
    w.fixed(256);
    Bytes coded = w.done();

    // The expected output by the definition of a match: a byte-wise copy.
    Bytes want = stored;
    auto match = [&](std::size_t len, std::size_t dist) {
        for (std::size_t i = 0; i < len; i++) want.push_back(want[want.size() - dist]);
    };
    match(65538, 65535);
    match(1000, 40000);
    want.push_back('!');
    match(3, 1);

    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4097}, std::size_t{1}}) {
        if (piece == 1) {
            // One byte per read would take long through the whole output; its first part shows
            // that the decoder resumes at any point.
            auto s = codecs::inflate64(codecs::memory(coded));
            ASSERT_TRUE(s);
            Bytes got(70000);
            for (std::size_t i = 0; i < got.size(); i++) {
                auto n = (*s)->read(std::span(got).subspan(i, 1));
                ASSERT_TRUE(n && *n == 1);
            }
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
            continue;
        }
        auto out = ct::drain(codecs::inflate64(codecs::memory(coded)), piece);
        ASSERT_TRUE(out) << out.error().text;
        ASSERT_EQ(out->size(), want.size());
        EXPECT_TRUE(*out == want) << "piece " << piece;
    }
}

TEST(Deflate64, DamageIsAnError) {
    auto fixed_block = [](auto body) {
        Bits w;
        w.put(1, 1);
        w.put(1, 2);
        body(w);
        return w.done();
    };
    struct Case {
        const char* name;
        Bytes coded;
    };
    const Case cases[] = {
        {"distance before the start", fixed_block([](Bits& w) {
             w.fixed('a');
             w.fixed(257);
             w.code(1, 5);  // distance 2 after 1 byte
             w.fixed(256);
         })},
        {"length code 286", fixed_block([](Bits& w) {
             w.fixed('a');
             w.fixed(286);
             w.code(0, 5);
             w.fixed(256);
         })},
        {"block type 3",
         [] {
             Bits w;
             w.put(1, 1);
             w.put(3, 2);
             w.put(0, 16);
             return w.done();
         }()},
        {"stored length check",
         [] {
             Bits w;
             w.put(1, 1);
             w.put(0, 2);
             w.align();
             w.put(5, 16);
             w.put(5, 16);
             return w.done();
         }()},
        {"no end of block", fixed_block([](Bits& w) { w.fixed('a'); })},
        {"empty", Bytes{}},
    };
    for (const Case& c : cases) {
        auto out = ct::drain(codecs::inflate64(codecs::memory(c.coded)));
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().kind, ErrorKind::Data) << c.name << ": " << out.error().text;
    }
}

}  // namespace
