/*
 * Checks how a file's format is recognised from its bytes, from its name where the bytes do not
 * settle it, and from a whole set of numbered parts. Fixtures go into a temporary folder, pass
 * through sniff() and are compared as text by describe(), so a mismatch prints format names.
 * Hand-built byte strings pin offsets and limits, while files made by outside tools confirm that
 * real archives agree. Blank and empty archives are checked through the blank functions as well as
 * by sniffing.
 */
#include "quorvel/format.hpp"

#include <zlib.h>
#include <array>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "quorvel/blank.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/volumes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using quorvel::CreateKind;
using quorvel::Format;
using Kind = std::optional<CreateKind>;
using Found = std::optional<Format>;

std::string describe(const Found& f) {
    return f ? std::string(f->name()) : "none";
}

// An error fails the running test and then reads as nothing recognised, so a case that expects
// none cannot pass by way of an error.
Found sniff(const fs::path& path) {
    auto r = Format::try_sniff(path);
    if (!r) {
        ADD_FAILURE() << path << ": " << r.error().fmt_in(true);
        return std::nullopt;
    }
    return *r;
}

// A file of `size` zero bytes with `text` written at `at`.
std::string at_offset(std::size_t size, std::size_t at, std::string_view text) {
    // at must not exceed size, or replace throws. Text that runs past the end lengthens the
    // string; here the rows fit exactly, as with 32769 + 5 = 32774.
    std::string s(size, '\0');
    s.replace(at, text.size(), text);
    return s;
}

// The empty 7z archive: signature, version 0.4, the start-header CRC and 20 zero bytes.
const std::string EMPTY_7Z = "7z\xBC\xAF\x27\x1C\x00\x04\x8D\x9B\xD5\x0F"s + std::string(20, '\0');

TEST(Format, SignaturesFromByteFixtures) {
    th::TempDir dir;
    struct Case {
        std::string bytes;
        Found want;
    };
    // The s suffix keeps embedded zero bytes. Without it "MSCF\0\0\0\1" would shrink to its first
    // four bytes and turn into the accepted row above it.
    const Case cases[] = {
        {"\x1F\x8B\x08\x00"s, Format::GZip},
        {"\x28\xB5\x2F\xFD"s, Format::Zstandard},
        {"\x28\xB5\x2F\xFE"s, std::nullopt},
        {"7z\xBC\xAF\x27\x1C"s, Format::SevenZ},
        {"7z\xBC\xAF\x27"s, std::nullopt},  // the sixth byte counts as zero
        {"BZh"s, std::nullopt},             // fewer than four bytes
        {"BZh9"s, Format::BZip2},
        {"MSCF"s, Format::Cab},  // the unread bytes count as zero
        {"MSCF\0\0\0\1"s, std::nullopt},
        {"MSWIM"s, Format::Wim},
        {"MSWIM\0\0\1"s, std::nullopt},
        {"PK\3\4"s, Format::Zip},
        {"PK\5\6"s + std::string(18, '\0'), Format::Zip},
        {"PK\7\x08"s, Format::Zip},
        {"PK\1\2"s, std::nullopt},
        {"Rar!\x1A\x07\x00"s, Format::Rar},
        {"Rar!\x1A\x07\x01\x00"s, Format::Rar},
        {"Rar!\x1A\x08"s, std::nullopt},
        {"\xFD\x37\x7A\x58\x5A"s, Format::Xz},
        {"\xFD\x37\x7A\x58\x5A\x01"s, std::nullopt},
        {"ab"s, std::nullopt},
        {"plain text"s, std::nullopt},
        {EMPTY_7Z, Format::SevenZ},
        {at_offset(512, 257, "ustar"), Format::Tar},
        {at_offset(512, 258, "ustar"), std::nullopt},
        {at_offset(261, 257, "usta"), std::nullopt},  // ends early
        {at_offset(32774, 32769, "CD001"), Format::DiscImage},
        {at_offset(32774, 32768,
                   "\xFF"
                   "BEA01"),
         Format::DiscImage},  // type byte not examined
        {at_offset(32774, 32769, "NSR02"), Format::DiscImage},
        {at_offset(40000, 32769, "NSR03"), Format::DiscImage},
        {at_offset(32774, 32769, "CD002"), std::nullopt},
        {at_offset(32773, 32769, "CD00"), std::nullopt},
        // A Windows program without a 7z payload is nothing we read, ustar or not.
        {"MZ"s + at_offset(600, 255, "ustar"), std::nullopt},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The .bin ending gives no hint about the format, so the bytes alone decide. The number is
        // the row's position, counted from zero.
        const fs::path p = dir / ("case" + std::to_string(i++) + ".bin");
        th::write_file(p, c.bytes);
        EXPECT_EQ(describe(sniff(p)), describe(c.want)) << p.filename();
    }
}

