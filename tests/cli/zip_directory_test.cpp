// Central directories whose end record miscounts its entries or misstates its size, overlapping
// members, and the results of the shared ZIP fixtures, end to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "harness.hpp"
#include "json_check.hpp"
#include "zip_bombs.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path FIXTURES = QUORVEL_FIXTURES;

// This has to be a macro, since GTEST_SKIP returns from the function it stands in, and from a
// helper it would not end the test. The caller's semicolon completes the statement.
#define NEED_FIXTURES()                                       \
    if (!fs::is_directory(FIXTURES))                          \
    GTEST_SKIP() << "the shared fixtures folder " << FIXTURES \
                 << " is absent; set the CMake option QUORVEL_FIXTURES"

// The end record of this Go fixture says the directory is 152 bytes where it is 168: both
// members read, as with 7-Zip, and every command warns once and ends with code 1.
TEST(ZipDirectory, AMisstatedDirectorySizeReadsAsPeersDo) {
    NEED_FIXTURES();
    th::Sandbox sb;
    const fs::path zip = FIXTURES / "zip/zip-go-bad-cd-size.zip";
    const std::string warning =
        "its end record says 2 entries in 152 bytes, but the central directory holds 2 entries "
        "in 168 bytes";
    // The three results are kept so that the loop below can hold them all to the same warning. The
    // files that x writes to out/ are compared with 7-Zip's further down.
    th::Output l = sb.tolmo({"l", zip.string()});
    EXPECT_EQ(l.code, 1) << l.err;
    EXPECT_NE(l.out.find("test.txt"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("gophercolor16x16.png"), std::string::npos) << l.out;
    th::Output t = sb.tolmo({"t", zip.string()});
    EXPECT_EQ(t.code, 1) << t.err;
    th::Output x = sb.tolmo({"x", zip.string(), "out/"});
    EXPECT_EQ(x.code, 1) << x.err;
    for (const th::Output* r : {&l, &t, &x}) {
        // The second search starts one character after the first hit, so any further warning fails
        // it, whatever its text. If the expected warning is missing, npos + 1 wraps to 0 and the
        // whole output is searched, which shows a warning in other words.
        const auto at = r->err.find("WARNING: " + zip.string() + ": " + warning);
        EXPECT_NE(at, std::string::npos) << r->err;
        EXPECT_EQ(r->err.find("WARNING", at + 1), std::string::npos) << "warned twice: " << r->err;
    }
    // 7-Zip extracts both too (and ends with an error code of its own for the damage).
    th::run({"7zz", "x", "-bd", "-o" + (sb / "peer").string(), zip.string()});
    // 7-Zip's exit code is not checked above, so this makes sure that it did extract before its
    // tree serves as the reference.
    ASSERT_TRUE(fs::exists(sb / "peer/test.txt"));
    EXPECT_EQ(th::compare_trees(sb / "peer", sb / "out"), "");
    EXPECT_EQ(th::read_file(sb / "out/test.txt"), "This is a test text file.\n");
    // The JSON answer carries the same outcome in its own fields: exit code 1 and exactly one
    // warning.
    th::Output json = sb.tolmo({"l", "-json", zip.string()});
    EXPECT_EQ(th::py_json(json.out, "print(get(doc,'exit_code'), len(get(doc,'warnings')))"),
              "1 1\n");
}

// 70,000 members without ZIP64 records: the 16-bit count in the end record wrapped to 4,464.
TEST(ZipDirectory, AWrappedCountListsEveryMember) {
    th::Sandbox sb;
    // Every member is one stored byte under a name of 10 bytes, such as d00/f00000. A central
    // entry thus takes 46 + 10 = 56 bytes, and 70,000 of them make the 3,920,000 bytes expected
    // below. The end record stores 70000 % 65536 = 4464 as its count but the true size, so only
    // the count is off. The local part is 70,000 * 41 = 2,870,000 bytes, so all offsets fit in 32
    // bits without ZIP64.
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import struct, zlib, sys\n"
                          "n = 70000\n"
                          "local, central = bytearray(), bytearray()\n"
                          "crc = zlib.crc32(b'x')\n"
                          "for i in range(n):\n"
                          "    name = b'd%02d/f%05d' % (i // 1000, i)\n"
                          "    at = len(local)\n"
                          "    local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21,"
                          " crc, 1, 1, len(name), 0) + name + b'x'\n"
                          "    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0,"
                          " 0, 0, 0x21, crc, 1, 1, len(name), 0, 0, 0, 0, 0, at) + name\n"
                          "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n % 65536, n % 65536,"
                          " len(central), len(local), 0)\n"
                          "open(sys.argv[1], 'wb').write(local + central + end)\n",
                          (sb / "wrapped.zip").string()}));
    // Every peer sees all of them.
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import zipfile, sys\n"
                          "assert len(zipfile.ZipFile(sys.argv[1]).infolist()) == 70000\n",
                          (sb / "wrapped.zip").string()}));
    // The last entry is checked along with the number of files: i = 69999 gives d69/f69999, well
    // past the 4464 entries at which a reader trusting the count would stop.
    th::Output l = sb.tolmo({"l", "-json", "wrapped.zip"});
    EXPECT_EQ(l.code, 1);
    // Splitting at the first ": " cuts the leading part off the warning, so that only its fixed
    // wording is compared.
    EXPECT_EQ(th::py_json(l.out,
                          "a = get(doc,'archives')[0]\n"
                          "print(get(a,'files'), get(get(a,'entries')[-1],'name'))\n"
                          "print(get(doc,'warnings')[0].split(': ', 1)[1])"),
              "70000 d69/f69999\nits end record says 4464 entries in 3920000 bytes, but the "
              "central directory holds 70000 entries in 3920000 bytes; every entry found is "
              "read\n");
    // Testing has to reach all 70,000 members as well, and it ends with code 1 for the warning
    // although the data is intact.
    th::Output t = sb.tolmo({"t", "-json", "wrapped.zip"});
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(th::py_json(t.out, "print(get(get(doc,'archives')[0],'files'))"), "70000\n");
}

