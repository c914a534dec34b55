// The naming rules of extraction: relative paths, -ad folders, renamed targets, destinations.
#include <gtest/gtest.h>

#include <string>

#include "extract.hpp"

namespace fs = std::filesystem;

// Flattening cuts at the last '/' and the checks apply to what is left. So "a/../../evil" shrinks
// to the harmless "evil", but "a/.." leaves ".." and is refused, and "c:\win.ini" keeps its drive
// prefix and is refused too.
TEST(ExtractRules, RelativePaths) {
    struct Case {
        std::string name;
        bool flatten;
        std::string want;  // empty: refused
    } cases[] = {
        {"a/b.txt", false, "a/b.txt"},
        {"a/b.txt", true, "b.txt"},
        {"a\\b.txt", false, "a/b.txt"},
        {"a\\b.txt", true, "a/b.txt"},  // only '/' separates when flattening
        {"dir//", false, "dir"},
        {"./x/./y", false, "x/y"},
        {"../evil", false, ""},
        {"a/../../evil", true, "evil"},  // flattening leaves only the last name
        {"a/..", true, ""},
        {"/abs", false, ""},
        {"C:x", false, ""},
        {"c:\\win.ini", true, ""},
        {"..\\up", false, ""},
        {"./", false, ""},  // names no file
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tolmo::extract::relative_path(c.name, c.flatten);
        if (c.want.empty()) {
            // The assertion ends the test if a path came back, so error() is read only when there
            // is one; *got is evaluated only for the failure text.
            ASSERT_FALSE(got) << *got;
            EXPECT_TRUE(got.error().is<quorvel::Error::UnsafePath>());
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->string(), c.want);
        }
    }
}

// The directory part is dropped and just the last extension is cut, so "out/backup.tar.gz" gives
// "backup.tar".
TEST(ExtractRules, ArchiveFolders) {
    struct Case {
        std::string archive, want;
    } cases[] = {
        {"photos.zip", "photos"},   {"out/backup.tar.gz", "backup.tar"},
        {"data.7z.001", "data.7z"}, {".zip", ".zip"},  // the only dot is the first character
        {"noext", "noext"},         {"a.", "a"},
        {"...zip", "...zip"},  // the stem ".." would leave the destination
        {"..zip", "..zip"},    // the stem "." would be the destination itself
        {"....zip", "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path got = tolmo::extract::archive_folder(c.archive);
        EXPECT_EQ(got.string(), c.want);
        // Joined and normalised, the result must still start at "dest"; a folder named ".." would
        // collapse the path to ".". A folder named "." would pass here and is caught by the
        // comparison above.
        EXPECT_EQ((fs::path("dest") / got).lexically_normal().begin()->string(), "dest");
    }
}

// The number goes before the last extension of the final name, and a leading dot does not start an
// extension, so ".profile" gets its number at the end.
TEST(ExtractRules, NumberedNames) {
    EXPECT_EQ(tolmo::extract::numbered_name("out/report.txt", 1), "out/report (1).txt");
    EXPECT_EQ(tolmo::extract::numbered_name("out/report.txt", 12), "out/report (12).txt");
    EXPECT_EQ(tolmo::extract::numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
    EXPECT_EQ(tolmo::extract::numbered_name("home/.profile", 1), "home/.profile (1)");
    EXPECT_EQ(tolmo::extract::numbered_name("README", 2), "README (2)");
}

// A run of trailing separators of either kind becomes one '/', while a backslash inside the path
// stays as it is.
TEST(ExtractRules, BaseDestination) {
    EXPECT_EQ(tolmo::extract::base_destination(std::nullopt), ".");
    EXPECT_EQ(tolmo::extract::base_destination("out/"), "out/");
    EXPECT_EQ(tolmo::extract::base_destination("out\\"), "out/");
    EXPECT_EQ(tolmo::extract::base_destination("a\\b\\\\"), "a\\b/");
}
