#pragma once
// Disc images read as ISO 9660 (with Joliet and Rock Ridge): listing, testing and extracting,
// and the choice between the ISO 9660 and the UDF side of a disc.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel::iso_fmt {

// True when the image is to be read as UDF, false for ISO 9660. A disc with both is read as UDF
// when its UDF side opens. Never fails: an error counts as the absence of that side.
bool file_system(io::Source& file);

// The refusal of member data that runs past the end of the image.
Error truncated(std::string_view member);

// The rows, test and extraction of the ISO 9660 side. Links are extracted as regular files
// holding their target text.
Result<Listing> list(OpenArchive& archive);
Result<Counts> test(OpenArchive& archive, Progress& progress);
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

}  // namespace quorvel::iso_fmt
