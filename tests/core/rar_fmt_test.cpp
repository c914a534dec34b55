// RAR archives made by other tools, through the engine's entry points: each lists as the
// fixtures' manifest says and tests with every stored CRC-32 or BLAKE2sp matching; the damaged
// ones fail with the library's errors within a memory limit.
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "memory_limit.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/rar_fmt.hpp"

#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// One row of the manifest. A row without a password leaves that field unset, which is passed on as
// "no password given" and not as an empty one.
struct Fixture {
    std::string file;  // below the fixtures folder
    std::string description;
    std::optional<std::string> password;
    // (name, size, is_dir) as listed by the peer; none when no peer could list it.
    std::optional<std::multiset<std::tuple<std::string, std::uint64_t, bool>>> members;
    // Relies on the wording of the manifest: the description has to begin with this very word.
    bool damaged() const { return description.starts_with("damaged"); }
};

// Cuts spaces only, not tabs. A string of nothing but spaces has no first other character and
// gives an empty string; once one is found, the last one exists too.
std::string trim(std::string s) {
    const auto a = s.find_first_not_of(' ');
    const auto b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Keeps empty pieces: "a||b" cut by "|" gives "a", "" and "b", and an empty string gives one empty
// piece, so the first element is always there. The separator must not be empty, or the position
// would never move on and the loop would not end.
std::vector<std::string> split(const std::string& s, const std::string& by) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const auto next = s.find(by, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + by.size();
    }
}

// The first volumes and single files of the manifest's RAR rows.
std::vector<Fixture> rar_fixtures() {
    // A manifest that cannot be read gives an empty list and no error. The minimum counts in the
    // listing and checksum tests turn that into a failure.
    std::ifstream in(th::fixture("MANIFEST.md"));
    std::vector<Fixture> out;
    std::string line;
    // The first group is greedy, so the last number in brackets is the size: "a (1) (20)" is the
    // name "a (1)" with 20 bytes.
    const std::regex member(R"((.*) \((\d+)\))");
    while (std::getline(in, line)) {
        if (!line.starts_with("| rar/")) continue;
        // A row begins with a bar, so the piece at index 0 is empty and the cells count from 1.
        const auto cols = split(line, "|");
        if (cols.size() < 9) continue;
        Fixture f;
        f.file = trim(cols[1]);
        f.description = trim(cols[5]);
        const std::string password = trim(cols[6]);
        if (!password.empty()) {
            // The cell may hold several passwords separated by semicolons, each with a label
            // before a colon. Only the first is taken: "x: one; y: two" gives "one".
            std::string first = split(password, ";")[0];
            if (auto colon = first.find(": "); colon != std::string::npos)
                first = first.substr(colon + 2);
            f.password = trim(first);
        }
        std::string members = trim(cols[7]);
        // Later volumes of a set have no members of their own here; the set is covered by the row
        // of its first file.
        if (members.starts_with("part of a set")) continue;
        // Drops a remark in square brackets at the end of the cell, which would otherwise stick to
        // the last member.
        if (auto bracket = members.rfind(" ["); bracket != std::string::npos)
            members = members.substr(0, bracket);
        // For the cells excluded here members stays unset, which differs from an empty set: the
        // listing test passes over the former and would compare the latter.
        if (!members.starts_with("no local tool") && !members.starts_with("\"")) {
            f.members.emplace();
            // A cell may point to a separate file of rows instead of naming the members. The path
            // runs from "listings/" to the end of the cell.
            if (auto listing = members.find("listings/"); listing != std::string::npos) {
                std::ifstream rows(th::fixture(members.substr(listing)));
                std::string row;
                while (std::getline(rows, row)) {
                    if (row.starts_with("#") || row.empty()) continue;
                    // The columns are the kind, the size and the name, separated by tabs, so names
                    // may contain spaces.
                    const auto parts = split(row, "\t");
                    f.members->emplace(parts[2], std::stoull(parts[1]), parts[0] == "dir");
                }
            } else {
                // "sub/; a.txt (12)" gives the folder sub with size 0 and the file a.txt with 12
                // bytes. A piece of neither form adds nothing, and the comparison with the real
                // listing would then show the difference.
                for (std::string m : split(members, "; ")) {
                    std::smatch match;
                    if (m.ends_with("/")) {
                        f.members->emplace(m.substr(0, m.size() - 1), 0, true);
                    } else if (std::regex_match(m, match, member)) {
                        std::string name = match[1];
                        // A remark after two spaces belongs to the manifest and not to the name:
                        // "a.txt  (note) (12)" is the file a.txt.
                        if (auto note = name.find("  ("); note != std::string::npos)
                            name = name.substr(0, note);
                        f.members->emplace(name, std::stoull(match[2]), false);
                    }
                }
            }
        }
        out.push_back(std::move(f));
    }
    return out;
}

