/*
 * Puts the archive's download origin on extracted files; without an origin nothing is marked.
 */
#include "quorvel/mark.hpp"

#include <sys/stat.h>

#include "quorvel/utf8.hpp"

namespace quorvel::engine {

Status mark(const std::optional<motw::Origin>& origin, const std::filesystem::path& path) {
    if (!origin) return {};
    const std::string shown = utf8::path_text(path);
    struct stat st {};
    // stat follows links, so a link to a regular file passes, while a folder gets the same error
    // as a missing file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(Error::message(
            "Could not mark {} with its download origin (Zone.Identifier): it was not found after "
            "extracting",
            "无法为 {} 写入来源标记 (Zone.Identifier): 解压后未找到该文件", shown));
    if (auto ok = origin->apply(path); !ok)
        return fail(Error::message(
            "Could not mark {} with its download origin (Zone.Identifier); the file may lack "
            "security protection: {}",
            "无法为 {} 写入来源标记 (Zone.Identifier)，文件可能缺少安全保护: {}", shown,
            ok.error().get<Error::Io>() ? ok.error().get<Error::Io>()->text : ok.error().fmt()));
    return {};
}

// Without an origin the returned function is empty, so callers must test it before calling.
// Otherwise it refers to the caller's origin, which must outlive it.
std::function<Status(const std::filesystem::path&)> marker(
    const std::optional<motw::Origin>& origin) {
    if (!origin) return {};
    return [&origin](const std::filesystem::path& path) { return mark(origin, path); };
}

}  // namespace quorvel::engine
