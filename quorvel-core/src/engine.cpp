#include "quorvel/engine.hpp"

#include <sys/stat.h>
#include <cerrno>

#include "quorvel/formats.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel::engine {

namespace fs = std::filesystem;

namespace {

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
    if (const formats::NextVolume next = formats::reader(format).next_volume) {
        fs::path volume = archive;  // the format's reader finds the first volume itself
        auto len = file_length(volume);
        if (!len) return std::nullopt;
        sum = *len;
        for (;;) {
            auto after = next(volume);
            if (!after) break;
            struct stat st {};
            if (::stat(after->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
            sum += static_cast<std::uint64_t>(st.st_size);
            volume = *after;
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

Result<std::vector<ArchiveEntry>> list_with(const fs::path& archive,
                                            const std::optional<std::string>& password,
                                            std::vector<Skipped>* warnings) {
    auto opened = formats::open(archive);
    if (!opened) return fail(opened.error());
    if (opened->blank) return std::vector<ArchiveEntry>{};
    auto list = formats::entry(opened->format, &formats::Reader::list);
    if (!list) return fail(list.error());
    return (*list)(archive, password, warnings);
}

Result<Report> extract(const fs::path& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail(Error::io(ec.value()));
    auto opened = formats::open(archive);
    if (!opened) return fail(opened.error());
    if (opened->blank) return Report{};
    auto origin = origin_of(archive);
    if (!origin) return fail(origin.error());
    opened->origin = std::move(*origin);
    Budget budget = Budget::for_extraction(dest, packed_size(archive, opened->format));
    auto extract = formats::entry(opened->format, &formats::Reader::extract);
    if (!extract) return fail(extract.error());
    auto counts = (*extract)(*opened, dest, options, progress, budget);
    if (!counts) return fail(counts.error());
    return Report{progress.skipped, counts->files, counts->bytes};
}

}  // namespace quorvel::engine
