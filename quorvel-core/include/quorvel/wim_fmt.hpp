#pragma once
// Microsoft WIM images (read only): listing, testing and extracting.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/budget.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel::wim_fmt {

// One row per member of every image, in metadata order; several images prefix their paths with
// the image number ("1/", "2/", ...).
Result<Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                     std::vector<Skipped>* warnings);

// Decodes every stream the members use once and checks its SHA-1; files are the members that are
// not folders.
Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress);

// Extracts the selected members into `dest`; reparse points are recorded as skipped, never
// written.
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

}  // namespace quorvel::wim_fmt
