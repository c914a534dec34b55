#pragma once
#include "target.hpp"

namespace fuzz {

// Decodes the input as one LZX chunk of a WIM image (see check_chunk).
Outcome check_lzx(std::span<const std::uint8_t> input);

}  // namespace fuzz
