// CRC-32 (the ZIP and gzip polynomial, reflected). Every member's data passes through it once,
// and zlib's table-driven loop took a tenth of the time of extracting incompressible data: where
// the processor multiplies carry-less (PCLMULQDQ), the bulk is folded 64 bytes at a time and only
// the last block and the tail go through zlib.
#include <zlib.h>

#include <cstring>

#include "codecs/codec.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace codecs {

namespace {

std::uint32_t crc32_zlib(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    return static_cast<std::uint32_t>(::crc32_z(crc, data, size));
}

#if defined(__x86_64__)

// Folding constants for the reflected polynomial 0x104C11DB7: powers of x modulo it that move a
// 128-bit lane four lanes (FOLD4) or one lane (FOLD1) ahead, in the bit order PCLMULQDQ keeps.
constexpr long long FOLD4_LO = 0x154442bd4;
constexpr long long FOLD4_HI = 0x1c6e41596;
constexpr long long FOLD1_LO = 0x1751997d0;
constexpr long long FOLD1_HI = 0x0ccaa009e;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_clmul(const std::uint8_t* p,
                                                                   std::size_t size,
                                                                   std::uint32_t crc) {
    if (size < 64) return crc32_zlib(p, size, crc);
    auto load = [](const std::uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    // The register starts as the complement of the running value, added into the first bytes.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    size -= 64;
    const __m128i k4 = _mm_set_epi64x(FOLD4_HI, FOLD4_LO);
    while (size >= 64) {
        x0 = fold(x0, k4, load(p));
        x1 = fold(x1, k4, load(p + 16));
        x2 = fold(x2, k4, load(p + 32));
        x3 = fold(x3, k4, load(p + 48));
        p += 64;
        size -= 64;
    }
    const __m128i k1 = _mm_set_epi64x(FOLD1_HI, FOLD1_LO);
    __m128i x = fold(x0, k1, x1);
    x = fold(x, k1, x2);
    x = fold(x, k1, x3);
    while (size >= 16) {
        x = fold(x, k1, load(p));
        p += 16;
        size -= 16;
    }
    // The folded block is congruent to all the data so far, standing where its last 16 bytes
    // stood: its CRC from a zero register is the CRC of the whole.
    std::uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    const std::uint32_t folded = crc32_zlib(last, sizeof last, 0xFFFFFFFFu);
    return crc32_zlib(p, size, folded);
}

using Crc32Fn = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::uint32_t);

Crc32Fn choose() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) return crc32_clmul;
    return crc32_zlib;
}

#endif

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
#if defined(__x86_64__)
    static const Crc32Fn chosen = choose();
    return chosen(data.data(), data.size(), crc);
#else
    return crc32_zlib(data.data(), data.size(), crc);
#endif
}

}  // namespace codecs
