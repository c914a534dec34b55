#pragma once
#include "target.hpp"

namespace fuzz {

// Opens the input as an ISO 9660 image, walks its tree and reads every file's extents, within
// OUTPUT_CAP bytes of data.
Outcome check_iso(std::span<const std::uint8_t> input);

}  // namespace fuzz
