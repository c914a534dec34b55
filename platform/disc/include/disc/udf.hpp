#pragma once
// UDF volumes (ECMA-167 with the OSTA profile) on one physical partition: the anchor, the volume
// descriptor sequence, the file set, and the walk of the directory tree from the root.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disc/error.hpp"
#include "io/stream.hpp"

namespace disc::udf {

// A long allocation descriptor: the extent length with its type in the top two bits, a logical
// block within the partition and the partition reference number.
struct LongAd {
    std::uint32_t length = 0;
    std::uint32_t block = 0;
    std::uint16_t partition = 0;
    // The 10 bytes at `offset` (the caller guarantees them).
    static LongAd parse(std::span<const std::uint8_t> bytes, std::size_t offset);
};

// The opened volume.
struct Image {
    std::uint64_t block_size = 2048;    // the sector size the anchor was found at
    std::uint64_t partition_start = 0;  // in blocks
    std::uint64_t data_extents = 0;     // data extents read so far, against their limit
    LongAd root_icb;
};

// One extent of a file's data: a byte position in the image, a length, and whether it reads as
// zero bytes (allocated but not recorded, or not allocated).
struct Extent {
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    bool zeros = false;
};

inline constexpr std::uint8_t DIRECTORY = 4;
inline constexpr std::uint8_t SYMLINK = 12;

// One File Entry (or Extended File Entry) as read; shared by every name that points at it.
struct Item {
    std::optional<std::int64_t> modified;
    std::vector<Extent> extents;
    std::optional<std::vector<std::uint8_t>> embedded;
    std::uint64_t size = 0;  // the Information Length
    std::uint8_t file_type = 0;
};

// One member as the walk gives it.
struct Member {
    std::string name;  // '/'-separated; a folder's ends in '/'
    bool is_dir = false;
    std::uint64_t size = 0;  // files: the Information Length; links: the target's length
    std::optional<std::int64_t> modified;
    std::optional<std::string> link_target;
    std::shared_ptr<const Item> item;  // files only
};

// The bounds of a walk against crafted images; tests lower them.
struct Limits {
    std::uint64_t members = 4'194'304;
    std::uint64_t depth = 64;
    std::uint64_t min_budget = 268'435'456;  // the directory byte budget is at least this
    std::uint64_t data_extents = 4'194'304;
    std::uint64_t chain = 4'096;        // allocation extent descriptors per file entry
    std::uint64_t object = 67'108'864;  // a directory's data, read whole
    std::uint64_t link = 65'536;        // a symbolic link's data, read whole
};

struct WalkOptions {
    // Called before each directory is read; false stops the walk with Code::Cancelled.
    std::function<bool()> on_directory;
    Limits limits;
};

Result<Image> open(io::Source& file, const Limits& limits = {});

Result<std::vector<Member>> walk(io::Source& file, Image& image, const WalkOptions& options = {});

// A File Entry at an ICB, its allocation descriptors followed.
Result<Item> read_item(io::Source& file, Image& image, const LongAd& icb,
                       const Limits& limits = {});

// An OSTA compressed name (compression ID 8 or 16).
std::string osta_name(std::span<const std::uint8_t> bytes);

// Seconds since 1970 UTC of a 12-byte timestamp; none when invalid.
std::optional<std::int64_t> timestamp(std::span<const std::uint8_t> bytes);

// The symbolic-link target of a link's path components.
std::string link_target(std::span<const std::uint8_t> data);

}  // namespace disc::udf
