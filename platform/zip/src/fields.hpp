#pragma once
// The record layouts, and the extra-field parsing shared by central and local headers.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records.hpp"
#include "zip/error.hpp"
#include "zip/member.hpp"

namespace zip::detail {

using io::le16;
using io::le32;
using io::le64;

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
    while (left >= ExtraHeader::SIZE) {
        const std::uint16_t id = ExtraHeader::Id::load(p);
        const std::size_t size = ExtraHeader::Length::load(p);
        p += ExtraHeader::SIZE;
        left -= ExtraHeader::SIZE;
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

// The length of the data descriptor at the start of `d` that repeats the record's CRC and
// sizes: with or without its signature, with 32- or 64-bit sizes. 0 when none matches.
std::size_t match_descriptor(std::span<const std::uint8_t> d, const Member& m);

// A name fit for an error text: the raw name when it is printable UTF-8, else "entry N".
std::string label(const Member& m, std::uint64_t index);

}  // namespace zip::detail
