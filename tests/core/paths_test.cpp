/*
 * Checks how names stored in an archive become paths on disk, mostly by tables of cases walked in
 * a loop. The join table runs each name through the functions that join, print and split it, so
 * they must agree on what is refused and on the cleaned form. The other tables cover picking
 * members by name, deciding whether an existing target may be written, and remembering which
 * folders are missing. Tests that need real files build them in a temporary folder, and the last
 * one opens a source file and checks the error's text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "quorvel/overwrite.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/select.hpp"

using namespace quorvel;
namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(SafeJoin, HostileAndOddNames) {
    struct Case {
        std::string name;
        std::optional<std::string> want;  // relative to the destination; none = refused
    };
    // Both slashes separate, so "a\\..\\b" is refused just like "a/../b". One character and a
    // colon at the start is refused even for a digit, while ":x" has nothing before the colon and
    // stays a plain name. Only whole ".." components count, so "..a/b.." passes. The names with a
    // NUL byte need the s suffix, or the string would end at that byte; the byte becomes "_".
    const std::vector<Case> cases = {
        {"..", {}},
        {"../x", {}},
        {"a/../../b", {}},
        {"a/../b", {}},  // ".." anywhere refuses, even when it would stay inside
        {"x/..", {}},
        {"a\\..\\b", {}},
        {"..\\x", {}},
        {"/etc/x", {}},
        {"\\abs", {}},
        {"\\\\server\\x", {}},
        {"C:x", {}},
        {"c:\\windows", {}},
        {"1:x", {}},
        {"C:", {}},
        {"", ""},
        {".", ""},
        {"/", ""},  // only slashes: the destination itself
        {"\\\\", ""},
        {"./", ""},
        {"a//b/./c/", "a/b/c"},
        {"a\\b", "a/b"},
        {"./a", "a"},
        {"...", "..."},
        {"..a/b..", "..a/b.."},
        {":x", ":x"},
        {"a\0b"s, "a_b"},
        {"\0"s, "_"},
        {"ü/名前.txt", "ü/名前.txt"},
    };
    const fs::path dest = "/dest/folder";
    // One vector for every name, as the member output reuses it: nothing of a name stays for
    // the next, an unsafe one included.
    std::vector<std::string> reused = {"left", "over"};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        auto joined = pathutil::safe_join(dest, c.name);
        auto text = pathutil::joined_components(c.name);
        auto split = pathutil::components_into(c.name, reused);
        if (!c.want) {
            // The message reads the value only when the assertion fails, which is just when there
            // is one.
            ASSERT_FALSE(joined) << *joined;
            ASSERT_TRUE(joined.error().is<Error::UnsafePath>());
            EXPECT_EQ(joined.error().get<Error::UnsafePath>()->name, c.name);  // as stored
            ASSERT_FALSE(text) << *text;
            EXPECT_EQ(text.error().get<Error::UnsafePath>()->name, c.name);
            ASSERT_FALSE(split);
            EXPECT_EQ(split.error().get<Error::UnsafePath>()->name, c.name);
        } else {
            ASSERT_TRUE(joined) << joined.error().fmt();
            // An empty result must give the destination exactly as written, with no slash added.
            // The comparison is on strings because comparing paths would overlook doubled
            // separators.
            EXPECT_EQ(joined->string(),
                      c.want->empty() ? dest.string() : "/dest/folder/" + *c.want);
            ASSERT_TRUE(text) << text.error().fmt();
            EXPECT_EQ(*text, *c.want);
            ASSERT_TRUE(split) << split.error().fmt();
            std::string parts;
            // Puts the components back together, so "a//b/./c/" must have left exactly a, b and c
            // in the vector.
            for (const auto& part : reused) parts += (parts.empty() ? "" : "/") + part;
            EXPECT_EQ(parts, *c.want);
            // The variant that returns a new vector must match the reused one. It is asked only
            // here, where the name is known to be accepted and value() has something to return.
            EXPECT_EQ(pathutil::components(c.name).value(), reused);
        }
    }
}

TEST(SafeJoin, SeparatorsAndEmptyBase) {
    // Paths compare component by component, so these lines check the parts and whether the result
    // is absolute, not how many slashes stand between them.
    EXPECT_EQ(pathutil::safe_join("/d/", "a/b").value(), fs::path("/d/a/b"));
    EXPECT_EQ(pathutil::safe_join("", "a\\b").value(), fs::path("a/b"));  // the relative form
    EXPECT_EQ(pathutil::safe_join("rel", "x").value(), fs::path("rel/x"));
}

TEST(Selected, Table) {
    using Sel = std::optional<std::vector<std::string>>;
    struct Case {
        // No selection at all takes every member; a selection that is present but empty takes
        // none.
        Sel selection;
        std::string name;
        bool want;
    };
    const Sel docs = std::vector<std::string>{"docs/"};
    // An entry ending in a slash, of either kind, stands for the folder and what lies below it:
    // "docs/" takes "docs" and "docs/sub/b", but not "docsx/a.txt", which merely shares the
    // letters. Without the slash the whole name must match, case included.
    const std::vector<Case> cases = {
        {std::nullopt, "anything", true},
        {std::vector<std::string>{}, "anything", false},
        {docs, "docs", true},
        {docs, "docs/", true},
        {docs, "docs//", true},
        {docs, "docs/a.txt", true},
        {docs, "docs/sub/b", true},
        {docs, "docs\\a.txt", true},
        {docs, "docsx/a.txt", false},
        {docs, "doc", false},
        {docs, "x/docs/a", false},
        {std::vector<std::string>{"docs\\"}, "docs/a.txt", true},
        {std::vector<std::string>{"Docs/a.txt"}, "docs/a.txt", false},
        {std::vector<std::string>{"docs/a.txt"}, "docs/a.txt", true},
        {std::vector<std::string>{"docs/a.txt"}, "docs/a.txt.bak", false},
        {std::vector<std::string>{"docs"}, "docs/a.txt", false},  // no slash: the exact name only
        {std::vector<std::string>{"docs\\a.txt"}, "docs/a.txt", true},
        {std::vector<std::string>{"*.txt"}, "a.txt", false},  // no wildcards
        {std::vector<std::string>{"x", "docs/"}, "docs/a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine::selected(c.selection, c.name), c.want);
    }
}

TEST(OverwritePlace, ByWhatIsThere) {
    th::TempDir tmp;
    th::write_file(tmp / "file", "user data");
    fs::create_directory(tmp / "folder");
    fs::create_symlink(tmp / "file", tmp / "link-to-file");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    struct Case {
        const char* name;
        std::uint8_t mode;
        bool written;
    };
    // Links are judged by what they lead to: under KEEP a link to a file blocks like the file
    // itself, while a dangling one counts as nothing there. An existing folder never blocks, in
    // either mode.
    const std::vector<Case> cases = {
        {"missing", overwrite::KEEP, true},       {"missing", overwrite::REPLACE, true},
        {"file", overwrite::KEEP, false},         {"file", overwrite::REPLACE, true},
        {"folder", overwrite::KEEP, true},        {"folder", overwrite::REPLACE, true},
        {"link-to-file", overwrite::KEEP, false}, {"link-to-file", overwrite::REPLACE, true},
        {"dangling", overwrite::KEEP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
        ExtractOptions options;
        options.overwrite_mode = c.mode;
        // The answer is the path to write to, or nothing when the existing file has to stay.
        auto got = overwrite::place(options, tmp / c.name);
        if (c.written) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, tmp / c.name);
        } else {
            EXPECT_FALSE(got);
        }
    }
    EXPECT_EQ(th::read_file(tmp / "file"), "user data");  // asking changes nothing
}

TEST(FolderProbe, MissingOnlyWhenTheFolderCannotHoldTheName) {
    th::TempDir tmp;
    fs::create_directories(tmp / "a" / "b");
    th::write_file(tmp / "a" / "file", "x");
    fs::create_symlink(tmp / "a", tmp / "link-to-a");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    // The question is about the folder part only, so "a/x" is not missing although x does not
    // exist. A path ending in a slash has the part before it as its folder: "a/file/" asks about
    // "a/file", which is a file, hence missing.
    const std::vector<std::pair<fs::path, bool>> cases = {
        {tmp / "a" / "b" / "x", false},
        {tmp / "a" / "x", false},
        {tmp / "link-to-a" / "x", false},  // links are followed, as the checks it spares do
        {tmp / "gone" / "x", true},
        {tmp / "gone" / "deeper" / "x", true},
        {tmp / "a" / "file" / "x", true},  // a file is no folder
        {tmp / "dangling" / "x", true},
        {fs::path("x"), false},   // no folder named: the current one
        {fs::path("/x"), false},  // the root
        {tmp / "a" / "file" / "", true},
        {fs::path(tmp.path().native() + "//a//x"), false},
    };
    // One probe is asked with paths and the other with plain text. They are separate so that each
    // builds up its own memory and neither can answer from what the other learned.
    pathutil::FolderProbe probe, text;
    for (int round = 0; round < 2; ++round)  // the second answers come from what it remembered
        for (const auto& [path, missing] : cases) {
            SCOPED_TRACE(path.native());
            EXPECT_EQ(probe.folder_missing(path), missing);
            EXPECT_EQ(text.folder_missing(std::string_view(path.native())), missing);
        }
}

TEST(OpenSource, OpensOrNamesThePath) {
    // The language is shared by the whole process and the text expected below is English, so the
    // earlier value is kept for putting back at the end.
    const auto saved = i18n::LANG.exchange(2);  // English
    th::TempDir tmp;
    th::write_file(tmp / "in.txt", "abc");
    auto ok = pathutil::open_source(tmp / "in.txt");
    ASSERT_TRUE(ok) << ok.error().fmt();
    EXPECT_EQ((*ok)->size(), 3u);

    auto missing = pathutil::open_source(tmp / "gone.txt");
    ASSERT_FALSE(missing);
    const auto* io = missing.error().get<Error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, ENOENT);
    // The path and the system's reason are both in the text, while the error number stays
    // available in code.
    EXPECT_EQ(io->text,
              "Cannot read " + (tmp / "gone.txt").string() + ": No such file or directory");
    i18n::LANG.store(saved);
}
