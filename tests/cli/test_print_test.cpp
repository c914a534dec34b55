// The t, p, d and r commands end to end.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "cli_support.hpp"
#include "harness.hpp"
#include "json_check.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;

// Flips one byte of a member's stored data, found by its content.
void damage(const fs::path& zip, std::string_view content) {
    std::string bytes = th::read_file(zip);
    const auto at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    th::write_file(zip, bytes);
}

// An archive with one member encrypted by Info-ZIP (ZipCrypto) and one plain.
void encrypted_archive(const Sandbox& sb, const std::string& name) {
    th::write_file(sb / "secret.txt", "top secret\n");
    th::write_file(sb / "plain.txt", "plain\n");
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "pw", name, "secret.txt"}, sb.root()));
    ASSERT_TRUE(th::peer({"zip", "-q", name, "plain.txt"}, sb.root()));
    fs::remove(sb / "secret.txt");
    fs::remove(sb / "plain.txt");
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool empty_folder(const fs::path& p) {
    return fs::is_directory(p) && fs::is_empty(p);
}

TEST(Test, EveryArchiveIsTestedAndTheDamagedOneReported) {
    Sandbox sb;
    cli::make_zip(sb / "good1.zip", {{"a.txt", "first good archive"}});
    cli::make_zip(sb / "bad.zip", {{"b.txt", "this member will be damaged"}, {"c.txt", "fine"}});
    cli::make_zip(sb / "good2.zip", {{"d/", ""}, {"d/e.txt", "second good archive"}});
    damage(sb / "bad.zip", "will be damaged");

    Output r = sb.tolmo({"t", "*.zip"});
    EXPECT_EQ(r.code, 3) << r.err;
    for (const char* shown :
         {"\n\nTesting archive ./bad.zip\n\n", "\n\nTesting archive ./good1.zip\n\n",
          "\n\nTesting archive ./good2.zip\n\n", "Testing     a.txt\n", "Testing     d\\e.txt\n"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    // Sorted order; the two good archives pass after the damaged one failed.
    EXPECT_LT(r.out.find("./bad.zip"), r.out.find("./good1.zip"));
    EXPECT_EQ(count(r.out, "All OK\n"), 2u) << r.out;
    const auto lines = th::lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("ERROR: ./bad.zip: ")) << lines[0];
    EXPECT_EQ(lines[1], "ERROR: " + lines[0].substr(std::string("ERROR: ./bad.zip: ").size()));
    EXPECT_NE(r.err.find("b.txt"), std::string::npos);

    r = sb.tolmo({"t", "*.zip", "-json"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(th::py_json(r.out,
                          "print(get(doc,'ok'), get(doc,'exit_name'), 'b.txt' in "
                          "get(doc,'error'))"),
              "False crc_error True\n");

    r = sb.tolmo({"t", "good*.zip", "-json"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(th::py_json(r.out, "print([[v for _, v in a] for a in get(doc,'archives')])"),
              "[['./good1.zip', True, 1, 18], ['./good2.zip', True, 1, 19]]\n");
    // -idq: no header and no "All OK", but the failure line stays.
    r = sb.tolmo({"t", "bad.zip", "-idq"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(th::lines(r.err).size(), 2u) << r.err;
}

TEST(Test, EncryptedWithoutPasswordFailsBeforeAnyTest) {
    Sandbox sb;
    encrypted_archive(sb, "enc.zip");
    const std::string message = "enc.zip is encrypted; give the password with -p<password>";
    for (auto args : {std::vector<std::string>{"t", "enc.zip"},
                      {"t", "enc.zip", "plain.txt"}}) {  // masks play no part in a test
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, 11);
        EXPECT_EQ(r.err, "ERROR: " + message + "\n");
        EXPECT_EQ(r.out.find("Testing     "), std::string::npos) << r.out;
    }
    Output r = sb.tolmo({"t", "enc.zip", "-ppw"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("All OK\n"), std::string::npos);
    // A wrong password that the check byte refuses: one in 256 would pass it, and then the
    // data fails the test (code 3) instead.
    const std::string wrong = cli::zipcrypto_guess(sb / "enc.zip", "secret.txt", false);
    ASSERT_FALSE(wrong.empty());
    r = sb.tolmo({"t", "enc.zip", "-p" + wrong});
    EXPECT_EQ(r.code, 11) << r.err;
}

TEST(Print, MembersBackToBackThenJson) {
    Sandbox sb;
    const std::string big = cli::noise(3 * 1024 * 1024 + 17);
    cli::make_zip(sb / "p.zip", {{"one.txt", "first\n"},
                                 {"dir/", ""},
                                 {"dir/two.txt", "second", true},
                                 {"big.bin", big, true}});
    Output r = sb.tolmo({"p", "p.zip", "*.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "first\nsecond");  // no banner, nothing between the members
    EXPECT_EQ(r.err, "");

    r = sb.tolmo({"p", "p.zip", "-json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string bytes = "first\nsecond" + big;
    ASSERT_TRUE(r.out.starts_with(bytes)) << "printed bytes differ";
    EXPECT_EQ(
        th::py_json(r.out.substr(bytes.size()), "print(get(doc,'command'), get(doc,'printed'))"),
        "p ['one.txt', 'dir/two.txt', 'big.bin']\n");
    EXPECT_TRUE(empty_folder(sb.tmp())) << "scratch folder left behind";

    r = sb.tolmo({"p", "p.zip", "nothing.here"});
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.err, "ERROR: no files to print\n");
    r = sb.tolmo({"p", "p.zip", "di?"});  // a folder alone prints nothing
    EXPECT_EQ(r.code, 10);
}

// Two members of one name print each its own bytes, in archive order.
TEST(Print, MembersOfOneNameEachPrintTheirOwn) {
    Sandbox sb;
    cli::make_zip(sb / "dup.zip", {{"a.txt", "first\n"}, {"b.txt", "B\n"}, {"a.txt", "second\n"}});
    Output r = sb.tolmo({"p", "dup.zip", "-json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string bytes = "first\nB\nsecond\n";
    ASSERT_TRUE(r.out.starts_with(bytes)) << r.out;
    EXPECT_EQ(th::py_json(r.out.substr(bytes.size()), "print(get(doc,'printed'))"),
              "['a.txt', 'b.txt', 'a.txt']\n");
}

TEST(Print, NoScratchFolderAfterFailureOrClosedPipe) {
    Sandbox sb;
    encrypted_archive(sb, "enc.zip");
    cli::make_zip(sb / "big.zip", {{"big.bin", cli::noise(4 * 1024 * 1024)}});

    Output r = sb.tolmo({"p", "enc.zip"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, "ERROR: enc.zip is encrypted; give the password with -p<password>\n");
    r = sb.tolmo({"p", "enc.zip", "-pwrong", "secret.txt"});
    EXPECT_EQ(r.code, 11) << r.err;
    EXPECT_TRUE(empty_folder(sb.tmp()));
    r = sb.tolmo({"p", "enc.zip", "-ppw", "secret.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "top secret\n");

    // The reader goes away after one byte: a write error, and still no scratch folder.
    th::RunOptions o;
    o.cwd = sb.root();
    o.env = sb.env;
    o.clean_env = true;
    r = th::run({"bash", "-c", "\"$0\" p big.zip | head -c1 >/dev/null; echo \"${PIPESTATUS[0]}\"",
                 th::tolmo_path().string()},
                o);
    EXPECT_EQ(r.out, "5\n") << r.err;
    EXPECT_NE(r.err.find("ERROR: Broken pipe"), std::string::npos) << r.err;
    EXPECT_TRUE(empty_folder(sb.tmp()));
}

// Members stream to standard output: nothing of tolmo's is in the temporary folder while it waits
// on a full pipe, and a link planted at the name earlier versions used for their scratch folder
// is neither followed nor in the way.
TEST(Print, NoScratchFolderAndPlantedLinksLeftAlone) {
    Sandbox sb;
    const std::string big = cli::noise(4 * 1024 * 1024);
    cli::make_zip(sb / "big.zip", {{"big.bin", big}});
    th::RunOptions o;
    o.cwd = sb.root();
    o.env = sb.env;
    o.clean_env = true;
    // Once the first bytes have arrived tolmo is in the middle of the member.
    Output r = th::run({"bash", "-c",
                        "\"$0\" p big.zip | { head -c 65536 >/dev/null; ls -A \"$TMPDIR\"; "
                        "cat >/dev/null; }",
                        th::tolmo_path().string()},
                       o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "something was written into the temporary folder";

    // The shell's own process id is the one tolmo runs with after exec.
    fs::create_directory(sb / "elsewhere");
    r = th::run({"bash", "-c",
                 "ln -s \"$PWD/elsewhere\" \"$TMPDIR/tolmo-print-$$\" && exec \"$0\" p big.zip",
                 th::tolmo_path().string()},
                o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == big) << "printed bytes differ";
    EXPECT_TRUE(empty_folder(sb / "elsewhere"));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(sb.tmp())) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(left[0])) << left[0];
}

// Printing writes no file anywhere: from a read-only folder, with a read-only temporary folder,
// an encrypted member prints as well as a large plain one.
TEST(Print, WorksWithNothingWritable) {
    Sandbox sb;
    const std::string big = cli::noise(3 * 1024 * 1024 + 5);
    cli::Tmpfs here(sb / "here", "size=16m", 0);
    cli::Tmpfs tmp(sb / "ro-tmp", "size=1m", MS_RDONLY);
    if (!here.error.empty() || !tmp.error.empty())
        GTEST_SKIP() << "cannot mount a tmpfs (" << here.error << tmp.error << ")";
    encrypted_archive(sb, "enc.zip");
    fs::copy_file(sb / "enc.zip", sb / "here" / "enc.zip");
    cli::make_zip(sb / "here" / "big.zip", {{"big.bin", big, true}});
    ASSERT_EQ(::mount(nullptr, here.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=16m"), 0)
        << std::strerror(errno);

    th::RunOptions o;
    o.cwd = here.path;
    o.env = sb.env;
    o.env["TMPDIR"] = tmp.path.string();
    o.clean_env = true;
    const auto tolmo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), th::tolmo_path().string());
        return th::run(args, o);
    };
    Output r = tolmo({"p", "enc.zip", "-ppw"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "top secret\nplain\n");
    r = tolmo({"p", "big.zip", "-json"});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with(big)) << "printed bytes differ";
    EXPECT_EQ(th::py_json(r.out.substr(big.size()), "print(get(doc,'printed'))"), "['big.bin']\n");
    EXPECT_TRUE(empty_folder(tmp.path));
}

TEST(Delete, ChecksBeforeTheEngine) {
    Sandbox sb;
    cli::make_zip(sb / "a.zip", {{"a.txt", "a"}, {"docs/", ""}, {"docs/keep.txt", "k"}});
    cli::make_zip(sb / "b.zip", {{"b.txt", "b"}});
    const std::string before = th::read_file(sb / "a.zip");
    // Names are required, before the archive is even looked at.
    for (auto args : {std::vector<std::string>{"d", "missing.zip"}, {"d", "a.zip", "-x*.txt"}}) {
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, 7);
        EXPECT_EQ(r.err, "ERROR: d: name the members to delete (wildcards allowed)\n");
    }
    Output r = sb.tolmo({"d", "*.zip", "nothing.txt"});
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.err,
              "WARNING: ./a.zip: no members match\nWARNING: ./b.zip: no members match\n"
              "ERROR: no members to delete\n");
    r = sb.tolmo({"d", "a.zip", "nothing.txt", "-json"});
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'exit_code'), get(doc,'warnings'))"),
              "10 ['a.zip: no members match']\n");
    EXPECT_EQ(th::read_file(sb / "a.zip"), before);
    // A folder chosen by a mask takes only what the selection took: the excluded member, and so
    // its folder, stay.
    r = sb.tolmo({"d", "-json", "a.zip", "*", "-xdocs/keep.txt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(th::py_json(r.out, "print([get(a,'deleted') for a in get(doc,'archives')])"),
              "[['a.txt']]\n");
    Output names = th::run({"python3", "-c",
                            "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())",
                            (sb / "a.zip").string()});
    EXPECT_EQ(names.out, "['docs/', 'docs/keep.txt']\n") << names.err;
}

}  // namespace
