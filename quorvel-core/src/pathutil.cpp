#include "quorvel/pathutil.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "quorvel/i18n.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel::pathutil {

bool FolderProbe::folder_missing(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.parent_path();
    if (folder.empty() || folder == target) return false;
    auto [it, fresh] = missing_.try_emplace(folder.native(), false);
    if (!fresh) return it->second;
    bool missing = false;
    if (folder_missing(folder)) {
        missing = true;
    } else {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0)
            missing = !S_ISDIR(st.st_mode);
        else
            missing = errno == ENOENT || errno == ENOTDIR;  // anything else: cannot tell
    }
    // The recursion may have rehashed the table.
    missing_[folder.native()] = missing;
    return missing;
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
    std::filesystem::path out = dest;
    for (const auto& part : *parts) out /= part;
    return out;
}

Result<std::unique_ptr<io::FileSource>> open_source(const std::filesystem::path& path) {
    auto file = io::FileSource::open(path);
    if (!file) {
        return fail(Error::io(i18n::text("Cannot read {}: {}", "无法读取 {}: {}",
                                         utf8::path_text(path), file.error().text),
                              file.error().code));
    }
    return std::move(*file);
}

}  // namespace quorvel::pathutil
