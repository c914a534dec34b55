#pragma once
// ZIP archives: listing, testing and extracting.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"
#include "quorvel/sevenz_memory.hpp"
#include "zip/reader.hpp"

namespace quorvel::zip_fmt {

// One row per member, in central-directory order. An end record whose count or size disagrees
// with the entries found adds one warning to `warnings` (test and extract add it to the
// progress's skipped list). The row's lister reads the archive as it was opened.
Result<Listing> list(OpenArchive& archive, std::vector<Skipped>* warnings);
Result<Listing> list(const std::filesystem::path& archive,
                     std::vector<Skipped>* warnings = nullptr);

// Decodes every member and checks its CRC; the files tested and their bytes.
Result<Counts> test(const std::filesystem::path& archive,
                    const std::optional<std::string>& password, Progress& progress);

// The same over an archive already open as a byte source (volumes joined, or bytes in memory).
Result<Listing> list(io::Source& source);
Result<Counts> test(io::Source& source, const std::optional<std::string>& password,
                    Progress& progress);

// The test and the extraction of the format's row, over the archive as it was opened.
Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress);
// Extracts the selected members into `dest`, which exists; the files get the archive's origin.
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

// A raw member name as text: UTF-8 when it is, else code page 437; every '\\' becomes '/' unless
// `keep_backslashes`.
std::string decode_name(std::string_view raw, bool keep_backslashes = false);

// The decoder memory limits, worked out once per archive: they ask the system for its memory.
struct MemoryLimits {
    std::uint64_t decoder = sevenz_memory::decoder_memory_limit();
    std::uint64_t stream = sevenz_memory::stream_memory_limit();
};

// How a member is read: the password for an encrypted one, and the memory its decoder may take.
zip::ReadOptions read_options(const zip::Member& member, const std::optional<std::string>& password,
                              const MemoryLimits& limits);

// Refuses an unencrypted LZMA member whose dictionary exceeds `limit`, before it is decoded.
Status check_lzma_dictionary(io::Source& source, const zip::RawMember& raw, std::uint64_t limit);

// The time of a DOS date and time read as UTC, in seconds since 1970.
std::int64_t dos_time_utc(std::uint16_t date, std::uint16_t time);

}  // namespace quorvel::zip_fmt

// --- Writing -------------------------------------------------------------------------------

#include <functional>
#include <string_view>

#include "quorvel/create.hpp"
#include "zip/writer.hpp"

namespace quorvel::zip_fmt {

// Writes a new ZIP file at `archive` (created, or truncated when it exists) from the inputs in
// their order. Level 0 stores, any other deflates (1 as 2); a password encrypts every file with
// AES-256. Inputs that cannot be opened are recorded in progress.skipped and left out.
Result<Counts> create(const std::filesystem::path& archive, const std::vector<CreateInput>& inputs,
                      std::uint8_t level, const std::optional<std::string>& password,
                      Progress& progress);

// The same into a sink the caller owns, finished at the end; the closing progress event is the
// caller's.
Result<Counts> create_into(io::Sink& out, const std::vector<CreateInput>& inputs,
                           std::uint8_t level, const std::optional<std::string>& password,
                           Progress& progress);

// Adds the inputs to an open writer, with the member rules of `create`; neither starts nor
// finishes the archive.
Result<Counts> append(zip::Writer& writer, const std::vector<CreateInput>& inputs,
                      std::uint8_t level, const std::optional<std::string>& password,
                      Progress& progress);

// Which members a rewrite leaves out, asked of each member's key: its listed name (a folder's
// ends in '/').
using Doomed = std::function<bool(std::string_view key)>;

// Writes a changed copy of the archive into `out`, a new empty file: the members that `doomed`
// leaves out are dropped, every other one is copied raw (its stored bytes, name, time, comment,
// attributes and encryption unchanged, bytes before the first member too), and the inputs are
// appended after them. When nothing is left out the archive's bytes up to its central directory
// are copied whole. A password encrypts the new members (AES-256) whatever the old ones are; it
// must open a kept encrypted member, so that one archive does not end up with two passwords
// (WrongPassword otherwise, before anything is written). Kept members whose stored data overlap
// are refused (Bomb). The counts of the inputs written; `left_out` gets the files and unpacked
// bytes of the members left out.
Result<Counts> rewrite(OpenArchive& archive, io::FileSink& out, const Doomed& doomed,
                       const std::vector<CreateInput>& inputs, std::uint8_t level,
                       const std::optional<std::string>& password, Progress& progress,
                       Counts* left_out = nullptr);

// rewrite, leaving out the members that the inputs replace: a file input the member of exactly
// its name, a folder input the folder entry of its name; byte for byte, no case folding.
Result<Counts> update(OpenArchive& archive, io::FileSink& out,
                      const std::vector<CreateInput>& inputs, std::uint8_t level,
                      const std::optional<std::string>& password, Progress& progress);

}  // namespace quorvel::zip_fmt
