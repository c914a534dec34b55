#include "quorvel/pathutil.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "quorvel/i18n.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel::pathutil {

bool FolderProbe::folder_missing(const std::filesystem::path& target) {
    return folder_missing(std::string_view(target.native()));
}

bool FolderProbe::folder_missing(std::string_view target) {
    // Only the folder itself is asked about, never its ancestors one by one: the answer for a
    // deep name then costs one look-up and at most one call, and memory one entry per folder.
    // The folder is cut from the text, as parent_path would give it, without making a path.
    std::size_t cut = target.rfind('/');
    if (cut == std::string_view::npos) return false;
    while (cut > 0 && target[cut - 1] == '/') --cut;
    if (cut == 0) return false;  // the root
    auto [it, fresh] = missing_.try_emplace(std::string(target.substr(0, cut)), false);
    if (fresh) {
        struct stat st {};
        if (::stat(it->first.c_str(), &st) == 0)
            it->second = !S_ISDIR(st.st_mode);
        else
            it->second = errno == ENOENT || errno == ENOTDIR;  // anything else: cannot tell
    }
    return it->second;
}

namespace {

// Calls `each` with every component of a stored name, as `components` gives them but with NUL
// bytes left in; false when the name is unsafe. Nothing is allocated.
template <class Each>
bool each_component(std::string_view name, const Each& each) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    while (!name.empty() && separator(name.back())) name.remove_suffix(1);
    if (name.empty()) return true;
    if (separator(name.front()) || (name.size() > 1 && name[1] == ':')) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !separator(name[end])) ++end;
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        each(part);
    }
    return true;
}

// Appends a component to a '/'-separated path, its NUL bytes made '_'.
void append_part(std::string& out, std::string_view part) {
    if (!out.empty() && out.back() != '/') out += '/';
    const std::size_t at = out.size();
    out += part;
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\0', '_');
}

// `out` with the stored name's components appended, '/'-separated.
Result<std::string> appended(std::string out, std::string_view stored) {
    if (!each_component(stored, [&](std::string_view part) { append_part(out, part); }))
        return fail(Error::UnsafePath{std::string(stored)});
    return out;
}

}  // namespace

Status components_into(std::string_view stored, std::vector<std::string>& parts) {
    parts.clear();
    const bool safe = each_component(stored, [&](std::string_view part) {
        std::string& kept = parts.emplace_back(part);
        std::replace(kept.begin(), kept.end(), '\0', '_');
    });
    if (!safe) return fail(Error::UnsafePath{std::string(stored)});
    return {};
}

Result<std::string> joined_components(std::string_view stored) {
    return appended({}, stored);
}

Result<std::vector<std::string>> components(std::string_view stored) {
    std::vector<std::string> parts;
    if (auto ok = components_into(stored, parts); !ok) return fail(ok.error());
    return parts;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name) {
    // Joined as text and made a path once: appending component by component re-splits the path
    // each time, which costs the square of a deep name's depth.
    auto out = appended(dest.native(), name);
    if (!out) return fail(out.error());
    return std::filesystem::path(std::move(*out));
}

Status fits(const std::filesystem::path& dest, std::string_view name) {
    std::size_t length = dest.native().size();
    bool separated = length == 0 || dest.native().back() == '/';
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = start;
        while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        length += part.size() + (separated ? 0 : 1);
        separated = false;
    }
    // PATH_MAX counts the terminating NUL.
    if (length < PATH_MAX) return {};
    return fail(Error::message(
        "{}: the name is too long to extract ({} bytes once joined to the destination, more than "
        "the {} the system allows)",
        "{}: 名称太长, 无法解压 (与目标路径连接后为 {} 字节, 超过系统允许的 {})", shown_name(name),
        length, PATH_MAX - 1));
}

std::string shown_name(std::string_view name) {
    constexpr std::size_t LONG = 200, KEPT = 100;
    if (name.size() <= LONG) return std::string(name);
    std::size_t cut = KEPT;
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return i18n::text("{}... ({} bytes)", "{}... ({} 字节)", name.substr(0, cut), name.size());
}

Result<std::unique_ptr<io::FileSource>> open_source(const std::filesystem::path& path,
                                                    struct stat* status) {
    return open_source_at(AT_FDCWD, path.c_str(), path, status);
}

Result<std::unique_ptr<io::FileSource>> open_source_at(int folder, const char* name,
                                                       const std::filesystem::path& path,
                                                       struct stat* status) {
    auto file = io::FileSource::open_at(folder, name, status);
    if (!file) {
        return fail(Error::io(i18n::text("Cannot read {}: {}", "无法读取 {}: {}",
                                         utf8::path_text(path), file.error().text),
                              file.error().code));
    }
    return std::move(*file);
}

}  // namespace quorvel::pathutil
