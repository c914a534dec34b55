// The UDF reader over images built descriptor by descriptor: the anchor and the volume
// descriptor sequence, file entries with every allocation form, shared entries, links, and
// every bound of the walk.
#include <gtest/gtest.h>

#include "disc/udf.hpp"
#include "disc_builder.hpp"

namespace {

using namespace th::disc;
using namespace th::disc::udf;
using disc::Code;

// Opens and walks in one step under the same limits, and hands back an error from opening as if it
// came from the walk, so a test can check either stage through one result. The source is gone on
// return, so tests look at names, positions and embedded bytes.
disc::Result<std::vector<disc::udf::Member>> walk_bytes(const Bytes& bytes,
                                                        const disc::udf::Limits& limits = {}) {
    io::MemorySource src(bytes);
    auto image = disc::udf::open(src, limits);
    if (!image) return std::unexpected(image.error());
    disc::udf::WalkOptions options;
    options.limits = limits;
    return disc::udf::walk(src, *image, options);
}

// Keeps the order of the walk, so comparing the result also checks the order of the members.
std::vector<std::string> names(const std::vector<disc::udf::Member>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.name);
    return out;
}

// On an unexpected success this records a failure and answers Code::Io, which no test here
// expects, because asking a successful result for its error is undefined.
Code code_of(const auto& result) {
    EXPECT_FALSE(result);
    return result ? Code::Io : result.error().code;
}

// Stops after the volume descriptors, so faults in files or directories cannot show here.
disc::Result<disc::udf::Image> open_bytes(const Bytes& bytes) {
    io::MemorySource src(bytes);
    return disc::udf::open(src);
}

TEST(UdfVolume, OpensAtEitherSectorSize) {
    for (const std::size_t bs : {2048u, 512u}) {
        Image img(bs);
        // The arguments are the block, the file type (4 directory, 5 file, 12 link), the declared
        // size, the allocation form (0 short, 1 long, 3 embedded) and the descriptors or data
        // themselves.
        img.file_entry(5, 5, 5, 0, short_ad(5, 10));
        img.data(10, text("hello"));
        img.directory(img.root, {img.fid("a.txt", 5)});
        auto opened = open_bytes(img.blocks.bytes());
        ASSERT_TRUE(opened) << bs;
        EXPECT_EQ(opened->block_size, bs);
        EXPECT_EQ(opened->partition_start, Image::PARTITION);
        auto members = walk_bytes(img.blocks.bytes());
        ASSERT_TRUE(members);
        ASSERT_EQ(names(*members), std::vector<std::string>{"a.txt"});
        EXPECT_EQ((*members)[0].size, 5u);
        EXPECT_EQ((*members)[0].modified, 1577934245);
        // Extent positions are absolute byte offsets: block 10 is counted from the partition's
        // start, and the sum is scaled by the block size.
        EXPECT_EQ((*members)[0].item->extents.front().position, (Image::PARTITION + 10) * bs);
    }
    // A 2,048-byte image cut below 257 sectors is looked at with 512-byte sectors only.
    Image img(2048);
    Bytes cut = img.blocks.bytes();
    // One byte less than 257 * 2048 = 526336, so sector 256, where the anchor sits, is incomplete.
    cut.resize(526335);
    EXPECT_EQ(code_of(open_bytes(cut)), Code::NoAnchor);
}

