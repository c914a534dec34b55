#pragma once
#include "target.hpp"

namespace fuzz {

// Reads the input's cabinet layout, lists it through libmspack behind the name overlay, and
// decodes every member outside Quantum folders, within OUTPUT_CAP bytes of data.
Outcome check_cab(std::span<const std::uint8_t> input);

}  // namespace fuzz
