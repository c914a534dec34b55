// Cabinets through the engine's entry points, against cabextract and 7-Zip: cabinets made by
// gcab and the collected ones list, test and extract as the peers do; chained sets, Quantum
// folders and unsafe names are refused before anything is written.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "cabinets.hpp"
#include "data.hpp"
#include "harness.hpp"
#include "memory_limit.hpp"
#include "quorvel/cab_fmt.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/zip_fmt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

using Rows = std::vector<std::pair<std::string, std::uint64_t>>;  // name, size

// The rows of `cabextract -l`, names with '/' for the folders.
Rows cabextract_rows(const fs::path& cab) {
    const th::Output o = th::run({"cabextract", "-l", cab.string()});
    EXPECT_EQ(o.code, 0) << o.err;
    Rows rows;
    bool body = false;
    // The table starts after the ruled line and ends at the first blank one; what stands before
    // and after it is not rows.
    for (const std::string& line : th::lines(o.out)) {
        if (line.starts_with("-----------+")) {
            body = true;
        } else if (body && line.empty()) {
            break;
        } else if (body) {
            // The columns are size, date and name. Only the first two separators are looked for,
            // so a name that holds " | " itself stays whole. The leading blanks of the size are
            // skipped by stoull.
            const std::size_t bar = line.find(" | "), name = line.find(" | ", bar + 3);
            rows.emplace_back(line.substr(name + 3), std::stoull(line.substr(0, bar)));
        }
    }
    return rows;
}

// The rows of `7z l -slt`.
Rows sevenzip_rows(const fs::path& cab) {
    const th::Output o = th::run({"7z", "l", "-slt", cab.string()});
    EXPECT_EQ(o.code, 0) << o.err;
    Rows rows;
    bool body = false;
    // The lines before the dashes describe the archive itself and have a "Path = " of their own,
    // which must not become a row.
    for (const std::string& line : th::lines(o.out)) {
        if (line.starts_with("----------")) body = true;
        if (!body) continue;
        // The path opens a member's block and its size follows, so the row is added with 0 and
        // filled in by the next test. "Packed Size = " does not match, as only the start of the
        // line is compared.
        if (line.starts_with("Path = ")) rows.emplace_back(line.substr(7), 0);
        if (line.starts_with("Size = ")) rows.back().second = std::stoull(line.substr(7));
    }
    return rows;
}

Rows our_rows(const fs::path& cab) {
    auto listing = engine::list_with(cab, {});
    EXPECT_TRUE(listing) << listing.error().fmt();
    Rows rows;
    // EXPECT_TRUE does not leave the function, so a failed listing must be kept from being read;
    // the caller then gets no rows and its comparison fails as well.
    if (listing)
        for (const ArchiveEntry& e : *listing) rows.emplace_back(std::string(e.name), e.size);
    return rows;
}

// Takes a copy, so the caller's rows keep their own order for comparisons where order matters.
Rows sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Runs without a callback, so nothing can stop the test and only its counts or its error matter.
Result<Counts> test_cab(const fs::path& cab) {
    Progress progress;
    return maintain::test(cab, {}, progress);
}

// The callback may stop the extraction by returning false; without one it runs to the end.
Result<Report> extract_cab(const fs::path& cab, const fs::path& dest, ExtractOptions options = {},
                           Progress::Callback callback = {}) {
    Progress progress(std::move(callback));
    return engine::extract(cab, dest, options, progress);
}

// Lists, tests and extracts a cabinet that the peers read: the rows are theirs, the counts
// cover every member, and the extracted tree is cabextract's.
void agree_with_peers(const fs::path& cab, const fs::path& work) {
    SCOPED_TRACE(cab.filename().string());
    const Rows ours = our_rows(cab);
    // Against cabextract the order must match too; 7-Zip is compared after sorting, so only names
    // and sizes count there.
    EXPECT_EQ(ours, cabextract_rows(cab));
    EXPECT_EQ(sorted(ours), sorted(sevenzip_rows(cab)));
    std::uint64_t bytes = 0;
    for (const auto& r : ours) bytes += r.second;
    auto tested = test_cab(cab);
    // A failed ASSERT leaves only this helper, so a caller's loop still goes on to its next
    // cabinet.
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(*tested, (Counts{ours.size(), bytes}));

    // Both folders are named after the cabinet, which lets several cabinets share one work folder.
    // The ".ours" tree stays behind for the caller to look at.
    const fs::path expected = work / (cab.filename().string() + ".peer");
    const fs::path actual = work / (cab.filename().string() + ".ours");
    ASSERT_TRUE(th::peer({"cabextract", "-q", "-d", expected.string(), cab.string()}));
    auto report = extract_cab(cab, actual);
    ASSERT_TRUE(report) << report->files << report.error().fmt();
    EXPECT_EQ(report->files, ours.size());
    EXPECT_EQ(report->bytes, bytes);
    // An empty text means that the trees do not differ; otherwise it is printed as the failure.
    EXPECT_EQ(th::compare_trees(expected, actual), "");
}

