#include "quorvel/engine.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "quorvel/blank.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/format.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/motw.hpp"
#include "quorvel/rar_fmt.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"
#include "quorvel/zip_fmt.hpp"

namespace quorvel::engine {

namespace fs = std::filesystem;

namespace {

Result<Format> sniff(const fs::path& archive) {
    auto format = Format::try_sniff(archive);
    if (!format) return fail(format.error());
    if (!*format) return fail(Error::Unrecognised{});
    return **format;
}

// Formats whose reader is not part of this build yet.
Error not_built(Format format) {
    return Error::Unsupported{std::string(format.name()) + " archives (not in this build yet)"};
}

// The first quarantine value among the archive and the first volume of its set.
Result<std::optional<motw::Origin>> origin_of(const fs::path& archive) {
    std::vector<fs::path> candidates{archive, volumes::first(archive)};
    for (const auto& candidate : candidates) {
        auto origin = motw::Origin::read(candidate);
        if (!origin) {
            const auto* io = origin.error().get<Error::Io>();
            return fail(Error::message("Cannot read the origin (Zone.Identifier) of {}: {}",
                                       "无法读取 {} 的来源标记 (Zone.Identifier): {}",
                                       utf8::path_text(candidate),
                                       io ? io->text : origin.error().fmt()));
        }
        if (*origin) return origin;
    }
    return std::optional<motw::Origin>{};
}

std::optional<std::uint64_t> file_length(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The bytes of the archive with all its volumes, for the bomb check; none when unknown.
std::optional<std::uint64_t> packed_size(const fs::path& archive, Format format) {
    std::uint64_t sum = 0;
    if (format == Format::Rar) {
        fs::path volume = archive;  // the RAR reader finds the first volume itself
        auto len = file_length(volume);
        if (!len) return std::nullopt;
        sum = *len;
        for (;;) {
            auto next = rar_fmt::next_volume(volume);
            if (!next) break;
            struct stat st {};
            if (::stat(next->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
            sum += static_cast<std::uint64_t>(st.st_size);
            volume = *next;
        }
        return sum;
    }
    auto parts = volumes::parts(archive);
    if (parts && *parts) {
        for (const auto& part : **parts) {
            auto len = file_length(part);
            if (!len) return std::nullopt;
            sum += *len;
        }
        return sum;
    }
    return file_length(archive);
}

}  // namespace

Result<Listing> list_with(const fs::path& archive, const std::optional<std::string>& password,
                          std::vector<Skipped>* warnings) {
    (void)password;  // only the 7z and RAR listers take it
    if (blank::empty_kind(archive)) return Listing{};
    auto format = sniff(archive);
    if (!format) return fail(format.error());
    switch (*format) {
        case Format::Zip:
            return zip_fmt::list(archive, warnings);
        default:
            return fail(not_built(*format));
    }
}

Result<Report> extract(const fs::path& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress) {
    const bool files = options.destination == Destination::Files;
    std::error_code ec;
    if (files) fs::create_directories(dest, ec);
    if (ec) return fail(Error::io(ec.value()));
    if (blank::empty_kind(archive)) return Report{};
    auto origin = origin_of(archive);
    if (!origin) return fail(origin.error());
    auto format = sniff(archive);
    if (!format) return fail(format.error());
    Budget budget = Budget::for_extraction(dest, packed_size(archive, *format));
    if (!files) budget.free.reset();  // a stream takes no room on any disk
    Result<Counts> counts = fail(not_built(*format));
    switch (*format) {
        case Format::Zip:
            counts = zip_fmt::extract(archive, dest, options, progress, *origin, budget);
            break;
        default:
            break;
    }
    if (!counts) return fail(counts.error());
    return Report{progress.skipped, counts->files, counts->bytes};
}

}  // namespace quorvel::engine
