/*
 * Exercises the byte streams from single reads up to buffered ones. Sources that give short reads
 * or fail on demand stand under the full and exact reads, the Reader and the BufferedSource, while
 * real files in a temporary folder serve FileSource and FileSink. The results are compared with
 * the original bytes, and in two places the source's count of reads shows how the work was split.
 * The last test covers the error texts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "data.hpp"
#include "harness.hpp"
#include "io/stream.hpp"
#include "sources.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

TEST(Source, ExactAndFullReadsOverShortReads) {
    const Bytes data = th::noise<Bytes>(1000, 1);
    th::TestSource source(data, 7);  // every read a short one
    Bytes got(400);
    ASSERT_TRUE(source.read_exact_at(500, got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 500));
    // At 7 bytes a read, 400 bytes take 58 reads.
    EXPECT_GT(source.reads, 50u);

    // From 900 there are 100 bytes left for a buffer of 400. A full read reports how many it got,
    // while an exact read treats the same shortage as an error.
    auto full = source.read_full_at(900, got);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, 100u);
    auto past = source.read_exact_at(900, got);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text, "unexpected end of file");

    // The read starts at 0 and has to pass 600, so the failure comes after some bytes have already
    // arrived. It must still be reported, and not as a short count.
    source.fail_at = 600;
    auto failed = source.read_full_at(0, got = Bytes(700));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EIO);
}

TEST(FileSource, ReadsAndRefusesFolders) {
    th::TempDir tmp;
    th::write_file(tmp / "f", "0123456789");
    auto file = io::FileSource::open(tmp / "f");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->size(), 10u);
    Bytes buf(4);
    auto n = (*file)->read_at(8, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    // Reading at the very end is no error but gives 0 bytes.
    EXPECT_EQ((*file)->read_at(10, buf).value(), 0u);

    // On Linux a read-only open(2) of a folder succeeds, so the folder has to be recognised before
    // a source is handed out.
    auto folder = io::FileSource::open(tmp.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
    auto missing = io::FileSource::open(tmp / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

// A writer that goes back to complete a header: the buffered bytes, the rewritten ones and the
// ones after them all land where they belong, across several buffer flushes.
TEST(FileSink, SeekingBackCompletesAHeader) {
    th::TempDir tmp;
    auto sink = io::FileSink::open(tmp / "out", O_CREAT | O_TRUNC);
    ASSERT_TRUE(sink);
    // More than three pieces, so early parts of the body have left the buffer by the time the
    // writer goes back.
    const Bytes body = th::noise<Bytes>(3 * io::PIECE + 5, 2);
    ASSERT_TRUE((*sink)->write(Bytes(8, 0)));
    ASSERT_TRUE((*sink)->write(body));
    const std::uint64_t end = (*sink)->position();
    ASSERT_TRUE((*sink)->seek(2));
    ASSERT_TRUE((*sink)->write(Bytes{'H', 'D', 'R'}));
    EXPECT_EQ((*sink)->position(), 5u);
    // Without going back to the end, the last byte would land at offset 5, inside the header.
    ASSERT_TRUE((*sink)->seek(end));
    ASSERT_TRUE((*sink)->write(Bytes{'!'}));
    ASSERT_TRUE((*sink)->finish());
    ASSERT_TRUE((*sink)->close());

    std::string want(2, '\0');
    want += "HDR";
    want += std::string(3, '\0');
    want.append(body.begin(), body.end());
    want += '!';
    EXPECT_EQ(th::read_file(tmp / "out"), want);
}

TEST(Reader, SmallFieldsAcrossBufferEdges) {
    const Bytes data = th::noise<Bytes>(10000, 3);
    th::TestSource source(data, 333);
    // A buffer of 64 is no multiple of the 10-byte field, so fields straddle its edge, the first
    // of them at bytes 60 to 69.
    io::Reader reader(source, 64);
    Bytes field(10);
    std::size_t at = 0;
    while (at + field.size() <= data.size()) {
        ASSERT_TRUE(reader.read_exact(field)) << at;
        ASSERT_TRUE(std::equal(field.begin(), field.end(), data.begin() + at)) << at;
        at += field.size();
    }
    // Five bytes are left for a field of ten. The seek that follows shows that the reader still
    // works after this failure.
    reader.seek(9995);
    auto tail = reader.read_exact(field);
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error().text, "unexpected end of file");
    reader.seek(4);
    ASSERT_TRUE(reader.read_exact(field));
    EXPECT_TRUE(std::equal(field.begin(), field.end(), data.begin() + 4));
    EXPECT_EQ(reader.position(), 14u);
}

// Reads through the buffer give the source's bytes wherever they fall against the buffer: inside
// it, across its end, past the end of the source, larger than it.
TEST(BufferedSource, GivesTheSourcesBytesAndSharesReadsOfNeighbours) {
    std::vector<std::uint8_t> data(100000);
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so bytes from a wrong
    // offset do not match by chance.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // One source can fill the 4096-byte buffer in a single read, the other gives at most 3000
    // bytes at a time.
    for (std::size_t most : {std::size_t{1} << 20, std::size_t{3000}}) {
        th::TestSource counted(data, most);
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
            // Nothing is expected from the end onwards, and at 99990 there are 10 bytes of the 30
            // asked for.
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
    th::TestSource counted(data, data.size());
    io::Reader reader(counted, 4096);
    io::BufferedSource source(reader);
    std::vector<std::uint8_t> got(100);
    // Forty reads of 100 bytes stay within the first 4096, so one filling of the buffer must serve
    // them all.
    for (std::uint64_t at = 0; at + got.size() <= 4096; at += got.size())
        ASSERT_TRUE(source.read_exact_at(at, got));
    EXPECT_EQ(counted.reads, 1u);
}

TEST(SystemText, TheSystemsWordsForAnErrno) {
    EXPECT_EQ(io::system_text(ENOENT), "No such file or directory");
    EXPECT_EQ(io::system_text(ENOSPC), "No space left on device");
    const io::Error e = io::Error::from_errno(EACCES);
    EXPECT_EQ(e.code, EACCES);
    EXPECT_EQ(e.text, "Permission denied");
    EXPECT_EQ(io::system_text(99999), "Unknown error 99999");
}
