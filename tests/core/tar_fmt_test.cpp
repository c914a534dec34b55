// Tar archives and single compressed files through the engine's entry points: archives made by
// GNU tar, bsdtar and python's tarfile list, test and extract to what went in; what tolmo writes
// reads back in all three and in the compressors' own tools.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"
#include "quorvel/create.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/tar_fmt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// The touch command in make_tree spells the same moment as text, "@1500000000", so the two must
// change together. The listing check compares an entry's modified field with this number of
// seconds.
constexpr std::int64_t TIME = 1500000000;

// A file, a folder with a binary file, a symbolic link and a hard link, all dated TIME.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "dir");
    th::write_file(root / "a.txt", "alpha\n");
    th::write_file(root / "dir/b.bin", th::noise(300000, 1));
    // The target is relative to the link's own folder, so the link resolves inside the tree
    // wherever root is. Only the name "a.txt" gets into the archives.
    fs::create_symlink("a.txt", root / "link");
    fs::create_hard_link(root / "a.txt", root / "hard");
    // Dating comes last because making an entry changes the time of the folder that holds it. The
    // -h option dates the symbolic link itself, not a.txt behind it. A failed ASSERT_TRUE in this
    // helper leaves only the helper; the calling test runs on.
    ASSERT_TRUE(
        th::peer({"find", root.string(), "-exec", "touch", "-h", "-d", "@1500000000", "{}", "+"}));
}

// What the tree above extracts to: links become regular files, a hard link with its target's data
// and a symbolic link empty.
void expect_extracted(const fs::path& out) {
    EXPECT_EQ(th::read_file(out / "a.txt"), "alpha\n");
    EXPECT_EQ(th::read_file(out / "hard"), "alpha\n");
    // The expected bytes are made again from the same size and seed as in make_tree, so both calls
    // must keep the same arguments. Comparing inside EXPECT_TRUE keeps a failure from printing
    // 300000 bytes of binary data.
    EXPECT_TRUE(th::read_file(out / "dir/b.bin") == th::noise(300000, 1));
    // symlink_status looks at the entry itself. With plain status, a real link to a.txt would also
    // count as a regular file and the check would pass wrongly.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "link")));
    EXPECT_EQ(fs::file_size(out / "link"), 0u);
}

// Each call has its own Progress, so nothing is carried from one run to the next. The caller must
// check the result before reading its counts.
Result<Counts> test_archive(const fs::path& archive) {
    Progress progress;
    return maintain::test(archive, std::nullopt, progress);
}

// Tests that extract into a new folder leave overwrite at 0; those that must replace existing
// files pass 1. The destination need not exist yet: most callers name a folder nobody has made.
Result<Report> extract_to(const fs::path& archive, const fs::path& dest,
                          std::uint8_t overwrite = 0) {
    Progress progress;
    ExtractOptions options;
    options.overwrite_mode = overwrite;
    return engine::extract(archive, dest, options, progress);
}

// With python3 -c the script's own arguments start at sys.argv[1]: the archive, the tree and the
// format's key. The arcname '.' gives the members the same root as the tar commands that pack "."
// after -C.
const char* const PYTHON_TAR = R"(
import sys, tarfile
fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[3]]
with tarfile.open(sys.argv[1], 'w', format=fmt) as t:
    t.add(sys.argv[2], arcname='.')
)";