// The fixtures this build refuses: data under the RAR 2.0 cipher.
const std::set<std::string> OLD_METHODS = {
    "rar/rar2-encrypted-comment.rar",
};

// Archives with members under two passwords: each password opens its own members only.
const std::set<std::string> MIXED = {"rar/rar5-encrypted-mixed.rar",
                                     "rar/rar4-encrypted-mixed.rar"};

// Brings a listing into the manifest's form. Folders get size 0 whatever the archive reports, and
// a multiset ignores the order yet still counts members that share name and size.
std::multiset<std::tuple<std::string, std::uint64_t, bool>> rows_of(const Listing& rows) {
    std::multiset<std::tuple<std::string, std::uint64_t, bool>> out;
    for (const auto& r : rows) out.emplace(std::string(r.name), r.is_dir ? 0 : r.size, r.is_dir);
    return out;
}

// Leaves out the programs with an archive inside and the byte pieces ending in .001, which have a
// test of their own.
bool is_rar(const Fixture& f) {
    return f.file.ends_with(".rar");
}

TEST(RarRead, EveryFixtureListsAsItsPeerDid) {
    TH_NEED_FIXTURES();
    int compared = 0;
    for (const Fixture& f : rar_fixtures()) {
        // Fixtures no peer could list are left out, as there is nothing to compare them with.
        if (!is_rar(f) || f.damaged() || !f.members) continue;
        auto rows = engine::list_with(th::fixture(f.file), f.password);
        ASSERT_TRUE(rows) << f.file << ": " << rows.error().fmt();
        EXPECT_EQ(rows_of(*rows), *f.members) << f.file;
        ++compared;
    }
    // Without a minimum, an empty manifest or a condition that skips every row would pass
    // unnoticed.
    EXPECT_GE(compared, 50);
}

TEST(RarRead, EveryFixtureTestsWithItsChecksums) {
    TH_NEED_FIXTURES();
    int tested = 0, refused = 0;
    for (const Fixture& f : rar_fixtures()) {
        // The archives with two passwords are left out because testing takes one password for all
        // members.
        if (!is_rar(f) || f.damaged() || MIXED.contains(f.file)) continue;
        Progress progress;
        auto counts = maintain::test(th::fixture(f.file), f.password, progress);
        // A listed exception must fail, and as unsupported. If support were added, this would fail
        // until the name is removed from the set.
        if (OLD_METHODS.contains(f.file)) {
            ASSERT_FALSE(counts) << f.file;
            EXPECT_TRUE(counts.error().is<Error::Unsupported>())
                << f.file << ": " << counts.error().fmt();
            ++refused;
            continue;
        }
        ASSERT_TRUE(counts) << f.file << ": " << counts.error().fmt();
        auto rows = engine::list_with(th::fixture(f.file), f.password);
        ASSERT_TRUE(rows);
        // The totals are worked out from the listing, so testing and listing must agree on the
        // number of files and bytes. Folders count in neither.
        std::uint64_t files = 0, bytes = 0;
        for (const auto& r : *rows)
            if (!r.is_dir) ++files, bytes += r.size;
        EXPECT_EQ(counts->files, files) << f.file;
        EXPECT_EQ(counts->bytes, bytes) << f.file;
        ++tested;
    }
    EXPECT_GE(tested, 30);
    // Each exception has to be met once, so a name that no longer appears in the manifest is
    // noticed.
    EXPECT_EQ(refused, static_cast<int>(OLD_METHODS.size()));
}

