/*
 * Tests finding a 7z archive behind a Windows program, and reading and writing such an archive as
 * if it began at position 0. The fixture has the 7-Zip tool pack one small file, and the tests
 * join the result to a program image built in memory, with or without a marker between them. The
 * offset found for such a file is then used to open a shifted view, whose bytes must equal the
 * original archive. The last test does the reverse and writes behind a prefix that must stay as it
 * is.
 */
#include "quorvel/sfx.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "quorvel/format.hpp"
#include "quorvel/volumes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using quorvel::Format;
using quorvel::Whence;
namespace sfx = quorvel::sfx;
namespace volumes = quorvel::volumes;

// Writes the low bytes of the value in little-endian order over existing ones: 0x14C with width 2
// becomes 4C 01. The string must already reach to the end of the field.
void put(std::string& s, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A small PE32 (or PE32+) image of 0x400 bytes: headers up to 0x200, two sections of 0x100 raw
// bytes each, and one section without raw data far away (which must not count).
std::string pe_image(bool plus = false, std::uint16_t optional_size = 0) {
    std::string s(0x400, '\0');
    const std::size_t e = 0x80;
    s[0] = 'M';
    s[1] = 'Z';
    put(s, 0x3C, e, 4);
    // The string literal suffix keeps the two zero bytes. A plain literal would end at the first
    // of them, and the replacement would shorten the image by two and shift what follows.
    s.replace(e, 4, "PE\0\0"s);
    put(s, e + 4, plus ? 0x8664 : 0x14C, 2);
    put(s, e + 6, 3, 2);
    if (optional_size == 0) optional_size = plus ? 0xF0 : 0xE0;
    put(s, e + 20, optional_size, 2);
    put(s, e + 24, plus ? 0x20B : 0x10B, 2);
    put(s, e + 84, 0x200, 4);
    // The section table follows the optional header: 0x80 + 24 + 0xE0 is 0x178, and three entries
    // of 40 bytes end at 0x1F0, inside the headers. An optional header of 0x1000 bytes moves the
    // table to 4248, so the image has to grow.
    const std::size_t table = e + 24 + optional_size;
    if (table + 3 * 40 > s.size()) s.resize(table + 3 * 40 + 0x100, '\0');
    // Pairs of raw size and file position. The program ends where the furthest raw data ends,
    // 0x300 + 0x100 = 0x400; counting the empty third section would move that end to 0x100000.
    const std::uint32_t sections[3][2] = {{0x100, 0x200}, {0x100, 0x300}, {0, 0x100000}};
    for (int i = 0; i < 3; ++i) {
        put(s, table + 40 * i + 16, sections[i][0], 4);
        put(s, table + 40 * i + 20, sections[i][1], 4);
    }
    return s;
}

// The count, stored at byte 12, is the number of bytes between the marker and the archive.
std::string marker(std::uint32_t count) {
    std::string m(sfx::MARKER);
    m += std::string(4, '\0');
    put(m, 12, count, 4);
    return m;
}

class Sfx : public ::testing::Test {
  protected:
    void SetUp() override {
        // Falls back to the older command name where 7zz is not installed.
        const std::string seven = th::have("7zz") ? "7zz" : "7z";
        th::write_file(dir / "in" / "member.txt", "inside the self-extractor\n");
        ASSERT_TRUE(
            th::peer({seven, "a", "-bd", (dir / "payload.7z").string(), "member.txt"}, dir / "in"));
        archive = th::read_file(dir / "payload.7z");
    }
    th::TempDir dir;
    std::string archive;
};

TEST_F(Sfx, PayloadOffsets) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::uint64_t> want;
    };
    const std::string pe = pe_image();
    // The enlarged optional header is what pushes the table out of reach.
    std::string far_table = pe_image(false, 0x1000);  // section table beyond 4096 bytes
    std::string no_pe = pe;
    no_pe[0x80] = 'X';
    std::string no_sections = pe;
    // Position 0x86 is the section count, 6 bytes behind the PE signature at 0x80.
    put(no_sections, 0x86, 0, 2);
    std::string far_header = pe;
    put(far_header, 0x3C, 5000, 4);
    // The offsets add up from the image's 0x400 bytes: the marker takes 16, giving 0x410, and 100
    // counted bytes more give 0x474. In the overlay row the count points 100 bytes into the
    // archive, where no signature stands, and the position right behind the marker is not tried
    // instead.
    const Case cases[] = {
        {"direct.exe", pe + archive, 0x400},
        {"marker.exe", pe + marker(0) + archive, 0x410},
        {"count.exe", pe + marker(100) + std::string(100, 'j') + archive, 0x474},
        {"plus.exe", pe_image(true) + marker(0) + archive, 0x410},
        {"overlay.exe", pe + marker(100) + archive, std::nullopt},  // no 7z where the count says
        {"plain.exe", pe + std::string(64, 'o'), std::nullopt},
        {"bare.exe", pe, std::nullopt},
        {"far-table.exe", far_table + std::string(0x1000, 'p') + archive, std::nullopt},
        {"no-pe.exe", no_pe + archive, std::nullopt},
        {"no-sections.exe", no_sections + archive, std::nullopt},
        {"far-header.exe", far_header + archive, std::nullopt},
        {"tiny.exe", "MZ" + std::string(40, '\0'), std::nullopt},
        {"one.exe", "M", std::nullopt},
    };
    for (const Case& c : cases) {
        th::write_file(dir / c.name, c.bytes);
        EXPECT_EQ(sfx::payload_offset(dir / c.name), c.want) << c.name;
        auto f = Format::try_sniff(dir / c.name);
        // Not recognising a file is a successful result that holds no format, so the outer result
        // must be good in the refused rows too.
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->has_value(), c.want.has_value()) << c.name;
        if (c.want) {
            EXPECT_EQ(**f, Format::SevenZ) << c.name;
        }
    }
    // A program holding "ustar" at 257 is still not a tar.
    std::string ustar = pe;
    ustar.replace(257, 5, "ustar");
    th::write_file(dir / "ustar.exe", ustar);
    auto f = Format::try_sniff(dir / "ustar.exe");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->has_value());
}