// A table of commands is built first, then each command is run and its archive goes through
// listing, test and extraction. All of them pack the same tree, so one set of expectations serves
// every format and compressor.
TEST(TarFmt, PeerArchivesListTestAndExtract) {
    th::TempDir dir;
    make_tree(dir / "src");
    const fs::path src = dir / "src";
    struct Made {
        std::string name;
        std::vector<std::string> argv;
    };
    std::vector<Made> made;
    // An argument that is exactly "@" stands for the archive's path, which is known only here,
    // from the name. Arguments that merely contain the sign are left alone. argv is taken by
    // value, so it can be edited in place and then moved into the table.
    const auto add = [&](const std::string& name, std::vector<std::string> argv) {
        for (auto& a : argv)
            if (a == "@") a = (dir / name).string();
        made.push_back({name, std::move(argv)});
    };
    for (const std::string f : {"v7", "ustar", "gnu", "oldgnu", "posix"})
        add("gnu-" + f + ".tar", {"tar", "--format", f, "-cf", "@", "-C", src.string(), "."});
    for (const std::string f : {"ustar", "pax"})
        add("bsd-" + f + ".tar", {"bsdtar", "--format", f, "-cf", "@", "-C", src.string(), "."});
    for (const std::string f : {"gnu", "pax"})
        add("py-" + f + ".tar", {"python3", "-c", PYTHON_TAR, "@", src.string(), f});
    // The suffix becomes part of the archive's name, so gzip and xz are each tried under a long
    // and a short extension with the same kind of content.
    for (const auto& [ext, flag] :
         std::vector<std::pair<std::string, std::string>>{{"tar.gz", "--gzip"},
                                                          {"tgz", "--gzip"},
                                                          {"tar.bz2", "--bzip2"},
                                                          {"tar.xz", "--xz"},
                                                          {"txz", "--xz"},
                                                          {"tar.zst", "--zstd"}})
        add("gnu." + ext, {"tar", flag, "-cf", "@", "-C", src.string(), "."});
    // GNU tar's --lzma may write xz here: the bare LZMA form comes from xz itself.
    add("gnu.tar.lzma",
        {"sh", "-c", "tar -cf - -C \"$1\" . | xz --format=lzma >\"$2\"", "sh", src.string(), "@"});
    for (const Made& m : made) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(th::peer(m.argv));
        const fs::path archive = dir / m.name;
        auto rows = engine::list_with(archive, std::nullopt);
        ASSERT_TRUE(rows) << rows.error().fmt();
        // The map holds pointers into rows, so rows must stay alive and unchanged for as long as
        // named is used.
        std::map<std::string, const ArchiveEntry*> named;
        // The writers spell names differently, so they are brought to one form: "./dir/" loses its
        // first two characters and then the final slash and becomes "dir". The root ends up as an
        // empty name or ".", and nothing below looks it up.
        for (const auto& r : *rows) {
            std::string n(r.name);
            if (n.starts_with("./")) n.erase(0, 2);
            if (n.ends_with('/')) n.pop_back();
            named[n] = &r;
        }
        // The assertion has to come before the lookups: operator[] on a missing name would insert
        // a null pointer, and the next line would follow it.
        ASSERT_TRUE(named.contains("dir/b.bin"));
        EXPECT_EQ(named["dir/b.bin"]->size, 300000u);
        EXPECT_EQ(named["dir/b.bin"]->modified, TIME);
        ASSERT_TRUE(named.contains("dir"));
        EXPECT_TRUE(named["dir"]->is_dir);
        EXPECT_TRUE(named.contains("link") && named.contains("hard") && named.contains("a.txt"));
        auto tested = test_archive(archive);
        ASSERT_TRUE(tested) << tested.error().fmt();
        // The four are a.txt, dir/b.bin, link and hard; the folder is not counted.
        EXPECT_EQ(tested->files, 4u);  // the two links count as files
        // Each archive gets a folder of its own, so no extraction meets files left by the one
        // before.
        const fs::path out = dir / ("out-" + m.name);
        auto report = extract_to(archive, out);
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_EQ(report->files, 4u);
        expect_extracted(out);
    }
}

TEST(TarFmt, PeerSparseMembersExtractWithTheirHoles) {
    th::TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    // Data, a hole, data, and a hole at the end.
    {
        std::string data = th::noise(5000, 3);
        // With 3 MiB here and 1 MiB at the end, the file is 5000 + 3145728 + 6 + 1048576 = 4199310
        // bytes long, though only a little over 5000 of them are data.
        data += std::string(3 << 20, '\0');
        data += "middle";
        data += std::string(1 << 20, '\0');
        th::write_file(src / "holes", data);
    }
    // The zeros were written out as ordinary data. fallocate -d turns such runs into real holes
    // without changing the file's size or contents, which gives tar --sparse holes to record. The
    // file system under the temporary folder must support this.
    ASSERT_TRUE(th::peer({"fallocate", "-d", (src / "holes").string()}));
    const std::string expected = th::read_file(src / "holes");
    // These are the three ways GNU tar can describe holes in a posix archive, which is why the
    // format is fixed to posix. They differ in where the map of the data pieces is kept, so each
    // takes its own path through a reader.
    for (const char* version : {"0.0", "0.1", "1.0"}) {
        SCOPED_TRACE(version);
        const fs::path archive = dir / (std::string("sparse-") + version + ".tar");
        ASSERT_TRUE(th::peer({"tar", "--format=posix", "--sparse",
                              std::string("--sparse-version=") + version, "-cf", archive.string(),
                              "-C", src.string(), "holes"}));
        auto rows = engine::list_with(archive, std::nullopt);
        ASSERT_TRUE(rows) << rows.error().fmt();
        ASSERT_EQ(rows->size(), 1u);
        // Versions 0.1 and 1.0 put a made-up name in the member's plain header and the real one in
        // an extended record; the listing must show the real one.
        EXPECT_EQ((*rows)[0].name, "holes");
        // The size expected is that of the whole file with its holes, not that of the few data
        // pieces stored in the archive.
        EXPECT_EQ((*rows)[0].size, expected.size());
        const fs::path out = dir / (std::string("out-") + version);
        auto report = extract_to(archive, out);
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_TRUE(th::read_file(out / "holes") == expected);
    }
    // The old GNU form.
    const fs::path old = dir / "oldgnu.tar";
    ASSERT_TRUE(th::peer(
        {"tar", "--format=gnu", "--sparse", "-cf", old.string(), "-C", src.string(), "holes"}));
    auto report = extract_to(old, dir / "out-old");
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_TRUE(th::read_file(dir / "out-old/holes") == expected);
}

