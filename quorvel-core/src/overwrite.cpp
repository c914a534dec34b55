#include "quorvel/overwrite.hpp"

#include <sys/stat.h>

namespace quorvel::overwrite {

std::optional<std::filesystem::path> place(const ExtractOptions& options,
                                           const std::filesystem::path& target) {
    // Replacing writes the target whatever is there: no call needed to find out.
    if (options.overwrite_mode == REPLACE) return target;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return target;
    return std::nullopt;
}

}  // namespace quorvel::overwrite
