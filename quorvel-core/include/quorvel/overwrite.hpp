#pragma once
// What to do when a member's target already exists.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "quorvel/records.hpp"

namespace quorvel::overwrite {

inline constexpr std::uint8_t KEEP = 0;     // an existing file stays; the member is passed over
inline constexpr std::uint8_t REPLACE = 1;  // an existing file is replaced

// The path to write, or none when the member is to be passed over (an existing regular file,
// links followed, under KEEP). Anything else there, a folder included, is answered as the target:
// writing then fails or succeeds on its own terms.
std::optional<std::filesystem::path> place(const ExtractOptions& options,
                                           const std::filesystem::path& target);

}  // namespace quorvel::overwrite
