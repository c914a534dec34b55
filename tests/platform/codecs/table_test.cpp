// The method table: its rows decode the members that peers write, and the memory a method's
// properties ask for is read where the formats put it.
#include "codecs/table.hpp"
#include "codec_support.hpp"
#include "harness.hpp"

namespace {

using ct::Bytes;
namespace fs = std::filesystem;

TEST(MethodTable, RowsDecodeWhatPeersWrite) {
    th::TempDir dir;
    // The text part gives each coder something to shrink and the 9000 random bytes give it data it
    // can't, so both kinds pass through one member of 122880 + 9000 = 131880 bytes.
    const Bytes input = ct::concat({ct::text_bytes(120 * 1024, 5), ct::random_bytes(9000, 6)});
    ct::write_bytes(dir / "in", input);
    struct Case {
        const char* option;
        std::uint16_t method;
        const char* name;
    };
    for (const Case& c : {Case{"-mm=Deflate", 8, "Deflate"}, Case{"-mm=Deflate64", 9, "Deflate64"},
                          Case{"-mm=BZip2", 12, "BZip2"}, Case{"-mm=LZMA", 14, "LZMA"},
                          Case{"-mm=PPMd", 98, "PPMd"}, Case{"-mm=Copy", 0, "Stored"}}) {
        SCOPED_TRACE(c.option);
        const fs::path zip = dir / (std::string(c.name) + ".zip");
        ASSERT_TRUE(
            th::peer({"7zz", "a", "-bd", "-tzip", c.option, zip.string(), "in"}, dir.path()));
        const ct::Member m = ct::zip_members(zip).at(0);
        // Checks that the archive really holds the method under test. Otherwise the lookup below
        // would pick another row and the round trip would prove nothing about this one.
        ASSERT_EQ(m.method, c.method);
        const codecs::Method* row = codecs::zip_method(m.method);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, c.name);
        ASSERT_NE(row->decoder, nullptr);
        // A zip LZMA member says in flag bit 1 (mask 2) whether its stream finishes with an end
        // marker. The unpacked size is passed as well, for streams that have none.
        auto out = ct::drain(row->decoder(codecs::memory(m.data),
                                          {.size = m.usize, .end_marker = (m.flags & 2) != 0}));
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(*out == input);
    }
    // A method without a row gives a null pointer, so a caller must test the result before using
    // the row.
    for (std::uint16_t unknown : {1, 6, 10, 99, 0xFFFF})
        EXPECT_EQ(codecs::zip_method(unknown), nullptr) << unknown;
}

TEST(MethodTable, ZipLzmaMemoryIsTheHeadersDictionary) {
    const codecs::Method& lzma = *codecs::zip_method(14);
    ASSERT_EQ(lzma.header, 9u);
    struct Row {
        const char* what;
        Bytes header;
        std::uint64_t need;
    };
    // Two version bytes, the property length as a little-endian 5, the 0x5D property byte, then
    // the dictionary size in four little-endian bytes: 00 00 80 00 is 0x00800000, or 8388608
    // bytes.
    const Bytes eight_mib = {0x09, 0x04, 0x05, 0x00, 0x5D, 0x00, 0x00, 0x80, 0x00};
    const std::vector<Row> rows = {
        {"8 MiB", eight_mib, 8u << 20},
        {"too short to say", Bytes(eight_mib.begin(), eight_mib.end() - 1), 0},
        {"empty", {}, 0},
        {"data after the header", ct::concat({eight_mib, {0xAA, 0xBB}}), 8u << 20},
        {"largest", {0x09, 0x04, 0x05, 0x00, 0x5D, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
    };
    // A header one byte short or empty needs 0, not a value from a partial field. Bytes after the
    // ninth change nothing, which lets callers pass a whole member. The largest size must come
    // back as 0xFFFFFFFF, without wrapping.
    for (const Row& r : rows) EXPECT_EQ(lzma.memory(r.header), r.need) << r.what;
}

TEST(MethodTable, ZipLzmaMemberWrittenByPython) {
    th::TempDir dir;
    ASSERT_TRUE(th::peer(
        {
            "python3",
            "-c",
            "import zipfile\n"
            "with zipfile.ZipFile('l.zip','w',zipfile.ZIP_LZMA) as z:\n"
            "    z.writestr('a.txt', 'hello ' * 1000)\n",
        },
        dir.path()));
    // The member's data starts with the 9-byte header, so it goes to the memory function as it is,
    // compressed bytes included.
    const ct::Member m = ct::zip_members(dir / "l.zip").at(0);
    ASSERT_EQ(m.method, 14);
    // Python writes the LZMA defaults of preset 6: an 8 MiB dictionary.
    EXPECT_EQ(codecs::zip_method(14)->memory(m.data), 8u << 20);
}

}  // namespace
