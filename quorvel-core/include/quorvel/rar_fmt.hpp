#pragma once
// RAR archives (RAR 2.9 and RAR5, volume sets included), read through the RAR library's bridge:
// listing, testing and extracting, and the volume naming rules.
#include <cstdint>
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

namespace quorvel::rar_fmt {

// The volume after a RAR volume by the naming rules (x.part01.rar -> x.part02.rar,
// x.rar -> x.r00, x.r99 -> x.s00); none when the name follows no rule.
std::optional<std::filesystem::path> next_volume(const std::filesystem::path& path);

// The first volume of the set the path belongs to (x.part3.rar -> x.part1.rar, x.r05 -> x.rar)
// when that exists as a regular file; otherwise the path itself.
std::filesystem::path first_volume(const std::filesystem::path& path);

// The engine's error for a library result code.
Error rar_error(std::int32_t code, bool password_given);

Result<Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                     std::vector<Skipped>* warnings);
Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress);
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

}  // namespace quorvel::rar_fmt