TEST(RarRead, DamagedFixturesFailWithinBounds) {
    TH_NEED_FIXTURES();
    for (const Fixture& f : rar_fixtures()) {
        if (!f.damaged()) continue;
        const fs::path path = th::fixture(f.file);
        // The limit is 1 GiB. The verdict comes back as a number: 0 for an accepted kind of error,
        // 1 if the damaged archive passed, 2 for another error. A missing password is accepted
        // since none is given.
        const int code = th::under_memory_limit(std::uint64_t(1) << 30, [&] {
            Progress progress;
            auto counts = maintain::test(path, std::nullopt, progress);
            if (counts) return 1;
            const Error& e = counts.error();
            return e.is<Error::Rar>() || e.is<Error::Unsupported>() ||
                           e.is<Error::PasswordRequired>()
                       ? 0
                       : 2;
        });
        EXPECT_EQ(code, 0) << f.file;
    }
}

TEST(RarRead, OtherFilesAreRefusedAsTheirNamesSay) {
    TH_NEED_FIXTURES();
    // A RAR behind a program, or behind any prefix, is not recognised.
    for (const char* exe : {"rar/rar4-sfx.exe", "rar/rar5-sfx.exe", "rar/rar5-sfx-windows.exe"}) {
        auto rows = engine::list_with(th::fixture(exe), std::nullopt);
        ASSERT_FALSE(rows) << exe;
        EXPECT_TRUE(rows.error().is<Error::Unrecognised>()) << exe;
    }
    // A RAR cut into byte pieces is refused by listing, testing and extracting alike.
    const fs::path split = th::fixture("rar/rar4-bytesplit.rar.001");
    th::TempDir dir;
    Progress progress;
    auto rows = engine::list_with(split, std::nullopt);
    auto tested = maintain::test(split, std::nullopt, progress);
    auto extracted = engine::extract(split, dir.path() / "out", {}, progress);
    // Listing, testing and extracting must fail in the same way, and the text has to name the
    // endings of the pieces.
    for (const Error* e : {&rows.error(), &tested.error(), &extracted.error()}) {
        ASSERT_TRUE(e->is<Error::Unsupported>()) << e->fmt();
        EXPECT_NE(e->fmt().find(".001/.002"), std::string::npos) << e->fmt();
    }
}

TEST(RarRead, PasswordsMissingAndWrong) {
    TH_NEED_FIXTURES();
    for (const char* file : {"rar/rar5-encrypted-data.rar", "rar/rar5-encrypted-headers.rar",
                             "rar/rar4-comment-encrypted-headers.rar"}) {
        Progress progress;
        const fs::path path = th::fixture(file);
        // Encrypted headers hide the list of members, so listing alone already needs the password
        // there. The fixture's file name tells which kind it is.
        const bool headers = std::string_view(file).find("headers") != std::string_view::npos;
        if (headers) {
            auto rows = engine::list_with(path, std::nullopt);
            ASSERT_FALSE(rows) << file;
            EXPECT_TRUE(rows.error().is<Error::PasswordRequired>()) << rows.error().fmt();
            auto wrong = engine::list_with(path, "wrong");
            ASSERT_FALSE(wrong) << file;
            EXPECT_TRUE(wrong.error().is<Error::WrongPassword>()) << wrong.error().fmt();
        }
        // For the RAR4 file only the listing is checked; the RAR5 files go on to be tested as
        // well.
        if (std::string_view(file).starts_with("rar/rar4")) continue;
        auto none = maintain::test(path, std::nullopt, progress);
        ASSERT_FALSE(none) << file;
        EXPECT_TRUE(none.error().is<Error::PasswordRequired>()) << none.error().fmt();
        auto wrong = maintain::test(path, "wrong", progress);
        ASSERT_FALSE(wrong) << file;
        EXPECT_TRUE(wrong.error().is<Error::WrongPassword>()) << wrong.error().fmt();
    }
}

