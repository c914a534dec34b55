/*
 * Reads the quarantine attribute from a file and writes the same bytes to another, without
 * interpreting them.
 */
#include "quorvel/motw.hpp"

#include <sys/stat.h>
#include <cerrno>

#include "os/os.hpp"

namespace quorvel::motw {

namespace {

std::unexpected<Error> fail_os(const os::Error& e) {
    return fail(Error::io(e.text, e.code));
}

bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The attribute of a file named by its path or by an open descriptor.
template <class File>
Result<std::optional<Origin>> read_from(const File& file) {
    auto size = os::xattr_size(file, os::QUARANTINE);
    if (!size) {
        const os::Error& e = size.error();
        // A missing attribute, a file system without attributes and a missing file all mean no
        // origin, not an error.
        if (os::no_attribute(e) || os::not_supported(e) || e.code == ENOENT) return std::nullopt;
        return fail_os(e);
    }
    if (*size == 0) return std::nullopt;
    // Checked before the buffer is sized from it.
    if (*size > MAX_ORIGIN) return fail(Error::io("com.apple.quarantine attribute is too large"));
    Origin o;
    o.bytes.resize(*size);
    auto n = os::xattr_get(file, os::QUARANTINE, o.bytes);
    if (!n) return fail_os(n.error());
    if (*n == 0) return std::nullopt;
    // The attribute may have shrunk between the two calls, so the length of the second one counts.
    o.bytes.resize(*n);
    return o;
}

}  // namespace

Result<std::optional<Origin>> Origin::read(const std::filesystem::path& path) {
    return read_from(path);
}

Result<std::optional<Origin>> Origin::read(int fd) {
    return read_from(fd);
}

Status Origin::apply(const std::filesystem::path& path) const {
    auto r = os::xattr_set(path, os::QUARANTINE, bytes);
    if (r) return {};
    // A file system that cannot hold attributes does not fail the extraction of a regular file;
    // for anything else the error stands.
    if (os::not_supported(r.error()) && is_regular(path)) return {};
    return fail_os(r.error());
}

}  // namespace quorvel::motw
