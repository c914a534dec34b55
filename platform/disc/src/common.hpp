#pragma once
// The component's shared helpers: errors with their values, exact reads, saturating sums, names
// decoded with replacement characters and civil dates.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc/error.hpp"
#include "io/stream.hpp"
#include "io/text.hpp"

namespace disc::detail {

using io::append_utf8;
using io::civil_seconds;

inline std::string arg(std::string_view s) {
    return std::string(s);
}
inline std::string arg(const std::string& s) {
    return s;
}
template <class T>
    requires std::is_integral_v<T>
std::string arg(T v) {
    return std::to_string(v);
}

template <class... Args>
Error error(Kind kind, Code code, const Args&... args) {
    return Error{kind, code, {arg(args)...}, 0};
}
template <class... Args>
std::unexpected<Error> damaged(Code code, const Args&... args) {
    return fail(error(Kind::Damaged, code, args...));
}
template <class... Args>
std::unexpected<Error> unsupported(Code code, const Args&... args) {
    return fail(error(Kind::Unsupported, code, args...));
}
inline std::unexpected<Error> io_error(const io::Error& e) {
    return fail(Error{Kind::Io, Code::Io, {e.text}, e.code});
}

// Reads exactly buf.size() bytes at `offset`.
inline Result<void> read_at(io::Source& file, std::uint64_t offset, std::span<std::uint8_t> buf) {
    if (auto r = file.read_exact_at(offset, buf); !r) return io_error(r.error());
    return {};
}

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// UTF-16 big-endian units, up to a 0 unit when `stop_at_zero`; an odd last byte is dropped and
// unpaired surrogates become U+FFFD.
std::string utf16be(std::span<const std::uint8_t> bytes, bool stop_at_zero);
// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

inline std::string_view chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace disc::detail