TEST(UdfVolume, DescriptorFaults) {
    Image img;
    Bytes d = img.blocks.bytes();
    d[256 * 2048 + 12] = 1;  // the anchor says it lives at block 257
    EXPECT_EQ(code_of(open_bytes(d)), Code::NoAnchor);

    // A damaged main partition descriptor: the reserve serves; with the reserve equal to the
    // main extent, the checksum fault is reported.
    d = img.blocks.bytes();
    // Byte 4 of a tag is its checksum, and block 257 opens the main sequence with the partition
    // descriptor.
    d[257 * 2048 + 4] ^= 1;
    EXPECT_TRUE(open_bytes(d));
    // The anchor holds the main extent in bytes 16 to 23 and the reserve extent in bytes 24 to 31.
    // Copying one over the other leaves no second sequence to fall back on.
    for (int i = 0; i < 8; ++i) d[256 * 2048 + 24 + i] = d[256 * 2048 + 16 + i];
    d[256 * 2048 + 4] = 0;
    // The tag checksum is the sum of the 16 tag bytes except byte 4, modulo 256. It is worked out
    // again so that the anchor still reads and the fault found is the one in block 257.
    std::uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<std::uint8_t>(sum + d[256 * 2048 + i]);
    d[256 * 2048 + 4] = sum;
    EXPECT_EQ(code_of(open_bytes(d)), Code::TagChecksum);

    // A reserved byte that is not 0 fails the checksum even when the sum matches.
    const Bytes tag = tagged(5, 7, Bytes(16));
    // Raising the reserved byte 5 and the checksum by 1 each keeps the sum right, so a refusal can
    // come from the reserved byte alone.
    Bytes odd = tag;
    odd[5] = 1;
    odd[4] = static_cast<std::uint8_t>(odd[4] + 1);
    img.blocks.put(257, odd);
    // The reserve sequence starts at block 264. It gets the same damaged descriptor, or it would
    // serve in place of the main one.
    img.blocks.put(264, odd);
    EXPECT_EQ(code_of(open_bytes(img.blocks.bytes())), Code::TagChecksum);
}

TEST(UdfVolume, PartitionMapChoosesTheDescriptor) {
    // Two partition descriptors: the one the map names is read, whichever comes last.
    Image img;
    img.file_entry(5, 5, 5, 0, short_ad(5, 10));
    img.data(10, text("hello"));
    img.directory(img.root, {img.fid("a", 5)});
    Bytes other(512);
    // Bytes 22 and 188 start the little-endian partition number and start block; 0x10 and 0x27
    // give 0x2710, block 10000. Taking the last descriptor found would send the walk there.
    other[22] = 7;  // partition number 7, starting far away
    other[188] = 0x10;
    other[189] = 0x27;
    img.blocks.put(259, tagged(5, 259, other));  // in place of the terminator
    auto members = walk_bytes(img.blocks.bytes());
    ASSERT_TRUE(members);
    EXPECT_EQ(names(*members), std::vector<std::string>{"a"});

    Image none;
    // The first argument numbers the partition descriptor and the second is the number the map
    // asks for, so partition 5 is asked for and 0 is present. The error names the number that was
    // sought.
    none.volume(0, 5);
    EXPECT_EQ(code_of(open_bytes(none.blocks.bytes())), Code::PartitionNotFound);
    EXPECT_EQ(open_bytes(none.blocks.bytes()).error().args, std::vector<std::string>{"5"});
    Image meta;
    // The third argument is the type of the partition map. Type 2 is reported as a metadata
    // partition, while the unknown type 9 counts as no usable map at all.
    meta.volume(0, 0, 2);
    EXPECT_EQ(code_of(open_bytes(meta.blocks.bytes())), Code::MetadataPartition);
    Image unmapped;
    unmapped.volume(0, 0, 9);
    EXPECT_EQ(code_of(open_bytes(unmapped.blocks.bytes())), Code::NoMappedPartition);
    // A logical volume of 2,048-byte blocks on 512-byte sectors.
    Image small(512);
    Bytes lvd(small.blocks.bytes().begin() + 258 * 512, small.blocks.bytes().begin() + 259 * 512);
    // The logical block size is a little-endian field at byte 212, so the bytes 0 and 8 make
    // 0x0800 = 2048. Both sequences get the change, at blocks 258 and 265.
    lvd[212] = 0;
    lvd[213] = 8;
    small.blocks.put(258, tagged(6, 258, lvd));
    small.blocks.put(265, tagged(6, 265, lvd));
    EXPECT_EQ(code_of(open_bytes(small.blocks.bytes())), Code::LogicalBlockSize);
}