// Inputs without links: the writer stores what a link leads to, so a peer's extraction of a tree
// with links would differ from the tree itself.
void make_plain_tree(const fs::path& root) {
    // Making docs/empty makes root and docs as well. The empty folder has no file to imply it, so
    // it reaches the other side only if the writer stores folders as members of their own.
    fs::create_directories(root / "docs/empty");
    th::write_file(root / "a.txt", "alpha\n");
    th::write_file(root / "docs/b.bin", th::noise(400000, 2));
    th::write_file(root / "docs/zero", "");
    // A tar header has 100 bytes for the name, and the ustar prefix can only take over whole
    // folders. A last part of 150 characters fits neither way, so the writer needs a long name
    // extension.
    th::write_file(root / "docs" / std::string(150, 'n'), "long name\n");
}

TEST(TarFmt, WrittenArchivesReadByPeers) {
    th::TempDir dir;
    make_plain_tree(dir / "src");
    for (CreateKind kind : {CreateKind::Tar, CreateKind::TarGz, CreateKind::TarBz2,
                            CreateKind::TarXz, CreateKind::TarZst}) {
        SCOPED_TRACE(kind.label());
        const std::string label(kind.label());
        // Apart from plain tar, the kind's label serves directly as the extension, and so it also
        // decides what the archive is called.
        const fs::path archive = dir / ("new." + std::string(label == "TAR" ? "tar" : label));
        CreateOptions options;
        options.kind = kind;
        options.level = 3;
        Progress progress;
        auto report = engine::create(archive, {dir / "src"}, options, progress);
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_EQ(report->files, 4u);
        // The terms are "alpha\n", b.bin, the empty file and "long name\n", 400016 bytes in all.
        // They count file contents only, not headers or padding.
        EXPECT_EQ(report->bytes, 6u + 400000 + 0 + 10);
        // The same input gives the same bytes.
        const fs::path again = dir / ("again-" + archive.filename().string());
        Progress progress2;
        ASSERT_TRUE(engine::create(again, {dir / "src"}, options, progress2));
        EXPECT_TRUE(th::read_file(archive) == th::read_file(again));

        for (const std::string tool : {"tar", "bsdtar", "python3"}) {
            const fs::path out = dir / ("by-" + tool + "-" + label);
            fs::create_directories(out);
            if (tool == "python3") {
                // The skip leaves out the comparison below too, as there is nothing extracted to
                // compare.
                if (kind == CreateKind::TarZst) continue;  // tarfile here has no Zstandard
                // tarfile.open without a mode finds the compression by itself, so one command
                // serves plain tar, gzip, bzip2 and xz.
                ASSERT_TRUE(th::peer({"python3", "-c",
                                      "import sys,tarfile; tarfile.open(sys.argv[1]).extractall("
                                      "sys.argv[2])",
                                      archive.string(), out.string()}));
            } else {
                ASSERT_TRUE(th::peer({tool, "-xf", archive.string(), "-C", out.string()}));
            }
            // The input was the folder src, so its name is the first part of each member and the
            // tree reappears under out/src. An empty string from compare_trees means no
            // difference.
            EXPECT_EQ(th::compare_trees(dir / "src", out / "src"), "") << tool;
        }
        auto tested = test_archive(archive);
        ASSERT_TRUE(tested) << tested.error().fmt();
        EXPECT_EQ(tested->files, 4u);
    }
}

