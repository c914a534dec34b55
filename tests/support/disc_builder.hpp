#pragma once
// A small builder of disc images for the cases no tool writes: ISO 9660 directory records with
// their SUSP and Rock Ridge entries, and UDF descriptors (anchor, volume descriptors, file set,
// file entries, identifiers and allocation descriptors), laid into a byte image block by block.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace th::disc {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b);
Bytes text(std::string_view s);

// A growing image of fixed-size blocks.
class Blocks {
  public:
    explicit Blocks(std::size_t block_size) : block_size_(block_size) {}
    // Writes `data` at the block (the image grows as needed).
    void put(std::uint64_t block, const Bytes& data, std::size_t offset = 0);
    // Grows the image to at least `blocks` blocks.
    void reserve(std::uint64_t blocks);
    std::size_t block_size() const { return block_size_; }
    const Bytes& bytes() const { return bytes_; }
    Bytes& bytes() { return bytes_; }
    void write(const std::filesystem::path& path) const;

  private:
    std::size_t block_size_;
    Bytes bytes_;
};

namespace iso {

// One SUSP entry: signature, length and version 1, then the body.
Bytes entry(std::string_view signature, const Bytes& body);
Bytes sp();
Bytes nm(std::string_view name, std::uint8_t flags = 0);
Bytes ce(std::uint32_t block, std::uint32_t offset, std::uint32_t length);
Bytes cl(std::uint32_t block);
Bytes re();
// An "SL" entry of (flags, content) components.
Bytes sl(const std::vector<std::pair<std::uint8_t, std::string>>& components);

// A directory record; `id` is the raw identifier (a single 0 for ".", 1 for "..").
Bytes record(std::uint32_t extent, std::uint32_t length, std::uint8_t flags, const Bytes& id,
             const Bytes& system_use = {});
inline constexpr std::uint8_t DIR = 0x02;
inline constexpr std::uint8_t MORE = 0x80;

// Records laid into a directory's bytes; a record never crosses a 2,048-byte sector.
Bytes directory(const std::vector<Bytes>& records);

// A volume descriptor: type, "CD001", the escape sequence, block size and root record.
Bytes descriptor(std::uint8_t type, std::uint32_t root_extent, std::uint32_t root_size,
                 std::uint16_t block_size = 2048, std::string_view escapes = {});
// A descriptor of another identifier ("BEA01", "NSR02", "TEA01", ...).
Bytes marker(std::uint8_t type, std::string_view id);

// An image with a primary descriptor at 16, a terminator at 17, and the root at block 20.
// The directories are laid from block 20 on by the caller.
Blocks image(std::uint32_t root_size, bool joliet = false);

}  // namespace iso

namespace udf {

// A descriptor with its tag (identifier, location, checksum) written over its first 16 bytes.
Bytes tagged(std::uint16_t id, std::uint32_t location, Bytes body);

Bytes short_ad(std::uint32_t length, std::uint32_t block, std::uint8_t type = 0);
Bytes long_ad(std::uint32_t length, std::uint32_t block, std::uint16_t partition = 0,
              std::uint8_t type = 0);

// A valid timestamp (type 1 with the offset in minutes).
Bytes stamp(int year, int month, int day, int hour, int minute, int second, int offset = 0);

// A UDF volume of one partition: anchor at 256, the descriptor sequence at 257..259 (the
// reserve copy at 264..266), partition from block 300, file set at partition block 0.
class Image {
  public:
    explicit Image(std::size_t block_size = 2048);

    std::size_t block_size() const { return blocks.block_size(); }
    static constexpr std::uint32_t PARTITION = 300;

    // A file entry at a partition block; `ad_type` 0 short, 1 long, 3 embedded.
    void file_entry(std::uint32_t block, std::uint8_t file_type, std::uint64_t size,
                    std::uint8_t ad_type, const Bytes& ads, bool extended = false,
                    const Bytes& when = stamp(2020, 1, 2, 3, 4, 5));
    void allocation_extent(std::uint32_t block, const Bytes& ads);
    // A file identifier descriptor naming the entry at `icb` (a partition block).
    Bytes fid(std::string_view name, std::uint32_t icb, std::uint8_t characteristics = 0,
              std::uint16_t partition = 0) const;
    Bytes fid_raw(const Bytes& name, std::uint32_t icb, std::uint8_t characteristics = 0) const;
    // A directory: its entry at `block` and its identifiers embedded in it (or, when they do
    // not fit, in the data block `data`).
    void directory(std::uint32_t block, const std::vector<Bytes>& fids, std::uint32_t data = 0);
    // Data bytes at a partition block.
    void data(std::uint32_t block, const Bytes& bytes);
    // Rewrites the volume descriptors (after changing the fields below).
    void volume(std::uint16_t pd_number = 0, std::uint16_t map_number = 0,
                std::uint8_t map_type = 1);

    Blocks blocks;
    std::uint32_t root = 1;  // the root's file entry, a partition block
};

}  // namespace udf

}  // namespace th::disc
