// Changing 7z and tar archives (plain and compressed) by rebuilding them: every kind made by a
// peer, added to and deleted from, read back by the peers and by tolmo with the stored times
// kept; what would not come back as listed is refused; passwords; and what a refusal, a failure
// or a stop leaves behind (the archive as it was, no temporary beside it, no scratch folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data.hpp"
#include "harness.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/update.hpp"
#include "zip_peers.hpp"

using namespace quorvel;

namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

struct English {
    std::uint8_t saved = i18n::LANG.load();
    English() { i18n::LANG.store(2); }
    ~English() { i18n::LANG.store(saved); }
};

// The rebuilds' temporary folder is one of the test's own while this lives, so that what they
// leave there can be seen.
struct OwnTemporaryFolder {
    fs::path dir;
    std::optional<std::string> saved;
    explicit OwnTemporaryFolder(fs::path d) : dir(std::move(d)) {
        fs::create_directories(dir);
        if (const char* t = std::getenv("TMPDIR")) saved = t;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~OwnTemporaryFolder() {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    bool empty() const { return fs::is_empty(dir); }
};

V entries(const fs::path& dir) {
    V out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

constexpr std::int64_t STORED = 981173106;  // 2001-02-03 04:05:06 UTC

std::int64_t mtime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// The source tree the peers archive, and inputs to add.
struct Tree {
    th::TempDir t;
    OwnTemporaryFolder tmp{t / "tmp"};
    fs::path work = t / "w";
    Tree() {
        th::write_file(work / "src/docs/a.txt", th::text(3000, 1));
        th::write_file(work / "src/docs/sub/b.bin", th::noise(2000, 2));
        th::write_file(work / "src/top.txt", "top");
        const struct timespec times[2] = {{STORED, 0}, {STORED, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (work / "src/docs/a.txt").c_str(), times, 0), 0);
    }
    CreateInput input(const std::string& name, const std::string& data) const {
        const fs::path p = t / "in" / name;
        fs::create_directories(p.parent_path());
        th::write_file(p, data);
        return CreateInput{p, name, data.size(), false};
    }
};

struct Kind {
    const char* file;
    const char* make;  // a shell command run in the work folder
    Format format;
};

const Kind KINDS[] = {
    {"x.7z", "7zz a -bso0 x.7z src", Format::SevenZ},
    {"x.tar", "bsdtar -cf x.tar src", Format::Tar},
    {"x.tar.gz", "tar -cf - src | gzip > x.tar.gz", Format::GZip},
    {"x.tar.bz2", "bsdtar -cjf x.tar.bz2 src", Format::BZip2},
    {"x.tar.xz", "tar -cf - src | xz > x.tar.xz", Format::Xz},
    {"x.tar.zst", "tar -cf - src | zstd -q > x.tar.zst", Format::Zstandard},
};

// Each peer that reads the kind extracts it whole; each extraction must be `expected`.
void peers_read(const fs::path& archive, const fs::path& expected, bool sevenz,
                const fs::path& scratch) {
    const fs::path bsd = scratch / "bsd", py = scratch / "py", own = scratch / "own";
    fs::create_directories(bsd);
    EXPECT_TRUE(zp::ok({"7zz", "t", archive.string()}));
    EXPECT_TRUE(zp::ok({"bsdtar", "-xf", archive.string(), "-C", bsd.string()}));
    EXPECT_EQ(th::compare_trees(expected, bsd), "");
    EXPECT_EQ(mtime(bsd / "src/docs/a.txt"), STORED);
    const char* python =
        sevenz ? "import py7zr, sys\n"
                 "with py7zr.SevenZipFile(sys.argv[1]) as z: z.extractall(sys.argv[2])"
               : "import sys, tarfile\n"
                 "with tarfile.open(sys.argv[1]) as t: t.extractall(sys.argv[2])";
    // python3's tarfile reads no Zstandard.
    if (sevenz || archive.extension() != ".zst") {
        EXPECT_TRUE(zp::ok({"/usr/bin/python3", "-c", python, archive.string(), py.string()}));
        EXPECT_EQ(th::compare_trees(expected, py), "");
    }
    Progress p;
    ExtractOptions all;
    auto r = engine::extract(archive, own, all, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(th::compare_trees(expected, own), "");
}

TEST(Rebuild, EveryKindTakesNewAndReplacedMembersAndLosesDeletedOnes) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.file);
        Tree tree;
        ASSERT_TRUE(zp::ok({"sh", "-c", kind.make}, tree.work));
        const fs::path archive = tree.work / kind.file;
        fs::create_directories(tree.t / "expected");
        fs::copy(tree.work / "src", tree.t / "expected/src", fs::copy_options::recursive);
        const fs::path expected = tree.t / "expected";

        Progress p;
        auto r = update::update_entries(
            archive, {tree.input("src/top.txt", "replaced"), tree.input("src/new.txt", "new")}, {},
            p);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->files, 2u);
        EXPECT_EQ(r->bytes, 11u);
        th::write_file(expected / "src/top.txt", "replaced");
        th::write_file(expected / "src/new.txt", "new");
        peers_read(archive, expected, kind.format == Format::SevenZ, tree.t / "after-update");

        auto d = update::delete_members(archive, {"src/docs/sub"}, {}, p);
        ASSERT_TRUE(d) << d.error().fmt();
        EXPECT_EQ(d->files, 1u);
        EXPECT_EQ(d->bytes, 2000u);
        fs::remove_all(expected / "src/docs/sub");
        peers_read(archive, expected, kind.format == Format::SevenZ, tree.t / "after-delete");

        // Still of its kind (a compressed tar stays compressed alike), nothing left beside it or
        // in the temporary folder.
        auto opened = formats::open(archive);
        ASSERT_TRUE(opened) << opened.error().fmt();
        EXPECT_EQ(opened->format, kind.format);
        EXPECT_EQ(entries(tree.work), (V{"src", kind.file}));
        EXPECT_TRUE(tree.tmp.empty());
    }
}

