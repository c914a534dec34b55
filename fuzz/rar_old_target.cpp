/*
 * Feeds packed bytes straight to the old RAR decoders, with no archive around them. One cursor
 * over the input serves both members, and the decoder objects outlive the loop, so a second member
 * goes on from the input position and the decoder object the first one left. A decoder error ends
 * the run as an ordinary outcome, while success with a byte count other than the requested size
 * aborts.
 */
#include "rar_old_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unpack.hpp"

namespace fuzz {

Outcome check_rar_old(std::span<const std::uint8_t> input) {
    Outcome outcome;
    if (input.size() < 4) {
        outcome.error = "too short";
        return outcome;
    }
    const unsigned version = input[0] & 4 ? 15 : input[0] & 1 ? 20 : 29;
    const int members = input[0] & 2 ? 2 : 1;
    // Half the cap each, so two members together stay within OUTPUT_CAP: at most 2 MiB apiece.
    const std::uint64_t size = std::min<std::uint64_t>(
        input[1] | input[2] << 8 | std::uint32_t(input[3]) << 16, OUTPUT_CAP / 2);
    std::span<const std::uint8_t> data = input.subspan(4);
    rar::Unpack3 unpack;
    rar::Unpack15 unpack15;
    outcome.listed = true;
    for (int m = 0; m < members; ++m) {
        rar::PackedSource source;
        source.read = [&](std::uint8_t* out, std::size_t n) {
            const std::size_t k = std::min(n, data.size());
            std::memcpy(out, data.data(), k);
            data = data.subspan(k);
            return static_cast<long>(k);
        };
        std::uint64_t produced = 0;
        const rar::Sink sink = [&](const std::uint8_t*, std::size_t n) {
            produced += n;
            return 0;
        };
        const int rc = version == 15
                           ? unpack15.decode(source, sink, size, m > 0)
                           : unpack.decode(source, sink, size, true, m > 0, MEMORY_LIMIT, version);
        if (rc != 0) {
            outcome.error = "decoder error " + std::to_string(rc);
            return outcome;
        }
        if (produced != size) std::abort();  // success claimed for a short member
        ++outcome.files;
    }
    outcome.done = true;
    return outcome;
}

}  // namespace fuzz
