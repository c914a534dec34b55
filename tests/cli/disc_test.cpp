// Disc images end to end: a Rock Ridge and Joliet image made by xorriso lists with its link,
// tests, prints and extracts, the link as a regular file holding its target.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

TEST(DiscImage, ListTestPrintExtract) {
    th::Sandbox sb;
    th::write_file(sb / "in/f.txt", "first file\n");
    th::write_file(sb / "in/sub/g.txt", "second file\n");
    std::filesystem::create_symlink("f.txt", sb / "in/link");
    ASSERT_TRUE(th::peer({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", "../d.iso", "."},
                         sb / "in"));

    th::Output r = sb.tolmo({"lt", "d.iso"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Details: ISO"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Name: link\n        Type: File\n        Size: 5\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Compression: Symlink"), std::string::npos);

    r = sb.tolmo({"t", "d.iso"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = sb.tolmo({"p", "d.iso", "sub/g.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "second file\n");

    r = sb.tolmo({"x", "d.iso", "out/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::read_file(sb / "out/f.txt"), "first file\n");
    EXPECT_EQ(th::read_file(sb / "out/sub/g.txt"), "second file\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(sb / "out/link")));
    EXPECT_EQ(th::read_file(sb / "out/link"), "f.txt");
}

}  // namespace