TEST(UdfFiles, AllocationForms) {
    Image img;
    // Embedded, extended, long descriptors with an unrecorded extent, and a chain of two
    // allocation extent descriptors.
    img.file_entry(5, 5, 100, 3, Bytes(100, 'e'));
    img.file_entry(6, 5, 3, 3, text("efe"), true);
    // The lengths 2048 + 2048 + 10 add up to the declared size. The middle descriptor has type 1,
    // allocated but not recorded, so its bytes read as zeros and its block number has no meaning.
    img.file_entry(7, 5, 4096 + 10, 1,
                   long_ad(2048, 20) + long_ad(2048, 0, 0, 1) + long_ad(10, 21));
    // A descriptor of type 3 points to a block with more descriptors instead of data. The file is
    // therefore blocks 22, 23 and 24, found by way of 30 and 31, and those two must not appear
    // among its extents.
    img.file_entry(8, 5, 3 * 2048, 0, short_ad(2048, 22) + short_ad(2048, 30, 3));
    img.allocation_extent(30, short_ad(2048, 23) + short_ad(2048, 31, 3));
    img.allocation_extent(31, short_ad(2048, 24));
    img.directory(img.root,
                  {img.fid("emb", 5), img.fid("ext", 6), img.fid("long", 7), img.fid("chain", 8)});
    auto members = walk_bytes(img.blocks.bytes());
    ASSERT_TRUE(members);
    const auto& m = *members;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].item->embedded->size(), 100u);
    EXPECT_EQ(m[1].item->embedded, text("efe"));
    ASSERT_EQ(m[2].item->extents.size(), 3u);
    EXPECT_TRUE(m[2].item->extents[1].zeros);
    EXPECT_FALSE(m[2].item->extents[2].zeros);
    ASSERT_EQ(m[3].item->extents.size(), 3u);
    EXPECT_EQ(m[3].item->extents[2].position, (Image::PARTITION + 24) * 2048u);

    // A chain that points back at its own descriptor.
    img.allocation_extent(31, short_ad(2048, 31, 3));
    // Block 31 now continues at itself. The code is the same one that a chain longer than
    // limits.chain gets in the Bounds test.
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes())), Code::ChainLoop);
    EXPECT_EQ(walk_bytes(img.blocks.bytes()).error().args, std::vector<std::string>{"4096"});
    img.allocation_extent(31, short_ad(2048, 24));

    // 4,000 bytes of extents for 4,095 declared are within a block; for 6,049 they are not.
    img.file_entry(9, 5, 4095, 0, short_ad(4000, 25));
    img.directory(img.root, {img.fid("short", 9)});
    EXPECT_TRUE(walk_bytes(img.blocks.bytes()));
    img.file_entry(9, 5, 6049, 0, short_ad(4000, 25));
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes())), Code::ExtentsUnder);
    img.file_entry(9, 5, 10, 0, short_ad(20'000'000, 25));
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes())), Code::ExtentsOver);
    // Form 2 is none of the short, long and embedded forms, so the entry is refused even though
    // its size and extent agree.
    img.file_entry(9, 5, 10, 2, short_ad(10, 25));
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes())), Code::AllocationType);
    // The third argument of long_ad is a partition reference. The volume maps reference 0, so 1
    // leads nowhere.
    img.file_entry(9, 5, 10, 1, long_ad(10, 25, 1));
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes())), Code::DataUnmapped);
}

