#pragma once
// Small pieces of text and time that archive headers need everywhere: one code point appended
// or UTF-16LE text appended
// as UTF-8, and a civil date and time as seconds since 1970.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace io {

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Appends UTF-16LE text as UTF-8: an odd last byte is ignored, unpaired surrogates become
// U+FFFD. Answers the count of UTF-16 units read.
std::size_t append_utf16le(std::string& out, std::span<const std::uint8_t> bytes);

// Seconds since 1970-01-01 of a proleptic Gregorian date and time (no range checks).
std::int64_t civil_seconds(std::int64_t year, std::int64_t month, std::int64_t day,
                           std::int64_t hour, std::int64_t minute, std::int64_t second);

}  // namespace io
