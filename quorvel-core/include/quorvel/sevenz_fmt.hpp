#pragma once
// 7z archives: listing, testing and extracting, also inside a self-extractor and in numbered
// volumes; and writing them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/create.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"
#include "sevenz/error.hpp"

namespace quorvel::sevenz_fmt {

// The engine's error for a failure of the 7z component: a password that is missing or wrong
// (`given`: a password is present, even an empty one), or the component's own text.
Error password_error(const sevenz::Error& error, bool given);

Result<Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                     std::vector<Skipped>* warnings);
Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress);
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

// The same over a 7z archive held in a byte source whose positions start at the archive.
Result<Listing> list(io::Source& source, const std::optional<std::string>& password);
Result<Counts> test(io::Source& source, const std::optional<std::string>& password,
                    Progress& progress);

// Writes a 7z archive of the inputs, in their order, into `sink`, whose positions count from the
// archive's start and which is finished (flushed) but not closed here. A non-empty password
// encrypts every block and the header.
Result<Counts> create_into(io::Sink& sink, const std::vector<CreateInput>& inputs,
                           const std::optional<std::string>& password, Progress& progress);
// A new 7z file at the path (created, or truncated when it exists); the level is not used.
Result<Counts> create(const std::filesystem::path& archive, const std::vector<CreateInput>& inputs,
                      const CreateOptions& options, Progress& progress);

}  // namespace quorvel::sevenz_fmt
