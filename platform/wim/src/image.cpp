/*
 * Opens a WIM image and decodes the resources in it. open() checks the header, reads the offset
 * table as a resource like any other, sorts its records into file streams and image metadata, and
 * then has each image's metadata parsed into members. Both the table and the metadata pass through
 * read_all(), read_resource() and ResourceReader, which yields one decoded piece at a time. Sizes
 * and offsets from the file are checked against limits or the file's length before they are used
 * to allocate or read.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include "codecs/table.hpp"
#include "fault.hpp"
#include "io/endian.hpp"
#include "wim/wim.hpp"

namespace wim {

namespace {

// The header fields read, by offset.
namespace field {
inline constexpr std::size_t HEADER_SIZE = 8;
inline constexpr std::size_t VERSION = 12;
inline constexpr std::size_t FLAGS = 16;
inline constexpr std::size_t CHUNK_SIZE = 20;
inline constexpr std::size_t PART = 40;
inline constexpr std::size_t TOTAL_PARTS = 42;
inline constexpr std::size_t IMAGE_COUNT = 44;
inline constexpr std::size_t OFFSET_TABLE = 48;
}  // namespace field

// An offset-table record, by offset.
namespace record {
inline constexpr std::size_t PART = 24;
inline constexpr std::size_t REFERENCES = 26;
inline constexpr std::size_t HASH = 30;
}  // namespace record

inline constexpr std::uint32_t ESD_VERSION = 0xE00;
inline constexpr std::uint32_t FIRST_VERSION = 0x10D00;
inline constexpr std::uint32_t HAS_COMPRESSION = 0x2;
inline constexpr std::uint32_t SPANNED = 0x8;
// Every bit from 17 up, not just the two known methods, so that a combination such as 0x60000
// matches neither and is refused.
inline constexpr std::uint32_t METHOD_BITS = ~std::uint32_t{0x1FFFF};
inline constexpr std::uint32_t FLAG_XPRESS = 0x20000;
inline constexpr std::uint32_t FLAG_LZX = 0x40000;
inline constexpr std::uint32_t DEFAULT_CHUNK = 32768;
// The most read_all() reserves on the strength of a declared size alone.
inline constexpr std::uint64_t RESERVE = 16ull << 20;
inline constexpr std::uint64_t WIDE_ENTRIES = 1ull << 32;

Error truncated(Cut cut, std::uint64_t a = 0, std::uint64_t b = 0) {
    Error e = err(Fault::Truncated, a, b);
    e.cut = cut;
    return e;
}

Resource resource_at(const std::uint8_t* p) {
    Resource r;
    // The stored size and the flags share eight bytes: the low 56 bits are the size and the top
    // byte, p[7], the flags. The bytes 10 00 00 00 00 00 00 04 give a size of 16 and the flag
    // COMPRESSED.
    r.size = io::le64(p) & 0x00FF'FFFF'FFFF'FFFFull;
    r.flags = p[7];
    r.offset = io::le64(p + 8);
    r.unpacked = io::le64(p + 16);
    return r;
}

// A read of exactly buf.size() bytes; a failure of any kind is the truncation of `cut`.
Status read_exact(io::Source& file, std::uint64_t offset, std::span<std::uint8_t> buf, Cut cut) {
    // Empty reads do occur: a resource of a single chunk has no chunk table.
    if (buf.empty()) return {};
    if (!file.read_exact_at(offset, buf)) return fail(truncated(cut));
    return {};
}

}  // namespace

bool no_hash(const Hash& h) {
    return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

Status decode_chunk(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    std::uint8_t compression) {
    // Equal lengths mean the chunk was stored raw. This comes before the check for NONE, so a raw
    // chunk is accepted even where the image names no compression.
    if (in.size() == out.size()) {
        if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
        return {};
    }
    if (compression == NONE) return fail(err(Fault::Uncompressed));
    const codecs::Method* m = codecs::wim_method(compression == LZX ? LZX : XPRESS);
    auto r = m->chunk(in, out);
    if (!r) {
        Error e = err(Fault::Decoder);
        e.chunk = r.error();
        return fail(std::move(e));
    }
    return {};
}

Result<ResourceReader> ResourceReader::open(io::Source& file, const Resource& r,
                                            std::uint32_t chunk_size, std::uint8_t compression) {
    // The saturating sum keeps a huge offset from wrapping round to a small one that would pass.
    if (add_sat(r.offset, r.size) > file.size())
        return fail(truncated(Cut::Placed, r.size, r.offset));
    ResourceReader reader(file, r, chunk_size, compression);
    if (!(r.flags & COMPRESSED)) {
        if (r.size != r.unpacked) return fail(err(Fault::PlainSize, r.unpacked, r.size));
        return reader;
    }
    // Handled apart because the subtraction below would wrap at zero.
    if (r.unpacked == 0) {
        if (r.size != 0) return fail(err(Fault::EmptyResource, r.size));
        return reader;
    }
    // One entry fewer than there are chunks, since the first chunk's start is known to be 0. With
    // chunks of 32768, 100000 bytes give 99999 / 32768 = 3 entries for 4 chunks, the last decoding
    // to 1696 bytes. The chunk size must not be zero; wim::open() replaces a zero with the
    // default.
    const std::uint64_t entries = (r.unpacked - 1) / chunk_size;
    reader.entry_width_ = r.unpacked >= WIDE_ENTRIES ? 8 : 4;
    // Comparing before multiplying keeps the product from overflowing; an excessive count becomes
    // UINT64_MAX and fails the next check.
    const std::uint64_t table =
        entries > MAX_CHUNK_TABLE ? UINT64_MAX : entries * reader.entry_width_;
    if (table > MAX_CHUNK_TABLE) return fail(err(Fault::ChunkTableTooLarge, table));
    // next() subtracts the table's size from the stored size, which cannot wrap once this holds.
    if (table > r.size) return fail(err(Fault::ChunkTableLarger, table, r.size));
    reader.table_bytes_ = table;
    reader.table_.resize(table);
    if (auto ok = read_exact(file, r.offset, reader.table_, Cut::ChunkTable); !ok)
        return fail(ok.error());
    return reader;
}

Result<std::span<const std::uint8_t>> ResourceReader::next() {
    if (produced_ >= res_.unpacked) return std::span<const std::uint8_t>{};
    const std::uint64_t rest = res_.unpacked - produced_;
    if (!(res_.flags & COMPRESSED)) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, PIECE));
        decoded_.resize(n);
        if (auto ok = read_exact(*file_, res_.offset + produced_, decoded_, Cut::Resource); !ok)
            return fail(ok.error());
        produced_ += n;
        return std::span<const std::uint8_t>(decoded_);
    }
    const std::uint64_t i = chunk_index_;
    const std::uint64_t w = std::min<std::uint64_t>(rest, chunk_);
    const std::uint64_t data = res_.size - table_bytes_;
    const bool last = rest <= chunk_;
    // The last chunk has no entry of its own and runs to the end of the data area.
    std::uint64_t end = data;
    if (!last) {
        const std::size_t at = static_cast<std::size_t>(i * entry_width_);
        // Entry i is where chunk i + 1 starts, and so where chunk i ends, counted from the end of
        // the table. With entries 20000 and 45000 and 60000 bytes of data, the three chunks are 0
        // to 20000, 20000 to 45000 and 45000 to 60000.
        end = entry_width_ == 8 ? io::le64(table_.data() + at) : io::le32(table_.data() + at);
    }
    // Chunks may not run backwards or leave the data area; this also keeps the subtraction below
    // from wrapping.
    if (end < start_ || end > data) return fail(err(Fault::ChunkBounds, i, start_, end, data));
    const std::uint64_t stored = end - start_;
    // A chunk that does not shrink is stored raw at its full size, so a longer one is damaged. The
    // check also bounds stored_ by the chunk size.
    if (stored > w) return fail(err(Fault::ChunkTooLong, i, stored, w));
    stored_.resize(static_cast<std::size_t>(stored));
    if (auto ok = read_exact(*file_, res_.offset + table_bytes_ + start_, stored_, Cut::Chunk); !ok)
        return fail(ok.error());
    decoded_.resize(static_cast<std::size_t>(w));
    if (auto ok = decode_chunk(stored_, decoded_, compression_); !ok) return fail(ok.error());
    // The position moves on only after the chunk has been read and decoded. The next chunk starts
    // where this one ended.
    start_ = end;
    ++chunk_index_;
    produced_ += w;
    return std::span<const std::uint8_t>(decoded_);
}

Status read_resource(io::Source& file, const Resource& resource, std::uint32_t chunk_size,
                     std::uint8_t compression,
                     const std::function<Status(std::span<const std::uint8_t>)>& consume) {
    auto reader = ResourceReader::open(file, resource, chunk_size, compression);
    if (!reader) return fail(reader.error());
    for (;;) {
        auto piece = reader->next();
        if (!piece) return fail(piece.error());
        // The reader's end mark, so `consume` is never handed an empty piece.
        if (piece->empty()) return {};
        if (auto ok = consume(*piece); !ok) return ok;
    }
}

Result<std::vector<std::uint8_t>> read_all(io::Source& file, const Resource& resource,
                                           std::uint32_t chunk_size, std::uint8_t compression,
                                           const std::optional<Hash>& expected) {
    if (resource.unpacked > MAX_RESOURCE)
        return fail(err(Fault::ResourceTooLarge, resource.unpacked));
    std::vector<std::uint8_t> out;
    // Capped because the declared size is not yet borne out by data: a claim of 512 MiB reserves
    // 16 MiB, and the vector grows as pieces arrive.
    out.reserve(static_cast<std::size_t>(std::min(resource.unpacked, RESERVE)));
    codecs::Sha1 sha;
    auto read = read_resource(file, resource, chunk_size, compression,
                              [&](std::span<const std::uint8_t> piece) -> Status {
                                  out.insert(out.end(), piece.begin(), piece.end());
                                  sha.update(piece);
                                  return {};
                              });
    if (!read) return fail(read.error());
    // The hash covers the decoded bytes, so it can be compared only after the last piece.
    if (expected && !no_hash(*expected) && sha.finish() != *expected)
        return fail(err(Fault::MetadataHash));
    return out;
}

Result<Wim> open(io::Source& file) {
    if (file.size() < HEADER_SIZE) return fail(err(Fault::Unrecognised));
    std::array<std::uint8_t, HEADER_SIZE> h;
    if (auto r = file.read_exact_at(0, h); !r) {
        Error e = err(Fault::HeaderRead);
        e.text = r.error().text;
        e.code = r.error().code;
        return fail(std::move(e));
    }
    if (std::memcmp(h.data(), "MSWIM\0\0\0", 8) != 0) return fail(err(Fault::Unrecognised));
    const std::uint32_t header_size = io::le32(&h[field::HEADER_SIZE]);
    if (header_size != HEADER_SIZE) return fail(err(Fault::HeaderSize, header_size));
    const std::uint32_t version = io::le32(&h[field::VERSION]);
    if (version == ESD_VERSION) return fail(err(Fault::Esd));
    if (version < FIRST_VERSION) return fail(err(Fault::OldVersion, version));
    const std::uint32_t flags = io::le32(&h[field::FLAGS]);
    if ((flags & SPANNED) || io::le16(&h[field::TOTAL_PARTS]) > 1) return fail(err(Fault::Split));

    Wim wim;
    const std::uint32_t stated_chunk = io::le32(&h[field::CHUNK_SIZE]);
    wim.chunk_size = stated_chunk == 0 ? DEFAULT_CHUNK : stated_chunk;
    if (flags & HAS_COMPRESSION) {
        const std::uint32_t method = flags & METHOD_BITS;
        if (method == FLAG_XPRESS) {
            wim.compression = XPRESS;
            const std::uint32_t c = wim.chunk_size;
            // A power of two shares no bit with the number below it: 32768 & 32767 is 0, while
            // 49152 & 49151 is 32768 and is refused.
            if (c < 4096 || c > 65536 || (c & (c - 1)) != 0) return fail(err(Fault::ChunkSize, c));
        } else if (method == FLAG_LZX) {
            wim.compression = LZX;
            if (wim.chunk_size != DEFAULT_CHUNK) return fail(err(Fault::ChunkSize, wim.chunk_size));
        } else {
            return fail(err(Fault::Method, method));
        }
    }
    const std::uint32_t images = io::le32(&h[field::IMAGE_COUNT]);
    if (images > MAX_IMAGES) return fail(err(Fault::ImageCount, images, MAX_IMAGES));
    const Resource table_at = resource_at(&h[field::OFFSET_TABLE]);
    // A tighter limit than the one in read_all(), applied before the table is read.
    if (table_at.unpacked > MAX_TABLE) return fail(err(Fault::TableTooLarge, table_at.unpacked));

    auto table = read_all(file, table_at, wim.chunk_size, wim.compression, std::nullopt);
    if (!table) return fail(table.error());
    if (table->size() % RECORD_SIZE != 0)
        return fail(err(Fault::TableRagged, table->size(), RECORD_SIZE));

    const std::uint16_t part = io::le16(&h[field::PART]);
    HashIndex index;
    std::vector<std::size_t> metadata;
    std::vector<std::uint64_t> offsets;
    std::uint64_t metadata_bytes = 0;
    const std::size_t records = table->size() / RECORD_SIZE;
    wim.streams.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint8_t* p = table->data() + i * RECORD_SIZE;
        Stream s;
        static_cast<Resource&>(s) = resource_at(p);
        std::memcpy(s.hash.data(), p + record::HASH, s.hash.size());
        if (s.flags & SOLID) return fail(err(Fault::Solid));
        // Added before the records are sorted, so that record i is always streams[i]; `index` and
        // `metadata` both store that number.
        wim.streams.push_back(s);
        if (!(s.flags & METADATA)) {
            // If two records share a hash, the later one wins.
            index[s.hash] = i;
            continue;
        }
        // Metadata of another part, or with no references, stays in `streams` but yields no image.
        if (io::le16(p + record::PART) != part || io::le32(p + record::REFERENCES) == 0) continue;
        // A linear search is enough, as `offsets` never outgrows the image count, itself at most
        // 4096.
        if (std::find(offsets.begin(), offsets.end(), s.offset) != offsets.end())
            return fail(err(Fault::MetadataTwice, s.offset));
        offsets.push_back(s.offset);
        metadata.push_back(i);
        if (metadata.size() > images) return fail(err(Fault::TooManyMetadata, images));
        // The limit applies to the sum over all images, on top of the limit read_all() sets for
        // each.
        metadata_bytes = add_sat(metadata_bytes, s.unpacked);
        if (metadata_bytes > MAX_METADATA) return fail(err(Fault::MetadataTooLarge, MAX_METADATA));
    }
    if (metadata.empty()) return fail(err(Fault::NoMetadata, images));

    Totals totals;
    // A second pass, because a member may refer to any stream and `index` is complete only once
    // all records are read. Images keep the order of their metadata records in the table.
    for (std::size_t n = 0; n < metadata.size(); ++n) {
        const Stream& s = wim.streams[metadata[n]];
        auto bytes = read_all(file, s, wim.chunk_size, wim.compression, s.hash);
        if (!bytes) return fail(bytes.error());
        // With several images, each one's paths begin with its number counted from one, such as
        // "1/" and "2/", which keeps equal paths apart; a lone image gets no prefix.
        const std::string prefix =
            metadata.size() == 1 ? std::string() : std::to_string(n + 1) + "/";
        // `totals` carries over from image to image, so its counts apply to the whole WIM.
        auto items = parse_metadata(*bytes, prefix, index, totals);
        if (!items) return fail(items.error());
        wim.images.push_back(std::move(*items));
    }
    return wim;
}

}  // namespace wim
