#pragma once
// The writing side of the ZIP component: new archives, or new members appended to an archive
// whose central directory was read, over any seekable byte sink that the caller owns (a plain
// file, or volumes cut by a splitting writer, which then seeks back across volumes).
//
//     zip::Writer w = zip::Writer::create(sink);
//     w.add_folder("docs/", options);
//     auto r = w.add_file("docs/a.txt", options, data);   // pulls `data` to its end
//     if (!r) w.discard();                                 // or give up on the archive
//     w.finish();                                          // central directory and end records
//
// Member data is pulled from a codecs::Stream, compressed, encrypted and checksummed as it
// passes, and written in large pieces; the local header is completed afterwards (a seek back),
// so no data descriptors are written. Offsets are the sink's own positions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/codec.hpp"
#include "codecs/crypto.hpp"
#include "io/stream.hpp"
#include "zip/error.hpp"
#include "zip/member.hpp"
#include "zip/reader.hpp"

namespace zip {

enum class Compression : std::uint8_t { Stored, Deflate };

// A DOS date and time as the headers store them (two-second resolution).
struct DosTime {
    std::uint16_t date = 0x21;  // 1980-01-01
    std::uint16_t time = 0;     // 00:00:00
    friend bool operator==(const DosTime&, const DosTime&) = default;
};

// The UTC calendar time of `unix_seconds`, clamped to what DOS times can hold (1980-01-01
// 00:00:00 to 2107-12-31 23:59:58); odd seconds round down.
DosTime dos_time(std::int64_t unix_seconds);
// The current time of the system clock, in UTC.
DosTime dos_now();

struct EntryOptions {
    Compression method = Compression::Deflate;
    int level = 6;  // Deflate level 0 to 9, or -1 for zlib's default
    DosTime time;
    // Large file: the local header reserves ZIP64 sizes. Without it a member whose data
    // reaches 0xFFFFFFFF bytes (plain or stored) fails with TooLarge instead of being cut.
    bool zip64 = false;
    // WinZip AES (AE-2: the CRC field is 0 and the authentication code guards the data) with
    // a random salt per member. Must outlive the call. Folder entries are never encrypted.
    std::optional<std::string_view> password;
    codecs::AesStrength strength = codecs::AesStrength::Aes256;
    // Unix permission bits; absent = 0644 for files, 0755 for folders.
    std::optional<std::uint32_t> mode;
};

// What one file entry holds.
struct EntryResult {
    std::uint64_t size = 0;    // plain bytes pulled from the data stream
    std::uint64_t packed = 0;  // stored bytes (encryption overhead included)
    std::uint32_t crc32 = 0;   // of the plain bytes
};

class Writer {
  public:
    // A new archive whose first member starts at the sink's current position. The sink must
    // outlive the writer.
    static Writer create(io::Sink& sink);
    // Adds to `existing` (an archive over the same file the sink writes): new members are
    // written where its central directory starts, and finish() writes the old records (ZIP64
    // fields recomputed) followed by the new ones. The archive comment is kept. The records
    // are copied, so `existing` need not outlive the writer. UnsupportedArchive for an archive
    // with members on other disks.
    static Result<Writer> append(io::Sink& sink, const Archive& existing);
    // The same over a sink of another file that holds a copy of the archive's bytes up to the
    // start of its central directory and nothing after: the old directory is not copied only
    // to be written over.
    static Result<Writer> append_to_copy(io::Sink& sink, const Archive& existing);

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // A folder entry, stored and unencrypted whatever `options` say; a missing trailing '/'
    // is added.
    Result<void> add_folder(std::string_view name, const EntryOptions& options);

    // A file entry with the data pulled from `data` until it ends. On failure the entry stays
    // started (Io for the data stream or the sink, TooLarge past 4 GiB without ZIP64) and the
    // writer accepts nothing but discard() — or being dropped unfinished.
    Result<EntryResult> add_file(std::string_view name, const EntryOptions& options,
                                 codecs::Stream& data);

    // Copies member `index` of `from` as it is stored: local header, data and data descriptor
    // byte for byte (method, encryption, CRC-32 and time unchanged); its central record is
    // taken over with the new offset. A failure while copying is Io and leaves the copy
    // started, like a failed add_file; a member whose central record cannot hold its extra
    // fields with the ZIP64 one it needs is UnsupportedArchive, before anything is written.
    Result<void> copy_raw(Archive& from, std::size_t index);
    // The same for a member whose local header was read and checked already.
    Result<void> copy_raw(io::Source& from, const RawMember& raw);

    // Records a member whose stored form (local header to the end of its data descriptor, as
    // copy_raw copies it) the caller has written to the sink's file at `position` itself, say
    // by the kernel's file-to-file copy; the sink moves on past it.
    Result<void> adopt_raw(const RawMember& raw, std::uint64_t position);

    // Drops the entry whose add_file or copy_raw failed: the next entry is written over it
    // (its header signature is wiped in case nothing is).
    Result<void> discard();

    // Writes the central directory and the end records (ZIP64 ones when there are 65,535
    // members or more, or an offset or size needs them), then finishes the sink; answers the
    // position after the last byte. When a discarded entry or a shorter rewrite left bytes
    // beyond what is written, the central directory is placed so that the end record still
    // ends the sink's data (the bytes between are left unreferenced).
    Result<std::uint64_t> finish();

    // The archive comment that finish() writes (raw bytes; at most 65,535 are stored).
    void set_comment(std::string_view comment) { comment_ = std::string(comment); }

    // The members recorded so far (appended archives: the old ones included).
    std::size_t entries() const { return records_.size(); }
    std::uint64_t position() const { return sink_->position(); }

  private:
    struct Record {
        std::string name;
        std::string extra;  // without a ZIP64 field: that one is written from the values
        std::string comment;
        std::uint16_t made_by = 0;
        std::uint16_t needed = 0;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        DosTime time;
        std::uint32_t crc = 0;
        std::uint64_t packed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint16_t internal = 0;
        std::uint32_t external = 0;
    };
    enum class State : std::uint8_t { Open, EntryFailed, Finished };

    explicit Writer(io::Sink& sink);
    static Result<Writer> append_over(io::Sink& sink, const Archive& existing,
                                      std::uint64_t data_end);
    static Record record_of(const Member& m, std::uint64_t offset);
    Result<void> usable() const;
    Result<void> put(std::span<const std::uint8_t> bytes);
    Result<void> seek(std::uint64_t position);
    Result<EntryResult> write_file(Record& r, bool zip64, const EntryOptions& options,
                                   codecs::Stream& data);

    io::Sink* sink_;
    std::vector<Record> records_;
    std::string comment_;
    std::vector<std::uint8_t> buffer_;  // two streaming pieces (in, out), reused for every entry
    std::uint64_t high_water_ = 0;      // the furthest position the sink has held data to
    std::uint64_t entry_start_ = 0;     // where the entry being written began
    State state_ = State::Open;
};

}  // namespace zip