TEST(Rebuild, DeletingEverythingIsRefusedAndNamesThatMatchNothingStillRebuild) {
    English en;
    for (const Kind& kind : {KINDS[0], KINDS[2]}) {
        SCOPED_TRACE(kind.file);
        Tree tree;
        ASSERT_TRUE(zp::ok({"sh", "-c", kind.make}, tree.work));
        const fs::path archive = tree.work / kind.file;
        const std::string before = th::read_file(archive);
        Progress p;
        auto r = update::delete_members(archive, {"src"}, {}, p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(),
                  "The archive would be empty; to remove the whole archive, delete it in its "
                  "folder");
        EXPECT_EQ(th::read_file(archive), before);

        r = update::delete_members(archive, {"nothing", "src/doc"}, {}, p);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->files, 0u);
        auto rows = engine::list_with(archive, std::nullopt);
        ASSERT_TRUE(rows) << rows.error().fmt();
        V names;
        for (const auto& row : *rows) names.emplace_back(row.name);
        std::sort(names.begin(), names.end());
        const bool sevenz = kind.format == Format::SevenZ;
        const V folders =
            sevenz ? V{"src", "src/docs", "src/docs/sub"} : V{"src/", "src/docs/", "src/docs/sub/"};
        const V expected{folders[0], folders[1],           "src/docs/a.txt",
                         folders[2], "src/docs/sub/b.bin", "src/top.txt"};
        EXPECT_EQ(names, expected);
        EXPECT_EQ(entries(tree.work), (V{"src", kind.file}));
        EXPECT_TRUE(tree.tmp.empty());
    }
}

