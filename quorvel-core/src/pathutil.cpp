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
    // Only the folder itself is asked about, never its ancestors one by one: the answer for a
    // deep name then costs one look-up and at most one call, and memory one entry per folder.
    const std::filesystem::path folder = target.parent_path();
    if (folder.empty() || folder == target) return false;
    auto [it, fresh] = missing_.try_emplace(folder.native(), false);
    if (fresh) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0)
            it->second = !S_ISDIR(st.st_mode);
        else
            it->second = errno == ENOENT || errno == ENOTDIR;  // anything else: cannot tell
    }
    return it->second;
}

Result<std::vector<std::string>> components(std::string_view stored) {
    std::string name(stored);
    std::replace(name.begin(), name.end(), '\\', '/');
    while (!name.empty() && name.back() == '/') name.pop_back();
    std::vector<std::string> parts;
    if (name.empty()) return parts;
    const auto unsafe = [&] { return fail(Error::UnsafePath{std::string(stored)}); };
    if (name.front() == '/' || (name.size() > 1 && name[1] == ':')) return unsafe();
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return unsafe();
        std::replace(part.begin(), part.end(), '\0', '_');
        parts.push_back(std::move(part));
    }
    return parts;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name) {
    auto parts = components(name);
    if (!parts) return fail(parts.error());
    // Joined as text and made a path once: appending component by component re-splits the path
    // each time, which costs the square of a deep name's depth.
    std::string out = dest.native();
    for (const auto& part : *parts) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return std::filesystem::path(std::move(out));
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
