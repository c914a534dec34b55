#pragma once
#include "target.hpp"

namespace fuzz {

// Opens the input as a WIM image (header, offset table, every image's metadata) and decodes
// every stream its members use, comparing each SHA-1, within OUTPUT_CAP bytes of data.
Outcome check_wim(std::span<const std::uint8_t> input);

}  // namespace fuzz
