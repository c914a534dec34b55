// The compressing sink: every variant's output decodes with the standard tool, is the same
// bytes on every run, and reaches the writer below in writes of at most 32 KiB.
#include <gtest/gtest.h>

#include <algorithm>

#include "data.hpp"
#include "harness.hpp"
#include "quorvel/compress.hpp"

namespace {

using quorvel::CreateKind;
using quorvel::compress::Sink;
namespace fs = std::filesystem;

// A sink into memory that records its largest write.
class Recorder final : public io::Sink {
  public:
    io::Result<void> write(std::span<const std::uint8_t> data) override {
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        largest = std::max(largest, data.size());
        return {};
    }
    io::Result<void> seek(std::uint64_t) override { return io::fail_errno(ESPIPE); }
    std::uint64_t position() const override { return bytes.size(); }
    io::Result<void> finish() override {
        finished = true;
        return {};
    }
    std::string bytes;
    std::size_t largest = 0;
    bool finished = false;
};

std::string compress(CreateKind kind, int level, const std::string& input,
                     std::size_t* largest = nullptr) {
    Recorder out;
    auto sink = Sink::make(out, kind, level);
    EXPECT_TRUE(sink) << sink.error().text;
    if (!sink) return {};
    // Pieces of odd sizes, as the tar writer's headers and data come.
    const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
    for (std::size_t at = 0, piece = 1; at < input.size();
         at += piece, piece = piece * 7 % 300000 + 1)
        EXPECT_TRUE((*sink)->write({p + at, std::min(piece, input.size() - at)}));
    EXPECT_EQ((*sink)->position(), input.size());
    EXPECT_TRUE((*sink)->finish());
    EXPECT_FALSE(out.finished);  // the writer below is the caller's to finish
    if (largest) *largest = out.largest;
    return out.bytes;
}

TEST(CompressSink, OutputDecodesWithTheToolsAndIsTheSameEveryRun) {
    th::TempDir dir;
    const std::string input = th::text(400000, 1) + th::noise(700000, 2) + th::text(5000, 3);
    struct Case {
        CreateKind kind;
        const char* tool;
    };
    for (const Case c : {Case{CreateKind::Tar, "cat"}, Case{CreateKind::TarGz, "gzip"},
                         Case{CreateKind::BZip2, "bzip2"}, Case{CreateKind::TarXz, "xz"},
                         Case{CreateKind::Zstandard, "zstd"}}) {
        for (int level : {0, 1, 5, 9}) {
            SCOPED_TRACE(std::string(c.tool) + " level " + std::to_string(level));
            std::size_t largest = 0;
            const std::string once = compress(c.kind, level, input, &largest);
            EXPECT_EQ(compress(c.kind, level, input), once);
            if (c.kind != CreateKind::Tar) {
                EXPECT_LE(largest, 32u * 1024);
            }
            th::write_file(dir / "out", once);
            const auto decoded = std::string(c.tool) == "cat"
                                     ? th::run({"cat", (dir / "out").string()})
                                     : th::run({c.tool, "-dc", (dir / "out").string()});
            ASSERT_EQ(decoded.code, 0) << decoded.err;
            EXPECT_TRUE(decoded.out == input);
        }
    }
}

// On incompressible data an encoder step often takes no input while it gives out a full
// buffer; writing everything goes on through such steps.
TEST(CompressSink, StepsThatTakeNothingAreNotAFailure) {
    const std::string noise = th::noise(4 << 20, 4);
    for (CreateKind kind : {CreateKind::BZip2, CreateKind::Xz, CreateKind::Zstandard}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Recorder out;
        auto sink = Sink::make(out, kind, 6);
        ASSERT_TRUE(sink);
        std::span<const std::uint8_t> left(reinterpret_cast<const std::uint8_t*>(noise.data()),
                                           noise.size());
        std::size_t empty_steps = 0;
        for (int i = 0; i < 100000 && !left.empty(); ++i) {
            auto n = (*sink)->write_some(left);
            ASSERT_TRUE(n);
            empty_steps += *n == 0;
            left = left.subspan(*n);
        }
        EXPECT_TRUE(left.empty());
        // liblzma takes input into its window even when its output is full.
        if (kind != CreateKind::Xz) {
            EXPECT_GT(empty_steps, 0u);
        }
        ASSERT_TRUE((*sink)->finish());
        EXPECT_GT(out.bytes.size(), noise.size());
    }
}

TEST(CompressSink, GzipHeaderAndEmptyStream) {
    // The header holds no name and no time; the ninth byte tells the (raised) level.
    for (const auto& [level, flags] :
         std::vector<std::pair<int, char>>{{0, 4}, {1, 0}, {6, 0}, {9, 2}}) {
        SCOPED_TRACE(level);
        const std::string out = compress(CreateKind::GZip, level, "");
        ASSERT_GE(out.size(), 18u);
        EXPECT_EQ(out.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + flags + "\xff");
        EXPECT_EQ(out.substr(out.size() - 8), std::string(8, '\0'));
    }
    // Level 1 is deflated at level 2: the stream is zlib's level-2 raw deflate.
    th::TempDir dir;
    const std::string input = th::text(200000, 5);
    th::write_file(dir / "in", input);
    const auto py = th::run({"python3", "-c",
                             "import sys, zlib\n"
                             "c = zlib.compressobj(2, zlib.DEFLATED, -15, 8)\n"
                             "d = open(sys.argv[1], 'rb').read()\n"
                             "sys.stdout.buffer.write(c.compress(d) + c.flush())\n",
                             (dir / "in").string()});
    ASSERT_EQ(py.code, 0) << py.err;
    Recorder out;
    auto sink = Sink::make(out, CreateKind::TarGz, 1);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(
        (*sink)->write({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}));
    ASSERT_TRUE((*sink)->finish());
    EXPECT_TRUE(out.bytes.substr(10, out.bytes.size() - 18) == py.out);
}

TEST(CompressSink, LibrarySettings) {
    th::TempDir dir;
    const std::string input = th::text(100000, 6);
    // xz streams carry CRC-64 checks at every level.
    for (int level : {0, 9}) {
        th::write_file(dir / "a.xz", compress(CreateKind::Xz, level, input));
        const auto list = th::run({"xz", "--robot", "--list", (dir / "a.xz").string()});
        EXPECT_NE(list.out.find("CRC64"), std::string::npos) << list.out;
    }
    // Zstandard frames carry their content check, as the zstd tool writes them.
    th::write_file(dir / "a.zst", compress(CreateKind::Zstandard, 3, input));
    const auto frames = th::run({"zstd", "-lv", (dir / "a.zst").string()});
    EXPECT_NE(frames.out.find("XXH64"), std::string::npos) << frames.out;
    // Zstandard level 0 is libzstd's default level, 3.
    EXPECT_EQ(compress(CreateKind::TarZst, 0, input), compress(CreateKind::TarZst, 3, input));
    // bzip2 has no store level: 0 gives the smallest block.
    EXPECT_EQ(compress(CreateKind::TarBz2, 0, input).substr(0, 4), "BZh1");
    EXPECT_EQ(compress(CreateKind::TarBz2, 9, input).substr(0, 4), "BZh9");
    Recorder out;
    EXPECT_FALSE(Sink::make(out, CreateKind::Zip, 5));
    EXPECT_FALSE(Sink::make(out, CreateKind::TarGz, 10));
}

// A flush makes everything written so far decodable before the stream ends. (libbz2 keeps the
// last bits of a flushed block back until the next one, so bzip2 is not among them.)
TEST(CompressSink, FlushGivesOutWhatWasWritten) {
    th::TempDir dir;
    const std::string input = th::text(50000, 7);
    for (const auto& [kind, tool] : std::vector<std::pair<CreateKind, std::string>>{
             {CreateKind::GZip, "gzip"}, {CreateKind::Xz, "xz"}, {CreateKind::Zstandard, "zstd"}}) {
        SCOPED_TRACE(tool);
        Recorder out;
        auto sink = Sink::make(out, kind, 6);
        ASSERT_TRUE(sink);
        ASSERT_TRUE(
            (*sink)->write({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}));
        ASSERT_TRUE((*sink)->flush());
        th::write_file(dir / "cut", out.bytes);
        // Cut short of its end, the stream still decodes to everything written.
        const auto decoded =
            th::run({"sh", "-c", tool + " -dc < " + (dir / "cut").string() + " 2>/dev/null"});
        EXPECT_TRUE(decoded.out == input) << decoded.out.size();
        ASSERT_TRUE((*sink)->finish());
    }
}

}  // namespace
