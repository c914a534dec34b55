// Changing existing archives: the refusals, the ZIP rewrite behind a temporary sibling, blank
// archives written fresh, and the rebuild of the other writable formats.
#include "quorvel/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "codecs/methods.hpp"
#include "io/stream.hpp"
#include "quorvel/blank.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/motw.hpp"
#include "quorvel/sevenz_memory.hpp"
#include "quorvel/sfx.hpp"
#include "quorvel/volumes.hpp"
#include "quorvel/zip_fmt.hpp"
#include "tar/header.hpp"

namespace quorvel::update {

namespace fs = std::filesystem;

namespace {

// Whether the compressed stream holds a tar: its first decoded block is a tar header (or the
// zero block of an empty tar). Anything that does not decode holds none.
bool holds_tar(ArchiveFile& file, Format format) {
    codecs::Input front(codecs::source_range(file, 0, file.size()));
    const std::uint64_t limit = sevenz_memory::stream_memory_limit();
    codecs::Result<codecs::StreamPtr> decoder = codecs::fail(codecs::Error{});
    switch (format) {
        case Format::GZip:
            decoder = codecs::gunzip(std::move(front), false);
            break;
        case Format::BZip2:
            decoder = codecs::bunzip2(std::move(front));
            break;
        case Format::Xz:
            decoder = codecs::unxz(std::move(front), limit);
            break;
        case Format::Zstandard:
            decoder = codecs::unzstd(std::move(front), limit);
            break;
        default:
            return false;
    }
    if (!decoder) return false;
    tar::Header block;
    auto n = (*decoder)->read_full(block.bytes);
    if (!n || *n != block.bytes.size()) return false;
    return block.all_zero() || block.checksum_ok();
}

std::string single_file_text(Format format) {
    return i18n::text(
        "{} is a single-file format: it holds one file, and nothing can be added to it.",
        "{} 是单文件压缩格式, 只能包含一个文件, 不能再向其中添加。", format.name());
}

// Why an opened archive cannot be changed; none when it can.
std::optional<std::string> reason_for(OpenArchive& archive) {
    if (archive.blank) return std::nullopt;
    switch (archive.format) {
        case Format::Zip:
        case Format::SevenZ:
        case Format::Tar:
            return std::nullopt;
        case Format::GZip:
        case Format::BZip2:
        case Format::Xz:
        case Format::Zstandard:
            if (holds_tar(archive.file, archive.format)) return std::nullopt;
            return single_file_text(archive.format);
        default:
            return formats::read_only_reason(archive.format);
    }
}

std::string unrecognised_text() {
    return i18n::text("Unrecognised archive format", "无法识别的压缩格式");
}

// The archive opened once for the whole change, or the reason it cannot be changed.
Result<OpenArchive> open_changeable(const fs::path& archive) {
    if (blank::empty_kind(archive)) return formats::open(archive);
    if (volumes::numbered(archive)) return fail(Error::Unsupported{formats::split_reason()});
    auto opened = formats::open(archive);
    if (!opened) {
        if (opened.error().is<Error::Unrecognised>())
            return fail(Error::Unsupported{unrecognised_text()});
        return opened;
    }
    if (auto why = reason_for(*opened)) return fail(Error::Unsupported{std::move(*why)});
    return opened;
}

// Writes the changed archive into a temporary sibling with the archive's permission bits and
// quarantine value, and renames it over the archive once it is complete. Any failure removes
// the sibling; the archive itself is only ever read.
Result<Counts> publish(const fs::path& archive,
                       const std::function<Result<Counts>(io::FileSink&)>& write) {
    const fs::path target = engine::publish_target(archive);
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) return fail(Error::io(errno));
    auto origin = motw::Origin::read(target);
    if (!origin) return fail(std::move(origin.error()));
    auto sibling = engine::Sibling::create(target, old.st_mode & 0777);
    if (!sibling) return fail(std::move(sibling.error()));
    if (*origin) {
        if (auto marked = (*origin)->apply(sibling->path()); !marked)
            return fail(std::move(marked.error()));
    }
    const int fd = ::dup(sibling->file().fd());
    if (fd < 0) return fail(Error::io(errno));
    io::FileSink sink(fd);
    auto counts = write(sink);
    if (!counts) return counts;
    if (auto closed = sink.close(); !closed) return fail(volumes::to_error(closed.error()));
    if (const int e = sibling->file().close(); e != 0) return fail(Error::io(e));
    if (const int e = sibling->place(true); e != 0) return fail(Error::io(e));
    return counts;
}

// The rebuild of a 7z or tar archive (extracted into a scratch folder, changed there, written
// anew) needs their readers and writers, which this build does not have yet.
Error no_rebuild(const fs::path& archive, Format format) {
    if (auto kind = rebuild_kind(archive, format); !kind) return kind.error();
    return formats::not_built("changing " + std::string(format.name()) + " archives");
}

}  // namespace

