#pragma once
#include "target.hpp"

namespace fuzz {

// Opens the input as a UDF image, walks its tree and reads every file's embedded bytes and
// recorded extents, within OUTPUT_CAP bytes of data.
Outcome check_udf(std::span<const std::uint8_t> input);

}  // namespace fuzz
