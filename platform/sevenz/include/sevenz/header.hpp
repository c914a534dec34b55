#pragma once
// The 7z header grammar, as far as the coders of an encoded header: a read cursor over header
// bytes with the format's variable-length numbers and digest lists, and the parse that finds
// the coders (method id and properties) of every folder an encoded header describes.
//
//     auto found = sevenz::encoded_header_coders(next_header);
//     if (found.coders) for (const sevenz::CoderView& c : *found.coders) ...
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "sevenz/error.hpp"

namespace sevenz {

// The first byte of a next header that is itself encoded (packed by the coders it describes).
inline constexpr std::uint8_t ENCODED_HEADER = 0x17;

// Property ids of the header grammar.
namespace property {
enum : std::uint8_t {
    END = 0x00,
    HEADER = 0x01,
    ARCHIVE_PROPERTIES = 0x02,
    ADDITIONAL_STREAMS = 0x03,
    MAIN_STREAMS = 0x04,
    FILES = 0x05,
    PACK_INFO = 0x06,
    UNPACK_INFO = 0x07,
    SUBSTREAMS = 0x08,
    SIZE = 0x09,
    CRC = 0x0A,
    FOLDER = 0x0B,
    UNPACK_SIZE = 0x0C,
    UNPACK_STREAMS = 0x0D,
    EMPTY_STREAM = 0x0E,
    EMPTY_FILE = 0x0F,
    ANTI = 0x10,
    NAMES = 0x11,
    CTIME = 0x12,
    ATIME = 0x13,
    MTIME = 0x14,
    ATTRIBUTES = 0x15,
};
}  // namespace property

// A forward-only read cursor over header bytes.
struct Bytes {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;

    std::size_t remaining() const { return data.size() - pos; }
    std::optional<std::uint8_t> byte();
    // Skips n bytes; false (not moved) when fewer remain.
    bool skip(std::uint64_t n);
    // A 7z variable-length number: the leading one bits of the first byte count the bytes that
    // follow (little-endian, the low part); the first byte's remaining bits are the high part.
    std::optional<std::uint64_t> number();
    // A digest list for n streams: an all-present byte, else a bit field, then 4 bytes per
    // digest present; fails past the end or above 2^62 - 1 digests.
    bool digests(std::uint64_t n);
};

// A coder as a header stores it: views into the header bytes.
struct CoderView {
    std::span<const std::uint8_t> id, properties;
};

struct CoderScan {
    // Every coder of every folder, in order; the error when the bytes leave the grammar, use
    // alternative methods, or need more work than allowed.
    Result<std::vector<CoderView>> coders;
    // The bytes read, the marker included, whether or not the parse finished: a measure of its
    // work.
    std::size_t consumed = 0;
};

// Follows an encoded next header (`bytes` start with ENCODED_HEADER) through its pack
// information and folders. Every step reads at least one byte and every count is bounded by
// the bytes that remain, so the work is bounded by `allowance` bytes read: a parse that would
// go further is given up.
CoderScan encoded_header_coders(std::span<const std::uint8_t> bytes,
                                std::size_t allowance = std::numeric_limits<std::size_t>::max());

}  // namespace sevenz