TEST(CabPeers, CollectedCabinetsReadAsCabextractAnd7ZipReadThem) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    for (const char* name : {"cab-stored-dirs.cab", "cab-mszip-dirs.cab", "cab-lzx18-dirs.cab",
                             "cab-mszip-lzx-2folders.cab", "cab-lzx-e8.cab", "cab-lzx-16bit.cab",
                             "cab-lzx18-4files.cab", "cab-lzx21-bigfile.cab", "cab-reserve-hfd.cab",
                             "cab-name-255.cab", "cab-utf8-names.cab"})
        agree_with_peers(th::fixture(std::string("cab/") + name), dir.path());
}

TEST(CabPeers, GcabCabinetsStoredAndMszip) {
    th::TempDir dir;
    const fs::path in = dir / "in";
    // Sizes run from 100 to 11643 bytes over seven folders, so many small members share the
    // compressed data.
    for (int i = 0; i < 120; ++i)
        th::write_file(in / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"),
                       th::text(100 + 97 * i, i));
    th::write_file(in / "big.txt", th::text(1500 * 1024, 1));  // many pieces of the library
    th::write_file(in / "noise.bin", th::noise(300 * 1024, 2));
    th::write_file(in / "empty", "");
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(in))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), in).string());
    // A directory is walked in no fixed order; sorting gives gcab the same member order on every
    // run.
    std::sort(names.begin(), names.end());
    // The second value is both the method name that the listing must show and the name of the
    // cabinet file.
    for (const auto& [flag, method] : {std::pair{"-c", "Stored"}, {"-cz", "MSZIP"}}) {
        const fs::path cab = dir / (std::string(method) + ".cab");
        std::vector<std::string> argv = {"gcab", flag, cab.string()};
        argv.insert(argv.end(), names.begin(), names.end());
        // Run inside the input folder, because the names are relative to it and are stored that
        // way.
        ASSERT_TRUE(th::peer(argv, in));
        auto listing = engine::list_with(cab, {});
        ASSERT_TRUE(listing);
        for (const ArchiveEntry& e : *listing) {
            EXPECT_EQ(e.method, method);
            // A cabinet compresses whole folders, not single members, so there is no packed size
            // per member and the plain size stands in, for MSZIP as well.
            EXPECT_EQ(e.packed, e.size);
            // Cabinets store DOS times without a time zone, so the entry has to be marked as local
            // time.
            EXPECT_TRUE(e.modified_is_local && e.modified);
            // The format has checksums for its data blocks but no CRC-32 for a member, so none may
            // be listed.
            EXPECT_FALSE(e.crc32 || e.is_dir || e.encrypted);
        }
        agree_with_peers(cab, dir.path());
        // Compares with the files that went in, not only with what cabextract made of them. It
        // needs the tree that agree_with_peers() has just extracted.
        EXPECT_EQ(th::compare_trees(in, dir / (cab.filename().string() + ".ours")), "");
    }
}

