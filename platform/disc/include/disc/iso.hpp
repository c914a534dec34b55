#pragma once
// ISO 9660 volumes with the Joliet and Rock Ridge extensions: the volume descriptor set, one
// chosen directory hierarchy, and the walk of its tree into a flat list of members.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc/error.hpp"
#include "io/stream.hpp"

namespace disc::iso {

// The opened volume: the chosen hierarchy's block size and root directory.
struct Image {
    std::uint64_t block_size = 2048;
    std::uint64_t root_extent = 0;
    std::uint64_t root_size = 0;
    bool joliet = false;      // names are UTF-16 big-endian
    bool rock_ridge = false;  // set by the walk once a "." record carries the SUSP "SP" entry
};

// Where a file's data lies: its first logical block and its length in bytes.
struct Extent {
    std::uint64_t block = 0;
    std::uint64_t length = 0;
};

// One member as the walk gives it.
struct Item {
    std::string name;  // '/'-separated; a folder's ends in '/'
    bool is_dir = false;
    std::uint64_t size = 0;  // files: the sum of the extents; links: the target's length
    std::optional<std::int64_t> modified;
    std::vector<Extent> extents;
    std::optional<std::string> link_target;
    bool hidden = false;  // a relocation folder that held nothing but moved directories
};

// The bounds of a walk against crafted images; tests lower them.
struct Limits {
    std::uint64_t members = 4'194'304;
    std::uint64_t depth = 64;
    std::uint64_t min_budget = 268'435'456;  // the directory byte budget is at least this
    std::uint64_t directory = 67'108'864;    // one directory's data length
    std::uint64_t continuation = 65'536;     // continuation area bytes per record
};

struct WalkOptions {
    // Called before each directory is read; false stops the walk with Code::Cancelled.
    std::function<bool()> on_directory;
    Limits limits;
};

// The value of a both-endian 32-bit field at `offset` (eight bytes the caller guarantees).
Result<std::uint32_t> both32(std::span<const std::uint8_t> bytes, std::size_t offset);

// Reads the volume descriptor set and chooses Rock Ridge over the primary descriptor, Joliet, or
// the plain primary descriptor.
Result<Image> open(io::Source& file);

// The members in walk order: a directory's own entries, then each subfolder's subtree in turn.
Result<std::vector<Item>> walk(io::Source& file, Image& image, const WalkOptions& options = {});

// The name without a trailing ";" and digits.
std::string strip_version(std::string_view name);

// Seconds since 1970 UTC of a directory record's 7-byte recording time; none when invalid.
std::optional<std::int64_t> recording_time(std::span<const std::uint8_t> bytes);

// What the descriptor area shows of the two file systems, for choosing the side of a disc.
struct Sides {
    bool iso = false;
    bool udf = false;
};
Sides sides(io::Source& file);

}  // namespace disc::iso
