#include "quorvel/engine.hpp"

#include <sys/stat.h>
#include <cerrno>

#include "quorvel/formats.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel::engine {

namespace fs = std::filesystem;

namespace {

// The first quarantine value among the archive and the first volume of its set, read from the
// files that were opened. A part numbered 0 is no part of what is read: its set's first part
// alone counts.
Result<std::optional<motw::Origin>> origin_of(const OpenArchive& archive) {
    const auto& pieces = archive.file.pieces();
    std::size_t own = 0;  // the piece that is the archive path itself
    if (auto n = volumes::numbered(archive.path)) own = n->number - 1;
    const std::pair<std::size_t, fs::path> candidates[] = {{own, archive.path},
                                                           {0, volumes::first(archive.path)}};
    for (const auto& [index, name] : candidates) {
        if (index >= pieces.size()) continue;
        auto origin = motw::Origin::read(pieces[index].file->fd());
        if (!origin) {
            const auto* io = origin.error().get<Error::Io>();
            return fail(Error::message("Cannot read the origin (Zone.Identifier) of {}: {}",
                                       "无法读取 {} 的来源标记 (Zone.Identifier): {}",
                                       utf8::path_text(name),
                                       io ? io->text : origin.error().fmt()));
        }
        if (*origin) return origin;
    }
    return std::optional<motw::Origin>{};
}

// The bytes of the archive with all its volumes, for the bomb check: the set as opened, and the
// volumes that a format naming its own finds after it.
std::uint64_t packed_size(const OpenArchive& archive) {
    std::uint64_t sum = archive.file.size();
    const formats::NextVolume next = formats::reader(archive.format).next_volume;
    if (!next) return sum;
    for (auto volume = next(archive.path); volume; volume = next(*volume)) {
        struct stat st {};
        if (::stat(volume->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        sum += static_cast<std::uint64_t>(st.st_size);
    }
    return sum;
}

}  // namespace

Result<Listing> list_with(const fs::path& archive, const std::optional<std::string>& password,
                          std::vector<Skipped>* warnings) {
    auto opened = formats::open(archive);
    if (!opened) return fail(opened.error());
    if (opened->blank) return Listing{};
    auto list = formats::entry(opened->format, &formats::Reader::list);
    if (!list) return fail(list.error());
    return (*list)(*opened, password, warnings);
}

Status check_extractable(const fs::path& archive, const ExtractOptions& options) {
    auto opened = formats::open(archive);
    if (!opened) return fail(opened.error());
    if (opened->blank) return {};
    const formats::Check check = formats::reader(opened->format).check;
    return check ? check(*opened, options) : Status{};
}

namespace {

std::vector<io::FileId> files_of(const OpenArchive& opened) {
    std::vector<io::FileId> ids;
    for (const auto& piece : opened.file.pieces()) {
        struct stat st {};
        if (::fstat(piece.file->fd(), &st) == 0) ids.push_back(io::file_id(st));
    }
    return ids;
}

}  // namespace

std::vector<io::FileId> archive_files(const fs::path& path) {
    auto opened = formats::open(path);
    return opened ? files_of(*opened) : std::vector<io::FileId>{};
}

Result<Report> extract(const fs::path& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress) {
    const bool files = options.destination == Destination::Files;
    std::error_code ec;
    if (files) fs::create_directories(dest, ec);
    if (ec) return fail(Error::io(ec.value()));
    auto opened = formats::open(archive);
    if (!opened) return fail(opened.error());
    if (opened->blank) return Report{};
    auto origin = origin_of(*opened);
    if (!origin) return fail(origin.error());
    opened->origin = std::move(*origin);
    Budget budget = Budget::for_extraction(dest, packed_size(*opened));
    if (!files) budget.free.reset();  // a stream takes no room on any disk
    auto extract = formats::entry(opened->format, &formats::Reader::extract);
    if (!extract) return fail(extract.error());
    ExtractOptions own = options;
    own.sources = files_of(*opened);
    auto counts = (*extract)(*opened, dest, own, progress, budget);
    if (!counts) return fail(counts.error());
    return Report{progress.skipped, counts->files, counts->bytes};
}

}  // namespace quorvel::engine