TEST(TarFmt, WrittenSingleStreamsReadByTheirTools) {
    th::TempDir dir;
    const std::string data = th::text(300000, 5) + th::noise(300000, 6);
    th::write_file(dir / "data.bin", data);
    const std::vector<std::pair<CreateKind, std::vector<std::string>>> kinds = {
        {CreateKind::GZip, {"gzip", "-dc"}},
        {CreateKind::BZip2, {"bzip2", "-dc"}},
        {CreateKind::Xz, {"xz", "-dc"}},
        {CreateKind::Zstandard, {"zstd", "-qdc"}}};
    for (const auto& [kind, decoder] : kinds) {
        SCOPED_TRACE(kind.label());
        // Level 0 and level 9 are the ends of the range tried, and 1 is the lowest that bzip2
        // knows. The level is part of the archive's name, so no round writes over another's file.
        for (std::uint8_t level : {0, 1, 9}) {
            const fs::path archive =
                dir / ("data.bin." + std::to_string(level) + "." + std::string(kind.label()));
            CreateOptions options;
            options.kind = kind;
            // bzip2 levels run from 1 to 9, so level 0 is turned into 1. For that kind the first
            // two rounds therefore use the same setting under different names.
            options.level = kind == CreateKind::BZip2 && level == 0 ? 1 : level;
            Progress progress;
            auto report = engine::create(archive, {dir / "data.bin"}, options, progress);
            ASSERT_TRUE(report) << report.error().fmt();
            EXPECT_EQ(report->bytes, data.size());
            // The command is copied because the decoder entry is used again for the next level;
            // the path must be added to the copy only.
            std::vector<std::string> argv = decoder;
            argv.push_back(archive.string());
            // The tools write to standard output, so the decoded data is compared straight from
            // memory and no file is left beside the archive.
            const th::Output r = th::run(argv);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(r.out == data);
            auto rows = engine::list_with(archive, std::nullopt);
            ASSERT_TRUE(rows) << rows.error().fmt();
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ((*rows)[0].size, data.size());
            // A single stream has one row, and its packed size is the whole file, headers and
            // trailer included.
            EXPECT_EQ((*rows)[0].packed, fs::file_size(archive));
        }
    }
}

TEST(TarFmt, SingleMemberNames) {
    // The folder part goes, then a volume number, then the format's own extension in either case:
    // "data.XZ.002" becomes "data.XZ" and then "data". Just one extension is taken off, and
    // "backup.TGZ" gives "backup", not "backup.tar". A path with no file name at all gives "data",
    // while ".gz" gives an empty name.
    const std::vector<std::tuple<std::string, Format, std::string>> cases = {
        {"dir/report.txt.gz", Format::GZip, "report.txt"},
        {"backup.TGZ", Format::GZip, "backup"},
        {"notes.GZip", Format::GZip, "notes"},
        {"data.gz.001", Format::GZip, "data"},
        {"data.XZ.002", Format::Xz, "data"},
        {"report.zstd", Format::Zstandard, "report"},
        {"report.zst", Format::Zstandard, "report"},
        {"a.bz2", Format::BZip2, "a"},
        {"a.lzma", Format::Lzma, "a"},
        {"a.gz", Format::Xz, "a.gz"},  // another format's extension stays
        {"backup", Format::GZip, "backup"},
        {".gz", Format::GZip, ""},
        {"dir/", Format::GZip, "data"},
    };
    for (const auto& [path, format, name] : cases)
        EXPECT_EQ(tar_fmt::single_member_name(path, format), name) << path;
}

TEST(TarFmt, OnlyTheFirstGzipMemberIsRead) {
    th::TempDir dir;
    th::write_file(dir / "one", "first member\n");
    th::write_file(dir / "two", "second member\n");
    // The -n option keeps the original name out of the gzip header, so the member's name can come
    // only from the archive's own.
    ASSERT_TRUE(th::peer({"gzip", "-kn", (dir / "one").string(), (dir / "two").string()}));
    // Two gzip files joined end to end are still a valid gzip file, and the gzip tool would print
    // both texts. The checks below pin down that this engine stops after the first.
    th::write_file(dir / "both.txt.gz",
                   th::read_file(dir / "one.gz") + th::read_file(dir / "two.gz"));
    const fs::path archive = dir / "both.txt.gz";
    auto rows = engine::list_with(archive, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().fmt();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].name, "both.txt");
    EXPECT_EQ((*rows)[0].method, "GZip");
    EXPECT_EQ((*rows)[0].size, 13u);
    // The packed size still covers the whole file, the second member that is not read included.
    EXPECT_EQ((*rows)[0].packed, fs::file_size(archive));
    auto tested = test_archive(archive);
    ASSERT_TRUE(tested) << tested.error().fmt();
    // One file and the 13 bytes of "first member\n"; the second text would have made it 27.
    EXPECT_EQ(*tested, (Counts{1, 13}));
    auto report = extract_to(archive, dir / "out");
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(th::read_file(dir / "out/both.txt"), "first member\n");
}