// Many entries over one local header: listed as they are, refused as a bomb by t and x before
// anything is written, with the codes a bomb gets.
TEST(ZipDirectory, OverlappingMembersAreRefused) {
    th::Sandbox sb;
    ASSERT_TRUE(th::peer({"python3", "-c", std::string(th::OVERLAP_SCRIPT), "deflated", "4000",
                          (sb / "overlap.zip").string()}));
    // Listing unpacks nothing, so it succeeds without the refusal that t and x give.
    EXPECT_EQ(sb.tolmo({"l", "overlap.zip"}).code, 0);
    const std::string message =
        "The members m0000 and m0001 share data in the archive, which is 204 KB but would "
        "unpack to 3.9 GB; overlapping members look like a decompression bomb and were refused";
    // The refusal names the first two members that overlap and sets the archive's size against the
    // unpacked size. For t it ends with code 3, while x below ends with 5.
    th::Output t = sb.tolmo({"t", "overlap.zip"});
    EXPECT_EQ(t.code, 3);
    EXPECT_NE(t.err.find(message), std::string::npos) << t.err;
    // Neither switch may get past the refusal. Both rounds share the folder out/, so anything the
    // first one left there would fail the second one's check too.
    for (const char* mode : {"-y", "-or"}) {
        th::Output x = sb.tolmo({"x", mode, "overlap.zip", "out/"});
        EXPECT_EQ(x.code, 5) << mode;
        EXPECT_NE(x.err.find(message), std::string::npos) << x.err;
        // The output folder itself may have been created, but it must hold nothing.
        EXPECT_TRUE(!fs::exists(sb / "out") || fs::is_empty(sb / "out")) << mode;
    }
}