TEST_F(Sfx, SplitSelfExtractorIsFoundThroughItsSet) {
    th::write_file(dir / "whole.exe", pe_image() + marker(0) + archive);
    // The first piece holds 700 bytes but the archive starts at 1040, which is byte 340 of the
    // second piece. The offset can thus be confirmed only by reading across the pieces.
    ASSERT_TRUE(th::peer(
        {"split", "-b", "700", "-d", "-a", "3", "--numeric-suffixes=1", "whole.exe", "setup.exe."},
        dir.path()));
    EXPECT_EQ(sfx::payload_offset(dir / "setup.exe.001"), 0x410u);
    // Starting from a later piece must lead to the same result, although that piece does not begin
    // with the program.
    auto f = Format::try_sniff(dir / "setup.exe.002");
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, Format::SevenZ);
}

TEST_F(Sfx, ShiftedSeesTheEmbeddedArchive) {
    th::write_file(dir / "s.exe", pe_image() + marker(100) + std::string(100, 'j') + archive);
    auto off = sfx::payload_offset(dir / "s.exe");
    ASSERT_TRUE(off);
    auto file = volumes::open(dir / "s.exe");
    ASSERT_TRUE(file);
    // The view takes ownership of the opened file, so the local result must not be used after the
    // move.
    quorvel::Shifted s(std::make_unique<quorvel::ArchiveFile>(std::move(*file)), *off);
    ASSERT_EQ(s.size(), archive.size());
    std::string got(archive.size(), '\0');
    ASSERT_TRUE(
        s.read_exact_at(0, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
    // Comparing to true keeps a failure from printing two binary archives.
    EXPECT_EQ(got == archive, true);
    // The peer reads what the shifted view shows.
    th::write_file(dir / "seen.7z", got);
    const std::string seven = th::have("7zz") ? "7zz" : "7z";
    ASSERT_TRUE(th::peer({seven, "t", "-bd", (dir / "seen.7z").string()}));

    std::vector<std::uint8_t> buf(6);
    ASSERT_EQ(s.seek(Whence::End, -6).value(), archive.size() - 6);
    ASSERT_EQ(s.read(buf).value(), 6u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), archive.substr(archive.size() - 6));
    ASSERT_EQ(s.seek(Whence::Start, 0).value(), 0u);
    ASSERT_EQ(s.read(buf).value(), 6u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "7z\xBC\xAF\x27\x1C"s);
    // The position is 6 after the last read, so these three seeks would each land at -1. The file
    // does have bytes there, those of the program, but the view must not reach them. A failed seek
    // leaves the position at 6, on which the next round depends.
    for (auto [from, n] : {std::pair{Whence::Current, std::int64_t{-7}},
                           std::pair{Whence::End, -static_cast<std::int64_t>(archive.size()) - 1},
                           std::pair{Whence::Start, std::int64_t{-1}}}) {
        auto r = s.seek(from, n);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "seek before the start of the archive");
        EXPECT_EQ(s.position(), 6u);
    }
}

TEST_F(Sfx, ShiftedSinkWritesBehindTheOffset) {
    auto sink = io::FileSink::open(dir / "out.bin", O_CREAT | O_TRUNC);
    ASSERT_TRUE(sink);
    auto bytes = [](std::string_view t) {
        return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    ASSERT_TRUE((*sink)->write(bytes("PROGRAM-")));
    // The sink is handed over, and its first 8 bytes, the length of "PROGRAM-", become out of
    // reach for positions that count from 0.
    auto shifted = quorvel::ShiftedSink::open(std::move(*sink), 8);
    ASSERT_TRUE(shifted);
    auto& s = **shifted;
    EXPECT_EQ(s.position(), 0u);
    ASSERT_TRUE(s.write(bytes("........archive")));
    EXPECT_EQ(s.position(), 15u);
    // The header is completed at position 0, which is just behind the program.
    ASSERT_TRUE(s.seek(0));
    // Six bytes replace six of the eight dots; the other two remain in the expected content.
    ASSERT_TRUE(s.write(bytes("HEADER")));
    EXPECT_EQ(s.position(), 6u);
    ASSERT_TRUE(s.finish());
    // Destroys the sink before the file is read back.
    shifted->reset();
    EXPECT_EQ(th::read_file(dir / "out.bin"), "PROGRAM-HEADER..archive");
}

}  // namespace
