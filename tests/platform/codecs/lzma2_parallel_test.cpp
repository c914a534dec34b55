// LZMA2 decoded on worker threads: a stream of pieces that each reset the dictionary decodes to
// the same bytes on one thread and on many, also when the memory limit leaves room for fewer
// workers, and damage in a later piece is reported.
#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "codecs/methods.hpp"
#include "harness.hpp"
#include "io/stream.hpp"

namespace {

using ct::Bytes;

// Raw LZMA2 of each part, joined: every part's first chunk resets the dictionary, and only the
// last end mark is kept.
Bytes joined_streams(const std::vector<Bytes>& parts, const th::TempDir& dir) {
    Bytes out;
    int n = 0;
    for (const Bytes& part : parts) {
        const auto in = dir / ("part" + std::to_string(n));
        const auto packed = dir / ("part" + std::to_string(n++) + ".lzma2");
        th::write_file(in, std::string(part.begin(), part.end()));
        EXPECT_TRUE(th::peer({"bash", "-c",
                              "xz --format=raw --lzma2=dict=64KiB -c '" + in.string() + "' > '" +
                                  packed.string() + "'"}));
        Bytes coded = ct::read_bytes(packed);
        EXPECT_FALSE(coded.empty());
        EXPECT_EQ(coded.back(), 0x00);
        coded.pop_back();
        out.insert(out.end(), coded.begin(), coded.end());
    }
    out.push_back(0x00);
    return out;
}

Bytes decode(io::Source& source, std::uint64_t limit, unsigned threads) {
    auto s = codecs::lzma2_parallel(source, 0, source.size(), 8, limit, threads);  // 64 KiB
    EXPECT_TRUE(s);
    if (!s) return {};
    auto all = codecs::read_all(**s);
    EXPECT_TRUE(all) << (all ? "" : all.error().text);
    return all ? *all : Bytes{};
}

TEST(Lzma2Parallel, PiecesDecodeAlikeOnOneAndManyThreads) {
    th::TempDir dir;
    std::vector<Bytes> parts;
    Bytes plain;
    for (int i = 0; i < 6; ++i) {
        parts.push_back(i % 2 ? ct::random_bytes(70000 + i, i) : ct::text_bytes(300000 + i, i));
        plain.insert(plain.end(), parts.back().begin(), parts.back().end());
    }
    const Bytes coded = joined_streams(parts, dir);
    io::MemorySource source(coded);
    EXPECT_EQ(decode(source, 0, 1), plain);
    EXPECT_EQ(decode(source, 0, 8), plain);
    // Room for one worker's piece and dictionary only: fewer workers, not a refusal.
    EXPECT_EQ(decode(source, 400000, 8), plain);

    // A damaged byte in the fifth piece (text, so coded) fails the read, after the pieces before
    // it.
    Bytes damaged = coded;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i)
        at += ct::read_bytes(dir / ("part" + std::to_string(i) + ".lzma2")).size() - 1;
    damaged[at + 40] ^= 0x5A;
    io::MemorySource bad(damaged);
    auto s = codecs::lzma2_parallel(bad, 0, bad.size(), 8, 0, 8);
    ASSERT_TRUE(s);
    EXPECT_FALSE(codecs::read_all(**s));
}

}  // namespace