// One cabinet with a folder of each method shows that the refusal depends on the members taken:
// listing works, testing or extracting everything fails, and leaving the Quantum member out
// succeeds.
TEST(CabRead, MethodsOfEveryFolderAndTheQuantumRule) {
    TH_NEED_FIXTURES();
    const fs::path cab = th::fixture("cab/cab-mszip-lzx-quantum.cab");
    auto listing = engine::list_with(cab, {});
    ASSERT_TRUE(listing) << listing.error().fmt();
    std::vector<std::string> methods;
    for (const ArchiveEntry& e : *listing) methods.emplace_back(e.method.value_or(""));
    // The method belongs to the folder that a member lies in, and the number after it is the
    // folder's own setting.
    EXPECT_EQ(methods, (std::vector<std::string>{"MSZIP", "LZX:18", "Quantum 2"}));

    const std::string refusal =
        "Unsupported format or feature: This cabinet is Quantum-compressed, which this program "
        "cannot decode; use Windows' expand.exe or 7-Zip.";
    auto tested = test_cab(cab);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().fmt(), refusal);

    th::TempDir dir;
    auto all = extract_cab(cab, dir / "all");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().fmt(), refusal);
    // is_empty() throws for a missing path, so this also requires that the destination was created
    // before the refusal.
    EXPECT_TRUE(fs::is_empty(dir / "all"));

    ExtractOptions others;
    others.selection = {"mszip.txt", "lzx.txt"};
    auto opened = formats::open(cab);
    ASSERT_TRUE(opened);
    // Asks the check directly with both selections, apart from the extraction that depends on it
    // further down.
    EXPECT_TRUE(cab_fmt::check_extractable(*opened, others));
    ExtractOptions quantum;
    quantum.selection = {"qtm.txt"};
    EXPECT_FALSE(cab_fmt::check_extractable(*opened, quantum));

    ASSERT_TRUE(th::peer({"cabextract", "-q", "-d", (dir / "peer").string(), cab.string()}));
    // cabextract can decode Quantum and writes all three files; this one has to go before the
    // trees can be equal.
    fs::remove(dir / "peer" / "qtm.txt");
    auto some = extract_cab(cab, dir / "some", others);
    ASSERT_TRUE(some) << some.error().fmt();
    EXPECT_EQ(some->files, 2u);
    EXPECT_EQ(th::compare_trees(dir / "peer", dir / "some"), "");

    // A cabinet of Quantum alone is refused before a byte of it is decoded.
    auto alone = test_cab(th::fixture("cab/cab-quantum-maxblock.cab"));
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().fmt(), refusal);
}

// Listing needs only the headers and works for a first, middle or last volume. The check, the test
// and the extraction must all give the same refusal, so a caller sees one message whichever it
// runs.
TEST(CabRead, ChainedCabinetsListButAreNotDecoded) {
    TH_NEED_FIXTURES();
    const std::string refusal =
        "Unsupported format or feature: This is one volume of a chained cabinet (data1.cab, "
        "data2.cab, …); only single cabinets are supported. Use Windows' expand.exe or 7-Zip for "
        "the whole set.";
    th::TempDir dir;
    for (const char* name : {"cabd_multi_basic_pt1.cab", "cabd_multi_basic_pt3.cab",
                             "cabd_multi_basic_pt5.cab", "test_read_format_cab_multi.p1.cab"}) {
        SCOPED_TRACE(name);
        const fs::path cab = th::fixture(std::string("cab/") + name);
        EXPECT_TRUE(engine::list_with(cab, {}));
        // The check takes a path and no selection here, so the answer comes without a destination.
        auto checked = engine::check_extractable(cab, {});
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().fmt(), refusal);
        auto tested = test_cab(cab);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().fmt(), refusal);
        auto extracted = extract_cab(cab, dir / name);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().fmt(), refusal);
        EXPECT_TRUE(fs::is_empty(dir / name));
    }
    // The rows of a single volume are also those that cabextract shows for that volume alone.
    EXPECT_EQ(our_rows(th::fixture("cab/cabd_multi_basic_pt1.cab")),
              cabextract_rows(th::fixture("cab/cabd_multi_basic_pt1.cab")));
}

TEST(CabRead, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    const fs::path cab = th::fixture("cab/cab-path-traversal.cab");
    // Unsafe names do not stop the listing; all 29 members are shown and only extraction refuses
    // them.
    EXPECT_EQ(our_rows(cab).size(), 29u);
    auto extracted = extract_cab(cab, dir / "out");
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(extracted.error().is<Error::UnsafePath>()) << extracted.error().fmt();
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // A safe member before an unsafe one is not written either.
    const fs::path crafted = dir / "late.cab";
    // The backslash separates folders in a cabinet, so the second name climbs out of the
    // destination just as "../up.txt" would.
    th::write_file(crafted, th::cabinet({{"ok.txt", "fine"}, {"..\\up.txt", "escape"}}));
    auto late = extract_cab(crafted, dir / "late");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is<Error::UnsafePath>());
    EXPECT_TRUE(fs::is_empty(dir / "late"));
    // The place where the second member would land if its name were followed out of "late".
    EXPECT_FALSE(fs::exists(dir / "up.txt"));
    ExtractOptions safe;
    // Only the members taken are judged, so the safe one can still be had from the same cabinet.
    safe.selection = {"ok.txt"};
    EXPECT_TRUE(extract_cab(crafted, dir / "late", safe));
    EXPECT_EQ(th::read_file(dir / "late/ok.txt"), "fine");
}

