/*
 * Checks that a file's identity comes from the file itself: a hard link, a followed symbolic link
 * and a dotted path all agree, and a missing file has none.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "io/file_id.hpp"

namespace fs = std::filesystem;

TEST(FileId, EveryNameOfOneFileGivesOneIdentity) {
    th::TempDir dir;
    th::write_file(dir / "f", "x");
    // The same content as "f", so an identity built from content would not tell them apart.
    th::write_file(dir / "g", "x");
    fs::create_hard_link(dir / "f", dir / "hard");
    fs::create_symlink(dir / "f", dir / "soft");
    const auto f = io::file_id(dir / "f");
    ASSERT_TRUE(f);
    EXPECT_EQ(io::file_id(dir / "hard"), f);
    EXPECT_EQ(io::file_id(dir / "soft"), f);
    EXPECT_EQ(io::file_id(dir / "." / "f"), f);
    EXPECT_NE(io::file_id(dir / "soft", false), f);  // the link itself
    EXPECT_NE(io::file_id(dir / "g"), f);
    EXPECT_EQ(io::file_id(dir / "absent"), std::nullopt);
}
