// The cabinet layout read by our own code, the overlay of other names over it, and libmspack
// reading through that overlay.
#include <gtest/gtest.h>

#include "cab/cabinet.hpp"
#include "cab/layout.hpp"
#include "cabinets.hpp"
#include "data.hpp"
#include "sources.hpp"

namespace {

// The reader lives only for this call, so each call starts with an empty buffer at the beginning
// of the source.
io::Result<cab::Layout> layout_of(io::Source& source) {
    io::Reader reader(source, 64);  // a small buffer: strings cross its refills
    return cab::read_layout(reader);
}

// The file's data as the library hands them over, or the failure's text.
std::string read_all(cab::Cabinet& cabinet, std::size_t index) {
    // EXPECT is used rather than ASSERT, because ASSERT returns from a void function only and this
    // one returns a string. On a failure the text gathered so far still goes back to the caller.
    std::string out;
    auto decoded = cabinet.decode(index, [&](std::span<const std::uint8_t> piece) {
        // Pieces arrive in file order, so appending them rebuilds the file; returning true asks
        // for the next one.
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    EXPECT_TRUE(decoded) << decoded.error().text;
    if (decoded) {
        EXPECT_EQ(*decoded, cab::Decoded::Whole);
    }
    return out;
}

TEST(CabLayout, FindsEveryNameBehindReservesAndChainFields) {
    th::CabOptions options;
    options.folders = 2;
    options.previous = "prev.cab";
    options.next = "next.cab";
    options.reserve = true;
    options.header_reserve = 300;
    options.folder_reserve = 7;
    const std::string bytes = th::cabinet(
        {{"a.txt", "alpha"}, {"dir\\b.txt", "bravo", 1, 0xa0}, {"a.txt", "again"}}, options);
    th::TestSource source(bytes, 5);
    auto layout = layout_of(source);
    ASSERT_TRUE(layout) << layout.error().text;
    EXPECT_EQ(layout->flags, cab::PREVIOUS_CABINET | cab::NEXT_CABINET | cab::RESERVE_PRESENT);
    EXPECT_EQ(layout->folder_types, (std::vector<std::uint16_t>{0, 0}));
    ASSERT_EQ(layout->files.size(), 3u);
    EXPECT_EQ(layout->files[1].attributes, 0xa0);
    // An offset must point at the first byte of the name within the whole cabinet, since patches
    // are later laid at that place. The terminating zero is compared too: "a.txt" takes 5 + 1 = 6
    // bytes.
    for (const cab::RawFile& f : layout->files)
        EXPECT_EQ(bytes.substr(f.offset, f.name.size() + 1), f.name + '\0');
    EXPECT_EQ(layout->files[1].name, "dir\\b.txt");
}

TEST(CabLayout, RefusesWhatIsNoCabinet) {
    const std::string good = th::cabinet({{std::string(255, 'n'), "x"}});
    // The lengths 255 and 256 sit on either side of the longest name accepted. "MS" ends inside
    // the four-byte signature and so is no cabinet at all, while 30 bytes hold the signature but
    // cut the 36-byte fixed header, which counts as an unexpected end.
    const struct {
        std::string bytes;
        std::string_view error;  // empty: read
    } cases[] = {
        {good, ""},
        {th::cabinet({{std::string(256, 'n'), "x"}}), cab::STRING_TOO_LONG},
        {"MSCX" + good.substr(4), cab::NOT_A_CABINET},
        {"MS", cab::NOT_A_CABINET},
        {good.substr(0, 30), cab::UNEXPECTED_END},
        {good.substr(0, 100), cab::UNEXPECTED_END},  // inside the name
    };
    for (const auto& c : cases) {
        th::TestSource source(c.bytes);
        auto layout = layout_of(source);
        if (c.error.empty()) {
            ASSERT_TRUE(layout) << layout.error().text;
            EXPECT_EQ(layout->files.at(0).name.size(), 255u);
        } else {
            ASSERT_FALSE(layout);
            EXPECT_EQ(layout.error().text, c.error);
        }
    }
}

TEST(CabOverlay, EveryWindowShowsThePatchedBytes) {
    const std::string bytes = th::noise(200, 1);
    // The patches are out of order on purpose. "abc" covers 10 to 12 and "de" follows at 13
    // without a gap, so one window can cross both; "!!" covers 198 and 199, the last two bytes.
    const std::vector<cab::Patch> patches = {{150, "WXYZ"}, {10, "abc"}, {13, "de"}, {198, "!!"}};
    std::string expected = bytes;
    // Each patch replaces as many bytes as it brings, so the length stays 200 and the later
    // offsets still hold.
    for (const cab::Patch& p : patches) expected.replace(p.offset, p.bytes.size(), p.bytes);
    th::TestSource inner(bytes);
    cab::Overlay overlay(inner, patches);
    for (std::size_t start = 0; start < bytes.size(); ++start)
        for (std::size_t len : {1, 2, 3, 5, 17, 200}) {
            std::vector<std::uint8_t> buf(len);
            auto n = overlay.read_at(start, buf);
            ASSERT_TRUE(n);
            // Only the bytes reported as read are compared, because windows near the end run past
            // it: from 199, a length of 17 has one byte left.
            ASSERT_EQ(std::string(buf.begin(), buf.begin() + *n), expected.substr(start, *n))
                << start << "+" << len;
        }
}

TEST(CabOverlay, SeeksFromEveryBase) {
    th::TestSource inner(std::string(100, 'x'));
    cab::Overlay overlay(inner, {});
    cab::Renamed cursor(overlay);
    // The source has 100 bytes: 40 - 15 gives 25, and 100 + 10 gives 110, where a read yields zero
    // bytes rather than an error.
    EXPECT_EQ(cursor.seek(cab::Whence::Start, 40).value(), 40u);
    EXPECT_EQ(cursor.seek(cab::Whence::Current, -15).value(), 25u);
    EXPECT_EQ(cursor.seek(cab::Whence::End, 10).value(), 110u);  // beyond the end is allowed
    std::uint8_t b = 0;
    EXPECT_EQ(cursor.read({&b, 1}).value(), 0u);
    // Each case lands below zero: -1 from the start, 100 - 101 = -1 from the end, and the lowest
    // 64-bit value from 110, which has no positive counterpart to negate it into.
    for (auto [from, offset] : {std::pair{cab::Whence::Start, -1L},
                                {cab::Whence::End, -101L},
                                {cab::Whence::Current, INT64_MIN}}) {
        auto moved = cursor.seek(from, offset);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().text, cab::SEEK_BEFORE_START);
        EXPECT_EQ(cursor.position(), 110u);  // nothing changed
    }
    cursor.seek(cab::Whence::Start, 0).value();
    EXPECT_FALSE(cursor.seek(cab::Whence::Current, -1));
}

// The library sees the names of the overlay and decodes each file by the name it saw; a file
// whose taker stopped it leaves the cabinet usable.
TEST(CabCabinet, DecodesFilesByTheirPatchedNames) {
    const std::string big = th::text(700 * 1024, 2);
    const std::string bytes =
        th::cabinet({{"a.inf", "first"}, {"big.txt", big}, {"a.inf", "second"}});
    th::TestSource inner(bytes, 1000);
    auto layout = layout_of(inner);
    ASSERT_TRUE(layout);
    std::vector<cab::Patch> patches;
    // Each name is replaced by its index padded with zeros to the same length, as a patch cannot
    // move the bytes after it: "a.inf" becomes "00000", "big.txt" becomes "0000001". The two files
    // called "a.inf" thus become distinct. A single digit serves for up to ten files.
    for (std::size_t i = 0; i < layout->files.size(); ++i)
        patches.push_back({layout->files[i].offset,
                           std::string(layout->files[i].name.size() - 1, '0') + char('0' + i)});
    cab::Overlay overlay(inner, patches);
    auto cabinet = cab::Cabinet::open(overlay);
    ASSERT_TRUE(cabinet) << cabinet.error().text;
    ASSERT_EQ(cabinet->files().size(), 3u);
    EXPECT_EQ(cabinet->files()[0].name, "00000");
    EXPECT_EQ(cabinet->files()[2].name, "00002");
    EXPECT_EQ(cabinet->files()[1].size, big.size());
    EXPECT_EQ(cabinet->files()[0].year, 2020);
    EXPECT_EQ(cabinet->files()[0].second, 10);
    ASSERT_EQ(cabinet->folders().size(), 1u);
    // The original name is gone from the library's view, so files are found by their patched names
    // only.
    EXPECT_EQ(cabinet->find("a.inf"), std::nullopt);

    const auto data_of = [&](std::string_view name) {
        return read_all(*cabinet, cabinet->find(name).value());
    };
    // All three files share one folder, so the last is decoded first and the earlier ones after
    // it, which makes the library go back in the data.
    EXPECT_EQ(data_of("00002"), "second");
    {
        // A taker that stops after the first piece stops the decoding; the next file decodes.
        std::size_t pieces = 0;
        // The taker accepts piece 1 (1 < 2) and refuses piece 2, so a count of 2 shows that no
        // third call was made. A refusal is a successful result, not an error.
        auto half = cabinet->decode(1, [&](std::span<const std::uint8_t>) { return ++pieces < 2; });
        ASSERT_TRUE(half);
        EXPECT_EQ(*half, cab::Decoded::Refused);
        EXPECT_EQ(pieces, 2u);
    }
    EXPECT_EQ(data_of("0000001"), big);
    EXPECT_EQ(data_of("00000"), "first");
    // Valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_FALSE(cabinet->decode(3, [](std::span<const std::uint8_t>) { return true; }));
}

TEST(CabCabinet, ReportsTheSourcesOwnFailure) {
    const std::string bytes = th::cabinet({{"big.bin", th::noise(400 * 1024, 3)}});
    th::TestSource inner(bytes);
    cab::Overlay overlay(inner, {});
    auto cabinet = cab::Cabinet::open(overlay);
    ASSERT_TRUE(cabinet);
    // Set only after opening, so that the headers read well and the failure strikes during
    // decoding. The cabinet still reads through the overlay from this source then, so both must
    // outlive it.
    inner.fail_at = 200 * 1024;
    std::uint64_t got = 0;
    auto decoded = cabinet->decode(0, [&](std::span<const std::uint8_t> piece) {
        got += piece.size();
        return true;
    });
    ASSERT_FALSE(decoded) << "the data ended without the failure";
    // The source's own error code has to come through the library's decoding unchanged.
    EXPECT_EQ(decoded.error().code, EIO);
    // Pieces handed over before the failure are not taken back, so a taker may hold part of a file
    // when decoding fails.
    EXPECT_LT(got, 400u * 1024);
}

}  // namespace
