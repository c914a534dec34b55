#pragma once
// Microsoft WIM images, read only: the header, the offset table of resources, the chunk walk of
// a resource, and the directory tree of each image's metadata. Failures are codes with the
// numbers they show, so that the caller words them in its own languages.
#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/chunk.hpp"
#include "codecs/sha1.hpp"
#include "io/stream.hpp"

namespace wim {

enum class Fault : std::uint8_t {
    // The image.
    Unrecognised,      // too short or no magic
    HeaderRead,        // the header could not be read: `text`, `code`
    HeaderSize,        // n0 = the size claimed
    Esd,               // version 0xE00
    OldVersion,        // n0 = the version
    Split,             // a part of a split set
    Method,            // n0 = the compression bits
    ChunkSize,         // n0 = the chunk size
    ImageCount,        // n0 = the count, n1 = the limit
    TableTooLarge,     // n0 = the offset table's unpacked size
    TableRagged,       // n0 = its length, n1 = the record size
    Solid,             // a solid resource
    MetadataTwice,     // n0 = the offset
    TooManyMetadata,   // n0 = the header's image count
    MetadataTooLarge,  // n0 = the limit
    NoMetadata,        // n0 = the header's image count
    // Resources.
    ResourceTooLarge,    // n0 = its unpacked size
    Truncated,           // `cut` says what ran out (n0 = stored size, n1 = offset for Placed)
    PlainSize,           // n0 = unpacked size, n1 = stored size
    EmptyResource,       // n0 = the stored size
    ChunkTableTooLarge,  // n0 = its size
    ChunkTableLarger,    // n0 = its size, n1 = the stored size
    ChunkBounds,         // n0 = the chunk, n1 = start, n2 = end, n3 = the data area
    ChunkTooLong,        // n0 = the chunk, n1 = stored length, n2 = decoded size
    ChunkLength,         // n0 = decoded length, n1 = the size declared
    MetadataHash,        // an image's metadata fails its SHA-1
    Uncompressed,        // a compressed chunk in an image that says it is uncompressed
    Decoder,             // the chunk decoder failed: `chunk`
    // Metadata.
    MetadataShort,   // n0 = its length
    Security,        // n0 = the security block's length
    ListPastEnd,     // n0 = the offset
    EntryLength,     // n0 = the offset, n1 = the length
    TooManyMembers,  // n0 = the limit
    NameLength,      // n0 = the name length
    PathLength,      // n0 = the limit
    MissingStream,   // `text` = the path
    PathBytes,       // n0 = the limit
    TooDeep,         // n0 = the limit
    Overlap,         // n0 = the offset of the list
};

// What ran out when a read came short.
enum class Cut : std::uint8_t {
    Placed,      // the resource lies past the end of the file (found before reading)
    Resource,    // a plain resource's bytes
    ChunkTable,  // the chunk table
    Chunk,       // a chunk's bytes
};

struct Error {
    Fault fault = Fault::Unrecognised;
    std::array<std::uint64_t, 4> n{};
    Cut cut = Cut::Placed;
    codecs::ChunkError chunk{};
    std::string text;
    int code = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

// The limits of the reader.
inline constexpr std::size_t HEADER_SIZE = 208;
inline constexpr std::size_t RECORD_SIZE = 50;
inline constexpr std::uint64_t MAX_IMAGES = 4096;
inline constexpr std::uint64_t MAX_TABLE = 64ull << 20;
inline constexpr std::uint64_t MAX_METADATA = 2ull << 30;
inline constexpr std::uint64_t MAX_RESOURCE = 512ull << 20;
inline constexpr std::uint64_t MAX_CHUNK_TABLE = 64ull << 20;
inline constexpr std::uint64_t MAX_MEMBERS = 8'388'608;
inline constexpr std::uint64_t MAX_PATH_UNITS = 32'767;
inline constexpr std::uint64_t MAX_PATH_BYTES = 512ull << 20;
inline constexpr std::uint64_t MAX_DEPTH = 256;
inline constexpr std::size_t PIECE = 256 * 1024;

// Resource flags.
inline constexpr std::uint8_t METADATA = 0x02;
inline constexpr std::uint8_t COMPRESSED = 0x04;
inline constexpr std::uint8_t SOLID = 0x10;

// Compression codes.
inline constexpr std::uint8_t NONE = 0;
inline constexpr std::uint8_t LZX = 1;
inline constexpr std::uint8_t XPRESS = 2;

// Reparse tags with labels of their own.
inline constexpr std::uint32_t TAG_SYMLINK = 0xA000000C;
inline constexpr std::uint32_t TAG_MOUNT_POINT = 0xA0000003;

using Hash = codecs::Sha1Digest;

// Where a resource lies and what it decodes to.
struct Resource {
    std::uint64_t size = 0;  // stored
    std::uint64_t offset = 0;
    std::uint64_t unpacked = 0;  // decoded
    std::uint8_t flags = 0;
};

// One record of the offset table.
struct Stream : Resource {
    Hash hash{};
};

// One member of one image.
struct Item {
    std::optional<std::int64_t> modified;  // seconds since 1970 UTC
    std::optional<std::size_t> stream;     // an index into Wim::streams
    std::string path;                      // with the image prefix; a folder's ends in '/'
    bool reparse = false;
    std::uint32_t reparse_tag = 0;
    bool is_dir = false;  // a folder that is no reparse point
};

struct Wim {
    std::vector<Stream> streams;
    std::vector<std::vector<Item>> images;
    std::uint32_t chunk_size = 32768;
    std::uint8_t compression = NONE;
};

// Running totals of the members and path bytes over every image of one WIM.
struct Totals {
    std::uint64_t members = 0;
    std::uint64_t path_bytes = 0;
};

struct HashKey {
    std::size_t operator()(const Hash& h) const {
        std::size_t v;
        static_assert(sizeof v <= sizeof(Hash));
        std::memcpy(&v, h.data(), sizeof v);
        return v;
    }
};
using HashIndex = std::unordered_map<Hash, std::size_t, HashKey>;

// Opens an image read through `file`, which the caller keeps for every later read.
Result<Wim> open(io::Source& file);

// Decodes one chunk into the whole of `out`: a chunk stored at its full size is copied.
Status decode_chunk(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    std::uint8_t compression);

// The pieces of one resource in order: a plain one in reads of 256 KiB, a compressed one chunk
// by chunk, each decoded on its own.
class ResourceReader {
  public:
    // Checks where the resource lies (and reads the chunk table); nothing else is read yet.
    static Result<ResourceReader> open(io::Source& file, const Resource& resource,
                                       std::uint32_t chunk_size, std::uint8_t compression);
    // The next piece, valid until the next call; empty at the end.
    Result<std::span<const std::uint8_t>> next();

