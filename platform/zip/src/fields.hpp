#pragma once
// The record layouts, and the extra-field parsing shared by central and local headers.
#include <cstdint>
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

// Applies the ZIP64 and AES fields of `extra` to `m`. Fails (InvalidArchive; `what` and
// `number` name the header) when the ZIP64 field is too short for the values the header
// defers to it; other malformed fields end the walk silently, as writers pad extra fields in
// odd ways.
Result<void> apply_extra(Member& m, std::string_view extra, Zip64Wants wants, const char* what,
                         std::uint64_t number);

// A name fit for an error text: the raw name when it is printable UTF-8, else "entry N".
std::string label(const Member& m, std::uint64_t index);

}  // namespace zip::detail
