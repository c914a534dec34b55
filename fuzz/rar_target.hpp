#pragma once
#include "target.hpp"

namespace fuzz {

// Lists the input as a RAR archive and tests every member through the RAR library (its header
// walker and its RAR5 decoder), within OUTPUT_CAP bytes of data and MEMORY_LIMIT of decoder
// memory. The library opens archives by name, so the input is written to a temporary file.
Outcome check_rar(std::span<const std::uint8_t> input);

}  // namespace fuzz
