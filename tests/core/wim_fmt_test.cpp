// WIM images through the engine's entry points: images wimlib-imagex makes list as it and 7-Zip
// list them, test and extract to the bytes that went in; reparse points are skipped, refused
// images say why, damage is named and leaves nothing behind.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"
#include "io/endian.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/maintain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

struct English {
    std::uint8_t saved = i18n::LANG.load();
    English() { i18n::LANG.store(2); }
    ~English() { i18n::LANG.store(saved); }
};

const std::string REPARSE_REASON =
    "a reparse point (symbolic link or junction) in a WIM is not extracted: its data is reparse "
    "information for the filesystem, not file content";

void need_wimlib() {
    ASSERT_TRUE(th::have("wimlib-imagex")) << "wimlib-imagex (package wimtools) is needed";
}

// Text, noise, an empty file, a hard link pair over one 1 MB stream, a symbolic link, folders.
void make_tree(const fs::path& src) {
    th::write_file(src / "readme.txt", th::text(3000, 1));
    th::write_file(src / "data.bin", th::noise(200'000, 2));
    th::write_file(src / "empty", "");
    th::write_file(src / "docs/deep/notes.md", th::text(70'001, 3));
    th::write_file(src / "big.txt", th::text(1 << 20, 4));
    fs::create_hard_link(src / "big.txt", src / "docs/big-again.txt");
    fs::create_directories(src / "void");
    fs::create_symlink("readme.txt", src / "link");
}

fs::path capture(const fs::path& src, const fs::path& image, std::vector<std::string> options) {
    std::vector<std::string> argv = {"wimlib-imagex", "capture", src.string(), image.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_TRUE(th::peer(argv));
    return image;
}

// wimlib-imagex dir's paths, without the root and its leading slashes.
std::set<std::string> wimlib_paths(const fs::path& image, const std::string& index = "1") {
    auto out = th::run({"wimlib-imagex", "dir", image.string(), index});
    EXPECT_EQ(out.code, 0) << out.err;
    std::set<std::string> paths;
    for (const std::string& line : th::lines(out.out))
        if (line.size() > 1) paths.insert(line.substr(1));
    return paths;
}

// 7-Zip's sizes of the files that are no links.
std::map<std::string, std::uint64_t> sevenzip_sizes(const fs::path& image) {
    auto out = th::run({"7zz", "l", "-ba", "-slt", image.string()});
    EXPECT_EQ(out.code, 0) << out.err;
    std::map<std::string, std::uint64_t> sizes;
    std::string path;
    bool folder = false;
    for (const std::string& line : th::lines(out.out)) {
        if (line.starts_with("Path = ")) path = line.substr(7);
        if (line.starts_with("Folder = ")) folder = line.ends_with("+");
        if (line.starts_with("Size = ") && !folder && path != "link")
            sizes[path] = std::stoull(line.substr(7));
    }
    return sizes;
}

TEST(WimFmt, ListingAgreesWithWimlibAnd7Zip) {
    need_wimlib();
    English english;
    th::TempDir dir;
    make_tree(dir / "src");
    for (const std::string compress : {"lzx", "xpress", "none"}) {
        SCOPED_TRACE(compress);
        const fs::path image =
            capture(dir / "src", dir / (compress + ".wim"), {"--compress=" + compress});
        auto rows = engine::list_with(image, std::nullopt);
        ASSERT_TRUE(rows) << rows.error().fmt();
        std::set<std::string> names;
        std::map<std::string, std::uint64_t> sizes;
        for (const ArchiveEntry& r : *rows) {
            std::string name(r.name);
            if (r.is_dir) name.pop_back();
            names.insert(name);
            if (!r.is_dir && r.name != "link") sizes[name] = r.size;
            EXPECT_TRUE(r.modified);
            EXPECT_FALSE(r.modified_is_local);
            if (r.name == "link") {
                EXPECT_EQ(r.method, "Symlink");
                EXPECT_EQ(r.size, 0u);
            } else if (r.name == "void/" || r.name == "empty") {
                EXPECT_EQ(r.method, "Stored");
            } else if (compress != "none" && r.name == "big.txt") {
                EXPECT_EQ(r.method, compress == "lzx" ? "LZX:15" : "XPRESS:15");
            }
        }
        EXPECT_EQ(names, wimlib_paths(image));
        EXPECT_EQ(sizes, sevenzip_sizes(image));
    }
}

TEST(WimFmt, TestAndExtractGiveTheBytesThatWentIn) {
    need_wimlib();
    English english;
    th::TempDir dir;
    make_tree(dir / "src");
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--compress=lzx"},
                                                    {"--compress=xpress", "--chunk-size=4096"},
                                                    {"--compress=xpress", "--chunk-size=65536"},
                                                    {"--compress=none"}}) {
        SCOPED_TRACE(options.back());
        const fs::path image = capture(dir / "src", dir / "i.wim", options);
        Progress tested_progress;
        auto tested = maintain::test(image, std::nullopt, tested_progress);
        ASSERT_TRUE(tested) << tested.error().fmt();
        // The link, the empty file and both hard links count; their one stream is read once,
        // and so is the link's reparse data (a few dozen bytes).
        const std::uint64_t stream_bytes = 3000 + 200'000 + 70'001 + (1 << 20);
        EXPECT_EQ(tested->files, 7u);
        EXPECT_GT(tested->bytes, stream_bytes);
        EXPECT_LT(tested->bytes, stream_bytes + 100);

        const fs::path out = dir / "out";
        fs::remove_all(out);
        Progress progress;
        auto report = engine::extract(image, out, {}, progress);
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_EQ(report->files, 6u);
        EXPECT_EQ(report->bytes, stream_bytes + (1 << 20));  // the hard link's stream twice
        ASSERT_EQ(report->skipped.size(), 1u);
        EXPECT_EQ(report->skipped[0].name, "link");
        EXPECT_EQ(report->skipped[0].reason, REPARSE_REASON);
        EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
        fs::rename(dir / "src/link", dir / "link");
        EXPECT_EQ(th::compare_trees(dir / "src", out), "");
        fs::rename(dir / "link", dir / "src/link");
        fs::remove(image);
    }
}

TEST(WimFmt, ASelectedFolderAndItsMembersOnly) {
    need_wimlib();
    th::TempDir dir;
    make_tree(dir / "src");
    const fs::path image = capture(dir / "src", dir / "i.wim", {"--compress=xpress"});
    ExtractOptions options;
    options.selection = std::vector<std::string>{"docs/"};
    Progress progress;
    auto report = engine::extract(image, dir / "out", options, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 2u);
    EXPECT_TRUE(report->skipped.empty());
    EXPECT_EQ(th::compare_trees(dir / "src/docs", dir / "out/docs"), "");
    EXPECT_FALSE(fs::exists(dir / "out/readme.txt"));
}

TEST(WimFmt, AnImageOfFoldersOnlyTestsAsNothing) {
    need_wimlib();
    th::TempDir dir;
    fs::create_directories(dir / "src/a/b");
    fs::create_directories(dir / "src/c");
    const fs::path image = capture(dir / "src", dir / "i.wim", {"--compress=lzx"});
    std::vector<ProgressEvent> events;
    Progress progress([&](const ProgressEvent& e) {
        events.push_back(e);
        return true;
    });
    auto tested = maintain::test(image, std::nullopt, progress);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(*tested, (Counts{0, 0}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().stage, stage::TESTED);
    Progress quiet;
    auto report = engine::extract(image, dir / "out", {}, quiet);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 0u);
    EXPECT_TRUE(fs::is_directory(dir / "out/a/b"));
    EXPECT_TRUE(fs::is_directory(dir / "out/c"));
}

TEST(WimFmt, AppendedImagesListUnderTheirNumbers) {
    need_wimlib();
    th::TempDir dir;
    th::write_file(dir / "one/Windows/notepad.exe", th::text(40'000, 5));
    th::write_file(dir / "two/Windows/calc.exe", th::noise(5000, 6));
    const fs::path image = capture(dir / "one", dir / "i.wim", {"--compress=lzx"});
    ASSERT_TRUE(th::peer({"wimlib-imagex", "append", (dir / "two").string(), image.string()}));
    auto rows = engine::list_with(image, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().fmt();
    std::vector<std::string> names;
    for (const ArchiveEntry& r : *rows) names.emplace_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"1/Windows/", "1/Windows/notepad.exe", "2/Windows/",
                                               "2/Windows/calc.exe"}));
    Progress progress;
    auto report = engine::extract(image, dir / "out", {}, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(th::compare_trees(dir / "one", dir / "out/1"), "");
    EXPECT_EQ(th::compare_trees(dir / "two", dir / "out/2"), "");
}

TEST(WimFmt, RefusedImagesSayWhy) {
    need_wimlib();
    English english;
    th::TempDir dir;
    th::write_file(dir / "src/a.txt", th::text(300'000, 7));
    th::write_file(dir / "src/b.bin", th::noise(1'500'000, 8));  // parts of 1 MB: two of them
    const fs::path lzx = capture(dir / "src", dir / "lzx.wim", {"--compress=lzx"});
    ASSERT_TRUE(th::peer({"wimlib-imagex", "split", lzx.string(), (dir / "s.swm").string(), "1"}));
    const std::string unsupported = "Unsupported format or feature: ";
    const auto lzms_113 = [&] {
        std::string b = th::read_file(dir / "lzms.wim");
        io::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(b.data()) + 12, 0x10D00);
        th::write_file(dir / "lzms-1.13.wim", b);
    };
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir / "s.swm",
         "This is one part of a split WIM (.swm): the parts only make an image together, so one "
         "part is not the whole. Use Windows' DISM /Apply-Image or 7-Zip on the set."},
        {dir / "s2.swm",
         "This is one part of a split WIM (.swm): the parts only make an image together, so one "
         "part is not the whole. Use Windows' DISM /Apply-Image or 7-Zip on the set."},
        // wimlib marks LZMS images with the ESD version; as version 1.13 the method is named.
        {capture(dir / "src", dir / "lzms.wim", {"--compress=lzms"}),
         "This is an ESD image (LZMS solid compression, what install.esd holds); it is not "
         "supported yet. Convert it to an LZX .wim with DISM first."},
        {dir / "lzms-1.13.wim",
         "This WIM uses LZMS (solid compression); only LZX- and XPRESS-compressed WIMs are "
         "supported"},
        {capture(dir / "src", dir / "solid.wim", {"--solid"}),
         "This is an ESD image (LZMS solid compression, what install.esd holds); it is not "
         "supported yet. Convert it to an LZX .wim with DISM first."},
    };
    lzms_113();
    for (const auto& [image, text] : cases) {
        SCOPED_TRACE(image.filename().string());
        auto rows = engine::list_with(image, std::nullopt);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().fmt(), unsupported + text);
        Progress progress;
        auto tested = maintain::test(image, std::nullopt, progress);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().fmt(), unsupported + text);
        auto report = engine::extract(image, dir / "out", {}, progress);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().fmt(), unsupported + text);
    }
    EXPECT_FALSE(fs::exists(dir / "out") && !fs::is_empty(dir / "out"));
}