TEST(TarFmt, NeverWritesOverTheArchive) {
    th::TempDir dir;
    th::write_file(dir / "payload", th::text(5000, 7));
    ASSERT_TRUE(th::peer({"gzip", "-kn", (dir / "payload").string()}));
    // Names whose member would be the archive itself: no extension, or another format's.
    for (const std::string name : {"backup", "backup.TAR"}) {
        SCOPED_TRACE(name);
        const fs::path folder = dir / ("in-" + name);
        fs::create_directories(folder);
        // The content is gzip in both cases, so neither "backup" nor "backup.TAR" has an extension
        // to lose. The member takes the archive's full name, and extracting into the same folder
        // aims at the archive itself.
        fs::copy_file(dir / "payload.gz", folder / name);
        const std::string before = th::read_file(folder / name);
        // Overwriting is switched on, so the refusal cannot come from the ordinary rule about
        // existing files.
        auto report = extract_to(folder / name, folder, 1);
        ASSERT_FALSE(report);
        EXPECT_NE(report.error().fmt().find("the archive it comes from"), std::string::npos)
            << report.error().fmt();
        EXPECT_TRUE(th::read_file(folder / name) == before);
        // The archive must be the folder's only entry: a refused extraction leaves no partial or
        // temporary file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
    // A hard link to the archive is the archive.
    const fs::path folder = dir / "linked";
    fs::create_directories(folder / "out");
    fs::copy_file(dir / "payload.gz", folder / "copy.gz");
    // The member of copy.gz is called "copy", so its target out/copy is the same file as the
    // archive under another path. Comparing paths would not notice this; the identity of the file
    // has to be compared.
    fs::create_hard_link(folder / "copy.gz", folder / "out/copy");
    auto report = extract_to(folder / "copy.gz", folder / "out", 1);
    ASSERT_FALSE(report);
    EXPECT_TRUE(th::read_file(folder / "copy.gz") == th::read_file(dir / "payload.gz"));
}

// The decoder memory limit, lowered through its variable for one test.
struct MemoryLimit {
    // The variable belongs to the whole process and is set again within one test, so the engine
    // has to read it anew for each run. The destructor removes it and does not bring back an
    // earlier value, so two of these objects must not overlap.
    explicit MemoryLimit(std::uint64_t bytes) {
        ::setenv("QUORVEL_DECODER_MEMORY_LIMIT", std::to_string(bytes).c_str(), 1);
    }
    ~MemoryLimit() { ::unsetenv("QUORVEL_DECODER_MEMORY_LIMIT"); }
};

TEST(TarFmt, DecodersHeldToTheMemoryLimit) {
    th::TempDir dir;
    th::write_file(dir / "data", th::text(100000, 8));
    // xz -9 and its LZMA form ask for a 64 MiB dictionary; zstd --long=25 for a 32 MiB window.
    ASSERT_TRUE(th::peer({"xz", "-9", "-k", (dir / "data").string()}));
    ASSERT_TRUE(th::peer({"xz", "-9", "-k", "--format=lzma", (dir / "data").string()}));
    {
        th::RunOptions o;
        // The data goes in through standard input so that zstd does not know its length. For a
        // file of known size it would shrink the window to fit these roughly 100000 bytes, and the
        // 32 MiB window would not be asked for.
        o.input = th::read_file(dir / "data");
        const th::Output r = th::run({"zstd", "-q", "--long=25", "-c"}, o);
        ASSERT_EQ(r.code, 0) << r.err;
        th::write_file(dir / "data.zst", r.out);
    }
    for (const char* name : {"data.xz", "data.lzma", "data.zst"}) {
        SCOPED_TRACE(name);
        const fs::path archive = dir / name;
        {
            // The limit of 16 MiB is below both the 32 MiB window and the 64 MiB dictionaries, so
            // all three archives must be refused, by the listing, the extraction and the test
            // alike.
            MemoryLimit limit(16 << 20);
            auto rows = engine::list_with(archive, std::nullopt);
            ASSERT_FALSE(rows);
            EXPECT_NE(rows.error().fmt().find("of decoder memory"), std::string::npos)
                << rows.error().fmt();
            const fs::path out = dir / (std::string("refused-") + name);
            auto report = extract_to(archive, out);
            ASSERT_FALSE(report);
            // is_empty throws when the path is missing, so this also expects the destination
            // folder to have been made before the refusal.
            EXPECT_TRUE(fs::is_empty(out));
            auto tested = test_archive(archive);
            ASSERT_FALSE(tested);
        }
        // This object is made only after the block above has ended and cleared the variable. 80
        // MiB leaves room for a 64 MiB dictionary and the decoder's own needs.
        MemoryLimit limit(80 << 20);
        auto report = extract_to(archive, dir / (std::string("allowed-") + name));
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_TRUE(th::read_file(dir / (std::string("allowed-") + name) / "data") ==
                    th::read_file(dir / "data"));
    }
}

// An archive made by GNU tar whose link leads two folders up, followed by a member through it,
// and a hard link out of the destination: nothing lands outside.
TEST(TarFmt, LinksNeverLeadOutOfTheDestination) {
    th::TempDir dir;
    const fs::path maker = dir / "maker";
    fs::create_directories(maker);
    // Seen from a/b/dest, "../.." is the folder a, so a member written through this link would
    // land in a/owned.txt.
    fs::create_symlink("../..", maker / "esc");
    th::write_file(maker / "owned.txt", "escaped\n");
    const fs::path archive = dir / "escape.tar";
    ASSERT_TRUE(th::peer({"tar", "-cf", archive.string(), "-C", maker.string(), "esc"}));
    // The -r option appends to the archive just made, and the transform stores owned.txt as
    // esc/owned.txt. The link thus comes first and the member that passes through it second.
    ASSERT_TRUE(th::peer({"tar", "-rf", archive.string(), "-C", maker.string(),
                          "--transform=s,^owned,esc/owned,", "owned.txt"}));
    // The destination lies three folders deep so that anything that did escape would still land
    // inside the temporary folder, where the checks can see it.
    const fs::path dest = dir / "a/b/dest";
    fs::create_directories(dest);
    auto report = extract_to(archive, dest);
    EXPECT_FALSE(report);  // the member through the link has no folder to go in
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "esc")));
    EXPECT_EQ(fs::file_size(dest / "esc"), 0u);
    EXPECT_FALSE(fs::exists(dir / "owned.txt"));
    EXPECT_FALSE(fs::exists(dir / "a/owned.txt"));

    // Hard links: to a member extracted before (its data), to one outside, to one not yet there.
    const char* program = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:
    def link(name, target):
        i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = target; t.addfile(i)
    link('early', 'data/file')
    i = tarfile.TarInfo('data/file'); i.size = 5; t.addfile(i, io.BytesIO(b'bytes'))
    link('copy', 'data/file')
    link('out', '../../secret')
    link('abs', '/etc/hostname')
)";
    const fs::path links = dir / "links.tar";
    ASSERT_TRUE(th::peer({"python3", "-c", program, links.string()}));
    // The link "out" points to ../../secret, which from a/b/dest is this file. It really exists,
    // so the link is refused for where it leads and not because its target is missing.
    th::write_file(dir / "a/secret", "outside\n");
    Progress progress;
    auto done = engine::extract(links, dest, {}, progress);
    // Links that cannot be given data do not fail the extraction: each becomes an empty file and
    // is listed in skipped with a reason.
    ASSERT_TRUE(done) << done.error().fmt();
    EXPECT_EQ(th::read_file(dest / "copy"), "bytes");
    for (const char* empty : {"early", "out", "abs"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / empty))) << empty;
        EXPECT_EQ(fs::file_size(dest / empty), 0u) << empty;
    }
    // The entries keep the archive's order: early, out, abs. Index 1 below is therefore the link
    // to the secret.
    ASSERT_EQ(done->skipped.size(), 3u);
    EXPECT_EQ(done->skipped[0].name, "early");
    EXPECT_NE(done->skipped[1].reason.find("outside the destination"), std::string::npos);
    EXPECT_EQ(th::read_file(dir / "a/secret"), "outside\n");
}

