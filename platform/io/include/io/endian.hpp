#pragma once
// Fixed-width integers in archive headers: loads from and stores to byte arrays, little-endian
// (ZIP, 7z, cabinets, WIM, RAR) and big-endian (ISO 9660's second copies, some codecs). Byte
// arrays carry no alignment, so every access goes through memcpy, which compilers turn into one
// load or store.
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace io {

namespace detail {

template <std::unsigned_integral T>
constexpr T to_little(T v) {
    if constexpr (std::endian::native == std::endian::little) return v;
    return std::byteswap(v);
}

template <std::unsigned_integral T>
constexpr T to_big(T v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return std::byteswap(v);
}

}  // namespace detail

template <std::unsigned_integral T>
inline T load_le(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return detail::to_little(v);
}

template <std::unsigned_integral T>
inline T load_be(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return detail::to_big(v);
}

template <std::unsigned_integral T>
inline void store_le(std::uint8_t* p, T v) {
    v = detail::to_little(v);
    std::memcpy(p, &v, sizeof v);
}

template <std::unsigned_integral T>
inline void store_be(std::uint8_t* p, T v) {
    v = detail::to_big(v);
    std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t le16(const std::uint8_t* p) {
    return load_le<std::uint16_t>(p);
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return load_le<std::uint32_t>(p);
}
inline std::uint64_t le64(const std::uint8_t* p) {
    return load_le<std::uint64_t>(p);
}
inline std::uint16_t be16(const std::uint8_t* p) {
    return load_be<std::uint16_t>(p);
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return load_be<std::uint32_t>(p);
}
inline std::uint64_t be64(const std::uint8_t* p) {
    return load_be<std::uint64_t>(p);
}

// An unsigned little-endian number of 1 to 8 bytes (the widths some headers choose per field).
inline std::uint64_t le_bytes(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// Appends a little-endian value to a growing header.
template <std::unsigned_integral T>
inline void append_le(std::vector<std::uint8_t>& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof v);
    store_le(out.data() + at, v);
}

}  // namespace io
