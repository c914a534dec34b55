/*
 * Runs the shared chunk check with XPRESS, for decoded sizes up to 65536 bytes.
 */
#include "xpress_target.hpp"

#include "chunk_check.hpp"
#include "wim/wim.hpp"

namespace fuzz {

Outcome check_xpress(std::span<const std::uint8_t> input) {
    return check_chunk(input, wim::XPRESS, 65536);
}

}  // namespace fuzz
