/*
 * Tests an archive with the reader its detected format provides, passing on the first failure.
 */
#include "quorvel/maintain.hpp"

#include "quorvel/formats.hpp"

namespace quorvel::maintain {

Result<Counts> test(const std::filesystem::path& archive,
                    const std::optional<std::string>& password, Progress& progress) {
    auto opened = formats::open(archive);
    if (!opened) return fail(opened.error());
    // A blank archive has nothing to test and succeeds with zero counts, before any reader is
    // looked up.
    if (opened->blank) return Counts{};
    auto test = formats::entry(opened->format, &formats::Reader::test);
    if (!test) return fail(test.error());
    auto counts = (*test)(*opened, password, progress);
    if (!counts) return counts;
    // A stop answered at this last tick still turns a passed test into a cancellation.
    if (!progress.tick(stage::TESTED, "", counts->bytes, counts->bytes))
        return fail(Error::Cancelled{});
    return counts;
}

}  // namespace quorvel::maintain