TEST(RarRead, EachPasswordOpensItsOwnMembers) {
    TH_NEED_FIXTURES();
    for (const std::string& file : MIXED) {
        th::TempDir dir;
        const fs::path archive = th::fixture(file);
        // Maps a member to the password it was stored under. The member a.txt is in neither pair
        // because it must come out with both.
        for (const auto& [name, password] :
             std::map<std::string, std::string>{{"b.txt", "password"}, {"d.txt", "password2"}}) {
            ExtractOptions options;
            options.password = password;
            // The selection leaves out the member under the other password, which fails as the
            // second half of the loop shows.
            options.selection = std::vector<std::string>{"a.txt", name};
            Progress progress;
            auto report = engine::extract(archive, dir.path() / name, options, progress);
            ASSERT_TRUE(report) << name << ": " << report.error().fmt();
            EXPECT_EQ(th::read_file(dir.path() / name / name), "This is from " + name);
            EXPECT_EQ(th::read_file(dir.path() / name / "a.txt"), "This is from a.txt");
            // The password stays as it was and only the selection changes to the other member, so
            // the error can come only from that member's password.
            options.selection = std::vector<std::string>{name == "b.txt" ? "d.txt" : "b.txt"};
            auto other =
                engine::extract(archive, dir.path() / (name + "-other"), options, progress);
            ASSERT_FALSE(other);
            EXPECT_TRUE(other.error().is<Error::WrongPassword>()) << other.error().fmt();
        }
    }
}

TEST(RarRead, LinksBecomeFilesAndNothingLandsOutside) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    Progress progress;
    // Symbolic links are files holding their target text, never links.
    auto links = engine::extract(th::fixture("rar/rar5-symlinks.rar"), dir / "links", {}, progress);
    ASSERT_TRUE(links) << links.error().fmt();
    // Checked before reading, since reading through a real link would return the target's content
    // and not its name.
    EXPECT_FALSE(fs::is_symlink(dir / "links/data_link"));
    EXPECT_EQ(th::read_file(dir / "links/data_link"), "data.txt");
    EXPECT_EQ(th::read_file(dir / "links/random_link"), "../random123");
    EXPECT_EQ(th::read_file(dir / "links/data.txt"), th::read_file(dir / "links/data.txt"));
    // Hard links get the content of the file they name.
    auto hard = engine::extract(th::fixture("rar/rar5-hardlinks.rar"), dir / "hard", {}, progress);
    ASSERT_TRUE(hard) << hard.error().fmt();
    const std::string first = th::read_file(dir / "hard/stest1.txt");
    EXPECT_EQ(first.size(), 2048u);
    // The whole content is compared, so an empty file or one cut short would not pass as a hard
    // link.
    EXPECT_EQ(th::read_file(dir / "hard/stest2.txt"), first);
    EXPECT_EQ(th::read_file(dir / "hard/stest3.txt"), first);
    // Without the file it names, a hard link is left out with a warning.
    ExtractOptions only;
    only.selection = std::vector<std::string>{"stest2.txt"};
    Progress warned;
    auto alone =
        engine::extract(th::fixture("rar/rar5-hardlinks.rar"), dir / "alone", only, warned);
    // Leaving the member out is not a failure of the extraction: it succeeds with no files written
    // and one entry among the skipped.
    ASSERT_TRUE(alone) << alone.error().fmt();
    EXPECT_EQ(alone->files, 0u);
    ASSERT_EQ(alone->skipped.size(), 1u);
    EXPECT_EQ(alone->skipped[0].name, "stest2.txt");
    EXPECT_FALSE(fs::exists(dir / "alone/stest2.txt"));
    // A link "up" -> ".." followed by up/pwned.txt writes nothing beside the destination.
    fs::create_directories(dir / "trap");
    (void)engine::extract(th::fixture("rar/rar5-symlink-traversal.rar"), dir / "trap/dest", {},
                          progress);
    // The result of the extraction was ignored because success and failure are both acceptable;
    // what counts is what it left on disk.
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir / "trap")) found.push_back(e.path());
    EXPECT_FALSE(fs::exists(dir / "trap/pwned.txt"));
    // Only the destination and the file up may exist below the trap folder, which also rules out
    // leftovers with unexpected names.
    for (const auto& p : found)
        EXPECT_TRUE(p == dir / "trap/dest" || p == dir / "trap/dest/up") << p;
    // The link has become a file with ".." as its content, so a later member named up/pwned.txt
    // has no folder to pass through.
    EXPECT_EQ(th::read_file(dir / "trap/dest/up"), "..");
}