// Members that an extraction cannot give back as they are listed (links, devices, FIFOs, a
// name outside the destination): the change is refused, naming the member, before anything is
// written.
TEST(Rebuild, RefusesMembersThatWouldNotComeBackAsListed) {
    English en;
    Tree tree;
    const fs::path w = tree.work;
    constexpr const char* MAKE_TAR = R"(
import io, sys, tarfile
kinds = {'symlink': tarfile.SYMTYPE, 'hard': tarfile.LNKTYPE, 'fifo': tarfile.FIFOTYPE,
         'device': tarfile.CHRTYPE, 'outside': tarfile.REGTYPE}
with tarfile.open(sys.argv[1], 'w') as t:
    def add(name, kind, data=b'', link=''):
        i = tarfile.TarInfo(name)
        i.type, i.linkname, i.mtime, i.size = kind, link, 1000000000, len(data)
        t.addfile(i, io.BytesIO(data))
    add('ok.txt', tarfile.REGTYPE, b'ok')
    which = sys.argv[2]
    name = '../evil.txt' if which == 'outside' else 'odd'
    add(name, kinds[which], b'x' if which == 'outside' else b'', 'ok.txt')
)";
    struct Case {
        std::string archive;
        std::string member;  // named by the refusal
    };
    std::vector<Case> cases;
    for (const char* which : {"symlink", "hard", "fifo", "device", "outside"}) {
        const std::string name = std::string(which) + ".tar";
        ASSERT_TRUE(zp::ok({"python3", "-c", MAKE_TAR, (w / name).string(), which}));
        cases.push_back({name, std::string(which) == "outside" ? "../evil.txt" : "odd"});
    }
    // 7-Zip stores a symbolic link as a link with -snl.
    fs::create_directories(w / "l");
    th::write_file(w / "l/target.txt", "target");
    fs::create_symlink("target.txt", w / "l/link");
    ASSERT_TRUE(zp::ok(
        {"7zz", "a", "-bso0", "-snl", (w / "link.7z").string(), "target.txt", "link"}, w / "l"));
    fs::remove_all(w / "l");
    cases.push_back({"link.7z", "link"});
    fs::remove_all(w / "src");

    V all;
    for (const auto& c : cases) all.push_back(c.archive);
    std::sort(all.begin(), all.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path archive = w / c.archive;
        const std::string before = th::read_file(archive);
        for (bool deleting : {false, true}) {
            Progress p;
            auto r = deleting ? update::delete_members(archive, {"ok.txt"}, {}, p)
                              : update::update_entries(archive, {tree.input("n.txt", "n")}, {}, p);
            ASSERT_FALSE(r);
            const std::string text = r.error().fmt();
            if (c.member == "../evil.txt") {
                EXPECT_NE(text.find("../evil.txt"), std::string::npos) << text;
            } else {
                EXPECT_NE(text.find(c.member + ": this member cannot be carried into the changed "
                                               "archive: it is a link, a device or a FIFO"),
                          std::string::npos)
                    << text;
            }
            EXPECT_EQ(th::read_file(archive), before);
            EXPECT_EQ(entries(w), all);
            EXPECT_TRUE(tree.tmp.empty());
        }
    }
}

// With the password, an encrypted 7z (header included) stays encrypted; without it, or with a
// wrong one, the change is refused with the password error and nothing is written.
TEST(Rebuild, AnEncryptedSevenZipKeepsItsEncryption) {
    Tree tree;
    const fs::path archive = tree.work / "s.7z";
    ASSERT_TRUE(
        zp::ok({"7zz", "a", "-bso0", "-ppw", "-mhe=on", archive.string(), "src"}, tree.work));
    const std::string before = th::read_file(archive);
    for (const auto& [password, refusal] :
         {std::pair<std::optional<std::string>, int>{std::nullopt, 0}, {std::string("wrong"), 1}}) {
        Progress p;
        auto r = update::update_entries(archive, {tree.input("n.txt", "n")}, {password, 5}, p);
        ASSERT_FALSE(r);
        if (refusal == 0)
            EXPECT_TRUE(r.error().is<Error::PasswordRequired>()) << r.error().fmt();
        else
            EXPECT_TRUE(r.error().is<Error::WrongPassword>()) << r.error().fmt();
        EXPECT_EQ(th::read_file(archive), before);
        EXPECT_TRUE(tree.tmp.empty());
    }
    Progress p;
    auto r = update::update_entries(archive, {tree.input("n.txt", "n")}, {std::string("pw"), 5}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    auto d = update::delete_members(archive, {"src/top.txt"}, {std::string("pw"), 5}, p);
    ASSERT_TRUE(d) << d.error().fmt();
    zp::refuses({"7zz", "l", "-pwrong", archive.string()});
    EXPECT_TRUE(zp::ok({"7zz", "t", "-ppw", archive.string()}));
    th::Output names = th::run({"/usr/bin/python3", "-c",
                                "import py7zr, sys\n"
                                "with py7zr.SevenZipFile(sys.argv[1], password='pw') as z:\n"
                                "    print(z.needs_password(), sorted(z.getnames()))",
                                archive.string()});
    EXPECT_EQ(names.out,
              "True ['n.txt', 'src', 'src/docs', 'src/docs/a.txt', 'src/docs/sub', "
              "'src/docs/sub/b.bin']\n")
        << names.err;
    EXPECT_TRUE(tree.tmp.empty());
}

// While a rebuild runs, its scratch folder is a private folder of its own (not a link, mode
// 0700 whatever the creation mask); what a killed run left is swept by the next one.
TEST(Rebuild, TheScratchFolderIsPrivateAndFresh) {
    Tree tree;
    ASSERT_TRUE(zp::ok({"sh", "-c", KINDS[0].make}, tree.work));
    const std::string stale = "quorvel-update-" + std::to_string(0x7ffffff0) + "-1";
    fs::create_directories(tree.tmp.dir / stale / "inner");
    fs::permissions(tree.tmp.dir / stale, fs::perms::owner_all, fs::perm_options::replace);
    const mode_t mask = ::umask(0077);
    std::vector<std::string> seen;
    Progress p([&](const ProgressEvent&) {
        for (const auto& e : fs::directory_iterator(tree.tmp.dir)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0) continue;
            seen.push_back(e.path().filename().string() + " " +
                           (S_ISDIR(st.st_mode) ? "folder " : "other ") +
                           std::to_string(st.st_mode & 07777));
        }
        return true;
    });
    auto r = update::update_entries(tree.work / "x.7z", {tree.input("n.txt", "n")}, {}, p);
    ::umask(mask);
    ASSERT_TRUE(r) << r.error().fmt();
    ASSERT_FALSE(seen.empty());
    const std::string mine = "quorvel-update-" + std::to_string(::getpid()) + "-";
    for (const auto& s : seen) {
        EXPECT_TRUE(s.starts_with(mine)) << s;
        EXPECT_TRUE(s.ends_with(" folder " + std::to_string(0700))) << s;
    }
    EXPECT_TRUE(tree.tmp.empty());
}