TEST(WimFmt, ADamagedStreamIsNamedAndLeavesNoFile) {
    need_wimlib();
    English english;
    th::TempDir dir;
    // Noise is stored in raw chunks, so a changed byte still decodes; only its SHA-1 tells.
    const std::string noise = th::noise(150'000, 9);
    th::write_file(dir / "src/noise.bin", noise);
    th::write_file(dir / "src/ok.txt", th::text(2000, 10));
    const fs::path image = capture(dir / "src", dir / "i.wim", {"--compress=lzx"});
    std::string bytes = th::read_file(image);
    const std::size_t at = bytes.find(noise.substr(70'000, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    th::write_file(image, bytes);

    const std::string message =
        "The SHA-1 of noise.bin is not the one the image records: the data is damaged";
    Progress progress;
    auto tested = maintain::test(image, std::nullopt, progress);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().fmt(), message);
    auto report = engine::extract(image, dir / "out", {}, progress);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().fmt(), message);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "out"))
        left.push_back(e.path().filename().string());
    // Members before the damaged one stay; the damaged one leaves no file, partial or whole.
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"ok.txt"}) << left.size();
}

TEST(WimFmt, ImagesOfOtherTools) {
    TH_NEED_FIXTURES();
    English english;
    th::TempDir dir;
    struct Case {
        const char* file;
        std::uint64_t rows;
        std::uint64_t files;
        std::string error;  // of the test; empty: it passes
    };
    const std::vector<Case> cases = {
        {"wim/wim-lzx.wim", 14, 10, ""},
        {"wim/wim-xpress.wim", 14, 10, ""},
        {"wim/wim-boot-xpress.wim", 14, 10, ""},
        // 7-Zip adds a folder per image and the XML index; wimlib-imagex dir lists these 13.
        {"wim/wim-multi-image.wim", 13, 10, ""},
        {"wim/wim-longpaths.wim", 203, 2, ""},
        {"wim/wim-uncompressed-sha1-mismatch.wim", 1, 0,
         "The SHA-1 of file is not the one the image records: the data is damaged"},
        {"wim/wim-lzx-bad-chunk.wim", 1, 0,
         "Huffman code lengths do not fill the code space; the image is probably damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path image = th::fixture(c.file);
        auto rows = engine::list_with(image, std::nullopt);
        ASSERT_TRUE(rows) << rows.error().fmt();
        EXPECT_EQ(rows->size(), c.rows);
        Progress progress;
        auto tested = maintain::test(image, std::nullopt, progress);
        if (c.error.empty()) {
            ASSERT_TRUE(tested) << tested.error().fmt();
            EXPECT_EQ(tested->files, c.files);
        } else {
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().fmt(), c.error);
        }
    }
    // The listing the shared folder records for the LZX image, name for name.
    std::set<std::string> expected;
    std::istringstream listing(th::read_file(th::fixture("listings/wim/wim-lzx.wim.txt")));
    for (std::string line; std::getline(listing, line);)
        if (!line.starts_with("#")) expected.insert(line.substr(line.rfind('\t') + 1));
    auto rows = engine::list_with(th::fixture("wim/wim-lzx.wim"), std::nullopt);
    ASSERT_TRUE(rows);
    std::set<std::string> names;
    for (const ArchiveEntry& r : *rows)
        names.insert(std::string(r.is_dir ? r.name.substr(0, r.name.size() - 1) : r.name));
    EXPECT_EQ(names, expected);

    // Paths that climb out of the destination are refused before anything is written there.
    Progress progress;
    auto climbing = engine::extract(th::fixture("wim/wim-dotdot.wim"), dir / "out", {}, progress);
    ASSERT_FALSE(climbing);
    EXPECT_TRUE(climbing.error().get<Error::UnsafePath>()) << climbing.error().fmt();
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    // Images that do not open, each with its reason.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"wim/wim-cyclic.wim",
         "The directory list at metadata offset 120 overlaps another one; the image is probably "
         "damaged"},
        {"wim/wim-lzms-esd.wim",
         "Unsupported format or feature: This is an ESD image (LZMS solid compression, what "
         "install.esd holds); it is not supported yet. Convert it to an LZX .wim with DISM first."},
        {"wim/wim-split-part1.swm",
         "Unsupported format or feature: This is one part of a split WIM (.swm): the parts only "
         "make an image together, so one part is not the whole. Use Windows' DISM /Apply-Image "
         "or 7-Zip on the set."},
        // Its metadata chunk was overwritten with text: it still decodes, to nonsense.
        {"wim/wim-verify-fail.wim",
         "An LZX match runs past the end of its block (2386 + 77 > 2456)"},
        // One of its two entries of one name refers to a stream the offset table lacks (wimlib
        // drops the duplicate with a warning).
        {"wim/wim-duplicate-names.wim",
         "The data stream for 1 is missing from the offset table; the image is probably damaged"},
    };
    for (const auto& [file, text] : refused) {
        SCOPED_TRACE(file);
        auto r = engine::list_with(th::fixture(file), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(), text);
    }
}

TEST(WimFmt, MessagesInChinese) {
    need_wimlib();
    const std::uint8_t saved = i18n::LANG.load();
    i18n::LANG.store(1);
    th::TempDir dir;
    th::write_file(dir / "src/a.txt", "a");
    fs::create_symlink("a.txt", dir / "src/l");
    const fs::path image = capture(dir / "src", dir / "i.wim", {"--compress=xpress"});
    auto rows = engine::list_with(image, std::nullopt);
    Progress progress;
    auto report = engine::extract(image, dir / "out", {}, progress);
    i18n::LANG.store(saved);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(report);
    std::map<std::string, std::string> methods;
    for (const ArchiveEntry& r : *rows) methods[std::string(r.name)] = std::string(*r.method);
    EXPECT_EQ(methods["l"], "符号链接");
    EXPECT_EQ(methods["a.txt"], "存储");  // one byte is stored as it is
    ASSERT_EQ(report->skipped.size(), 1u);
    EXPECT_EQ(report->skipped[0].reason,
              "WIM 里的重解析点 (符号链接或目录联接) 不解出: 它的数据是给文件系统的重解析信息, "
              "不是文件内容");
}

}  // namespace
