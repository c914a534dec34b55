#pragma once
// Blank archives: zero-byte files named like an archive, and the 32-byte empty 7z. They list and
// test as empty, and an update writes a fresh archive of their kind.
#include <filesystem>
#include <optional>

#include "quorvel/format.hpp"
#include "quorvel/volumes.hpp"

namespace quorvel::blank {

// The kind of a zero-byte regular file named like an archive (.zip, .tar.gz, .7z, ...).
std::optional<CreateKind> blank_kind(const std::filesystem::path& path);

// blank_kind, or SevenZ for an empty 7z archive of exactly 32 bytes with a valid header CRC.
std::optional<CreateKind> empty_kind(const std::filesystem::path& path);

// The same of the archive already open as `file` (`path` gives its name).
std::optional<CreateKind> blank_kind(const std::filesystem::path& path, const ArchiveFile& file);
std::optional<CreateKind> empty_kind(const std::filesystem::path& path, ArchiveFile& file);

}  // namespace quorvel::blank
