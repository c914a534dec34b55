#include "zip_target.hpp"

#include "io/stream.hpp"
#include "quorvel/zip_fmt.hpp"

namespace fuzz {

Outcome check_zip(std::span<const std::uint8_t> input) {
    bound_memory();
    Outcome outcome;
    io::MemorySource source(input);
    auto rows = quorvel::zip_fmt::list(source);
    if (!rows) {
        outcome.error = rows.error().fmt();
        return outcome;
    }
    outcome.listed = true;
    outcome.entries = rows->size();
    auto progress = bounded_progress();
    auto counts = quorvel::zip_fmt::test(source, std::string(PASSWORD), progress);
    if (!counts) {
        outcome.error = counts.error().fmt();
        return outcome;
    }
    outcome.done = true;
    outcome.files = counts->files;
    return outcome;
}

}  // namespace fuzz
