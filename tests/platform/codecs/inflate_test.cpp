// The deflate decoders of the build (ISA-L's and zlib's) on the same streams: identical output
// and identical failure classes, fed whole and in small uneven pieces.
#include <zlib.h>

#include <algorithm>
#include <string>

#include "codec_support.hpp"
#include "codecs/methods.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using codecs::InflateEngine;
using ct::Bytes;

const char* name(InflateEngine e) {
    return e == InflateEngine::Isal ? "isa-l" : "zlib";
}

// Hands on at most a few bytes per read, a different count each time.
class Trickle final : public codecs::Stream {
  public:
    explicit Trickle(const Bytes& data) : data_(data) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        step_ = step_ * 5 % 11 + 1;
        std::size_t n = std::min({out.size(), data_.size() - pos_, step_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }

  private:
    const Bytes& data_;
    std::size_t pos_ = 0;
    std::size_t step_ = 1;
};

// Inside a deflate body the decoders name faults differently (ISA-L's codes are coarser than
// zlib's messages), so those texts are reduced to three classes; every other text is a class.
std::string failure_class(const codecs::Error& e) {
    std::string kind = e.kind == codecs::ErrorKind::Data       ? "data"
                       : e.kind == codecs::ErrorKind::Checksum ? "checksum"
                                                               : "other";
    for (std::string_view frame : {"invalid deflate data: ", "invalid gzip data: "}) {
        std::string_view t = e.text;
        if (!t.starts_with(frame)) continue;
        t.remove_prefix(frame.size());
        if (t.starts_with("unknown") || t.starts_with("header")) break;  // gzip framing
        const char* what = t.ends_with("too far back") ? "distance too far back"
                           : t.ends_with(" code")      ? "bad code"
                                                       : "bad block header or code table";
        return kind + ": " + std::string(frame) + what;
    }
    return kind + ": " + e.text;
}

struct Outcome {
    Bytes out;
    std::string failure;  // empty on success
};

enum class Feed { Whole, Trickle };

Outcome decode(InflateEngine engine, const Bytes& coded, bool gzip, Feed feed, std::size_t piece) {
    codecs::StreamPtr up;
    if (feed == Feed::Whole) {
        up = codecs::memory(coded);
    } else {
        up = std::make_unique<Trickle>(coded);
    }
    auto s =
        gzip ? codecs::gunzip(std::move(up), true, engine) : codecs::inflate(std::move(up), engine);
    auto out = ct::drain(std::move(s), piece);
    if (!out) return {{}, failure_class(out.error())};
    return {std::move(*out), {}};
}

// Every engine, fed every way, must come to `want` (a failure class, or success with `plain`).
// Trickling costs ISA-L a shift of its window per call, which the sanitizers make slow: it is
// left out where the same stream is fed whole next to many others.
void expect_all(const Bytes& coded, bool gzip, const std::string& want, const Bytes* plain,
                const std::string& label, bool trickle = true) {
    ASSERT_FALSE(codecs::inflate_engines().empty());
    for (InflateEngine e : codecs::inflate_engines())
        for (Feed feed : {Feed::Whole, Feed::Trickle})
            for (std::size_t piece : {std::size_t{256 * 1024}, std::size_t{4093}}) {
                if (feed == Feed::Trickle && (!trickle || piece != 4093)) continue;
                Outcome o = decode(e, coded, gzip, feed, piece);
                SCOPED_TRACE(label + " by " + name(e) +
                             (feed == Feed::Whole ? " whole" : " trickled") + ", read size " +
                             std::to_string(piece));
                EXPECT_EQ(o.failure, want);
                if (plain && o.failure.empty()) {
                    EXPECT_TRUE(o.out == *plain) << "output differs: " << o.out.size() << " bytes";
                }
            }
}

// Both engines must agree with each other (output and failure class).
void expect_same(const Bytes& coded, bool gzip, const std::string& label, Feed feed) {
    auto engines = codecs::inflate_engines();
    Outcome first = decode(engines[0], coded, gzip, Feed::Whole, 256 * 1024);
    for (InflateEngine e : engines) {
        Outcome o = decode(e, coded, gzip, feed, 65536);
        EXPECT_EQ(o.failure, first.failure) << label << " by " << name(e);
        if (o.failure.empty() && first.failure.empty()) {
            EXPECT_TRUE(o.out == first.out) << label << " by " << name(e);
        }
    }
}

Bytes zlib_deflate(const Bytes& plain, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, plain.size()));
    z.next_in = const_cast<Bytes::value_type*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Several blocks of every kind, stored blocks included, and small enough to trickle.
