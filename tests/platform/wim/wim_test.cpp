// The WIM reader over images wimlib-imagex makes (every stream decoded must be the bytes that
// went in, over many chunks of every kind), over those images with header fields changed, and
// over resources and metadata made by hand.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/sha1.hpp"
#include "data.hpp"
#include "harness.hpp"
#include "io/endian.hpp"
#include "memory_limit.hpp"
#include "wim/wim.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using wim::Fault;

// Checks the WIM reader at four depths. Whole images captured by wimlib-imagex are opened, and
// decode_all follows each item to its stream and compares the decoded bytes with the source files.
// small_image and open_bytes then serve tests that patch one field of a good image in memory and
// expect one fault. Below that, resources and chunk tables are laid out by hand for read_resource,
// and the Metadata builder writes directory lists for parse_metadata. Checks that a lying size
// could turn into a huge allocation run through expect_refused, under a memory limit.
Bytes bytes_of(const fs::path& p) {
    const std::string s = th::read_file(p);
    return Bytes(s.begin(), s.end());
}

// Every stream of every item, decoded, by path.
std::map<std::string, Bytes> decode_all(io::Source& file, const wim::Wim& w, std::size_t* chunks) {
    std::map<std::string, Bytes> out;
    for (const auto& image : w.images) {
        for (const wim::Item& item : image) {
            // Folders and empty files have no stream and so get no entry in the result.
            if (!item.stream) continue;
            // An item holds an index into the image file's shared stream table, not the stream
            // itself.
            const wim::Stream& s = w.streams[*item.stream];
            Bytes data;
            codecs::Sha1 sha;
            // The decoded data arrives in pieces; the callback gathers them, feeds the hash and
            // counts them, and its empty status means carry on.
            auto read = wim::read_resource(file, s, w.chunk_size, w.compression,
                                           [&](std::span<const std::uint8_t> piece) -> wim::Status {
                                               data.insert(data.end(), piece.begin(), piece.end());
                                               sha.update(piece);
                                               ++*chunks;
                                               return {};
                                           });
            // EXPECT, since a function that returns a value cannot use ASSERT. The message, and
            // with it error(), is evaluated only when the read failed.
            EXPECT_TRUE(read) << item.path << ": fault " << static_cast<int>(read.error().fault);
            // The hash comes from the image's own table, so this check needs no source file and
            // names the item whose data is wrong.
            EXPECT_EQ(sha.finish(), s.hash) << item.path;
            // Keyed by path alone: with several images, a later item of the same path would
            // replace the earlier one.
            out[item.path] = std::move(data);
        }
    }
    return out;
}

