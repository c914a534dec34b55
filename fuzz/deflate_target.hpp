#pragma once
#include "target.hpp"

namespace fuzz {

// Decodes the input as gzip (when it starts with gzip's magic) or as raw deflate with every
// deflate decoder of the build, fed in pieces of a size drawn from the input length, within
// OUTPUT_CAP. What zlib's decoder accepts, ISA-L's must decode to the same bytes (ISA-L is the
// more lenient one, so not the other way round), but for a stream cut within the last bits
// before the cap, which both must then fail on alike; a difference aborts.
Outcome check_deflate(std::span<const std::uint8_t> input);

}  // namespace fuzz
