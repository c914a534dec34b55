/*
 * Lists and then tests the input straight from memory through list_then_test, which bounds memory
 * before the listing and output during the test.
 */
#include "sevenz_target.hpp"

#include "io/stream.hpp"
#include "quorvel/sevenz_fmt.hpp"

namespace fuzz {

Outcome check_sevenz(std::span<const std::uint8_t> input) {
    io::MemorySource source(input);
    const std::string password(PASSWORD);
    return list_then_test([&] { return quorvel::sevenz_fmt::list(source, password); },
                          [&](quorvel::Progress& progress) {
                              return quorvel::sevenz_fmt::test(source, password, progress);
                          });
}

}  // namespace fuzz
