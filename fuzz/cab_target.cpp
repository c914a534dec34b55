#include "cab_target.hpp"

#include <cstdlib>

#include "cab/layout.hpp"
#include "io/stream.hpp"
#include "quorvel/cab_fmt.hpp"

namespace fuzz {

Outcome check_cab(std::span<const std::uint8_t> input) {
    Outcome outcome;
    io::MemorySource source(input);
    io::Reader reader(source);
    auto layout = cab::read_layout(reader);
    if (!layout) {
        outcome.error = layout.error().text;
        return outcome;
    }
    for (const cab::RawFile& f : layout->files)
        if (f.name.size() > cab::MAX_STRING || f.offset + f.name.size() > input.size())
            std::abort();  // a name the layout placed outside the input
    auto opened = quorvel::cab_fmt::open(source);
    if (!opened) {
        outcome.error = opened.error().fmt();
        return outcome;
    }
    const auto members = quorvel::cab_fmt::members(*opened);
    outcome.listed = true;
    outcome.entries = members.size();
    std::uint64_t total = 0;
    for (const auto& m : members) {
        if (m.quantum) continue;  // refused before decoding
        auto file = opened->cabinet.find(m.key);
        if (!file) std::abort();  // every member is known to the library by its key
        std::uint64_t got = 0;
        auto decoded = opened->cabinet.decode(*file, [&](std::span<const std::uint8_t> piece) {
            got += piece.size();
            total += piece.size();
            return total < OUTPUT_CAP;  // stopped within the bounds
        });
        if (!decoded) {
            outcome.error = decoded.error().text;
            return outcome;
        }
        if (*decoded == cab::Decoded::Refused) return outcome;
        if (got != m.size) std::abort();  // the data must be exactly the member's size
        ++outcome.files;
    }
    outcome.done = true;
    return outcome;
}

}  // namespace fuzz
