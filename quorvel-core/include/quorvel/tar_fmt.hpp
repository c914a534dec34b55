#pragma once
// Tar archives, plain or compressed (gzip, bzip2, xz, Zstandard, bare LZMA), and single compressed
// files: listing, testing, extracting and writing. Every operation reads its decoded stream once,
// forwards: a compressed stream cannot be sought.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/budget.hpp"
#include "quorvel/compress.hpp"
#include "quorvel/create.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel::tar_fmt {

// Whether a listing keeps what it decoded for the extraction or test of the same archive that
// follows it (off: a listing alone need not pay for the copy).
void keep_listings(bool on);
// The most decoded bytes a listing keeps for the extraction or test that follows it (1 GiB; lower
// for tests).
void set_spool_limit(std::uint64_t bytes);

// Whether the decoded stream is a tar: "ustar" at offset 257 of its first 512 bytes.
Result<bool> inner_is_tar(OpenArchive& archive);

// The member name of a single compressed file: the file name without a volume number, then
// without its format's extension (in any case); "data" for a path without a file name.
std::string single_member_name(const std::filesystem::path& archive, Format format);

// The length of a regular file at the path (links followed); 0 when there is none.
std::uint64_t existing_len(const std::filesystem::path& path);

// The rows of the format table: a tar's members in order, or the one member of a single file.
Result<Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                     std::vector<Skipped>* warnings);
Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress);
// A tar hard link gets the content of its target as already extracted (when that lies inside the
// destination); symbolic links, devices and FIFOs become empty files.
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

// Writes a new archive of options.kind (a tar kind or a single-stream kind) at the path.
Result<Counts> create(const std::filesystem::path& archive, const std::vector<CreateInput>& inputs,
                      const CreateOptions& options, Progress& progress);
// Writes the tar stream (or the single file) into the sink and leaves it unfinished.
Result<Counts> create_into(compress::Sink& sink, const std::vector<CreateInput>& inputs,
                           CreateKind kind, Progress& progress);

}  // namespace quorvel::tar_fmt
