#include "time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tolmo::time {

Shown local(std::int64_t seconds, bool is_local) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // A zone-less time was stored as the wall clock showed it: break it down without a zone.
    const std::tm* ok = is_local ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm);
    if (!ok) return {};
    return {fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday),
            fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min)};
}

std::string iso(std::int64_t seconds, bool is_local) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900LL, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, is_local ? "" : "Z");
}

}  // namespace tolmo::time
