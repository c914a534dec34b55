#pragma once
// The reading side of the ZIP component: the central directory of an archive in a byte source,
// each member's local header checked against it, and member readers that decrypt, decompress
// and verify. Nothing here knows of the program that uses it.
//
//     auto archive = zip::Archive::open(source);          // the source must outlive it
//     for (std::size_t i = 0; i < archive->size(); i++) {
//         auto reader = archive->open(i, {.password = pw});
//         while (auto n = reader->read(buffer)) { if (*n == 0) break; ... }
//     }
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/codec.hpp"
#include "io/stream.hpp"
#include "zip/error.hpp"
#include "zip/member.hpp"

namespace zip {

struct ReadOptions {
    // Used only for encrypted members; the bytes as given.
    std::optional<std::string_view> password = std::nullopt;
    // Decoder memory allowed to the LZMA dictionary, the xz decoder, the Zstandard window and
    // the PPMd model; 0 = no limit. A member above it fails with MemoryLimit before its data is
    // decoded (xz: at its first read).
    std::uint64_t memory_limit = 0;
};

// Reads a member's data in pieces of the caller's size.
class MemberReader {
  public:
    // `memory_limit` only fills the limit of a MemoryLimit error.
    MemberReader(codecs::StreamPtr stream, const Member& member, std::uint64_t memory_limit = 0);
    MemberReader(MemberReader&&) noexcept = default;
    MemberReader& operator=(MemberReader&&) noexcept = default;
    ~MemberReader();

    // Up to out.size() bytes; 0 at the end. A decoding reader checks at the end that exactly
    // the declared size came out and that the CRC-32 (AE-2: the authentication code) matches.
    // Failures are Io errors (INVALID_CHECKSUM for a CRC mismatch, the decoder's or the byte
    // source's text otherwise), or MemoryLimit. Past the declared size it fails at once.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    const Member& member() const { return member_; }

  private:
    codecs::StreamPtr stream_;
    Member member_;
    std::uint64_t memory_limit_ = 0;
};

// A member whose local header was read and checked.
struct RawMember {
    Member member;                    // the central directory's record
    std::uint64_t header_offset = 0;  // the local header
    std::uint64_t data_offset = 0;    // the first stored byte (an encryption header included)
    std::uint64_t data_end = 0;       // just after the stored bytes
    std::uint64_t next_offset = 0;    // just after the data descriptor (= data_end without one)
};

// Where the archive's structures lie in the byte source.
struct Layout {
    std::uint64_t prefix = 0;  // bytes before the archive that its stored offsets do not count
    std::uint64_t central_directory = 0;       // absolute position
    std::uint64_t central_directory_size = 0;  // bytes, as read
    std::uint64_t end_record = 0;              // the end-of-central-directory record
    std::optional<std::uint64_t> zip64_end_record;
    std::uint64_t entries = 0;  // as read
    // What the end record (or the ZIP64 one) states; only hints, since a count wraps at 65,535
    // in writers without ZIP64 and some writers state a wrong size. The entries that parse up to
    // the end records are believed; hints_disagree tells that the statement was wrong.
    std::uint64_t stated_entries = 0;
    std::uint64_t stated_size = 0;
    bool hints_disagree = false;
};

class Archive {
  public:
    // Finds the end records (an archive comment up to 65,535 bytes, ZIP64 records) and reads
    // the central directory entry after entry, from its start up to the end records, in one
    // buffered pass. InvalidArchive when no archive is found, an entry is malformed or runs into
    // the end records, or fewer entries than stated stand before something else;
    // UnsupportedArchive for archives spanning several disks.
    static Result<Archive> open(io::Source& source);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::size_t size() const { return entries_.size(); }
    // The record of member `index` (< size()), in central-directory order, made from the compact
    // one kept; its views point into the archive's pool of names.
    Member member(std::size_t index) const;
    // Every member's record, in order.
    auto members() const {
        return std::views::iota(std::size_t{0}, size()) |
               std::views::transform([this](std::size_t i) { return member(i); });
    }
    // The names, extra fields and comments of all members, back to back: the views of every
    // record point into it, so a caller that keeps views of names past the archive keeps this.
    std::shared_ptr<const std::vector<char>> pool() const { return pool_; }
    std::string_view comment() const;  // raw bytes
    const Layout& layout() const { return layout_; }
    // The archive's source, read through the buffer of the local headers: the data of a small
    // member comes with its header, in one read.
    io::Source& source() const { return *data_; }

    // Reads member `index`'s local header and checks it (signature, name length, bounds, and
    // the data descriptor when there is one); nothing is decrypted or decoded. FileNotFound
    // for an index out of range.
    Result<RawMember> open_raw(std::size_t index);
    // open_raw, then a decoding reader (see open_data).
    Result<MemberReader> open(std::size_t index, const ReadOptions& options = {});
    // open_raw, then a reader of the stored bytes as they are (see open_stored).
    Result<MemberReader> open_stored(std::size_t index);

  private:
    // Reads the central directory's entries from layout_.central_directory up to `end`.
    Result<void> read_entries(io::Source& source, std::uint64_t end);

