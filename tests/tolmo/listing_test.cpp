// Listing rows, totals and ratios, member times, and what reaches the console.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "console.hpp"
#include "list.hpp"
#include "time.hpp"

using quorvel::ArchiveEntry;

namespace {

// Sizes at this limit check that sums and percentages hold where plain 64-bit arithmetic would
// wrap.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t T = 1614834368;  // 2021-03-04 05:06:08 UTC

// Sets the process's time zone for one test and puts UTC back afterwards.
struct Zone {
    // setenv alone is not enough: tzset makes the C library read TZ again. The setting belongs to
    // the whole process, so the object needs a name and a block of its own; an unnamed temporary
    // would put UTC back before the checks ran.
    explicit Zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Leaves the time, CRC, method and encrypted flag at their defaults, which the listing treats as
// unknown or unset. A test sets only the fields it is about.
ArchiveEntry file(std::string_view name, std::uint64_t size, std::uint64_t packed) {
    ArchiveEntry e;
    e.name = name;
    e.size = size;
    e.packed = packed;
    return e;
}

// Sets is_dir by hand and keeps the name exactly as given, trailing slash included, because the
// listing forms differ in how they treat that slash.
ArchiveEntry folder(std::string_view name) {
    ArchiveEntry e;
    e.name = name;
    e.is_dir = true;
    return e;
}

}  // namespace

TEST(Time, LocalAndZoneLessTimes) {
    {
        Zone z("UTC");
        EXPECT_EQ(tolmo::time::local(T, false).date, "2021-03-04");
        EXPECT_EQ(tolmo::time::local(T, false).time, "05:06");
        EXPECT_EQ(tolmo::time::local(0, false).date, "1970-01-01");
    }
    {
        // 05:06 UTC plus 5:30 gives 10:36 on the same day.
        Zone z("Asia/Kolkata");  // +05:30
        EXPECT_EQ(tolmo::time::local(T, false).time, "10:36");
        // A zone-less time is the wall clock as stored, in every zone.
        EXPECT_EQ(tolmo::time::local(T, true).time, "05:06");
        EXPECT_EQ(tolmo::time::local(T, true).date, "2021-03-04");
    }
    {
        Zone z("America/New_York");  // -05:00 in March before the change
        const auto shown = tolmo::time::local(T, false);
        EXPECT_EQ(shown.date, "2021-03-04");
        EXPECT_EQ(shown.time, "00:06");
        // 00:00 UTC is 19:00 of the day before in New York, so the date has to come from the
        // shifted time and not from the UTC day.
        EXPECT_EQ(tolmo::time::local(1614816000, false).date, "2021-03-03");  // midnight UTC
    }
    // Zero-padded four-digit year; a time that cannot be broken down shows nothing.
    EXPECT_EQ(tolmo::time::local(-62135596800, true).date, "0001-01-01");
    // The year of this time is far too large for the int in a struct tm, so the breakdown fails.
    // Both texts then come back empty and nothing is thrown.
    const auto far = tolmo::time::local(std::numeric_limits<std::int64_t>::max(), false);
    EXPECT_EQ(far.date, "");
    EXPECT_EQ(far.time, "");
}

TEST(Time, JsonForm) {
    Zone z("Asia/Kolkata");  // never applied to the JSON form
    // The trailing Z marks a UTC time. A zone-less time has the same digits without it, so a
    // reader can tell that its zone is unknown.
    EXPECT_EQ(tolmo::time::iso(T, false), "2021-03-04T05:06:08Z");
    EXPECT_EQ(tolmo::time::iso(T, true), "2021-03-04T05:06:08");
    EXPECT_EQ(tolmo::time::iso(std::numeric_limits<std::int64_t>::max(), false), "");
}

// saved_percent rounds down and stays within 0 to 100: 3 packed to 1 saves 66.67 percent and gives
// 66, while 100 packed to 150 has grown and gives 0. A size of zero gives 0 instead of dividing.
// The MAX rows would go wrong if a product with 100 were kept in 64 bits.
TEST(Listing, Ratios) {
    struct Case {
        std::uint64_t size, packed, saved;
    } cases[] = {
        {1000, 250, 75}, {0, 0, 0},     {0, 5, 0},          {100, 150, 0}, {100, 100, 0},
        {3, 1, 66},      {MAX, 0, 100}, {MAX, MAX / 2, 50}, {MAX, MAX, 0}, {MAX, MAX - 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.packed);
        EXPECT_EQ(tolmo::listing::saved_percent(c.size, c.packed), c.saved);
    }
    // packed_share is the opposite figure, the packed size as a percentage of the full one: 250 *
    // 100 / 1000 = 25. It has no upper bound, so a member that grew shows 150.
    EXPECT_EQ(tolmo::listing::packed_share(250, 1000), "25");
    EXPECT_EQ(tolmo::listing::packed_share(0, 0), "0");
    EXPECT_EQ(tolmo::listing::packed_share(5, 0), "0");
    EXPECT_EQ(tolmo::listing::packed_share(150, 100), "150");
    // packed * 100 does not fit in 64 bits.
    EXPECT_EQ(tolmo::listing::packed_share(MAX, 1), "1844674407370955161500");
    EXPECT_EQ(tolmo::listing::packed_share(MAX, MAX), "100");
}

// Without saturation MAX - 1 + 5 would wrap round to 3, and 10 + MAX to 9. The folder goes into
// its own count and leaves the file count at 2.
TEST(Listing, TotalsSaturate) {
    tolmo::listing::Totals t;
    t.add(file("a", MAX - 1, 10));
    t.add(file("b", 5, MAX));
    t.add(folder("d/"));
    EXPECT_EQ(t.files, 2u);
    EXPECT_EQ(t.folders, 1u);
    EXPECT_EQ(t.size, MAX);
    EXPECT_EQ(t.packed, MAX);
}

TEST(Listing, RowsAndTotalsLine) {
    Zone z("UTC");
    ArchiveEntry a = file("docs/a.txt", 1000, 250);
    a.modified = T;
    // The leading zero shows that the CRC is padded to eight digits.
    a.crc32 = 0x0badcafe;
    ArchiveEntry d = folder("docs/");
    d.modified = T;
    // With no time and no CRC, those columns are filled with blanks so that the name keeps its
    // place. The star marks the encrypted member.
    ArchiveEntry secret = file("s", 0, 12);
    secret.encrypted = true;
    ArchiveEntry wide = file("w", 12345678901ull, 1234567890ull);

    std::string out;
    tolmo::listing::row(out, a);
    tolmo::listing::row(out, d);
    tolmo::listing::row(out, secret);
    tolmo::listing::row(out, wide);
    tolmo::listing::Totals t;
    t.add(a);
    t.add(d);
    // The percentage here is the packed share, 25, although the row above shows 75 saved for the
    // same sizes. The closing 1 counts files only, so the folder is not in it.
    tolmo::listing::totals(out, t);
    EXPECT_EQ(out,
              " ..               1000        250   75%  2021-03-04 05:06  0BADCAFE  docs\\a.txt\n"
              " D.                                      2021-03-04 05:06            docs\n"
              " .*                  0         12    0%                              s\n"
              " ..          12345678901  1234567890   90%                              w\n"
              "                  1000        250   25%                             1\n");
    // The name column lines up with the header's.
    EXPECT_EQ(tolmo::listing::HEADER.size(), 73u);
    EXPECT_EQ(tolmo::listing::RULE.size(), 73u);
    // The first match lies in the first row, so its offset in the whole text is also its column.
    EXPECT_EQ(out.find("docs\\a.txt"), tolmo::listing::HEADER.find("Name"));

    out.clear();
    // Empty totals still print a full line, with 0% for a size of zero.
    tolmo::listing::totals(out, {});
    EXPECT_EQ(out, "                     0          0    0%                             0\n");
}

TEST(Listing, TechnicalBlocks) {
    Zone z("UTC");
    ArchiveEntry a = file("a/b.txt", 1000, 250);
    a.modified = T;
    a.crc32 = 0xDEADBEEF;
    a.method = "Deflate";
    ArchiveEntry d = folder("docs/");
    d.modified = T;
    d.method = "Stored";
    // Without a time, CRC or method those lines are dropped, while zero sizes and the ratio are
    // still printed. The folder block above has no size, ratio or CRC lines at all.
    ArchiveEntry bare = file("x", 0, 0);
    bare.encrypted = true;
    std::string out;
    tolmo::listing::technical(out, a);
    tolmo::listing::technical(out, d);
    tolmo::listing::technical(out, bare);
    EXPECT_EQ(out,
              "\n        Name: a\\b.txt\n        Type: File\n        Size: 1000\n"
              " Packed size: 250\n       Ratio: 75%\n       mtime: 2021-03-04 05:06\n"
              "       CRC32: DEADBEEF\n Compression: Deflate\n   Encrypted: no\n"
              "\n        Name: docs\n        Type: Directory\n       mtime: 2021-03-04 05:06\n"
              " Compression: Stored\n   Encrypted: no\n"
              "\n        Name: x\n        Type: File\n        Size: 0\n Packed size: 0\n"
              "       Ratio: 0%\n   Encrypted: yes\n");
}

// Unlike the other forms, the bare one keeps a folder's trailing separator, turned into a
// backslash, so folders can still be told from files when only names are printed.
TEST(Listing, BareKeepsTrailingSlash) {
    std::string out;
    tolmo::listing::bare(out, folder("docs/"));
    tolmo::listing::bare(out, file("a/b", 1, 1));
    EXPECT_EQ(out, "docs\\\na\\b\n");
}

TEST(Listing, JsonRows) {
    // Both trailing slashes are removed, not just one.
    ArchiveEntry d = folder("docs//");
    d.modified = T;
    d.modified_is_local = true;
    // JSON keeps the tab and escapes it, where the console would show a question mark. The size
    // must come out as an unsigned integer with all its digits.
    ArchiveEntry a = file("a\t\"q\\", MAX, 3);
    a.crc32 = 0xab;
    a.method = "Deflate";
    a.encrypted = true;
    a.modified = T;
    EXPECT_EQ(tolmo::listing::entry_json(d).dump(),
              R"({"name":"docs","type":"dir","size":0,"packed":0,"modified":"2021-03-04T05:06:08",)"
              R"("crc32":null,"method":null,"encrypted":false})");
    EXPECT_EQ(tolmo::listing::entry_json(a).dump(),
              R"({"name":"a\t\"q\\","type":"file","size":18446744073709551615,"packed":3,)"
              R"("modified":"2021-03-04T05:06:08Z","crc32":"000000AB","method":"Deflate",)"
              R"("encrypted":true})");
    EXPECT_EQ(tolmo::listing::entry_json(file("n", 0, 0)).dump(),
              R"({"name":"n","type":"file","size":0,"packed":0,"modified":null,"crc32":null,)"
              R"("method":null,"encrypted":false})");
}

