// The x and e commands end to end: overwrite modes, renaming, folders, masks, wildcards, hostile
// names, passwords and interruption.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "harness.hpp"
#include "json_check.hpp"
#include "live_child.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Builds small archives with python3, zip, 7zz or tar, extracts them with x or e in a throwaway
// sandbox, and compares the exit code, the messages and the folder tree left behind. x keeps the
// stored folders, while e puts the files straight into the destination by way of a staging folder.
// Names starting with .tolmo- mark staging folders and partial files, so many tests end by looking
// for them. The text here is the tail of the warning for a file that was left alone; the
// destination path goes before it.
constexpr std::string_view KEPT = " already exists; skipped (use -o+ or -y to overwrite)";

// report.txt, docs/, docs/a.txt and the empty folder empty/.
void report_archive(const Sandbox& sb) {
    // The order of the members matters: the lists of extracted files are compared in this order.
    cli::make_zip(
        sb / "t.zip",
        {{"report.txt", "new report"}, {"docs/", ""}, {"docs/a.txt", "A"}, {"empty/", ""}});
}

// The JSON lists of the one archive of an extraction, as "extracted | skipped".
std::string lists(const Output& r) {
    return th::py_json(r.out,
                       "a = get(doc,'archives')[0]\n"
                       "print(get(a,'extracted'), '|', get(a,'skipped'))");
}

std::string py_list(const V& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", '" : "'") + v[i] + "'";
    return out + "]";
}

TEST(Extract, OverwriteModesTable) {
    struct Case {
        V args;
        // Whether a report.txt holding "old" is in the destination before the run.
        bool existing;
        V tree;
        std::string report;  // report.txt afterwards
        // Files alone are listed: docs/ and empty/ appear in the tree of x but in neither list.
        V extracted, skipped;
        // 1 when a file was skipped, 0 when everything was placed, be it by replacing or by
        // renaming.
        int code;
    } cases[] = {
        {{"x"},
         true,
         {"docs/", "docs/a.txt", "empty/", "report.txt"},
         "old",
         {"docs/a.txt"},
         {"report.txt"},
         1},
        {{"x", "-o-"},
         true,
         {"docs/", "docs/a.txt", "empty/", "report.txt"},
         "old",
         {"docs/a.txt"},
         {"report.txt"},
         1},
        {{"x", "-y"},
         true,
         {"docs/", "docs/a.txt", "empty/", "report.txt"},
         "new report",
         {"report.txt", "docs/a.txt"},
         {},
         0},
        {{"x", "-o+"},
         true,
         {"docs/", "docs/a.txt", "empty/", "report.txt"},
         "new report",
         {"report.txt", "docs/a.txt"},
         {},
         0},
        {{"x", "-or"},
         true,
         {"docs/", "docs/a.txt", "empty/", "report (1).txt", "report.txt"},
         "old",
         {"report (1).txt", "docs/a.txt"},
         {},
         0},
        {{"x"},
         false,
         {"docs/", "docs/a.txt", "empty/", "report.txt"},
         "new report",
         {"report.txt", "docs/a.txt"},
         {},
         0},
        {{"e"}, true, {"a.txt", "report.txt"}, "old", {"a.txt"}, {"report.txt"}, 1},
        {{"e", "-y"}, true, {"a.txt", "report.txt"}, "new report", {"report.txt", "a.txt"}, {}, 0},
        {{"e", "-or"},
         true,
         {"a.txt", "report (1).txt", "report.txt"},
         "old",
         {"report (1).txt", "a.txt"},
         {},
         0},
        {{"e", "-o-"},
         false,
         {"a.txt", "report.txt"},
         "new report",
         {"report.txt", "a.txt"},
         {},
         0},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace + (c.existing ? "(existing)" : "(fresh)"));
        Sandbox sb;
        report_archive(sb);
        // Each row runs twice, into out/ with text output and into js/ with -json, and both must
        // leave the same tree and contents.
        for (const char* dest : {"out", "js"}) {
            if (c.existing) th::write_file(sb / dest / "report.txt", "old");
            V args = c.args;
            args.push_back("t.zip");
            args.push_back(std::string(dest) + "/");
            if (std::string(dest) == "js") args.push_back("-json");
            Output r = sb.tolmo(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(cli::tree(sb / dest), c.tree);
            EXPECT_EQ(th::read_file(sb / dest / "report.txt"), c.report);
            // The tree comparison has already settled whether the renamed file should exist; this
            // checks just that it holds the archive's data and not the old one's.
            if (fs::exists(sb / dest / "report (1).txt")) {
                EXPECT_EQ(th::read_file(sb / dest / "report (1).txt"), "new report");
            }
            const std::string warning = std::string(dest) + "/report.txt" + std::string(KEPT);
            if (std::string(dest) == "out") {
                // On the text side a skipped file is the single line on standard error; without
                // one the stream must be empty.
                EXPECT_EQ(r.err, c.skipped.empty() ? "" : "WARNING: " + warning + "\n");
                EXPECT_NE(r.out.find("\n\nExtracting from t.zip\n\n"), std::string::npos) << r.out;
                EXPECT_TRUE(r.out.ends_with(c.code ? "\nDone, with warnings\n" : "\nAll OK\n"))
                    << r.out;
            } else {
                // With -json the same warning moves into the document, without its WARNING:
                // prefix, and standard error stays empty.
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(lists(r), py_list(c.extracted) + " | " + py_list(c.skipped) + "\n");
                EXPECT_EQ(th::py_json(r.out,
                                      "print(get(doc,'warnings'), "
                                      "get(get(doc,'archives')[0],'destination'))"),
                          (c.skipped.empty() ? "[]" : py_list({warning})) + " js/\n");
            }
        }
    }
}