TEST(RarRead, VolumesFromAnyPartAndMissingOnes) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    // A later part opens the set from its first part, in both naming styles.
    for (const char* later :
         {"rar/rar4-vols.part2.rar", "rar/rar4-oldvols.r01", "rar/rar5-solidvols.part03.rar"}) {
        const fs::path first = rar_fmt::first_volume(th::fixture(later));
        // A later part must lead to a different path; otherwise the test below would only show
        // that the part opens by itself.
        EXPECT_NE(first, th::fixture(later)) << later;
        Progress progress;
        // Given the later part's path on purpose, so that testing has to find the first part on
        // its own.
        auto counts = maintain::test(th::fixture(later), std::nullopt, progress);
        ASSERT_TRUE(counts) << later << ": " << counts.error().fmt();
    }
    // A lone second part is opened from itself; a set without its second part names it.
    fs::copy_file(th::fixture("rar/rar4-vols.part2.rar"), dir / "lone.part2.rar");
    // The copies are the only parts in this folder, so no first part can be found and the second
    // has to stand for itself.
    fs::copy_file(th::fixture("rar/rar4-vols.part3.rar"), dir / "lone.part3.rar");
    EXPECT_EQ(rar_fmt::first_volume(dir / "lone.part2.rar"), dir / "lone.part2.rar");
    auto lone = engine::list_with(dir / "lone.part2.rar", std::nullopt);
    ASSERT_TRUE(lone) << lone.error().fmt();
    EXPECT_EQ(lone->back().name, "vols/smallfile.txt");
    fs::copy_file(th::fixture("rar/rar5-vols.part1.rar"), dir / "cut.part1.rar");
    Progress progress;
    auto tested = maintain::test(dir / "cut.part1.rar", std::nullopt, progress);
    ASSERT_FALSE(tested);
    ASSERT_TRUE(tested.error().is<Error::MissingVolume>()) << tested.error().fmt();
    // The missing path is built from the one that was opened, with the number raised and in the
    // same folder: cut.part1.rar asks for cut.part2.rar.
    EXPECT_EQ(tested.error().get<Error::MissingVolume>()->path, dir / "cut.part2.rar");
}

TEST(RarRead, ExtractedFilesMatchThePeer) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    for (const char* file :
         {"rar/rar5-filter-e8-comment.rar", "rar/rar5-lzvols.part01.rar", "rar/rar5-filter-arm.rar",
          "rar/rar5-unicode-subdirs.rar", "rar/rar4-filter-e8e9-delta.rar",
          "rar/rar4-filter-audio-5mb.rar", "rar/rar4-solid-newtables.rar",
          "rar/rar4-lzvols.part01.rar", "rar/rar4-lowdist-reset.rar", "rar/rar15-compressed.rar"}) {
        // Each archive gets two folders named after it, so the files of one cannot hide a
        // difference in another.
        const fs::path ours = dir / "ours" / fs::path(file).filename();
        const fs::path theirs = dir / "theirs" / fs::path(file).filename();
        Progress progress;
        auto report = engine::extract(th::fixture(file), ours, {}, progress);
        ASSERT_TRUE(report) << file << ": " << report.error().fmt();
        fs::create_directories(theirs);
        // An independent tool extracts the same archive for comparison. Its -D option keeps it
        // from adding a folder around the content, which would shift its tree against ours.
        ASSERT_TRUE(
            th::peer({"unar", "-q", "-D", "-o", theirs.string(), th::fixture(file).string()}));
        // An empty string means that the trees are equal; otherwise the text tells the difference.
        EXPECT_EQ(th::compare_trees(theirs, ours), "") << file;
    }
}

