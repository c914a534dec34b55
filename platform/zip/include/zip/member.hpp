#pragma once
// The member record: what the central directory (or a local header) says about one member.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zip {

// Method classes, in this fixed order; the engine keys its method texts and tests on them.
enum class Method : std::uint8_t {
    Stored = 0,     // 0
    Deflate = 1,    // 8
    Deflate64 = 2,  // 9
    BZip2 = 3,      // 12
    Aes = 4,        // 99, the WinZip AES marker (the real method is in the AES extra field)
    Zstd = 5,       // 93
    Lzma = 6,       // 14
    Xz = 7,         // 95
    Ppmd = 8,       // 98
    Other = 9,      // anything else
};

// The class of a ZIP method number.
Method method_class(std::uint16_t number);
// "Stored", "Deflate", "Deflate64", "BZip2", "AES", "Zstd", "LZMA", "XZ", "PPMd", "Other".
std::string_view method_text(Method m);

// General-purpose flag bits.
inline constexpr std::uint16_t FLAG_ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t FLAG_LZMA_END_MARKER = 1u << 1;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1u << 3;
inline constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 1u << 6;
inline constexpr std::uint16_t FLAG_UTF8 = 1u << 11;

inline constexpr std::uint16_t METHOD_AES = 99;

// The WinZip AES extra field (0x9901).
struct AesField {
    std::uint16_t vendor_version = 0;  // 1 = AE-1 (CRC kept), 2 = AE-2 (CRC 0, HMAC only)
    std::uint8_t strength = 0;         // 1 = 128, 2 = 192, 3 = 256 bits
    std::uint16_t method = 0;          // the method the data is compressed with
};

struct Member {
    // Raw name bytes as stored; a view into the storage of the Archive (or LocalEntry) that
    // gave this record, valid while that lives.
    std::string_view name;
    std::string_view extra;    // the raw extra field (central one for archive members)
    std::string_view comment;  // the member comment (empty for local entries)

    // Widest fields first: an archive holds one record per member, so padding counts.
    std::uint64_t compressed_size = 0;  // ZIP64 values applied
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // position in the byte source (any prefix included)
    std::uint32_t crc32 = 0;
    std::uint32_t disk = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method_number = 0;  // as stored: 99 for AES members
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t internal_attributes = 0;
    Method method = Method::Other;  // the class of method_number
    bool zip64 = false;             // a ZIP64 extra field supplied a size or the offset
    std::optional<AesField> aes;

    bool encrypted() const { return (flags & FLAG_ENCRYPTED) != 0 || method_number == METHOD_AES; }
    bool utf8() const { return (flags & FLAG_UTF8) != 0; }
    bool has_data_descriptor() const { return (flags & FLAG_DATA_DESCRIPTOR) != 0; }
    // A folder: the raw name ends in '/' or '\' (an empty name is not one).
    bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    // The method the data is compressed with: the AES field's for AES members.
    std::uint16_t compression_method() const {
        return method_number == METHOD_AES && aes ? aes->method : method_number;
    }
};

}  // namespace zip
