/*
 * Decodes UTF-8 strictly and builds validation, repair, conversion and trimming on that one
 * decoder. The callers pass next() a position that it moves past what it consumed, at least one
 * byte even on malformed input, so their loops always end. They differ in how they take a failure:
 * valid() stops, lossy() and decode() put U+FFFD in its place, and trim() leaves the bytes alone.
 */
#include "quorvel/utf8.hpp"

#include "io/text.hpp"

namespace quorvel::utf8 {

// The caller must ensure pos < s.size(), as the first byte is read unchecked. On a bad
// continuation byte, pos stops at that byte without consuming it: E2 82 41 fails once, and the
// next call returns 0x41.
std::optional<char32_t> next(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        // A smaller second byte would be an overlong form: E0 9F BF would give 0x7FF, which fits
        // in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        // F4 8F BF BF is 0x10FFFF, the last code point; a second byte of 0x90 would pass it.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return std::nullopt;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 1; k < len; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return std::nullopt;
        }
        const unsigned char b = byte(i);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            pos = i;
            return std::nullopt;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    return c;
}

bool valid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!next(bytes, pos)) return false;
    }
    return true;
}

void append(std::string& out, char32_t c) {
    io::append_utf8(out, c);
}

std::string lossy(std::string_view bytes) {
    if (valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (auto c = next(bytes, pos)) {
            append(out, *c);
        } else {
            append(out, 0xFFFD);
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy(path.native());
}

std::u32string decode(std::string_view bytes) {
    std::u32string out;
    // An upper bound, since each character uses up at least one byte.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) out += next(bytes, pos).value_or(0xFFFD);
    return out;
}

std::string encode(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append(out, c);
    return out;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        auto c = next(text, pos);
        if (!c || !is_space(*c)) break;
        begin = pos;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        auto c = next(text, pos);
        // With a stray continuation byte at the end, as in 20 80, the step back reaches the space
        // but decoding ends before end, so nothing is cut.
        if (!c || pos != end || !is_space(*c)) break;
        end = start;
    }
    // The result points into text and owns nothing.
    return text.substr(begin, end - begin);
}

// Bytes of multi-byte characters lie outside A to Z and stay unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace quorvel::utf8
