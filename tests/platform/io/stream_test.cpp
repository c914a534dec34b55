#include "io/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Bytes in memory that count the reads made of them and give at most `most` bytes per read,
// like a file that answers short.
class CountingSource final : public io::Source {
  public:
    CountingSource(std::span<const std::uint8_t> bytes, std::size_t most)
        : inner_(bytes), most_(most) {}
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        ++reads;
        return inner_.read_at(offset, buf.first(std::min(buf.size(), most_)));
    }
    std::uint64_t size() const override { return inner_.size(); }
    int reads = 0;

  private:
    io::MemorySource inner_;
    std::size_t most_;
};

// Reads through the buffer give the source's bytes wherever they fall against the buffer: inside
// it, across its end, past the end of the source, larger than it.
TEST(BufferedSource, GivesTheSourcesBytesAndSharesReadsOfNeighbours) {
    std::vector<std::uint8_t> data(100000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    for (std::size_t most : {std::size_t{1} << 20, std::size_t{3000}}) {
        CountingSource counted(data, most);
        io::Reader reader(counted, 4096);
        io::BufferedSource source(reader);
        ASSERT_EQ(source.size(), data.size());
        const std::pair<std::uint64_t, std::size_t> reads[] = {
            {0, 30},      {30, 100}, {130, 3000}, {4000, 200}, {4090, 30},  {5000, 4096},
            {9000, 9000}, {50, 10},  {99990, 30}, {100000, 5}, {200000, 5}, {12345, 0}};
        for (auto [at, len] : reads) {
            std::vector<std::uint8_t> got(len, 0xEE);
            auto n = source.read_full_at(at, got);
            ASSERT_TRUE(n) << at;
            const std::size_t want =
                at >= data.size() ? 0 : std::min<std::size_t>(len, data.size() - at);
            ASSERT_EQ(*n, want) << "at " << at << " length " << len;
            EXPECT_TRUE(std::equal(
                got.begin(), got.begin() + static_cast<long>(want),
                data.begin() + static_cast<long>(std::min<std::uint64_t>(at, data.size()))))
                << "at " << at << " length " << len;
        }
    }
    // Small records and the data between them, one after another, come from one read.
    CountingSource counted(data, data.size());
    io::Reader reader(counted, 4096);
    io::BufferedSource source(reader);
    std::vector<std::uint8_t> got(100);
    for (std::uint64_t at = 0; at + got.size() <= 4096; at += got.size())
        ASSERT_TRUE(source.read_exact_at(at, got));
    EXPECT_EQ(counted.reads, 1);
}

}  // namespace
