// The fuzz targets in the normal build: every input the fuzzer once broke a reader with
// (tests/fixtures/fuzz/NAME/) replays cleanly under the sanitizers, and the ZIP targets really
// drive listing, testing and extraction within their bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cab_target.hpp"
#include "deflate_target.hpp"
#include "harness.hpp"
#include "quorvel/error.hpp"
#include "registry.hpp"
#include "repair_target.hpp"
#include "sevenz_target.hpp"
#include "zip_extract_target.hpp"
#include "zip_target.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const fs::path& p) {
    const std::string s = th::read_file(p);
    return Bytes(s.begin(), s.end());
}

TEST(FuzzReplay, EveryCommittedInputEndsCleanlyAndInTime) {
    ASSERT_FALSE(fuzz::targets().empty());
    std::size_t replayed = 0;
    for (const fuzz::Target& target : fuzz::targets()) {
        const fs::path folder = fs::path(TOLMO_SOURCE_DIR) / "tests/fixtures/fuzz" / target.name;
        if (!fs::exists(folder)) continue;  // a target the fuzzer has not broken yet
        for (const auto& file : fs::directory_iterator(folder)) {
            SCOPED_TRACE(file.path().string());
            const Bytes input = bytes_of(file.path());
            const auto start = std::chrono::steady_clock::now();
            const fuzz::Outcome outcome = target.check(input);
            const auto took = std::chrono::steady_clock::now() - start;
            // A refused input says why.
            EXPECT_TRUE(outcome.done || !outcome.error.empty());
            EXPECT_LT(took, std::chrono::seconds(15));
            replayed++;
        }
    }
    std::cout << replayed << " inputs replayed\n";
}

class ZipTarget : public ::testing::Test {
  protected:
    th::TempDir dir;
    fs::path in() { return dir / "in"; }
    void SetUp() override {
        th::write_file(in() / "docs/a.txt", std::string(5000, 'a') + "tail");
        th::write_file(in() / "b.bin", "\x01\x02\x03");
        fs::create_directories(in() / "void");
    }
};

TEST_F(ZipTarget, TestsPeerArchivesPlainAndEncrypted) {
    const fs::path plain = dir / "plain.zip", aes = dir / "aes.zip", crypto = dir / "crypto.zip";
    ASSERT_TRUE(th::peer({"zip", "-q", "-r", plain.string(), "docs", "b.bin", "void"}, in()));
    ASSERT_TRUE(th::peer(
        {"7z", "a", "-bd", "-tzip", "-ptest", "-mem=AES256", aes.string(), "docs", "b.bin"}, in()));
    ASSERT_TRUE(
        th::peer({"zip", "-q", "-r", "-P", "test", crypto.string(), "docs", "b.bin"}, in()));
    for (const fs::path& p : {plain, aes, crypto}) {
        SCOPED_TRACE(p.filename().string());
        const fuzz::Outcome o = fuzz::check_zip(bytes_of(p));
        EXPECT_TRUE(o.listed);
        EXPECT_TRUE(o.done) << o.error;
        EXPECT_EQ(o.files, 2u);
        EXPECT_GE(o.entries, 3u);  // the folders too
    }
}

TEST_F(ZipTarget, ExtractsPeerArchives) {
    const fs::path aes = dir / "aes.zip";
    ASSERT_TRUE(th::peer(
        {"7z", "a", "-bd", "-tzip", "-ptest", "-mem=AES128", aes.string(), "docs", "b.bin", "void"},
        in()));
    const fuzz::Outcome o = fuzz::check_zip_extract(bytes_of(aes));
    EXPECT_TRUE(o.done) << o.error;
    EXPECT_EQ(o.files, 2u);
}

TEST_F(ZipTarget, RefusesAPeersEscape) {
    TH_NEED_FIXTURES();
    // Forty levels of "..\" before the name: refused, and nothing lands outside (the check
    // aborts the process if it does).
    const fuzz::Outcome o =
        fuzz::check_zip_extract(bytes_of(th::fixture("zip/zip-path-traversal.zip")));
    EXPECT_FALSE(o.done);
    EXPECT_NE(o.error.find("evil.txt"), std::string::npos) << o.error;
}

TEST_F(ZipTarget, ReportsDamageAndStopsAtTheOutputCap) {
    const fs::path plain = dir / "plain.zip";
    ASSERT_TRUE(th::peer({"zip", "-q", "-0", plain.string(), "docs/a.txt"}, in()));
    Bytes damaged = bytes_of(plain);
    damaged[30 + std::string_view("docs/a.txt").size() + 100] ^= 0x20;  // inside the stored data
    fuzz::Outcome o = fuzz::check_zip(damaged);
    EXPECT_TRUE(o.listed);
    EXPECT_FALSE(o.done);
    EXPECT_NE(o.error.find("a.txt"), std::string::npos) << o.error;

    // 24 MiB of zeros deflate to some 24 KiB: more output than one input may make.
    const fs::path bomb = dir / "bomb.zip";
    th::write_file(in() / "zeros", std::string(24 << 20, '\0'));
    ASSERT_TRUE(th::peer({"zip", "-q", "-9", bomb.string(), "zeros"}, in()));
    const std::string cancelled = quorvel::Error(quorvel::Error::Cancelled{}).fmt();
    o = fuzz::check_zip(bytes_of(bomb));
    EXPECT_TRUE(o.listed);
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.error, cancelled);
    o = fuzz::check_zip_extract(bytes_of(bomb));
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.error, cancelled);
}

