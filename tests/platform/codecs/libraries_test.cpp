// The library decoders against data made by independent encoders (python3's modules and the
// gzip, bzip2, xz and zstd tools), including damage and memory limits.
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "codec_support.hpp"
#include "codecs/methods.hpp"
#include "harness.hpp"
#include "io/stream.hpp"

namespace {

using codecs::ErrorKind;
using ct::Bytes;

// 320 KiB in three runs: 200 KiB of text, 50 KiB of random bytes and 70 KiB of text, so an encoder
// meets data it can hardly shrink between two compressible stretches. The tests below lean on the
// total of 327680 bytes, which lies above the 64 KiB zstd limit in MemoryLimits.
Bytes sample() {
    return ct::concat({ct::text_bytes(200 * 1024, 1), ct::random_bytes(50 * 1024, 2),
                       ct::text_bytes(70 * 1024, 3)});
}

using Factory = std::function<codecs::Result<codecs::StreamPtr>(codecs::Input)>;

// One row of the peer table. The command makes the coded file and the factory opens a decoder on
// it, so a new format needs a new row and no new test code.
struct PeerCase {
    // Also becomes the name of the generated test, so it must stay unique after its punctuation
    // and spaces are turned into underscores.
    const char* name;
    const char* command;  // turns "in" into "out" in the test folder
    int copies;           // how many times the input is in the output
    bool checked;         // the format carries a check, so a flipped byte must fail
    Factory decode;
};

// The table is a local static, built on first use, because test registration and
// UpstreamErrorsPassThrough both read it. Rows with two copies append a second stream made with
// other settings, so a decoder has to start afresh at the join. One xz row passes a limit of 0,
// which must let the data through.
const std::vector<PeerCase>& peer_cases() {
    static const std::vector<PeerCase> cases = {
        {"zlib raw deflate (python)",
         "python3 -c \"import zlib; c = zlib.compressobj(9, zlib.DEFLATED, -15); "
         "d = open('in','rb').read(); open('out','wb').write(c.compress(d) + c.flush())\"",
         1, false, [](codecs::Input in) { return codecs::inflate(std::move(in)); }},
        {"gzip, two members", "gzip -c in > out && gzip -1 -c in >> out", 2, true,
         [](codecs::Input in) { return codecs::gunzip(std::move(in)); }},
        {"bzip2, two streams", "bzip2 -c in > out && bzip2 -1 -c in >> out", 2, true,
         [](codecs::Input in) { return codecs::bunzip2(std::move(in)); }},
        {"bz2 (python)",
         "python3 -c \"import bz2; open('out','wb').write(bz2.compress(open('in','rb').read()))\"",
         1, true, [](codecs::Input in) { return codecs::bunzip2(std::move(in)); }},
        {"xz, two streams", "xz -T1 -c in > out && xz -T1 -C sha256 -e -c in >> out", 2, true,
         [](codecs::Input in) { return codecs::unxz(std::move(in), 64 << 20); }},
        {"xz (python)",
         "python3 -c \"import lzma; "
         "open('out','wb').write(lzma.compress(open('in','rb').read()))\"",
         1, true, [](codecs::Input in) { return codecs::unxz(std::move(in), 0); }},
        {"lzma alone (xz tool)", "xz -T1 --format=lzma -c in > out", 1, false,
         [](codecs::Input in) { return codecs::unlzma(std::move(in), 64 << 20); }},
        {"zstd, two frames", "zstd -q -c in > out && zstd -q -19 -c < in >> out", 2, true,
         [](codecs::Input in) { return codecs::unzstd(std::move(in), 64 << 20); }},
    };
    return cases;
}

class Peers : public ::testing::TestWithParam<PeerCase> {};

// Runs one row of the table through three stages: the intact data at two read sizes, two
// truncations, and one flipped bit where the format can notice it.
TEST_P(Peers, DecodeWholeTruncatedAndDamaged) {
    const PeerCase& c = GetParam();
    th::TempDir dir;
    Bytes input = sample();
    ct::write_bytes(dir / "in", input);
    ASSERT_TRUE(th::peer({"sh", "-c", c.command}, dir.path()));
    Bytes coded = ct::read_bytes(dir / "out");
    Bytes expected;
    // With two copies the decoder must deliver 655360 bytes, so one that stops quietly after the
    // first stream fails the comparison.
    for (int i = 0; i < c.copies; i++) expected.insert(expected.end(), input.begin(), input.end());

    // Small and odd read sizes go through the same states as large ones.
    for (std::size_t piece : {std::size_t{256 * 1024}, std::size_t{4093}}) {
        // A stream is used up by draining it, so each read size gets a new decoder over the same
        // coded bytes.
        auto out = ct::drain(c.decode(codecs::memory(coded)), piece);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(*out == expected) << "piece " << piece;
    }

    // Cut in the first stream and just before the end: never a silent success.
    for (std::size_t cut : {coded.size() / 3, coded.size() - 1}) {
        // The second cut drops a single byte. In gzip, for example, that is the last byte of the
        // length field, so all the content has been decoded by then and the missing end must still
        // be reported.
        Bytes part(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut));
        auto out = ct::drain(c.decode(codecs::memory(part)));
        ASSERT_FALSE(out) << "cut at " << cut << " of " << coded.size();
        // Which of the two kinds appears depends on where the format notices the cut. An Io or
        // MemoryLimit error would blame the wrong cause.
        EXPECT_TRUE(out.error().kind == ErrorKind::Data || out.error().kind == ErrorKind::Checksum)
            << out.error().text;
    }

