// The ISO 9660 reader over images built byte by byte: the choice of hierarchy, the directory
// walk with Rock Ridge names, links, relocation and continuation areas, and every bound.
#include <gtest/gtest.h>

#include "disc/iso.hpp"
#include "disc_builder.hpp"

namespace {

using namespace th::disc;
using namespace th::disc::iso;
using disc::Code;

disc::Result<std::vector<disc::iso::Item>> walk_bytes(const Bytes& bytes,
                                                      const disc::iso::Limits& limits = {}) {
    io::MemorySource src(bytes);
    auto image = disc::iso::open(src);
    if (!image) return std::unexpected(image.error());
    disc::iso::WalkOptions options;
    options.limits = limits;
    return disc::iso::walk(src, *image, options);
}

std::vector<std::string> names(const std::vector<disc::iso::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

// A root at block 20 holding `records` after "." (with "SP" when `rock_ridge`) and "..".
Blocks with_root(const std::vector<Bytes>& records, bool rock_ridge = false) {
    std::vector<Bytes> all{record(20, 0, DIR, {0}, rock_ridge ? sp() : Bytes{}),
                           record(20, 0, DIR, {1})};
    all.insert(all.end(), records.begin(), records.end());
    const Bytes dir = directory(all);
    Blocks b = image(static_cast<std::uint32_t>(dir.size()));
    b.put(20, dir);
    return b;
}

// Rewrites the "." record's length field of a directory at a block to its real size.
void fix_dot(Blocks& b, std::uint32_t block, std::uint32_t size) {
    Bytes& bytes = b.bytes();
    const std::size_t at = block * 2048;
    for (int i = 0; i < 4; ++i) {
        bytes[at + 10 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        bytes[at + 17 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
}

Code code_of(const auto& result) {
    EXPECT_FALSE(result);
    return result ? Code::Io : result.error().code;
}

TEST(IsoVolume, ChoosesTheHierarchy) {
    // A primary with Rock Ridge and a Joliet descriptor: the primary tree, named by NM.
    Blocks b = with_root({record(30, 5, 0, text("A.TXT;1"), nm("a.txt"))}, true);
    b.put(17, descriptor(2, 21, 2048, 2048, "%/E"));
    b.put(18, marker(255, "CD001"));
    const Bytes joliet_root =
        directory({record(21, 2048, DIR, {0}), record(21, 2048, DIR, {1}),
                   record(30, 5, 0, Bytes{0, 'j', 0, '.', 0, 'x', 0, ';', 0, '1'})});
    b.put(21, joliet_root);
    b.put(30, text("hello"));
    auto items = walk_bytes(b.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), std::vector<std::string>{"a.txt"});

    // Without Rock Ridge, the Joliet tree; a "%/A" supplementary descriptor is no Joliet one.
    Blocks plain = b;
    plain.put(20, directory({record(20, 2048, DIR, {0}), record(20, 2048, DIR, {1}),
                             record(30, 5, 0, text("A.TXT;1"))}));
    items = walk_bytes(plain.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), std::vector<std::string>{"j.x"});
    plain.put(17, descriptor(2, 21, 2048, 2048, "%/A"));
    items = walk_bytes(plain.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), std::vector<std::string>{"A.TXT"});
}

TEST(IsoVolume, RefusesBrokenDescriptors) {
    const auto open_bytes = [](const Bytes& bytes) {
        io::MemorySource src(bytes);
        return disc::iso::open(src);
    };
    Blocks b = with_root({});
    Bytes d = b.bytes();
    d[16 * 2048 + 131] = 4;  // the big-endian block size: 0x0804
    EXPECT_EQ(code_of(open_bytes(d)), Code::BothEndian);
    EXPECT_EQ(open_bytes(d).error().args, (std::vector<std::string>{"128", "2048", "2052"}));
    d = b.bytes();
    d[16 * 2048 + 128] = 0;
    d[16 * 2048 + 129] = 1;
    d[16 * 2048 + 130] = 1;
    d[16 * 2048 + 131] = 0;  // 256 both ways
    EXPECT_EQ(code_of(open_bytes(d)), Code::BadBlockSize);
    d = b.bytes();
    d[16 * 2048 + 156] = 34;
    EXPECT_TRUE(open_bytes(d));
    d[16 * 2048 + 156] = 33;
    EXPECT_EQ(code_of(open_bytes(d)), Code::ShortRoot);
    EXPECT_EQ(open_bytes(d).error().args, std::vector<std::string>{"33"});
    d = b.bytes();
    for (int i = 158; i < 166; ++i) d[16 * 2048 + i] = 0;
    EXPECT_EQ(code_of(open_bytes(d)), Code::RootAtZero);

    // A complete set whose first descriptor is the terminator holds no volume; a stream cut
    // before its first descriptor is complete is a truncated one.
    d = b.bytes();
    d[16 * 2048] = 255;
    EXPECT_EQ(code_of(open_bytes(d)), Code::NoIsoVolume);
    d.resize(32774);
    EXPECT_EQ(code_of(open_bytes(d)), Code::Sector16Cut);
    // A UDF marker and nothing usable: the UDF side is all there is.
    Blocks udf_only(2048);
    udf_only.put(16, marker(0, "BEA01"));
    udf_only.put(17, marker(0, "NSR02"));
    udf_only.put(18, marker(0, "TEA01"));
    EXPECT_EQ(code_of(open_bytes(udf_only.bytes())), Code::OnlyUdf);
    // "BOOT2" ends the walk before the primary descriptor.
    Blocks boot = with_root({});
    boot.put(16, marker(0, "BOOT2"));
    boot.put(17, descriptor(1, 20, 2048));
    EXPECT_EQ(open_bytes(boot.bytes()).error().kind, disc::Kind::Unrecognised);
}

TEST(IsoVolume, Sides) {
    const auto sides_of = [](const Bytes& bytes) {
        io::MemorySource src(bytes);
        const auto s = disc::iso::sides(src);
        return std::pair{s.iso, s.udf};
    };
    Blocks b = with_root({});
    EXPECT_EQ(sides_of(b.bytes()), std::pair(true, false));
    Bytes cut = b.bytes();
    cut.resize(32774);
    EXPECT_EQ(sides_of(cut), std::pair(true, false));
    cut.resize(32773);
    EXPECT_EQ(sides_of(cut), std::pair(false, false));
    b.put(18, marker(0, "BEA01"));
    b.put(19, marker(0, "NSR02"));
    b.put(20, marker(0, "TEA01"));
    EXPECT_EQ(sides_of(b.bytes()), std::pair(true, true));
    b.put(18, marker(0, "NSR03"));  // without a "BEA01" before it
    EXPECT_EQ(sides_of(b.bytes()), std::pair(true, false));
}

TEST(IsoNames, VersionsAndTimes) {
    const std::pair<std::string, std::string> cases[] = {
        {"A;B;1", "A;B"}, {"FOO;", "FOO;"}, {"FOO;X1", "FOO;X1"}, {";1", ""}, {"X;12", "X"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(disc::iso::strip_version(in), out) << in;
    const std::uint8_t utc[7] = {120, 1, 2, 3, 4, 5, 0};
    EXPECT_EQ(disc::iso::recording_time(utc), 1577934245);
    const std::uint8_t east[7] = {120, 1, 2, 3, 4, 5, 8};
    EXPECT_EQ(disc::iso::recording_time(east), 1577934245 - 7200);
    const std::uint8_t month0[7] = {120, 0, 2, 3, 4, 5, 0};
    EXPECT_FALSE(disc::iso::recording_time(month0));

    Blocks b = with_root({record(30, 1, 0, text("README.TXT;1")), record(30, 1, 0, text("DATA.;1")),
                          record(30, 1, 0, text(";1")), record(30, 1, 0, text("..."))});
    auto items = walk_bytes(b.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), (std::vector<std::string>{"README.TXT", "DATA"}));
}

TEST(IsoTree, MultiExtentAndLoops) {
    // Three records of one name with 0x80 on the first two are one file; a folder that lists its
    // own extent or the root is listed and not walked again.
    Blocks b = with_root({record(30, 2048, MORE, text("F;1")), record(31, 2048, MORE, text("F;1")),
                          record(32, 10, 0, text("F;1")), record(40, 2048, 0x80, text("G;1")),
                          record(41, 5, 0, text("H;1")), record(20, 2048, DIR, text("SELF")),
                          record(21, 2048, DIR, text("SUB"))});
    b.put(21,
          directory({record(21, 2048, DIR, {0}), record(20, 2048, DIR, {1}),
                     record(21, 2048, DIR, text("AGAIN")), record(20, 2048, DIR, text("ROOT"))}));
    fix_dot(b, 20, 2048);
    auto items = walk_bytes(b.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), (std::vector<std::string>{"F", "G", "H", "SELF/", "SUB/", "SUB/AGAIN/",
                                                       "SUB/ROOT/"}));
    ASSERT_EQ((*items)[0].extents.size(), 3u);
    EXPECT_EQ((*items)[0].size, 4106u);
    EXPECT_EQ((*items)[1].extents.size(), 1u);
}

TEST(IsoTree, RockRidge) {
    std::vector<Bytes> records{
        record(0, 0, 0, text("L1;1"), sl({{0, "usr"}, {0, "lib"}}) + nm("rel")),
        record(0, 0, 0, text("L2;1"), sl({{8, ""}, {0, "usr"}, {0, "lib"}}) + nm("abs")),
        record(0, 0, 0, text("L3;1"), sl({{2, ""}, {4, ""}}) + nm("dots")),
        record(30, 3, 0, text("LONG;1"), nm("first-") + ce(25, 100, 40)),
        record(30, 3, 0, text("LOOP;1"), nm("x") + ce(26, 0, 30)),
        record(0, 0, 0, text("L4;1"), sl({{1, "ab"}}) + sl({{0, "cd"}, {0, "e"}}) + nm("split"))};
    Blocks b = with_root(records, true);
    b.put(25, nm("second"), 100);
    b.put(26, nm("y") + ce(26, 0, 30));  // points back at itself: read once
    auto items = walk_bytes(b.bytes());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 6u);
    EXPECT_EQ((*items)[5].link_target, "abcd/e");  // a continued component has no separator
    EXPECT_EQ((*items)[0].link_target, "usr/lib");
    EXPECT_EQ((*items)[0].size, 7u);
    EXPECT_TRUE((*items)[0].extents.empty());
    EXPECT_EQ((*items)[1].link_target, "/usr/lib");
    EXPECT_EQ((*items)[2].link_target, "./..");
    EXPECT_EQ((*items)[3].name, "first-second");
    EXPECT_EQ((*items)[4].name, "xy");

    // A "CL" at a block that holds no directory fails; without Rock Ridge it is a plain file.
    const Bytes placeholder = record(30, 3, 0, text("CLFILE"), cl(21));
    records.push_back(placeholder);
    Blocks relocated = with_root(records, true);
    relocated.reserve(30);
    EXPECT_EQ(code_of(walk_bytes(relocated.bytes())), Code::RelocatedNoDot);
    items = walk_bytes(with_root({placeholder}).bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), std::vector<std::string>{"CLFILE"});
    EXPECT_FALSE((*items)[0].is_dir);
}

