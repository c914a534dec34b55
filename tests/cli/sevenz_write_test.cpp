// Writing 7z archives end to end, checked by 7-Zip and bsdtar: plain, encrypted with an
// encrypted header, and self-extracting programs around Windows modules built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using th::Output;
using th::Sandbox;

void make_inputs(const Sandbox& sb) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the text\n";
    th::write_file(sb / "in/docs/a.txt", text);
    std::string noise(300000, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    th::write_file(sb / "in/docs/noise.bin", noise);
    th::write_file(sb / "in/docs/same.bin", noise);
    th::write_file(sb / "in/empty.txt", "");
    th::write_file(sb / "in/名字.txt", "unicode name");
    fs::create_directories(sb / "in/hollow/deeper");
    struct timespec times[2] = {{1000000000, 123456700}, {1234567890, 987654300}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sb / "in/docs/a.txt").c_str(), times, 0), 0);
}

std::int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

TEST(SevenZWrite, PeersReadWhatIsWritten) {
    Sandbox sb;
    make_inputs(sb);
    Output r = sb.tolmo({"a", "t.7z", "in"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(th::peer({"7zz", "t", "t.7z"}, sb.root()));
    ASSERT_TRUE(th::peer({"7zz", "x", "-y", "-opeer", "t.7z"}, sb.root()));
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "peer/in"), "");
    EXPECT_EQ(mtime_ns(sb / "peer/in/docs/a.txt"), 1234567890987654300LL);
    fs::create_directories(sb / "bsd");
    ASSERT_TRUE(th::peer({"bsdtar", "-xf", "t.7z", "-C", "bsd"}, sb.root()));
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "bsd/in"), "");
    r = sb.tolmo({"x", "t.7z", "own/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "own/in"), "");
    // One LZMA2 block per file with data, the dictionary no larger than the file needs.
    Output l = th::run({"7zz", "l", "-slt", (sb / "t.7z").string()});
    ASSERT_EQ(l.code, 0) << l.err;
    EXPECT_NE(l.out.find("Solid = -\nBlocks = 4\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Path = in/docs/a.txt\nSize = 108890\n"), std::string::npos);
    EXPECT_NE(l.out.find("Method = LZMA2:17\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Accessed = 2001-09-09 01:46:40.1234567"), std::string::npos);

    // m archives, then deletes what it archived.
    r = sb.tolmo({"m", "moved.7z", "in"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(sb / "in"));
    ASSERT_TRUE(th::peer({"7zz", "x", "-y", "-omoved", "moved.7z"}, sb.root()));
    EXPECT_EQ(th::compare_trees(sb / "own/in", sb / "moved/in"), "");
}

TEST(SevenZWrite, ManySmallFiles) {
    Sandbox sb;
    for (int i = 0; i < 2000; ++i)
        th::write_file(sb / ("many/d" + std::to_string(i % 10) + "/f" + std::to_string(i)),
                       std::to_string(i));
    Output r = sb.tolmo({"a", "many.7z", "many"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(th::peer({"7zz", "x", "-y", "-opeer", "many.7z"}, sb.root()));
    EXPECT_EQ(th::compare_trees(sb / "many", sb / "peer/many"), "");
}

TEST(SevenZWrite, PasswordEncryptsDataAndHeader) {
    Sandbox sb;
    make_inputs(sb);
    Output r = sb.tolmo({"a", "-psecret", "s.7z", "in"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(th::peer({"7zz", "t", "-psecret", "s.7z"}, sb.root()));
    ASSERT_TRUE(th::peer({"7zz", "x", "-y", "-psecret", "-opeer", "s.7z"}, sb.root()));
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "peer/in"), "");
    EXPECT_NE(th::run({"7zz", "t", "-pwrong", (sb / "s.7z").string()}).code, 0);
    // The header is encrypted: not even the names show without the password.
    Output l = th::run({"7zz", "l", "-p", (sb / "s.7z").string()});
    EXPECT_NE(l.code, 0);
    EXPECT_EQ(l.out.find("a.txt"), std::string::npos) << l.out;
    EXPECT_EQ(sb.tolmo({"l", "s.7z"}).code, 11);
    l = th::run({"7zz", "l", "-slt", "-psecret", (sb / "s.7z").string()});
    EXPECT_NE(l.out.find("7zAES:19"), std::string::npos) << l.out;  // 2^19 key rounds
    r = sb.tolmo({"x", "-psecret", "s.7z", "own/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "own/in"), "");

    // Two equal files under one key: a fresh vector per block keeps their ciphertexts apart, so
    // no 64-byte run of the archive appears twice.
    const std::string bytes = th::read_file(sb / "s.7z");
    for (std::size_t at = 32; at + 64 <= bytes.size() && at < 4096; at += 64)
        EXPECT_EQ(bytes.find(bytes.substr(at, 64), at + 1), std::string::npos) << at;
}

}  // namespace
