// The a, m, u and f commands end to end: archive names and kinds, input collection by path
// mode and masks, encryption, the test after adding, moving, updating, and the JSON objects.
// What tolmo writes is read back by python3's zipfile and by 7z.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "harness.hpp"
#include "json_check.hpp"
#include "live_child.hpp"
#include "quorvel/debris.hpp"
#include "zip_peers.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

using cli::Background;
using cli::tolmo_in;
using cli::writing;
using cli::zip_names;

// Reads one member through python3's zipfile, so tolmo's own reader has no part in the check;
// zipfile also compares the CRC-32 while reading. The text is written without an added newline and
// decoded as UTF-8, so this suits text members. A missing name raises in python, which fails the
// expectation here, and the test goes on with whatever reached stdout.
std::string zip_member(const fs::path& zip, const std::string& name) {
    Output r = th::run({"python3", "-c",
                        "import sys, zipfile\n"
                        "sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())",
                        zip.string(), name});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// Joins the arguments for SCOPED_TRACE messages; the trailing space is harmless there, but the
// result is no command line, since nothing is quoted.
std::string joined(const V& v) {
    std::string s;
    for (const auto& a : v) s += a + " ";
    return s;
}

// The fixture tree of the collection table.
void make_tree(const fs::path& t) {
    // The capital in docs/Deep matters to the expected orders: 'D' sorts before 'a' bytewise, so
    // docs/Deep/ comes ahead of docs/a.txt. Adding or renaming a file here changes several rows of
    // the table that uses this tree.
    th::write_file(t / "top.txt", "top");
    th::write_file(t / "notes.bak", "bak");
    th::write_file(t / "old.txt" / "inner.bin", "inner");  // a folder whose name ends in .txt
    th::write_file(t / "docs" / "a.txt", "a");
    th::write_file(t / "docs" / "b.bak", "b");
    th::write_file(t / "docs" / "Deep" / "c.txt", "c");
    th::write_file(t / "src" / "x.c", "x");
    th::write_file(t / "src" / "y.h", "y");
    th::write_file(t / "src" / "sub" / "z.c", "z");
    fs::create_directories(t / "empty");
}

// Runs one row per fresh sandbox: in.txt is written, the row's setup adds what should already
// exist, and the command runs with -json. A row then expects either the name of the archive
// written or the exact error text, together with its exit code.
TEST(Add, NamesAndKindsTable) {
    const std::string rar_text =
        "RAR archives are read-only: Quorvel does not create or modify RAR archives.";
    const std::string wim_text =
        "Quorvel cannot create WIM images (a .wim is read-only here: its offset table, metadata "
        "and index address each other by offset and hash); use DISM, or name the archive .zip "
        "or .7z";
    // Returns a setup that makes a ZIP under the given name, whatever its extension, so that
    // x.zip.001 can be a valid archive. The closure keeps just the pointer, which is fine for the
    // string literals passed here.
    const auto real_zip = [](const char* name) {
        return [name](const Sandbox& sb) { cli::make_zip(sb / name, {{"old.txt", "old"}}); };
    };
    // Makes a setup for a file that exists under an archive's name but holds plain text, for the
    // rows that expect an existing file to be refused.
    const auto junk = [](const char* name) {
        return [name](const Sandbox& sb) { th::write_file(sb / name, "not an archive at all"); };
    };
    // Rows that read the shared fixtures are left out, and the test then reported skipped,
    // when that folder is absent.
    std::size_t without_fixtures = 0;
    // A setup cannot tell the loop directly that it did nothing, so it raises the counter instead,
    // and the loop compares the counter before and after the call. The counter is captured by
    // reference and must outlive the table.
    const auto fixture = [&without_fixtures](const char* from, const char* to) {
        return [from, to, &without_fixtures](const Sandbox& sb) {
            if (th::no_fixtures()) {
                without_fixtures++;
                return;
            }
            fs::copy_file(th::fixture(from), sb / to);
        };
    };
    const std::function<void(const Sandbox&)> none = [](const Sandbox&) {};
    // Exit code 0 decides how the result is read, so a row cannot expect both a written archive
    // and a message.
    struct Case {
        V args;
        std::function<void(const Sandbox&)> setup;
        int code;
        std::string result;  // success: the archive written; failure: the error text
    } cases[] = {
        {{"a", "backup", "in.txt"}, none, 0, "backup.zip"},
        {{"a", "X.ZIP", "in.txt"}, none, 0, "X.ZIP"},
        {{"a", "lib.jar", "in.txt"}, none, 0, "lib.jar"},
        {{"a", "w.zipx", "in.txt"}, none, 0, "w.zipx"},
        {{"a", ".hidden", "in.txt"}, none, 0, ".hidden.zip"},
        {{"a", "-afzip", "data.bin", "in.txt"}, none, 0, "data.bin"},  // the extension stays
        {{"a", "-afzip", "backup", "in.txt"}, none, 0, "backup.zip"},
        {{"a", "newdir/", "in.txt"}, none, 0, "newdir.zip"},  // a trailing '/' names no folder
        {{"a", "-afzip", "newdir//", "in.txt"}, none, 0, "newdir.zip"},
        {{"a", "notes.rar", "in.txt"},
         none,
         7,
         "Quorvel cannot create RAR archives (RAR is a proprietary format); name the archive "
         ".zip or .7z"},
        {{"a", "Disc.ISO", "in.txt"},
         none,
         7,
         "Quorvel cannot create ISO disc images (an image is a file system, not a compressed "
         "archive); name the archive .zip, .7z or .tar"},
        {{"a", "c.cab", "in.txt"},
         none,
         7,
         "Quorvel cannot create CAB files (they are read-only here); use makecab, or name the "
         "archive .zip or .7z"},
        {{"a", "i.wim", "in.txt"}, none, 7, wim_text},
        {{"a", "i.swm", "in.txt"}, none, 7, wim_text},
        {{"a", "i.esd", "in.txt"}, none, 7, wim_text},
        {{"a", "s.lzma", "in.txt"},
         none,
         7,
         "Quorvel cannot write a bare .lzma stream; name the archive .xz, .zip or .7z"},
        {{"a", "x.foo", "in.txt"},
         none,
         7,
         "cannot tell the format from x.foo; use .zip, .7z, .exe (self-extracting), .tar, "
         ".tar.gz, .tar.bz2, .tar.xz, .tar.zst, or -af<format>"},
        {{"a", "x.zip", "in.txt"}, junk("x.zip"), 6, "x.zip exists and is not an archive"},
        {{"a", "old.rar", "in.txt"},
         fixture("rar/rar4-solid.rar", "old.rar"),
         2,
         "old.rar: Quorvel reads this archive but cannot modify it. " + rar_text},
        {{"a", "-afzip", "old.rar", "in.txt"},
         fixture("rar/rar4-solid.rar", "old.rar"),
         2,
         "old.rar: Quorvel reads this archive but cannot modify it. " + rar_text},
        {{"a", "d.cab", "in.txt"},
         fixture("cab/cab-mszip-dirs.cab", "d.cab"),
         2,
         "d.cab: Quorvel reads this archive but cannot modify it. CAB archives are read-only "
         "here: Quorvel does not create or modify them. Use makecab to repack."},
        {{"a", "x.zip.001", "in.txt"},
         real_zip("x.zip.001"),
         2,
         "x.zip.001: A split archive cannot be changed: extract it, or use the parts joined "
         "into one file."},
        {{"a", "-sfx", "-afzip", "setup", "in.txt"},
         none,
         7,
         "-sfx makes a self-extracting 7z; it cannot be combined with -afzip"},
        {{"a", "-sfx", "setup.7z", "in.txt"},
         junk("setup.exe"),
         6,
         "setup.exe exists and is not a self-extracting archive"},
        {{"u", "-v100k", "x.zip", "in.txt"},
         none,
         7,
         "-v: a split archive cannot be updated; volumes are written by a and m"},
        {{"a", "-v100k", "-sfx", "x.7z", "in.txt"},
         none,
         7,
         "-v: a self-extracting archive cannot be split into volumes"},
        {{"a", "-v100k", "x.zip.003", "in.txt"},
         real_zip("x.zip"),
         9,
         "x.zip exists; a split archive is written new — choose another name"},
        {{"a", "-v100k", "x.zip", "in.txt"},
         junk("x.zip.001"),
         9,
         "x.zip.001 exists; add -y to replace the set"},
        {{"f", "nope.zip", "in.txt"}, none, 6, "cannot open nope.zip: no such archive to freshen"},
        {{"a", "x.zip", "e1"},
         [](const Sandbox& sb) { fs::create_directories(sb / "e1" / "e2"); },
         10,
         "no files to add"},
        {{"a", "x.zip", "*.none"}, none, 10, "no files to add"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Sandbox sb;
        th::write_file(sb / "in.txt", "input");
        // The value before setup: if setup raises the counter, the fixture was not copied, and
        // running the command would test a different situation from the row's.
        const std::size_t skipped = without_fixtures;
        c.setup(sb);
        if (without_fixtures != skipped) continue;
        // Taken after setup, so the files that setup made belong to the state a refusal has to
        // leave. Just the names are compared, which catches a leftover temporary or a new archive
        // but not changed contents.
        const V before = cli::tree(sb.root());
        V args = c.args;
        // The switch goes last, after the file arguments, which also shows that switches are
        // accepted there.
        args.push_back("-json");
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        // With -json even a failure is reported in the object on stdout, so stderr has to stay
        // empty.
        EXPECT_EQ(r.err, "");
        if (c.code == 0) {
            // The format is ZIP in the success rows whatever the extension: lib.jar, w.zipx and
            // data.bin with -afzip included.
            EXPECT_EQ(th::py_json(r.out, "print(get(doc,'archive'), get(doc,'format'))"),
                      c.result + " ZIP\n");
            // Opening the archive under the reported name proves that the file really lies there,
            // not just that the JSON says so.
            EXPECT_EQ(zip_names(sb / c.result), V{"in.txt"});
        } else {
            EXPECT_EQ(th::py_json(r.out, "print(get(doc,'error'))"), c.result + "\n");
            EXPECT_EQ(cli::tree(sb.root()), before) << "a refusal must leave the files alone";
        }
    }
    // GTEST_SKIP returns from the test, so it has to come after the loop or the remaining rows
    // would not run. The reason can be dereferenced here because the counter rises only when
    // no_fixtures() gave one.
    if (without_fixtures > 0)
        GTEST_SKIP() << "the other rows ran; " << without_fixtures
                     << " rows were left out: " << *th::no_fixtures();
}

// Each row runs inside the tree and writes ../out.zip, one level above it, so the archive cannot
// turn up among the inputs of "*" or ".". The lists are compared in archive order, not as sets:
// with -ep -r, z.c precedes x.c because the order follows the paths src/sub/z.c and src/x.c, not
// the shortened names.
TEST(Add, CollectionTableByPathModeRecursionAndMasks) {
    Sandbox sb;
    const fs::path t = sb / "t";
    make_tree(t);
    // The absolute path without its leading '/', as -ep2 and -ep3 are expected to store it:
    // /tmp/s/t gives tmp/s/t. canonical() resolves symbolic links first, in case the sandbox is
    // reached through one.
    const std::string abs = fs::canonical(t).relative_path().string();
    struct Case {
        V args;
        V names;
    } cases[] = {
        {{"docs"}, {"docs/", "docs/Deep/", "docs/Deep/c.txt", "docs/a.txt", "docs/b.bak"}},
        {{"src/*.c"}, {"src/x.c"}},
        {{"-r", "src/*.c"}, {"src/sub/z.c", "src/x.c"}},
        {{"-ep1", "src/*.c"}, {"x.c"}},
        {{"-ep1", "-r", "src/*.c"}, {"sub/z.c", "x.c"}},
        {{"-ep", "-r", "src/*.c"}, {"z.c", "x.c"}},
        {{"-ep2", "src/*.c"}, {abs + "/src/x.c"}},
        {{"-ep3", "-r", "src/*.c"}, {abs + "/src/sub/z.c", abs + "/src/x.c"}},
        {{"-ep2", "../t/top.txt"}, {abs + "/top.txt"}},
        {{"-ep", "docs"}, {"c.txt", "a.txt", "b.bak"}},  // no folder entries
        {{"-ep1", "docs"}, {"docs/", "docs/Deep/", "docs/Deep/c.txt", "docs/a.txt", "docs/b.bak"}},
        {{"-ep1", "../t/docs"},
         {"docs/", "docs/Deep/", "docs/Deep/c.txt", "docs/a.txt", "docs/b.bak"}},
        {{"../t/docs/a.txt"}, {"t/docs/a.txt"}},
        {{"*.txt"}, {"old.txt/", "top.txt"}},  // a matching folder, not entered
        {{"-r", "*.txt"},
         {"docs/Deep/c.txt", "docs/a.txt", "old.txt/", "old.txt/inner.bin", "top.txt"}},
        {{"*"}, {"docs/", "empty/", "notes.bak", "old.txt/", "src/", "top.txt"}},
        {{"-n*.txt", "docs"}, {"docs/Deep/c.txt", "docs/a.txt"}},
        {{"-x*.bak", "docs"}, {"docs/", "docs/Deep/", "docs/Deep/c.txt", "docs/a.txt"}},
        {{"-r", "-x*.bak", "-xsrc"},  // no file arguments: "*"
         {"docs/", "docs/Deep/", "docs/Deep/c.txt", "docs/a.txt", "empty/", "old.txt/",
          "old.txt/inner.bin", "top.txt"}},
        {{"."},
         {"docs/", "docs/Deep/", "docs/Deep/c.txt", "docs/a.txt", "docs/b.bak", "empty/",
          "notes.bak", "old.txt/", "old.txt/inner.bin", "src/", "src/sub/", "src/sub/z.c",
          "src/x.c", "src/y.h", "top.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Without this the row would add to the previous row's archive, and names from both would
        // be listed.
        fs::remove(sb / "out.zip");
        V args{"a", "../out.zip"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Output r = tolmo_in(sb, t, args);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(zip_names(sb / "out.zip"), c.names);
    }
    // Reads the archive left by the last row, ".", so that row has to stay last or at least be
    // followed by one that also stores src/sub/z.c.
    EXPECT_EQ(zip_member(sb / "out.zip", "src/sub/z.c"), "z");

    // A missing input is a warning; the others are still added.
    fs::remove(sb / "out.zip");
    Output r = tolmo_in(sb, t, {"a", "-json", "../out.zip", "docs/a.txt", "ghost"});
    // A warning alone turns the exit code to 1, although the archive was written.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'warnings'), get(doc,'added'))"),
              "['cannot find ghost'] ['docs/a.txt']\n");
    EXPECT_EQ(zip_names(sb / "out.zip"), V{"docs/a.txt"});
}

TEST(Add, DuplicateNamesKeepTheLaterWithAWarning) {
    Sandbox sb;
    th::write_file(sb / "dup" / "one" / "Read.me", "one");
    th::write_file(sb / "dup" / "two" / "read.ME", "two");

    // The same file reached twice is no loss and no warning.
    Output r = sb.tolmo({"a", "-json", "s.zip", "dup", "dup/one/Read.me"});
    // The archive names Read.me and read.ME do not clash here, because their folders differ: the
    // whole stored name is compared, not its last part.
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(zip_names(sb / "s.zip"),
              (V{"dup/", "dup/one/", "dup/one/Read.me", "dup/two/", "dup/two/read.ME"}));

    // Two files of one name: the later is stored, and m deletes only what it stored.
    r = sb.tolmo({"m", "-ep", "-json", "d.zip", "dup"});
    // With -ep both files lose their folders, leaving Read.me and read.ME, which count as one name
    // because letter case is ignored.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'warnings'), get(doc,'deleted_sources'))"),
              "['dup/one/Read.me is left out: dup/two/read.ME has the same name read.ME in the "
              "archive'] ['dup/two/read.ME']\n");
    EXPECT_EQ(zip_names(sb / "d.zip"), V{"read.ME"});
    EXPECT_EQ(zip_member(sb / "d.zip", "read.ME"), "two");
    // The file that was left out is in no archive, so deleting it would lose its data. The folder
    // two/ stays although it is now empty: -ep stores no folder entries, and no folder is among
    // the deleted sources.
    EXPECT_EQ(cli::tree(sb / "dup"), (V{"one/", "one/Read.me", "two/"}));

    // Among hundreds of names, each repeat is found, wherever it falls.
    const auto number = [](int i) {
        // Pads to three digits, 7 to "007", so that the order of names is the order of numbers.
        // The value must have no more than three digits, since the subtraction below is unsigned
        // and would wrap.
        std::string n = std::to_string(i);
        return std::string(3 - n.size(), '0') + n;
    };
    V kept;
    // Every seventh name exists twice, as a/f007.txt and b/F007.TXT for example. Folder b comes
    // after a, so its file wins, and the expected list puts it where the displaced one stood,
    // between f006.txt and f008.txt, not at the end.
    for (int i = 0; i < 300; ++i) {
        th::write_file(sb / "many" / "a" / ("f" + number(i) + ".txt"), "a");
        if (i % 7 == 0) th::write_file(sb / "many" / "b" / ("F" + number(i) + ".TXT"), "b");
        kept.push_back(i % 7 == 0 ? "F" + number(i) + ".TXT" : "f" + number(i) + ".txt");
    }
    r = sb.tolmo({"a", "-ep", "-json", "many.zip", "many"});
    EXPECT_EQ(r.code, 1) << r.err;
    // The multiples of 7 from 0 to 294 are 294 / 7 + 1 = 43 names, with one warning for each.
    EXPECT_EQ(th::py_json(r.out, "print(len(get(doc,'warnings')))"), "43\n");
    EXPECT_EQ(zip_names(sb / "many.zip"), kept);
}

TEST(Add, PasswordEncryptsEveryFileWithAes256AndNoFolder) {
    Sandbox sb;
    const fs::path in = sb / "in";
    th::write_file(in / "files" / "a.txt", "alpha alpha alpha");
    th::write_file(in / "files" / "sub" / "b.bin", cli::noise(70000));
    fs::create_directories(in / "files" / "empty");
    Output r = tolmo_in(sb, in, {"a", "-psecret", "../x.zip", "files"});
    // Asserted rather than expected, since all that follows needs the archive.
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // Flag bit 0 and the WinZip AES field (0x9901) with strength 3 on every file only.
    Output rows = th::run({"python3", "-c", R"(
import struct, sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    aes, ex, p = None, i.extra, 0
    while p + 4 <= len(ex):
        tag, size = struct.unpack('<HH', ex[p:p + 4])
        if tag == 0x9901:
            aes = ex[p + 4:p + 4 + size]
        p += 4 + size
    print(i.filename, i.flag_bits & 1, i.compress_type, aes[4] if aes else '-')
)",
                           (sb / "x.zip").string()});
    ASSERT_EQ(rows.code, 0) << rows.err;
    // Method 99 is the marker for AES; the real compression method lies inside the extra field.
    // The script prints that field's fifth byte, the strength, after two bytes of version and two
    // of vendor id. Folders carry no data to encrypt, so their flag is 0 and the field is absent.
    EXPECT_EQ(rows.out,
              "files/ 0 0 -\n"
              "files/a.txt 1 99 3\n"
              "files/empty/ 0 0 -\n"
              "files/sub/ 0 0 -\n"
              "files/sub/b.bin 1 99 3\n");
    zp::ok({"7z", "t", "-psecret", (sb / "x.zip").string()});
    // The wrong password has to be refused as well: a successful test with the right one would not
    // show that the password matters.
    zp::refuses({"7z", "t", "-pwrong", (sb / "x.zip").string()});
    zp::check(sb / "x.zip", in, sb / "peers", {.password = "secret", .aes = true});
}

// -m0 … -m5 stand for the levels 0, 1, 3, 5, 7, 9 (5 without -m); ZIP stores at 0 and deflates
// at 1 as zlib's 2. Each member must be exactly what zlib's raw deflate makes at that level.
TEST(Add, LevelSwitchesReachTheZipMembers) {
    Sandbox sb;
    std::string text;
    // 7 and 1000 share no factor, so i * 7 % 1000 takes 1000 different values and then the text
    // repeats. One round is 900 lines of 17 bytes, 90 of 16 and 10 of 15, together 16890 bytes.
    // That lies within deflate's 32 KiB window, so the compressor can find the earlier round.
    for (int i = 0; i < 4000; i++) text += "line " + std::to_string(i * 7 % 1000) + " of text\n";
    th::write_file(sb / "t.txt", text);
    const struct {
        const char* level;  // the switch, or none
        int zlib;           // 0 = stored
    } cases[] = {{"-m0", 0}, {"-m1", 2}, {"-m2", 3}, {nullptr, 5}, {"-m4", 7}, {"-m5", 9}};
    for (const auto& c : cases) {
        // The row without a switch has a null pointer here, so it needs a text of its own in the
        // trace.
        SCOPED_TRACE(c.level ? c.level : "no -m");
        // A fresh archive for each level, so that t.txt is its one member and the script can take
        // the first entry.
        fs::remove(sb / "x.zip");
        V args{"a", "-idq", "x.zip", "t.txt"};
        if (c.level) args.push_back(c.level);
        ASSERT_EQ(sb.tolmo(args).code, 0);
        // Compares the method and the compressed size, not the bytes. The negative window size
        // asks zlib for raw deflate, as ZIP stores it, with no header or checksum that would add
        // to the length. Stored data must be method 0 with its size unchanged. On a mismatch
        // sys.exit with a text prints it and ends with a failing status.
        zp::ok({"python3", "-c", R"(
import sys, zipfile, zlib
level = int(sys.argv[2])
with zipfile.ZipFile(sys.argv[1]) as z:
    i = z.infolist()[0]
    data = z.read(i)
    if level == 0:
        want = (0, len(data))
    else:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8)
        want = (8, len(c.compress(data) + c.flush()))
    if (i.compress_type, i.compress_size) != want:
        sys.exit('%s, not %s' % ((i.compress_type, i.compress_size), want))
)",
                (sb / "x.zip").string(), std::to_string(c.zlib)});
    }
}

