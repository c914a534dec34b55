#pragma once
// RAR archives: the volume naming rule.
#include <filesystem>
#include <optional>

namespace quorvel::rar_fmt {

// The volume after a RAR volume by the naming rules (x.part01.rar -> x.part02.rar,
// x.rar -> x.r00, x.r99 -> x.s00); none when the name follows no rule.
std::optional<std::filesystem::path> next_volume(const std::filesystem::path& path);

}  // namespace quorvel::rar_fmt
