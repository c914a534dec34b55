// Choosing archives and members, walking folders, warnings and the progress callbacks.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "run.hpp"

namespace fs = std::filesystem;
using quorvel::ArchiveEntry;
using R = tolmo::run::Run;

namespace {

// Only a trailing '/' marks a folder here. A name ending in a backslash stays a file until the
// test sets is_dir itself.
std::vector<ArchiveEntry> rows(std::initializer_list<std::string_view> names) {
    std::vector<ArchiveEntry> out;
    for (const auto& n : names) {
        ArchiveEntry e;
        e.name = n;
        e.is_dir = n.ends_with('/');
        out.push_back(e);
    }
    return out;
}

// Chosen holds pointers to entries, so the list it was made from must stay alive and unmoved until
// the names are read. The order is kept, which lets the tests check it too.
std::vector<std::string> names(const tolmo::run::Chosen& chosen) {
    std::vector<std::string> out;
    for (const auto* e : chosen) out.emplace_back(e->name);
    return out;
}

// The three lists are the positional arguments, the masks that add to them and the masks that take
// away.
R run_with(std::vector<std::string> files, std::vector<std::string> include,
           std::vector<std::string> exclude) {
    R r;
    r.options.files = std::move(files);
    r.options.include = std::move(include);
    r.options.exclude = std::move(exclude);
    return r;
}

// Creates the missing parent folders, so a path such as notes.txt/inner.txt also makes a folder
// named notes.txt. The stream is a temporary that closes at the end of the statement, so the bytes
// are in the file before the code under test reads it.
void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Works on the text of the paths alone and never asks the disk, so a link such as sub/loop keeps
// its own name instead of turning into its target.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
    return out;
}

}  // namespace

