#pragma once
// The check the chunk decoder targets share.
#include <cstdint>
#include <span>

#include "target.hpp"

namespace fuzz {

// The input's first two bytes (little-endian) give the decoded size less one, at most `largest`;
// the rest is the chunk. Decodes it twice into buffers filled differently: a decoded chunk must
// not depend on what was in its buffer.
Outcome check_chunk(std::span<const std::uint8_t> input, std::uint8_t compression,
                    std::uint32_t largest);

}  // namespace fuzz
