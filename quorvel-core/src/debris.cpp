/*
 * Names the temporary files and folders of a run, and removes those whose run has ended. name()
 * writes the process id into the entry's name and owner() parses it back out by the same layout,
 * so the two must change together. sweep() lists a folder, asks owner() about each entry, and
 * deletes those whose process no longer exists once their user and file type have been checked.
 */
#include "quorvel/debris.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <charconv>
#include <cstdint>
#include <vector>

#include "os/os.hpp"

namespace quorvel::debris {

namespace {

constexpr std::string_view PART = ".tolmo-part-";
// Also the front of PART, so owner() takes a Staging name only when nothing but digits follows:
// .tolmo-part-7-0 is not one.
constexpr std::string_view STAGING = ".tolmo-";
constexpr std::string_view PRINT = "tolmo-print-";
constexpr std::string_view SIBLING = ".quorvel-new";
constexpr std::string_view UPDATE = "quorvel-update-";

// The decimal number at the front of `s`, taken off it; none when there is none or it overflows.
std::optional<unsigned long> take_number(std::string_view& s) {
    unsigned long value = 0;
    // For an unsigned type from_chars takes no sign or leading space, and it stops at the first
    // other character: 12-3 gives 12 and leaves -3.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{}) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return value;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The names in the open folder `dir` that `keep` takes ("." and ".." never), read through a
// descriptor of its own so that `dir` stays usable.
template <class Keep>
std::vector<std::string> names_in(int dir, Keep keep) {
    std::vector<std::string> names;
    // Opening the folder again gives a separate read position, which dup would share; once
    // fdopendir succeeds, closedir closes fd.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != ".." && keep(n)) names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// Removes the folder `name` in `dir` with everything in it; links are removed, not followed.
void remove_folder(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // A subfolder refuses the plain unlinkat, so the recursion empties and removes it.
    for (const auto& n : names_in(fd, [](std::string_view) { return true; }))
        if (::unlinkat(fd, n.c_str(), 0) != 0) remove_folder(fd, n);
    ::close(fd);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// With process id 4321, Part and n = 2 give .tolmo-part-4321-2. Sibling for a.zip gives
// a.zip.4321.quorvel-new when n is 0 and a.zip.4321-1.quorvel-new when it is 1. Staging and Print
// ignore n.
std::string name(Kind kind, std::string_view archive, unsigned long n) {
    const std::string pid = std::to_string(::getpid());
    switch (kind) {
        case Kind::Part:
            return std::string(PART) + pid + "-" + std::to_string(n);
        case Kind::Staging:
            return std::string(STAGING) + pid;
        case Kind::Print:
            return std::string(PRINT) + pid;
        case Kind::Sibling:
            return std::string(archive) + "." + pid + (n ? "-" + std::to_string(n) : "") +
                   std::string(SIBLING);
        case Kind::Update:
            return std::string(UPDATE) + pid + "-" + std::to_string(n);
    }
    return {};
}

std::optional<long> owner(Kind kind, std::string_view entry, std::string_view archive) {
    std::string_view rest = entry;
    std::optional<unsigned long> pid;
    switch (kind) {
        case Kind::Part:
        case Kind::Update: {
            const std::string_view prefix = kind == Kind::Part ? PART : UPDATE;
            if (!rest.starts_with(prefix)) return std::nullopt;
            rest.remove_prefix(prefix.size());
            pid = take_number(rest);
            if (!pid || !rest.starts_with('-') || !all_digits(rest.substr(1))) return std::nullopt;
            break;
        }
        case Kind::Staging:
        case Kind::Print: {
            const std::string_view prefix = kind == Kind::Staging ? STAGING : PRINT;
            if (!rest.starts_with(prefix)) return std::nullopt;
            rest.remove_prefix(prefix.size());
            if (!all_digits(rest)) return std::nullopt;
            pid = take_number(rest);
            break;
        }
        case Kind::Sibling:
            // Every name starts with the empty string, so an empty archive name has to match
            // nothing.
            if (archive.empty() || !rest.starts_with(archive) || !rest.ends_with(SIBLING))
                return std::nullopt;
            rest.remove_prefix(archive.size());
            rest.remove_suffix(SIBLING.size());
            if (!rest.starts_with('.')) return std::nullopt;
            rest.remove_prefix(1);
            pid = take_number(rest);
            if (!pid || (!rest.empty() && (!rest.starts_with('-') || !all_digits(rest.substr(1)))))
                return std::nullopt;
            break;
    }
    // Zero and numbers past INT32_MAX are refused before the narrowing to long, as no process has
    // such an id.
    if (!pid || *pid == 0 || *pid > static_cast<unsigned long>(INT32_MAX)) return std::nullopt;
    return static_cast<long>(*pid);
}

void sweep(int dir, Kind kind, std::string_view archive) {
    const auto stale = names_in(dir, [&](std::string_view n) {
        auto pid = owner(kind, n, archive);
        // This run's own entries stay, and so does one whose number now belongs to some other live
        // process.
        return pid && *pid != ::getpid() && !os::process_exists(*pid);
    });
    const bool folders = kind == Kind::Staging || kind == Kind::Print || kind == Kind::Update;
    for (const auto& n : stale) {
        struct stat st {};
        // A symbolic link is judged as itself, so it is neither a regular file nor a folder below
        // and stays.
        if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (st.st_uid != ::geteuid()) continue;
        if (!folders) {
            if (S_ISREG(st.st_mode)) ::unlinkat(dir, n.c_str(), 0);
            continue;
        }
        // Our folders are private (0700); a user's own folder of a similar name rarely is.
        if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) remove_folder(dir, n);
    }
}

void sweep_temporary_folder(Kind kind) {
    const int dir = ::open(os::temp_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Sweeping is best effort: a folder that cannot be opened is left alone and no error is
    // reported.
    if (dir < 0) return;
    sweep(dir, kind);
    ::close(dir);
}

}  // namespace quorvel::debris
