// Writing archives in numbered volumes with a -v: the sizes of the switch's grammar, the set read
// back by tolmo and by peers, and what an older set of the name goes through.
#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "data.hpp"
#include "harness.hpp"
#include "json_check.hpp"
#include "quorvel/volumes.hpp"
#include "zip_peers.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;
using V = std::vector<std::string>;
using quorvel::volumes::volume_path;

// The sizes of base.001, base.002, ... as far as they go.
std::vector<std::uint64_t> volume_sizes(const fs::path& base) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n = 1; fs::is_regular_file(volume_path(base, n)); ++n)
        out.push_back(fs::file_size(volume_path(base, n)));
    return out;
}

std::string joined(const fs::path& base) {
    std::string all;
    for (std::uint64_t n = 1; fs::is_regular_file(volume_path(base, n)); ++n)
        all += th::read_file(volume_path(base, n));
    return all;
}

TEST(AddVolumes, EveryUnitOfTheSizeGrammar) {
    constexpr std::uint64_t INPUT = 300000;
    struct Case {
        const char* size;
        std::uint64_t bytes;  // of a volume
    };
    const Case cases[] = {
        {"65536b", 65536},  {"64k", 65536},        {"0.0625m", 65536},
        {"66K", 66000},     {"65.6K", 65600},      {"100", 100000},  // no unit: thousands
        {"0.07M", 70000},   {"1g", 1ull << 30},    {"1G", 1000000000},
        {"1t", 1ull << 40}, {"1T", 1000000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Sandbox sb;
        th::write_file(sb / "in.bin", th::noise(INPUT, 7));
        Output r = sb.tolmo({"a", "-m0", std::string("-v") + c.size, "set.zip", "in.bin"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        const auto sizes = volume_sizes(sb / "set.zip");
        ASSERT_FALSE(sizes.empty());
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.bytes);
        EXPECT_LE(sizes.back(), c.bytes);
        std::uint64_t total = 0;
        for (auto s : sizes) total += s;
        EXPECT_GT(total, INPUT);
        EXPECT_EQ(sizes.size(), (total + c.bytes - 1) / c.bytes);
        EXPECT_NE(r.out.find(fmt::format("in volumes of {} bytes", c.bytes)), std::string::npos);
        EXPECT_NE(r.out.find(fmt::format("{} volumes\n", sizes.size())), std::string::npos)
            << r.out;
        EXPECT_EQ(sb.tolmo({"t", "set.zip.001"}).code, 0);
    }
}

// The set as the JSON answer names it, tested after writing, read by 7-Zip from its first volume
// and by unzip from the joined bytes.
TEST(AddVolumes, TheSetReadsBackEverywhere) {
    Sandbox sb;
    th::write_file(sb / "in" / "noise.bin", th::noise(150000, 1));
    th::write_file(sb / "in" / "text.txt", th::text(400000, 2));
    Output r = sb.tolmo({"a", "-v64k", "-t", "-json", "set.zip", "in"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto sizes = volume_sizes(sb / "set.zip");
    ASSERT_GE(sizes.size(), 3u);
    std::string want = "set.zip.001 [";
    for (std::size_t n = 1; n <= sizes.size(); ++n)
        want += fmt::format("{}'set.zip.00{}'", n > 1 ? ", " : "", n);
    EXPECT_EQ(
        th::py_json(r.out, "print(get(doc,'archive'), get(doc,'volumes'), get(doc,'tested'))"),
        want + "] True\n");
    zp::ok({"7zz", "t", (sb / "set.zip.001").string()});
    const fs::path x = sb / "x-7zz";
    zp::ok({"7zz", "x", "-y", "-o" + x.string(), (sb / "set.zip.001").string()});
    EXPECT_EQ(th::compare_trees(sb / "in", x / "in"), "");
    th::write_file(sb / "joined.zip", joined(sb / "set.zip"));
    zp::ok({"unzip", "-t", "-qq", (sb / "joined.zip").string()});
}

// 7z, tar kinds and single streams go through the same splitting writer: 7-Zip reads a 7z set
// from its first volume, the joined volumes are the stream the other peers read, and tolmo
// reads every set from its first volume.
TEST(AddVolumes, TarKindsAndSingleStreams) {
    Sandbox sb;
    th::write_file(sb / "in" / "noise.bin", th::noise(150000, 5));
    th::write_file(sb / "in" / "text.txt", th::text(200000, 6));
    const struct {
        const char* name;
        std::vector<std::string> peer;  // checks the set (7zz) or the joined stream; {} = bsdtar
    } cases[] = {{"set.7z", {"7zz", "t"}}, {"set.tar", {}},     {"set.tar.gz", {}},
                 {"set.tar.xz", {}},       {"set.tar.zst", {}}, {"one.gz", {"gzip", "-t"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool own_peer = !c.peer.empty();
        const bool tree = !own_peer || c.peer[0] == "7zz";
        Output r = sb.tolmo({"a", "-v64k", "-m1", c.name, tree ? "in" : "in/noise.bin"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        ASSERT_GE(volume_sizes(sb / c.name).size(), 2u);
        EXPECT_EQ(sb.tolmo({"t", std::string(c.name) + ".001"}).code, 0);
        const fs::path joined_path = sb / (std::string("joined-") + c.name);
        th::write_file(joined_path, joined(sb / c.name));
        if (own_peer) {
            std::vector<std::string> argv = c.peer;
            argv.push_back(argv[0] == "7zz" ? (sb / (std::string(c.name) + ".001")).string()
                                            : joined_path.string());
            zp::ok(argv);
            continue;
        }
        const fs::path x = sb / (std::string("x-") + c.name);
        fs::create_directories(x);
        zp::ok({"bsdtar", "-xf", joined_path.string(), "-C", x.string()});
        EXPECT_EQ(th::compare_trees(sb / "in", x / "in"), "");
    }
}

// A folder "w" in the sandbox holding big.bin (seven volumes of 64k) and small.bin (two), and
// the set set.zip of volumes of 64k made there from `input`.
fs::path old_set(Sandbox& sb, const std::string& input) {
    const fs::path w = sb / "w";
    th::write_file(w / "big.bin", th::noise(400000, 3));
    th::write_file(w / "small.bin", th::noise(70000, 4));
    Output r = cli::tolmo_in(sb, w, {"a", "-v64k", "set.zip", input});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return w;
}

// With -y a longer older set gives way whole (its later volumes go), and links planted at the
// volumes' names are replaced, not written through.
TEST(AddVolumes, ALongerOldSetIsReplacedAndLinksRedirectNothing) {
    Sandbox sb;
    const fs::path w = old_set(sb, "big.bin");
    ASSERT_EQ(volume_sizes(w / "set.zip").size(), 7u);
    th::write_file(sb / "victim", "keep me");
    fs::remove(w / "set.zip.002");
    fs::create_symlink(sb / "victim", w / "set.zip.002");
    Output r = cli::tolmo_in(sb, w, {"a", "-y", "-v64k", "set.zip", "small.bin"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(th::read_file(sb / "victim"), "keep me");
    EXPECT_EQ(cli::tree(w), (V{"big.bin", "set.zip.001", "set.zip.002", "small.bin"}));
    th::write_file(sb / "joined.zip", joined(w / "set.zip"));
    EXPECT_EQ(cli::zip_names(sb / "joined.zip"), V{"small.bin"});
}

// A new set that cannot be put in place (a folder stands at one of its volume names, beyond the
// older set) fails and leaves the older set as it was: 7-Zip still reads it from its first volume,
// and no new volume or temporary stays.
TEST(AddVolumes, ASetThatCannotBePutInPlaceLeavesTheOldOne) {
    Sandbox sb;
    const fs::path w = old_set(sb, "small.bin");
    const std::string old = joined(w / "set.zip");
    fs::create_directory(w / "set.zip.005");
    Output r = cli::tolmo_in(sb, w, {"a", "-y", "-v64k", "set.zip", "big.bin"});
    EXPECT_EQ(r.code, 9) << r.out << r.err;  // the archive could not be created
    EXPECT_EQ(cli::tree(w),
              (V{"big.bin", "set.zip.001", "set.zip.002", "set.zip.005/", "small.bin"}));
    EXPECT_TRUE(joined(w / "set.zip") == old);
    zp::ok({"7zz", "t", (w / "set.zip.001").string()});
}

// An interrupt while the volumes are written leaves the older set exactly as it was, and none
// of the new volumes.
TEST(AddVolumes, AnInterruptLeavesTheOldSetAsItWas) {
    Sandbox sb;
    const fs::path w = sb / "w";
    th::write_file(w / "small.bin", th::noise(200000, 5));
    th::write_file(w / "big.bin", th::noise(48 << 20, 6));
    ASSERT_EQ(cli::tolmo_in(sb, w, {"a", "-v64k", "set.zip", "small.bin"}).code, 0);
    const std::string old = joined(w / "set.zip");
    const V before = cli::tree(w);
    th::write_file(sb / ".out-int", "");
    th::write_file(sb / ".err-int", "");
    cli::Background run(sb, w, {"a", "-y", "-m1", "-v1m", "set.zip", "big.bin"}, "int");
    if (!cli::writing(run, w, "set.zip.002")) {
        GTEST_SKIP() << "the run ended before it could be interrupted";
    }
    run.signal(SIGINT);
    Output r = run.finish();
    EXPECT_EQ(r.code, 255) << r.out << r.err;
    EXPECT_EQ(cli::tree(w), before);
    EXPECT_TRUE(joined(w / "set.zip") == old);
}

// What a killed run left of a volume is never taken for an input, even by "*".
TEST(AddVolumes, AKilledRunsVolumeIsNoInput) {
    Sandbox sb;
    const fs::path w = sb / "w";
    th::write_file(w / "in.txt", "input");
    const std::string debris =
        quorvel::debris::name(quorvel::debris::Kind::Sibling, "set.zip.002", 0);
    th::write_file(w / debris, "left by a killed run");
    ASSERT_EQ(cli::tolmo_in(sb, w, {"a", "-v64k", "set.zip"}).code, 0);
    th::write_file(sb / "joined.zip", joined(w / "set.zip"));
    EXPECT_EQ(cli::zip_names(sb / "joined.zip"), V{"in.txt"});
}

}  // namespace
