// The RAR bridge and its shim over the library, on the shared RAR fixtures: split members merged
// once, stops, missing volumes and the wide-string conversions.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "unrar_sys/bridge.hpp"

namespace {

namespace fs = std::filesystem;

// Holds copies of the entry's fields, with the name already decoded, so the checks can run after
// the listing call has returned.
struct Row {
    std::string name;
    std::uint64_t unpacked = 0, packed = 0;
    std::uint32_t crc = 0, flags = 0;
};

// The context must be the address of a vector of Row, as the cast is unchecked. Each call appends
// one row, so the number of rows equals the number of deliveries.
void collect(const UnrarEntry* e, void* context) {
    static_cast<std::vector<Row>*>(context)->push_back(
        {unrar_sys::decode_wide(e->name), e->unpacked_size, e->packed_size, e->crc, e->flags});
}

TEST(RarBridge, SplitMembersAreDeliveredOnceWithTheirPartsSummed) {
    TH_NEED_FIXTURES();
    std::vector<Row> rows;
    ASSERT_TRUE(unrar_sys::list(th::fixture("rar/rar5-vols.part1.rar"), &collect, nullptr, &rows));
    // Delivering a member again for each volume that holds a part of it would give more than two
    // rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "vols/bigfile.txt");
    EXPECT_EQ(rows[0].unpacked, 205000u);
    EXPECT_EQ(rows[0].packed, 205000u);  // stored: the three parts add up to the whole
    EXPECT_EQ(rows[0].crc, 0x509AD74Cu);
    // The two low flag bits must be clear on the merged row; the other bits are left unchecked.
    EXPECT_EQ(rows[0].flags & 0x03u, 0u);
    EXPECT_EQ(rows[1].name, "vols/smallfile.txt");
}

// Counts its calls through the context, which must point to an int, and answers 3, the value the
// test below relies on to stop the extraction.
std::int32_t stop_at_once(const wchar_t*, std::int32_t, wchar_t*, std::uint32_t, void* context) {
    ++*static_cast<int*>(context);
    return 3;
}

TEST(RarBridge, AStopOnTheFirstMemberExtractsNothing) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    int asked = 0;
    auto done = unrar_sys::extract(th::fixture("rar/rar5-unicode-subdirs.rar"), dir.path(),
                                   &stop_at_once, nullptr, nullptr, &asked);
    // A stop asked for by the callback counts as success, not as an error.
    EXPECT_TRUE(done);
    // One call shows that no later member is offered once the callback has asked to stop.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RarBridge, AMissingVolumeIsNamedUntilTheNextCall) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    // Only the first volume is copied, into a fresh directory, so the second cannot be found. The
    // copy has a new stem, so the expected name v.part2.rar has to come from the path given and
    // not from the fixture's name.
    fs::copy_file(th::fixture("rar/rar5-vols.part1.rar"), dir / "v.part1.rar");
    std::vector<Row> rows;
    auto listed = unrar_sys::list(dir / "v.part1.rar", &collect, nullptr, &rows);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, unrar_sys::MISSING_VOLUME_CODE);
    EXPECT_EQ(unrar_sys::missing_volume(), (dir / "v.part2.rar").string());
    auto tested = unrar_sys::test_all(dir / "v.part1.rar", nullptr, nullptr, nullptr);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().code, unrar_sys::MISSING_VOLUME_CODE);
    // The failed listing may already have delivered rows through the callback.
    rows.clear();
    ASSERT_TRUE(unrar_sys::list(th::fixture("rar/rar5-symlinks.rar"), &collect, nullptr, &rows));
    // The name outlives the call that failed, so a later call that succeeds has to clear it.
    EXPECT_FALSE(unrar_sys::missing_volume());
}

TEST(RarBridge, WideStringsCarryOneCodePointPerUnit) {
    const std::string astral = "\xF0\x9D\x90\x80.txt";  // U+1D400
    const auto units = unrar_sys::encode_wide_str(astral);
    // The first character takes four bytes in UTF-8 but one unit here, and ".txt" adds four, which
    // makes five with no terminator. This needs a wchar_t wide enough for 0x1D400.
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(static_cast<std::uint32_t>(units[0]), 0x1D400u);
    EXPECT_EQ(unrar_sys::decode_wide_slice(units), astral);
    // Invalid bytes in, and units that are no scalar values out, become U+FFFD.
    EXPECT_EQ(unrar_sys::encode_wide_str("a\xFF"
                                         "b"),
              (std::vector<wchar_t>{L'a', static_cast<wchar_t>(0xFFFD), L'b'}));
    EXPECT_EQ(unrar_sys::encode_wide_str("\xED\xA0\x80"),  // an encoded surrogate
              (std::vector<wchar_t>(3, static_cast<wchar_t>(0xFFFD))));
    // A surrogate and the number just past the last code point, 0x10FFFF. Each is replaced on its
    // own, so two units give two replacement characters of three bytes.
    const std::vector<wchar_t> bad{static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(unrar_sys::decode_wide_slice(bad), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Unlike encode_wide_str, this conversion includes the terminating zero in its result.
    EXPECT_EQ(unrar_sys::wide(std::string_view("ab")).back(), L'\0');
}

}  // namespace
