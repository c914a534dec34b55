// Preloaded into tolmo by the tests of rebuilding an archive: a file system that folds case, as
// a Mac's usually does. Every name looked up or made in an open folder (the way extraction walks
// its destination) is taken in lower case, so that "README" and "readme" are one file. Names
// given as whole paths are left alone, and so is everything when TOLMO_SHIM_FOLD is unset.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The name as the folding file system sees it.
std::string folded(int dir, const char* name) {
    std::string s = name;
    if (dir == AT_FDCWD || std::getenv("TOLMO_SHIM_FOLD") == nullptr || s.find('/') != s.npos)
        return s;
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

extern "C" int openat(int dir, const char* name, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    return static_cast<int>(::syscall(SYS_openat, dir, folded(dir, name).c_str(), flags, mode));
}

extern "C" int mkdirat(int dir, const char* name, mode_t mode) {
    return static_cast<int>(::syscall(SYS_mkdirat, dir, folded(dir, name).c_str(), mode));
}

extern "C" int fstatat(int dir, const char* name, struct stat* st, int flags) {
    return static_cast<int>(::syscall(SYS_newfstatat, dir, folded(dir, name).c_str(), st, flags));
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
    return static_cast<int>(::syscall(SYS_unlinkat, dir, folded(dir, name).c_str(), flags));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, folded(from_dir, from).c_str(),
                                      to_dir, folded(to_dir, to).c_str(), flags));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return renameat2(from_dir, from, to_dir, to, 0);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return static_cast<int>(::syscall(SYS_linkat, from_dir, folded(from_dir, from).c_str(), to_dir,
                                      folded(to_dir, to).c_str(), flags));
}
