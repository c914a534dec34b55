// CRC-32 (the ZIP and gzip polynomial, reflected). Every member's data passes through it once:
// ISA-L's folds it with the widest carry-less multiplication the processor has (about eight
// times zlib's speed here); builds without ISA-L use zlib's. Both chain alike: the value
// returned is the starting value of the next piece.
#if TOLMO_HAVE_ISAL
#include <isa-l/crc.h>
#else
#include <zlib.h>
#endif

#include "codecs/codec.hpp"

namespace codecs {

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
#if TOLMO_HAVE_ISAL
    return ::crc32_gzip_refl(crc, data.data(), data.size());
#else
    return static_cast<std::uint32_t>(::crc32_z(crc, data.data(), data.size()));
#endif
}

}  // namespace codecs