// LZMA needs both a .lzma ending with a stem before it, in either letter case, and a plausible
// 13-byte header. The rows that are refused each break one of these; short.lzma is a single byte
// short.
TEST(Format, LzmaByNameAndHeader) {
    th::TempDir dir;
    // Properties 5D, an 8 MiB dictionary, no size given.
    const std::string header = "\x5D\x00\x00\x80\x00"s + std::string(8, '\xFF') + "data";
    struct Case {
        const char* name;
        std::string bytes;
        bool want;
    };
    // Overwrites one field of a valid header and keeps its length. Offset 0 holds the properties,
    // 1 the four-byte dictionary size and 5 the eight-byte data size, both lowest byte first.
    auto with = [&](std::size_t at, std::string_view b) {
        std::string s = header;
        s.replace(at, b.size(), b);
        return s;
    };
    // Properties stop at 224 because 9 * 5 * 5 = 225 combinations exist. Dictionary bytes 00 00 30
    // 00 read as 0x300000 = 2^21 + 2^20, a power of two plus its half, which is accepted; 0x500000
    // = 2^22 + 2^20 has no such form.
    const Case cases[] = {
        {"notes.LZMA", header, true},
        {"notes.lzma", header, true},
        {"notes.lzma2", header, false},
        {".lzma", header, false},
        {"noteslzma", header, false},
        {"short.lzma", header.substr(0, 12), false},
        {"props.lzma", with(0, "\xE1"), false},  // 225
        {"props224.lzma", with(0, "\xE0"), true},
        {"zero-dict.lzma", with(1, "\0\0\0\0"s), true},
        {"three.lzma", with(1, "\0\0\x30\0"s), true},                    // 3 * 2^20
        {"five.lzma", with(1, "\0\0\x50\0"s), false},                    // 5 * 2^20
        {"sized.lzma", with(5, "\xFF\xFF\xFF\xFF\xFF\xFF\0\0"s), true},  // 2^48 - 1
        {"huge.lzma", with(5, "\0\0\0\0\0\0\1\0"s), false},              // 2^48
    };
    for (const Case& c : cases) {
        const fs::path p = dir / c.name;
        th::write_file(p, c.bytes);
        auto src = io::FileSource::open(p);
        ASSERT_TRUE(src);
        EXPECT_EQ(quorvel::format::looks_like_lzma(p, **src), c.want) << c.name;
        EXPECT_EQ(describe(sniff(p)), c.want ? "LZMA" : "none") << c.name;
    }
}

