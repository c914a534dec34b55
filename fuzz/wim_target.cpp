/*
 * Opens the input as a WIM image and decodes the streams its items refer to, hashing the pieces as
 * they arrive. A stream is decoded at the first item that names it, so `files` counts streams, not
 * items. A decoding fault or a hash mismatch ends the run with an error text rather than an abort.
 */
#include "wim_target.hpp"

#include <vector>

#include "codecs/sha1.hpp"
#include "io/stream.hpp"
#include "wim/wim.hpp"

namespace fuzz {

Outcome check_wim(std::span<const std::uint8_t> input) {
    Outcome outcome;
    io::MemorySource source(input);
    auto w = wim::open(source);
    if (!w) {
        outcome.error = "fault " + std::to_string(static_cast<int>(w.error().fault));
        return outcome;
    }
    outcome.listed = true;
    std::vector<bool> read(w->streams.size());
    std::uint64_t total = 0;
    for (const auto& image : w->images) {
        for (const wim::Item& item : image) {
            ++outcome.entries;
            // Several items can share one stream; the flag keeps it from being decoded and counted
            // against the cap again.
            if (item.is_dir || !item.stream || read[*item.stream]) continue;
            read[*item.stream] = true;
            const wim::Stream& s = w->streams[*item.stream];
            codecs::Sha1 sha;
            auto copied =
                wim::read_resource(source, s, w->chunk_size, w->compression,
                                   [&](std::span<const std::uint8_t> piece) -> wim::Status {
                                       total += piece.size();
                                       // Exactly OUTPUT_CAP bytes still pass; the piece that
                                       // crosses it is counted but not hashed.
                                       if (total > OUTPUT_CAP)
                                           return wim::fail(wim::Error{});  // within the bounds
                                       sha.update(piece);
                                       return {};
                                   });
            // Tested before `copied`, because the callback's own stop also comes back as a failure
            // and would otherwise be recorded as a fault.
            if (total > OUTPUT_CAP) return outcome;
            if (!copied) {
                outcome.error = "fault " + std::to_string(static_cast<int>(copied.error().fault));
                return outcome;
            }
            if (!wim::no_hash(s.hash) && sha.finish() != s.hash) {
                outcome.error = "SHA-1 of " + item.path;
                return outcome;
            }
            ++outcome.files;
        }
    }
    outcome.done = true;
    return outcome;
}

}  // namespace fuzz