// Files that make every kind of chunk: incompressible, text, long runs, x86 code (E8 bytes),
// sizes that end in an odd last chunk, and ones smaller than a chunk.
void make_inputs(const fs::path& src) {
    th::write_file(src / "random.bin", th::noise(300'000, 1));
    th::write_file(src / "text.txt", th::text(1'000'000, 2));
    std::string runs(200'000, '\0');
    // The first half stays zeros, one long run of a single byte; the second half repeats "ab", a
    // run with a period of two.
    for (std::size_t i = 100'000; i < runs.size(); ++i) runs[i] = "ab"[i % 2];
    th::write_file(src / "runs.bin", runs);
    th::write_file(src / "odd.txt", th::text(100'000, 3));
    th::write_file(src / "tiny.txt", "x");
    th::write_file(src / "small.txt", th::text(5000, 4));
    // The running test program itself, a ready source of real machine code.
    fs::copy_file("/proc/self/exe", src / "program");
    std::string mixed = th::text(150'001, 5);
    const std::string noise = th::noise(150'000, 6);
    // Eight stretches of 7000 noise bytes, one every 20,000, swapped in at equal length, so the
    // size stays 150,001. The last ends at 147,000, within the 150,000 bytes of noise.
    for (std::size_t i = 0; i < mixed.size(); i += 20'000) mixed.replace(i, 7000, noise, i, 7000);
    th::write_file(src / "mixed.bin", mixed);
}

TEST(WimPeers, EveryStreamDecodesToTheBytesThatWentIn) {
    // A missing tool fails the test with the package's name instead of skipping it.
    ASSERT_TRUE(th::have("wimlib-imagex")) << "wimlib-imagex (package wimtools) is needed";
    th::TempDir dir;
    make_inputs(dir / "src");
    // The chunk size decides how the data is cut and how many table entries there are, so XPRESS
    // is tried from 4096 to 65536. The settings with :100 ask the compressor for a higher level,
    // which gives other choices in the stream for the same input.
    const std::vector<std::vector<std::string>> settings = {
        {"--compress=none"},
        {"--compress=lzx"},
        {"--compress=xpress"},
        {"--compress=xpress", "--chunk-size=4096"},
        {"--compress=xpress", "--chunk-size=8192"},
        {"--compress=xpress", "--chunk-size=16384"},
        {"--compress=xpress", "--chunk-size=65536"},
        {"--compress=lzx:100"},
        {"--compress=xpress:100"},
    };
    for (const auto& setting : settings) {
        // The last option is the telling one: the chunk size where there is one, otherwise the
        // method.
        SCOPED_TRACE(setting.back());
        const fs::path image = dir / "i.wim";
        // The image of the previous setting goes first, so what is opened below was made with this
        // one.
        fs::remove(image);
        std::vector<std::string> argv = {"wimlib-imagex", "capture", (dir / "src").string(),
                                         image.string()};
        argv.insert(argv.end(), setting.begin(), setting.end());
        ASSERT_TRUE(th::peer(argv));
        auto file = io::FileSource::open(image);
        ASSERT_TRUE(file);
        auto w = wim::open(**file);
        ASSERT_TRUE(w) << "fault " << static_cast<int>(w.error().fault);
        std::size_t chunks = 0;
        const auto decoded = decode_all(**file, *w, &chunks);
        std::size_t files = 0;
        // Walking the source folder finds files the image lacks; the count after the loop finds
        // items it has too many. Every input has at least one byte, so each must have a stream.
        for (const auto& entry : fs::directory_iterator(dir / "src")) {
            ++files;
            const std::string name = entry.path().filename().string();
            ASSERT_TRUE(decoded.contains(name)) << name;
            EXPECT_TRUE(decoded.at(name) == bytes_of(entry.path())) << name;
        }
        EXPECT_EQ(decoded.size(), files);
        // Guards against inputs too small to test much. In 32 KiB chunks the seven written files
        // make 10 + 31 + 7 + 4 + 1 + 1 + 5 = 59; the program adds the rest. Uncompressed streams
        // have no chunks to count.
        if (setting[0] != "--compress=none") {
            EXPECT_GT(chunks, 60u);
        }
    }
}

// A hostile input's check, run in a child whose memory is capped: it passes when `refused`
// answers true there.
void expect_refused(const std::function<bool()>& refused) {
    // The answer becomes an exit code, 0 for refused, so running out of memory counts as a failure
    // just as an accepted input does.
    EXPECT_EQ(th::under_memory_limit(256u << 20, [&] { return refused() ? 0 : 1; }), 0);
}

// A small image made by wimlib, to change header fields in.
Bytes small_image(const std::string& compress) {
    th::TempDir dir;
    // 70,000 bytes make three chunks of 32 KiB, so the image has a stream with a chunk table as
    // well as the short one in the subfolder.
    th::write_file(dir / "src/a.txt", th::text(70'000, 7));
    th::write_file(dir / "src/sub/b.bin", th::noise(1000, 8));
    EXPECT_TRUE(th::peer({"wimlib-imagex", "capture", (dir / "src").string(),
                          (dir / "i.wim").string(), "--compress=" + compress}));
    return bytes_of(dir / "i.wim");
}

wim::Result<wim::Wim> open_bytes(const Bytes& b) {
    // The source lives only as long as this call. Callers look at success or the fault and must
    // not read streams through the result.
    io::MemorySource source(b);
    return wim::open(source);
}

TEST(WimHeader, RefusalsInTheirOrder) {
    ASSERT_TRUE(th::have("wimlib-imagex")) << "wimlib-imagex (package wimtools) is needed";
    const Bytes xpress = small_image("xpress");
    const Bytes lzx = small_image("lzx");
    // Both images open unchanged, so a refusal below comes from the patched field.
    ASSERT_TRUE(open_bytes(xpress));
    ASSERT_TRUE(open_bytes(lzx));
    // The image is taken by value: each call patches its own copy and the good image stays as it
    // was.
    const auto u32 = [](Bytes b, std::size_t at, std::uint32_t v) {
        io::store_le<std::uint32_t>(&b[at], v);
        return b;
    };
    const auto u16 = [](Bytes b, std::size_t at, std::uint16_t v) {
        io::store_le<std::uint16_t>(&b[at], v);
        return b;
    };
    // The original flags, so that a case can add one bit and keep the compression bits.
    const std::uint32_t flags = io::le32(&xpress[16]);
    struct Case {
        const char* what;
        Bytes image;
        Fault fault;
        std::uint64_t n0 = 0;
    };
    Bytes magic = xpress;
    // The last byte of the 8-byte magic.
    magic[7] = 1;
    Bytes table_size = xpress;
    // The offset table's entry starts at 48 and holds the stored size with flags, the offset and,
    // 16 bytes in, the original size, set here to one byte past 64 MiB.
    io::store_le<std::uint64_t>(&table_size[48 + 16], (64ull << 20) + 1);
    // Each case has the fault and the first number reported with it, 0 where none is given. Of the
    // XPRESS sizes, 2048 and 131072 lie outside the accepted range, while 24576 lies inside it but
    // is no power of two. The method cases keep 0x2, the compressed bit, and the number reported
    // is the method bit alone: 0x80002 gives 0x80000.
    const std::vector<Case> cases = {
        {"207 bytes", Bytes(xpress.begin(), xpress.begin() + 207), Fault::Unrecognised},
        {"a magic byte changed", magic, Fault::Unrecognised},
        {"a 212-byte header", u32(xpress, 8, 212), Fault::HeaderSize, 212},
        {"version 0xE00", u32(xpress, 12, 0xE00), Fault::Esd},
        {"version 1.12.0", u32(xpress, 12, 0x10C00), Fault::OldVersion, 0x10C00},
        {"the spanned flag", u32(xpress, 16, flags | 0x8), Fault::Split},
        {"two parts without the flag", u16(xpress, 42, 2), Fault::Split},
        {"XPRESS chunks of 2048", u32(xpress, 20, 2048), Fault::ChunkSize, 2048},
        {"XPRESS chunks of 131072", u32(xpress, 20, 131072), Fault::ChunkSize, 131072},
        {"XPRESS chunks of 24576", u32(xpress, 20, 24576), Fault::ChunkSize, 24576},
        {"LZX chunks of 65536", u32(lzx, 20, 65536), Fault::ChunkSize, 65536},
        {"compressed without a method", u32(xpress, 16, 0x2), Fault::Method, 0},
        {"LZMS", u32(xpress, 16, 0x80002), Fault::Method, 0x80000},
        {"XPRESS2", u32(xpress, 16, 0x200002), Fault::Method, 0x200000},
        {"4097 images", u32(xpress, 44, 4097), Fault::ImageCount, 4097},
        {"an offset table past 64 MiB", table_size, Fault::TableTooLarge, (64ull << 20) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fault and number are compared inside the limited run, since just its yes or no comes
        // back.
        expect_refused([&] {
            auto w = open_bytes(c.image);
            return !w && w.error().fault == c.fault && w.error().n[0] == c.n0;
        });
    }
    // Version 0x10E00, an LZX chunk size of 0, and bit 16 of the flags are all accepted.
    EXPECT_TRUE(open_bytes(u32(xpress, 12, 0x10E00)));
    EXPECT_TRUE(open_bytes(u32(lzx, 20, 0)));
    EXPECT_TRUE(open_bytes(u32(xpress, 16, flags | 0x10000)));
}

TEST(WimHeader, OffsetTableRecords) {
    ASSERT_TRUE(th::have("wimlib-imagex")) << "wimlib-imagex (package wimtools) is needed";
    const Bytes image = small_image("lzx");
    const std::uint64_t table = io::le64(&image[48 + 8]);
    // The top byte of the size field holds the flags, so it is masked off to leave a 56-bit
    // length.
    const std::uint64_t length = io::le64(&image[48]) & 0x00FFFFFFFFFFFFFF;
    // The records are patched in place below, which works only while the table is stored
    // uncompressed.
    ASSERT_EQ(image[48 + 7] & wim::COMPRESSED, 0) << "wimlib stores the offset table plainly";
    ASSERT_EQ(length % wim::RECORD_SIZE, 0u);
    // SIZE_MAX stands for not found. Byte 7 of a record holds its flags; the search keeps the
    // position of the metadata record, which the cases below change field by field.
    std::size_t metadata = SIZE_MAX;
    for (std::size_t at = table; at < table + length; at += wim::RECORD_SIZE)
        if (image[at + 7] & wim::METADATA) metadata = at;
    ASSERT_NE(metadata, SIZE_MAX);

    Bytes solid = image;
    // The flag on the first record is enough to refuse the whole image.
    solid[table + 7] |= wim::SOLID;
    EXPECT_EQ(open_bytes(solid).error().fault, Fault::Solid);
    Bytes unreferenced = image;
    // Offset 26 is the record's reference count. At 0 the metadata counts as unused, so the image
    // is left without any.
    io::store_le<std::uint32_t>(&unreferenced[metadata + 26], 0);
    EXPECT_EQ(open_bytes(unreferenced).error().fault, Fault::NoMetadata);
    Bytes other_part = image;
    // Offset 24 is the part number; a metadata record that belongs to part 2 does not count for
    // this file.
    io::store_le<std::uint16_t>(&other_part[metadata + 24], 2);
    EXPECT_EQ(open_bytes(other_part).error().fault, Fault::NoMetadata);
    Bytes wrong_hash = image;
    // One flipped bit in the stored hash at offset 30: the metadata itself is intact, and the
    // comparison alone fails.
    wrong_hash[metadata + 30] ^= 1;
    EXPECT_EQ(open_bytes(wrong_hash).error().fault, Fault::MetadataHash);
    Bytes no_hash = image;
    // Twenty zero bytes stand for no hash recorded, so the metadata is taken without a comparison,
    // unlike the flipped bit above.
    std::fill_n(&no_hash[metadata + 30], 20, 0);
    EXPECT_TRUE(open_bytes(no_hash));
    Bytes ragged = image;
    // One byte short of a whole number of records. The flags share these eight bytes with the
    // length, so the old top byte is put back.
    io::store_le<std::uint64_t>(&ragged[48], (length - 1) | (std::uint64_t{ragged[55]} << 56));
    // The original size has to follow, because a plain resource whose two sizes differ is refused
    // for that reason and the ragged length would not be reached.
    io::store_le<std::uint64_t>(&ragged[48 + 16], length - 1);
    auto r = open_bytes(ragged);
    EXPECT_EQ(r.error().fault, Fault::TableRagged);
    EXPECT_EQ(r.error().n[0], length - 1);
}

// Reads a resource laid out by hand.
wim::Result<Bytes> read(const Bytes& file, const wim::Resource& r, std::uint8_t compression,
                        std::uint32_t chunk = 32768) {
    io::MemorySource source(file);
    Bytes out;
    // The pieces are gathered into one buffer. On a failure the fault is returned and whatever was
    // decoded before it is dropped.
    auto ok = wim::read_resource(source, r, chunk, compression,
                                 [&](std::span<const std::uint8_t> p) -> wim::Status {
                                     out.insert(out.end(), p.begin(), p.end());
                                     return {};
                                 });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

TEST(WimResource, ChunksStoredAtTheirSizeAreCopiedEvenUnderLzx) {
    // 100,000 bytes in 32 KiB chunks: three table entries, the last chunk 1,696 bytes; E8 bytes
    // in a raw chunk are not translated.
    Bytes data = th::noise<Bytes>(100'000, 9);
    data[500] = 0xE8;
    // Four chunks need three entries, as the first always starts at 0. The entries 32768, 65536
    // and 98304 are the starts of the others, counted from the end of the table, and 100,000 -
    // 98,304 leaves the last chunk its 1,696 bytes.
    Bytes file(12);
    for (std::uint32_t i = 0; i < 3; ++i)
        io::store_le<std::uint32_t>(&file[4 * i], (i + 1) * 32768);
    file.insert(file.end(), data.begin(), data.end());
    // The fields are stored size, offset, original size and flags. The stored size is 100,012 with
    // the table, larger than the data itself.
    const wim::Resource r{file.size(), 0, data.size(), wim::COMPRESSED};
    // Read as LZX although nothing is compressed: each chunk takes up exactly its decoded size,
    // which marks it as stored, so the decoder must stay out of it.
    auto out = read(file, r, wim::LZX);
    ASSERT_TRUE(out) << static_cast<int>(out.error().fault);
    // Byte 500, the E8, would be the start of a changed address if the x86 translation ran over
    // stored chunks.
    EXPECT_TRUE(*out == data);
}

TEST(WimResource, LayoutChecks) {
    const Bytes file(100, 0);
    struct Case {
        const char* what;
        wim::Resource r;
        Fault fault;
        std::array<std::uint64_t, 4> n;
    };
    // The numbers with each fault are checked too. 60 bytes at offset 50 end at 110, past the
    // file's 100. 100,000 bytes in 32 KiB chunks need three 4-byte entries, 12 bytes, where the
    // resource has 8.
    const std::vector<Case> cases = {
        {"past the end", {60, 50, 60, 0}, Fault::Truncated, {60, 50, 0, 0}},
        {"a plain one of another size", {10, 0, 11, 0}, Fault::PlainSize, {11, 10, 0, 0}},
        {"an empty one that occupies bytes",
         {5, 0, 0, wim::COMPRESSED},
         Fault::EmptyResource,
         {5, 0, 0, 0}},
        {"a chunk table larger than the resource",
         {8, 0, 100'000, wim::COMPRESSED},
         Fault::ChunkTableLarger,
         {12, 8, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused([&] {
            auto out = read(file, c.r, wim::XPRESS);
            return !out && out.error().fault == c.fault && out.error().n == c.n;
        });
    }
    // A 5 GiB stream has 8-byte entries: its table alone is past what the file holds.
    auto big = read(file, {90, 0, 5ull << 30, wim::COMPRESSED}, wim::XPRESS);
    EXPECT_EQ(big.error().fault, Fault::ChunkTableLarger);
    // 5 GiB are 163,840 chunks, so 163,839 entries of 8 bytes: 1,310,712 bytes of table against
    // the 90 stored.
    EXPECT_EQ(big.error().n[0], ((5ull << 30) - 1) / 32768 * 8);

    // Two chunks of 4096: the table's one entry out of the data area, then longer than 4096.
    Bytes two(4 + 5000, 0);
    io::store_le<std::uint32_t>(&two[0], 6000);
    // 8192 bytes in chunks of 4096 are two chunks and one entry. It starts the second chunk at
    // 6000 in a data area of 5000, so chunk 0 would run from 0 to 6000; the fault reports the
    // chunk, both ends and the area's size.
    auto bounds = read(two, {two.size(), 0, 8192, wim::COMPRESSED}, wim::XPRESS, 4096);
    EXPECT_EQ(bounds.error().fault, Fault::ChunkBounds);
    EXPECT_EQ(bounds.error().n, (std::array<std::uint64_t, 4>{0, 0, 6000, 5000}));
    io::store_le<std::uint32_t>(&two[0], 4097);
    // 4097 is inside the 5000 bytes, so the bounds hold, but chunk 0 would then take one byte more
    // than the 4096 it decodes to.
    auto longer = read(two, {two.size(), 0, 8192, wim::COMPRESSED}, wim::XPRESS, 4096);
    EXPECT_EQ(longer.error().fault, Fault::ChunkTooLong);
    EXPECT_EQ(longer.error().n, (std::array<std::uint64_t, 4>{0, 4097, 4096, 0}));
    // A chunk stored in 0 bytes goes to the decoder, which wants its table.
    io::store_le<std::uint32_t>(&two[0], 0);
    auto empty = read(two, {two.size(), 0, 8192, wim::COMPRESSED}, wim::XPRESS, 4096);
    EXPECT_EQ(empty.error().fault, Fault::Decoder);
    // A decoder's fault carries the place where the chunk was cut: here the code table at its
    // start, of which there is not a byte.
    EXPECT_EQ(empty.error().chunk.cut, codecs::ChunkCut::XpressTable);
    // An image without compression holds no chunk smaller than its size.
    const Bytes stored(10, 0);
    Bytes out(20);
    // Ten bytes for a chunk of twenty would need decoding, and there is no method to do it with.
    // The same ten for a chunk of ten are a plain copy.
    EXPECT_EQ(wim::decode_chunk(stored, out, wim::NONE).error().fault, Fault::Uncompressed);
    EXPECT_TRUE(wim::decode_chunk(stored, std::span(out).first(10), wim::NONE));
}

// Directory entries and lists laid out by hand.
class Metadata {
  public:
    // The metadata starts with the security block, whose first 4 bytes give its length. Only that
    // number is written, whatever is passed, so a value above 8 claims bytes that the builder does
    // not add.
    explicit Metadata(std::uint32_t security = 0) : b_(8, 0) {
        io::store_le<std::uint32_t>(b_.data(), security);
    }
    // Fields left at their defaults are written as zeros: no time, no hash, no tag. Names are
    // UTF-16, as in the file.
    struct Entry {
        std::u16string name = {};
        std::uint32_t attributes = 0;
        wim::Hash hash{};
        // Counted in units of 100 ns from 1601, as Windows does.
        std::uint64_t written = 0;
        std::uint32_t tag = 0;
        std::vector<wim::Hash> streams = {};  // unnamed stream entries
        std::uint64_t length = 0;             // 0: the right one
    };
    // Appends a list; answers the position of each entry, to point a subdirectory at a list.
    std::vector<std::size_t> list(const std::vector<Entry>& entries) {
        std::vector<std::size_t> at;
        for (const Entry& e : entries) {
            // The position is taken before the entry is appended; it counts from the start of the
            // metadata, as the offsets in the format do.
            at.push_back(b_.size());
            const std::size_t name = e.name.size() * 2;
            // The fixed part of 102 bytes, the name and its 2-byte terminator, rounded up to 8. An
            // empty name gives 104, and "f" gives 106 rounded to 112.
            const std::size_t length = e.length ? e.length : (102 + name + 2 + 7) / 8 * 8;
            // Large enough for the fixed part and the name even if the case declares less, so the
            // writes below stay inside the buffer; the resize after them cuts it to the declared
            // length.
            Bytes d(std::max<std::size_t>(length, 102 + name), 0);
            io::store_le<std::uint64_t>(&d[0], length);
            io::store_le<std::uint32_t>(&d[8], e.attributes);
            io::store_le<std::uint64_t>(&d[56], e.written);
            std::memcpy(&d[64], e.hash.data(), 20);
            io::store_le<std::uint32_t>(&d[88], e.tag);
            io::store_le<std::uint16_t>(&d[96], static_cast<std::uint16_t>(e.streams.size()));
            // The length of the name is in bytes, not units, and leaves the terminator out.
            io::store_le<std::uint16_t>(&d[100], static_cast<std::uint16_t>(name));
            for (std::size_t i = 0; i < e.name.size(); ++i)
                io::store_le<std::uint16_t>(&d[102 + 2 * i], e.name[i]);
            d.resize(length);
            b_.insert(b_.end(), d.begin(), d.end());
            // Stream entries follow the directory entry and are not part of its length. They are
            // 40 bytes with the hash at 16; the name length stays 0, which makes them unnamed.
            for (const wim::Hash& h : e.streams) {
                Bytes s(40, 0);
                io::store_le<std::uint64_t>(&s[0], 40);
                std::memcpy(&s[16], h.data(), 20);
                b_.insert(b_.end(), s.begin(), s.end());
            }
        }
        // Eight zero bytes, read as an entry of length 0, end the list. An empty list is just
        // these.
        b_.resize(b_.size() + 8, 0);
        return at;
    }
    // Writes the subdirectory offset, 16 bytes into the entry. Pass a position that list() gave;
    // an entry never pointed keeps 0, which means no subdirectory.
    void point(std::size_t entry, std::uint64_t list) {
        io::store_le<std::uint64_t>(&b_[entry + 16], list);
    }
    // Where the next list() will begin. Call point() with it before that list is appended, or the
    // folder leads past its children.
    std::size_t end() const { return b_.size(); }
    const Bytes& bytes() const { return b_; }

  private:
    Bytes b_;
};

// Windows file attribute bits, as the entries store them.
constexpr std::uint32_t DIR = 0x10;
constexpr std::uint32_t REPARSE = 0x400;

// A hash of twenty equal bytes: enough to tell streams apart in an index without any data behind
// them.
wim::Hash hash_of(std::uint8_t v) {
    wim::Hash h{};
    h.fill(v);
    return h;
}

// With the default empty index, any hash that is not zero belongs to no stream, which the
// missing-stream case uses. The totals start afresh on each call, so limits counted over several
// images do not build up between tests.
wim::Result<std::vector<wim::Item>> parse(const Metadata& m, const wim::HashIndex& index = {},
                                          std::string_view prefix = "") {
    wim::Totals totals;
    return wim::parse_metadata(m.bytes(), prefix, index, totals);
}

// A root entry leading to `top`, the list that follows it.
Metadata rooted(std::vector<Metadata::Entry> top, std::uint32_t security = 0) {
    Metadata m(security);
    const auto root = m.list({{.name = u"", .attributes = DIR}});
    // end() is read before the list is appended, so it is the place where `top` will start.
    m.point(root[0], m.end());
    m.list(top);
    return m;
}

TEST(WimMetadata, TreeOrderPathsTimesAndStreams) {
    // Maps a hash to its stream's number: 1 to stream 0 and 2 to stream 1. Hash 9, used for the
    // link below, is left out on purpose.
    wim::HashIndex index{{hash_of(1), 0}, {hash_of(2), 1}};
    Metadata m;
    const auto root = m.list({{.name = u"", .attributes = DIR}});
    m.point(root[0], m.end());
    const auto top = m.list(
        {{.name = u"A", .attributes = DIR},
         {.name = u"B", .attributes = DIR},
         {.name = u"c", .hash = hash_of(1), .written = 116444736000000000},
         {.name = u"d", .streams = {hash_of(2)}},
         {.name = u"e"},
         {.name = u"link", .attributes = REPARSE, .hash = hash_of(9), .tag = wim::TAG_SYMLINK},
         {.name = u"junction", .attributes = DIR | REPARSE, .tag = wim::TAG_MOUNT_POINT},
         {.name = u"void", .attributes = DIR}});
    m.point(top[0], m.end());
    const auto a = m.list({{.name = u"A1", .attributes = DIR}});
    // B's list is stored before that of A1, while the paths expected below have A1's child before
    // B1: the order comes from the tree, not from where lists lie in the metadata.
    m.point(top[1], m.end());
    m.list({{.name = u"B1"}});
    m.point(a[0], m.end());
    // The name is one character outside the 16-bit range, so two units that must become four UTF-8
    // bytes. The time is 11,644,473,601 seconds after 1601, one second into 1970.
    m.list({{.name = u"\U0001F600", .written = 10'000'000ull * 11'644'473'601ull}});

    auto items = parse(m, index, "2/");
    ASSERT_TRUE(items) << static_cast<int>(items.error().fault);
    std::vector<std::string> paths;
    for (const auto& i : *items) paths.push_back(i.path);
    // A level is given whole before its folders are entered, and a folder's subtree is finished
    // before the next folder's. The root itself is no item, folders end in a slash, and links and
    // junctions do not. "void" has no subdirectory list and is an empty folder.
    EXPECT_EQ(paths, (std::vector<std::string>{"2/A/", "2/B/", "2/c", "2/d", "2/e", "2/link",
                                               "2/junction", "2/void/", "2/A/A1/",
                                               "2/A/A1/\xF0\x9F\x98\x80", "2/B/B1"}));
    const auto& it = *items;
    EXPECT_TRUE(it[0].is_dir);
    // A stored time of 0 reads as no time at all, not as the year 1601.
    EXPECT_FALSE(it[0].modified);
    // 116,444,736,000,000,000 units of 100 ns are the 11,644,473,600 seconds from 1601 to 1970, so
    // this is 0 and still a time that is present.
    EXPECT_EQ(it[2].modified, 0);
    EXPECT_EQ(it[2].stream, 0u);
    EXPECT_EQ(it[3].stream, 1u);  // from its unnamed stream entry
    EXPECT_FALSE(it[4].stream);   // an empty file
    EXPECT_TRUE(it[5].reparse);
    EXPECT_FALSE(it[5].stream);  // a link's missing stream is no failure
    EXPECT_FALSE(it[6].is_dir);  // a junction is no folder
    EXPECT_EQ(it[6].reparse_tag, wim::TAG_MOUNT_POINT);
    EXPECT_EQ(it[9].modified, 1);
}

// A tree whose one folder "x" holds the entries given.
Metadata in_folder(std::vector<Metadata::Entry> entries) {
    Metadata m;
    const auto root = m.list({{.name = u"", .attributes = DIR}});
    m.point(root[0], m.end());
    const auto top = m.list({{.name = u"x", .attributes = DIR}});
    // Same chain as in rooted(), one level deeper: the folder adds "x/" to the path of the
    // entries, which the length case counts on.
    m.point(top[0], m.end());
    m.list(entries);
    return m;
}

TEST(WimMetadata, DamageAndLimits) {
    struct Case {
        const char* what;
        Metadata m;
        Fault fault;
        std::uint64_t n0;
        std::string text = {};
    };
    std::vector<Case> cases;
    // No index is passed to parse, so hash 7 is found nowhere; the fault names the path and has no
    // number.
    cases.push_back({"a file whose stream is missing", rooted({{.name = u"f", .hash = hash_of(7)}}),
                     Fault::MissingStream, 0, "f"});
    // 120 is the position of the bad entry: 8 bytes of security block, 104 of root entry and 8
    // that end the root's list. 106 would hold the name but is no multiple of 8.
    cases.push_back({"an entry of 106 bytes", rooted({{.name = u"f", .length = 106}}),
                     Fault::EntryLength, 120});
    // 96 is a multiple of 8 but shorter than the 102 bytes of the fixed part.
    cases.push_back(
        {"an entry of 96 bytes", rooted({{.name = u"f", .length = 96}}), Fault::EntryLength, 120});
    {
        Metadata m;
        const auto root = m.list({{.name = u"", .attributes = DIR}});
        m.point(root[0], m.end());
        const auto top = m.list({{.name = u"loop", .attributes = DIR}});
        // Without the overlap check this would go round, adding a folder to the path each time.
        m.point(top[0], top[0]);  // the list holding the folder itself
        cases.push_back({"a subdirectory of the list itself", m, Fault::Overlap, top[0]});
    }
    {
        Metadata m;
        const auto root = m.list({{.name = u"", .attributes = DIR}});
        m.point(root[0], m.end());
        // 257 lists, each with one folder that leads to the next; the last leads to the empty list
        // added after the loop. The number reported is 256, the depth that is still allowed.
        for (int depth = 0; depth <= 256; ++depth) {
            const auto d = m.list({{.name = u"d", .attributes = DIR}});
            m.point(d[0], m.end());
        }
        m.list({});
        cases.push_back({"folders 257 deep", m, Fault::TooDeep, 256});
    }
    // "x/" and a name of 32,765 units make 32,767; an emoji counts two.
    cases.push_back({"a path of 32,768 units",
                     in_folder({{.name = std::u16string(32765, u'y')},
                                {.name = std::u16string(32764, u'y') + u"\U0001F600"}}),
                     Fault::PathLength, 32767});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused([&] {
            auto items = parse(c.m);
            // The text is compared in every case, so a fault that carries a path where none is
            // expected fails too.
            return !items && items.error().fault == c.fault && items.error().n[0] == c.n0 &&
                   items.error().text == c.text;
        });
    }
    // The first of the two names alone: the longest path allowed is read, giving the folder and
    // the file.
    auto longest = parse(in_folder({{.name = std::u16string(32765, u'y')}}));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 2u);

    wim::Totals t;
    // One byte less than the 8 of the security block's header, so not even its length can be read.
    const Bytes seven(7, 0);
    auto short_one = wim::parse_metadata(seven, "", {}, t);
    EXPECT_EQ(short_one.error().fault, Fault::MetadataShort);
    EXPECT_EQ(short_one.error().n[0], 7u);
    // A security block of 13 bytes in 16 bytes of metadata leaves no room for the root.
    Bytes sixteen(16, 0);
    // The low byte of the little-endian length; the others stay 0.
    sixteen[0] = 13;
    auto security = wim::parse_metadata(sixteen, "", {}, t);
    EXPECT_EQ(security.error().fault, Fault::Security);
    EXPECT_EQ(security.error().n[0], 13u);
}

}  // namespace