std::optional<std::string> cannot_update(const fs::path& archive) {
    auto opened = open_changeable(archive);
    if (opened) return std::nullopt;
    if (const auto* refused = opened.error().get<Error::Unsupported>()) return refused->text;
    return unrecognised_text();
}

Result<CreateKind> rebuild_kind(const fs::path& archive, Format format) {
    switch (format) {
        case Format::SevenZ:
            return sfx::payload_offset(archive) ? CreateKind::SevenZSfx : CreateKind::SevenZ;
        case Format::Tar:
            return CreateKind::Tar;
        case Format::GZip:
            return CreateKind::TarGz;
        case Format::BZip2:
            return CreateKind::TarBz2;
        case Format::Xz:
            return CreateKind::TarXz;
        case Format::Zstandard:
            return CreateKind::TarZst;
        default:
            return fail(Error::Unsupported{cannot_update(archive).value_or("")});
    }
}

bool is_doomed(const std::vector<std::string>& names, std::string_view member) {
    const auto trimmed = [](std::string_view s) {
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        return s;
    };
    const std::string_view m = trimmed(member);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        const std::string_view n = trimmed(name);
        return m == n || (m.size() > n.size() && m.starts_with(n) && m[n.size()] == '/');
    });
}

Result<Report> update_entries(const fs::path& archive, const std::vector<CreateInput>& inputs,
                              const UpdateOptions& options, Progress& progress) {
    auto opened = open_changeable(archive);
    if (!opened) return fail(std::move(opened.error()));
    if (inputs.empty()) return fail(Error::message("Nothing to add", "没有可添加的文件"));
    if (opened->blank) {
        const CreateKind kind = *opened->blank;
        CreateOptions fresh;
        // A tar has nothing to encrypt with.
        if (kind == CreateKind::Zip || kind == CreateKind::SevenZ || kind == CreateKind::SevenZSfx)
            fresh.password = options.password;
        fresh.kind = kind;
        fresh.level = options.level;
        return engine::create_entries(archive, inputs, fresh, progress);
    }
    if (opened->format != Format::Zip) return fail(no_rebuild(archive, opened->format));
    auto counts = publish(archive, [&](io::FileSink& out) {
        return zip_fmt::update(*opened, out, inputs, options.level, options.password, progress);
    });
    if (!counts) return fail(std::move(counts.error()));
    return Report{progress.skipped, counts->files, counts->bytes};
}

Result<Report> delete_members(const fs::path& archive, const std::vector<std::string>& names,
                              const UpdateOptions& options, Progress& progress) {
    auto opened = open_changeable(archive);
    if (!opened) return fail(std::move(opened.error()));
    if (names.empty())
        return fail(Error::message("Nothing is selected for deletion", "没有选中要删除的文件"));
    if (opened->blank) return Report{};
    if (opened->format != Format::Zip) return fail(no_rebuild(archive, opened->format));
    // The level only matters to new members, and a deletion writes none. The rewrite counts
    // what it leaves out, so the archive is not listed once more for it.
    Counts deleted;
    auto counts = publish(archive, [&](io::FileSink& out) {
        deleted = {};
        return zip_fmt::rewrite(
            *opened, out, [&](std::string_view key) { return is_doomed(names, key); }, {}, 6,
            options.password, progress, &deleted);
    });
    if (!counts) return fail(std::move(counts.error()));
    return Report{{}, deleted.files, deleted.bytes};
}

}  // namespace quorvel::update
