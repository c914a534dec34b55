// The rules of the adding commands that need no archive: levels, names inside
// the archive by path mode, the folder walk's choice of entries, and deleting sources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "run.hpp"

namespace fs = std::filesystem;
using quorvel::CreateKind;
using tolmo::args::PathMode;

namespace {

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file as a writer that read it whole just now would record it.
quorvel::SourceRead as_read(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {p,
            st.st_dev,
            st.st_ino,
            static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec};
}

}  // namespace

TEST(AddRules, LevelsBzip2HasNoStoreLevel) {
    using tolmo::run::engine_level;
    EXPECT_EQ(engine_level(CreateKind::Zip, std::nullopt), 5);
    EXPECT_EQ(engine_level(CreateKind::Zip, 0), 0);
    EXPECT_EQ(engine_level(CreateKind::TarGz, 0), 0);
    EXPECT_EQ(engine_level(CreateKind::TarBz2, 0), 1);  // bzip2 block sizes are 1..9
    EXPECT_EQ(engine_level(CreateKind::BZip2, 0), 1);
    EXPECT_EQ(engine_level(CreateKind::BZip2, 9), 9);
    EXPECT_EQ(engine_level(CreateKind::BZip2, std::nullopt), 5);
}

TEST(AddRules, StoredNamesByPathMode) {
    const fs::path cwd = "/home/u/work";
    struct Case {
        const char* path;
        const char* folder;
        PathMode mode;
        std::optional<std::string> name;
    } cases[] = {
        {"./a.txt", ".", PathMode::AsGiven, "a.txt"},
        {"./a.txt", ".", PathMode::Relative, "a.txt"},
        {"./a.txt", ".", PathMode::NameOnly, "a.txt"},
        {"./a.txt", ".", PathMode::Full, "home/u/work/a.txt"},
        {"src/x.c", "src", PathMode::AsGiven, "src/x.c"},
        {"src/x.c", "src", PathMode::Relative, "x.c"},
        {"src/sub/z.c", "src", PathMode::Relative, "sub/z.c"},
        {"src/sub/z.c", "src", PathMode::NameOnly, "z.c"},
        {"src//sub/./z.c", "src", PathMode::Full, "home/u/work/src/sub/z.c"},
        // A folder named as the argument: its folder is "." and not a prefix of it.
        {"docs", ".", PathMode::AsGiven, "docs"},
        {"docs", ".", PathMode::Relative, "docs"},
        {"docs/", ".", PathMode::AsGiven, "docs"},
        {"docs/a.txt", ".", PathMode::Relative, "docs/a.txt"},
        // Root and ".." parts are never part of a name; "." alone names nothing.
        {"/abs/f.txt", "/abs", PathMode::AsGiven, "abs/f.txt"},
        {"/abs/f.txt", "/abs", PathMode::Full, "abs/f.txt"},
        {"../up/f.txt", "../up", PathMode::AsGiven, "up/f.txt"},
        {"../up/f.txt", "../up", PathMode::Relative, "f.txt"},
        // A full path steps back over ".." instead of keeping the name before it.
        {"../up/f.txt", "../up", PathMode::Full, "home/u/up/f.txt"},
        {"/a/b/../c/f.txt", "/a/b/../c", PathMode::Full, "a/c/f.txt"},
        {"../../../../up/f.txt", "../../../../up", PathMode::Full, "up/f.txt"},
        {".", ".", PathMode::AsGiven, std::nullopt},
        {"..", ".", PathMode::NameOnly, std::nullopt},
        {"/", ".", PathMode::AsGiven, std::nullopt},
        // Bytes that are not UTF-8 become U+FFFD in the name.
        {"d/b\xff.txt", "d", PathMode::AsGiven, "d/b\xEF\xBF\xBD.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder + " mode " +
                     std::to_string(static_cast<int>(c.mode)));
        EXPECT_EQ(tolmo::run::stored_name(c.path, c.folder, c.mode, cwd), c.name);
    }
    // Without a current folder a relative path cannot be made absolute: it is dropped.
    EXPECT_EQ(tolmo::run::stored_name("a.txt", ".", PathMode::Full, ""), std::nullopt);
}

TEST(AddRules, LowerCaseBeyondAscii) {
    EXPECT_EQ(tolmo::run::lower("Docs/READ.me"), "docs/read.me");
    EXPECT_EQ(tolmo::run::lower("ÄRGER/Ωmega.TXT"), "ärger/ωmega.txt");
}

