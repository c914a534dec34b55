// Writing 7z archives end to end, checked by 7-Zip and bsdtar: plain, encrypted with an
// encrypted header, and self-extracting programs around Windows modules built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "cli_support.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using th::Output;
using th::Sandbox;

// The tree mixes compressible text, incompressible noise, two equal files, an empty file, a
// non-ASCII name and folders holding no files, so each comparison covers all of these at once.
void make_inputs(const Sandbox& sb) {
    std::string text;
    // The size is fixed and checked later: 18 constant bytes in each of 5000 lines make 90000, and
    // the digits add 10 + 180 + 2700 + 16000 = 18890, together 108890.
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of the text\n";
    th::write_file(sb / "in/docs/a.txt", text);
    std::string noise(300000, '\0');
    // A fixed seed gives the same bytes on every run. The unsigned product wraps at 32 bits, and
    // the top byte is taken because the low bits of such a generator repeat quickly.
    std::uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    th::write_file(sb / "in/docs/noise.bin", noise);
    th::write_file(sb / "in/docs/same.bin", noise);
    th::write_file(sb / "in/empty.txt", "");
    th::write_file(sb / "in/名字.txt", "unicode name");
    fs::create_directories(sb / "in/hollow/deeper");
    // The first entry is the access time, the second the modification time. Both are whole
    // multiples of 100 ns, the tick of 7z timestamps, so they can come back exactly.
    struct timespec times[2] = {{1000000000, 123456700}, {1234567890, 987654300}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sb / "in/docs/a.txt").c_str(), times, 0), 0);
}

