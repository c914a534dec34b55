/*
 * Reports free disk space, with no value when the system cannot tell, and formats byte counts for
 * messages.
 */
#include "quorvel/limits.hpp"

#include <fmt/format.h>

#include "os/os.hpp"

namespace quorvel::limits {

const Shared CURRENT;

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    auto free = os::free_space(path);
    if (!free) return std::nullopt;
    return *free;
}

std::string size_text(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double x = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so huge values stay in PB. 1536 bytes gives 1.5 KB without entering
    // this loop.
    while (x >= 1024.0 && unit + 1 < std::size(units)) {
        x /= 1024.0;
        ++unit;
    }
    // The choice is made on the unrounded value, so 99.96 prints as "100.0".
    if (x >= 100.0) return fmt::format("{:.0f} {}", x, units[unit]);
    return fmt::format("{:.1f} {}", x, units[unit]);
}

}  // namespace quorvel::limits