// With no bytes to read, the name ending decides. The kind keeps the tar layer while the format
// names the outer one: data.tar.gz is TarGz to blank_kind and GZip to sniffing.
TEST(Format, BlankArchivesByName) {
    th::TempDir dir;
    struct Case {
        const char* name;
        Kind kind;
        Found format;
    };
    const Case cases[] = {
        {"data.tar.gz", CreateKind::TarGz, Format::GZip},
        {"DATA.TGZ", CreateKind::TarGz, Format::GZip},
        {"a.tar.bz2", CreateKind::TarBz2, Format::BZip2},
        {"a.tbz", CreateKind::TarBz2, Format::BZip2},
        {"a.tbz2", CreateKind::TarBz2, Format::BZip2},
        {"a.tar.xz", CreateKind::TarXz, Format::Xz},
        {"a.txz", CreateKind::TarXz, Format::Xz},
        {"a.tar.zst", CreateKind::TarZst, Format::Zstandard},
        {"a.tzst", CreateKind::TarZst, Format::Zstandard},
        {"a.tar", CreateKind::Tar, Format::Tar},
        {"a.zip", CreateKind::Zip, Format::Zip},
        {"a.zipx", CreateKind::Zip, Format::Zip},
        {"a.jar", CreateKind::Zip, Format::Zip},
        {"data.7z", CreateKind::SevenZ, Format::SevenZ},
        {".zip", CreateKind::Zip, Format::Zip},
        {"a.gz", std::nullopt, std::nullopt},
        {"other.txt", std::nullopt, std::nullopt},
        {"data.001", std::nullopt, std::nullopt},
        {"data.zip.001", std::nullopt, std::nullopt},  // a numbered part is never blank
    };
    // The files stay after the loop: a.zip becomes a link target below, and data.tar.gz is used
    // again at the end.
    for (const Case& c : cases) {
        th::write_file(dir / c.name, "");
        EXPECT_EQ(quorvel::blank::blank_kind(dir / c.name), c.kind) << c.name;
        EXPECT_EQ(describe(sniff(dir / c.name)), describe(c.format)) << c.name;
    }
    // Only a zero-byte regular file is blank; links are followed.
    th::write_file(dir / "full.zip", "x");
    fs::create_directory(dir / "folder.zip");
    // The link ends in .7z and its target in .zip, so the SevenZ result below shows that the
    // ending comes from the given path and the size from the target.
    fs::create_symlink(dir / "a.zip", dir / "link.7z");
    fs::create_symlink(dir / "gone", dir / "dangling.zip");
    EXPECT_EQ(quorvel::blank::blank_kind(dir / "full.zip"), std::nullopt);
    EXPECT_EQ(quorvel::blank::blank_kind(dir / "folder.zip"), std::nullopt);
    EXPECT_EQ(quorvel::blank::blank_kind(dir / "missing.zip"), std::nullopt);
    EXPECT_EQ(quorvel::blank::blank_kind(dir / "dangling.zip"), std::nullopt);
    EXPECT_EQ(quorvel::blank::blank_kind(dir / "link.7z"), Kind(CreateKind::SevenZ));
    EXPECT_EQ(quorvel::blank::empty_kind(dir / "data.tar.gz"), Kind(CreateKind::TarGz));
}

// Here the content decides, not the name. A file from the peer program confirms the constant, then
// copies with one thing changed show which bytes matter.
TEST(Format, EmptySevenZipArchive) {
    const std::string seven = th::have("7zz") ? "7zz" : "7z";
    th::TempDir dir;
    fs::create_directory(dir / "nothing");
    // Nothing to add: the peer writes its 32-byte empty archive.
    ASSERT_TRUE(
        th::peer({seven, "a", "-bd", (dir / "peer.7z").string(), "-x!*", "."}, dir / "nothing"));
    const std::string peer = th::read_file(dir / "peer.7z");
    ASSERT_EQ(peer.size(), 32u);
    // Bytes 6 and 7 hold the format version, which may differ between writers, so the two
    // comparisons step over them.
    EXPECT_EQ(peer.substr(0, 6), EMPTY_7Z.substr(0, 6));
    EXPECT_EQ(peer.substr(8), EMPTY_7Z.substr(8));
    EXPECT_EQ(quorvel::blank::empty_kind(dir / "peer.7z"), Kind(CreateKind::SevenZ));

    auto check = [&](const std::string& bytes, const char* name) {
        th::write_file(dir / name, bytes);
        return quorvel::blank::empty_kind(dir / name);
    };
    EXPECT_EQ(check(EMPTY_7Z, "x.bin"), Kind(CreateKind::SevenZ));  // any name
    std::string version = EMPTY_7Z;
    // The CRC covers bytes 12 to 31, so the version can change without a new checksum.
    version[6] = '\x09';
    version[7] = '\x09';
    EXPECT_EQ(check(version, "v.7z"), Kind(CreateKind::SevenZ));
    // Every single flipped bit of the CRC makes it not blank.
    for (int bit = 0; bit < 32; ++bit) {
        std::string b = EMPTY_7Z;
        // Bit 13, for example, lies in byte 8 + 13 / 8 = 9 and is flipped by 1 << 5.
        b[8 + bit / 8] = static_cast<char>(b[8 + bit / 8] ^ (1 << (bit % 8)));
        EXPECT_EQ(check(b, "crc.7z"), std::nullopt) << "bit " << bit;
    }
    // A next header, even with a matching CRC, is not empty.
    std::string header = EMPTY_7Z;
    // Byte 20 is the lowest byte of the next header's size, so this claims a header of one byte.
    // The CRC is then recomputed so that the size, not a bad checksum, rules the file out.
    header[20] = 1;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(header.data()) + 12, 20));
    // The CRC is stored lowest byte first: 0x12345678 would become 78 56 34 12.
    for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<char>(crc >> (8 * i));
    EXPECT_EQ(check(header, "next.7z"), std::nullopt);
    EXPECT_EQ(check(EMPTY_7Z + "x", "long.7z"), std::nullopt);
    EXPECT_EQ(check(EMPTY_7Z.substr(0, 31), "short.7z"), std::nullopt);
    std::string sig = EMPTY_7Z;
    sig[0] = '8';
    EXPECT_EQ(check(sig, "sig.7z"), std::nullopt);
}