// A stop at any tick of a rebuild: Cancelled, the archive as it was, nothing left anywhere.
TEST(Rebuild, AStopAtAnyPointLeavesTheArchiveAsItWas) {
    for (const Kind& kind : {KINDS[0], KINDS[2]}) {
        SCOPED_TRACE(kind.file);
        Tree tree;
        ASSERT_TRUE(zp::ok({"sh", "-c", kind.make}, tree.work));
        const fs::path archive = tree.work / kind.file;
        const std::string before = th::read_file(archive);
        const std::vector<CreateInput> inputs{tree.input("src/top.txt", th::noise(300000, 4)),
                                              tree.input("more.txt", "more")};
        for (bool deleting : {false, true}) {
            const auto change = [&](Progress& p) {
                return deleting ? update::delete_members(archive, {"src/top.txt"}, {}, p)
                                : update::update_entries(archive, inputs, {}, p);
            };
            int ticks = 0;
            Progress counting([&](const ProgressEvent&) { return ++ticks > 0; });
            ASSERT_TRUE(change(counting));
            ASSERT_GT(ticks, 5);
            th::write_file(archive, before);
            for (int stop = 0; stop < ticks; ++stop) {
                SCOPED_TRACE(stop);
                int seen = 0;
                Progress p([&](const ProgressEvent&) { return seen++ < stop; });
                auto r = change(p);
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().is<Error::Cancelled>()) << r.error().fmt();
                EXPECT_EQ(th::read_file(archive), before);
                EXPECT_EQ(entries(tree.work), (V{"src", kind.file}));
                EXPECT_TRUE(tree.tmp.empty());
            }
        }
    }
}

// An input that cannot be read is skipped and reported, and the rest is written; the member it
// would have replaced stays.
TEST(Rebuild, AnUnreadableInputIsSkippedAndItsMemberKept) {
    Tree tree;
    ASSERT_TRUE(zp::ok({"sh", "-c", KINDS[1].make}, tree.work));
    const fs::path archive = tree.work / "x.tar";
    const CreateInput gone{tree.t / "in/missing", "src/top.txt", 3, false};
    Progress p;
    auto r = update::update_entries(archive, {gone, tree.input("n.txt", "n")}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->files, 1u);
    ASSERT_EQ(r->skipped.size(), 1u);
    EXPECT_EQ(r->skipped[0].source, gone.source);
    th::Output top = th::run({"bsdtar", "-xOf", archive.string(), "src/top.txt"});
    EXPECT_EQ(top.out, "top");
    // The input file as it was read, for a move to delete; the scratch copies are none of it.
    ASSERT_EQ(p.read.size(), 1u);
    EXPECT_EQ(p.read[0].source, tree.t / "in/n.txt");
}

}  // namespace
