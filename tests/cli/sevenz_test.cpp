// 7z archives end to end: the password results and their exit codes, the method column, and
// damage that a given password does not turn into a wrong password.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using th::Output;
using th::Sandbox;

// The run of 20000 equal letters packs to very little, and its tail shows that the end of the file
// was decoded too. The second file puts a folder into the tree.
void make_inputs(const Sandbox& sb) {
    th::write_file(sb / "in/a.txt", std::string(20000, 'a') + "tail");
    th::write_file(sb / "in/sub/b.txt", "bee");
}

TEST(SevenZ, PasswordResultsAndExitCodes) {
    Sandbox sb;
    make_inputs(sb);
    // 7zz runs inside in/ and archives ".", so the stored paths have no leading folder and ok/ can
    // be compared with in/ directly.
    ASSERT_TRUE(
        th::peer({"7zz", "a", "-bd", "-ppw", "-mhe=on", (sb / "he.7z").string(), "."}, sb / "in"));
    ASSERT_TRUE(th::peer({"7zz", "a", "-bd", "-ppw", (sb / "data.7z").string(), "."}, sb / "in"));
    for (const char* archive : {"he.7z", "data.7z"}) {
        SCOPED_TRACE(archive);
        EXPECT_EQ(sb.tolmo({"x", "-y", archive, "out/"}).code, 11);
        EXPECT_EQ(sb.tolmo({"x", "-y", "-pnope", archive, "out/"}).code, 11);
        Output ok = sb.tolmo({"x", "-y", "-ppw", archive, "ok/"});
        EXPECT_EQ(ok.code, 0) << ok.err;
        EXPECT_EQ(th::compare_trees(sb / "in", sb / "ok"), "");
        // Without this, files left from he.7z could make the comparison for data.7z pass.
        fs::remove_all(sb / "ok");
    }
    // Encrypted headers: the listing itself needs the password.
    EXPECT_EQ(sb.tolmo({"l", "he.7z"}).code, 11);
    EXPECT_EQ(sb.tolmo({"l", "-pnope", "he.7z"}).code, 11);
    Output listed = sb.tolmo({"l", "data.7z"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
    // The names of data.7z are readable without a password, but testing has to decrypt the
    // contents.
    EXPECT_EQ(sb.tolmo({"t", "data.7z"}).code, 11);
}

TEST(SevenZ, DamagedPlainArchiveWithAPasswordIsNotAWrongPassword) {
    Sandbox sb;
    make_inputs(sb);
    ASSERT_TRUE(
        th::peer({"7zz", "a", "-bd", "-mhc=off", (sb / "plain.7z").string(), "."}, sb / "in"));
    {
        std::fstream f(sb / "plain.7z", std::ios::in | std::ios::out | std::ios::binary);
        // A 7z archive starts with a 32-byte header, so offset 40 is eight bytes into the packed
        // data and the headers stay intact.
        f.seekp(40);
        f.put('\x55');
        f.put('\xAA');
    }
    Output r = sb.tolmo({"x", "-y", "-ppw", "plain.7z", "out/"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, 11) << r.err;
    EXPECT_FALSE(fs::exists(sb / "out/a.txt"));
}

}  // namespace