TEST(Add, TestAfterAddingPrintsItsHeaderAndAllOk) {
    Sandbox sb;
    th::write_file(sb / "files" / "a.txt", "a");
    Output r = sb.tolmo({"a", "-t", "x.zip", "files"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto start = r.out.find("\nCreating archive");
    // Must stop the test: substr with npos would throw. What the program prints before this
    // heading is deliberately not compared.
    ASSERT_NE(start, std::string::npos) << r.out;
    // The listing shows paths with a backslash, while the names stored in the archive use '/'.
    EXPECT_EQ(r.out.substr(start),
              "\nCreating archive x.zip\n\n"
              "Adding      files\n"
              "Adding      files\\a.txt\n"
              "\nTesting archive x.zip\n\n"
              "All OK\n"
              "Done\n");
    zp::ok({"7z", "t", (sb / "x.zip").string()});

    r = sb.tolmo({"a", "-t", "-json", "y.zip", "files"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The field is True after -t; without a test it is None, not False, as the object in the next
    // test shows.
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'tested'))"), "True\n");
}

TEST(Add, JsonObjectOfAdd) {
    Sandbox sb;
    th::write_file(sb / "files" / "a.txt", "12345");
    th::write_file(sb / "files" / "b.txt", "678");
    fs::create_directories(sb / "files" / "empty");
    Output r = sb.tolmo({"a", "-json", "x", "files"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Pins the keys and their order as well as the values, since scripts may read the object. The
    // loop skips the first key, ok. Folders go into the archive but not into the numbers: files is
    // 2 and bytes is 5 + 3 = 8, although files/ and files/empty/ are stored too.
    EXPECT_EQ(th::py_json(r.out,
                          "print(keys(doc))\n"
                          "for k in keys(doc)[1:]: print(k, repr(get(doc, k)))"),
              "['ok', 'command', 'exit_code', 'exit_name', 'warnings', 'archive', 'volumes', "
              "'format', 'created', 'files', 'bytes', 'added', 'skipped', 'tested', "
              "'deleted_sources']\n"
              "command 'a'\n"
              "exit_code 0\n"
              "exit_name 'success'\n"
              "warnings []\n"
              "archive 'x.zip'\n"
              "volumes None\n"
              "format 'ZIP'\n"
              "created True\n"
              "files 2\n"
              "bytes 8\n"
              "added ['files/a.txt', 'files/b.txt']\n"
              "skipped []\n"
              "tested None\n"
              "deleted_sources []\n");
    EXPECT_TRUE(fs::exists(sb / "files" / "a.txt"));  // a keeps its sources

    // u without an archive creates one, with the same object.
    r = sb.tolmo({"u", "-json", "n.zip", "files/b.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::py_json(r.out,
                          "print(get(doc,'command'), get(doc,'created'), get(doc,'added'), "
                          "get(doc,'files'), get(doc,'bytes'))"),
              "u True ['files/b.txt'] 1 3\n");
    // The name keeps its folder, although the file itself was the argument.
    EXPECT_EQ(zip_member(sb / "n.zip", "files/b.txt"), "678");

    // -df deletes them as m does.
    r = sb.tolmo({"a", "-df", "-json", "y.zip", "files"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The files go first, then the folders from the inside out, because a folder can be removed
    // only once it is empty.
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'deleted_sources'))"),
              "['files/a.txt', 'files/b.txt', 'files/empty', 'files']\n");
    EXPECT_FALSE(fs::exists(sb / "files"));
}

TEST(Move, DeletesSourcesThenEmptiedFoldersDeepestFirst) {
    Sandbox sb;
    const fs::path w = sb / "w";
    th::write_file(w / "d1" / "d2" / "f.txt", "f");
    th::write_file(w / "d1" / "g.txt", "g");
    th::write_file(w / "d1" / "d3" / "x.bak", "kept");  // excluded: its folders stay
    th::write_file(w / "e1" / "e2" / "e3" / "h.txt", "h");
    th::write_file(w / "top.txt", "t");
    // -t puts a test of the archive between writing and deleting, so this run covers the whole
    // sequence: write, test, delete.
    Output r = tolmo_in(sb, w, {"m", "-t", "-json", "-x*.bak", "../m.zip", "d1", "e1", "top.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The files come in the order they were added, then the folders by depth: e1/e2/e3 at three
    // levels, d1/d2 and e1/e2 at two, e1 at one. d1 and d1/d3 are missing because x.bak still lies
    // below them.
    EXPECT_EQ(th::py_json(r.out,
                          "print(get(doc,'command'), get(doc,'tested'), get(doc,'added'))\n"
                          "for p in get(doc,'deleted_sources'): print(p)"),
              "m True ['d1/d2/f.txt', 'd1/g.txt', 'e1/e2/e3/h.txt', 'top.txt']\n"
              "d1/d2/f.txt\nd1/g.txt\ne1/e2/e3/h.txt\ntop.txt\n"
              "e1/e2/e3\nd1/d2\ne1/e2\ne1\n");
    EXPECT_EQ(cli::tree(w), (V{"d1/", "d1/d3/", "d1/d3/x.bak"}));
    // d1/d3/ gets an entry although its one file was excluded: the mask *.bak does not match the
    // folder.
    EXPECT_EQ(zip_names(sb / "m.zip"),
              (V{"d1/", "d1/d2/", "d1/d2/f.txt", "d1/d3/", "d1/g.txt", "e1/", "e1/e2/", "e1/e2/e3/",
                 "e1/e2/e3/h.txt", "top.txt"}));
    EXPECT_EQ(zip_member(sb / "m.zip", "e1/e2/e3/h.txt"), "h");
}

TEST(Move, NothingIsDeletedWhenTheWriteOrTheTestFails) {
    Sandbox sb;
    th::write_file(sb / "src" / "a.txt", "a");
    th::write_file(sb / "notadir", "a file, not a folder");
    const V before = cli::tree(sb / "src");

    // The parent of the archive is a regular file, so the archive cannot be created; the failure
    // comes before any source is deleted.
    Output r = sb.tolmo({"m", "notadir/x.zip", "src"});
    EXPECT_EQ(r.code, 9) << r.err;
    EXPECT_EQ(cli::tree(sb / "src"), before);

    // A stale second part makes the written first part test as a broken set.
    th::write_file(sb / "x.zip.002", cli::noise(100000));
    // The name ends in .001, which names no format, so -afzip states it. Writing succeeds and the
    // test after it fails, which is the case where an early deletion would lose data.
    r = sb.tolmo({"m", "-t", "-afzip", "x.zip.001", "src"});
    EXPECT_EQ(r.code, 3) << r.err;
    // Both output checks are needed: the first shows that the test was started, the second that it
    // did not pass. Without the first, an exit before the test would look the same.
    EXPECT_NE(r.out.find("\nTesting archive x.zip.001\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("All OK"), std::string::npos) << r.out;
    EXPECT_EQ(cli::tree(sb / "src"), before);
    EXPECT_TRUE(fs::exists(sb / "x.zip.001"));  // the written archive stays
}

// A source the writer cannot read stays, even when its name is not UTF-8: only what was
// written is deleted.
TEST(Move, UnreadableSourceWithARawNameStays) {
    Sandbox sb;
    const fs::path dir = sb / "dir";
    th::write_file(dir / "ok.txt", "ok");
    // A write-only kernel setting: a regular file that nobody, root included, can read.
    const fs::path target = "/proc/sys/vm/drop_caches";
    // A precondition of the test: if the target could be read, the file would be archived and
    // deleted, and nothing below would hold.
    ASSERT_LT(::open(target.c_str(), O_RDONLY), 0) << target << " is readable here";
    // The byte 0xff cannot occur in UTF-8. A name converted to text for the report no longer
    // matches the one on disk, so the decision about deleting has to rest on the raw path.
    fs::create_symlink(target, dir / "bad\xff");
    Output r = sb.tolmo({"m", "-json", "u.zip", "dir"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // JSON cannot carry the raw byte, so it is expected as U+FFFD. The source is reported as
    // skipped and as a warning, while the readable file beside it is archived and deleted as
    // usual.
    EXPECT_EQ(
        th::py_json(r.out,
                    "print(get(doc,'added'), get(doc,'deleted_sources'))\n"
                    "s = get(doc,'skipped')\n"
                    "print(len(s), get(s[0],'path') == 'dir/bad\\ufffd')\n"
                    "print(get(doc,'warnings')[0].startswith('cannot open dir/bad\\ufffd: '))"),
        "['dir/ok.txt'] ['dir/ok.txt']\n1 True\nTrue\n");
    // lstat asks about the link itself; a check that follows it would look at the target, which
    // exists whether or not the link was deleted.
    struct stat st {};
    EXPECT_EQ(::lstat((dir / "bad\xff").c_str(), &st), 0) << "the unread source was deleted";
    EXPECT_FALSE(fs::exists(dir / "ok.txt"));
    EXPECT_EQ(zip_names(sb / "u.zip"), (V{"dir/", "dir/ok.txt"}));
}

TEST(Move, EverythingInTheFolderButTheArchiveItself) {
    Sandbox sb;
    const fs::path w = sb / "w";
    th::write_file(w / "a.txt", "a");
    th::write_file(w / "sub" / "b.txt", "b");
    // With no file arguments the inputs are "*", and the archive lies in the folder they are taken
    // from. Taking it in would make it a member of itself, and m would then delete it.
    Output r = tolmo_in(sb, w, {"m", "-r", "x.zip"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(cli::tree(w), V{"x.zip"});
    EXPECT_EQ(zip_names(w / "x.zip"), (V{"a.txt", "sub/", "sub/b.txt"}));
}

// Links to folders are not entered and FIFOs are not inputs: m must not archive or delete what
// a link leads to, loop through a link to an ancestor, or hang on a FIFO; each is reported.
TEST(Move, LinksToFoldersAndFifosAreLeftAlone) {
    Sandbox sb;
    const fs::path w = sb / "w";
    th::write_file(w / "a.txt", "a");
    th::write_file(sb / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(sb / "outside", w / "out");
    fs::create_directories(w / "sub");
    // A relative target is resolved from the folder holding the link, so up leads from w/sub back
    // to w; following it would never end.
    fs::create_directory_symlink("..", w / "sub" / "up");
    // Opening a FIFO for reading blocks until something opens it for writing, and nothing does
    // here, so the program has to recognise it before opening it.
    ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0600), 0);
    Output r = tolmo_in(sb, w, {"m", "-r", "../x.zip"});
    ASSERT_EQ(r.code, 1) << r.out << r.err;
    const std::string folder_link =
        ": a link to a folder is stored as an empty folder; what it leads to is not archived\n";
    // Without -json the warnings go to stderr, in the order of the walk. The links are reported
    // although they do get an entry, because what lies behind them is not in the archive.
    EXPECT_EQ(r.err, "WARNING: cannot open ./out" + folder_link +
                         "WARNING: cannot open ./pipe: a FIFO is not archived\n"
                         "WARNING: cannot open ./sub/up" +
                         folder_link);
    EXPECT_EQ(zip_names(sb / "x.zip"), (V{"a.txt", "out/", "sub/", "sub/up/"}));
    EXPECT_TRUE(fs::exists(sb / "outside" / "secret.txt"));
    // The checks on the link and the FIFO must not follow them: the question is whether the entry
    // in w survived, not whether its target did.
    EXPECT_TRUE(fs::is_symlink(w / "out"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(w / "pipe")));
    EXPECT_FALSE(fs::exists(w / "a.txt"));
}

// Two moves into one new archive: the first to finish publishes it; the other fails without
// replacing it, and keeps its sources.
TEST(Move, TwoMovesIntoOneNewArchiveLoseNothing) {
    Sandbox sb;
    // 16 MiB, so that writing takes long enough to be caught in the middle. The text is kept to
    // compare the source byte for byte afterwards.
    const std::string big = cli::noise(16 << 20);
    th::write_file(sb / "dirA" / "big.bin", big);
    th::write_file(sb / "dirB" / "b.txt", "b");
    Background a(sb, sb.root(), {"m", "-json", "same.zip", "dirA/"}, "a");
    // The first move has to be in the middle of its write before it is stopped. Had it already
    // finished, there would be no race, and the second would just add to its archive.
    ASSERT_TRUE(writing(a, sb.root(), "same.zip"));
    // Stopped, not ended: the first process keeps its belief that same.zip does not exist, while
    // the second runs from start to finish.
    a.signal(SIGSTOP);
    Output b = sb.tolmo({"m", "-json", "same.zip", "dirB/"});
    a.signal(SIGCONT);
    Output late = a.finish();
    EXPECT_EQ(b.code, 0) << b.out << b.err;
    // The first process finds the name taken only when it publishes, after all its work, and that
    // must count as a failure, because its sources are then in no archive.
    EXPECT_EQ(late.code, 9) << late.out << late.err;
    EXPECT_EQ(th::py_json(late.out, "print(get(doc,'error'))"),
              "same.zip was created by another program while this archive was being written; "
              "it is left as it was, and the new archive is discarded\n");
    EXPECT_EQ(zip_names(sb / "same.zip"), (V{"dirB/", "dirB/b.txt"}));
    EXPECT_EQ(th::read_file(sb / "dirA" / "big.bin"), big);
    EXPECT_FALSE(fs::exists(sb / "dirB"));
    // The full listing shows that the discarded archive's temporary file is gone as well. The two
    // files ending in -a hold the background run's output.
    EXPECT_EQ(cli::tree(sb.root()),
              (V{".err-a", ".out-a", ".tmp/", "dirA/", "dirA/big.bin", "same.zip"}));
}

// Data appended to a source after it was read, while a later file is still being archived, is
// in no archive: m keeps that source and warns.
TEST(Move, ASourceThatChangedAfterItWasReadStays) {
    Sandbox sb;
    th::write_file(sb / "w" / "a.txt", "first");
    th::write_file(sb / "w" / "big.bin", cli::noise(16 << 20));
    // The order of the arguments matters: a.txt is read first, and big.bin then keeps the process
    // busy while a.txt is changed.
    Background m(sb, sb.root(), {"m", "-json", "x.zip", "w/a.txt", "w/big.bin"}, "m");
    ASSERT_TRUE(writing(m, sb.root(), "x.zip"));  // a.txt went first, and is read
    m.signal(SIGSTOP);
    { std::ofstream(sb / "w" / "a.txt", std::ios::app) << " and more"; }
    // Deleting begins only after the process resumes, so the comparison with what was read sees
    // the longer file.
    m.signal(SIGCONT);
    Output r = m.finish();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'warnings'), get(doc,'deleted_sources'))"),
              "['cannot delete w/a.txt: it changed after it was read into the archive'] "
              "['w/big.bin']\n");
    EXPECT_EQ(th::read_file(sb / "w" / "a.txt"), "first and more");
    EXPECT_FALSE(fs::exists(sb / "w" / "big.bin"));
    // The archive holds the content as it was read, so the added words exist in the source alone;
    // that is why it must stay.
    EXPECT_EQ(zip_member(sb / "x.zip", "w/a.txt"), "first");
}

// What a folder holds besides files and folders is left out, each with a warning and a row in
// the JSON's skipped list; a linked folder goes in empty, with a warning too. None is deleted.
TEST(Move, EntriesThatAreNotFilesOrFoldersAreReportedAndStay) {
    Sandbox sb;
    const fs::path d = sb / "d";
    th::write_file(d / "a.txt", "a");
    fs::create_directories(sb / "elsewhere");
    th::write_file(sb / "elsewhere" / "inside.txt", "not archived");
    // Each row makes one entry and gives the reason expected for it. The rows are in name order
    // because the expected texts are built in table order and compared with the order of the walk;
    // a new row has to be put in its alphabetical place.
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make;  // false: this kind cannot be made here
        const char* reason;
    } cases[] = {
        {"dangling", [](const fs::path& p) { return ::symlink("missing", p.c_str()) == 0; },
         "the link leads to nothing readable (No such file or directory)"},
        {"device",
         [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "a device is not archived"},
        {"linkdir",
         [&](const fs::path& p) { return ::symlink((sb / "elsewhere").c_str(), p.c_str()) == 0; },
         "a link to a folder is stored as an empty folder; what it leads to is not archived"},
        {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
         "a FIFO is not archived"},
        {"sock",
         [](const fs::path& p) {
             th::RunOptions o;
             // The socket is bound by its short relative name from inside the folder, because the
             // address of a Unix socket holds only about a hundred bytes and a sandbox path could
             // exceed that. The entry stays on disk after python exits.
             o.cwd = p.parent_path();
             return th::run({"python3", "-c",
                             "import socket; socket.socket(socket.AF_UNIX).bind('sock')"},
                            o)
                        .code == 0;
         },
         "a socket is not archived"},
    };
    std::string warnings, skipped;
    V made;
    for (const auto& c : cases) {
        // Making a device node usually needs root. A kind that cannot be made drops out of the
        // expected texts as well, so the rest is still compared exactly.
        if (!c.make(d / c.name)) {
            std::cerr << "cannot make a " << c.name << " here: " << std::strerror(errno)
                      << "; that row is left out\n";
            continue;
        }
        made.push_back(c.name);
        warnings += std::string("cannot open d/") + c.name + ": " + c.reason + "|";
        skipped += std::string("d/") + c.name + " " + c.reason + "|";
    }
    Output r = sb.tolmo({"m", "-json", "box.zip", "d"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // Both lists are flattened with a '|' after each item, the last included, to match the strings
    // gathered above. The linked folder is in the skipped list although it has an entry, since its
    // content was left out.
    EXPECT_EQ(th::py_json(r.out,
                          "print('|'.join(get(doc,'warnings')) + '|')\n"
                          "print(''.join(get(s,'path') + ' ' + get(s,'reason') + '|'"
                          " for s in get(doc,'skipped')))\n"
                          "print(get(doc,'added'), get(doc,'deleted_sources'))"),
              warnings + "\n" + skipped + "\n['d/a.txt'] ['d/a.txt']\n");
    EXPECT_EQ(zip_names(sb / "box.zip"), (V{"d/", "d/a.txt", "d/linkdir/"}));
    // symlink_status looks at the entry itself; following the dangling link would report it as
    // missing although it is still there.
    for (const auto& name : made) EXPECT_TRUE(fs::exists(fs::symlink_status(d / name))) << name;
    EXPECT_EQ(th::read_file(sb / "elsewhere" / "inside.txt"), "not archived");
}

// A run killed while it writes leaves its temporary sibling; the next run writing that archive
// removes it, keeps the one whose owner still runs, and takes neither as an input.
TEST(Add, AKilledRunsTemporaryIsRemovedByTheNextAndALiveOnesIsKept) {
    Sandbox sb;
    const fs::path w = sb / "w";
    th::write_file(sb / "big.bin", cli::noise(16 << 20));
    th::write_file(w / "small.txt", "small");
    Background killed(sb, sb.root(), {"a", "w/big.zip", "big.bin"}, "killed");
    ASSERT_TRUE(writing(killed, w, "big.zip"));
    // The temporary's name is the archive's name, the writer's process id and a fixed suffix. The
    // id is what lets a later run tell a dead writer from a live one.
    const std::string left = "big.zip." + std::to_string(killed.pid()) + ".quorvel-new";
    // SIGKILL cannot be caught, so the process has no chance to clean up after itself.
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.finish().signal, SIGKILL);
    // The unfinished data lies under the temporary name alone: big.zip does not exist, so a killed
    // run leaves no broken archive under the final name.
    ASSERT_EQ(cli::tree(w), (V{left, "small.txt"}));

    // A real running process, whose id makes the second temporary look owned. An invented number
    // could belong to no process, and the file would then count as left over.
    th::LiveChild owner;
    const std::string live = "big.zip." + std::to_string(owner.pid) + ".quorvel-new";
    th::write_file(w / live, "being written");
    Output r = tolmo_in(sb, w, {"m", "-json", "big.zip"});  // the inputs are "*"
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'added'), get(doc,'deleted_sources'))"),
              "['small.txt'] ['./small.txt']\n");
    // The killed run's file is gone and the live one's is kept. Had m treated the live one as an
    // input, it would have been archived and deleted.
    EXPECT_EQ(cli::tree(w), (V{"big.zip", live}));
    EXPECT_EQ(th::read_file(w / live), "being written");
    EXPECT_EQ(zip_names(w / "big.zip"), V{"small.txt"});
}

// Where the file system cannot rename without replacing, a hard link publishes a new archive;
// where it has no hard links either, an empty file claims the name first. A file that appeared
// at the name meanwhile stays either way.
TEST(Add, ANewArchiveIsPublishedWithoutReplacingOnEveryFileSystem) {
    for (const char* link : {"works", "fail"}) {
        SCOPED_TRACE(std::string("link ") + link);
        Sandbox sb;
        // The preloaded shim stands in for a file system with fewer abilities, so both fallbacks
        // can be tested on any machine. It stays in the sandbox's environment and so applies to
        // the background run below too.
        sb.env["LD_PRELOAD"] = TOLMO_NO_REPLACE_SHIM;
        sb.env["TOLMO_SHIM_LINK"] = link;
        sb.env["TOLMO_SHIM_LOG"] = (sb / ".calls").string();
        // The shim comes before the sanitizer's runtime in the preload order.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Options already set are kept, with a ':' between them and the new one only when there is
        // something to separate.
        sb.env["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
        th::write_file(sb / "in.txt", "input");
        Output r = sb.tolmo({"a", "x.zip", "in.txt"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(zip_names(sb / "x.zip"), V{"in.txt"});
        // After publishing by hard link the file has two names until the temporary one is removed;
        // a count of 1 shows that this was done.
        EXPECT_EQ(fs::hard_link_count(sb / "x.zip"), 1u);
        // The log gives the order of the attempts: the rename that refuses to replace, then the
        // link. It is the same in both rounds, because a failing link is also a call.
        EXPECT_EQ(th::read_file(sb / ".calls"), "renameat2\nlink\n");

        th::write_file(sb / "big.bin", cli::noise(16 << 20));
        Background late(sb, sb.root(), {"a", "-json", "same.zip", "big.bin"}, "late");
        ASSERT_TRUE(writing(late, sb.root(), "same.zip"));
        late.signal(SIGSTOP);
        // The name is taken while the writer is stopped, after it began and before it publishes,
        // so a check made only at the start would miss it.
        th::write_file(sb / "same.zip", "another program's");
        late.signal(SIGCONT);
        r = late.finish();
        EXPECT_EQ(r.code, 9) << r.out << r.err;
        EXPECT_EQ(th::read_file(sb / "same.zip"), "another program's");
        // Neither the temporary file nor the refused archive is left behind, whichever way of
        // publishing was tried.
        EXPECT_EQ(cli::tree(sb.root()), (V{".calls", ".err-late", ".out-late", ".tmp/", "big.bin",
                                           "in.txt", "same.zip", "x.zip"}));
    }
}

TEST(Update, NothingNewerIsNothingToUpdate) {
    Sandbox sb;
    const fs::path w = sb / "w";
    th::write_file(w / "a.txt", "a");
    th::write_file(w / "b.txt", "b");
    ASSERT_EQ(tolmo_in(sb, w, {"a", "x.zip", "a.txt", "b.txt"}).code, 0);
    // With no file arguments the inputs are "*": the archive itself and a stale temporary
    // sibling are not among them, so nothing is new.
    th::write_file(w / "x.zip.4242.quorvel-new", "stale");
    // Both commands must treat an archive that is up to date as success, not as a lack of inputs:
    // the exit code is 0, unlike the refusal when a has no files to add.
    for (const char* command : {"u", "f"}) {
        SCOPED_TRACE(command);
        Output r = tolmo_in(sb, w, {command, "x.zip"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("\nNothing to update\n")) << r.out;
        r = tolmo_in(sb, w, {command, "-json", "x.zip"});
        EXPECT_EQ(r.code, 0) << r.err;
        // Skips the five keys that open the object, from ok to warnings. What remains is shorter
        // than after a write: there are no counts and no created field.
        EXPECT_EQ(th::py_json(r.out, "print(keys(doc)[5:], get(doc,'archive'), get(doc,'added'))"),
                  "['archive', 'added'] x.zip []\n");
    }

    // Newer is more than 2 seconds after the stored time (zipfile reads it as UTC), a file time
    // before 1970 counts as the newest possible, and names match in any letter case. A file
    // that is newer goes on to the engine's update.
    Output stored = th::run({"python3", "-c",
                             "import calendar, sys, zipfile\n"
                             "i = zipfile.ZipFile(sys.argv[1]).getinfo('a.txt')\n"
                             "print(calendar.timegm(i.date_time + (0, 0, 0)))",
                             (w / "x.zip").string()});
    ASSERT_EQ(stored.code, 0) << stored.err;
    // The stored time as seconds since 1970, used as the base for the file times below. It is read
    // back from the archive rather than taken from the file, since ZIP times have steps of two
    // seconds.
    const std::int64_t h = std::stoll(stored.out);
    // Now the file's name differs from the stored a.txt in letter case alone, so a case-sensitive
    // lookup would find nothing to freshen.
    fs::rename(w / "a.txt", w / "A.TXT");
    // Sets both file times to a whole second, so that no fraction can push a time across the
    // two-second limit. A failed assertion leaves just this lambda, not the test.
    const auto set_time = [&](std::int64_t t) {
        const timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (w / "A.TXT").c_str(), times, 0), 0);
    };
    // At h + 2 the difference is exactly two seconds and not enough; h + 3 is past the limit. The
    // time -100 is older than anything stored, yet the file is expected to be added.
    for (const auto& [time, added] : {std::pair<std::int64_t, std::string>{h + 2, "[]\n"},
                                      {h + 3, "['A.TXT']\n"},
                                      {-100, "['A.TXT']\n"}}) {
        SCOPED_TRACE(time - h);
        set_time(time);
        const std::string zip_before = th::read_file(w / "x.zip");
        Output r = tolmo_in(sb, w, {"f", "-json", "x.zip", "A.TXT"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(th::py_json(r.out, "print(get(doc,'added'))"), added);
        // Comparing the bytes shows that the archive was not even rewritten with the same members.
        if (added == "[]\n") {
            EXPECT_EQ(th::read_file(w / "x.zip"), zip_before);
        }
    }
    // Letter case is ignored when deciding whether a file is newer, but update() replaces by exact
    // name: its set holds "A.TXT", so the old a.txt is kept and the new member is appended. The
    // later run with -100 then replaces A.TXT itself.
    EXPECT_EQ(zip_names(w / "x.zip"), (V{"a.txt", "b.txt", "A.TXT"}));

    // f takes no new names; u does, and so do f of the newer file and a.
    th::write_file(w / "new.txt", "n");
    const std::string zip_before = th::read_file(w / "x.zip");
    EXPECT_EQ(tolmo_in(sb, w, {"f", "x.zip", "new.txt"}).code, 0);
    EXPECT_EQ(th::read_file(w / "x.zip"), zip_before);
    // The second run stored A.TXT with the current time, so the file has to be dated well ahead of
    // that to be newer again.
    set_time(h + 100);
    // Each command writes one file for its own reason: u takes new.txt because the archive lacks
    // it, f finds A.TXT newer, and a stores new.txt again without asking for a newer time. The
    // files field counts this run's work, not the archive's members.
    for (const V& args : {V{"u", "-json", "x.zip", "new.txt"}, V{"f", "-json", "x.zip"},
                          V{"a", "-json", "x.zip", "new.txt"}}) {
        SCOPED_TRACE(joined(args));
        Output r = tolmo_in(sb, w, args);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(th::py_json(r.out, "print(get(doc,'created'), get(doc,'files'))"), "False 1\n");
    }
    // A replaced member moves to the end. After u the order is a.txt, b.txt, A.TXT, new.txt; f
    // moves A.TXT behind new.txt, and a then moves new.txt behind A.TXT, which gives the first
    // order again.
    EXPECT_EQ(zip_names(w / "x.zip"), (V{"a.txt", "b.txt", "A.TXT", "new.txt"}));
    EXPECT_EQ(zip_member(w / "x.zip", "new.txt"), "n");
}

TEST(Freshen, MissingArchiveFailsAfterItsWarnings) {
    Sandbox sb;
    // The missing input and the missing archive are both wrong here. The archive decides the exit
    // code, and the warning about ghost must still reach the object instead of being lost with the
    // failure.
    Output r = sb.tolmo({"f", "-json", "none.zip", "ghost"});
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'error'), get(doc,'warnings'))"),
              "cannot open none.zip: no such archive to freshen ['cannot find ghost']\n");
}

}  // namespace
