/*
 * Runs the shared chunk check with LZX, for decoded sizes up to 32768 bytes.
 */
#include "lzx_target.hpp"

#include "chunk_check.hpp"
#include "wim/wim.hpp"

namespace fuzz {

Outcome check_lzx(std::span<const std::uint8_t> input) {
    return check_chunk(input, wim::LZX, 32768);
}

}  // namespace fuzz