TEST(UdfTree, SharedEntriesNamesAndLoops) {
    Image img;
    img.file_entry(5, 5, 3, 3, text("abc"));
    // Closes a loop, since the root holds this directory and "back" names the root again. The walk
    // has to list "d/back/" without going into it.
    img.directory(6, {img.fid("back", img.root), img.fid("inner", 5)});
    // Flag 0x04 marks a deleted name, which is left out, while 0x01 marks a hidden one, which is
    // listed. In the raw names 16 means two bytes a character, so the odd last byte after "w" is
    // dropped, and the name led by 254 gives no member.
    img.directory(img.root, {img.fid("one", 5), img.fid("two", 5), img.fid("d", 6),
                             img.fid("d2", 6), img.fid("gone", 5, 0x04), img.fid("hid", 5, 0x01),
                             img.fid_raw(Bytes{16, 0, 'w', 0}, 5), img.fid_raw(Bytes{254, 'x'}, 5),
                             img.fid_raw(Bytes{16, 0x04, 0x16, 0x04, 0x3b}, 5)});
    auto members = walk_bytes(img.blocks.bytes());
    ASSERT_TRUE(members);
    // The root's names all come before those of "d/". The second name of that directory, "d2/", is
    // listed but its contents are not repeated.
    EXPECT_EQ(names(*members),
              (std::vector<std::string>{"one", "two", "d/", "d2/", "hid", "w", "\xd0\x96\xd0\xbb",
                                        "d/back/", "d/inner"}));
    const auto& m = *members;
    EXPECT_EQ(m[0].item, m[1].item);  // one entry read once and shared
    // Member 8 is "d/inner", so sharing reaches across directories as well as within one.
    EXPECT_EQ(m[0].item, m[8].item);

    // A stray byte after the last identifier names its offset.
    Image stray;
    // Flag 0x08 marks the entry for the parent, which gives no member. The byte added after it is
    // too short to be another identifier, and the error carries the directory's path, empty for
    // the root, and that byte's offset.
    Bytes dir = stray.fid("", stray.root, 0x08);
    const std::size_t offset = dir.size();
    dir.push_back(1);
    stray.file_entry(stray.root, 4, dir.size(), 3, dir);
    EXPECT_EQ(code_of(walk_bytes(stray.blocks.bytes())), Code::BadIdentifier);
    EXPECT_EQ(walk_bytes(stray.blocks.bytes()).error().args,
              (std::vector<std::string>{"", std::to_string(offset)}));
}

TEST(UdfTree, Links) {
    Image img;
    // A link is a run of components, each with a type, a name length, two more bytes and the name.
    // Type 2 is the root, 3 the parent and 5 a name, whose length counts the leading 8, so "usr"
    // has length 4.
    const Bytes abs = Bytes{2, 0, 0, 0} + Bytes{5, 4, 0, 0, 8, 'u', 's', 'r'} +
                      Bytes{5, 4, 0, 0, 8, 'l', 'i', 'b'};
    const Bytes rel = Bytes{3, 0, 0, 0} + Bytes{5, 2, 0, 0, 8, 'x'};
    img.file_entry(5, 12, abs.size(), 3, abs);
    img.file_entry(6, 12, rel.size(), 3, rel);
    img.directory(img.root, {img.fid("abs", 5), img.fid("rel", 6)});
    auto members = walk_bytes(img.blocks.bytes());
    ASSERT_TRUE(members);
    EXPECT_EQ((*members)[0].link_target, "/usr/lib");
    // The size is that of the target text, 8 characters, and not of the 20 bytes of link data.
    EXPECT_EQ((*members)[0].size, 8u);
    EXPECT_FALSE((*members)[0].item);
    EXPECT_EQ((*members)[1].link_target, "../x");

    // Link data past 64 KiB is refused, not read.
    img.file_entry(7, 12, 70'000, 0, short_ad(70'000, 40));
    img.directory(img.root, {img.fid("huge", 7)});
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes())), Code::LinkTooBig);

    // Many names of one link cost its data once; many links each count against the budget.
    Image shared;
    // One component of 4 + 250 = 254 bytes. The loop fits 236 of them, 59,944 bytes, which stays
    // under the 64 KiB limit for a single link.
    const Bytes long_path = Bytes{5, 250, 0, 0, 8} + Bytes(249, 'p');
    Bytes path;
    while (path.size() + long_path.size() <= 60'000) path = path + long_path;
    shared.file_entry(5, 12, path.size(), 0, short_ad(static_cast<std::uint32_t>(path.size()), 40));
    shared.data(40, path);
    std::vector<Bytes> fids;
    for (int i = 0; i < 200; ++i) fids.push_back(shared.fid("l" + std::to_string(i), 5));
    shared.directory(shared.root, fids, 80);
    disc::udf::Limits limits;
    // Without the minimum, a small image can reach its budget.
    limits.min_budget = 0;
    auto listed = walk_bytes(shared.blocks.bytes(), limits);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 200u);
    // These entries all point at the same data in block 40, but each is an entry of its own and is
    // charged again: 100 * 59,944 is nearly 6 million bytes.
    for (int i = 0; i < 100; ++i)
        shared.file_entry(100 + i, 12, path.size(), 0,
                          short_ad(static_cast<std::uint32_t>(path.size()), 40));
    fids.clear();
    for (int i = 0; i < 100; ++i) fids.push_back(shared.fid("l" + std::to_string(i), 100 + i));
    shared.directory(shared.root, fids, 80);
    EXPECT_EQ(code_of(walk_bytes(shared.blocks.bytes(), limits)), Code::UdfDirectoryBudget);
}

