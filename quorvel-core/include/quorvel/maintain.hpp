#pragma once
// Testing archives of every readable format, and repairing damaged ZIP archives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/error.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel::maintain {

// Decodes every member without writing anything; the files tested and their bytes.
Result<Counts> test(const std::filesystem::path& archive,
                    const std::optional<std::string>& password, Progress& progress);

// A member found in a damaged archive but not recovered, with the reason in the message language.
struct LostMember {
    std::string name;
    std::string reason;
    friend bool operator==(const LostMember&, const LostMember&) = default;
};

struct RepairReport {
    std::filesystem::path output;        // the rebuilt archive
    std::vector<std::string> recovered;  // in the order of their offsets in the archive
    // The recovered members that stay encrypted: their stored bytes are copied as they are,
    // once the password has decoded and checked them.
    std::vector<std::string> encrypted;
    std::vector<LostMember> lost;  // in the order of their offsets, up to MAX_LISTED_LOST
    std::uint64_t unlisted = 0;    // lost members beyond those listed
};

// Lost members listed one by one; a file of repeated signatures could otherwise hold more
// than its own size in reasons.
inline constexpr std::size_t MAX_LISTED_LOST = 10000;

// "rebuilt." + the archive's file name, beside it; a numbered first part x.zip.001 gives
// rebuilt.x.zip, the name of the joined set.
std::filesystem::path repaired_name(const std::filesystem::path& archive);

// Rebuilds a ZIP archive from its local headers alone (the central directory is not trusted)
// into repaired_name: every member whose data decode and check is copied as it is stored, and
// every other member found is reported lost with its reason. An existing output is replaced
// only with `replace` (otherwise it is an error, and it stays). Written under a temporary name
// and moved into place complete; nothing is left when the repair fails or recovers nothing
// (the lost members then go to progress.skipped).
Result<RepairReport> repair_zip(const std::filesystem::path& archive,
                                const std::optional<std::string>& password, Progress& progress,
                                bool replace);

}  // namespace quorvel::maintain
