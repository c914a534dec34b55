/*
 * Opens the input as a UDF image, walks it into a member list and reads the extents behind each
 * member that has an item. Failing to open or walk is an ordinary outcome, while a member whose
 * name or link size contradicts its kind aborts.
 */
#include "udf_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc/udf.hpp"
#include "io/stream.hpp"

namespace fuzz {

Outcome check_udf(std::span<const std::uint8_t> input) {
    Outcome outcome;
    io::MemorySource source(input);
    auto image = disc::udf::open(source);
    if (!image) {
        outcome.error = "open: fault " + std::to_string(static_cast<int>(image.error().code));
        return outcome;
    }
    auto members = disc::udf::walk(source, *image);
    if (!members) {
        outcome.error = "walk: fault " + std::to_string(static_cast<int>(members.error().code));
        return outcome;
    }
    outcome.listed = true;
    outcome.entries = members->size();
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (const auto& m : *members) {
        if (m.is_dir != m.name.ends_with('/')) std::abort();  // a folder's name says so
        if (m.link_target && m.size != m.link_target->size()) std::abort();
        if (!m.item) continue;
        for (const auto& x : m.item->extents) {
            if (x.zeros) continue;
            // The cap is tested before each read, so `total` can pass it by up to 65535 bytes.
            // From then on nothing more is read, but the remaining members are still checked and
            // counted.
            for (std::uint64_t off = 0; off < x.length && total < OUTPUT_CAP;) {
                const std::size_t n = std::min<std::uint64_t>(buf.size(), x.length - off);
                auto got = source.read_at(x.position + off, std::span(buf).first(n));
                if (!got || *got == 0) break;
                off += *got;
                total += *got;
            }
        }
        ++outcome.files;
    }
    outcome.done = true;
    return outcome;
}

}  // namespace fuzz
