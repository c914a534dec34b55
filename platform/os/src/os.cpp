/*
 * Wraps the system calls that differ between macOS and Linux and turns their failures into Error
 * values. Calls that take a path or an attribute name first pass through c_names, which makes
 * terminated copies; the descriptor variants send an empty path through it. Apart from that each
 * function stands alone and keeps no state between calls. The fallbacks matter as much as the
 * calls: full_sync, processor_count and self_path each have a second step for when the first
 * answer is not enough.
 */
#include "os/os.hpp"

#include "io/stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#else
#include <sched.h>
#endif

namespace os {

namespace {

// Takes the code by value, so callers pass errno straight after the failed call, before anything
// else can change it.
std::unexpected<Error> fail(int code) {
    return std::unexpected<Error>(Error::from_errno(code));
}

// The path and name as C strings; an embedded NUL would silently cut them short, so it is refused.
struct CNames {
    std::string path;
    std::string name;
};

Result<CNames> c_names(const std::filesystem::path& path, std::string_view name) {
    // A string_view need not end in a NUL, so the name is copied to get one.
    CNames out{path.native(), std::string(name)};
    if (out.path.find('\0') != std::string::npos || out.name.find('\0') != std::string::npos)
        return std::unexpected<Error>(Error{EINVAL, "path contains NUL byte"});
    return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    // The builtin reports an overflow instead of wrapping; a wrapped product could make a huge
    // disk look almost full.
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

}  // namespace

Error Error::from_errno(int code) {
    return {code, io::system_text(code)};
}

bool no_attribute(const Error& e) {
#ifdef __APPLE__
    return e.code == ENOATTR;
#else
    return e.code == ENODATA;
#endif
}

// Both codes are tested because they are one value on Linux but two on macOS.
bool not_supported(const Error& e) {
    return e.code == ENOTSUP || e.code == EOPNOTSUPP;
}

Result<std::size_t> xattr_size(const std::filesystem::path& path, std::string_view name) {
    auto c = c_names(path, name);
    if (!c) return std::unexpected(c.error());
#ifdef __APPLE__
    // A null buffer of size 0 asks for the length alone. The two further arguments on macOS are a
    // position and options; options of 0 follow links.
    const ssize_t n = ::getxattr(c->path.c_str(), c->name.c_str(), nullptr, 0, 0, 0);
#else
    const ssize_t n = ::getxattr(c->path.c_str(), c->name.c_str(), nullptr, 0);
#endif
    if (n < 0) return fail(errno);
    return static_cast<std::size_t>(n);
}

// A buffer too small for the value fails with ERANGE and is not filled in part. The attribute may
// grow between xattr_size and this call, so a caller that sizes its buffer first must be ready for
// that. On Linux an empty buf answers the attribute's size, not a count of bytes read.
Result<std::size_t> xattr_get(const std::filesystem::path& path, std::string_view name,
                              std::span<std::uint8_t> buf) {
    auto c = c_names(path, name);
    if (!c) return std::unexpected(c.error());
#ifdef __APPLE__
    const ssize_t n = ::getxattr(c->path.c_str(), c->name.c_str(), buf.data(), buf.size(), 0, 0);
#else
    const ssize_t n = ::getxattr(c->path.c_str(), c->name.c_str(), buf.data(), buf.size());
#endif
    if (n < 0) return fail(errno);
    return static_cast<std::size_t>(n);
}

Result<std::size_t> xattr_size(int fd, std::string_view name) {
    // There is no path to check here; the empty one passes and only the name matters.
    auto c = c_names({}, name);
    if (!c) return std::unexpected(c.error());
#ifdef __APPLE__
    const ssize_t n = ::fgetxattr(fd, c->name.c_str(), nullptr, 0, 0, 0);
#else
    const ssize_t n = ::fgetxattr(fd, c->name.c_str(), nullptr, 0);
#endif
    if (n < 0) return fail(errno);
    return static_cast<std::size_t>(n);
}

Result<std::size_t> xattr_get(int fd, std::string_view name, std::span<std::uint8_t> buf) {
    auto c = c_names({}, name);
    if (!c) return std::unexpected(c.error());
#ifdef __APPLE__
    const ssize_t n = ::fgetxattr(fd, c->name.c_str(), buf.data(), buf.size(), 0, 0);
#else
    const ssize_t n = ::fgetxattr(fd, c->name.c_str(), buf.data(), buf.size());
#endif
    if (n < 0) return fail(errno);
    return static_cast<std::size_t>(n);
}

Result<void> xattr_set(const std::filesystem::path& path, std::string_view name,
                       std::span<const std::uint8_t> value) {
    auto c = c_names(path, name);
    if (!c) return std::unexpected(c.error());
#ifdef __APPLE__
    const int r = ::setxattr(c->path.c_str(), c->name.c_str(), value.data(), value.size(), 0, 0);
#else
    // Flags of 0 allow both creating and replacing.
    const int r = ::setxattr(c->path.c_str(), c->name.c_str(), value.data(), value.size(), 0);
#endif
    if (r != 0) return fail(errno);
    return {};
}

Result<void> xattr_remove(const std::filesystem::path& path, std::string_view name) {
    auto c = c_names(path, name);
    if (!c) return std::unexpected(c.error());
#ifdef __APPLE__
    const int r = ::removexattr(c->path.c_str(), c->name.c_str(), 0);
#else
    const int r = ::removexattr(c->path.c_str(), c->name.c_str());
#endif
    if (r != 0) return fail(errno);
    return {};
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
    auto c = c_names(path, "");
    if (!c) return std::unexpected(c.error());
    struct statvfs st {};
    if (::statvfs(c->path.c_str(), &st) != 0) return fail(errno);
    // f_bavail counts in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes.
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return saturating_mul(static_cast<std::uint64_t>(st.f_bavail), unit);
}

Result<void> full_sync(int fd) {
#ifdef __APPLE__
    int r;
    // On macOS, success ends the function here and EBADF fails at once, since fsync could do no
    // better with a bad descriptor. Any other refusal falls through to fsync below, whose result
    // then decides.
    do r = ::fcntl(fd, F_FULLFSYNC);
    while (r != 0 && errno == EINTR);
    if (r == 0) return {};
    // Some file systems (network shares, FAT) refuse F_FULLFSYNC; fsync is the best they offer.
    if (errno == EBADF) return fail(errno);
#endif
    int s;
    do s = ::fsync(fd);
    while (s != 0 && errno == EINTR);
    if (s != 0) return fail(errno);
    return {};
}

std::optional<std::uint64_t> physical_memory() {
#ifdef __APPLE__
    std::uint64_t bytes = 0;
    std::size_t len = sizeof bytes;
    // A length other than 8 would mean that bytes was filled only in part, so its value is not
    // used.
    if (::sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) != 0 || len != sizeof bytes)
        return std::nullopt;
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 when it does not know, which would become a huge number once cast to
    // unsigned. 4194304 pages of 4096 bytes give 16 GiB.
    if (pages <= 0 || page <= 0) return std::nullopt;
    const std::uint64_t bytes =
        saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
#endif
    if (bytes == 0) return std::nullopt;
    return bytes;
}

Result<std::filesystem::path> self_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);  // learns the size
    // The first call fails on purpose, as it has no room, and leaves the needed length in size.
    std::vector<char> raw(size + 1, '\0');
    if (::_NSGetExecutablePath(raw.data(), &size) != 0) return fail(ENAMETOOLONG);
    // The answer may go through links or "..": the canonical form is what callers compare.
    char resolved[PATH_MAX];
    if (!::realpath(raw.data(), resolved)) return fail(errno);
    return std::filesystem::path(resolved);
#else
    // readlink does not say whether it truncated, so grow until the answer leaves room.
    for (std::size_t cap = 256; cap <= (1u << 20); cap *= 2) {
        std::vector<char> buf(cap);
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return fail(errno);
        // An answer that fills the buffer exactly may have been cut, so it counts as too long.
        // readlink adds no NUL, which is why the string is built from the length.
        if (static_cast<std::size_t>(n) < buf.size())
            return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    }
    return fail(ENAMETOOLONG);
#endif
}

std::filesystem::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The folder is not checked for existence.
    if (t && *t) return t;
    return "/tmp";
}

unsigned processor_count() {
#ifndef __APPLE__
    // The affinity mask is what the process may actually use (containers, taskset).
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails when the kernel's mask is larger than cpu_set_t, and the count of online
    // processors below then serves.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

bool process_exists(long pid) {
    // kill gives 0 and negative ids a meaning of their own, as process groups or all processes, so
    // they must not reach it.
    if (pid <= 0) return true;
    // Signal 0 delivers nothing; it only asks whether the id is taken. EPERM means it is, by
    // another user's process.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // An error other than ESRCH does not prove the process gone, so the answer leans towards true.
    return errno != ESRCH;
}

}  // namespace os