Bytes sample() {
    return ct::concat({ct::text_bytes(60 * 1024, 11), ct::random_bytes(70 * 1024, 12),
                       ct::text_bytes(30 * 1024, 13)});
}

const std::string TRUNCATED = "data: unexpected end of data";

// zlib's output at every level and strategy, whole, cut at every sixteenth, and followed by
// bytes that are not part of it (as in a ZIP member whose stored size runs past the stream).
TEST(Inflate, EnginesAgreeOnZlibOutputWholeCutAndFollowed) {
    Bytes plain = sample();
    struct Case {
        int level;
        int strategy;
        const char* what;
    };
    std::vector<Case> cases;
    for (int level = 0; level <= 9; ++level) cases.push_back({level, Z_DEFAULT_STRATEGY, "level"});
    cases.push_back({6, Z_FIXED, "fixed Huffman blocks"});
    cases.push_back({6, Z_HUFFMAN_ONLY, "Huffman only"});
    cases.push_back({6, Z_RLE, "run lengths"});
    for (const Case& c : cases) {
        Bytes coded = zlib_deflate(plain, c.level, c.strategy);
        std::string label = std::string(c.what) + " " + std::to_string(c.level);
        bool trickle = c.level % 3 == 0 || c.strategy != Z_DEFAULT_STRATEGY;
        expect_all(coded, false, "", &plain, label, trickle);
        Bytes followed = ct::concat({coded, ct::random_bytes(300, 14)});
        expect_all(followed, false, "", &plain, label + " and more bytes", c.level == 6);
        for (std::size_t k = 0; k < 16; ++k) {
            Bytes cut(coded.begin(),
                      coded.begin() + static_cast<std::ptrdiff_t>(coded.size() * k / 16));
            Outcome o = decode(codecs::inflate_engines()[0], cut, false, Feed::Whole, 65536);
            EXPECT_EQ(o.failure, TRUNCATED) << label << " cut at " << k << "/16";
            expect_same(cut, false, label + " cut at " + std::to_string(k) + "/16",
                        k % 4 == 1 && trickle ? Feed::Trickle : Feed::Whole);
        }
    }
    Bytes none;
    expect_all(zlib_deflate(none, 6, Z_DEFAULT_STRATEGY), false, "", &none, "empty stream");
    expect_all(none, false, TRUNCATED, nullptr, "no bytes at all");
}

// Every Deflate member of the shared fixtures' ZIP archives (made by many tools), damaged
// ones included, through both engines.
TEST(Inflate, EnginesAgreeOnFixtureMembers) {
    th::TempDir dir;
    fs::path fixtures = th::fixture("");
    ASSERT_TRUE(th::peer({"python3", "-c", R"(
import glob, os, struct, sys, zipfile
n = 0
for path in sorted(glob.glob(os.path.join(sys.argv[1], '**', '*.zip'), recursive=True)):
    try:
        z = zipfile.ZipFile(path)
        infos = z.infolist()
    except Exception:
        continue
    raw = open(path, 'rb').read()
    for i in infos:
        if i.compress_type != 8 or i.flag_bits & 1:
            continue
        at = i.header_offset
        if raw[at:at + 4] != b'PK\x03\x04':
            continue
        start = at + 30 + sum(struct.unpack('<HH', raw[at + 26:at + 30]))
        data = raw[start:start + i.compress_size]
        open('%04d-%08x.deflate' % (n, i.CRC), 'wb').write(data)
        n += 1
print(n)
)",
                          fixtures.string()},
                         dir.path()));
    std::size_t members = 0, decoded = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        Bytes coded = ct::read_bytes(entry.path());
        std::string file = entry.path().filename().string();
        expect_same(coded, false, file, Feed::Trickle);
        ++members;
        Outcome o = decode(codecs::inflate_engines()[0], coded, false, Feed::Whole, 65536);
        if (o.failure.empty()) {
            ++decoded;
            EXPECT_EQ(codecs::crc32(o.out), std::stoul(file.substr(5, 8), nullptr, 16)) << file;
        }
    }
    EXPECT_GT(members, 40u);
    EXPECT_GT(decoded, 40u);
}

