#include "sevenz_target.hpp"

#include "io/stream.hpp"
#include "quorvel/sevenz_fmt.hpp"

namespace fuzz {

Outcome check_sevenz(std::span<const std::uint8_t> input) {
    bound_memory();
    Outcome outcome;
    io::MemorySource source(input);
    const std::string password(PASSWORD);
    auto rows = quorvel::sevenz_fmt::list(source, password);
    if (!rows) {
        outcome.error = rows.error().fmt();
        return outcome;
    }
    outcome.listed = true;
    outcome.entries = rows->size();
    auto progress = bounded_progress();
    auto counts = quorvel::sevenz_fmt::test(source, password, progress);
    if (!counts) {
        outcome.error = counts.error().fmt();
        return outcome;
    }
    outcome.done = true;
    outcome.files = counts->files;
    return outcome;
}

}  // namespace fuzz
