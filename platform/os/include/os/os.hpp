#pragma once
// The calls that differ between macOS and Linux, one small function each. Nothing here throws;
// failures carry the errno value so that callers can tell "absent" from "broken".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct stat;

namespace os {

// An operating-system failure: the errno value and its text.
struct Error {
    int code = 0;
    std::string text;

    static Error from_errno(int code);
};

template <class T>
using Result = std::expected<T, Error>;

// The name of the quarantine attribute. Linux only accepts attributes inside a namespace, so the
// macOS name is kept under "user." there.
#ifdef __APPLE__
inline constexpr std::string_view QUARANTINE = "com.apple.quarantine";
#else
inline constexpr std::string_view QUARANTINE = "user.com.apple.quarantine";
#endif

// Whether a failure means the attribute is not there (ENOATTR on macOS, ENODATA on Linux).
bool no_attribute(const Error& e);
// Whether a failure means the file system has no extended attributes (ENOTSUP, EOPNOTSUPP).
bool not_supported(const Error& e);

// The size of an extended attribute, links followed. A path holding a NUL byte fails with EINVAL
// "path contains NUL byte" (in every call below that takes a path).
Result<std::size_t> xattr_size(const std::filesystem::path& path, std::string_view name);
// Reads an attribute into `buf`, links followed; answers the bytes read.
Result<std::size_t> xattr_get(const std::filesystem::path& path, std::string_view name,
                              std::span<std::uint8_t> buf);
// The same two of a file already open, so that they read the file that was opened.
Result<std::size_t> xattr_size(int fd, std::string_view name);
Result<std::size_t> xattr_get(int fd, std::string_view name, std::span<std::uint8_t> buf);
// Sets an attribute (created or replaced), links followed.
Result<void> xattr_set(const std::filesystem::path& path, std::string_view name,
                       std::span<const std::uint8_t> value);
// Removes an attribute, links followed.
Result<void> xattr_remove(const std::filesystem::path& path, std::string_view name);

// Bytes available to an unprivileged user on the file system holding `path` (statvfs: f_bavail
// times f_frsize, or f_bsize when that is 0), saturating at the largest 64-bit value.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Asks for the file's data to reach the disk itself (F_FULLFSYNC on macOS, which plain fsync does
// not guarantee there; fsync elsewhere), repeated while interrupted.
Result<void> full_sync(int fd);

// The machine's physical memory in bytes; none when the system does not say or says 0.
std::optional<std::uint64_t> physical_memory();

// The path of the running program.
Result<std::filesystem::path> self_path();

// The temporary folder: TMPDIR when set and not empty, else /tmp. Other variables are not read.
std::filesystem::path temp_dir();

// The processors available to the process, at least 1.
unsigned processor_count();

// Whether a process of this id may still be running: false only when the system says for sure
// that none exists. Ids of 0 or below are never a single process and answer true.
bool process_exists(long pid);

}  // namespace os
