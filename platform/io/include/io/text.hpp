#pragma once
// Small pieces of text and time that archive headers need everywhere: one code point appended
// as UTF-8, and a civil date and time as seconds since 1970.
#include <cstdint>
#include <string>

namespace io {

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Seconds since 1970-01-01 of a proleptic Gregorian date and time (no range checks).
std::int64_t civil_seconds(std::int64_t year, std::int64_t month, std::int64_t day,
                           std::int64_t hour, std::int64_t minute, std::int64_t second);

}  // namespace io
