// Disc images through the engine's entry points: images made by xorriso, genisoimage and mkudffs
// and the shared fixtures list as bsdtar and 7-Zip list them, test with matching counts and
// extract to the bytes that went in; crafted images show the data forms no tool writes and the
// hostile cases.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "data.hpp"
#include "disc_builder.hpp"
#include "harness.hpp"
#include "memory_limit.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/iso_fmt.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/volumes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using th::disc::Bytes;
using th::disc::text;
using th::disc::operator+;

// A tree with text, binary, empty and nested files, a folder eleven levels deep (past what
// Rock Ridge keeps in place), a symbolic link and a hard link.
void make_source(const fs::path& root) {
    th::write_file(root / "readme.txt", th::text(3000, 1));
    th::write_file(root / "data.bin", th::noise(300 * 1024, 2));
    th::write_file(root / "empty.txt", "");
    th::write_file(root / "docs/deep/notes.md", th::text(5000, 3));
    fs::path deep = root;
    for (int i = 1; i <= 11; ++i) deep /= "d" + std::to_string(i);
    th::write_file(deep / "bottom.txt", "at the bottom\n");
    fs::create_symlink("docs/deep/notes.md", root / "link");
    fs::create_hard_link(root / "data.bin", root / "hard");
}

// The source as tolmo extracts it: the link a regular file holding its target.
void make_expected(const fs::path& source, const fs::path& expected) {
    fs::copy(source, expected, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(expected / "link");
    th::write_file(expected / "link", "docs/deep/notes.md");
}

std::set<std::string> clean(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (std::string n : names) {
        if (n.starts_with("./")) n.erase(0, 2);
        while (!n.empty() && n.back() == '/') n.pop_back();
        if (!n.empty() && n != ".") out.insert(n);
    }
    return out;
}

std::set<std::string> names_of(const Listing& rows) {
    std::vector<std::string> names;
    for (const auto& r : rows) names.emplace_back(r.name);
    return clean(names);
}

std::set<std::string> bsdtar_names(const fs::path& image) {
    const th::Output out = th::run({"bsdtar", "-tf", image.string()});
    EXPECT_EQ(out.code, 0) << out.err;
    return clean(th::lines(out.out));
}

// Lists, tests and extracts an image: the names are bsdtar's, the counts the listing's, and the
// extracted tree is `expected`.
void check_image(const fs::path& image, const fs::path& expected, const fs::path& work) {
    SCOPED_TRACE(image.filename().string());
    auto rows = engine::list_with(image, {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    EXPECT_EQ(names_of(*rows), bsdtar_names(image));
    std::uint64_t files = 0, bytes = 0;
    for (const auto& r : *rows)
        if (!r.is_dir) files++, bytes += r.size;
    Progress progress;
    auto tested = maintain::test(image, {}, progress);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(*tested, (Counts{files, bytes}));
    const fs::path dest = work / ("out-" + image.filename().string());
    Progress p2;
    auto report = engine::extract(image, dest, {}, p2);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, files);
    EXPECT_EQ(th::compare_trees(expected, dest), "");
}

// What bsdtar extracts from an image (for hierarchies without links, whose names the tools
// changed).
fs::path bsdtar_tree(const fs::path& image, const fs::path& work) {
    const fs::path out = work / ("bsdtar-" + image.filename().string());
    fs::create_directories(out);
    EXPECT_TRUE(th::peer({"bsdtar", "-xf", image.string(), "-C", out.string()}));
    return out;
}

TEST(DiscPeers, XorrisoAndGenisoimage) {
    th::TempDir dir;
    make_source(dir / "src");
    make_expected(dir / "src", dir / "expected");
    const std::string src = (dir / "src").string();
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        bool rock_ridge;
    };
    const std::vector<Case> cases = {
        {"xorriso-rj.iso", {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J"}, true},
        {"xorriso-r.iso", {"xorriso", "-as", "mkisofs", "-quiet", "-r"}, true},
        {"xorriso-j.iso", {"xorriso", "-as", "mkisofs", "-quiet", "-J"}, true},  // xorriso adds RR
        {"geniso-plain.iso", {"genisoimage", "-quiet"}, false},
        {"geniso-j.iso", {"genisoimage", "-quiet", "-J"}, false},
        {"geniso-r.iso", {"genisoimage", "-quiet", "-R"}, true},
        {"geniso-jr.iso", {"genisoimage", "-quiet", "-J", "-R"}, true},
    };
    for (const Case& c : cases) {
        const fs::path image = dir / c.name;
        std::vector<std::string> argv = c.argv;
        argv.insert(argv.end(), {"-o", image.string(), src});
        ASSERT_TRUE(th::peer(argv)) << c.name;
        check_image(image, c.rock_ridge ? dir / "expected" : bsdtar_tree(image, dir.path()),
                    dir.path());
    }
    // isoinfo agrees on the Rock Ridge names, 7-Zip on the Joliet ones.
    const th::Output info =
        th::run({"isoinfo", "-R", "-f", "-i", (dir / "xorriso-rj.iso").string()});
    ASSERT_EQ(info.code, 0) << info.err;
    std::vector<std::string> listed;
    for (std::string line : th::lines(info.out)) listed.push_back(line.substr(1));
    auto rows = engine::list_with(dir / "xorriso-rj.iso", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(names_of(*rows), clean(listed));
    const th::Output seven = th::run({"7z", "l", "-slt", (dir / "geniso-j.iso").string()});
    std::vector<std::string> seven_names;
    for (const std::string& line : th::lines(seven.out))
        if (line.starts_with("Path = ") && line != "Path = " + (dir / "geniso-j.iso").string())
            seven_names.push_back(line.substr(7));
    rows = engine::list_with(dir / "geniso-j.iso", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(names_of(*rows), clean(seven_names));
}

TEST(DiscPeers, FileOverFourGibibytes) {
    // The second run of this program on zlib's inflate would only repeat xorriso's 4 GiB.
    if (std::getenv("TOLMO_INFLATE")) GTEST_SKIP() << "no Deflate here: run once, on the default";
    // A sparse source of 4 GiB and 1 MiB becomes two extents; the image stays sparse on disk.
    th::TempDir dir;
    fs::create_directories(dir / "src");
    const fs::path huge = dir / "src/huge.bin";
    { std::ofstream(huge) << "head"; }
    fs::resize_file(huge, (std::uint64_t{4} << 30) + (1 << 20));
    const fs::path image = dir / "huge.iso";
    ASSERT_TRUE(th::peer({"bash", "-c",
                          "xorriso -as mkisofs -quiet -iso-level 3 -R -o - \"$1\" | dd bs=4M "
                          "conv=sparse iflag=fullblock status=none of=\"$2\"",
                          "-", (dir / "src").string(), image.string()}));
    auto rows = engine::list_with(image, {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    ASSERT_EQ(rows->size(), 1u);
    // Reading 4 GiB would take most of the test's time: the joined size shows the extents.
    EXPECT_EQ((*rows)[0].size, fs::file_size(huge));
    EXPECT_FALSE((*rows)[0].is_dir);
}

TEST(DiscPeers, UdfBridgeAndMkudffs) {
    th::TempDir dir;
    make_source(dir / "src");
    // genisoimage's UDF side has no links: what 7-Zip extracts from it is the oracle.
    const fs::path bridge = dir / "bridge.iso";
    ASSERT_TRUE(th::peer({"genisoimage", "-quiet", "-udf", "-R", "-J", "-o", bridge.string(),
                          (dir / "src").string()}));
    {
        auto opened = volumes::open(bridge);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(iso_fmt::file_system(*opened));
    }
    const fs::path seven = dir / "seven";
    ASSERT_TRUE(th::peer({"7z", "x", "-bd", "-o" + seven.string(), bridge.string()}));
    fs::remove_all(seven / "[SYS]");
    auto rows = engine::list_with(bridge, {});
    ASSERT_TRUE(rows);
    Progress progress;
    auto report = engine::extract(bridge, dir / "out", {}, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(th::compare_trees(seven, dir / "out"), "");

    // The same disc with its UDF anchor damaged is read through its ISO 9660 side.
    std::string bytes = th::read_file(bridge);
    bytes[256 * 2048 + 4] ^= 0x55;
    th::write_file(dir / "damaged.iso", bytes);
    {
        auto opened = volumes::open(dir / "damaged.iso");
        ASSERT_TRUE(opened);
        EXPECT_FALSE(iso_fmt::file_system(*opened));
    }
    fs::path expected = dir / "expected";
    make_expected(dir / "src", expected);
    check_image(dir / "damaged.iso", expected, dir.path());

    // Empty file systems of every revision mkudffs makes, at both block sizes, hold nothing; a
    // sparable partition is refused.
    for (const std::string bs : {"512", "2048"}) {
        for (const std::string rev : {"1.01", "1.02", "1.50", "2.00", "2.01"}) {
            const fs::path img = dir / ("udf-" + bs + "-" + rev + ".img");
            ASSERT_TRUE(th::peer({"mkudffs", "--media-type=hd", "--blocksize=" + bs,
                                  "--udfrev=" + rev, img.string(), "2000"}));
            auto listed = engine::list_with(img, {});
            ASSERT_TRUE(listed) << img << ": " << listed.error().fmt();
            EXPECT_TRUE(listed->empty());
            Progress p;
            auto tested = maintain::test(img, {}, p);
            ASSERT_TRUE(tested);
            EXPECT_EQ(*tested, Counts{});
        }
    }
    const fs::path sparable = dir / "sparable.img";
    ASSERT_TRUE(th::peer({"mkudffs", "--media-type=dvdrw", sparable.string(), "4000"}));
    auto refused = engine::list_with(sparable, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::Unsupported>());
}

TEST(DiscFixtures, ListTestExtract) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    std::vector<fs::path> good;
    for (const char* name :
         {"iso-joliet-rockridge.iso", "iso-joliet.iso", "iso-rockridge-ce.iso", "iso-plain.iso",
          "iso-root-only.iso", "iso-multi-extent.iso", "iso-deep-directory.iso"})
        good.push_back(th::fixture(std::string("iso/") + name));
    ASSERT_TRUE(th::peer({"bash", "-c", "gunzip -c \"$1\" > \"$2\"", "-",
                          th::fixture("iso/iso-rr-moved.iso.gz").string(),
                          (dir / "rr-moved.iso").string()}));
    good.push_back(dir / "rr-moved.iso");
    for (const fs::path& image : good) {
        // bsdtar's tree with its links turned into files of their target text.
        const fs::path expected = bsdtar_tree(image, dir.path());
        for (auto it = fs::recursive_directory_iterator(expected); it != fs::end(it); ++it) {
            if (!it->is_symlink()) continue;
            const std::string target = fs::read_symlink(it->path()).string();
            fs::remove(it->path());
            th::write_file(it->path(), target);
        }
        check_image(image, expected, dir.path());
    }
    // The UDF fixtures against 7-Zip's extraction.
    for (const char* name : {"udf/udf-bridge.iso", "udf/udf-102.iso"}) {
        const fs::path image = th::fixture(name);
        const fs::path seven = dir / ("7z-" + image.filename().string());
        ASSERT_TRUE(th::peer({"7z", "x", "-bd", "-o" + seven.string(), image.string()}));
        Progress progress;
        const fs::path out = dir / ("out-" + image.filename().string());
        auto report = engine::extract(image, out, {}, progress);
        ASSERT_TRUE(report) << name << ": " << report.error().fmt();
        EXPECT_EQ(th::compare_trees(seven, out), "") << name;
    }
    // The damaged ones fail or list nothing, within bounds.
    for (const char* name : {"iso/iso-bad-dir.iso", "iso/iso-malformed.iso"}) {
        const fs::path image = th::fixture(name);
        const int code = th::under_memory_limit(256 << 20, [&] {
            auto rows = engine::list_with(image, {});
            Progress p;
            auto tested = maintain::test(image, {}, p);
            return (rows && rows->empty()) || (!rows && !tested) ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << name;
    }
}

// A Rock Ridge root at block 20 holding `records` after "." and "..".
th::disc::Blocks iso_with(const std::vector<Bytes>& records) {
    using namespace th::disc::iso;
    std::vector<Bytes> all{record(20, 0, DIR, {0}, sp()), record(20, 0, DIR, {1})};
    all.insert(all.end(), records.begin(), records.end());
    const Bytes dir = directory(all);
    th::disc::Blocks b = image(static_cast<std::uint32_t>(dir.size()));
    b.put(20, dir);
    return b;
}

TEST(DiscCrafted, IsoTruncatedAndHostile) {
    using namespace th::disc::iso;
    th::TempDir dir;
    // A file whose extent runs past the end: listing succeeds, test and extraction name it and
    // leave no partial file.
    th::disc::Blocks b = iso_with({record(21, 600'000, 0, text("CUT;1"), nm("cut.bin")),
                                   record(0, 0, 0, text("L;1"), nm("l") + sl({{0, "../../etc"}}))});
    b.put(21, Bytes(4096, 'x'));
    b.write(dir / "cut.iso");
    auto rows = engine::list_with(dir / "cut.iso", {});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].method, "Symlink");
    Progress p;
    auto tested = maintain::test(dir / "cut.iso", {}, p);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().fmt(),
              "The image is truncated: the data for cut.bin runs past the end of the file");
    Progress p2;
    auto report = engine::extract(dir / "cut.iso", dir / "out", {}, p2);
    ASSERT_FALSE(report);
    EXPECT_FALSE(fs::exists(dir / "out/cut.bin"));
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // The link alone extracts as a regular file holding its target.
    ExtractOptions only_link;
    only_link.selection = std::vector<std::string>{"l"};
    Progress p3;
    report = engine::extract(dir / "cut.iso", dir / "out", only_link, p3);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out/l")));
    EXPECT_EQ(th::read_file(dir / "out/l"), "../../etc");

    // Names that climb out are refused, names with "/" stay inside.
    b = iso_with({record(21, 5, 0, text("A;1"), nm("x/y")),
                  record(22, 5, 0, text("B;1"), nm("", 4)),
                  record(22, 0, DIR, text("C"), nm("", 4))});
    b.put(21, text("inner"));
    b.put(22, text("outer"));
    b.write(dir / "names.iso");
    const fs::path dest = dir / "sub/dest";
    Progress p4;
    report = engine::extract(dir / "names.iso", dest, {}, p4);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<Error::UnsafePath>()) << report.error().fmt();
    EXPECT_EQ(th::read_file(dest / "x/y"), "inner") << report.error().fmt();
    EXPECT_FALSE(fs::exists(dir / "sub/B"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);

    // A continuation chain that loops and overlapping directories end within time and memory.
    std::vector<Bytes> many;
    for (std::uint32_t i = 0; i < 600; ++i)
        many.push_back(
            record(23 + i, 4 << 20, DIR, text("D" + std::to_string(i)), nm("d") + ce(22, 0, 64)));
    b = iso_with(many);
    b.put(22, nm("x") + ce(22, 0, 64));
    b.reserve(23 + 600 + 2048);
    b.write(dir / "hostile.iso");
    const int code = th::under_memory_limit(512 << 20, [&] {
        auto listed = engine::list_with(dir / "hostile.iso", {});
        return !listed && listed.error().fmt().starts_with("Reading the directories passed") ? 0
                                                                                             : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(DiscCrafted, UdfDataForms) {
    th::TempDir dir;
    th::disc::udf::Image img;
    using th::disc::udf::short_ad;
    const Bytes first = th::noise<Bytes>(4096, 5), last = th::noise<Bytes>(1000, 6);
    img.data(20, first);
    img.data(30, last);
    // Recorded, unrecorded (1 MiB), recorded: the zeros in their place.
    img.file_entry(5, 5, 2048 + (1 << 20) + 1000, 0,
                   short_ad(2048, 20) + short_ad(1 << 20, 0, 1) + short_ad(1000, 30));
    img.file_entry(6, 5, 100, 3, Bytes(100, 'e'));
    img.file_entry(7, 5, 4095, 0, short_ad(4000, 20));  // 95 zero bytes follow the data
    const Bytes link = Bytes{1, 0, 0, 0} + Bytes{5, 4, 0, 0, 8, 'e', 't', 'c'};
    img.file_entry(8, 12, link.size(), 3, link);
    img.directory(img.root,
                  {img.fid("holes.bin", 5), img.fid("embedded.txt", 6), img.fid("padded.bin", 7),
                   img.fid("link", 8), img.fid("again.txt", 6)});
    img.blocks.write(dir / "forms.udf");

    auto rows = engine::list_with(dir / "forms.udf", {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ((*rows)[3].method, "Symlink");
    EXPECT_EQ((*rows)[3].size, 4u);
    Progress p;
    auto tested = maintain::test(dir / "forms.udf", {}, p);
    ASSERT_TRUE(tested) << tested.error().fmt();
    const std::uint64_t holes = 2048 + (1 << 20) + 1000;
    EXPECT_EQ(*tested, (Counts{5, holes + 100 + 4095 + 4 + 100}));
    Progress p2;
    auto report = engine::extract(dir / "forms.udf", dir / "out", {}, p2);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 5u);
    std::string expect(first.begin(), first.begin() + 2048);
    expect += std::string(1 << 20, '\0') + std::string(last.begin(), last.end());
    EXPECT_EQ(th::read_file(dir / "out/holes.bin"), expect);
    EXPECT_EQ(th::read_file(dir / "out/embedded.txt"), std::string(100, 'e'));
    EXPECT_EQ(th::read_file(dir / "out/again.txt"), std::string(100, 'e'));
    EXPECT_EQ(th::read_file(dir / "out/padded.bin"),
              std::string(first.begin(), first.begin() + 4000) + std::string(95, '\0'));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out/link")));
    EXPECT_EQ(th::read_file(dir / "out/link"), "/etc");

    // Cut inside a recorded extent: listing succeeds, test and extraction name the member.
    th::disc::udf::Image cut;
    cut.file_entry(5, 5, 8192, 0, short_ad(8192, 62));  // ends 4 KiB past the image
    cut.directory(cut.root, {cut.fid("cut.bin", 5)});
    cut.blocks.write(dir / "cut.udf");
    ASSERT_TRUE(engine::list_with(dir / "cut.udf", {}));
    Progress p3;
    tested = maintain::test(dir / "cut.udf", {}, p3);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().fmt(),
              "The image is truncated: the data for cut.bin runs past the end of the file");
    Progress p4;
    report = engine::extract(dir / "cut.udf", dir / "cut", {}, p4);
    ASSERT_FALSE(report);
    EXPECT_FALSE(fs::exists(dir / "cut/cut.bin"));

    // Hostile UDF names: ".." is refused, nothing lands outside.
    th::disc::udf::Image names;
    names.file_entry(5, 5, 100, 3, Bytes(100, 'h'));
    names.directory(names.root, {names.fid("..", 5)});
    names.blocks.write(dir / "names.udf");
    Progress p5;
    report = engine::extract(dir / "names.udf", dir / "n/dest", {}, p5);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<Error::UnsafePath>());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "n"), fs::directory_iterator()), 1);
}

TEST(DiscCrafted, StopDuringTheWalk) {
    // A stop answered at the first directory ends the test and the extraction before any data.
    th::TempDir dir;
    th::disc::Blocks b = iso_with({th::disc::iso::record(21, 5, 0, text("A;1"))});
    b.put(21, text("hello"));
    b.write(dir / "a.iso");
    th::disc::udf::Image udf;
    udf.file_entry(5, 5, 5, 3, text("hello"));
    udf.directory(udf.root, {udf.fid("a", 5)});
    udf.blocks.write(dir / "a.udf");
    for (const char* name : {"a.iso", "a.udf"}) {
        std::vector<std::string> stages;
        Progress stop([&](const ProgressEvent& e) {
            stages.emplace_back(e.stage);
            return false;
        });
        auto tested = maintain::test(dir / name, {}, stop);
        ASSERT_FALSE(tested) << name;
        EXPECT_TRUE(tested.error().is<Error::Cancelled>());
        EXPECT_EQ(stages, std::vector<std::string>{"正在测试"});
        auto report = engine::extract(dir / name, dir / "out", {}, stop);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is<Error::Cancelled>());
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}

TEST(DiscCrafted, NoVolumeIsNotTruncation) {
    th::TempDir dir;
    th::disc::Blocks b = iso_with({});
    b.bytes()[16 * 2048] = 255;
    b.write(dir / "none.iso");
    auto rows = engine::list_with(dir / "none.iso", {});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().fmt(),
              "The image holds no ISO 9660 volume: its descriptor set has neither a primary nor a "
              "Joliet descriptor");
    Bytes cut = b.bytes();
    cut.resize(32774);
    th::write_file(dir / "cut.iso", std::string(cut.begin(), cut.end()));
    rows = engine::list_with(dir / "cut.iso", {});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().fmt(),
              "The image is truncated: the volume descriptor at sector 16 is cut short");
}

}  // namespace
