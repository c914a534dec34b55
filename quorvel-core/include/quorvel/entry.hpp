#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// One member of an archive, as every format's lister reports it.
// The flags stand last so that a listing of many members wastes no padding on them.
struct ArchiveEntry {
    std::string name;  // '/'-separated; a folder's name may end in '/'
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    std::optional<std::int64_t> modified;  // seconds since 1970
    std::optional<std::uint32_t> crc32;
    std::optional<std::string> method;
    bool is_dir = false;
    bool modified_is_local = false;  // a zone-less wall-clock time
    bool encrypted = false;
};

}  // namespace quorvel
