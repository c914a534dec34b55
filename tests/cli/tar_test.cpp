// Tar archives and single compressed files end to end: a, m, l, lt, lb, t, p, x and e.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cli_support.hpp"
#include "harness.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;

void make_source(const Sandbox& sb) {
    th::write_file(sb / "src/a.txt", "alpha\n");
    th::write_file(sb / "src/docs/b.txt", "bravo bravo bravo\n");
    th::write_file(sb / "src/docs/c.bin", cli::noise(200000, 3));
}

TEST(TarCli, EveryTarKindThroughEveryCommand) {
    for (const char* name : {"t.tar", "t.tar.gz", "t.tgz", "t.tar.bz2", "t.tar.xz", "t.tar.zst"}) {
        SCOPED_TRACE(name);
        Sandbox sb;
        make_source(sb);
        Output r = sb.tolmo({"a", name, "src"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Creating archive"), std::string::npos);
        ASSERT_TRUE(th::peer({"tar", "-xf", name, "-C", (sb / ".tmp").string()}, sb.root()));
        EXPECT_EQ(th::compare_trees(sb / "src", sb / ".tmp/src"), "");

        r = sb.tolmo({"l", name});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("src\\docs\\c.bin"), std::string::npos) << r.out;
        r = sb.tolmo({"lb", name});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("\nsrc\\docs\\b.txt\n"), std::string::npos) << r.out;
        r = sb.tolmo({"lt", name});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("200000"), std::string::npos) << r.out;

        r = sb.tolmo({"t", name});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("All OK"), std::string::npos);

        r = sb.tolmo({"p", name, "src/docs/b.txt"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "bravo bravo bravo\n");

        r = sb.tolmo({"x", name, "out/"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(th::compare_trees(sb / "src", sb / "out/src"), "");

        r = sb.tolmo({"e", name, "flat/"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(cli::tree(sb / "flat"), (std::vector<std::string>{"a.txt", "b.txt", "c.bin"}));

        // m archives, then deletes what it archived.
        r = sb.tolmo({"m", std::string("moved-") + name, "src"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(fs::exists(sb / "src"));
        r = sb.tolmo({"x", std::string("moved-") + name, "again/"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(th::compare_trees(sb / "out/src", sb / "again/src"), "");
    }
}

TEST(TarCli, SingleStreams) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
        {"gz", {"gzip", "-dc"}},
        {"bz2", {"bzip2", "-dc"}},
        {"xz", {"xz", "-dc"}},
        {"zst", {"zstd", "-qdc"}}};
    for (const auto& [ext, decoder] : kinds) {
        SCOPED_TRACE(ext);
        Sandbox sb;
        make_source(sb);
        const std::string name = "c.bin." + ext;
        Output r = sb.tolmo({"a", name, "src/docs/c.bin"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        std::vector<std::string> argv = decoder;
        argv.push_back((sb / name).string());
        const Output d = th::run(argv);
        ASSERT_EQ(d.code, 0) << d.err;
        EXPECT_TRUE(d.out == cli::noise(200000, 3));

        r = sb.tolmo({"lb", name});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with(")\nc.bin\n")) << r.out;
        r = sb.tolmo({"t", name});
        ASSERT_EQ(r.code, 0) << r.err;
        r = sb.tolmo({"p", name});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out == cli::noise(200000, 3));
        r = sb.tolmo({"x", name, "out/"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(th::read_file(sb / "out/c.bin") == cli::noise(200000, 3));

        // Two files for one stream are refused before anything is written.
        r = sb.tolmo({"a", "two." + ext, "src/a.txt", "src/docs/b.txt"});
        EXPECT_NE(r.code, 0);
        EXPECT_FALSE(fs::exists(sb / ("two." + ext)));
    }
}

// x -y into the archive's own folder, where the member's name is the archive's.
TEST(TarCli, ExtractionNeverReplacesTheArchive) {
    Sandbox sb;
    th::write_file(sb / "payload", cli::noise(50000, 4));
    ASSERT_TRUE(th::peer({"gzip", "-n", "payload"}, sb.root()));
    fs::rename(sb / "payload.gz", sb / "backup");
    const std::string before = th::read_file(sb / "backup");
    const Output r = sb.tolmo({"x", "-y", "backup", "./"});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE((r.out + r.err).find("the archive it comes from"), std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(th::read_file(sb / "backup") == before);

    // The extension is matched in any case.
    fs::rename(sb / "backup", sb / "backup.GZ");
    const Output ok = sb.tolmo({"x", "-y", "backup.GZ", "./"});
    ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_TRUE(th::read_file(sb / "backup") == cli::noise(50000, 4));
}

// A byte changed inside a member's data of a .tar.gz: only the gzip trailer's check sees it, so
// every command that reads the data fails instead of passing the damage on, and an update that
// would re-encode the damaged member under a fresh check leaves the archive as it was.
TEST(TarCli, DamagedDataOfACompressedTarFailsEveryReader) {
    Sandbox sb;
    make_source(sb);
    ASSERT_TRUE(th::peer({"tar", "-czf", "t.tar.gz", "src"}, sb.root()));
    std::string bytes = th::read_file(sb / "t.tar.gz");
    bytes[bytes.size() / 2] ^= 0x41;  // noise is stored: the inflater itself notices nothing
    th::write_file(sb / "t.tar.gz", bytes);
    th::write_file(sb / "new.txt", "new\n");
    ASSERT_EQ(th::run({"gzip", "-t", (sb / "t.tar.gz").string()}).code, 1);  // the oracle agrees

    const std::vector<std::pair<std::vector<std::string>, int>> runs = {
        {{"t", "t.tar.gz"}, 3},
        {{"x", "t.tar.gz", "out/"}, 5},
        {{"p", "t.tar.gz", "src/docs/c.bin"}, 2},
        {{"a", "t.tar.gz", "new.txt"}, 9},
        {{"d", "t.tar.gz", "src/a.txt"}, 2},
    };
    for (const auto& [argv, code] : runs) {
        SCOPED_TRACE(argv.front());
        const Output r = sb.tolmo(argv);
        EXPECT_EQ(r.code, code) << r.out << r.err;
        EXPECT_NE(r.err.find("The end of the compressed stream is damaged"), std::string::npos)
            << r.err;
        EXPECT_TRUE(th::read_file(sb / "t.tar.gz") == bytes);
    }
}

// The largest resident size of the children waited for so far.
long children_peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// A 4 GiB member (a sparse source) is written, tested and extracted in memory that does not
// grow with it, and extracted sparse again.
TEST(TarCli, FourGibMemberInBoundedMemory) {
    if (const char* engine = std::getenv("TOLMO_INFLATE"); engine && engine == std::string("zlib"))
        GTEST_SKIP() << "no Deflate is decoded here: the run on zlib's inflater adds nothing";
    Sandbox sb;
    constexpr std::uint64_t SIZE = 4ull << 30;
    {
        const int fd = ::open((sb / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, SIZE), 0);
        ASSERT_EQ(::pwrite(fd, "end", 3, SIZE), 3);
        ::close(fd);
    }
    Output r = sb.tolmo({"a", "-m1", "big.tar.zst", "big"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_LT(fs::file_size(sb / "big.tar.zst"), 1u << 20);
    r = sb.tolmo({"t", "big.tar.zst"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = sb.tolmo({"x", "big.tar.zst", "out/"});
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((sb / "out/big").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), SIZE + 3);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64u << 20);  // its holes kept
    std::string tail(3, '\0');
    {
        const int fd = ::open((sb / "out/big").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, tail.data(), 3, SIZE), 3);
        ::close(fd);
    }
    EXPECT_EQ(tail, "end");
    // The sanitizers' own shadow memory included, far below the member's size.
    EXPECT_LT(children_peak_kib(), 400 * 1024);
}

}  // namespace
