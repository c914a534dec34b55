#pragma once
#include "target.hpp"

namespace fuzz {

// Decodes the input straight with the RAR 1.5 / 2.0 / 2.9 decoders: byte 0 picks the version
// (bit 2: 1.5, else odd: 2.0, else 2.9) and whether a second member follows in the same solid
// stream (bit 1), bytes 1-3 the size of each member (24-bit little-endian), the rest is packed
// data.
Outcome check_rar_old(std::span<const std::uint8_t> input);

}  // namespace fuzz