TEST(RarRead, StopsAndFailuresComeBeforeTheLibrarysCode) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    const fs::path archive = dir / "marked.rar";
    fs::copy_file(th::fixture("rar/rar5-filter-e8-comment.rar"), archive);
    const std::string origin = "0081;5f000000;Browser;";
    // Some file systems refuse attributes in the user namespace. The outcome is only remembered
    // here, so that the stop checks below run in either case.
    const bool marked = ::setxattr(archive.c_str(), "user.com.apple.quarantine", origin.data(),
                                   origin.size(), 0) == 0;
    // A stop in the middle of a member is a stop, with or without an origin.
    for (int round = 0; round < 2; ++round) {
        int ticks = 0;
        // Lets the first event pass and stops at the second, when work has already begun.
        Progress progress([&](const ProgressEvent&) { return ++ticks < 2; });
        auto report =
            engine::extract(round == 0 ? archive : th::fixture("rar/rar5-lzvols.part01.rar"),
                            dir / ("stop" + std::to_string(round)), {}, progress);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is<Error::Cancelled>()) << report.error().fmt();
    }
    // Skipping comes only now because nothing below has a meaning without the attribute.
    if (!marked) GTEST_SKIP() << "no user extended attributes here";
    Progress progress;
    auto report = engine::extract(archive, dir / "all", {}, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    char value[256] = {};
    for (const char* f : {"exe/test.exe", "jpg/test.jpg"}) {
        const auto n =
            ::getxattr((dir / "all" / f).c_str(), "user.com.apple.quarantine", value, sizeof value);
        // A failed call returns a negative number and is read as an empty string, so text left in
        // the buffer from the previous file cannot pass for this one's.
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), origin) << f;
    }
}

// A RAR5 archive of one stored member, built byte by byte so that its fields can lie.
struct Crafted {
    // In the declared fields zero stands for the true value, so an archive that falsely declares
    // zero cannot be made with them.
    std::string name = "member.bin";
    std::string data;
    bool size_unknown = false;
    bool is_dir = false;
    std::uint64_t declared_size = 0;  // 0: the data's own size
    std::uint64_t declared_data = 0;  // 0: the data's own size
    std::uint64_t declared_name = 0;  // 0: the name's own length
};

// Seven bits go into each byte, lowest first, and the high bit says that more follow: 300 becomes
// AC 02. The loop runs at least once, so that zero still takes one byte.
std::string vint(std::uint64_t v) {
    std::string out;
    do {
        out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v != 0);
    return out;
}

// Lowest byte first, whatever the machine's own order: 0x12345678 gives 78 56 34 12.
std::string le32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// The size counts the body alone, while the checksum covers the size field and the body, so the
// size has to be put in front before the checksum is taken.
std::string block(const std::string& body) {
    const std::string sized = vint(body.size()) + body;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(sized.data()), static_cast<uInt>(sized.size())));
    return le32(crc) + sized;
}

// Puts together the signature, a main header, the member's header with its data behind it, and an
// end header. With the declared fields left at zero the result is a well-formed archive, as the
// budget test shows by extracting one.
std::string crafted(const Crafted& c) {
    // The length is given because the signature ends in a NUL byte, which a plain C string would
    // lose.
    std::string out("Rar!\x1A\x07\x01\x00", 8);
    out += block(vint(1) + vint(0) + vint(0));
    // Taken over the real data, so the checksum stays true even when the sizes do not.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size())));
    std::string file =
        vint(2) + vint(0x02) + vint(c.declared_data ? c.declared_data : c.data.size());
    file += vint(0x04 | (c.size_unknown ? 0x08 : 0) | (c.is_dir ? 0x01 : 0)) +
            vint(c.declared_size ? c.declared_size : c.data.size()) + vint(0x20) + le32(crc);
    file += vint(0) + vint(1) + vint(c.declared_name ? c.declared_name : c.name.size()) + c.name;
    // The header's checksum is computed over the finished body, false fields included. It
    // therefore matches, and a refusal has to come from looking at the lengths themselves.
    out += block(file) + c.data;
    out += block(vint(5) + vint(0) + vint(0));
    return out;
}

