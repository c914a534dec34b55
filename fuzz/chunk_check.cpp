/*
 * Runs the WIM chunk decoder twice on the same bytes and aborts when the two runs differ in
 * success, fault or output. A fault both runs share is an ordinary outcome, recorded as the error.
 */
#include "chunk_check.hpp"

#include <cstdlib>
#include <vector>

#include "wim/wim.hpp"

namespace fuzz {

Outcome check_chunk(std::span<const std::uint8_t> input, std::uint8_t compression,
                    std::uint32_t largest) {
    Outcome outcome;
    if (input.size() < 2) {
        outcome.error = "too short";
        return outcome;
    }
    // The remainder keeps the size within 1 to `largest`: with 32768, bytes FF FF give 65535 %
    // 32768 + 1 = 32768, and 00 80 give 1.
    const std::size_t size = (input[0] | (std::size_t{input[1]} << 8)) % largest + 1;
    const auto chunk = input.subspan(2);
    std::vector<std::uint8_t> a(size, 0x00), b(size, 0xFF);
    const auto first = wim::decode_chunk(chunk, a, compression);
    const auto second = wim::decode_chunk(chunk, b, compression);
    if (first.has_value() != second.has_value()) std::abort();
    outcome.listed = true;
    outcome.entries = 1;
    if (!first) {
        if (first.error().fault != second.error().fault) std::abort();
        outcome.error = "fault " + std::to_string(static_cast<int>(first.error().fault));
        return outcome;
    }
    if (a != b) std::abort();  // bytes the decoder never wrote
    outcome.done = true;
    outcome.files = 1;
    return outcome;
}

}  // namespace fuzz