    // What the central directory says of one member, without the views and the AES field (which
    // are found again from the pool): an archive holds one per member, so every byte counts.
    struct Entry {
        std::uint64_t compressed_size = 0;
        std::uint64_t uncompressed_size = 0;
        std::uint64_t local_header_offset = 0;
        std::uint64_t pool_at : 63 = 0;  // the name, then the extra field and the comment
        std::uint64_t zip64 : 1 = 0;
        std::uint32_t crc32 = 0;
        std::uint32_t disk = 0;
        std::uint32_t external_attributes = 0;
        std::uint16_t version_made_by = 0;
        std::uint16_t version_needed = 0;
        std::uint16_t flags = 0;
        std::uint16_t method_number = 0;
        std::uint16_t dos_time = 0;
        std::uint16_t dos_date = 0;
        std::uint16_t internal_attributes = 0;
        std::uint16_t name_size = 0;
        std::uint16_t extra_size = 0;
        std::uint16_t comment_size = 0;
    };
    static_assert(sizeof(Entry) == 64);

    Archive() = default;
    std::vector<Entry> entries_;
    std::shared_ptr<std::vector<char>> pool_ = std::make_shared<std::vector<char>>();
    std::vector<char> comment_;
    Layout layout_;
    std::unique_ptr<io::Reader> local_;         // local headers of neighbouring members share reads
    std::unique_ptr<io::BufferedSource> data_;  // and so does the data between them
};

// A decoding reader over a member's stored bytes at `data_offset` of `source` (which must
// outlive it): decrypts (ZipCrypto, or WinZip AES AE-1/AE-2 with its authentication code),
// decompresses by the member's method, guards the declared size and checks the CRC-32 at the
// end (not for AE-2, whose CRC is 0). Fails with UnsupportedArchive PASSWORD_REQUIRED for an
// encrypted member without a password, InvalidPassword when the password check fails,
// UnsupportedArchive for a method or encryption it cannot decode, MemoryLimit when a decoder
// needs more than the limit.
Result<MemberReader> open_data(io::Source& source, const Member& member, std::uint64_t data_offset,
                               const ReadOptions& options = {});

// The member's stored bytes as they are (compressed_size bytes at `data_offset`), read in
// large pieces: for copying a member raw.
MemberReader open_stored(io::Source& source, const Member& member, std::uint64_t data_offset);

// A member record read from its local header alone (for archives whose central directory is
// lost). Move-only: `member`'s views point into its own storage.
struct LocalEntry {
    Member member;  // sizes from the header or its ZIP64 field; no attributes or comment
    std::uint64_t header_offset = 0;
    std::uint64_t data_offset = 0;
    // Just after the stored bytes; absent when a data descriptor follows the data (the header
    // then need not hold the sizes).
    std::optional<std::uint64_t> data_end;
    // The source ends inside the stored bytes (read with `allow_cut` only): the member was cut off.
    bool cut = false;

    LocalEntry() = default;
    LocalEntry(LocalEntry&&) noexcept = default;
    LocalEntry& operator=(LocalEntry&&) noexcept = default;
    LocalEntry(const LocalEntry&) = delete;
    LocalEntry& operator=(const LocalEntry&) = delete;

    std::vector<char> storage;  // the name and extra field bytes
};

// Reads the local header at `offset` through `reader` (positioned there first): InvalidArchive
// when no local header signature is there, when it or its member data runs past the end of
// the source (with `allow_cut`, data running past the end give an entry marked `cut` instead),
// or when its ZIP64 field is short.
Result<LocalEntry> read_local_header(io::Reader& reader, std::uint64_t offset,
                                     bool allow_cut = false);

// Finds record signatures (local headers unless told otherwise) front to back through one
// window of the source, so that memory stays bounded however many there are; signatures may
// overlap.
class SignatureScan {
  public:
    explicit SignatureScan(io::Source& source, std::size_t window = 1 << 20,
                           std::uint32_t signature = 0x04034b50);
    // The offset of the first signature at or after `from`; none past the last.
    Result<std::optional<std::uint64_t>> next(std::uint64_t from);

  private:
    io::Source& source_;
    std::array<std::uint8_t, 4> pattern_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;  // the source offset of window_[0]
    std::size_t length_ = 0;   // the bytes of the window read
};

// The methods whose coded data show where they end (Deflate, Deflate64, BZip2, LZMA with its end
// marker): a member of these can be read without knowing its sizes.
bool self_terminating(const Member& m);

// For a member whose sizes follow its data (a data descriptor): data that end by themselves are
// decoded to their end (decrypting ZipCrypto with the password), and the descriptor that follows
// the bytes the decoder read and agrees with the decoded CRC-32 and size is found; stored data
// end at the first descriptor signature whose sizes agree with its distance from the data, and
// are then read and checked against its CRC-32. Answers the member with its CRC-32 and sizes and
// its bounds (next_offset just after the descriptor). UnsupportedArchive for other methods and
// for AES; the errors of open_data otherwise, and Io with the decoder's text, or InvalidArchive
// when no descriptor agrees.
Result<RawMember> settle_descriptor(io::Source& source, const LocalEntry& entry,
                                    const ReadOptions& options = {});

}  // namespace zip