TEST(RarRead, UndeclaredSizesStillMeetTheBudget) {
    th::TempDir dir;
    Crafted c;
    c.data = std::string(300 * 1024, 'x');
    // The header still carries the size but marks it as unknown, so the reader cannot weigh it
    // against the budget beforehand.
    c.size_unknown = true;
    th::write_file(dir / "unknown.rar", crafted(c));
    auto archive = formats::open(dir / "unknown.rar");
    ASSERT_TRUE(archive) << archive.error().fmt();
    Budget budget = Budget::for_extraction(dir / "out", 1000);
    // The free space is overwritten with 65536 bytes, far below the 307200 of the member, so the
    // limit has to be met while writing, whatever the real disk offers.
    budget.free = 64 * 1024;
    fs::create_directories(dir / "out");
    Progress progress;
    auto counts = rar_fmt::extract(*archive, dir / "out", {}, progress, budget);
    ASSERT_FALSE(counts);
    // Either limit may be reached first, so both errors are accepted.
    EXPECT_TRUE(counts.error().is<Error::NoSpace>() || counts.error().is<Error::Bomb>())
        << counts.error().fmt();
    // The part already written must not stay behind under the member's name.
    EXPECT_FALSE(fs::exists(dir / "out/member.bin"));
    // With room for it, the same member extracts whole.
    Budget roomy = Budget::for_extraction(dir / "out", std::nullopt);
    // The archive opened before is used again, so the failed run must not have left it in a state
    // that spoils the next.
    auto whole = rar_fmt::extract(*archive, dir / "out", {}, progress, roomy);
    ASSERT_TRUE(whole) << whole.error().fmt();
    EXPECT_EQ(th::read_file(dir / "out/member.bin"), c.data);
}

TEST(RarRead, DeclaredLengthsAreCappedBeforeUse) {
    th::TempDir dir;
    struct Case {
        const char* what;
        Crafted c;
    };
    std::vector<Case> cases;
    Crafted name;
    name.data = "abc";
    // A terabyte for a name, with only a few bytes there. Each case falsifies one field, so a
    // failure names the length that went unchecked.
    name.declared_name = std::uint64_t(1) << 40;
    cases.push_back({"name", name});
    Crafted data;
    data.data = "abc";
    data.declared_data = std::uint64_t(1) << 62;
    cases.push_back({"data", data});
    Crafted size;
    size.data = "abc";
    size.declared_size = std::uint64_t(1) << 62;
    cases.push_back({"size", size});
    for (const Case& k : cases) {
        const fs::path path = dir / (std::string(k.what) + ".rar");
        th::write_file(path, crafted(k.c));
        // The limit of 256 MiB lies far below the declared lengths, so reserving memory by any of
        // them would fail here instead of giving the expected error.
        const int code = th::under_memory_limit(std::uint64_t(256) << 20, [&] {
            Progress progress;
            auto counts = maintain::test(path, std::nullopt, progress);
            // 0 means refused as a damaged RAR, 1 accepted, and 2 refused with another error.
            return counts ? 1 : counts.error().is<Error::Rar>() ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << k.what;
    }
}

TEST(RarRead, FolderNamesAreJoinedSafely) {
    th::TempDir dir;
    Crafted c;
    // The member is a folder without data, so the name has to be checked when the folder is made
    // and not just when a file is opened.
    c.name = "../escaped";
    c.is_dir = true;
    th::write_file(dir / "folder.rar", crafted(c));
    Progress progress;
    auto report = engine::extract(dir / "folder.rar", dir / "out", {}, progress);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<Error::UnsafePath>()) << report.error().fmt();
    // This is where "../escaped" would lead from the destination "out".
    EXPECT_FALSE(fs::exists(dir / "escaped"));
}

// A RAR 2.9 archive of one stored member encrypted with AES-128: the key from python's SHA-1,
// the data encrypted by openssl, so the library's own cipher code checks against neither.
const char* RAR29_ENCRYPTED = R"(
import hashlib, subprocess, sys, zlib
pw, salt, data = 'secret', bytes(range(8)), b'stored and encrypted\n' * 3
seed = pw.encode('utf-16le') + salt
h, iv = hashlib.sha1(), b''
for i in range(0x40000):
    h.update(seed + i.to_bytes(4, 'little')[:3])
    if i % 0x4000 == 0:
        iv += h.digest()[19:20]
d = h.digest()[:16]
key = b''.join(d[4 * k:4 * k + 4][::-1] for k in range(4))
enc = subprocess.run(['openssl', 'enc', '-e', '-aes-128-cbc', '-K', key.hex(),
                      '-iv', iv.hex(), '-nopad'], input=data + bytes(-len(data) % 16),
                     capture_output=True, check=True).stdout
def head(t, flags, body):
    rest = bytes([t]) + flags.to_bytes(2, 'little') + (7 + len(body)).to_bytes(2, 'little') + body
    return (zlib.crc32(rest) & 0xFFFF).to_bytes(2, 'little') + rest
name = b'secret.txt'
body = len(enc).to_bytes(4, 'little') + len(data).to_bytes(4, 'little') + bytes([3])
body += zlib.crc32(data).to_bytes(4, 'little') + (0x5A210000).to_bytes(4, 'little')
body += bytes([29, 0x30]) + len(name).to_bytes(2, 'little') + (0o100644).to_bytes(4, 'little')
body += name + salt
out = b'Rar!\x1a\x07\x00' + head(0x73, 0, bytes(6)) + head(0x74, 0x8404, body) + enc
out += head(0x7B, 0x4000, b'')
open(sys.argv[1], 'wb').write(out)
)";

