#pragma once
// A file's identity: every name of one file (links, hard links, other spellings) gives the same,
// so that "is this the archive itself?" is asked of files, not of names.
#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace io {

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the file a path names: what a symbolic link leads to when `follow`, else the
// entry itself; none when its metadata cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path, bool follow = true);
// The identity in metadata already read.
FileId file_id(const struct stat& st);

}  // namespace io