// The walk lists every entry, for the caller to archive or report, and never enters a linked
// folder: the link's target may lie outside the tree, or above it (a cycle).
TEST(AddRules, WalkListsEveryEntryAndDoesNotEnterLinks) {
    th::TempDir t;
    const fs::path root = t / "w";
    put(root / "a.txt", "a");
    put(root / "sub" / "b.txt", "b");
    put(t / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(t / "outside", root / "out");
    fs::create_directory_symlink("..", root / "sub" / "up");
    fs::create_symlink("a.txt", root / "to_a.txt");
    fs::create_symlink("missing", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

    std::vector<fs::path> out;
    tolmo::run::walk(root, "*", true, out);
    std::vector<std::string> got;
    for (const auto& p : out) got.push_back(p.lexically_relative(root).string());
    EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "dangling", "out", "pipe", "sub", "sub/b.txt",
                                             "sub/up", "to_a.txt"}));
}

TEST(AddRules, DeleteSourcesSparesTheArchiveAndFullFolders) {
    th::TempDir t;
    const fs::path d = t.path();
    put(d / "tree" / "deep" / "f1", "1");
    put(d / "tree" / "f2", "2");
    put(d / "tree" / "kept", "k");  // not an input: its folder stays
    put(d / "out.zip", "archive");
    ASSERT_EQ(::link((d / "out.zip").c_str(), (d / "tree" / "hard").c_str()), 0);

    using quorvel::CreateInput;
    const std::vector<CreateInput> added = {
        {d / "tree", "tree", 0, true},
        {d / "tree" / "deep", "tree/deep", 0, true},
        {d / "tree" / "deep" / "f1", "tree/deep/f1", 1, false},
        {d / "tree" / "f2", "tree/f2", 1, false},
        {d / "tree" / "." / "f2", "f2", 1, false},  // the same file again: no second try
        {d / "out.zip", "out.zip", 7, false},
        {d / "tree" / "hard", "tree/hard", 7, false},
        {d / "tree" / "gone", "tree/gone", 0, false},
    };
    std::vector<quorvel::SourceRead> read;
    for (const auto& in : added)
        if (!in.is_dir && fs::exists(in.source)) read.push_back(as_read(in.source));
    tolmo::run::Run run;
    run.options.json = true;
    const auto deleted = run.delete_sources(added, {d / "out.zip"}, read);
    EXPECT_EQ(deleted, (std::vector<std::string>{(d / "tree" / "deep" / "f1").string(),
                                                 (d / "tree" / "f2").string(),
                                                 (d / "tree" / "deep").string()}));
    EXPECT_TRUE(fs::exists(d / "out.zip"));
    EXPECT_TRUE(fs::exists(d / "tree" / "hard"));
    EXPECT_TRUE(fs::exists(d / "tree" / "kept"));
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_EQ(run.warnings[0],
              "cannot delete " + (d / "tree" / "gone").string() + ": No such file or directory");
}

// A source that is no longer the file the writer read holds data that is in no archive: it
// stays, with a warning, and so does its folder.
TEST(AddRules, DeleteSourcesKeepsAFileChangedAfterItWasRead) {
    th::TempDir t;
    const fs::path d = t / "src";
    const auto set_time = [](const fs::path& p, std::int64_t sec) {
        const timespec times[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    const std::string changed = ": it changed after it was read into the archive";
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> change;  // after the read
        std::string warning;                          // empty: deleted
        bool recorded = true;
    } cases[] = {
        {"unchanged", [](const fs::path&) {}, ""},
        {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, changed},
        {"rewritten in place, same size, another time",
         [&](const fs::path& p) {
             put(p, "DATA");
             set_time(p, 2000000000);
         },
         changed},
        {"replaced by another file of the same size and time",
         [&](const fs::path& p) {
             put(p.parent_path() / "other", "data");
             set_time(p.parent_path() / "other", 1000000000);
             fs::rename(p.parent_path() / "other", p);
         },
         changed},
        {"never read", [](const fs::path&) {}, ": it was not read into the archive", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path f = d / "f.txt";
        put(f, "data");
        set_time(f, 1000000000);
        std::vector<quorvel::SourceRead> read;
        if (c.recorded) read.push_back(as_read(f));
        c.change(f);
        tolmo::run::Run run;
        run.options.json = true;
        const auto deleted =
            run.delete_sources({{d, "src", 0, true}, {f, "src/f.txt", 4, false}}, {}, read);
        if (c.warning.empty()) {
            EXPECT_EQ(deleted, (std::vector<std::string>{f.string(), d.string()}));
            EXPECT_TRUE(run.warnings.empty());
            continue;
        }
        EXPECT_TRUE(deleted.empty());
        EXPECT_TRUE(fs::exists(f));
        EXPECT_EQ(run.warnings,
                  std::vector<std::string>{"cannot delete " + f.string() + c.warning});
    }
}