// Gives the modification time as nanoseconds since the epoch, or -1 when stat fails, which cannot
// equal the positive time the test expects.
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
    ASSERT_TRUE(th::peer({"/usr/bin/python3", "-c",
                          "import py7zr,sys\nwith py7zr.SevenZipFile(sys.argv[1]) as z: "
                          "z.extractall(sys.argv[2])",
                          "t.7z", "py"},
                         sb.root()));
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "py/in"), "");
    r = sb.tolmo({"x", "t.7z", "own/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::compare_trees(sb / "in", sb / "own/in"), "");
    // One LZMA2 block per file with data, the dictionary no larger than the file needs.
    Output l = th::run({"7zz", "l", "-slt", (sb / "t.7z").string()});
    ASSERT_EQ(l.code, 0) << l.err;
    // The four blocks are a.txt, noise.bin, same.bin and the file with the Unicode name; empty.txt
    // has no data and so no block.
    EXPECT_NE(l.out.find("Solid = -\nBlocks = 4\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Path = in/docs/a.txt\nSize = 108890\n"), std::string::npos);
    // The number is a power of two: 2^16 = 65536 is too small for the 108890 bytes of a.txt, while
    // 2^17 = 131072 holds them.
    EXPECT_NE(l.out.find("Method = LZMA2:17\n"), std::string::npos) << l.out;
    // This is second 1000000000 in UTC with its fraction at 100 ns precision, the access time set
    // by make_inputs.
    EXPECT_NE(l.out.find("Accessed = 2001-09-09 01:46:40.1234567"), std::string::npos);

    // m archives, then deletes what it archived.
    r = sb.tolmo({"m", "moved.7z", "in"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(sb / "in"));
    ASSERT_TRUE(th::peer({"7zz", "x", "-y", "-omoved", "moved.7z"}, sb.root()));
    // The source is gone by now, so the copy extracted earlier, already found equal to it, stands
    // in for it.
    EXPECT_EQ(th::compare_trees(sb / "own/in", sb / "moved/in"), "");
}

TEST(SevenZWrite, ManySmallFiles) {
    Sandbox sb;
    // File i goes to folder i % 10, so f1234 lands in d4 and each of the ten folders gets 200
    // files, with contents of one to four bytes.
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
    // The scan starts behind the 32-byte start header. Each window is searched for from at + 1, so
    // it cannot match itself, and the search runs to the end of the archive. Only starts below
    // 4096 are tried, at most 64 windows, which bounds the cost.
    for (std::size_t at = 32; at + 64 <= bytes.size() && at < 4096; at += 64)
        EXPECT_EQ(bytes.find(bytes.substr(at, 64), at + 1), std::string::npos) << at;
}

namespace sfx_test {

// Reads from the highest byte down, so 78 56 34 12 gives 0x12345678. The cast to an unsigned byte
// stops sign extension from spoiling the higher bits. The caller must make sure that at + 3 lies
// inside the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
    return v;
}

// The inverse of le32: it overwrites four existing bytes, lowest first, and never grows the
// string.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Where a module's certificate-table entry lies: after the data directory of a PE32 or PE32+
// optional header.
std::size_t certificate_entry(const std::string& module) {
    // The field at 0x3C holds the offset of the PE signature. The optional header follows 24 bytes
    // later, after the 4-byte signature and the 20-byte file header, and its first two bytes tell
    // PE32+ (0x20B) from PE32.
    const std::size_t e = le32(module, 0x3C);
    const bool plus = (static_cast<std::uint8_t>(module[e + 24]) | module[e + 25] << 8) == 0x20B;
    // The directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one. The
    // certificate entry is the fifth, after four of 8 bytes: 24 + 112 + 32 = 168 and 24 + 96 + 32
    // = 152.
    return e + (plus ? 168 : 152);
}

// The module signed in appearance: a certificate entry over an overlay behind its image, and a
// CheckSum.
std::string with_overlay(std::string module) {
    // Taken before the overlay is appended, since this size is where the overlay will begin. The
    // certificate entry holds a file offset, unlike the other directories, which hold memory
    // addresses.
    const std::size_t image = module.size();
    put32(module, certificate_entry(module), static_cast<std::uint32_t>(image));
    put32(module, certificate_entry(module) + 4, 512);
    // CheckSum lies 64 bytes into the optional header in both formats, hence 24 + 64 = 88. Any
    // nonzero value would do to show that it gets cleared.
    put32(module, le32(module, 0x3C) + 88, 0x1234567);
    module += std::string(512, '\x5A');
    return module;
}

using cli::build_module;
using cli::install;
using cli::run_installed;

TEST(SevenZSfx, ModulesAreCutPatchedAndFollowedByTheArchive) {
    // The two compilers produce PE32 and PE32+, so both offsets of the certificate entry are
    // exercised.
    for (const char* compiler : {"i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc"}) {
        SCOPED_TRACE(compiler);
        Sandbox sb;
        make_inputs(sb);
        const std::string image = build_module(sb, compiler, "stub.exe");
        ASSERT_FALSE(image.empty());
        // Only the installed copy gets the overlay; image stays as built, to be compared with the
        // output.
        const fs::path tolmo = install(sb, with_overlay(image));
        Output r = run_installed(sb, tolmo, {"a", "-sfx", "-psecret", "out", "in"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const std::string out = th::read_file(sb / "out.exe");
        // Keeps the later substr calls in range: the image must be followed by the 16-byte marker
        // block and at least one byte more.
        ASSERT_GT(out.size(), image.size() + 16);
        // The image alone, its certificate entry and CheckSum zero, then the marker block.
        std::string expected = image;
        // The built image may carry a CheckSum of its own, so it is cleared in the expected copy.
        // The certificate entry needs no such step because with_overlay changed another copy.
        put32(expected, le32(image, 0x3C) + 88, 0);
        EXPECT_EQ(out.substr(0, image.size()), expected);
        EXPECT_EQ(le32(out, certificate_entry(out)), 0u);
        EXPECT_EQ(le32(out, certificate_entry(out) + 4), 0u);
        // Sixteen marker bytes, then the six-byte 7z signature, must follow the image directly,
        // which also proves that the overlay was dropped. The length is given because the literal
        // contains zero bytes that would end it early.
        EXPECT_EQ(out.substr(image.size(), 22),
                  std::string("QuorvelSFX\x00\x01\x00\x00\x00\x00\x37\x7A\xBC\xAF\x27\x1C", 22));
        ASSERT_TRUE(th::peer({"7zz", "t", "-psecret", "out.exe"}, sb.root()));
        r = sb.tolmo({"x", "-psecret", "out.exe", "own/"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(th::compare_trees(sb / "in", sb / "own/in"), "");
    }
}

TEST(SevenZSfx, RefusedModulesLeaveNoOutput) {
    Sandbox sb;
    th::write_file(sb / "in/a.txt", "alpha");
    const std::string image = build_module(sb, "x86_64-w64-mingw32-gcc", "stub.exe");
    ASSERT_FALSE(image.empty());
    fs::path tolmo = install(sb, image);
    // This shows that the unchanged module is accepted, and made.exe then serves below as a module
    // that already carries an archive.
    Output made = run_installed(sb, tolmo, {"a", "-sfx", "made.exe", "in"});
    ASSERT_EQ(made.code, 0) << made.err;

    // The same headers moved past the first 4 KiB, over bytes of a section: a whole program
    // still, but not one whose archive a reader finds.
    std::string far = image;
    // The copied headers end at 5000 + 0x300 = 5768, so the replacement stays inside the file and
    // its size does not change.
    ASSERT_GT(far.size(), 6000u);
    far.replace(5000, 0x300, image.substr(le32(image, 0x3C), 0x300));
    put32(far, 0x3C, 5000);
    const std::string missing;
    struct Case {
        const char* what;
        std::string module;
        const char* message;
    };
    // The truncated case keeps 200 bytes from the PE signature on. In PE32+ the section table
    // comes only after 24 + 240 = 264 bytes, so the cut falls inside the optional header.
    const std::vector<Case> cases{
        {"none", missing, "The self-extractor module quorvel-sfx.exe is missing"},
        {"carries an archive", th::read_file(sb / "made.exe"),
         "The self-extractor module already carries an archive"},
        {"not a program", "just text, not a program",
         "The self-extractor module is not a valid Windows program"},
        {"truncated section table", image.substr(0, le32(image, 0x3C) + 200),
         "The self-extractor module is not a valid Windows program"},
        {"headers beyond 4 KiB", far, "The self-extractor module is not a valid Windows program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tolmo = install(sb, c.module);
        Output r = run_installed(sb, tolmo, {"a", "-sfx", "refused.exe", "in"});
        EXPECT_NE(r.code, 0);
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        // All cases share this output name, so a file left by one would also fail the ones after
        // it.
        EXPECT_FALSE(fs::exists(sb / "refused.exe"));
    }
}

TEST(SevenZSfx, TheProgramStillRunsUnderWine) {
    const char* wine = "/usr/lib/wine/wine64";
    // A missing Wine fails the test instead of skipping it.
    ASSERT_TRUE(fs::exists(wine)) << "wine64 is needed";
    Sandbox sb;
    th::write_file(sb / "in/a.txt", "alpha");
    // The module gets an overlay here too, so the run shows that a program cut back to its image
    // and patched still loads.
    const fs::path tolmo =
        install(sb, with_overlay(build_module(sb, "x86_64-w64-mingw32-gcc", "s.exe")));
    Output r = run_installed(sb, tolmo, {"a", "-sfx", "out.exe", "in"});
    ASSERT_EQ(r.code, 0) << r.err;
    th::RunOptions o;
    o.cwd = sb.root();
    // The prefix lies in the sandbox, which keeps the user's own Wine settings out of the run. The
    // empty override disables mscoree and mshtml, so setting up the prefix does not stop to offer
    // Mono or Gecko.
    o.env = {{"WINEPREFIX", (sb / "wine").string()},
             {"WINEDEBUG", "-all"},
             {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    // The first start in a new prefix has to create it, which takes far longer than the program
    // itself.
    o.timeout = std::chrono::seconds(120);
    Output ran = th::run({wine, "out.exe"}, o);
    th::run({"/usr/lib/wine/wineserver", "-k"}, o);  // this prefix's server only
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("hello from the module"), std::string::npos) << ran.out << ran.err;
}

}  // namespace sfx_test

}  // namespace