TEST(IsoTree, Relocation) {
    // deep/ is a "CL" placeholder for the directory at block 23; rr_moved/ holds only that
    // directory (marked "RE") and disappears.
    Blocks b = with_root({record(21, 2048, DIR, text("DEEP"), nm("deep")),
                          record(22, 2048, DIR, text("RR_MOVED"), nm("rr_moved"))},
                         true);
    fix_dot(b, 20, 2048);
    b.put(21, directory({record(21, 2048, DIR, {0}), record(20, 2048, DIR, {1}),
                         record(0, 0, 0, text("MOVED"), nm("moved") + cl(23))}));
    b.put(22, directory({record(22, 2048, DIR, {0}), record(20, 2048, DIR, {1}),
                         record(23, 2048, DIR, text("MOVED"), nm("moved") + re())}));
    b.put(23, directory({record(23, 2048, DIR, {0}), record(21, 2048, DIR, {1}),
                         record(30, 4, 0, text("F;1"), nm("f.txt"))}));
    auto items = walk_bytes(b.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items),
              (std::vector<std::string>{"deep/", "deep/moved/", "deep/moved/f.txt"}));
}

TEST(IsoTree, HostileNames) {
    // Names are taken as stored: the member-output path refuses what cannot be written safely.
    Blocks b = with_root(
        {record(30, 1, 0, text("A;1"), nm("x/y")), record(30, 1, 0, text("B;1"), nm("", 4))}, true);
    auto items = walk_bytes(b.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), (std::vector<std::string>{"x/y", ".."}));
    // Joliet names likewise: "/" stays in the name, ".." keeps its dots.
    Blocks joliet = image(2048, true);
    joliet.put(20, directory({record(20, 2048, DIR, {0}), record(20, 2048, DIR, {1}),
                              record(30, 1, 0, Bytes{0, 'a', 0, '/', 0, 'b'}),
                              record(30, 1, 0, Bytes{0, '.', 0, '.'})}));
    items = walk_bytes(joliet.bytes());
    ASSERT_TRUE(items);
    EXPECT_EQ(names(*items), (std::vector<std::string>{"a/b", ".."}));
}

