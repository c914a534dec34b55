#include "quorvel/overwrite.hpp"

#include <sys/stat.h>

namespace quorvel::overwrite {

std::optional<std::filesystem::path> place(const ExtractOptions& options,
                                           const std::filesystem::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return target;
    if (options.overwrite_mode == REPLACE) return target;
    return std::nullopt;
}

}  // namespace quorvel::overwrite