TEST(Extract, RenameNumbering) {
    Sandbox sb;
    cli::make_zip(sb / "r.zip", {{"report.txt", "3"}, {"archive.tar.gz", "gz"}, {".profile", "p"}});
    // Occupies the stored names and also the first free number of report.txt, so that the search
    // has to go on to (2).
    for (const char* name : {"report.txt", "report (1).txt", "archive.tar.gz", ".profile"})
        th::write_file(sb / "out" / name, "old");
    Output r = sb.tolmo({"x", "-or", "r.zip", "out/", "-json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The number goes before the last extension: archive.tar.gz becomes archive.tar (1).gz. A
    // leading dot does not start an extension, so .profile gets its number at the end.
    EXPECT_EQ(lists(r), "['report (2).txt', 'archive.tar (1).gz', '.profile (1)'] | []\n");
    EXPECT_EQ(th::read_file(sb / "out" / "report (2).txt"), "3");
    EXPECT_EQ(th::read_file(sb / "out" / "archive.tar (1).gz"), "gz");
    EXPECT_EQ(th::read_file(sb / "out" / ".profile (1)"), "p");
    EXPECT_EQ(th::read_file(sb / "out" / "report.txt"), "old");
    // Four old files and three new ones.
    EXPECT_EQ(cli::tree(sb / "out").size(), 7u);  // nothing else, no staging folder
}

// Without their folders a/readme.txt and b/readme.txt both become readme.txt, so the second member
// meets the file the first has just placed. By default the first stays, and the name appears in
// both lists; -y ends with the second one's data; -or numbers the second.
TEST(Extract, FlatCollisions) {
    struct Case {
        std::string overwrite;
        V tree;
        std::string readme;
        std::string lists;
        int code;
    } cases[] = {
        {"", {"readme.txt"}, "A", "['readme.txt'] | ['readme.txt']\n", 1},
        {"-y", {"readme.txt"}, "B", "['readme.txt', 'readme.txt'] | []\n", 0},
        {"-or",
         {"readme (1).txt", "readme.txt"},
         "A",
         "['readme.txt', 'readme (1).txt'] | []\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overwrite);
        Sandbox sb;
        // One folder is stored as a member and the other is just implied by a name; e must create
        // neither.
        cli::make_zip(sb / "c.zip", {{"a/", ""}, {"a/readme.txt", "A"}, {"b/readme.txt", "B"}});
        V args{"e", "c.zip", "out/", "-json"};
        if (!c.overwrite.empty()) args.push_back(c.overwrite);
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(cli::tree(sb / "out"), c.tree);  // e creates no folders
        EXPECT_EQ(th::read_file(sb / "out" / "readme.txt"), c.readme);
        EXPECT_EQ(lists(r), c.lists);
    }
}

TEST(Extract, ArchiveFolderSwitch) {
    Sandbox sb;
    cli::make_zip(sb / "photos.zip", {{"p.jpg", "jpg"}});
    // Without the extension these two names leave ".." and ".", which as folder names would lead
    // to the sandbox root and to out/ itself.
    cli::make_zip(sb / "...zip", {{"dots.txt", "d"}});
    cli::make_zip(sb / "..zip", {{"dot.txt", "d"}});
    Output r = sb.tolmo({"x", "-ad", "photos.zip", "out/", "-json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::read_file(sb / "out" / "photos" / "p.jpg"), "jpg");
    // The reported destination includes the folder that -ad adds, here without a slash at the end.
    EXPECT_EQ(th::py_json(r.out, "print(get(get(doc,'archives')[0],'destination'))"),
              "out/photos\n");
    // Stems "..", "." would name the destination's parent or itself: the whole name is used.
    r = sb.tolmo({"x", "-ad", "...zip", "out/"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = sb.tolmo({"x", "-ad", "..zip", "out/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(cli::tree(sb / "out"), (V{"...zip/", "...zip/dots.txt", "..zip/", "..zip/dot.txt",
                                        "photos/", "photos/p.jpg"}));
    // This is where dots.txt would be had ".." been used, since out/.. is the sandbox root;
    // dot.txt would be directly in out/.
    EXPECT_FALSE(fs::exists(sb / "dots.txt"));
    EXPECT_FALSE(fs::exists(sb / "out" / "dot.txt"));
    // Without a destination the folder goes in the current folder.
    r = sb.tolmo({"e", "-ad", "photos.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::read_file(sb / "photos" / "p.jpg"), "jpg");
}

TEST(Extract, MasksChooseMembers) {
    Sandbox sb;
    cli::make_zip(sb / "m.zip", {{"a.txt", "a"},
                                 {"b.doc", "b"},
                                 {"docs/", ""},
                                 {"docs/skip.txt", "s"},
                                 {"docs/keep.txt", "k"}});
    // -n*.txt also matches inside docs/, since keep.txt is taken from there; -x then removes the
    // one path it names. b.doc matches no mask and stays out.
    Output r = sb.tolmo({"x", "m.zip", "-n*.txt", "-xdocs/skip.txt", "out/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(cli::tree(sb / "out"), (V{"a.txt", "docs/", "docs/keep.txt"}));
    // A member named on the command line and an -n mask add up rather than narrow each other:
    // b.doc comes along with the three .txt files.
    r = sb.tolmo({"x", "m.zip", "b.doc", "-n*.txt", "two/"});
    EXPECT_EQ(cli::tree(sb / "two"),
              (V{"a.txt", "b.doc", "docs/", "docs/keep.txt", "docs/skip.txt"}));
    // When nothing is chosen the run ends with 10, before the destination is made.
    r = sb.tolmo({"x", "m.zip", "nothing", "none/"});
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.err, "ERROR: no files to extract\n");
    EXPECT_FALSE(fs::exists(sb / "none"));
}

// Review fault: a chosen folder handed to the engine took everything under it, excluded files
// included, and -y then overwrote the user's file.
TEST(Extract, ExcludedFilesUnderChosenFoldersStayAlone) {
    for (const char* overwrite : {"-y", "-or"}) {
        SCOPED_TRACE(overwrite);
        Sandbox sb;
        cli::make_zip(sb / "a.zip", {{"app/", ""},
                                     {"app/config.ini", "archived config"},
                                     {"app/main.txt", "main"},
                                     {"app/empty/", ""}});
        th::write_file(sb / "app" / "config.ini", "the user's config");
        Output r = sb.tolmo({"x", overwrite, "a.zip", "-xapp/config.ini", "-json"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(th::read_file(sb / "app" / "config.ini"), "the user's config");
        EXPECT_EQ(th::read_file(sb / "app" / "main.txt"), "main");
        EXPECT_TRUE(fs::is_directory(sb / "app" / "empty"));
        // With -or an excluded member that was extracted after all would not overwrite but turn up
        // under a numbered name, so that is looked for too.
        EXPECT_FALSE(fs::exists(sb / "app" / "config (1).ini"));
        // The chosen folders app/ and app/empty/ are made but not listed.
        EXPECT_EQ(lists(r), "['app/main.txt'] | []\n");
    }
}

// Review fault: a folder where a file goes made the engine fail part way.
TEST(Extract, FolderInTheWayOfAFile) {
    struct Case {
        V args;
        // An empty folder gives way to the file under -y; one that holds keep.me must survive in
        // every row.
        bool folder_empty;
        int code;
        std::string err;  // a part of it
        // The two failing -y rows differ: x leaves no other.txt although that member comes first,
        // while e keeps the one it had already placed.
        V tree;
    } cases[] = {
        {{"x"},
         false,
         1,
         "WARNING: out/report.txt" + std::string(KEPT),
         {"other.txt", "report.txt/", "report.txt/keep.me"}},
        {{"x", "-y"}, true, 0, "", {"other.txt", "report.txt"}},
        {{"x", "-y"},
         false,
         5,
         "ERROR: File error: report.txt: cannot write out/report.txt: Directory not empty",
         {"report.txt/", "report.txt/keep.me"}},
        {{"e"},
         false,
         1,
         "WARNING: out/report.txt" + std::string(KEPT),
         {"other.txt", "report.txt/", "report.txt/keep.me"}},
        {{"e", "-or"},
         false,
         0,
         "",
         {"other.txt", "report (1).txt", "report.txt/", "report.txt/keep.me"}},
        {{"e", "-y"}, true, 0, "", {"other.txt", "report.txt"}},
        {{"e", "-y"},
         false,
         5,
         "ERROR: File error: report.txt: cannot write out/report.txt: Is a directory",
         {"other.txt", "report.txt/", "report.txt/keep.me"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + (c.folder_empty ? " (empty folder)" : " (full folder)"));
        Sandbox sb;
        cli::make_zip(sb / "f.zip", {{"other.txt", "o"}, {"report.txt", "r"}});
        fs::create_directories(sb / "out" / "report.txt");
        if (!c.folder_empty) th::write_file(sb / "out" / "report.txt" / "keep.me", "mine");
        V args = c.args;
        // Puts the archive right after the command, before the switch: x f.zip -y out/.
        args.insert(args.begin() + 1, "f.zip");
        args.push_back("out/");
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        EXPECT_EQ(cli::tree(sb / "out"), c.tree);
        if (!c.folder_empty) {
            EXPECT_EQ(th::read_file(sb / "out" / "report.txt" / "keep.me"), "mine");
        }
    }
}

TEST(Extract, WildcardArchivesAndVolumeSets) {
    Sandbox sb;
    cli::make_zip(sb / "a.zip", {{"a.txt", "from a"}, {"shared.txt", "A"}});
    cli::make_zip(sb / "B.ZIP", {{"b.txt", "from b"}, {"shared.txt", "B"}});
    // The wildcard matches this file by name, but it is expected neither among the archives nor in
    // the warnings.
    th::write_file(sb / "fake.zip", "not an archive");
    th::write_file(sb / "c.txt", "text");
    // *.zip matches B.ZIP too, and B.ZIP is handled first. Its shared.txt is placed, so the one
    // from a.zip is skipped, which gives the warning and code 1.
    Output r = sb.tolmo({"x", "*.zip", "out/", "-json"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(th::py_json(r.out,
                          "print([[get(a,'archive'), get(a,'extracted'), get(a,'skipped')] "
                          "for a in get(doc,'archives')]); print(get(doc,'warnings'))"),
              "[['./B.ZIP', ['b.txt', 'shared.txt'], []], ['./a.zip', ['a.txt'], ['shared.txt']]]\n"
              "['out/shared.txt already exists; skipped (use -o+ or -y to overwrite)']\n");
    EXPECT_EQ(th::read_file(sb / "out" / "shared.txt"), "B");

    // A zip cut into numbered parts is one archive, however many parts the wildcard matches.
    cli::make_zip(sb / "whole.zip", {{"v1.txt", cli::noise(5000)}, {"v2.txt", "two"}});
    const std::string bytes = th::read_file(sb / "whole.zip");
    th::write_file(sb / "v.zip.001", bytes.substr(0, 3000));
    th::write_file(sb / "v.zip.002", bytes.substr(3000, 2000));
    th::write_file(sb / "v.zip.003", bytes.substr(5000));
    r = sb.tolmo({"x", "v.zip.*", "vol/", "-json"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(th::py_json(r.out,
                          "print([[get(a,'archive'), get(a,'extracted')] for a in "
                          "get(doc,'archives')])"),
              "[['./v.zip.001', ['v1.txt', 'v2.txt']]]\n");
    EXPECT_EQ(th::read_file(sb / "vol" / "v1.txt"), cli::noise(5000));
    // The first and the last place of the name must be the same, so the set is not listed once for
    // each part.
    r = sb.tolmo({"lb", "v.*"});
    EXPECT_EQ(r.out.find("v1.txt"), r.out.rfind("v1.txt")) << r.out;
}

TEST(Extract, HostileNamesWriteNothing) {
    Sandbox sb;
    const std::string absolute = (sb / "abs-evil.txt").string();
    // Ways out of the destination: a parent step with either kind of slash, an absolute path, a
    // drive letter, a climb hidden behind a harmless folder, and a folder member.
    for (const std::string& name :
         {std::string("../evil.txt"), std::string("..\\evil.txt"), absolute, std::string("C:x.txt"),
          std::string("ok/../../evil.txt"), std::string("../evil-folder/")}) {
        for (const char* command : {"x", "e"}) {
            SCOPED_TRACE(name + " " + command);
            const fs::path zip = sb / "evil.zip";
            fs::remove(zip);
            cli::make_zip(zip, {{"good.txt", "good"}, {name, name.ends_with('/') ? "" : "bad"}});
            // The destination lies one folder deeper than the tree that is compared: out/inner/
            // followed by ../evil.txt is out/evil.txt, which the comparison would show.
            fs::create_directories(sb / "out" / "inner");
            Output r = sb.tolmo({command, "evil.zip", "out/inner/"});
            EXPECT_EQ(r.code, 5) << r.err;
            EXPECT_NE(r.err.find("ERROR: "), std::string::npos);
            // Refused before anything was written, so not even good.txt is there.
            EXPECT_EQ(cli::tree(sb / "out"), (V{"inner/"}));
            EXPECT_FALSE(fs::exists(sb / "evil.txt"));
            EXPECT_FALSE(fs::exists(sb / "evil-folder"));
            EXPECT_FALSE(fs::exists(absolute));
        }
    }
}

// A link stored in the archive (Info-ZIP -y) is written as a plain file, so a later member
// cannot reach through it out of the destination.
TEST(Extract, StoredLinksLeadNowhere) {
    Sandbox sb;
    fs::create_directories(sb / "outside");
    fs::create_directories(sb / "in");
    fs::create_directory_symlink(sb / "outside", sb / "in" / "link");
    // -y makes zip store the link itself instead of the files in the folder it points to.
    ASSERT_TRUE(th::peer({"zip", "-q", "-y", "../links.zip", "link"}, sb / "in"));
    // Appends a member whose path runs through the link. The assertion on the stored mode comes
    // first: without a real link entry the test would prove nothing.
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
                          "    mode = z.getinfo('link').external_attr >> 16\n"
                          "    assert mode & 0o170000 == 0o120000, 'not stored as a link'\n"
                          "    z.writestr('link/evil.txt', b'evil')\n",
                          (sb / "links.zip").string()}));
    for (const V& args : {V{"x", "-y"}, V{"e", "-y"}, V{"x", "-or"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        V run = args;
        run.insert(run.end(), {"links.zip", "out/"});
        Output r = sb.tolmo(run);
        // The run has to fail, since link is a plain file and link/evil.txt needs a folder of that
        // name.
        EXPECT_NE(r.code, 0) << r.out;
        EXPECT_TRUE(fs::is_empty(sb / "outside"));
        EXPECT_FALSE(fs::is_symlink(sb / "out" / "link"));
        // What one mode leaves would be in the way of the next, so each starts without out/.
        fs::remove_all(sb / "out");
    }
}

// Links planted in the destination (a folder link and file links, pointing outside it) are never
// written through, in any overwrite mode of x and e: the refusal names the path that is a link.
TEST(Extract, PlantedLinksInTheDestinationAreNeverWrittenThrough) {
    const std::string refusal =
        "ERROR: sub/file.txt: out/sub in the destination is a link; tolmo does not write through "
        "links\n";
    // x ends with 5 in each mode, because sub/file.txt would have to pass through the link
    // out/sub. e drops the folder part and does not meet that link, so it ends with 0, or with 1
    // when files are kept.
    struct Case {
        V args;
        int code;
        std::string err;  // all of it, or a part of it when `part`
        bool part;
        // Only -y replaces the link out/file.txt, and then with a file of its own; the other modes
        // leave the link as it was.
        bool file_replaced;  // out/file.txt became a plain file (the link itself was replaced)
    } cases[] = {
        {{"x"}, 5, refusal, true, false},
        {{"x", "-o-"}, 5, refusal, true, false},
        {{"x", "-y"}, 5, refusal, false, true},
        {{"x", "-or"}, 5, refusal, false, false},
        {{"e"}, 1, "WARNING: out/file.txt" + std::string(KEPT), true, false},
        {{"e", "-o-"}, 1, "WARNING: out/file.txt" + std::string(KEPT), true, false},
        {{"e", "-y"}, 0, "", false, true},
        {{"e", "-or"}, 0, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Sandbox sb;
        // The file members come first, so that every mode meets the links before it stops.
        cli::make_zip(sb / "l.zip", {{"file.txt", "new"},
                                     {"dangling.txt", "new"},
                                     {"sub/file.txt", "new"},
                                     {"sub/inner/", ""}});
        fs::create_directories(sb / "outside");
        th::write_file(sb / "outside" / "victim.txt", "outside");
        fs::create_directories(sb / "out");
        fs::create_directory_symlink("../outside", sb / "out" / "sub");
        fs::create_symlink("../outside/victim.txt", sb / "out" / "file.txt");
        // The target of this link does not exist. Writing through it would create outside/new.txt,
        // which the comparison of outside/ would show.
        fs::create_symlink("../outside/new.txt", sb / "out" / "dangling.txt");
        V args = c.args;
        args.insert(args.begin() + 1, "l.zip");
        args.push_back("out/");
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.part) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else if (c.code == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(cli::tree(sb / "outside"), V{"victim.txt"});
        EXPECT_EQ(th::read_file(sb / "outside" / "victim.txt"), "outside");
        EXPECT_TRUE(fs::is_symlink(sb / "out" / "sub"));
        EXPECT_EQ(fs::is_symlink(sb / "out" / "file.txt"), !c.file_replaced);
        if (c.file_replaced) {
            EXPECT_EQ(th::read_file(sb / "out" / "file.txt"), "new");
        }
        // The error code keeps the listing from throwing, so a folder that cannot be read does not
        // end the test here.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sb / "out", ec))
            EXPECT_FALSE(e.path().filename().string().starts_with(".tolmo-")) << e.path();
    }
}

// A link to a folder inside the destination is refused too, and the message says that the
// destination holds a link, not that the archive is unsafe.
TEST(Extract, ALinkInsideTheDestinationIsNamed) {
    Sandbox sb;
    cli::make_zip(sb / "t.zip", {{"t/link-to-sub/", ""}, {"t/link-to-sub/a.txt", "a"}});
    fs::create_directories(sb / "out" / "t" / "sub");
    // Points to a folder beside it, so following the link would stay inside out/; it is refused
    // all the same.
    fs::create_directory_symlink("sub", sb / "out" / "t" / "link-to-sub");
    for (const char* mode : {"-y", "-or"}) {
        SCOPED_TRACE(mode);
        Output r = sb.tolmo({"x", mode, "t.zip", "out/"});
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_EQ(
            r.err,
            "ERROR: t/link-to-sub/a.txt: out/t/link-to-sub in the destination is a link; tolmo "
            "does not write through links\n");
        // The link's target must still be empty: the refusal came before a.txt was written.
        EXPECT_TRUE(fs::is_empty(sb / "out" / "t" / "sub"));
    }
    // This message follows the chosen language as well, while the paths in it stay as they are.
    sb.env["QUORVEL_LANG"] = "zh";
    Output r = sb.tolmo({"x", "-y", "t.zip", "out/"});
    EXPECT_EQ(r.code, 5);
    EXPECT_NE(
        r.err.find(
            "t/link-to-sub/a.txt: 目标位置中的 out/t/link-to-sub 是链接; tolmo 不会通过链接写入"),
        std::string::npos)
        << r.err;
}

// Runs tolmo with its memory capped, so that a runaway allocation fails the test rather than the
// machine: its address space by RLIMIT_AS, or, under AddressSanitizer (which reserves terabytes of
// shadow at start), its resident size by the sanitizer's own hard limit.
Output tolmo_limited(const Sandbox& sb, const V& args, int mib) {
    V argv;
#ifdef __SANITIZE_ADDRESS__
    argv.push_back(th::tolmo_path().string());
#else
    // 512 MiB becomes 536870912 bytes. The conversion to 64 bits comes before the shift, which
    // would overflow an int from 2048 MiB on.
    argv = {"prlimit", "--as=" + std::to_string(std::uint64_t(mib) << 20), "--",
            th::tolmo_path().string()};
#endif
    argv.insert(argv.end(), args.begin(), args.end());
    th::RunOptions o;
    o.cwd = sb.root();
    o.env = sb.env;
    o.clean_env = true;
    // Replaces whatever options the sandbox's environment held; a program built without the
    // sanitizer does not look at the variable.
    o.env["ASAN_OPTIONS"] = "detect_leaks=1:hard_rss_limit_mb=" + std::to_string(mib);
    o.timeout = std::chrono::seconds(60);
    return th::run(argv, o);
}

// A name of 32,000 levels (a 128 KB archive) is refused before any work, in bounded memory and
// time, naming the member; a deep name the file system can hold is extracted, by every path.
TEST(Extract, DeepNamesCostLinearlyAndTooDeepOnesAreRefused) {
    Sandbox sb;
    std::string deep;
    // 32000 times the two bytes a/ and the final f make the 64001 bytes that the message must
    // report.
    for (int i = 0; i < 32000; ++i) deep += "a/";
    deep += "f";
    cli::make_zip(sb / "deep.zip", {{"ok.txt", "ok"}, {deep, "deep"}});
    std::string fitting;
    // 1000 levels take 2000 bytes. The assertion below leaves 100 bytes of room under the system's
    // path limit, so the name counts as one that can be held.
    for (int i = 0; i < 1000; ++i) fitting += "d/";
    cli::make_zip(sb / "fitting.zip", {{fitting + "f", "fits"}, {fitting + "e/", ""}});
    ASSERT_LT(fitting.size() + 100, std::size_t(PATH_MAX));

    // p writes no files, yet it must refuse the name too. ok.txt comes first in the archive and
    // must not be extracted either, which the check for out/ shows.
    for (const V& args : {V{"x", "deep.zip", "out/"}, V{"e", "deep.zip", "out/"},
                          V{"x", "-or", "deep.zip", "out/"}, V{"p", "deep.zip"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto start = std::chrono::steady_clock::now();
        Output r = tolmo_limited(sb, args, 512);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.code, 5) << r.err.substr(0, 500);
        EXPECT_TRUE(r.err.starts_with("ERROR: a/a/a/a/")) << r.err.substr(0, 500);
        EXPECT_NE(r.err.find("... (64001 bytes): the name is too long to extract ("),
                  std::string::npos)
            << r.err.substr(0, 500);
        EXPECT_LT(r.err.size(), 400u);  // the name is cut short in the message
        EXPECT_FALSE(fs::exists(sb / "out"));
        EXPECT_LT(took, std::chrono::seconds(20)) << "a guard against a runaway, not a speed test";
    }
    for (const V& args : {V{"x", "fitting.zip", "x/"}, V{"e", "fitting.zip", "e/"},
                          V{"x", "-or", "fitting.zip", "or/"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Output r = tolmo_limited(sb, args, 512);
        EXPECT_EQ(r.code, 0) << r.err.substr(0, 500);
        const fs::path out = sb / args[args.size() - 1];
        // e puts f directly in the destination; x puts it under all 1000 folders.
        EXPECT_EQ(th::read_file(args[0] == "e" ? out / "f" : out / fitting / "f"), "fits");
        // The folder member at the deepest level is made by x alone, with and without -or.
        if (args[0] == "x") {
            EXPECT_TRUE(fs::is_directory(out / fitting / "e"));
        }
    }
}

using cli::Tmpfs;

// Every extraction error names the member, and the destination path where one is at fault.
TEST(Extract, ErrorsNameTheMember) {
    // Names in messages are cut to 100 bytes, followed by their full length. The member has 300
    // bytes, with /f added 302, and behind out/ the path has 304, of which 96 letters fit after
    // the 4 bytes of out/.
    const std::string too_long(300, 'n');
    const std::string cut = std::string(100, 'n') + "... (300 bytes)";
    const std::string cut_f = std::string(100, 'n') + "... (302 bytes)";
    const std::string cut_path = "out/" + std::string(96, 'n') + "... (304 bytes)";
    V many;
    // Twenty files are more than the 8 inodes of the small file system below can hold, so one of
    // the writes has to fail.
    for (int i = 0; i < 20; ++i) many.push_back("f" + std::to_string(i) + ".txt");
    struct Case {
        std::string label;
        V args;
        std::vector<cli::Member> members;
        // Runs after the mount, so that what it writes lies on the mounted file system; empty when
        // the destination needs nothing beforehand.
        std::function<void(const fs::path& out)> prepare;  // the destination
        const char* mount = nullptr;  // a tmpfs on the destination with these options
        unsigned long flags = 0;
        int code;
        std::string err;  // a part of standard error; "{}" stands for any member of `many`
    };
    // These two put the opposite kind of entry in the way: a file where the folder a is needed,
    // and a folder with content where the file b.txt is needed.
    const auto file_a = [](const fs::path& out) { th::write_file(out / "a", "mine"); };
    const auto folder_b = [](const fs::path& out) { th::write_file(out / "b.txt" / "keep", "k"); };
    std::vector<cli::Member> tiny;
    for (const auto& n : many) tiny.push_back({n, "x"});
    // The same file in the way of a folder ends with 5 for plain x and with 9 for x -or, and a
    // read-only destination with 5 for x and 9 for e. The codes are part of what is checked, not
    // just the text.
    const std::vector<Case> cases = {
        {"x: a file where a folder goes",
         {"x"},
         {{"a/b.txt", "b"}},
         file_a,
         nullptr,
         0,
         5,
         "ERROR: File error: a/b.txt: cannot create the folder out/a: a file of that name is in "
         "the way\n"},
        {"x -or: a file where a folder goes",
         {"x", "-or"},
         {{"a/b.txt", "b"}},
         file_a,
         nullptr,
         0,
         9,
         "ERROR: File error: a/b.txt: cannot create the folder out/a: a file of that name is in "
         "the way\n"},
        {"e: the archive's own file where its folder goes",
         {"e"},
         {{"a", "a"}, {"a/b.txt", "b"}},
         {},
         nullptr,
         0,
         5,
         "ERROR: File error: a/b.txt: cannot create the folder out/a: a file of that name is in "
         "the way\n"},
        {"x -y: a folder where a file goes",
         {"x", "-y"},
         {{"b.txt", "b"}},
         folder_b,
         nullptr,
         0,
         5,
         "ERROR: File error: b.txt: cannot write out/b.txt: Directory not empty\n"},
        {"e -y: a folder where a file goes",
         {"e", "-y"},
         {{"d/b.txt", "b"}},
         folder_b,
         nullptr,
         0,
         5,
         "ERROR: File error: d/b.txt: cannot write out/b.txt: Is a directory\n"},
        {"x: a name too long",
         {"x"},
         {{too_long, "n"}},
         {},
         nullptr,
         0,
         5,
         "ERROR: File error: " + cut + ": cannot write " + cut_path + ": File name too long\n"},
        {"e: a folder name too long",
         {"e"},
         {{too_long + "/f", "n"}},
         {},
         nullptr,
         0,
         5,
         "ERROR: File error: " + cut_f + ": cannot create the folder " + cut_path +
             ": File name too long\n"},
        {"x: a read-only destination",
         {"x"},
         {{"a.txt", "a"}},
         {},
         "size=1m",
         MS_RDONLY,
         5,
         "ERROR: File error: a.txt: cannot write out/a.txt: Read-only file system\n"},
        {"e: a read-only destination",
         {"e"},
         {{"d/a.txt", "a"}},
         {},
         "size=1m",
         MS_RDONLY,
         9,
         "ERROR: d/a.txt: cannot write into out/: Read-only file system\n"},
        {"x: no space left",
         {"x"},
         tiny,
         {},
         "size=1m,nr_inodes=8",
         0,
         5,
         "ERROR: File error: {}: cannot write out/{}: No space left on device\n"},
        {"e: no space left",
         {"e"},
         tiny,
         {},
         "size=1m,nr_inodes=8",
         0,
         5,
         "ERROR: File error: {}: cannot write out/{}: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox sb;
        cli::make_zip(sb / "g.zip", c.members);
        // Declared after the sandbox and so destroyed before it: the file system is unmounted
        // before the sandbox's folder goes.
        std::optional<Tmpfs> mounted;
        if (c.mount) {
            mounted.emplace(sb / "out", c.mount, c.flags);
            // A machine that does not allow the mount loses just this row; GTEST_SKIP would leave
            // the rows after it unrun as well.
            if (!mounted->error.empty()) {
                std::cout << "[ SKIPPED  ] " << c.label << ": cannot mount a tmpfs ("
                          << mounted->error << ")\n";
                mounted.reset();
                continue;
            }
        }
        // For the rows without a mount; where one was made, the folder exists already and nothing
        // is written.
        fs::create_directories(sb / "out");
        if (c.prepare) c.prepare(sb / "out");
        V args = c.args;
        args.insert(args.begin() + 1, "g.zip");
        args.push_back("out/");
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.err.find("{}") == std::string::npos) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            bool named = false;
            // Which file meets the full disk is left open, so each name is tried. Both
            // placeholders get the same name: a message about f3.txt that gives the path
            // out/f4.txt does not match.
            for (const auto& n : many) {
                std::string want = c.err;
                for (std::size_t at; (at = want.find("{}")) != std::string::npos;)
                    want.replace(at, 2, n);
                named = named || r.err.find(want) != std::string::npos;
            }
            EXPECT_TRUE(named) << r.err;
        }
        // The user must see the paths they know and not the staging names used on the way.
        EXPECT_EQ(r.err.find(".tolmo-"), std::string::npos) << r.err;
        if (c.mount) {
            // Nothing partial, nothing of the staging left in the full or read-only folder.
            for (const auto& e : fs::directory_iterator(sb / "out"))
                EXPECT_FALSE(e.path().filename().string().starts_with(".tolmo-")) << e.path();
        }
    }
}

TEST(Extract, EncryptedMemberNeedsAPassword) {
    Sandbox sb;
    th::write_file(sb / "secret.txt", "top secret\n");
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "pw", "enc.zip", "secret.txt"}, sb.root()));
    fs::remove(sb / "secret.txt");
    for (const char* command : {"x", "e"}) {
        // Without a password the run is refused before the destination is made; with a wrong one
        // the failure has the same code 11.
        Output r = sb.tolmo({command, "enc.zip", "out/"});
        EXPECT_EQ(r.code, 11);
        EXPECT_EQ(r.err, "ERROR: enc.zip is encrypted; give the password with -p<password>\n");
        EXPECT_FALSE(fs::exists(sb / "out"));
        r = sb.tolmo({command, "enc.zip", "bad/", "-pwrong"});
        EXPECT_EQ(r.code, 11) << r.err;
        // cli::tree() is also empty for a folder that does not exist, so this holds whether or not
        // bad/ was made.
        EXPECT_EQ(cli::tree(sb / "bad"), V{});  // no partial file, no staging folder
    }
    Output r = sb.tolmo({"x", "enc.zip", "good/", "-ppw"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::read_file(sb / "good" / "secret.txt"), "top secret\n");
}

TEST(Extract, MessageLevels) {
    Sandbox sb;
    report_archive(sb);
    th::write_file(sb / "out" / "report.txt", "old");
    // -idq silences the progress but keeps warnings, and -inul drops those too. The exit code is 1
    // in both, so the skipped file can still be noticed.
    Output r = sb.tolmo({"x", "t.zip", "out/", "-idq"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "WARNING: out/report.txt" + std::string(KEPT) + "\n");
    r = sb.tolmo({"x", "t.zip", "out/", "-inul"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = sb.tolmo({"x", "t.zip", "fresh/"});
    // One line for each file and none for the folders docs/ and empty/; the path is shown with a
    // backslash.
    EXPECT_NE(r.out.find("\n\nExtracting from t.zip\n\nExtracting  report.txt\nExtracting  "
                         "docs\\a.txt\nAll OK\n"),
              std::string::npos)
        << r.out;
    r = sb.tolmo({"x", "t.zip", "out/", "-json"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'exit_code'), get(doc,'exit_name'))"),
              "1 warning\n");
}

TEST(Extract, StagingFolderIsNeverOneFoundInPlace) {
    Sandbox sb;
    cli::make_zip(sb / "s.zip", {{"a.txt", "a"}});
    fs::create_directories(sb / "out");
    fs::create_directories(sb / "elsewhere");
    th::RunOptions o;
    o.cwd = sb.root();
    o.env = sb.env;
    o.clean_env = true;
    // The shell's process id is the one tolmo runs with after exec.
    Output r = th::run(
        {"bash", "-c", "ln -s \"$PWD/elsewhere\" \"out/.tolmo-$$\" && exec \"$0\" e s.zip out/",
         th::tolmo_path().string()},
        o);
    EXPECT_EQ(r.code, 9);
    EXPECT_NE(r.err.find("ERROR: cannot create out/.tolmo-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": File exists"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(sb / "elsewhere"));
    // The planted link is still the entry found in out/ and still a link, so the failing run did
    // not remove what it had not made.
    EXPECT_TRUE(fs::is_symlink(fs::directory_iterator(sb / "out")->path()));
}

// Runs tolmo in the background, sends it `sig` once a partial file appears, and answers its
// exit status, standard output and standard error.
struct Interrupted {
    int code;
    std::string out, err;
    // Leftovers carry this number in their names, which is how a later test finds them.
    pid_t pid;
};
Interrupted interrupted(const Sandbox& sb, const V& args, int sig, fs::path watched = {}) {
    // Without a folder of its own to watch, a call looks below out/.
    if (watched.empty()) watched = sb / "out";
    cli::Background run(sb, sb.root(), args, "interrupted");
    const pid_t pid = run.pid();
    if (pid <= 0) return {-1, {}, {}, pid};  // the constructor reported the failed fork
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        // The walk goes into subfolders because e writes its partial file inside the staging
        // folder. The folders change while they are read; with the error code a vanished entry
        // ends this pass instead of throwing, and the next pass starts again.
        for (auto it = fs::recursive_directory_iterator(watched, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().starts_with(".tolmo-part-")) seen = true;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A missed start is recorded, but the signal is still sent, so that finish() does not have to
    // wait out the whole extraction.
    EXPECT_TRUE(seen) << "the extraction never started writing";
    run.signal(sig);
    const Output o = run.finish();
    return {o.code, o.out, o.err, pid};
}

TEST(Extract, InterruptLeavesNoPartialFileNorStaging) {
    Sandbox sb;
    // Sparse zeros: quick to make, deflated small, long to write back out.
    ASSERT_TRUE(th::peer({"truncate", "-s", "1G", (sb / "zeros.bin").string()}));
    ASSERT_TRUE(th::peer({"zip", "-q", "-1", "big.zip", "zeros.bin"}, sb.root()));
    fs::remove(sb / "zeros.bin");
    // x writes in place, e through its staging folder; text and JSON, by Ctrl+C and by kill.
    const std::tuple<const char*, int, bool> cases[] = {
        {"x", SIGINT, false},
        {"e", SIGINT, true},
        {"x", SIGTERM, true},
        {"e", SIGTERM, false},
    };
    for (const auto& [command, sig, json] : cases) {
        SCOPED_TRACE(std::string(command) + " " + strsignal(sig) + (json ? " -json" : ""));
        // out/ is made beforehand, and after the interruption nothing may be in it.
        fs::create_directories(sb / "out");
        V args{command, "big.zip", "out/"};
        if (json) args.push_back("-json");
        auto r = interrupted(sb, args, sig);
        // The program has to end by itself: Background fills in the code just for a normal exit,
        // not for death by a signal.
        EXPECT_EQ(r.code, 255);
        if (json) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(th::py_json(r.out,
                                  "print(get(doc,'ok'), get(doc,'exit_code'), "
                                  "get(doc,'exit_name'), get(doc,'error'))"),
                      "False 255 user_break user break\n");
        } else {
            EXPECT_NE(r.err.find("ERROR: user break\n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(cli::tree(sb / "out"), V{});
        fs::remove_all(sb / "out");
    }
}

// What a killed run leaves (its partial file, its staging folder, its print folder) is removed by
// the next run that meets it; what a live run is writing is not.
TEST(Extract, DebrisOfAKilledRunIsSweptAndALiveRunsKept) {
    Sandbox sb;
    ASSERT_TRUE(th::peer({"truncate", "-s", "1G", (sb / "zeros.bin").string()}));
    ASSERT_TRUE(th::peer({"zip", "-q", "-1", "big.zip", "zeros.bin"}, sb.root()));
    fs::remove(sb / "zeros.bin");
    cli::make_zip(sb / "small.zip", {{"s.txt", "small"}});

    // Each killed while it writes the big member: x into out/, e into staged/.
    fs::create_directories(sb / "out");
    fs::create_directories(sb / "staged");
    // SIGKILL cannot be caught, so the program has no chance to tidy up and its files stay behind.
    // Both runs have been reaped when their numbers are used below, so those belong to dead
    // processes.
    const auto x = interrupted(sb, {"x", "big.zip", "out/"}, SIGKILL);
    const auto e = interrupted(sb, {"e", "big.zip", "staged/"}, SIGKILL, sb / "staged");
    // The partial file carries the process number and a counter, the staging folder the process
    // number alone.
    const fs::path x_part = sb / "out" / (".tolmo-part-" + std::to_string(x.pid) + "-0");
    const fs::path e_staging = sb / "staged" / (".tolmo-" + std::to_string(e.pid));
    // Without these leftovers the checks at the end would pass with nothing swept.
    ASSERT_TRUE(fs::exists(x_part)) << testing::PrintToString(cli::tree(sb / "out"));
    ASSERT_FALSE(fs::is_empty(e_staging));
    // p streams and leaves nothing, but earlier versions printed through a scratch folder in
    // $TMPDIR that a killed run left behind, decrypted data inside: one owned by a dead process.
    const fs::path p_folder = sb.tmp() / ("tolmo-print-" + std::to_string(x.pid));
    th::write_file(p_folder / "secret.txt", "decrypted");
    fs::permissions(p_folder, fs::perms::owner_all, fs::perm_options::replace);

    // The same kinds of names owned by a live process stay.
    th::LiveChild live;
    const std::string alive = std::to_string(live.pid);
    th::write_file(sb / "out" / (".tolmo-part-" + alive + "-0"), "being written");
    for (const fs::path& f :
         {sb / "staged" / (".tolmo-" + alive), sb.tmp() / ("tolmo-print-" + alive)}) {
        th::write_file(f / "inner.txt", "being written");
        fs::permissions(f, fs::perms::owner_all, fs::perm_options::replace);
    }

    // An ordinary small extraction into each folder is what sets off the sweep there; the p run
    // after it does the same for the temporary folder.
    for (const char* to : {"out/", "staged/"}) {
        Output r = sb.tolmo({"x", "small.zip", to});
        EXPECT_EQ(r.code, 0) << r.err;
    }
    Output r = sb.tolmo({"p", "small.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "small");

    // The dead run's part is gone, the live one's is kept, and beside it there is just the new
    // file.
    EXPECT_EQ(cli::tree(sb / "out"), (V{".tolmo-part-" + alive + "-0", "s.txt"}));
    EXPECT_EQ(cli::tree(sb / "staged"),
              (V{".tolmo-" + alive + "/", ".tolmo-" + alive + "/inner.txt", "s.txt"}));
    EXPECT_EQ(cli::tree(sb.tmp()),
              (V{"tolmo-print-" + alive + "/", "tolmo-print-" + alive + "/inner.txt"}));
}

// A member is copied in pieces, never held whole: extracting, printing or testing 384 MiB stays
// far below that in memory (the peak size of the process, as python3 sees its child).
TEST(Extract, MembersStreamInBoundedMemory) {
    Sandbox sb;
    ASSERT_TRUE(th::peer({"truncate", "-s", "384M", (sb / "zeros.bin").string()}));
    ASSERT_TRUE(th::peer({"zip", "-q", "-1", "big.zip", "zeros.bin"}, sb.root()));
    fs::remove(sb / "zeros.bin");
    for (const V& args : {V{"x", "big.zip", "x-out/"}, V{"e", "big.zip", "e-out/"},
                          V{"p", "big.zip"}, V{"t", "big.zip"}}) {
        SCOPED_TRACE(args[0]);
        // python3 starts tolmo as its child and prints the exit code and the largest resident size
        // among its children, which Linux gives in KiB. The child's output is thrown away, as p
        // alone writes 384 MiB.
        V argv{"python3", "-c",
               "import resource, subprocess, sys\n"
               "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
               "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
               th::tolmo_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        th::RunOptions o;
        o.cwd = sb.root();
        o.env = sb.env;
        o.clean_env = true;
        Output r = th::run(argv, o);
        std::istringstream fields(r.out);
        // If python3 prints nothing, these values stay as they are and both the code and the
        // memory check fail.
        int code = -1;
        long kib = 0;
        fields >> code >> kib;
        EXPECT_EQ(code, 0) << r.out << r.err;
        EXPECT_GT(kib, 0) << r.out;
        // The limit of 204800 KiB is 200 MiB, about half the member's 384 MiB, so a member held
        // whole in memory would exceed it.
        EXPECT_LT(kib, 200 * 1024) << "peak memory in KiB";
        if (args[0] == "x" || args[0] == "e") {
            EXPECT_EQ(fs::file_size(sb / (args[0] + "-out") / "zeros.bin"), 384u << 20);
        }
    }
}

}  // namespace

// x -y or e -y into the archive's own folder, where a member bears the archive's name: the
// archive is never replaced by its member, whatever its format.
TEST(Extract, NeverReplacesTheArchiveItself) {
    for (const std::string kind : {"zip", "7z", "tar"}) {
        SCOPED_TRACE(kind);
        Sandbox sb;
        const std::string name = "own." + kind;
        fs::create_directories(sb / "src");
        th::write_file(sb / "src/a.txt", "first");
        th::write_file(sb / "src" / name, "the member named like the archive");
        // The archive is written one folder up and holds a member of its own name, so extracting
        // it beside itself aims that member at the archive.
        ASSERT_TRUE(th::peer(
            {"7zz", "a", "-bso0", "-t" + kind, (sb / name).string(), "a.txt", name}, sb / "src"));
        const std::string before = th::read_file(sb / name);
        for (const std::string command : {"x", "e"}) {
            const Output r = sb.tolmo({command, "-y", name, "./"});
            EXPECT_NE(r.code, 0) << r.out;
            // Both streams are searched, so it does not matter which one carries the explanation.
            EXPECT_NE((r.out + r.err).find("the archive it comes from"), std::string::npos)
                << r.out << r.err;
            // Compared inside EXPECT_TRUE, so a failure does not print the bytes of the archive.
            EXPECT_TRUE(th::read_file(sb / name) == before);
        }
        // Renaming instead of overwriting keeps both.
        const Output renamed = sb.tolmo({"x", "-or", name, "./"});
        EXPECT_EQ(renamed.code, 0) << renamed.out << renamed.err;
        EXPECT_TRUE(th::read_file(sb / name) == before);
        EXPECT_EQ(th::read_file(sb / "a.txt"), "first");
    }
}

// Two members of one name (an appended tar, a ZIP written twice over): renaming keeps both, and
// replacing ends with the later one, as the direct extraction does.
TEST(Extract, MembersOfOneNameAreEachPlaced) {
    Sandbox sb;
    // Another member stands between the two of one name, so the pair is not simply adjacent.
    cli::make_zip(sb / "d.zip",
                  {{"docs/a.txt", "first"}, {"b.txt", "b"}, {"docs/a.txt", "second"}});
    Output r = sb.tolmo({"x", "-or", "d.zip", "out/"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(th::read_file(sb / "out/docs/a.txt"), "first");
    EXPECT_EQ(th::read_file(sb / "out/docs/a (1).txt"), "second");
    EXPECT_EQ(th::read_file(sb / "out/b.txt"), "b");
    EXPECT_EQ(cli::tree(sb / "out").size(), 4u);  // docs/ and three files, no staging folder

    r = sb.tolmo({"e", "-or", "d.zip", "flat/"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(th::read_file(sb / "flat/a.txt"), "first");
    EXPECT_EQ(th::read_file(sb / "flat/a (1).txt"), "second");
    EXPECT_EQ(cli::tree(sb / "flat").size(), 3u);

    // Replacing gives the later data with both commands; the path differs, as e drops docs/.
    for (const std::string command : {"x", "e"}) {
        r = sb.tolmo({command, "-y", "d.zip", command + "-y/"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(th::read_file(sb / (command + "-y") / (command == "x" ? "docs/a.txt" : "a.txt")),
                  "second");
    }

    // Each further member of one name costs renaming a pass over the archive: bounded.
    std::vector<cli::Member> many(65, {"same.txt", "x"});
    cli::make_zip(sb / "many.zip", many);
    r = sb.tolmo({"x", "-or", "many.zip", "many/"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE((r.out + r.err).find("more than 64 members of this name"), std::string::npos)
        << r.out << r.err;
    // The bound is for renaming alone: the same archive extracts with -y.
    EXPECT_EQ(sb.tolmo({"x", "-y", "many.zip", "many/"}).code, 0);
}

// Folder members are made after the files. Those the files went into are there already, their
// debris swept on the way; a folder no file goes into is still walked and swept, and when the
// engine leaves a file out (a hard link to nothing), every folder member is made as before.
TEST(Extract, FolderMembersAreMadeAndSweptWhereverTheFilesWent) {
    Sandbox sb;
    // A child that exits at once and is reaped supplies a process number that no longer belongs to
    // a running process. _exit leaves without running the test program's own exit handlers.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    th::reap_child(child, nullptr, 0);
    const std::string dead = ".tolmo-part-" + std::to_string(child) + "-0";
    th::LiveChild live;
    const std::string alive = ".tolmo-part-" + std::to_string(live.pid) + "-0";

    th::write_file(sb / "src/top/full/a.txt", "A");
    th::write_file(sb / "src/top/full/sub/b.txt", "B");
    fs::create_directories(sb / "src/top/empty");
    ASSERT_TRUE(
        th::peer({"tar", "-cf", (sb / "t.tar").string(), "-C", (sb / "src").string(), "top"}));
    // Here the folders come before the files, and h.txt is a hard link to a name the archive does
    // not contain.
    ASSERT_TRUE(
        th::peer({"python3", "-c",
                  "import io, sys, tarfile\n"
                  "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
                  "    for name in ('top/', 'top/empty/', 'top/full/'):\n"
                  "        i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; t.addfile(i)\n"
                  "    i = tarfile.TarInfo('top/full/a.txt'); i.size = 1\n"
                  "    t.addfile(i, io.BytesIO(b'A'))\n"
                  "    i = tarfile.TarInfo('top/full/h.txt'); i.type = tarfile.LNKTYPE\n"
                  "    i.linkname = 'missing.txt'; t.addfile(i)\n",
                  (sb / "h.tar").string()}));

    for (const char* arc : {"t.tar", "h.tar"}) {
        SCOPED_TRACE(arc);
        const fs::path out = sb / "out";
        fs::remove_all(out);
        // Each folder gets one leftover of the dead process and one of the live one. top/empty
        // receives no file from either archive, so it is swept just if the folder member itself
        // leads there.
        for (const char* folder : {"top/empty", "top/full"}) {
            th::write_file(out / folder / dead, "partial");
            th::write_file(out / folder / alive, "being written");
        }
        Output r = sb.tolmo({"x", arc, "out/"});
        const bool linked = std::string_view(arc) == "h.tar";
        // The broken link makes the run end with a warning, but the folders must be made and swept
        // as for the sound archive.
        EXPECT_EQ(r.code, linked ? 1 : 0) << r.err;
        // The dead process's names are missing here on purpose; the live one's stay in both
        // folders.
        V want = {"top/",      "top/empty/",        "top/empty/" + alive,
                  "top/full/", "top/full/" + alive, "top/full/a.txt"};
        if (linked) {
            // The link's own name is expected in the tree although its target is missing.
            want.push_back("top/full/h.txt");
        } else {
            want.insert(want.end(), {"top/full/sub/", "top/full/sub/b.txt"});
        }
        // cli::tree() answers sorted names, and the entries above were added at the end.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(cli::tree(out), want);
    }
}