// Deflate streams written bit by bit (least significant first, Huffman codes most
// significant first).
class Bits {
  public:
    Bits& put(std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bit((v >> i) & 1);
        return *this;
    }
    Bits& huff(std::uint32_t code, int n) {
        for (int i = n - 1; i >= 0; --i) bit((code >> i) & 1);
        return *this;
    }
    // A literal/length symbol of the fixed code.
    Bits& fixed(unsigned sym) {
        if (sym < 144) return huff(0x30 + sym, 8);
        if (sym < 256) return huff(0x190 + sym - 144, 9);
        if (sym < 280) return huff(sym - 256, 7);
        return huff(0xC0 + sym - 280, 8);
    }
    Bytes done(std::size_t padding = 8) {
        if (n_) out_.push_back(acc_);
        out_.insert(out_.end(), padding, 0);
        return out_;
    }

  private:
    void bit(std::uint32_t b) {
        acc_ = static_cast<std::uint8_t>(acc_ | b << n_);
        if (++n_ == 8) {
            out_.push_back(acc_);
            acc_ = 0;
            n_ = 0;
        }
    }
    Bytes out_;
    std::uint8_t acc_ = 0;
    int n_ = 0;
};

Bits fixed_block(bool final = true) {
    Bits b;
    b.put(final, 1).put(1, 2);
    return b;
}

// A gzip member around zlib's deflate output, its header fields chosen by `flags`.
Bytes gzip_member(const Bytes& plain, std::uint8_t flags) {
    Bytes g = {0x1f, 0x8b, 8, flags, 1, 2, 3, 4, 0, 3};
    if (flags & 4) g.insert(g.end(), {5, 0, 'A', 'B', 2, 0, 'x'});
    if (flags & 8) g.insert(g.end(), {'n', 'a', 'm', 'e', 0});
    if (flags & 16) g.insert(g.end(), {'c', 0});
    if (flags & 2) ct::put(g, codecs::crc32(g) & 0xFFFF, 2);
    g = ct::concat({g, zlib_deflate(plain, 6, Z_DEFAULT_STRATEGY)});
    ct::put(g, codecs::crc32(plain), 4);
    ct::put(g, static_cast<std::uint32_t>(plain.size()), 4);
    return g;
}

