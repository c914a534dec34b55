// Two images that hold every form the builder makes, walked whole; with TOLMO_DISC_SEEDS set to
// a folder they are written there, as the seeds of the ISO and UDF fuzz targets
// (tests/fixtures/fuzz/iso/ and udf/).
#include <cstdlib>

#include <gtest/gtest.h>

#include "disc/iso.hpp"
#include "disc/udf.hpp"
#include "disc_builder.hpp"

namespace {

using namespace th::disc;

Blocks iso_every_form() {
    using namespace th::disc::iso;
    // The two "M;1" records form one file of 2048 + 100 bytes, since the first carries MORE. In
    // the link, flag 8 is the root, flag 1 joins "us" to the next part "r", and flag 4 is the
    // parent, which gives "/usr/..".
    std::vector<Bytes> root{
        record(20, 4096, DIR, {0}, sp()),
        record(20, 4096, DIR, {1}),
        record(30, 2048, MORE, text("M;1"), nm("multi")),
        record(31, 100, 0, text("M;1"), nm("multi")),
        record(0, 0, 0, text("L;1"), nm("link") + sl({{8, ""}, {1, "us"}, {0, "r"}, {4, ""}})),
        record(32, 5, 0, text("C;1"), nm("long-") + ce(33, 0, 20)),
        record(21, 2048, DIR, text("DEEP"), nm("deep")),
        record(22, 2048, DIR, text("RR_MOVED"), nm("rr_moved"))};
    const Bytes dir = directory(root);
    Blocks b = image(static_cast<std::uint32_t>(dir.size()));
    b.put(20, dir);
    // Block 23 is listed here with the "RE" mark and in block 21 through a "CL" placeholder. The
    // walk must show it once, as deep/moved/, and drop rr_moved/.
    b.put(22, directory({record(22, 2048, DIR, {0}), record(20, 4096, DIR, {1}),
                         record(23, 2048, DIR, text("MOVED"), nm("moved") + re())}));
    b.put(21, directory({record(21, 2048, DIR, {0}), record(20, 4096, DIR, {1}),
                         record(0, 0, 0, text("MOVED"), nm("moved") + cl(23))}));
    b.put(23, directory({record(23, 2048, DIR, {0}), record(21, 2048, DIR, {1}),
                         record(32, 5, 0, text("F;1"), nm("f.txt"))}));
    b.put(30, Bytes(2048, 'm'));
    b.put(31, Bytes(100, 'n'));
    b.put(32, text("hello"));
    // This area names its own block as its continuation. The walk must still end, with "name"
    // added once to "long-".
    b.put(33, nm("name") + ce(33, 0, 20));
    return b;
}

Blocks udf_every_form() {
    using namespace th::disc::udf;
    Image img(512);
    // With 512-byte blocks these 600 bytes fill block 20 and run into 21, so 22 is the next free
    // one.
    img.data(20, Bytes(600, 'd'));
    // The size is the sum of three extents: 600 recorded bytes, 512 allocated but not recorded
    // (type 1), and 10 that are described elsewhere. The type 3 descriptor holds no file data: it
    // points to 8 bytes at block 30, room for exactly one more short descriptor.
    img.file_entry(5, 5, 600 + 512 + 10, 0,
                   short_ad(600, 20) + short_ad(512, 0, 1) + short_ad(8, 30, 3));
    img.allocation_extent(30, short_ad(10, 22));
    // Allocation type 3 keeps the contents inside the entry itself, so this file has no data
    // block.
    img.file_entry(6, 5, 50, 3, Bytes(50, 'e'), true);
    // Two path components: type 2 is the root, and type 5 is a name of 4 bytes, an 8 for 8-bit
    // characters followed by "usr". The target is therefore "/usr".
    const Bytes link = Bytes{2, 0, 0, 0} + Bytes{5, 4, 0, 0, 8, 'u', 's', 'r'};
    img.file_entry(7, 12, link.size(), 3, link);
    // "up" leads back to the root, a loop that the walk has to list without entering again.
    img.directory(8, {img.fid("inner", 6), img.fid("up", img.root)});
    img.directory(img.root, {img.fid("holes", 5), img.fid("efe", 6), img.fid("link", 7),
                             img.fid("dir", 8), img.fid("same", 5), img.fid("hidden", 6, 0x01)});
    return img.blocks;
}

TEST(DiscSeeds, EveryFormWalks) {
    const Blocks iso_image = iso_every_form(), udf_image = udf_every_form();
    io::MemorySource iso_src(iso_image.bytes());
    auto iso_opened = disc::iso::open(iso_src);
    ASSERT_TRUE(iso_opened);
    auto items = disc::iso::walk(iso_src, *iso_opened);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 6u);  // multi, link, long-name, deep/, deep/moved/, deep/moved/f.txt
    EXPECT_EQ((*items)[1].link_target, "/usr/..");
    EXPECT_EQ((*items)[2].name, "long-name");

    io::MemorySource udf_src(udf_image.bytes());
    auto udf_opened = disc::udf::open(udf_src);
    ASSERT_TRUE(udf_opened);
    auto members = disc::udf::walk(udf_src, *udf_opened);
    ASSERT_TRUE(members);
    // Six names in the root plus "inner" and "up" in dir. "same" counts although it shares entry 5
    // with "holes", and so does "hidden" with its 0x01 flag.
    EXPECT_EQ(members->size(), 8u);
    EXPECT_EQ((*members)[0].item->extents.size(), 3u);

    // Reached only when both images opened and walked, because a failed ASSERT leaves the test
    // before anything is written.
    if (const char* folder = std::getenv("TOLMO_DISC_SEEDS")) {
        iso_image.write(std::filesystem::path(folder) / "iso-every-form.iso");
        udf_image.write(std::filesystem::path(folder) / "udf-every-form.udf");
    }
}

}  // namespace
