#pragma once
#include "target.hpp"

namespace fuzz {

// Extracts a ZIP archive through the engine, as `tolmo x` would, into a fresh folder under the
// temporary folder (the archive written beside it), with the caps of target.hpp; removes both
// afterwards. Anything that appears outside the destination aborts the process, so that the
// fuzzer reports an escaping path as a crash. `done` = the extraction finished.
Outcome check_zip_extract(std::span<const std::uint8_t> input);

}  // namespace fuzz
