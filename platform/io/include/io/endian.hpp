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

// A little-endian field of an on-disk record, `Offset` bytes into it. A record names its fields
// as a chain, each starting where the one before ends (`LeNext`), and checks its size by
// static_assert against the format's: that proves every offset without writing one down.
//
//     struct Header {
//         using Magic = io::LeField<0, std::uint32_t>;
//         using Length = io::LeNext<Magic, std::uint16_t>;
//         static constexpr std::size_t SIZE = Length::end;
//     };
//     static_assert(Header::SIZE == 6);
//     std::uint16_t n = Header::Length::load(bytes);
template <std::size_t Offset, std::unsigned_integral T>
struct LeField {
    using type = T;
    static constexpr std::size_t offset = Offset;
    static constexpr std::size_t end = Offset + sizeof(T);

    static T load(const std::uint8_t* record) { return load_le<T>(record + offset); }
    static void store(std::uint8_t* record, T v) { store_le(record + offset, v); }
};

// The field of type T that follows `Before`.
template <class Before, std::unsigned_integral T>
using LeNext = LeField<Before::end, T>;

// Appends a little-endian value to a growing header.
template <std::unsigned_integral T>
inline void append_le(std::vector<std::uint8_t>& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof v);
    store_le(out.data() + at, v);
}

}  // namespace io