TEST(Format, RealFilesMadeByPeers) {
    const std::string seven = th::have("7zz") ? "7zz" : "7z";
    const std::string mkudffs = th::have("mkudffs") ? "mkudffs" : "/usr/sbin/mkudffs";
    th::TempDir dir;
    const fs::path d = dir.path();
    th::write_file(d / "f.txt", "hello, peers\n" + std::string(5000, 'x'));
    th::write_file(d / "tree" / "f.txt", "in a tree\n");
    fs::copy_file(d / "f.txt", d / "g.txt");
    th::write_file(d / "disc.udf", "");
    // The command below passes no size, so the file itself must already have one: 1 << 20 bytes,
    // or 1 MiB.
    fs::resize_file(d / "disc.udf", 1 << 20);

    struct Case {
        std::vector<std::string> command;
        const char* output;
        Format want;
    };
    // The compressors run with -k because later rows still read f.txt; gzip, bzip2 and xz would
    // otherwise delete it.
    const Case cases[] = {
        {{"zip", "-q", "x.zip", "f.txt"}, "x.zip", Format::Zip},
        {{"gzip", "-k", "f.txt"}, "f.txt.gz", Format::GZip},
        {{"bzip2", "-k", "f.txt"}, "f.txt.bz2", Format::BZip2},
        {{"xz", "-k", "f.txt"}, "f.txt.xz", Format::Xz},
        {{"xz", "-k", "--format=lzma", "f.txt"}, "f.txt.lzma", Format::Lzma},
        {{"zstd", "-q", "-k", "f.txt"}, "f.txt.zst", Format::Zstandard},
        {{seven, "a", "-bd", "x.7z", "f.txt"}, "x.7z", Format::SevenZ},
        {{"bsdtar", "--format=ustar", "-cf", "u.tar", "f.txt"}, "u.tar", Format::Tar},
        {{"tar", "--format=gnu", "-cf", "g.tar", "f.txt"}, "g.tar", Format::Tar},
        {{"tar", "-czf", "t.tar.gz", "f.txt"}, "t.tar.gz", Format::GZip},
        {{"gcab", "-c", "x.cab", "f.txt"}, "x.cab", Format::Cab},
        {{"wimlib-imagex", "capture", "tree", "x.wim"}, "x.wim", Format::Wim},
        {{"xorriso", "-as", "mkisofs", "-quiet", "-o", "x.iso", "f.txt"},
         "x.iso",
         Format::DiscImage},
        {{mkudffs, "--media-type=hd", "disc.udf"}, "disc.udf", Format::DiscImage},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(th::peer(c.command, d)) << c.command[0];
        EXPECT_EQ(describe(sniff(d / c.output)), describe(c.want)) << c.output;
    }
    // The raw LZMA stream under another name is not recognised.
    fs::copy_file(d / "f.txt.lzma", d / "f.txt.lzma2");
    EXPECT_EQ(describe(sniff(d / "f.txt.lzma2")), "none");

    // A numbered part is recognised by its whole set, even with tiny parts.
    ASSERT_TRUE(th::peer(
        {"split", "-b", "3", "-d", "-a", "3", "--numeric-suffixes=1", "x.zip", "s.zip."}, d));
    // Three bytes cannot hold the four-byte ZIP signature, so the answer for part 002 has to come
    // from the parts joined in order.
    EXPECT_EQ(describe(sniff(d / "s.zip.002")), "ZIP");
    // Parts after 003 remain, so the set has a hole rather than an earlier end, and the error must
    // name the absent part.
    fs::remove(d / "s.zip.003");
    auto gap = Format::try_sniff(d / "s.zip.001");
    ASSERT_FALSE(gap);
    ASSERT_TRUE(gap.error().is<quorvel::Error::MissingVolume>()) << gap.error().fmt_in(true);
    EXPECT_EQ(gap.error().get<quorvel::Error::MissingVolume>()->path, d / "s.zip.003");
    // An empty part on its own is merely unrecognised, while a path that does not exist is an
    // error.
    th::write_file(d / "e.001", "");
    EXPECT_EQ(describe(sniff(d / "e.001")), "none");
    EXPECT_FALSE(Format::try_sniff(d / "absent.zip"));
}

