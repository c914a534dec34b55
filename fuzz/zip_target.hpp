#pragma once
#include "target.hpp"

namespace fuzz {

// Lists and tests a ZIP archive held in memory through the engine, as `tolmo l` and `tolmo t`
// would, with the caps of target.hpp.
Outcome check_zip(std::span<const std::uint8_t> input);

}  // namespace fuzz