TEST(Chosen, MasksArgumentsAndExclusions) {
    const auto entries =
        rows({"a.txt", "b.doc", "docs/", "docs/keep.txt", "docs/x.txt", "Z/c.DOC"});
    using V = std::vector<std::string>;
    // With neither arguments nor include masks everything is chosen. Otherwise a member needs a
    // match in either list, and an exclusion then overrides both. Masks ignore case and reach into
    // folders, so *.doc finds Z/c.DOC, and naming a folder brings in what lies under it.
    struct Case {
        V files, include, exclude, want;
    } cases[] = {
        {{}, {}, {}, {"a.txt", "b.doc", "docs/", "docs/keep.txt", "docs/x.txt", "Z/c.DOC"}},
        {{}, {}, {"docs/keep.txt"}, {"a.txt", "b.doc", "docs/", "docs/x.txt", "Z/c.DOC"}},
        {{"a.txt"}, {"*.doc"}, {}, {"a.txt", "b.doc", "Z/c.DOC"}},  // -n widens the arguments
        {{}, {"*.txt"}, {}, {"a.txt", "docs/keep.txt", "docs/x.txt"}},
        {{"docs"}, {}, {"docs/keep.txt"}, {"docs/", "docs/x.txt"}},
        {{"*"}, {}, {"docs"}, {"a.txt", "b.doc", "Z/c.DOC"}},  // -x of a folder takes its contents
        {{"nothing"}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        R r = run_with(c.files, c.include, c.exclude);
        EXPECT_EQ(names(r.chosen(entries)), c.want);
    }
}

TEST(Chosen, FolderNamesHandedToDeleteDoomOnlyWhatWasChosen) {
    const auto entries = rows({"a.txt", "docs/", "docs/keep.txt", "docs/x.txt", "docs/sub/",
                               "docs/sub/y.txt", "other/", "other/z.txt"});
    // d a.zip * -xdocs/keep.txt: the folder docs/ stays, because it still holds keep.txt.
    R r = run_with({"*"}, {}, {"docs/keep.txt"});
    // The star did choose docs/, but deleting by that name would take keep.txt as well, so
    // delete_names leaves it out. docs/sub/ may stay in the list because its only member goes too.
    EXPECT_EQ(tolmo::run::delete_names(entries, r.chosen(entries)),
              (std::vector<std::string>{"a.txt", "docs/x.txt", "docs/sub/", "docs/sub/y.txt",
                                        "other/", "other/z.txt"}));
    // A folder whose whole contents go is named itself.
    R all = run_with({"docs"}, {}, {});
    EXPECT_EQ(tolmo::run::delete_names(entries, all.chosen(entries)),
              (std::vector<std::string>{"docs/", "docs/keep.txt", "docs/x.txt", "docs/sub/",
                                        "docs/sub/y.txt"}));
    // '\' separators count as '/'.
    const auto dos = rows({"w\\", "w\\k.txt", "w\\g.txt"});
    R keep = run_with({"*"}, {}, {"*k.txt"});
    auto chosen = keep.chosen(dos);
    EXPECT_EQ(names(chosen), (std::vector<std::string>{"w\\", "w\\g.txt"}));
    std::vector<ArchiveEntry> dirs = dos;
    dirs[0].is_dir = true;
    chosen = keep.chosen(dirs);
    EXPECT_EQ(tolmo::run::delete_names(dirs, chosen), (std::vector<std::string>{"w\\g.txt"}));
}

TEST(Archives, WildcardsNamesAndVolumeSets) {
    th::TempDir t;
    const fs::path d = t / "arch";
    // A wildcard picks files by their first bytes, not by their names, so each archive here is a
    // signature followed by filler. The explicit lengths matter where a signature contains a zero
    // byte, which would end a plain C string early.
    put(d / "a.zip", std::string("PK\3\4", 4) + std::string(40, 'x'));
    put(d / "B.ZIP", std::string("PK\5\6", 4) + std::string(40, '\0'));
    put(d / "c.txt", "just text, not an archive");
    put(d / "fake.zip", "not an archive either");
    // A folder with an archive's name: a wildcard passes over it, and naming it outright is
    // refused as no such file.
    fs::create_directories(d / "x.zip");
    put(d / "data.7z.001", std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(10, '\0'));
    put(d / "data.7z.002", std::string(10, '\0'));
    put(d / "data.7z.003", std::string(10, '\0'));
    put(d / "r.part1.rar", std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(10, '\0'));
    put(d / "r.part2.rar", std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(10, '\0'));
    put(d / "s.7z.002", std::string(10, '\0'));  // a later part whose first part is missing

    using V = std::vector<std::string>;
    // *.003 matches one part but answers with data.7z.001, where reading has to start. r.part2.*
    // keeps the second volume under its own name, while the star, which matches both volumes,
    // gives only r.part1.rar. s.7z.002 appears in no result, as its set has no first part.
    struct Case {
        std::string pattern;
        V want;
    } cases[] = {
        {"*.zip", {"B.ZIP", "a.zip"}},  // case-insensitive, byte order, folders and text left out
        {"*", {"B.ZIP", "a.zip", "data.7z.001", "r.part1.rar"}},  // one entry per volume set
        {"data.7z.00?", {"data.7z.001"}},
        {"*.003", {"data.7z.001"}},  // a later part stands for its set, by the first volume
        {"r.part2.*", {"r.part2.rar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        R r;
        r.options.archive = (d / c.pattern).string();
        auto got = r.archives();
        // ASSERT leaves the test on failure, because reading the value of a failed result below
        // would be undefined.
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(relative(*got, d), c.want);
    }

    // Code 10 means that a wildcard found no archive, even though c.txt matches *.txt by name.
    // Code 6 means that a file or folder could not be opened or read. Messages repeat the argument
    // as typed, so an empty one leaves a gap before the colon.
    struct Refusal {
        std::string argument, message;
        int code;
    } refusals[] = {
        {(d / "*.txt").string(), "no archives match " + (d / "*.txt").string(), 10},
        {(d / "x.zip").string(), "cannot open " + (d / "x.zip").string() + ": no such file", 6},
        {(d / "none.zip").string(), "cannot open " + (d / "none.zip").string() + ": no such file",
         6},
        {(d / "no*/a.zip").string(),  // a wildcard in a folder part is taken literally
         "cannot open " + (d / "no*/a.zip").string() + ": no such file", 6},
        {(d / "gone" / "*.zip").string(),
         "cannot read " + (d / "gone").string() + ": No such file or directory", 6},
        {"", "cannot open : no such file", 6},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.argument);
        R r;
        r.options.archive = c.argument;
        auto got = r.archives();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(got.error().code, c.code);
    }
    // A plain name is taken as it is, unrecognised or not.
    R r;
    r.options.archive = (d / "c.txt").string();
    ASSERT_TRUE(r.archives());
    // The same file that the *.txt wildcard passed over is accepted when named directly;
    // recognising its format is left to whoever opens it.
    EXPECT_EQ(r.archives()->front(), d / "c.txt");
}

TEST(Walk, MasksRecursionAndLinkCycles) {
    th::TempDir t;
    const fs::path root = t / "w";
    put(root / "a.txt", "");
    put(root / "b.doc", "");
    put(root / "notes.txt" / "inner.txt", "");
    put(root / "sub" / "c.txt", "");
    put(root / "sub" / "d.doc", "");
    put(root / "Sub2" / "e.txt", "");
    // A relative link target counts from the link's own folder, so ".." in sub leads to the root.
    // Following it would reach sub and the link again without end.
    fs::create_directory_symlink("..", root / "sub" / "loop");  // back to the root

    using V = std::vector<std::string>;
    // Results come in byte order, capitals first. With recursion a matching folder brings in all
    // its contents whatever their names, which is why sub yields d.doc. A folder that does not
    // match is still searched: *.txt finds sub/c.txt but does not list sub.
    struct Case {
        std::string mask;
        bool recurse;
        V want;
    } cases[] = {
        {"*.txt", false, {"a.txt", "notes.txt"}},  // a matching folder is listed, not entered
        {"*.txt", true, {"Sub2/e.txt", "a.txt", "notes.txt", "notes.txt/inner.txt", "sub/c.txt"}},
        {"sub", true, {"sub", "sub/c.txt", "sub/d.doc", "sub/loop"}},  // the cycle is not followed
        {"*", false, {"Sub2", "a.txt", "b.doc", "notes.txt", "sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        std::vector<fs::path> out;
        tolmo::run::walk(root, c.mask, c.recurse, out);
        EXPECT_EQ(relative(out, root), c.want);
    }
    // walk appends to the list it is given. A missing folder adds nothing, raises no error and
    // leaves earlier entries alone.
    std::vector<fs::path> out{"kept"};
    tolmo::run::walk(root / "missing", "*", true, out);
    EXPECT_EQ(out, std::vector<fs::path>{"kept"});
}

TEST(Warn, PrintedUnlessJsonOrSilentAndAlwaysRecorded) {
    using tolmo::args::MessageLevel;
    struct Case {
        bool json;
        MessageLevel level;
        bool printed;
    } cases[] = {
        {false, MessageLevel::Normal, true},
        {false, MessageLevel::Quiet, true},
        {false, MessageLevel::Silent, false},
        {true, MessageLevel::Normal, false},
    };
    // A new Run for each case, since warnings pile up in it and exactly one is expected.
    for (const auto& c : cases) {
        R r;
        r.options.json = c.json;
        r.options.messages = c.level;
        testing::internal::CaptureStderr();
        r.warn("x\x1b[1m: no members match");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.printed ? "WARNING: x?[1m: no members match\n" : "");
        // The record keeps the raw text with its ESC byte; only the printed copy is cleaned.
        EXPECT_EQ(r.warnings, std::vector<std::string>{"x\x1b[1m: no members match"});
    }
}

TEST(Progress, LabelsAndNamesPrintedOnce) {
    R r;
    // The name is the only field these callbacks are tested on, so the rest of the event keeps its
    // defaults.
    auto event = [](std::string_view name) {
        quorvel::ProgressEvent e;
        e.name = name;
        return e;
    };
    testing::internal::CaptureStdout();
    // The callback remembers the last name it printed, so many events for one member give one
    // line, and an empty name prints nothing. Returning true means carry on.
    auto adding = r.progress("Adding");
    EXPECT_TRUE(adding(event("dir/a.txt")));
    EXPECT_TRUE(adding(event("dir/a.txt")));
    EXPECT_TRUE(adding(event("")));
    EXPECT_TRUE(adding(event("b\r")));
    auto extracting = r.progress("Extracting");
    EXPECT_TRUE(extracting(event("dir/a.txt")));  // a new callback prints its first name
    // Labels are padded to 12 columns: Adding gets six spaces and Extracting two. This one has 15
    // characters, so the name follows with no gap.
    auto longer = r.progress("Very long label");
    EXPECT_TRUE(longer(event("c")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Adding      dir\\a.txt\nAdding      b?\nExtracting  dir\\a.txt\nVery long labelc\n");

    // Quiet silences progress although it still lets warnings through.
    for (auto level : {tolmo::args::MessageLevel::Quiet, tolmo::args::MessageLevel::Silent}) {
        R quiet;
        quiet.options.messages = level;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(quiet.progress("Testing")(event("a")));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    R json;
    json.options.json = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(json.progress("Testing")(event("a")));
    EXPECT_TRUE(R::quiet_progress()(event("a")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Once interrupted, both answer stop and print nothing.
    testing::internal::CaptureStdout();
    // The flag is shared by the whole process. The answers are stored and the flag is cleared
    // before they are checked, so that later tests do not start out cancelled.
    tolmo::run::CANCELLED.store(true);
    const bool printing = r.progress("Testing")(event("z"));
    const bool quiet = R::quiet_progress()(event("z"));
    tolmo::run::CANCELLED.store(false);
    EXPECT_FALSE(printing);
    EXPECT_FALSE(quiet);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
