/*
 * Creates a uniquely named file in an open directory, removes it again unless it is placed, and
 * renames without overwriting. A File owns its descriptor and, while armed, its name; a successful
 * place() disarms it, and the destructor unlinks what is still armed. The directory descriptor is
 * borrowed, so it must stay open as long as the File.
 */
#include "quorvel/temporary.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace quorvel::temporary {

std::expected<File, int> File::create(int dir, const std::function<std::string(unsigned)>& name_for,
                                      unsigned attempts) {
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        std::string name = name_for(attempt);
        const int fd =
            ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return File(dir, std::move(name), fd);
        // Only a taken name is worth another attempt; any other error would most likely repeat.
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// The source is left without descriptor and disarmed, so its destructor neither closes nor unlinks
// what now belongs to this object.
File::File(File&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      armed_(std::exchange(other.armed_, false)) {}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
    if (armed_) ::unlinkat(dir_, name_.c_str(), 0);
}

int File::close() {
    const int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is gone even when close reports EINTR, so that counts as closed and
    // is not retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

int File::place(const std::string& target, bool replace) {
    const int e = replace ? (::renameat(dir_, name_.c_str(), dir_, target.c_str()) == 0 ? 0 : errno)
                          : rename_new(dir_, name_, dir_, target);
    // After a failure it stays armed, and the destructor removes the temporary name.
    if (e == 0) armed_ = false;
    return e;
}

int rename_new(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    // These codes mean that the flag or call is not supported here; others, such as EEXIST, are
    // real answers and go back to the caller.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
    // A hard link also fails if the target exists, which keeps the no-overwrite rule.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
        ::unlinkat(from_dir, from.c_str(), 0);
        return 0;
    }
    e = errno;
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return e;
    // Without hard links, an exclusively created empty file claims the name, and the plain rename
    // then replaces that claim. If the rename fails, the claim is removed.
    const int claim =
        ::openat(to_dir, to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (claim < 0) return errno;
    ::close(claim);
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
    e = errno;
    ::unlinkat(to_dir, to.c_str(), 0);
    return e;
}

}  // namespace quorvel::temporary
