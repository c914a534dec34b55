// The ZIP repair through the engine: its output name, its memory on a file of countless
// signatures, and a stop.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "memory_limit.hpp"
#include "quorvel/maintain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

TEST(RepairName, BesideTheArchiveAndForTheWholeSet) {
    const std::pair<const char*, const char*> cases[] = {
        {"x.zip", "rebuilt.x.zip"},
        {"dir/x.zip", "dir/rebuilt.x.zip"},
        {"dir/x.zip.001", "dir/rebuilt.x.zip"},
        {"x.zip.002", "rebuilt.x.zip"},
        {"dir/", "dir/rebuilt.archive.zip"},
        {"/", "/rebuilt.archive.zip"},
        {"dir/\xff.zip", "dir/rebuilt.\xef\xbf\xbd.zip"},
    };
    for (const auto& [archive, expected] : cases)
        EXPECT_EQ(maintain::repaired_name(archive), fs::path(expected)) << archive;
}

// One intact member after 15 MiB of signatures ten bytes apart: their offsets alone would take
// 12 MiB, and the repair runs within 8 MiB more than it holds at the start.
TEST(Repair, CountlessSignaturesInBoundedMemory) {
    th::TempDir dir;
    const fs::path archive = dir / "many.zip";
    {
        std::ofstream out(archive, std::ios::binary);
        std::string block;
        for (int i = 0; i < 100000; ++i) block.append("PK\x03\x04\0\0\0\0\0\0", 10);
        for (int i = 0; i < 15; ++i) out << block;
    }
    ASSERT_TRUE(th::peer({"sh", "-c", "echo intact > a.txt && zip -q tail.zip a.txt"}, dir.path()));
    ASSERT_TRUE(th::peer({"sh", "-c", "cat tail.zip >> many.zip"}, dir.path()));
    const int code = th::under_memory_limit(8 << 20, [&] {
        Progress progress;
        auto report = maintain::repair_zip(archive, std::nullopt, progress, true);
        if (!report) return 3;
        return report->recovered == std::vector<std::string>{"a.txt"} && report->lost.empty() ? 0
                                                                                              : 4;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(th::peer({"unzip", "-tqq", "rebuilt.many.zip"}, dir.path()));
}

// A stop during the scan ends the repair with nothing written; one at the final tick keeps the
// finished output.
TEST(Repair, StopLeavesNoOutput) {
    th::TempDir dir;
    ASSERT_TRUE(
        th::peer({"sh", "-c", "echo one > a.txt && echo two > b.txt && zip -q x.zip a.txt b.txt"},
                 dir.path()));
    for (const bool at_end : {false, true}) {
        SCOPED_TRACE(at_end);
        Progress progress([&](const ProgressEvent& e) {
            return at_end ? e.stage != stage::REPAIRED : e.stage != stage::REPAIRING;
        });
        auto report = maintain::repair_zip(dir / "x.zip", std::nullopt, progress, true);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().is<Error::Cancelled>());
        EXPECT_EQ(fs::exists(dir / "rebuilt.x.zip"), at_end);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, at_end ? 4u : 3u);  // no temporary file either way
    }
}

}  // namespace