TEST(CabRead, DamagedCabinetsFailWithinAMemoryLimit) {
    TH_NEED_FIXTURES();
    // Only the number comes back from the limited run, so each check returns its own one and a
    // failure tells which step broke. 0 means that all of them passed.
    const int rc = th::under_memory_limit(512u << 20, [] {
        th::TempDir dir;
        auto source = io::FileSource::open(th::fixture("cab/cab-bad-signature.cab"));
        if (!source) return 10;
        auto bad = cab_fmt::open(**source);
        // The tests are joined by || so that error() is read only after the call is known to have
        // failed.
        if (bad || bad.error().fmt() != "File error: not a cabinet") return 11;
        auto shorter = engine::list_with(th::fixture("cab/cab-short-header.cab"), {});
        if (shorter || !shorter.error().is<Error::Io>()) return 12;
        const fs::path lzx = th::fixture("cab/cab-lzx-bad-data.cab");
        if (auto t = test_cab(lzx); t || !t.error().is<Error::Io>()) return 13;
        // Data found to be damaged while decoding must not leave a partial file either.
        if (auto x = extract_cab(lzx, dir / "x"); x || !fs::is_empty(dir / "x")) return 14;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(CabRead, NamesAreUtf8WithReplacementsAndBackslashesAsFolders) {
    TH_NEED_FIXTURES();
    // EF BF BD is the replacement character U+FFFD in UTF-8. Each of the 32 bytes that are not
    // valid becomes one of these, so the name is 96 bytes long.
    const std::string replaced = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "\xEF\xBF\xBD";
        return s;
    }();
    // Three different names become equal once replaced; they must still be listed as three
    // members.
    EXPECT_EQ(our_rows(th::fixture("cab/cab-latin1-names.cab")),
              (Rows{{replaced, 0}, {replaced, 0}, {replaced, 0}}));
    // Code-page names are not UTF-8 either; their data are cabextract's all the same.
    th::TempDir dir;
    const fs::path cp932 = th::fixture("cab/cab-cp932-names.cab");
    auto report = extract_cab(cp932, dir / "out");
    ASSERT_TRUE(report) << report.error().fmt();
    // The contents are joined in listing order and compared with what "cabextract -p" prints, so
    // the two programs need not agree on how the names are spelled.
    std::string ours;
    auto listing = engine::list_with(cp932, {});
    ASSERT_TRUE(listing);
    for (const ArchiveEntry& e : *listing) {
        // Backslashes must already be folder separators here, as the name is used as a path on the
        // next line.
        EXPECT_TRUE(e.name.find('\\') == std::string_view::npos) << e.name;
        ours += th::read_file(dir / "out" / std::string(e.name));
    }
    EXPECT_EQ(ours, th::run({"cabextract", "-q", "-p", cp932.string()}).out);
}

// Equal names: the library knows them by their placeholders, each is read on its own, and the
// overwrite mode decides which one stays.
TEST(CabCrafted, EqualNamesAreMembersOfTheirOwn) {
    th::TempDir dir;
    const fs::path cab = dir / "equal.cab";
    th::CabOptions two;
    two.folders = 2;
    // The last number puts the second "a.inf" in folder 1, so the equal names also come from
    // different compressed data.
    th::write_file(cab,
                   th::cabinet({{"a.inf", "one"}, {"b.text", "bee"}, {"a.inf", "two", 1}}, two));
    auto source = io::FileSource::open(cab);
    ASSERT_TRUE(source);
    auto opened = cab_fmt::open(**source);
    ASSERT_TRUE(opened) << opened.error().fmt();
    const auto members = cab_fmt::members(*opened);
    ASSERT_EQ(members.size(), 3u);
    // A key is as long as the name it stands for and is numbered among names of that length.
    // "b.text" has six characters and takes no number from the five-character ones, so the third
    // member gets 00001, not 00002.
    EXPECT_EQ(members[0].key, "00000");
    EXPECT_EQ(members[2].key, "00001");
    EXPECT_EQ(members[2].name, "a.inf");
    EXPECT_EQ(members[0].modified, zip_fmt::dos_time_utc(th::CAB_DATE, th::CAB_TIME));

    // All three members are tested, 3 bytes each, equal names included.
    EXPECT_EQ(test_cab(cab).value(), (Counts{3, 9}));
    ExtractOptions keep;
    auto kept = extract_cab(cab, dir / "out", keep);
    ASSERT_TRUE(kept);
    // The second "a.inf" finds the first already written and is kept out, so two files are counted
    // and "one" stays.
    EXPECT_EQ(kept->files, 2u);
    EXPECT_EQ(th::read_file(dir / "out/a.inf"), "one");
    ExtractOptions replace;
    replace.overwrite_mode = 1;
    ASSERT_TRUE(extract_cab(cab, dir / "out", replace));
    // With replacing on, members are written in their order and the later one wins.
    EXPECT_EQ(th::read_file(dir / "out/a.inf"), "two");
}

TEST(CabCrafted, EqualNamesReadWhereTheLayoutDidNotLookAreRefused) {
    // The header's file offset one byte early: the layout finds two empty names there, while
    // the library reads the table where the folders end and meets "abb" twice, so the second
    // member would be read as the first.
    std::string bytes = th::cabinet({{"abb", "x"}, {"abb", "xx"}});
    // Byte 16 is the low byte of the offset of the file table. The header takes 36 bytes and the
    // one folder record 8, so the table starts at 44 and the offset now says 43.
    bytes[16] = static_cast<char>(36 + 8 - 1);
    th::TempDir dir;
    const fs::path cab = dir / "shifted.cab";
    th::write_file(cab, bytes);
    auto listing = engine::list_with(cab, {});
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().is<Error::Io>());
    EXPECT_EQ(listing.error().fmt(), "File error: the cabinet's structure is damaged");
    EXPECT_FALSE(test_cab(cab));
    // Replacing is on so that a second "abb" would not be held back merely because the first
    // exists.
    ExtractOptions replace;
    replace.overwrite_mode = 1;
    EXPECT_FALSE(extract_cab(cab, dir / "out", replace));
    EXPECT_FALSE(fs::exists(dir / "out/abb"));
}

// A placeholder must have the length of the name it replaces, so short names allow few of them.
// One character tells 62 members apart, and an empty name only one.
TEST(CabCrafted, ShortNamesRunOutOfPlaceholders) {
    th::TempDir dir;
    const std::string refusal =
        "The cabinet has too many short names of the same length to tell its members apart; "
        "refused";
    const auto files = [](std::size_t n, const std::string& name) {
        // The contents do not matter here, only how many members share a name length.
        return std::vector<th::CabFile>(n, th::CabFile{name, "x"});
    };
    const struct {
        std::vector<th::CabFile> files;
        bool opens;
    } cases[] = {
        {files(62, "a"), true},
        {files(63, "a"), false},
        {files(2, ""), false},
    };
    for (const auto& c : cases) {
        const fs::path cab = dir / "short.cab";
        th::write_file(cab, th::cabinet(c.files));
        auto listing = engine::list_with(cab, {});
        if (c.opens) {
            ASSERT_TRUE(listing) << listing.error().fmt();
            EXPECT_EQ(listing->size(), c.files.size());
        } else {
            ASSERT_FALSE(listing);
            EXPECT_EQ(listing.error().fmt(), refusal);
        }
    }
    EXPECT_EQ(cab_fmt::placeholder(10, 3), "00A");
    // Numbers are written in base 62 with leading zeros: 10 is the first letter after the digits,
    // and 62 is 1 * 62 + 0.
    EXPECT_EQ(cab_fmt::placeholder(62, 3), "010");
    // Two characters hold 62 * 62 = 3844 values, 0 to 3843, so this is the first that does not
    // fit.
    EXPECT_EQ(cab_fmt::placeholder(3844, 2), std::nullopt);
    // A width of 0 has room for the number 0 alone, which is why two empty names are refused
    // above.
    EXPECT_EQ(cab_fmt::placeholder(0, 0), "");
}

TEST(CabCrafted, ProgressTicksAndStops) {
    th::TempDir dir;
    const fs::path cab = dir / "p.cab";
    th::write_file(cab, th::cabinet({{"small", "abc"}, {"big", th::noise(900 * 1024, 4)}}));

    std::vector<std::string> stages;
    Progress progress([&](const ProgressEvent& e) {
        stages.emplace_back(e.stage);
        return true;
    });
    ASSERT_TRUE(maintain::test(cab, {}, progress));
    // One TESTED event per member; other stages may be reported in between and are not counted.
    EXPECT_EQ(std::count(stages.begin(), stages.end(), stage::TESTED), 2);

    ExtractOptions none;
    // A selection that matches nothing is a success with no files, and it still reports a single
    // closing event.
    none.selection = std::vector<std::string>{"missing"};
    // Both callbacks write to the same list, so the events of the test run have to go first.
    stages.clear();
    auto nothing = extract_cab(cab, dir / "none", none, [&](const ProgressEvent& e) {
        stages.emplace_back(e.stage);
        return true;
    });
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->files, 0u);
    EXPECT_EQ(stages, std::vector<std::string>{std::string(stage::EXTRACTED)});

    // A stop in the middle of the large member leaves nothing of it behind.
    auto stopped = extract_cab(cab, dir / "stop", {}, [](const ProgressEvent& e) {
        // Lets "small" finish and stops at the first report that some of "big" has been done, so
        // the stop falls inside a member.
        return !(e.name == "big" && e.entry_done > 0);
    });
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is<Error::Cancelled>());
    EXPECT_EQ(th::read_file(dir / "stop/small"), "abc");
    // Exactly one entry may be left, which rules out a partial "big" as well as a temporary file
    // under another name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "stop"), fs::directory_iterator()), 1);
}

