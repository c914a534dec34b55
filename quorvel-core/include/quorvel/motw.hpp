#pragma once
// The quarantine ("downloaded from") attribute of an archive, copied onto what is extracted from
// it so that the system keeps treating those files as downloaded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "quorvel/error.hpp"

namespace quorvel::motw {

// Values above this are not quarantine values; refusing them bounds what an archive can make us
// copy onto every file.
inline constexpr std::size_t MAX_ORIGIN = 65536;

struct Origin {
    std::vector<std::uint8_t> bytes;  // 1 to MAX_ORIGIN bytes, passed on uninterpreted

    // The attribute of `path`, links followed. Absent, unsupported by the file system, or no such
    // file -> none; an empty value -> none; other failures -> Error::Io.
    static Result<std::optional<Origin>> read(const std::filesystem::path& path);
    // The same of a file already open.
    static Result<std::optional<Origin>> read(int fd);

    // Sets the attribute on `path`, links followed. A regular file on a file system without
    // extended attributes counts as done.
    Status apply(const std::filesystem::path& path) const;

    friend bool operator==(const Origin&, const Origin&) = default;
};

}  // namespace quorvel::motw
