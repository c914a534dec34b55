#pragma once
#include "target.hpp"

namespace fuzz {

// Decodes the input as one XPRESS chunk of a WIM image (see check_chunk).
Outcome check_xpress(std::span<const std::uint8_t> input);

}  // namespace fuzz
