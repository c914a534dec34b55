#pragma once
#include "target.hpp"

namespace fuzz {

// Lists and tests a 7z archive held in memory through the engine, as `tolmo l` and `tolmo t`
// would, with the caps of target.hpp.
Outcome check_sevenz(std::span<const std::uint8_t> input);

}  // namespace fuzz