TEST(Format, LabelsAndNames) {
    // The language is shared by the whole process and must be put back. The checks before the
    // restore are EXPECT, since a failing ASSERT would leave the test with the language still
    // changed.
    const std::uint8_t saved = quorvel::i18n::LANG.load();
    const std::pair<CreateKind, const char*> labels[] = {
        {CreateKind::SevenZ, "7z"},    {CreateKind::SevenZSfx, "7z self-extracting (.exe)"},
        {CreateKind::Zip, "ZIP"},      {CreateKind::Tar, "TAR"},
        {CreateKind::TarGz, "tar.gz"}, {CreateKind::TarBz2, "tar.bz2"},
        {CreateKind::TarXz, "tar.xz"}, {CreateKind::TarZst, "tar.zst"},
        {CreateKind::GZip, "GZip"},    {CreateKind::BZip2, "BZip2"},
        {CreateKind::Xz, "XZ"},        {CreateKind::Zstandard, "Zstandard"},
    };
    quorvel::i18n::LANG.store(2);
    for (auto [kind, label] : labels) {
        EXPECT_EQ(kind.label(), label);
        // Ties single_stream() to the order of the enum: GZip and the kinds after it hold one
        // stream, those before it are containers. A new kind has to be placed on the matching
        // side.
        EXPECT_EQ(kind.single_stream(), kind >= CreateKind::GZip) << label;
    }
    quorvel::i18n::LANG.store(1);
    EXPECT_EQ(CreateKind(CreateKind::SevenZSfx).label(), "7z 自解压 (.exe)");
    EXPECT_EQ(CreateKind(CreateKind::TarGz).label(), "tar.gz");
    quorvel::i18n::LANG.store(saved);

    const std::pair<Format, const char*> names[] = {
        {Format::Zip, "ZIP"},
        {Format::SevenZ, "7z"},
        {Format::Tar, "TAR"},
        {Format::GZip, "GZip"},
        {Format::BZip2, "BZip2"},
        {Format::Xz, "XZ"},
        {Format::Zstandard, "Zstandard"},
        {Format::Rar, "RAR"},
        {Format::DiscImage, "ISO"},
        {Format::Cab, "CAB"},
        {Format::Wim, "WIM"},
        {Format::Lzma, "LZMA"},
    };
    for (auto [format, name] : names) {
        EXPECT_EQ(format.name(), name);
        // The same dependence on order: Rar and the formats after it can be read but not created.
        EXPECT_EQ(format.read_only(), format >= Format::Rar) << name;
    }
}

}  // namespace
