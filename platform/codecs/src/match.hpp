#pragma once
// The match copy of the LZ77 chunk decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace codecs {

// Appends `length` bytes at `at`, each copied from `offset` bytes back; an overlapping match
// repeats its pattern. The callers have checked 1 <= offset <= at and that the match fits.
inline void copy_match(std::uint8_t* out, std::size_t at, std::size_t offset, std::size_t length) {
    std::uint8_t* dst = out + at;
    const std::uint8_t* src = dst - offset;
    // Eight bytes back or more, a word at a time copies only bytes already written.
    if (offset >= 8) {
        while (length >= 8) {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
            length -= 8;
        }
    }
    while (length--) *dst++ = *src++;
}

}  // namespace codecs