TEST(TarFmt, DamageAfterTheLastMemberFailsTestAndExtraction) {
    th::TempDir dir;
    make_plain_tree(dir / "src");
    const fs::path archive = dir / "t.tar.gz";
    ASSERT_TRUE(th::peer({"tar", "-czf", archive.string(), "-C", (dir / "src").string(), "."}));
    std::string bytes = th::read_file(archive);
    // A gzip stream ends with four bytes of CRC and four of length, so the sixth byte from the end
    // is within the CRC. The compressed data and the length stay intact, and nothing but the
    // checksum can show the damage.
    bytes[bytes.size() - 6] ^= 0x55;  // the gzip trailer's CRC
    th::write_file(archive, bytes);
    // A listing succeeds all the same, so it must not be taken as proof that the archive is whole.
    ASSERT_TRUE(engine::list_with(archive, std::nullopt));
    // The trailer's check is the only one over a compressed tar's data: extraction reads it too.
    auto report = extract_to(archive, dir / "out");
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().fmt().find("The end of the compressed stream is damaged"),
              std::string::npos)
        << report.error().fmt();
    auto tested = test_archive(archive);
    ASSERT_FALSE(tested);
    EXPECT_NE(tested.error().fmt().find("The end of the compressed stream is damaged"),
              std::string::npos)
        << tested.error().fmt();

    // A tar cut inside a member fails already in the listing that gives the test its total.
    const fs::path cut = dir / "cut.tar";
    ASSERT_TRUE(th::peer({"tar", "-cf", cut.string(), "-C", (dir / "src").string(), "docs"}));
    // 4096 bytes are eight tar blocks of 512, while b.bin alone needs 782 blocks of data. The cut
    // therefore comes before its end whatever order tar stored the files in.
    th::write_file(cut, th::read_file(cut).substr(0, 4096));
    auto broken = test_archive(cut);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().fmt().find("unexpected end of archive"), std::string::npos)
        << broken.error().fmt();
}