TEST(CabCrafted, TextsInChinese) {
    const std::uint8_t saved = i18n::LANG.load();
    i18n::LANG.store(1);
    th::TempDir dir;
    const fs::path stored = dir / "stored.cab";
    th::write_file(stored, th::cabinet({{"a.txt", "abc"}}));
    // The method name is worded while the listing is made, so this has to run while the language
    // is set.
    auto listing = engine::list_with(stored, {});
    const fs::path chained = dir / "data1.cab";
    th::CabOptions next;
    // Naming a following cabinet is enough to make this one part of a chain.
    next.next = "data2.cab";
    th::write_file(chained, th::cabinet({{"a.txt", "abc"}}, next));
    auto tested = test_cab(chained);
    // Restored before the first ASSERT, which could return and leave the other tests in Chinese.
    i18n::LANG.store(saved);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->at(0).method, "存储");
    ASSERT_FALSE(tested);
    // The argument asks for the Chinese text itself, as the global language is already back to its
    // old value.
    EXPECT_NE(tested.error().fmt_in(false).find("这是多卷 CAB 的一卷 (data1.cab、data2.cab "
                                                "这种)，本程序只支持单卷 CAB；请用 Windows 的 "
                                                "expand.exe 或 7-Zip 解开整套。"),
              std::string::npos)
        << tested.error().fmt_in(false);
}

// A cabinet cut into numbered volumes reads as the one file they make.
TEST(CabCrafted, NumberedVolumesReadAsOneCabinet) {
    th::TempDir dir;
    const std::string whole = th::cabinet({{"one.txt", th::text(50000, 5)}, {"two.txt", "2"}});
    // The header and folder record take 44 bytes and the fixed part of the first file record 16,
    // so its name starts at 60 and the cut leaves "one" in the first volume and ".txt" in the
    // second.
    th::write_file(dir / "v.cab.001", whole.substr(0, 63));  // the cut falls inside a name
    th::write_file(dir / "v.cab.002", whole.substr(63));
    // Only the first volume is named; the second has to be found beside it.
    EXPECT_EQ(our_rows(dir / "v.cab.001"), (Rows{{"one.txt", 50000}, {"two.txt", 1}}));
    auto report = extract_cab(dir / "v.cab.001", dir / "out");
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(th::read_file(dir / "out/one.txt"), th::text(50000, 5));
    EXPECT_EQ(th::read_file(dir / "out/two.txt"), "2");
}

}  // namespace