// One table of damaged streams; both engines must fail each in the class zlib gives it.
TEST(Inflate, DamagedStreamsFailAlikeInBothEngines) {
    const std::string header = "data: invalid deflate data: bad block header or code table";
    const std::string code = "data: invalid deflate data: bad code";
    const std::string far = "data: invalid deflate data: distance too far back";
    Bytes plain = ct::text_bytes(70000, 21);
    Bytes good = zlib_deflate(plain, 6, Z_DEFAULT_STRATEGY);
    Bytes member = gzip_member(plain, 2 | 4 | 8 | 16);
    auto changed = [](Bytes b, std::size_t at, std::uint8_t value) {
        b.at(at) = value;
        return b;
    };
    auto head = [](const Bytes& b, std::size_t n) {
        return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    };
    Bits hlit, oversubscribed, no_end;
    hlit.put(1, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4);  // 287 literal/length codes
    oversubscribed.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(15, 4);
    for (int i = 0; i < 19; ++i) oversubscribed.put(1, 3);  // nineteen codes of one bit
    // Code-length codes for 0 and 1 only, then literals 'a' and 'b' but no end-of-block code.
    no_end.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(14, 4);
    for (int i = 0; i < 18; ++i) no_end.put(i == 3 || i == 17 ? 1 : 0, 3);
    for (int i = 0; i < 258; ++i) no_end.put(i == 'a' || i == 'b' || i == 257 ? 1 : 0, 1);
    no_end.put(0, 1);

    struct Case {
        const char* what;
        Bytes coded;
        bool gzip;
        std::string want;
    };
    const Case cases[] = {
        {"cut in the middle", head(good, good.size() / 2), false, TRUNCATED},
        {"no final block", fixed_block(false).fixed(256).done(0), false, TRUNCATED},
        {"block type 3", Bits().put(1, 1).put(3, 2).done(), false, header},
        {"stored lengths that do not match",
         {1, 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0},
         false,
         header},
        {"287 literal/length codes", hlit.done(), false, header},
        {"over-subscribed code lengths", oversubscribed.done(), false, header},
        {"no end-of-block code", no_end.done(), false, header},
        {"literal/length code 286", fixed_block().fixed('a').fixed(286).done(), false, code},
        {"distance code 30", fixed_block().fixed('a').fixed(257).huff(30, 5).done(), false, code},
        {"distance before the start", fixed_block().fixed(257).huff(0, 5).done(), false, far},
        {"distance past the output",
         fixed_block().fixed('a').fixed(257).huff(1, 5).fixed(256).done(), false, far},
        {"gzip: every header field", member, true, ""},
        {"gzip: two members", ct::concat({member, gzip_member(plain, 0)}), true, ""},
        {"gzip: nothing", {}, true, TRUNCATED},
        {"gzip: cut in the header", head(member, 12), true, TRUNCATED},
        {"gzip: cut in the trailer", head(member, member.size() - 3), true, TRUNCATED},
        {"gzip: bad magic", changed(member, 1, 0x8c), true,
         "checksum: gzip data: incorrect header check"},
        {"gzip: method 7", changed(member, 2, 7), true,
         "data: invalid gzip data: unknown compression method"},
        {"gzip: reserved flag", changed(member, 3, 0x20 | 2 | 4 | 8 | 16), true,
         "data: invalid gzip data: unknown header flags set"},
        {"gzip: header check", changed(member, 4, 9), true,
         "data: invalid gzip data: header crc mismatch"},
        {"gzip: data check", changed(member, member.size() - 8, member[member.size() - 8] ^ 1),
         true, "checksum: gzip data: incorrect data check"},
        {"gzip: length check", changed(member, member.size() - 1, 1), true,
         "checksum: gzip data: incorrect length check"},
        {"gzip: one byte after the member", ct::concat({member, {0x1f}}), true, TRUNCATED},
        {"gzip: two bytes after the member", ct::concat({member, {'x', 'y'}}), true,
         "checksum: gzip data: incorrect header check"},
        {"gzip: damaged block", changed(member, 26, 0x07), true,
         "data: invalid gzip data: bad block header or code table"},
    };
    for (const Case& c : cases) {
        Bytes twice = ct::concat({plain, plain});
        const Bytes* want_out = std::string(c.what) == "gzip: two members" ? &twice : &plain;
        expect_all(c.coded, c.gzip, c.want, want_out, c.what);
    }
}

// The one difference: ISA-L decodes with an incomplete literal/length code (which no encoder
// writes), where zlib refuses it. The check of the container (ZIP and 7z CRCs, gzip's trailer)
// still catches damage that decodes this way.
TEST(Inflate, OnlyIsalAcceptsAnIncompleteCode) {
    Bits b;
    b.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(14, 4);
    // Code-length codes: 0 -> "0", 1 -> "10", 2 -> "11", in the order of the format.
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int sym : order) b.put(sym == 0 ? 1 : sym <= 2 ? 2 : 0, 3);
    // 'a' and the one distance code of one bit, end-of-block of two: half a code is unused.
    for (int i = 0; i < 258; ++i) {
        int len = i == 'a' || i == 257 ? 1 : i == 256 ? 2 : 0;
        b.huff(len == 0 ? 0 : len == 1 ? 2 : 3, len == 0 ? 1 : 2);
    }
    b.huff(0, 1).huff(0, 1).huff(2, 2);  // "aa", end of block
    Bytes coded = b.done();
    for (InflateEngine e : codecs::inflate_engines()) {
        Outcome o = decode(e, coded, false, Feed::Whole, 4096);
        if (e == InflateEngine::Isal) {
            EXPECT_EQ(o.failure, "");
            EXPECT_TRUE(o.out == Bytes({'a', 'a'}));
        } else {
            EXPECT_EQ(o.failure, "data: invalid deflate data: bad block header or code table");
        }
    }
}

// The bytes that follow a gzip member are the next member's, however the input is cut.
TEST(Inflate, GzipMembersFromPeersAtEveryPieceSize) {
    th::TempDir dir;
    Bytes plain = sample();
    ct::write_bytes(dir / "in", plain);
    ASSERT_TRUE(th::peer(
        {"sh", "-c", "gzip -c in > out && pigz -1 -c in >> out && gzip -9 -N -c in >> out"},
        dir.path()));
    Bytes coded = ct::read_bytes(dir / "out");
    Bytes thrice = ct::concat({plain, plain, plain});
    expect_all(coded, true, "", &thrice, "three members");
}

}  // namespace
