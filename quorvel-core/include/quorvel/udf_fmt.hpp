#pragma once
// Disc images read as UDF: listing, testing and extracting. Links are extracted as regular files
// holding their target text.
#include <filesystem>

#include "quorvel/budget.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel::udf_fmt {

Result<Listing> list(OpenArchive& archive);
Result<Counts> test(OpenArchive& archive, Progress& progress);
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

}  // namespace quorvel::udf_fmt
