#pragma once
// The fixed extraction limits, the destination's free space, and byte counts for messages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>

namespace quorvel::limits {

inline constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

// What an extraction may unpack.
struct Limits {
    // Largest whole-number ratio unpacked / packed; none = no ratio test.
    std::optional<std::uint64_t> ratio_limit = 10'000'000;
    // Largest unpacked total; none = no size test.
    std::optional<std::uint64_t> size_limit;
    // Totals below this are never judged by their ratio: small archives of zeros are normal.
    std::uint64_t ratio_threshold = GIB;
    // Whether the destination's free space is compared at all.
    bool check_space = true;

    friend bool operator==(const Limits&, const Limits&) = default;
};

// The process-wide limits behind a shared lock. Nothing in the program writes them; the lock keeps
// a future setter safe for extractions running on other threads.
class Shared {
  public:
    Limits get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

  private:
    mutable std::shared_mutex mutex_;
    Limits value_;
};

extern const Shared CURRENT;

// Free bytes for an unprivileged user on the file system holding `path`, saturating; none when
// the path holds a NUL byte or the query fails.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// A byte count for messages: "1023 B", "1.0 KB", "100 KB", ... up to PB.
std::string size_text(std::uint64_t n);

}  // namespace quorvel::limits
