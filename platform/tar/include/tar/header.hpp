#pragma once
// The 512-byte tar header block: the field layout shared by the ustar, GNU and pax forms, and
// the numeric fields (octal text, or GNU base-256 for values that do not fit).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tar {

inline constexpr std::size_t BLOCK = 512;

// Offsets and widths of the header fields.
namespace field {
struct Span {
    std::size_t at, width;
};
inline constexpr Span NAME{0, 100}, MODE{100, 8}, UID{108, 8}, GID{116, 8}, SIZE{124, 12},
    MTIME{136, 12}, CHECKSUM{148, 8}, TYPE{156, 1}, LINK{157, 100}, MAGIC{257, 6}, VERSION{263, 2},
    UNAME{265, 32}, GNAME{297, 32}, DEVMAJOR{329, 8}, DEVMINOR{337, 8}, PREFIX{345, 155};
// The old GNU sparse header: four map entries, the continuation flag and the real size.
inline constexpr Span GNU_SPARSE{386, 96}, GNU_EXTENDED{482, 1}, GNU_REALSIZE{483, 12};
}  // namespace field

// The member types a header names.
namespace type {
inline constexpr char REGULAR = '0', V7_REGULAR = '\0', HARD_LINK = '1', SYMLINK = '2',
                      CHAR_DEVICE = '3', BLOCK_DEVICE = '4', DIRECTORY = '5', FIFO = '6',
                      CONTIGUOUS = '7', GNU_SPARSE = 'S', GNU_LONG_NAME = 'L', GNU_LONG_LINK = 'K',
                      PAX = 'x', PAX_GLOBAL = 'g', SOLARIS_PAX = 'X',
                      GNU_DUMPDIR = 'D';  // a folder with the listing of an incremental dump
}  // namespace type

struct Header {
    std::array<std::uint8_t, BLOCK> bytes{};

    std::string_view text(field::Span f) const;  // up to the first NUL byte
    char type() const { return static_cast<char>(bytes[field::TYPE.at]); }
    // The GNU magic: "ustar " then " \0".
    bool gnu_magic() const;
    // The POSIX magic "ustar\0" (its name may continue in the prefix field).
    bool posix_magic() const;
    // A numeric field, octal or base-256; nullopt when it holds anything else. A field of only
    // blanks and NUL bytes reads as 0.
    std::optional<std::int64_t> number(field::Span f) const;
    // The stored checksum matches the block's sum (unsigned, or the signed sum of old writers).
    bool checksum_ok() const;
    bool all_zero() const;

    // Writing: a number in octal, or base-256 when it does not fit (or is negative).
    void set_number(field::Span f, std::int64_t value);
    void set_text(field::Span f, std::string_view text);  // cut at the field's width
    void set_checksum();
};

// A header in the GNU form: magic and version set, every other field zero, time 0.
Header gnu_header();

// Whether the first bytes of a stream start a tar: "ustar" at offset 257 (ustar, GNU and pax
// headers), or a whole first block that is a header by its checksum alone (the old V7 form and
// early writers, which carry no magic).
bool starts_archive(std::span<const std::uint8_t> first);

}  // namespace tar
