#pragma once
// Little-endian fields and the extra-field parsing shared by central and local headers.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "zip/error.hpp"
#include "zip/member.hpp"

namespace zip::detail {

inline constexpr std::uint32_t SIG_LOCAL = 0x04034b50;
inline constexpr std::uint32_t SIG_CENTRAL = 0x02014b50;
inline constexpr std::uint32_t SIG_END = 0x06054b50;
inline constexpr std::uint32_t SIG_ZIP64_END = 0x06064b50;
inline constexpr std::uint32_t SIG_ZIP64_LOCATOR = 0x07064b50;
inline constexpr std::uint32_t SIG_DESCRIPTOR = 0x08074b50;

inline constexpr std::size_t LOCAL_SIZE = 30;
inline constexpr std::size_t CENTRAL_SIZE = 46;
inline constexpr std::size_t END_SIZE = 22;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::size_t ZIP64_END_SIZE = 56;

inline constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
inline constexpr std::uint16_t EXTRA_AES = 0x9901;

inline std::uint16_t le16(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
inline std::uint32_t le32(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
inline std::uint64_t le64(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return le32(b) | static_cast<std::uint64_t>(le32(b + 4)) << 32;
}

// a + b <= limit, without overflow.
inline bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    return a <= limit && b <= limit - a;
}

// Which ZIP64 values the fixed header left for the extra field, in their order there.
struct Zip64Wants {
    bool uncompressed = false;
    bool compressed = false;
    bool offset = false;
    bool disk = false;
    // A local header: its ZIP64 field holds both sizes whenever it holds one.
    bool both_sizes = false;
};

// Calls `each(id, body, size)` for the fields of an extra field in order while it answers true;
// a field running past the end ends the walk, as writers pad extra fields in odd ways.
template <class Each>
void each_field(std::string_view extra, Each each) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data());
    std::size_t left = extra.size();
    while (left >= 4) {
        const std::uint16_t id = le16(p);
        const std::size_t size = le16(p + 2);
        p += 4;
        left -= 4;
        if (size > left || !each(id, p, size)) return;
        p += size;
        left -= size;
    }
}

// Applies the ZIP64 and AES fields of `extra` to `m`. Fails (InvalidArchive; `what` and
// `number` name the header) when the ZIP64 field is too short for the values the header
// defers to it; other malformed fields end the walk silently, as writers pad extra fields in
// odd ways.
Result<void> apply_extra(Member& m, std::string_view extra, Zip64Wants wants, const char* what,
                         std::uint64_t number);

// The last WinZip AES field of `extra` whose vendor id reads "AE", walked as apply_extra walks.
std::optional<AesField> aes_field(std::string_view extra);

// A name fit for an error text: the raw name when it is printable UTF-8, else "entry N".
std::string label(const Member& m, std::uint64_t index);

}  // namespace zip::detail
