/*
 * Identifies a file by its device and inode numbers; follow chooses between a link's target and
 * the link itself.
 */
#include "io/file_id.hpp"

namespace io {

FileId file_id(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> file_id(const std::filesystem::path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return file_id(st);
}

}  // namespace io