TEST(TarFmt, BudgetRefusesTheMemberThatCrossesIt) {
    th::TempDir dir;
    for (const char* n : {"1", "2", "3"}) th::write_file(dir / "src" / n, th::noise(100000, 9));
    const fs::path archive = dir / "three.tar";
    ASSERT_TRUE(
        th::peer({"tar", "-cf", archive.string(), "-C", (dir / "src").string(), "1", "2", "3"}));
    auto opened = formats::open(archive);
    ASSERT_TRUE(opened);
    Budget budget;
    // Files 1 and 2 bring the total to 200000 bytes; file 3 would make it 300000 and cross the
    // 250000 allowed.
    budget.free = 250000;
    budget.packed = fs::file_size(archive);
    Progress progress;
    fs::create_directories(dir / "out");
    auto r = tar_fmt::extract(*opened, dir / "out", {}, progress, budget);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::NoSpace>()) << r.error().fmt();
    // What was written before the refusal stays, and the refused member leaves no file, not even a
    // partial one.
    EXPECT_TRUE(fs::exists(dir / "out/1") && fs::exists(dir / "out/2"));
    EXPECT_FALSE(fs::exists(dir / "out/3"));

    // Replacing what the first run left frees its room again: the same budget now holds.
    ExtractOptions replace;
    replace.overwrite_mode = 1;
    Budget again;
    again.free = 250000;
    // The opened archive is used a second time, so extraction must start again from its first
    // member. The budget, in contrast, is new, because a run changes it.
    auto replaced = tar_fmt::extract(*opened, dir / "out", replace, progress, again);
    ASSERT_TRUE(replaced) << replaced.error().fmt();
    // Files 1 and 2 were replaced, which gives back 2 x 100000 bytes. With that, the 300000 bytes
    // written fit into 250000 + 200000.
    EXPECT_EQ(again.credit, 200000u);
    EXPECT_EQ(th::read_file(dir / "out/3"), th::read_file(dir / "src/3"));
}

