#pragma once
// The reading side of the tar component: the members of a tar byte stream, in order, read
// strictly forwards (the stream may be a decompressor, which cannot go back).
//
//     tar::Reader r(stream);
//     while (auto m = r.next()) {          // Result<std::optional<Member>>
//         if (!*m) break;                  // the end of the archive
//         r.read(buffer) ...               // the member's data; holes of sparse members as zeros
//     }
//
// GNU long names and long links and pax extended headers (per member and global) are applied
// to the member they precede and are not members themselves. Every length and count that a
// header declares is checked against the limits below before anything is allocated for it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "tar/error.hpp"
#include "tar/header.hpp"

namespace tar {

// The largest GNU long-name or long-link record and the largest pax extended header held.
inline constexpr std::uint64_t MAX_EXTENSION = 4u << 20;
// The most regions a sparse member's map may hold.
inline constexpr std::uint64_t MAX_SPARSE_REGIONS = 1u << 20;

struct Member {
    std::string path;  // the stored bytes, cut at the first NUL
    std::string link;  // the link target (hard and symbolic links), cut at the first NUL
    // The type byte; a V7 regular file ('\0') reads as '0', or as '5' when its name ends in '/'.
    char type = type::REGULAR;
    // The bytes of data read() yields: the real size of a sparse member; 0 for the types that
    // never carry data (links, devices, folders, FIFOs), whatever their size field says.
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;  // seconds since 1970; absent when unreadable
    bool sparse = false;
    Header header;  // the member's own header block
};

class Reader {
  public:
    // Reads `in`, which must outlive the reader.
    explicit Reader(codecs::Stream& in);

    // The next member (the rest of the current one is read past), or nullopt at the first
    // all-zero block or at the end of the stream on a block boundary.
    Result<std::optional<Member>> next();
    // Reads the current member's data; 0 at its end.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // The next piece of the current member's data where the reader holds it, valid until the
    // next call on the reader; empty at its end. It spares a copy where the data go straight
    // on. Not for a sparse member (its holes are in no buffer): read() serves those.
    Result<std::span<const std::uint8_t>> view();

  private:
    struct Region {
        std::uint64_t offset, length;
    };
    struct Extension;

    Result<std::size_t> fill(std::span<std::uint8_t> out);  // from the stream, buffered
    Result<void> refill();  // the emptied buffer filled again; its end is damage
    Result<void> read_exact(std::span<std::uint8_t> out);
    Result<void> skip(std::uint64_t n);
    Result<std::string> read_record(std::uint64_t size, const char* what);
    Result<void> read_old_gnu_map(const Header& h, std::vector<Region>& map);
    Result<void> read_pax10_map(std::vector<Region>& map);

    codecs::Stream& in_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    std::vector<std::pair<std::string, std::string>> globals_;

    // The current member: stored bytes still to read, the padding after them, and its map.
    std::uint64_t stored_ = 0;
    std::uint64_t padding_ = 0;
    std::uint64_t logical_ = 0, size_ = 0;
    std::vector<Region> map_;
    std::size_t region_ = 0;
    bool sparse_ = false;
};

}  // namespace tar