  private:
    ResourceReader(io::Source& file, const Resource& r, std::uint32_t chunk, std::uint8_t c)
        : file_(&file), res_(r), chunk_(chunk), compression_(c) {}
    io::Source* file_;
    Resource res_;
    std::uint32_t chunk_;
    std::uint8_t compression_;
    std::uint64_t produced_ = 0;
    std::uint64_t chunk_index_ = 0;
    std::uint64_t start_ = 0;  // of the next chunk within the data area
    std::uint64_t table_bytes_ = 0;
    unsigned entry_width_ = 4;
    std::vector<std::uint8_t> table_;
    std::vector<std::uint8_t> stored_;
    std::vector<std::uint8_t> decoded_;
};

// Hands every piece of a resource to `consume`, whose failure ends the walk.
Status read_resource(io::Source& file, const Resource& resource, std::uint32_t chunk_size,
                     std::uint8_t compression,
                     const std::function<Status(std::span<const std::uint8_t>)>& consume);

// The whole of one resource in memory (at most 512 MiB), checked against `expected` unless
// that is absent or all zeros.
Result<std::vector<std::uint8_t>> read_all(io::Source& file, const Resource& resource,
                                           std::uint32_t chunk_size, std::uint8_t compression,
                                           const std::optional<Hash>& expected);

// One image's members from its metadata.
Result<std::vector<Item>> parse_metadata(std::span<const std::uint8_t> metadata,
                                         std::string_view prefix, const HashIndex& index,
                                         Totals& totals);

// Whether a recorded hash is absent (twenty zero bytes).
bool no_hash(const Hash& h);

}  // namespace wim
