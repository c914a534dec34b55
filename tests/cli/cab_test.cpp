// Cabinets end to end: a gcab cabinet lists, tests, prints and extracts; a chained cabinet and a
// Quantum member are refused with code 2 before the destination is made.
#include <gtest/gtest.h>

#include "cabinets.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CabCommands, GcabCabinetEndToEnd) {
    th::Sandbox sb;
    th::write_file(sb / "in/docs/a.txt", "alpha\n");
    th::write_file(sb / "in/b.txt", std::string(100000, 'b'));
    ASSERT_TRUE(th::peer({"gcab", "-cz", "../c.cab", "docs/a.txt", "b.txt"}, sb / "in"));
    th::Output r = sb.tolmo({"lb", "c.cab", "-idq"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "docs\\a.txt\nb.txt\n");  // shown as the command line shows folders
    r = sb.tolmo({"t", "c.cab"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("All OK"), std::string::npos) << r.out;
    r = sb.tolmo({"p", "c.cab", "docs/a.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "alpha\n");
    r = sb.tolmo({"x", "c.cab", "out/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "out"), "");
}

TEST(CabCommands, RefusalsAnswerCodeTwo) {
    TH_NEED_FIXTURES();
    th::Sandbox sb;
    th::CabOptions next;
    next.next = "data2.cab";
    th::write_file(sb / "data1.cab", th::cabinet({{"a.txt", "abc"}}, next));
    fs::copy_file(th::fixture("cab/cab-mszip-lzx-quantum.cab"), sb / "q.cab");
    for (const char* cab : {"data1.cab", "q.cab"})
        for (const char* command : {"t", "x"}) {
            SCOPED_TRACE(std::string(command) + " " + cab);
            th::Output r = sb.tolmo({command, cab, "out/", "-idq"});
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_NE(r.err.find("Unsupported format or feature: "), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(sb / "out"));  // refused before the folder is made
        }
    EXPECT_EQ(sb.tolmo({"l", "data1.cab"}).code, 0);
    th::Output r = sb.tolmo({"x", "q.cab", "mszip.txt", "lzx.txt", "some/", "-idq"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(sb / "some/lzx.txt") && !fs::exists(sb / "some/qtm.txt"));
}

}  // namespace
