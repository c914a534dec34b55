// The l, lt and lb listings end to end, on archives made by python3's zipfile and Info-ZIP.
#include <chrono>

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "harness.hpp"
#include "json_check.hpp"

namespace {

using th::Output;
using th::Sandbox;

// docs/, docs/readme.txt (stored) and data.bin (1000 zero bytes, deflated).
void golden_archive(const Sandbox& sb) {
    // Entry order matters: the exact listings below expect their rows in this order. The third
    // field set to true selects Deflate; the two entries without it are listed as Stored.
    cli::make_zip(sb / "g.zip", {{"docs/", ""},
                                 {"docs/readme.txt", "hello\n"},
                                 {"data.bin", std::string(1000, '\0'), true}});
    // The golden rows hold the deflated size; make sure zlib still gives it.
    Output r = th::run({"python3", "-c",
                        "import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).getinfo("
                        "'data.bin').compress_size)",
                        (sb / "g.zip").string()});
    // ASSERT needs a void function and leaves only this helper, so the calling test still runs on
    // after a failure. The 11 feeds the expected rows: 989 of 1000 bytes saved is 98.9%, shown as
    // 98%.
    ASSERT_EQ(r.out, "11\n");
}

// The check on the banner does not stop the caller, and output with no second newline gives an
// empty string, so a missing banner shows up as ordinary comparison failures.
std::string after_banner(const std::string& out) {
    // The banner is "\n" + banner line + "\n"; what follows is the command's own output.
    EXPECT_TRUE(out.starts_with("\nTOLMO 9.9.9 x64 (Quorvel command line)")) << out;
    // The search starts at 1 because index 0 is the newline before the banner; starting at 0 would
    // return the banner line as part of the listing.
    const auto end = out.find('\n', 1);
    return end == std::string::npos ? "" : out.substr(end + 1);
}

TEST(List, GoldenTableInTwoTimeZones) {
    Sandbox sb;
    golden_archive(sb);
    // Kolkata is 5:30 ahead of UTC, so 05:06 becomes 10:36 on the same date. The half hour would
    // expose a conversion that handles whole hours only.
    struct Zone {
        const char* tz;
        const char* time;
    } zones[] = {{"UTC", "05:06"}, {"Asia/Kolkata", "10:36"}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        sb.env["TZ"] = z.tz;
        Output r = sb.tolmo({"l", "g.zip"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string t = z.time;
        // The totals leave the folder out of the count: 6 + 1000 = 1006 bytes, 6 + 11 = 17 packed,
        // 2 files. 17 / 1006 is 1.69%, cut to 1% rather than rounded up. The folder row has blank
        // size, packed and ratio columns, and loses its trailing slash.
        EXPECT_EQ(after_banner(r.out),
                  "\n"
                  "Archive: g.zip\n"
                  "Details: ZIP\n"
                  "\n"
                  " Attributes      Size     Packed Ratio   Date       Time   Checksum  Name\n"
                  " ----------  ---------  --------- -----  ---------- -----  --------  ----\n"
                  " D.                                      2021-03-04 " +
                      t +
                      "  00000000  docs\n"
                      " ..                  6          6    0%  2021-03-04 " +
                      t +
                      "  363A3020  docs\\readme.txt\n"
                      " ..               1000         11   98%  2021-03-04 " +
                      t +
                      "  060B1780  data.bin\n"
                      " ----------  ---------  --------- -----  ---------- -----  --------  ----\n"
                      "                  1006         17    1%                             2\n");
    }
}

TEST(List, TechnicalAndBareStyles) {
    Sandbox sb;
    golden_archive(sb);
    // With -idq there is no banner, so the output is compared whole instead of through
    // after_banner. The folder block has no size, packed size or ratio lines.
    Output r = sb.tolmo({"lt", "g.zip", "-idq"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nArchive: g.zip\nDetails: ZIP\n"
              "\n        Name: docs\n        Type: Directory\n       mtime: 2021-03-04 05:06\n"
              "       CRC32: 00000000\n Compression: Stored\n   Encrypted: no\n"
              "\n        Name: docs\\readme.txt\n        Type: File\n        Size: 6\n"
              " Packed size: 6\n       Ratio: 0%\n       mtime: 2021-03-04 05:06\n"
              "       CRC32: 363A3020\n Compression: Stored\n   Encrypted: no\n"
              "\n        Name: data.bin\n        Type: File\n        Size: 1000\n"
              " Packed size: 11\n       Ratio: 98%\n       mtime: 2021-03-04 05:06\n"
              "       CRC32: 060B1780\n Compression: Deflate\n   Encrypted: no\n");
    // The v forms are the same listings; lb keeps a folder's trailing separator.
    for (const char* word : {"lb", "vb"}) {
        // Even -inul must leave the names on standard output, since they are the result of the
        // command and not a message.
        r = sb.tolmo({word, "g.zip", "-inul"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "docs\\\ndocs\\readme.txt\ndata.bin\n") << word;
    }
    // Member masks choose the rows; totals count only what was chosen. A row shows the space
    // saved, the totals the packed share.
    r = sb.tolmo({"l", "g.zip", "-idq", "-x*.bin"});
    // The stored member saves nothing, so its row says 0%, while the totals line for the same 6 of
    // 6 bytes says 100%. The leading newline in the second search pins the totals to a line of
    // their own.
    EXPECT_NE(r.out.find("    6    0%  2021-03-04 05:06  363A3020  docs\\readme.txt\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("\n                     6          6  100%                             1\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("data.bin"), std::string::npos);
}

TEST(List, JsonParsedByPython) {
    Sandbox sb;
    golden_archive(sb);
    // The mask names only the folder, yet it also selects the member beneath it; data.bin stays
    // out. That gives 1 file, 1 folder and 6 bytes in the totals.
    Output r = sb.tolmo({"l", "g.zip", "-json", "docs"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Keys are compared in order, so reordering the fields breaks this test too. JSON names use
    // forward slashes where the text listing uses backslashes, and times carry seconds and a Z for
    // UTC.
    EXPECT_EQ(
        th::py_json(r.out, R"(
print(keys(doc))
print(get(doc,'command'), get(doc,'exit_name'))
a = get(doc,'archives')[0]
print(keys(a))
print(get(a,'archive'), get(a,'format'), get(a,'encrypted'), get(a,'files'), get(a,'folders'),
      get(a,'size'), get(a,'packed'))
for e in get(a,'entries'):
    print([v for _, v in e])
print(keys(get(a,'entries')[0]))
)"),
        "['ok', 'command', 'exit_code', 'exit_name', 'warnings', 'archives']\n"
        "l success\n"
        "['archive', 'format', 'encrypted', 'files', 'folders', 'size', 'packed', 'entries']\n"
        "g.zip ZIP False 1 1 6 6\n"
        "['docs', 'dir', 0, 0, '2021-03-04T05:06:08Z', '00000000', 'Stored', False]\n"
        "['docs/readme.txt', 'file', 6, 6, '2021-03-04T05:06:08Z', '363A3020', 'Stored', "
        "False]\n"
        "['name', 'type', 'size', 'packed', 'modified', 'crc32', 'method', 'encrypted']\n");
    r = sb.tolmo({"lt", "g.zip", "-json"});
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'command'))"), "lt\n");
}

TEST(List, EncryptedEmptyAndBlankArchives) {
    Sandbox sb;
    th::write_file(sb / "secret.txt", "top secret\n");
    th::write_file(sb / "plain.txt", "plain\n");
    // The second zip run adds to the archive made by the first, this time without a password,
    // which leaves one encrypted and one plain member side by side.
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "pw", "enc.zip", "secret.txt"}, sb.root()));
    ASSERT_TRUE(th::peer({"zip", "-q", "enc.zip", "plain.txt"}, sb.root()));
    cli::make_zip(sb / "empty.zip", {});
    // This file has no bytes at all, while empty.zip is a real archive without members. Both must
    // list as a ZIP with nothing in it.
    th::write_file(sb / "blank.zip", "");

    // Listing needs no password; the mark shows on the encrypted row only.
    Output r = sb.tolmo({"l", "enc.zip", "-idq"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Details: ZIP, encrypted\n"), std::string::npos) << r.out;
    // These are literal searches, not patterns: the star is the encryption mark in the second
    // attribute position, and the row with two dots is the plain member.
    EXPECT_NE(r.out.find("\n .*  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n ..  "), std::string::npos) << r.out;
    // A mask that leaves only the plain member: the archive still counts as encrypted.
    r = sb.tolmo({"l", "enc.zip", "plain.txt", "-json"});
    EXPECT_EQ(th::py_json(r.out,
                          "a=get(doc,'archives')[0]; print(get(a,'encrypted'), "
                          "[get(e,'encrypted') for e in get(a,'entries')])"),
              "True [False]\n");

    for (const char* name : {"empty.zip", "blank.zip"}) {
        SCOPED_TRACE(name);
        r = sb.tolmo({"l", name, "-idq"});
        EXPECT_EQ(r.code, 0) << r.err;
        // Nothing is packed and nothing is unpacked here, so the ratio must come out as 0% instead
        // of dividing by zero.
        EXPECT_EQ(r.out,
                  std::string("\nArchive: ") + name +
                      "\nDetails: ZIP\n\n"
                      " Attributes      Size     Packed Ratio   Date       Time   Checksum  Name\n"
                      " ----------  ---------  --------- -----  ---------- -----  --------  ----\n"
                      " ----------  ---------  --------- -----  ---------- -----  --------  ----\n"
                      "                     0          0    0%                             0\n");
        r = sb.tolmo({"l", name, "-json"});
        EXPECT_EQ(th::py_json(r.out,
                              "a=get(doc,'archives')[0]; print(get(a,'files'), "
                              "get(a,'folders'), get(a,'size'), get(a,'packed'), "
                              "get(a,'entries'))"),
                  "0 0 0 0 []\n");
    }
}

TEST(List, WildcardsAndFailures) {
    Sandbox sb;
    cli::make_zip(sb / "a.zip", {{"a.txt", "a"}});
    // The upper-case extension checks that *.zip matches without regard to case.
    cli::make_zip(sb / "B.ZIP", {{"b.txt", "b"}});
    th::write_file(sb / "c.txt", "text");
    th::write_file(sb / "fake.zip", "not an archive");
    std::filesystem::create_directory(sb / "dir.zip");
    // The mask also fits fake.zip and the folder dir.zip, but neither appears in the result and
    // the exit code stays 0. B comes before a because upper-case letters sort first in byte order.
    Output r = sb.tolmo({"lb", "*.zip", "-json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::py_json(r.out, "print([get(a,'archive') for a in get(doc,'archives')])"),
              "['./B.ZIP', './a.zip']\n");
    r = sb.tolmo({"l", "*.zip"});
    const auto b = r.out.find("Archive: ./B.ZIP"), a = r.out.find("Archive: ./a.zip");
    // A missing entry gives npos, the largest value, so b < a alone would pass if a.zip were
    // absent.
    EXPECT_TRUE(b != std::string::npos && a != std::string::npos && b < a) << r.out;

    // A wildcard whose matches hold no archive gives 10, even though c.txt exists; naming that
    // same file directly gives 6. A folder given as an archive is reported as if there were no
    // such file.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"l", "*.txt"}, 10, "ERROR: no archives match *.txt\n"},
        {{"l", "dir.zip"}, 6, "ERROR: cannot open dir.zip: no such file\n"},
        {{"l", "none.zip"}, 6, "ERROR: cannot open none.zip: no such file\n"},
        {{"l", "c.txt"}, 6, "ERROR: Unrecognised archive format\n"},
    };
    for (const auto& c : cases) {
        r = sb.tolmo(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1];
        if (c.args[1] != "c.txt") {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST(List, ControlCharactersInNamesReachNoTerminal) {
    Sandbox sb;
    // The first name would clear a terminal and return to the start of the line; the second would
    // print a line that looks like a genuine warning. The hex escape ends at the bracket, which is
    // no hex digit.
    cli::make_zip(sb / "evil.zip", {{"a\x1b[2J\rb.txt", "x"}, {"c\nWARNING: forged.txt", "y"}});
    Output r = sb.tolmo({"lb", "evil.zip", "-idq"});
    EXPECT_EQ(r.code, 0) << r.err;
    // One control character becomes one question mark, and the printable rest of the sequence
    // stays.
    EXPECT_EQ(r.out, "a?[2J?b.txt\nc?WARNING: forged.txt\n");
    r = sb.tolmo({"l", "evil.zip", "-idq"});
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    // JSON keeps the names exactly, escaped.
    r = sb.tolmo({"lb", "evil.zip", "-json"});
    // The backslashes are doubled twice: Python prints the repr of strings that are already reprs,
    // and the C++ literal escapes the result again.
    EXPECT_EQ(th::py_json(r.out,
                          "print([repr(get(e,'name')) for e in "
                          "get(get(doc,'archives')[0],'entries')])"),
              "[\"'a\\\\x1b[2J\\\\rb.txt'\", \"'c\\\\nWARNING: forged.txt'\"]\n");

    // The other commands' lines and warnings are cleaned the same way; JSON keeps the names.
    const char* raw[] = {"\x1b", "\r", "\nWARNING: forged"};
    // The order of the runs matters, since later ones meet the files that earlier ones extracted
    // into out/ and flat/.
    for (const auto& args : {std::vector<std::string>{"t", "evil.zip"},
                             {"x", "evil.zip", "out/"},
                             {"x", "evil.zip", "out/"},  // again: the kept files are warned about
                             {"e", "evil.zip", "flat/"},
                             {"e", "evil.zip", "flat/", "-or"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        r = sb.tolmo(args);
        // The cleaned name must appear in one of the two streams; without this, a command that
        // printed no names would pass the absence checks below.
        EXPECT_NE((r.out + r.err).find("?[2J?b.txt"), std::string::npos) << r.out << r.err;
        for (const char* bad : raw) {
            EXPECT_EQ(r.out.find(bad), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(bad), std::string::npos) << r.err;
        }
    }
    // The files are already in out/, so the members are reported as skipped. The slice of 8
    // characters, out/a, the escape character, [ and 2, shows that warnings keep the raw name too.
    r = sb.tolmo({"x", "evil.zip", "out/", "-json"});
    EXPECT_EQ(th::py_json(r.out,
                          "print(repr(get(get(doc,'archives')[0],'skipped')[0]), "
                          "repr(get(doc,'warnings')[0][:8]))"),
              "'a\\x1b[2J\\rb.txt' 'out/a\\x1b[2'\n");
}

TEST(List, TwentyThousandMembersAreQuick) {
    Sandbox sb;
    // The names spread over 100 folders by i % 100, so the last member, 19999, lands in dir099.
    Output made =
        th::run({"python3", "-c",
                 "import zipfile,sys\n"
                 "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                 "    for i in range(20000):\n"
                 "        z.writestr(zipfile.ZipInfo('dir%03d/file%05d.txt' % (i % 100, i),"
                 " (2021,3,4,5,6,8)), b'x')\n",
                 (sb / "big.zip").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const char* style : {"l", "lt", "lb"}) {
        // The steady clock is immune to changes of the system time. The measured span includes
        // starting the program.
        const auto start = std::chrono::steady_clock::now();
        Output r = sb.tolmo({style, "big.zip"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.code, 0) << r.err;
        // The name ends its line in all three styles, so one search proves that each listing
        // reached the last member.
        EXPECT_NE(r.out.find("dir099\\file19999.txt\n"), std::string::npos);
        // Generous even for a sanitizer build; a per-member system call or a quadratic step
        // would pass it by far.
        EXPECT_LT(took, std::chrono::seconds(5)) << style;
    }
    Output r = sb.tolmo({"l", "big.zip", "-json"});
    EXPECT_EQ(th::py_json(r.out, "print(get(get(doc,'archives')[0],'files'))"), "20000\n");
}

}  // namespace
