#pragma once
#include "target.hpp"

namespace fuzz {

// Lists the input as a tar (through gzip, bzip2, xz or Zstandard first when it starts with
// their magic, through LZMA when it starts with its usual property byte) and reads every
// member's data through the tar component's reader, within OUTPUT_CAP bytes of data and
// MEMORY_LIMIT of decoder memory.
Outcome check_tar(std::span<const std::uint8_t> input);

}  // namespace fuzz
