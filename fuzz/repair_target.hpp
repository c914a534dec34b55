#pragma once
#include "target.hpp"

namespace fuzz {

// Walks the bytes as a repair does: every local header signature, each header read on its own,
// the stored bytes of each member read raw (sizes after the data found from the data), and each
// member copied raw into a new archive in memory, which must then open and read its headers.
Outcome check_repair(std::span<const std::uint8_t> input);

}  // namespace fuzz