// The deflate target decodes its own seeds through every decoder of the build, and reports
// damage rather than aborting on it.
TEST(DeflateTarget, DecodesItsSeedsAndReportsDamage) {
    th::TempDir dir;
    ASSERT_TRUE(th::peer({"bash", (fs::path(TOLMO_SOURCE_DIR) / "fuzz/deflate_seeds").string(),
                          (dir / "seeds").string()}));
    std::size_t seeds = 0;
    for (const auto& file : fs::directory_iterator(dir / "seeds")) {
        SCOPED_TRACE(file.path().filename().string());
        const Bytes input = bytes_of(file.path());
        fuzz::Outcome o = fuzz::check_deflate(input);
        EXPECT_TRUE(o.done) << o.error;
        // Cut short, at sizes that feed it in pieces of 1, 7 and 300 bytes.
        for (std::size_t drop : {1, 2, 3}) {
            std::size_t keep = input.size() - 4 - (input.size() - 4) % 6 + drop - 1;
            if (keep >= input.size()) continue;
            o = fuzz::check_deflate(std::span(input).first(keep));
            EXPECT_FALSE(o.done) << keep;
            EXPECT_FALSE(o.error.empty());
        }
        seeds++;
    }
    EXPECT_GE(seeds, 10u);
}

// The repair target walks every member of the zip seeds from their local headers, those with
// data descriptors included, and copies them into an archive that reads back.
TEST(RepairTarget, CopiesEverySeedMember) {
    th::TempDir dir;
    ASSERT_TRUE(th::peer({"bash", (fs::path(TOLMO_SOURCE_DIR) / "fuzz/zip_seeds").string(),
                          (dir / "seeds").string()}));
    std::size_t with_members = 0;
    for (const auto& file : fs::directory_iterator(dir / "seeds")) {
        SCOPED_TRACE(file.path().filename().string());
        const fuzz::Outcome o = fuzz::check_repair(bytes_of(file.path()));
        EXPECT_TRUE(o.done) << o.error;
        EXPECT_GE(o.entries, o.files);
        if (o.files > 0) with_members++;
    }
    EXPECT_GE(with_members, 10u);
    const Bytes pipe = bytes_of(dir / "seeds/zip-pipe.zip");
    EXPECT_EQ(fuzz::check_repair(pipe).files, 1u);  // found from its data and descriptor
}

}  // namespace

// The cabinet target lists every collected cabinet the library parses and decodes those whose
// data are sound and lie in them alone; the others say why, and the large one stops at the cap.
TEST(CabTarget, ListsAndDecodesTheCollectedCabinets) {
    TH_NEED_FIXTURES();
    std::size_t done = 0;
    for (const auto& file : fs::directory_iterator(th::fixture("cab"))) {
        const std::string name = file.path().filename().string();
        SCOPED_TRACE(name);
        const fuzz::Outcome o = fuzz::check_cab(bytes_of(file.path()));
        const bool unreadable = name == "cab-bad-signature.cab" || name == "cab-short-header.cab";
        EXPECT_EQ(o.listed, !unreadable) << o.error;
        const bool chained = name.find("multi") != std::string::npos;
        const bool capped = name == "cab-lzx21-bigfile.cab";
        const bool damaged = unreadable || chained || name == "cab-lzx-bad-data.cab";
        EXPECT_EQ(o.done, !damaged && !capped) << o.error;
        EXPECT_EQ(o.error.empty(), !damaged) << o.error;
        done += o.done;
    }
    EXPECT_EQ(done, 15u);
}

// The 7z target lists and tests every seed its script makes with the peers, and reports damage.
TEST(SevenZTarget, TestsItsSeedsAndReportsDamage) {
    th::TempDir dir;
    ASSERT_TRUE(th::peer({"bash", (fs::path(TOLMO_SOURCE_DIR) / "fuzz/sevenz_seeds").string(),
                          (dir / "seeds").string()}));
    std::size_t seeds = 0;
    for (const auto& file : fs::directory_iterator(dir / "seeds")) {
        SCOPED_TRACE(file.path().filename().string());
        Bytes input = bytes_of(file.path());
        fuzz::Outcome o = fuzz::check_sevenz(input);
        EXPECT_TRUE(o.listed) << o.error;
        EXPECT_TRUE(o.done) << o.error;
        EXPECT_GE(o.files, 3u);
        input.resize(input.size() / 2);
        o = fuzz::check_sevenz(input);
        EXPECT_FALSE(o.done);
        EXPECT_FALSE(o.error.empty());
        seeds++;
    }
    EXPECT_GE(seeds, 20u);
}
