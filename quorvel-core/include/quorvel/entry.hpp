#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// One member of an archive, as every format's lister reports it.
struct ArchiveEntry {
    std::string name;  // '/'-separated; a folder's name may end in '/'
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    bool is_dir = false;
    std::optional<std::int64_t> modified;  // seconds since 1970
    bool modified_is_local = false;        // a zone-less wall-clock time
    std::optional<std::uint32_t> crc32;
    std::optional<std::string> method;
    bool encrypted = false;
};

}  // namespace quorvel