TEST(RarRead, Rar29EncryptedDataDecrypts) {
    th::TempDir dir;
    const fs::path archive = dir / "aes128.rar";
    // The script writes to the path given as its first argument. It needs both python3 and openssl
    // to be installed.
    ASSERT_TRUE(th::peer({"python3", "-c", RAR29_ENCRYPTED, archive.string()}));
    Progress progress;
    auto tested = maintain::test(archive, "secret", progress);
    ASSERT_TRUE(tested) << tested.error().fmt();
    // Three lines of 21 bytes are 63, while the encrypted data is padded to 64. The count must be
    // the member's real size and not the stored one.
    EXPECT_EQ(tested->bytes, 63u);
    auto wrong = maintain::test(archive, "wrong", progress);
    ASSERT_FALSE(wrong);
    // The script stores no value for checking the password, only the data's CRC-32, so a wrong
    // password has to be recognised from the mismatch and not reported as damage.
    EXPECT_TRUE(wrong.error().is<Error::WrongPassword>()) << wrong.error().fmt();
    ExtractOptions options;
    options.password = "secret";
    auto report = engine::extract(archive, dir / "out", options, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += "stored and encrypted\n";
    // Also shows that the padding byte is not written to the file.
    EXPECT_EQ(th::read_file(dir / "out/secret.txt"), expected);
}

TEST(RarRead, TimesKeepTheirZone) {
    TH_NEED_FIXTURES();
    // RAR 2.9 stores a DOS time, a wall-clock time without a zone; RAR5 a Unix time or none.
    auto old = engine::list_with(th::fixture("rar/rar2-comment.rar"), std::nullopt);
    ASSERT_TRUE(old) << old.error().fmt();
    // Stops here when there is no time, because the value is read two lines below.
    ASSERT_TRUE(old->front().modified);
    EXPECT_TRUE(old->front().modified_is_local);
    EXPECT_EQ(*old->front().modified, 1288744048);  // 2010-11-03 00:27:28, read as UTC
    auto unix_time = engine::list_with(th::fixture("rar/rar5-symlinks.rar"), std::nullopt);
    ASSERT_TRUE(unix_time);
    ASSERT_TRUE(unix_time->front().modified);
    // A Unix time is a fixed moment and needs no zone, so it must not be marked as local.
    EXPECT_FALSE(unix_time->front().modified_is_local);
    auto none = engine::list_with(th::fixture("rar/rar5-solid.rar"), std::nullopt);
    ASSERT_TRUE(none);
    // A time that is not stored has to stay absent and not turn into zero, which would read as
    // 1970.
    EXPECT_FALSE(none->front().modified);
}

}  // namespace
