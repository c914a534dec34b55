// Preloaded into tolmo by the tests of publishing a new archive: a file system that cannot rename
// without replacing (renameat2 answers EINVAL). TOLMO_SHIM_LINK=fail makes hard links fail too
// (EPERM), as on a file system that has none. Each call is noted, one name a line, in the file
// TOLMO_SHIM_LOG names, so that a test sees the shim was in place.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* call) {
    const char* log = std::getenv("TOLMO_SHIM_LOG");
    if (log == nullptr) return;
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, call, std::strlen(call));
    (void)!::write(fd, "\n", 1);
    ::close(fd);
}

}  // namespace

extern "C" int renameat2(int, const char*, int, const char*, unsigned) {
    note("renameat2");
    errno = EINVAL;
    return -1;
}

// Hard links, by either call; the real one is made by the system call itself.
extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    note("link");
    const char* mode = std::getenv("TOLMO_SHIM_LINK");
    if (mode != nullptr && std::strcmp(mode, "fail") == 0) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

extern "C" int link(const char* from, const char* to) {
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