// A replaced character gives one question mark however many bytes it takes: the two bytes C2 85
// become a single one. Bytes that are not UTF-8 become U+FFFD instead, one for each bad byte in
// the last case. Printable text beyond ASCII passes unchanged.
TEST(Console, ControlCharactersAreReplaced) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\x1b[2Jb", "a?[2Jb"},
        {"fake\r\nline", "fake??line"},
        {"tab\there", "tab?here"},
        {std::string("nul\0x", 5), "nul?x"},
        {"del\x7f", "del?"},
        {"c1\xc2\x85next\xc2\x9b", "c1?next?"},       // NEL and CSI
        {"bidi\xe2\x80\xaetxt.exe", "bidi?txt.exe"},  // right-to-left override
        {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso?x?"},   // isolates
        {"mark\xe2\x80\x8f\xd8\x9c", "mark??"},       // RLM, Arabic letter mark
        {"sep\xe2\x80\xa8", "sep?"},                  // line separator
        {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
        {"bad\xff\xc2", "bad\xef\xbf\xbd\xef\xbf\xbd"},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tolmo::console::clean(c.in), c.out);
    }
    std::string shown;
    tolmo::console::name_into(shown, "a/b\\c\n");
    EXPECT_EQ(shown, "a\\b\\c?");
    // The listing row shows the same.
    std::string row;
    // ESC and BEL each turn into a question mark, so a terminal sees plain text and no title
    // sequence.
    tolmo::listing::row(row, file("x/\x1b]0;owned\x07y", 1, 1));
    EXPECT_TRUE(row.ends_with("x\\?]0;owned?y\n")) << row;
    // The one newline is the row's own, so a name cannot start a second row.
    EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1);
}
