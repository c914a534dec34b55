// Preloaded into a test program to stand for a machine without pseudo-terminals and to watch what
// it signals. TOLMO_SHIM_OPENPTY=fail makes openpty fail as it does without /dev/pts; every
// kill() is appended to the file named by TOLMO_SHIM_KILL_LOG as "pid signal", and one aimed at
// a pid of 0 or below is logged but never sent (it would reach other processes).
// The C library's own headers are left out: they declare these functions noexcept.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct termios;
struct winsize;

namespace {

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int openpty(int* master, int* slave, char* name, const termios* settings,
                       const winsize* size) {
    const char* mode = std::getenv("TOLMO_SHIM_OPENPTY");
    if (mode != nullptr && std::strcmp(mode, "fail") == 0) {
        errno = ENODEV;
        return -1;
    }
    using Fn = int (*)(int*, int*, char*, const termios*, const winsize*);
    static const Fn real = next<Fn>("openpty");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(master, slave, name, settings, size);
}

extern "C" int kill(pid_t pid, int sig) {
    if (const char* log = std::getenv("TOLMO_SHIM_KILL_LOG")) {
        const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[48];
            const int n = std::snprintf(line, sizeof line, "%d %d\n", static_cast<int>(pid), sig);
            if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
            ::close(fd);
        }
    }
    if (pid <= 0) return 0;
    using Fn = int (*)(pid_t, int);
    static const Fn real = next<Fn>("kill");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(pid, sig);
}
