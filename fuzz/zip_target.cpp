/*
 * Wraps the input bytes in an in-memory source and gives list_then_test two callbacks over it, one
 * that lists the archive and one that tests it.
 */
#include "zip_target.hpp"

#include "io/stream.hpp"
#include "quorvel/zip_fmt.hpp"

namespace fuzz {

Outcome check_zip(std::span<const std::uint8_t> input) {
    io::MemorySource source(input);
    return list_then_test([&] { return quorvel::zip_fmt::list(source); },
                          [&](quorvel::Progress& progress) {
                              return quorvel::zip_fmt::test(source, std::string(PASSWORD),
                                                            progress);
                          });
}

}  // namespace fuzz