    if (c.checked) {
        Bytes bad = coded;
        // Flips one bit, a quarter of the way in, on a copy of the coded bytes.
        bad[bad.size() / 4] ^= 0x10;
        auto out = ct::drain(c.decode(codecs::memory(bad)));
        // The two checks tell failures apart: this one trips if the flip went unnoticed and did no
        // harm to the output, while the next trips on any success, wrong output included.
        EXPECT_FALSE(out && *out == expected);
        EXPECT_FALSE(out) << "a flipped byte decoded without an error";
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "gzip, two members"
// becomes "gzip__two_members". The cast to unsigned char matters because isalnum is undefined for
// negative char values.
INSTANTIATE_TEST_SUITE_P(Codecs, Peers, ::testing::ValuesIn(peer_cases()), [](const auto& info) {
    std::string n;
    for (char ch : std::string(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
});

// One gzip member only, when asked: the bytes after it are left alone.
TEST(Codecs, GzipFirstMemberOnly) {
    th::TempDir dir;
    Bytes input = ct::text_bytes(5000, 4);
    ct::write_bytes(dir / "in", input);
    ASSERT_TRUE(th::peer({"sh", "-c", "gzip -c in > out && gzip -c in >> out"}, dir.path()));
    Bytes coded = ct::read_bytes(dir / "out");
    // With false as the second argument the result is 5000 bytes, although a second valid member
    // follows directly.
    auto one = ct::drain(codecs::gunzip(codecs::memory(coded), false));
    ASSERT_TRUE(one) << one.error().text;
    EXPECT_TRUE(*one == input);
    // Leaving the argument out reads on through the members: the same bytes now give 10000.
    auto both = ct::drain(codecs::gunzip(codecs::memory(coded)));
    ASSERT_TRUE(both) << both.error().text;
    EXPECT_EQ(both->size(), 2 * input.size());
}

// Upstream failures come through as Io errors with their errno, whatever the decoder.
class FailingSource final : public io::Source {
  public:
    explicit FailingSource(Bytes data) : data_(std::move(data)) {}
    // Serves the first half of the data and fails from there on. A read that crosses the middle is
    // shortened: with 1001 bytes the half is 500, so a read at 400 for 1000 bytes returns 100, and
    // the next one, at 500, gets EIO. The test on the offset must come first, or the subtraction
    // below it could wrap around.
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (offset >= data_.size() / 2) return io::fail_errno(EIO);
        std::size_t n = std::min<std::size_t>(buf.size(), data_.size() / 2 - offset);
        std::memcpy(buf.data(), data_.data() + offset, n);
        return n;
    }
    // Reports the full size, not the readable half, so the range looks valid and the decoder meets
    // a failed read instead of an early end.
    std::uint64_t size() const override { return data_.size(); }

  private:
    Bytes data_;
};

TEST(Codecs, UpstreamErrorsPassThrough) {
    th::TempDir dir;
    ct::write_bytes(dir / "in", sample());
    for (const PeerCase& c : peer_cases()) {
        // Each command overwrites "out", so one folder and one input serve all the rows.
        ASSERT_TRUE(th::peer({"sh", "-c", c.command}, dir.path()));
        FailingSource src(ct::read_bytes(dir / "out"));
        auto out = ct::drain(c.decode(codecs::source_range(src, 0, src.size(), 1000)));
        ASSERT_FALSE(out) << c.name;
        // The failure also cuts the coded data short. A decoder that took it for the end of input
        // would report Data here, which would hide a disk error behind a message about damage.
        EXPECT_EQ(out.error().kind, ErrorKind::Io) << c.name << ": " << out.error().text;
        EXPECT_EQ(out.error().code, EIO) << c.name;
    }
}

// A limit below what the data declare is refused before any output, naming the need.
TEST(Codecs, MemoryLimits) {
    th::TempDir dir;
    Bytes input = sample();
    ct::write_bytes(dir / "in", input);
    struct Case {
        const char* command;
        // Used just for the comparison at the end of the test. The decoder gets its limit from the
        // lambda, which repeats the number, so the two must be changed together.
        std::uint64_t limit;
        std::uint64_t needed;  // 0: only more than the limit
        Factory decode;
    };
    // The zstd rows can name the exact need: 327680 bytes of content against a limit of 65536, and
    // a window of 2^25 bytes, which is 32 MiB, against 1 MiB. The second reads from a pipe, where
    // the size is unknown in advance and the long window is declared instead. The xz rows ask for
    // a 32 MiB dictionary under an 8 MiB limit.
    std::vector<Case> cases = {
        {"xz -T1 --lzma2=dict=32MiB -c in > out", 8 << 20, 0,
         [](codecs::Input in) { return codecs::unxz(std::move(in), 8 << 20); }},
        {"xz -T1 --format=lzma --lzma1=dict=32MiB -c in > out", 8 << 20, 0,
         [](codecs::Input in) { return codecs::unlzma(std::move(in), 8 << 20); }},
        // From a file zstd records the content size and uses it as the window.
        {"zstd -q -c in > out", 64 * 1024, input.size(),
         [](codecs::Input in) { return codecs::unzstd(std::move(in), 64 * 1024); }},
        {"zstd -q --long=25 -c < in > out", 1 << 20, 32 << 20,
         [](codecs::Input in) { return codecs::unzstd(std::move(in), 1 << 20); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(th::peer({"sh", "-c", c.command}, dir.path()));
        auto s = c.decode(codecs::owned_memory(ct::read_bytes(dir / "out")));
        // Opening must succeed here; the refusal is expected from the first read. ZIP's LZMA
        // differs, as lzma_zip refuses while it is being opened.
        ASSERT_TRUE(s) << s.error().text;
        Bytes buf(1024);
        auto n = (*s)->read(buf);
        ASSERT_FALSE(n) << c.command;
        EXPECT_EQ(n.error().kind, ErrorKind::MemoryLimit) << c.command << ": " << n.error().text;
        if (c.needed) {
            EXPECT_EQ(n.error().needed, c.needed) << c.command;
        } else {
            EXPECT_GT(n.error().needed, c.limit) << c.command;
        }
    }
}

// Our deflate encoder's output, inflated by python's zlib (and by our inflater).
TEST(Codecs, DeflateEncoderReadByPython) {
    th::TempDir dir;
    Bytes input = sample();
    for (int level : {0, 1, 6, 9}) {
        auto coded = ct::drain(codecs::deflate(codecs::memory(input), level), 1000);
        ASSERT_TRUE(coded) << coded.error().text;
        if (level > 0) {
            // The bound is 245760 bytes. About 51200 of them go to the random part, so the text
            // must shrink from 276480 to roughly 194000. Level 0 is exempt because it stores
            // without compressing.
            EXPECT_LT(coded->size(), input.size() * 3 / 4) << "level " << level;
        }
        ct::write_bytes(dir / "out", *coded);
        // The -15 tells zlib to expect raw deflate with a 32 KiB window, without the zlib header
        // and checksum.
        ASSERT_TRUE(th::peer({"python3", "-c",
                              "import zlib; open('back','wb').write("
                              "zlib.decompress(open('out','rb').read(), -15))"},
                             dir.path()));
        EXPECT_TRUE(ct::read_bytes(dir / "back") == input) << "level " << level;
        auto back = ct::drain(codecs::inflate(codecs::memory(*coded)));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(*back == input);
    }
    // Empty input must still give a complete deflate stream, since the inflater rejects zero bytes
    // as truncated.
    auto empty = ct::drain(codecs::deflate(codecs::owned_memory(Bytes{}), 6));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(ct::drain(codecs::inflate(codecs::memory(*empty))).value().empty());
    // Levels end at 9, and 10 is refused when the encoder is created, before anything is read.
    EXPECT_FALSE(codecs::deflate(codecs::memory(input), 10));
}

// ZIP members from python's zipfile and 7-Zip, decoded by method.
TEST(Codecs, ZipMembersFromPeers) {
    th::TempDir dir;
    Bytes input = sample();
    ct::write_bytes(dir / "in", input);
    struct Case {
        const char* command;  // makes "a.zip" holding "in"
        std::uint16_t method;
        // Expected state of bit 1 (value 2) of the member's flags, which for LZMA says that an end
        // marker closes the data.
        bool end_marker;
    };
    const Case cases[] = {
        {"python3 -c \"import zipfile as z; z.ZipFile('a.zip','w',z.ZIP_DEFLATED).write('in')\"", 8,
         false},
        {"python3 -c \"import zipfile as z; z.ZipFile('a.zip','w',z.ZIP_BZIP2).write('in')\"", 12,
         false},
        {"python3 -c \"import zipfile as z; z.ZipFile('a.zip','w',z.ZIP_LZMA).write('in')\"", 14,
         true},
        {"7zz a -bd -tzip -mm=LZMA a.zip in", 14, true},
        {"7zz a -bd -tzip -mm=LZMA:eos=off a.zip in", 14, false},
        {"7z a -bd -tzip -mm=LZMA:d=20 a.zip in", 14, true},
        {"7zz a -bd -tzip -mm=BZip2 a.zip in", 12, false},
        {"7zz a -bd -tzip -mm=XZ a.zip in", 95, false},
    };
    for (const Case& c : cases) {
        // 7-Zip's "a" command updates an existing archive, so a leftover from the previous row
        // could mix into this one. Removing a file that does not exist is no error, which covers
        // the first round.
        std::filesystem::remove(dir / "a.zip");
        ASSERT_TRUE(th::peer({"sh", "-c", c.command}, dir.path()));
        auto members = ct::zip_members(dir / "a.zip");
        ASSERT_EQ(members.size(), 1u);
        const ct::Member& m = members[0];
        // Confirms that the tool used the requested method, and below it the requested marker
        // setting. Otherwise the switch could pass on a different decoder than the row is meant to
        // cover.
        ASSERT_EQ(m.method, c.method) << c.command;
        ASSERT_EQ((m.flags & 2) != 0, c.end_marker) << c.command;
        codecs::Result<codecs::StreamPtr> s;
        auto raw = codecs::memory(m.data);
        switch (m.method) {
            case 8:
                s = codecs::inflate(std::move(raw));
                break;
            case 12:
                s = codecs::bunzip2(std::move(raw));
                break;
            case 14:
                // The stream itself does not hold its length, so the size and the marker flag come
                // from the archive's own record of the member.
                s = codecs::lzma_zip(std::move(raw), {m.usize, (m.flags & 2) != 0, 64 << 20});
                break;
            // Method 95, xz, is the one value in the table that the cases above leave over.
            default:
                s = codecs::unxz(std::move(raw), 64 << 20);
                break;
        }
        auto out = ct::drain(std::move(s), 10000);
        ASSERT_TRUE(out) << c.command << ": " << out.error().text;
        EXPECT_TRUE(*out == input) << c.command;
        EXPECT_EQ(codecs::crc32(*out), m.crc) << c.command;
    }
}

TEST(Codecs, ZipLzmaHeaderAndSizes) {
    th::TempDir dir;
    Bytes input = sample();
    ct::write_bytes(dir / "in", input);
    ASSERT_TRUE(
        th::peer({"7zz", "a", "-bd", "-tzip", "-mm=LZMA:eos=off", "a.zip", "in"}, dir.path()));
    // Made without an end marker, so the sizes passed in below decide where decoding stops.
    Bytes data = ct::zip_members(dir / "a.zip").at(0).data;

    auto h = codecs::parse_lzma_zip_header(data);
    ASSERT_TRUE(h) << h.error().text;
    // The three values are packed as (pb * 5 + lp) * 9 + lc: (2 * 5 + 0) * 9 + 3 = 93.
    EXPECT_EQ(h->properties, 93);  // lc=3 lp=0 pb=2
    EXPECT_GE(h->dictionary, 4096u);

    // A dictionary above the limit is refused after reading the 9 header bytes only.
    Bytes big = data;
    // Bytes 5 to 8 hold the dictionary size, lowest byte first, so this sets the top byte: 0x40 <<
    // 24 is 1 GiB. The lower three bytes keep their values, which is why the expected need is read
    // back from the header.
    big[8] = 0x40;  // 1 GiB and more
    ct::Counting counted(codecs::memory(big));
    auto s = codecs::lzma_zip(counted, {input.size(), false, 256 << 20});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::MemoryLimit);
    EXPECT_EQ(s.error().needed, ct::le(big, 5, 4));
    EXPECT_EQ(counted.count, codecs::LZMA_ZIP_HEADER_SIZE);

    // Without an end marker the declared size ends the data; a size that does not match the
    // data either way is damage, not success.
    auto exact = ct::drain(codecs::lzma_zip(codecs::memory(data), {input.size(), false, 0}));
    ASSERT_TRUE(exact) << exact.error().text;
    EXPECT_TRUE(*exact == input);
    // The sizes are far too small, one byte short (327679) and ten bytes too long (327690), so
    // both directions and a near miss are covered.
    for (std::uint64_t size : {std::uint64_t{1000}, input.size() - 1, input.size() + 10}) {
        auto out = ct::drain(codecs::lzma_zip(codecs::memory(data), {size, false, 0}));
        ASSERT_FALSE(out) << size;
        EXPECT_EQ(out.error().kind, ErrorKind::Data) << size;
    }

    Bytes bad = data;
    // The size field normally holds 5. Another value means a header layout the decoder does not
    // know, hence Unsupported and not Data.
    bad[2] = 4;  // properties size
    auto u = codecs::lzma_zip(codecs::memory(bad), {input.size(), false, 0});
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, ErrorKind::Unsupported);
    // Five bytes end inside the 9-byte header, so opening already has to fail.
    EXPECT_FALSE(codecs::lzma_zip(codecs::owned_memory(Bytes(data.begin(), data.begin() + 5)),
                                  {input.size(), false, 0}));
}

TEST(Codecs, Adapters) {
    Bytes data = ct::random_bytes(100000, 7);
    struct Case {
        std::uint64_t declared;
        bool ok;
    };
    // A stream one byte longer than declared is as wrong as one that is a byte short; both end in
    // a Data error.
    for (Case c : {Case{100000, true}, Case{99999, false}, Case{100001, false}}) {
        auto out = ct::drain(*codecs::exact_size(codecs::memory(data), c.declared), 333);
        EXPECT_EQ(out.has_value(), c.ok) << c.declared;
        if (out) {
            EXPECT_TRUE(*out == data);
        } else {
            EXPECT_EQ(out.error().kind, ErrorKind::Data);
        }
    }
    auto head = ct::drain(*codecs::take(codecs::memory(data), 500));
    ASSERT_TRUE(head);
    EXPECT_TRUE(std::equal(head->begin(), head->end(), data.begin()));
    // Needed beside the comparison above, which would also accept a shorter prefix, even an empty
    // one.
    EXPECT_EQ(head->size(), 500u);

    th::TempDir dir;
    ct::write_bytes(dir / "f", data);
    auto file = io::FileSource::open(dir / "f");
    ASSERT_TRUE(file);
    auto mid = ct::drain(*codecs::source_range(**file, 10, 5000, 64));
    ASSERT_TRUE(mid);
    EXPECT_TRUE(std::equal(mid->begin(), mid->end(), data.begin() + 10));
    EXPECT_EQ(mid->size(), 5000u);
    // The range would end at 101000, 1000 bytes past the end of the file, so draining it must fail
    // instead of returning the shorter part.
    auto past = ct::drain(*codecs::source_range(**file, 99000, 2000));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, ErrorKind::Data);

    codecs::ByteInput bi(codecs::memory(data), 77);
    std::uint64_t sum = 0, want = 0;
    // A negative value ends the loop, so zero bytes in the data do not. It does not tell the end
    // of input from a failure, which is why error() is checked afterwards.
    for (int b; (b = bi.get()) >= 0;) sum += static_cast<unsigned>(b);
    for (auto b : data) want += b;
    EXPECT_EQ(sum, want);
    EXPECT_EQ(bi.consumed(), data.size());
    EXPECT_FALSE(bi.error());

    const char* check = "123456789";
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits. The length is given
    // as 9 to leave out the terminating zero.
    EXPECT_EQ(codecs::crc32({reinterpret_cast<const std::uint8_t*>(check), 9}), 0xCBF43926u);
    codecs::Crc32 crc;
    crc.update(std::span(data).first(1234));
    crc.update(std::span(data).subspan(1234));
    EXPECT_EQ(crc.value(), codecs::crc32(data));
}

// The folding paths handle blocks of up to 256 bytes and a tail: every split of lengths, start
// offsets and running values must agree with zlib's table-driven CRC, and so must pieces of
// odd sizes chained one into the next.
TEST(Crc32, AgreesWithZlibAtEveryLengthOffsetAndStart) {
    std::vector<std::uint8_t> data(300000);
    std::uint32_t seed = 12345;
    // A linear congruential generator, wrapping modulo 2^32. The bytes come from bits 23 to 30
    // because the low bits of such a generator repeat after short periods.
    for (auto& b : data) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 23);
    auto zlib = [](std::span<const std::uint8_t> d, std::uint32_t start) {
        return static_cast<std::uint32_t>(::crc32_z(start, d.data(), d.size()));
    };
    for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u})
        for (std::size_t offset : {0, 1, 7, 15})
            for (std::size_t len = 0; len <= 1100; ++len) {
                // Lengths run from 0 to 1100, enough for four 256-byte blocks and a 76-byte tail.
                // Length 0 must hand the start value back unchanged.
                const auto piece = std::span(data).subspan(offset, len);
                ASSERT_EQ(codecs::crc32(piece, start), zlib(piece, start))
                    << "length " << len << " offset " << offset << " start " << start;
            }
    for (std::size_t len : {4095u, 65536u, 262147u, 299990u}) {
        // Starts at offset 3, so the longest piece ends at 299993, still inside the 300000 bytes.
        const auto piece = std::span(data).subspan(3, len);
        EXPECT_EQ(codecs::crc32(piece), zlib(piece, 0)) << "length " << len;
    }
    codecs::Crc32 pieces;
    // Step sizes run 1, 4, 13, 40, 121 and so on, and stay between 1 and 9973, so the loop
    // advances each time. The position moves by the old step before the next is computed, which
    // keeps the pieces adjacent, and the last is clipped to what is left.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 9973 + 1)
        pieces.update(std::span(data).subspan(at, std::min(step, data.size() - at)));
    EXPECT_EQ(pieces.value(), zlib(data, 0));
}

}  // namespace
