/*
 * Ties a directory's lifetime to a Folder object and lends the debris sweep a descriptor that is
 * open only for that call.
 */
#include "scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace tolmo::scratch {

std::expected<Folder, int> Folder::create(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(errno);
    // Owns the directory from here on, so each failure return below also deletes it.
    Folder made(path);
    // The mode as asked, whatever the file-creation mask says (as mkdtemp does).
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    const int changed = ::fchmod(fd, mode);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (changed != 0) return std::unexpected(error);
    return made;
}

void sweep(const std::filesystem::path& folder, quorvel::debris::Kind kind) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    quorvel::debris::sweep(fd, kind);
    ::close(fd);
}

void Folder::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // links inside are removed, never followed
    // With the path empty, the destructor's later call does nothing.
    path_.clear();
}

}  // namespace tolmo::scratch
