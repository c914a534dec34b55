#include "quorvel/maintain.hpp"

#include "quorvel/blank.hpp"
#include "quorvel/format.hpp"
#include "quorvel/zip_fmt.hpp"

namespace quorvel::maintain {

Result<Counts> test(const std::filesystem::path& archive, const std::optional<std::string>& password,
                    Progress& progress) {
    if (blank::empty_kind(archive)) return Counts{};
    auto format = Format::try_sniff(archive);
    if (!format) return fail(format.error());
    if (!*format) return fail(Error::Unrecognised{});
    Result<Counts> counts = fail(Error::Unsupported{std::string((*format)->name()) +
                                                    " archives (not in this build yet)"});
    switch (**format) {
        case Format::Zip:
            counts = zip_fmt::test(archive, password, progress);
            break;
        default:
            break;
    }
    if (!counts) return counts;
    if (!progress.tick(stage::TESTED, "", counts->bytes, counts->bytes)) return fail(Error::Cancelled{});
    return counts;
}

}  // namespace quorvel::maintain