TEST(TarFmt, SelectionDrainsWhatIsNotWritten) {
    th::TempDir dir;
    make_plain_tree(dir / "src");
    const fs::path archive = dir / "t.tar.xz";
    ASSERT_TRUE(th::peer({"tar", "-cJf", archive.string(), "-C", (dir / "src").string(), "."}));
    std::uint64_t skipped = 0;
    // Each event overwrites the value, so after the run it holds the last count reported while
    // skipping, not a sum of the events.
    Progress progress([&](const ProgressEvent& e) {
        if (e.stage == stage::SKIPPING) skipped = e.done;
        return true;
    });
    ExtractOptions options;
    // The selection uses the name as the archive stores it, with the "./" that comes from packing
    // "."; the extracted file lands in out/a.txt without it.
    options.selection = std::vector<std::string>{"./a.txt"};
    auto report = engine::extract(archive, dir / "out", options, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 1u);
    EXPECT_EQ(th::read_file(dir / "out/a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(dir / "out/docs"));
    // A compressed stream cannot be jumped over, so the 400000 bytes of docs/b.bin are decoded
    // even though they are not wanted, and this work must show up as progress.
    EXPECT_GE(skipped, 400000u);
}

}  // namespace

namespace {

// A .tar.gz of `root`, with `tail` zero bytes after the tar inside the compressed stream.
void gzip_tar(const fs::path& root, const fs::path& archive, std::size_t tail) {
    const fs::path plain = archive.string() + ".plain";
    ASSERT_TRUE(th::peer({"tar", "-cf", plain.string(), "-C", root.string(), "."}));
    // The zeros are added before compression, so they are part of the stream that the gzip
    // checksum covers.
    th::write_file(plain, th::read_file(plain) + std::string(tail, '\0'));
    ASSERT_TRUE(th::peer({"gzip", "-n", plain.string()}));
    // gzip puts its output next to the plain file and removes that file. The rename then replaces
    // an archive already at the path, which lets a test call this repeatedly for the same name.
    fs::rename(plain.string() + ".gz", archive);
}

}  // namespace

TEST(TarFmt, TheNextPassReadsWhatTheListingDecoded) {
    th::TempDir dir;
    make_plain_tree(dir / "src");
    const fs::path archive = dir / "t.tar.gz";
    // This setting outlives the call and affects later listings in the process, so it is switched
    // off again at the end.
    tar_fmt::keep_listings(true);

    // An archive replaced after its listing is read anew.
    gzip_tar(dir / "src", archive, 0);
    th::write_file(dir / "other/a.txt", "changed\n");
    gzip_tar(dir / "other", dir / "other.tar.gz", 0);
    ASSERT_TRUE(engine::list_with(archive, std::nullopt));
    // The path stays the same while the file behind it changes. If the kept listing were matched
    // by path alone, the extraction would give "alpha" and the docs folder of the old archive.
    fs::rename(dir / "other.tar.gz", archive);
    ASSERT_TRUE(extract_to(archive, dir / "replaced"));
    EXPECT_EQ(th::read_file(dir / "replaced/a.txt"), "changed\n");
    EXPECT_FALSE(fs::exists(dir / "replaced/docs"));

    // More after the tar than a listing reads: the rest comes from the stream itself, its damage
    // included.
    gzip_tar(dir / "src", archive, 3 << 20);
    ASSERT_TRUE(engine::list_with(archive, std::nullopt));
    ASSERT_TRUE(extract_to(archive, dir / "long"));
    EXPECT_EQ(th::compare_trees(dir / "src", dir / "long"), "");
    auto tested = test_archive(archive);
    EXPECT_TRUE(tested) << tested.error().fmt();
    std::string bytes = th::read_file(archive);
    // The same byte of the trailer as in the damage test is flipped, now behind 3 MiB of zeros.
    // The test must read to the real end of the stream to notice.
    bytes[bytes.size() - 6] ^= 0x55;  // the gzip trailer's CRC
    th::write_file(archive, bytes);
    auto damaged = test_archive(archive);
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().fmt().find("The end of the compressed stream is damaged"),
              std::string::npos)
        << damaged.error().fmt();

    // A stream larger than what a listing may keep is decoded again.
    tar_fmt::set_spool_limit(64 * 1024);
    gzip_tar(dir / "src", archive, 0);
    ASSERT_TRUE(engine::list_with(archive, std::nullopt));
    auto big = extract_to(archive, dir / "big");
    // Both settings are changed before the result is checked: a failed ASSERT_TRUE returns from
    // the test at once, and the small limit would stay for the tests that follow.
    tar_fmt::set_spool_limit(std::uint64_t{1} << 30);
    tar_fmt::keep_listings(false);
    ASSERT_TRUE(big) << big.error().fmt();
    EXPECT_EQ(th::compare_trees(dir / "src", dir / "big"), "");
}