TEST(IsoTree, Bounds) {
    // 63 levels below the root are walked; the 64th fails.
    const auto nested = [](int levels) {
        Blocks b = with_root({record(21, 2048, DIR, text("D"))});
        fix_dot(b, 20, 2048);
        for (int i = 1; i <= levels; ++i) {
            std::vector<Bytes> r{record(20 + i, 2048, DIR, {0}), record(19 + i, 2048, DIR, {1})};
            if (i < levels) r.push_back(record(21 + i, 2048, DIR, text("D")));
            b.put(20 + i, directory(r));
        }
        return walk_bytes(b.bytes());
    };
    auto deep = nested(63);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->size(), 63u);
    EXPECT_EQ(code_of(nested(64)), Code::IsoTooDeep);

    Blocks b = with_root(
        {record(30, 1, 0, text("A")), record(30, 1, 0, text("B")), record(30, 1, 0, text("C"))});
    disc::iso::Limits limits;
    limits.members = 3;
    EXPECT_TRUE(walk_bytes(b.bytes(), limits));
    limits.members = 2;
    EXPECT_EQ(code_of(walk_bytes(b.bytes(), limits)), Code::IsoTooManyMembers);
    limits = {};
    limits.directory = 1024;
    EXPECT_EQ(code_of(walk_bytes(b.bytes(), limits)), Code::DirectoryTooBig);

    // Directories overlapping in one region: the budget of four times the file stops them.
    std::vector<Bytes> many;
    for (std::uint32_t i = 0; i < 300; ++i)
        many.push_back(record(21 + i, 65536, DIR, text("D" + std::to_string(i))));
    Blocks overlap = with_root(many);
    overlap.reserve(21 + 300 + 40);
    limits = {};
    limits.min_budget = 0;
    EXPECT_EQ(code_of(walk_bytes(overlap.bytes(), limits)), Code::IsoDirectoryBudget);

    // Continuation areas count against the budget too: every record may follow a chain of
    // 64 KiB, and a small image can hold many records that all follow the same chain.
    std::vector<Bytes> chained;
    for (int i = 0; i < 200; ++i)
        chained.push_back(
            record(30, 1, 0, text("F" + std::to_string(i)), nm("f") + ce(30, 0, 2048)));
    Blocks chain = with_root(chained, true);
    for (std::uint32_t i = 0; i < 32; ++i) chain.put(30 + i, nm("x") + ce(31 + i, 0, 2048));
    chain.reserve(64);
    EXPECT_TRUE(walk_bytes(chain.bytes()));
    EXPECT_EQ(code_of(walk_bytes(chain.bytes(), limits)), Code::IsoDirectoryBudget);

    // A record past its directory, a name past its record, a directory past the file.
    Blocks bad = with_root({record(30, 1, 0, text("A"))});
    bad.bytes()[20 * 2048 + 68] = 20;  // the third record's length byte
    auto r = walk_bytes(bad.bytes());
    EXPECT_EQ(code_of(r), Code::RecordBounds);
    EXPECT_EQ(r.error().args, (std::vector<std::string>{"68", "20"}));
    bad = with_root({record(30, 1, 0, text("A"))});
    bad.bytes()[20 * 2048 + 68 + 32] = 60;
    EXPECT_EQ(code_of(walk_bytes(bad.bytes())), Code::NameBounds);
    bad = with_root({record(5000, 2048, DIR, text("FAR"))});
    EXPECT_EQ(code_of(walk_bytes(bad.bytes())), Code::DirectoryPastEnd);
}

}  // namespace