// What list and test end with for every other ZIP fixture of the shared folder, pinned so that
// reading the directory by its entries changes nothing else. The password-protected ones are
// tested without a password (code 11).
TEST(ZipDirectory, EveryOtherFixtureKeepsItsResult) {
    NEED_FIXTURES();
    // The exit codes expected of l and t for one file of the fixtures' zip folder.
    struct Row {
        const char* file;
        int list, test;
    };
    // In this table an archive that l refuses with 6 is refused by t with 6 as well. Where l ends
    // with 0, the directory could be read, and a 3 or 11 from t then concerns the members:
    // zip-implode.zip, for example, lists with 0 and tests with 3. Each volume of the split set,
    // .001 to .006, is given as the argument in turn and must lead to the same result. A new
    // fixture needs a row here and one in the manifest.
    const Row rows[] = {
        {"zip-deflate64.zip", 0, 0},
        {"zip-ppmd.zipx", 0, 0},
        {"zip-ppmd-multi.zipx", 0, 0},
        {"zip-ppmd-large.zip", 0, 0},
        {"zip-lzma.zipx", 0, 0},
        {"zip-lzma-eos.zipx", 0, 0},
        {"zip-lzma-by-7z.zip", 0, 0},
        {"zip-lzma-4gib-dict-localonly.zipx", 6, 6},
        {"zip-xz.zipx", 0, 0},
        {"zip-zstd.zipx", 0, 0},
        {"zip-bzip2.zipx", 0, 0},
        {"zip-implode.zip", 0, 3},
        {"zip-aes256.zip", 0, 11},
        {"zip-aes128.zip", 0, 11},
        {"zip-aes-lzma.zip", 0, 11},
        {"zip-zipcrypto.zip", 0, 11},
        {"zip-zipcrypto-stored.zip", 0, 11},
        {"zip-encrypted-mixed.zip", 0, 11},
        {"zip-central-dir-encrypted.zip", 6, 6},
        {"zip-zip64.zip", 0, 0},
        {"zip-data-descriptor.zip", 0, 0},
        {"zip-deflate-split.zip.001", 0, 0},
        {"zip-deflate-split.zip.002", 0, 0},
        {"zip-deflate-split.zip.003", 0, 0},
        {"zip-deflate-split.zip.004", 0, 0},
        {"zip-deflate-split.zip.005", 0, 0},
        {"zip-deflate-split.zip.006", 0, 0},
        {"zip-spanned.zip", 6, 6},
        {"zip-spanned.z01", 6, 6},
        {"zip-with-prefix.zip", 6, 6},
        {"zip-cp866-names.zip", 0, 0},
        {"zip-utf8-names-jp.zip", 0, 0},
        {"zip-unicode-path-extra.zip", 0, 0},
        {"zip-symlink.zip", 0, 0},
        {"zip-path-traversal.zip", 0, 0},
        {"zip-symlink-dotdot.zip", 0, 0},
        {"zip-nested-stored.zip", 0, 0},
        {"zip-malformed.zip", 6, 6},
        {"zip-size-exceeds-declared.zip", 0, 3},
        {"zip-bad-local-extra.zip", 0, 0},
        {"zip-go-test-comment.zip", 0, 0},
        {"zip-go-prefix.zip", 6, 6},
        {"zip-go-trailing-junk.zip", 0, 0},
        {"zip-go-notzip.zip", 6, 6},
        {"zip-go-dd.zip", 0, 0},
        {"zip-go-dd-nosig.zip", 0, 0},
        {"zip-go-dd-sig.zip", 0, 0},
        {"zip-go-crc32-not-streamed.zip", 0, 0},
        {"zip-go-winxp.zip", 0, 0},
        {"zip-go-unix.zip", 0, 0},
        {"zip-go-dupdir.zip", 0, 0},
        {"zip-go-subdir.zip", 0, 0},
        {"zip-go-time-7zip.zip", 0, 0},
        {"zip-go-time-infozip.zip", 0, 0},
        {"zip-go-time-osx.zip", 0, 0},
        {"zip-go-time-win7.zip", 0, 0},
        {"zip-go-time-winzip.zip", 0, 0},
        {"zip-go-time-go.zip", 0, 0},
        {"zip-go-time-22738.zip", 0, 0},
        {"zip-go-utf8-7zip.zip", 0, 0},
        {"zip-go-utf8-infozip.zip", 0, 0},
        {"zip-go-utf8-osx.zip", 0, 0},
        {"zip-go-utf8-winzip.zip", 0, 0},
        {"zip-go-zip64.zip", 0, 0},
        {"zip-go-zip64-2.zip", 0, 0},
        {"zip-py-dirs.zip", 0, 0},
        {"zip-py-cp437-names.zip", 0, 0},
        {"zip-py-script-prefix.zip", 6, 6},
        {"zip-py-script-prefix-zip64.zip", 6, 6},
        {"zip-cc-stored-dd.zip", 6, 6},
        {"zip-cc-stored-dd-nosig.zip", 6, 6},
        {"zip-cc-stored-dd-sizes-differ.zip", 6, 6},
        {"zip-cc-stored-dd-contradicts.zip", 6, 6},
        {"zip-cc-deflate64-dd.zip", 0, 0},
        {"zip-cc-deflate64-readbeyond.zip", 0, 0},
        {"zip-cc-unix-time.zip", 0, 0},
        {"zip-cc-uid-gid.zip", 0, 0},
        {"zip-cc-unix-symlinks.zip", 0, 0},
        {"zip-cc-shrunk-dos.zip", 0, 3},
        {"zip-cc-implode-4k-2trees.zip", 0, 3},
        {"zip-cc-winzip.zip", 0, 0},
        {"zip-cc-utf8-winzip.zip", 0, 0},
        {"zip-cc-utf8-7zip.zip", 0, 0},
        {"zip-cc-unicode-extra-bad-version.zip", 0, 0},
        {"zip-cc-freebsd.zip", 0, 0},
        {"zip-cc-sunos.zip", 0, 0},
        {"zip-cc-jar-tool.jar", 0, 0},
        {"zip-cc-jar-dir-flags.jar", 0, 0},
        {"zip-cc-duplicate-name.zip", 0, 0},
        {"zip-cc-zip64-excess-extra.zip", 0, 0},
        {"zip-cc-stored-first.zip", 0, 0},
        {"zip-cc-truncated-bad-name.zip", 6, 6},
        {"zip-cc-bad-zip64-extra.zip", 6, 6},
        {"zip-cc-bad-extra-fields.zip", 6, 6},
        {"zip-cc-text-prefix.zip", 6, 6},
        {"zip-cc-pk00-prefix.zip", 6, 6},
        {"zip-cc-bytes-after-data.zip", 0, 0},
        {"zip-cc-trailer.zip", 0, 0},
        {"zip-cc-no-signature.zip", 6, 6},
        {"zip-cc-bomb.xlsx", 0, 0},
        {"zip-cc-empty-cd.zip", 6, 6},
        {"zip-cc-xz-by-7zip.zip", 0, 0},
        {"zip-cc-zstd.zip", 0, 0},
        {"zip-cc-cd-order.zip", 0, 0},
        {"zip-cc-long-name.zip", 0, 0},
        {"zip-cc-lone-first-volume.zip.001", 6, 6},
        {"zip-cc-macos-nested.zip", 0, 0},
        {"zip-cc-android.apk", 0, 0},
        {"zip-cc-fuzz-647.zip", 6, 6},
        {"zip-cc-spanned-zip64.z01", 6, 6},
        {"zip-cc-spanned-zip64.z02", 6, 6},
        {"zip-cc-spanned-zip64.zip", 6, 6},
    };
    // Every ZIP row of the MANIFEST is in the table, so that a new fixture is not passed over.
    std::ifstream manifest(FIXTURES / "MANIFEST.md");
    std::string line;
    std::set<std::string> listed;
    // Takes the file name from a table row that starts with "| zip/": from "| zip/zip-xz.zipx |
    // ..." it captures zip-xz.zipx. The name must be followed by a space and a bar, and rows for
    // other folders do not match.
    const std::regex zip_row(R"(^\| zip/([^ |]+) \|)");
    // If the manifest cannot be opened, the loop body does not run, listed stays empty and the
    // comparison below fails, so a missing manifest does not pass unnoticed.
    while (std::getline(manifest, line))
        if (std::smatch m; std::regex_search(line, m, zip_row)) listed.insert(m[1]);
    // This fixture has a test of its own above, with a warning and code 1, so it is added here by
    // hand instead of having a row.
    std::set<std::string> pinned{"zip-go-bad-cd-size.zip"};
    for (const Row& r : rows) pinned.insert(r.file);
    // Comparing whole sets works in both directions: it catches a manifest row without expected
    // codes and also a table row whose file the manifest does not list. A name given twice counts
    // once.
    EXPECT_EQ(listed, pinned);

    th::Sandbox sb;
    // The checks in this loop are EXPECTs, so one run reports every fixture that changed, and the
    // trace tells which file a failure belongs to.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        const std::string path = (FIXTURES / "zip" / r.file).string();
        th::Output l = sb.tolmo({"l", path});
        EXPECT_EQ(l.code, r.list) << l.err;
        th::Output t = sb.tolmo({"t", path});
        EXPECT_EQ(t.code, r.test) << t.err;
        // Guards against false alarms: a directory that agrees with its end record must not bring
        // up the mismatch warning, and the fixtures refused with 6 must not warn either. Only the
        // error output of l is searched; a warning from t would show in its exit code where 0 is
        // expected.
        EXPECT_EQ(l.err.find("WARNING"), std::string::npos) << l.err;
    }
}

}  // namespace
