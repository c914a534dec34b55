#pragma once
// The naming rules of the x and e commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/error.hpp"

namespace tolmo::extract {

// A file member's path relative to the destination: trailing '/' removed, with `flatten` only
// the part after the last '/', then joined safely ('\' read as '/'; unsafe names refused, and
// so is a name that leaves no file name).
quorvel::Result<std::filesystem::path> relative_path(std::string_view name, bool flatten);
// The same as '/'-separated text, with no path made.
quorvel::Result<std::string> relative_text(std::string_view name, bool flatten);

// The folder -ad extracts an archive into: its file name up to the last '.' (a name whose only
// '.' is its first character kept whole). A stem that would name the destination itself or its
// parent ("", ".", "..") gives the whole file name instead.
std::filesystem::path archive_folder(const std::filesystem::path& archive);

// The n-th other name for a target that exists: "report (1).txt", "archive.tar (1).gz",
// ".profile (1)".
std::filesystem::path numbered_name(const std::filesystem::path& target, std::uint64_t n);

// The base destination as typed: a trailing '\' is the Windows way of writing the folder
// separator, so it is read as '/'; "." when none was given.
std::filesystem::path base_destination(const std::optional<std::string>& typed);

}  // namespace tolmo::extract
