#include "iso_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc/iso.hpp"
#include "io/stream.hpp"

namespace fuzz {

Outcome check_iso(std::span<const std::uint8_t> input) {
    Outcome outcome;
    io::MemorySource source(input);
    auto image = disc::iso::open(source);
    if (!image) {
        outcome.error = "open: fault " + std::to_string(static_cast<int>(image.error().code));
        return outcome;
    }
    auto items = disc::iso::walk(source, *image);
    if (!items) {
        outcome.error = "walk: fault " + std::to_string(static_cast<int>(items.error().code));
        return outcome;
    }
    outcome.listed = true;
    outcome.entries = items->size();
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (const auto& item : *items) {
        // A folder's name says so; a file's name is taken as stored and may end in '/' too
        // (Rock Ridge and Joliet names can hold one), which the member output strips.
        if (item.is_dir && !item.name.ends_with('/')) std::abort();
        if (item.is_dir || item.link_target) continue;
        std::uint64_t sum = 0;
        for (const auto& x : item.extents) {
            sum += x.length;
            const std::uint64_t start = x.block * image->block_size;
            for (std::uint64_t off = 0; off < x.length && total < OUTPUT_CAP;) {
                const std::size_t n = std::min<std::uint64_t>(buf.size(), x.length - off);
                auto got = source.read_at(start + off, std::span(buf).first(n));
                if (!got || *got == 0) break;
                off += *got;
                total += *got;
            }
        }
        if (sum != item.size && sum < UINT32_MAX) std::abort();  // a file is its extents
        ++outcome.files;
    }
    outcome.done = true;
    return outcome;
}

}  // namespace fuzz