TEST(UdfTree, Bounds) {
    // Directory i lives in block 10 + i and holds the next one, except the last, which is empty.
    // The root holds the first, so 63 levels below the root are accepted and 64 are refused.
    const auto nested = [](std::uint32_t levels) {
        Image img;
        for (std::uint32_t i = levels; i >= 1; --i)
            img.directory(10 + i, i < levels ? std::vector<Bytes>{img.fid("d", 11 + i)}
                                             : std::vector<Bytes>{});
        img.directory(img.root, {img.fid("d", 11)});
        return walk_bytes(img.blocks.bytes());
    };
    auto deep = nested(63);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->size(), 63u);
    EXPECT_EQ(code_of(nested(64)), Code::UdfTooDeep);

    Image img;
    img.file_entry(5, 5, 2048 * 3, 0, short_ad(2048, 20) + short_ad(2048, 21) + short_ad(2048, 22));
    img.directory(img.root, {img.fid("a", 5), img.fid("b", 5), img.fid("c", 5)});
    disc::udf::Limits limits;
    // The bound is inclusive, and names count rather than entries: a, b and c share one entry yet
    // use up all three.
    limits.members = 3;
    EXPECT_TRUE(walk_bytes(img.blocks.bytes(), limits));
    limits.members = 2;
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes(), limits)), Code::UdfTooManyMembers);
    // Each bound is tried from fresh defaults, so an earlier one cannot cause the next refusal.
    limits = {};
    limits.data_extents = 2;
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes(), limits)), Code::TooManyExtents);
    limits = {};
    limits.chain = 1;
    // The chain runs from the entry to block 30 and on to 31, two steps where the limit allows
    // one. The empty block 31 ends it, and the default limit accepts the same image.
    img.file_entry(5, 5, 2048 * 2, 0, short_ad(2048, 20) + short_ad(8, 30, 3));
    img.allocation_extent(30, short_ad(2048, 21) + short_ad(8, 31, 3));
    img.allocation_extent(31, Bytes{});
    EXPECT_TRUE(walk_bytes(img.blocks.bytes()));
    EXPECT_EQ(code_of(walk_bytes(img.blocks.bytes(), limits)), Code::ChainLoop);
}

TEST(UdfNames, TimestampsAndNames) {
    // The last argument is the zone in minutes east of UTC, so 480 takes eight hours off and -60
    // adds one. The value -2047 means that no zone was given, and the time is then read as UTC.
    EXPECT_EQ(disc::udf::timestamp(stamp(2020, 1, 2, 3, 4, 5, 480)), 1577934245 - 8 * 3600);
    EXPECT_EQ(disc::udf::timestamp(stamp(2020, 1, 2, 3, 4, 5, -2047)), 1577934245);
    EXPECT_EQ(disc::udf::timestamp(stamp(2020, 1, 2, 3, 4, 5, -60)), 1577934245 + 3600);
    EXPECT_FALSE(disc::udf::timestamp(stamp(1899, 1, 2, 3, 4, 5)));
    EXPECT_FALSE(disc::udf::timestamp(stamp(2020, 13, 2, 3, 4, 5)));
    // A leading 8 means one byte a character, so 0xE9 becomes two bytes of UTF-8, and the NUL ends
    // the name before "z".
    EXPECT_EQ(disc::udf::osta_name(Bytes{8, 'a', 0xE9, 0, 'z'}), "a\xc3\xa9");
    // Half of a surrogate pair has no UTF-8 form and becomes the replacement character U+FFFD.
    EXPECT_EQ(disc::udf::osta_name(Bytes{16, 0xD8, 0x00}), "\xef\xbf\xbd");
    EXPECT_EQ(disc::udf::osta_name(Bytes{}), "");
    // Three bytes cannot hold the four-byte head of a component, so nothing is taken from them.
    EXPECT_EQ(disc::udf::link_target(Bytes{1, 0, 0}), "");
}

}  // namespace
