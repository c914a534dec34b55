#include "tar/header.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tar {

std::string_view Header::text(field::Span f) const {
    const char* p = reinterpret_cast<const char*>(bytes.data() + f.at);
    return {p, static_cast<std::size_t>(std::find(p, p + f.width, '\0') - p)};
}

bool Header::gnu_magic() const {
    return std::memcmp(bytes.data() + field::MAGIC.at, "ustar  \0", 8) == 0;
}

bool Header::posix_magic() const {
    return std::memcmp(bytes.data() + field::MAGIC.at, "ustar\0", 6) == 0;
}

std::optional<std::int64_t> Header::number(field::Span f) const {
    const std::uint8_t* p = bytes.data() + f.at;
    if (p[0] & 0x80) {
        // Base-256, big-endian two's complement; the value must fit 64 bits.
        const bool negative = p[0] == 0xFF;
        std::uint64_t v = negative ? ~std::uint64_t{0} : p[0] & 0x7F;
        for (std::size_t i = 1; i < f.width; ++i) {
            if (negative ? (v >> 55) != 0x1FF : (v >> 55) != 0) return std::nullopt;
            v = v << 8 | p[i];
        }
        const auto s = static_cast<std::int64_t>(v);
        if (negative != (s < 0)) return std::nullopt;
        return s;
    }
    std::size_t i = 0;
    while (i < f.width && (p[i] == ' ' || p[i] == '\0')) ++i;
    std::int64_t v = 0;
    for (; i < f.width && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (std::numeric_limits<std::int64_t>::max() >> 3)) return std::nullopt;
        v = v << 3 | (p[i] - '0');
    }
    // What follows the terminator is not looked at (some writers leave debris there).
    if (i < f.width && p[i] != ' ' && p[i] != '\0') return std::nullopt;
    return v;
}

bool Header::checksum_ok() const {
    const auto stored = number(field::CHECKSUM);
    if (!stored) return false;
    // One branch-free pass: a byte read as signed is 256 less when its top bit is set, and the
    // checksum field counts as eight spaces.
    std::uint32_t sum = 0, high = 0;
    for (const std::uint8_t b : bytes) {
        sum += b;
        high += b >> 7;
    }
    for (std::size_t i = field::CHECKSUM.at; i < field::CHECKSUM.at + 8; ++i) {
        sum -= bytes[i];
        high -= bytes[i] >> 7;
    }
    sum += 8 * ' ';
    const auto unsigned_sum = static_cast<std::int64_t>(sum);
    const std::int64_t signed_sum = unsigned_sum - 256 * static_cast<std::int64_t>(high);
    return *stored == unsigned_sum || *stored == signed_sum;
}

bool Header::all_zero() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

void Header::set_number(field::Span f, std::int64_t value) {
    std::uint8_t* p = bytes.data() + f.at;
    const std::size_t digits = f.width - 1;  // and a NUL
    const auto fits = value >= 0 && (digits * 3 >= 63 || value < (std::int64_t{1} << (digits * 3)));
    if (fits) {
        auto v = static_cast<std::uint64_t>(value);
        for (std::size_t i = digits; i-- > 0; v >>= 3)
            p[i] = static_cast<std::uint8_t>('0' + (v & 7));
        p[digits] = 0;
        return;
    }
    // Base-256: the value's two's complement, sign-extended over the field, with the top bit
    // of a positive value set as the marker.
    std::int64_t v = value;
    for (std::size_t i = f.width; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xFF);
    if (value >= 0) p[0] = 0x80;
}

void Header::set_text(field::Span f, std::string_view text) {
    std::uint8_t* p = bytes.data() + f.at;
    std::memset(p, 0, f.width);
    std::memcpy(p, text.data(), std::min(text.size(), f.width));
}

void Header::set_checksum() {
    std::memset(bytes.data() + field::CHECKSUM.at, ' ', field::CHECKSUM.width);
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    // Six octal digits, a NUL and a space, as GNU tar writes it.
    std::uint8_t* p = bytes.data() + field::CHECKSUM.at;
    for (int i = 5; i >= 0; --i, sum >>= 3) p[i] = static_cast<std::uint8_t>('0' + (sum & 7));
    p[6] = 0;
    p[7] = ' ';
}

Header gnu_header() {
    Header h;
    std::memcpy(h.bytes.data() + field::MAGIC.at, "ustar  \0", 8);
    h.set_number(field::SIZE, 0);
    h.set_number(field::MTIME, 0);
    return h;
}

bool starts_archive(std::span<const std::uint8_t> first) {
    if (first.size() >= field::MAGIC.at + 5 &&
        std::memcmp(first.data() + field::MAGIC.at, "ustar", 5) == 0)
        return true;
    if (first.size() < BLOCK) return false;
    Header h;
    std::copy_n(first.begin(), BLOCK, h.bytes.begin());
    // A checksum over a block of zeros would be 256, never its stored 0: an empty block is no
    // header; a name is what every header starts with.
    return h.bytes[0] != 0 && h.checksum_ok() && h.number(field::SIZE).has_value();
}

}  // namespace tar
