// Changing existing archives: the refusals, the ZIP rewrite behind a temporary sibling, blank
// archives written fresh, and the rebuild of the other writable formats.
#include "quorvel/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <span>

#include "codecs/methods.hpp"
#include "io/stream.hpp"
#include "os/os.hpp"
#include "quorvel/blank.hpp"
#include "quorvel/debris.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/motw.hpp"
#include "quorvel/pathutil.hpp"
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
                       const std::function<Result<Counts>(engine::Sibling&)>& write) {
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
    auto counts = write(*sibling);
    if (!counts) return counts;
    if (const int e = sibling->file().close(); e != 0) return fail(Error::io(e));
    if (const int e = sibling->place(true); e != 0) return fail(Error::io(e));
    return counts;
}

// The same for a writer of the sibling's open file.
Result<Counts> publish_into(const fs::path& archive,
                            const std::function<Result<Counts>(io::FileSink&)>& write) {
    return publish(archive, [&](engine::Sibling& sibling) -> Result<Counts> {
        const int fd = ::dup(sibling.file().fd());
        if (fd < 0) return fail(Error::io(errno));
        io::FileSink sink(fd);
        auto counts = write(sink);
        if (!counts) return counts;
        if (auto closed = sink.close(); !closed) return fail(volumes::to_error(closed.error()));
        return counts;
    });
}

// --- the rebuild of 7z and tar archives ------------------------------------------------------

// A rebuild's scratch folder: created exclusively and private (decrypted members of an
// encrypted 7z lie in it, in the shared temporary folder), and removed with everything in it
// however the rebuild ends. A killed run's folder is swept by the next rebuild.
class Scratch {
  public:
    static Result<Scratch> create() {
        debris::sweep_temporary_folder(debris::Kind::Update);
        std::error_code ec;
        fs::create_directories(os::temp_dir(), ec);
        if (ec) return fail(Error::io(ec.value()));
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            fs::path path = scratch_dir();
            // mkdir neither follows a link nor takes over a folder planted at the name.
            if (::mkdir(path.c_str(), 0700) == 0) {
                Scratch made(std::move(path));
                // The creation mask may have taken bits the owner needs.
                if (::chmod(made.path().c_str(), 0700) != 0) return fail(Error::io(errno));
                return made;
            }
            if (errno != EEXIST) return fail(Error::io(errno));
        }
        return fail(Error::io(EEXIST));
    }
    Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    explicit Scratch(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

std::string_view trimmed(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return name;
}

// Where a member name comes out below the destination when the reader keeps it as it is: empty
// and "." components dropped, nothing else.
std::string as_extracted(std::string_view name) {
    std::string out;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

Error not_carried(std::string_view name, std::string_view why) {
    return Error::message(
        "{}: this member cannot be carried into the changed archive: {}; the archive is left as "
        "it was",
        "{}: 该成员无法带入修改后的压缩文件: {}; 压缩文件保持原样", pathutil::shown_name(name),
        why);
}

struct Found {
    bool is_dir = false;
    std::uint64_t size = 0;
    std::string_view listed{};  // the member's name as listed
};

// Every entry below the scratch folder by its relative name; links are not followed.
Result<std::map<std::string, Found>> walk(const fs::path& scratch) {
    std::map<std::string, Found> found;
    std::error_code ec;
    const std::size_t cut = scratch.native().size() + 1;
    for (auto it = fs::recursive_directory_iterator(scratch, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        Found f{fs::is_directory(st), 0};
        if (fs::is_regular_file(st)) f.size = it->file_size(ec);
        found.emplace(it->path().native().substr(cut), f);
    }
    if (ec) return fail(Error::io(ec.value()));
    return found;
}

// Links, devices and FIFOs come out of an extraction as plain files (or copies of their
// targets): refused before anything is extracted.
Status check_kinds(const Listing& rows) {
    for (const ArchiveEntry& row : rows)
        if (row.special)
            return fail(
                not_carried(row.name, i18n::pick("it is a link, a device or a FIFO, which "
                                                 "would come back as a plain file",
                                                 "它是链接、设备或 FIFO, 重建后会变成普通文件")));
    return {};
}

// Refuses a rebuild that would not give back every member as listed: what the extraction left
// out, names the file system cannot hold or folds together (README and readme on a
// case-insensitive disk), and names the reader had to change.
Status check_extracted(const fs::path& scratch, const Listing& rows,
                       std::span<const Skipped> left_out) {
    if (!left_out.empty()) return fail(not_carried(left_out.front().name, left_out.front().reason));
    std::map<std::string, Found> expected;
    for (const ArchiveEntry& row : rows) {
        const std::string name = as_extracted(row.name);
        if (name.empty()) continue;
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            expected.try_emplace(name.substr(0, slash), Found{true, 0});
        // A later member of the same name is the one extracted.
        expected[name] = Found{row.is_dir, row.is_dir ? 0 : row.size, row.name};
    }
    auto found = walk(scratch);
    if (!found) return fail(std::move(found.error()));
    for (const auto& [name, want] : expected) {
        const std::string_view shown = want.listed.empty() ? std::string_view(name) : want.listed;
        const auto got = found->find(name);
        if (got == found->end())
            return fail(not_carried(
                shown,
                i18n::pick("it does not come out of the archive under its own name (a name "
                           "this file system cannot hold, or one that another member's "
                           "name takes)",
                           "解压后不在其原名下 (文件系统无法保存该名称, 或与另一成员的名称冲突)")));
        if (got->second.is_dir != want.is_dir || got->second.size != want.size)
            return fail(not_carried(shown, i18n::pick("what comes out of the archive is not what "
                                                      "is listed",
                                                      "解压出的内容与列表不符")));
    }
    for (const auto& [name, got] : *found)
        if (!expected.contains(name))
            return fail(not_carried(name, i18n::pick("no member is listed under this name",
                                                     "列表中没有这个名称的成员")));
    return {};
}

// Gives the extracted members their stored times, so that a rebuilt member keeps its time (and
// u and f keep comparing against it): files before the change, folders after it, since a change
// inside a folder moves the folder's time.
void stamp(const fs::path& scratch, const Listing& rows, bool folders) {
    for (const ArchiveEntry& row : rows) {
        if (!row.modified || row.is_dir != folders) continue;
        auto target = pathutil::safe_join(scratch, row.name);
        if (!target) continue;
        const struct timespec times[2] = {{static_cast<time_t>(*row.modified), 0},
                                          {static_cast<time_t>(*row.modified), 0}};
        ::utimensat(AT_FDCWD, target->c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

Error cannot_write(std::string_view name, int code) {
    return Error::io(
        i18n::text("Cannot write {}: {}", "无法写入 {}: {}", name, io::system_text(code)), code);
}

// Copies a file input over its member in the scratch folder with its permission bits and times
// (a new member carries its source's time, as in a new archive). An input that cannot be opened
// is skipped (none); any other failure fails the rebuild.
Result<std::optional<std::uint64_t>> copy_input(const CreateInput& in, const fs::path& target,
                                                Progress& progress) {
    auto opened = engine::open_input(in.source, progress);
    if (!opened) return std::optional<std::uint64_t>{};
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(cannot_write(in.name, errno));
    io::FileSink out(fd);
    std::vector<std::uint8_t> buffer(io::PIECE);
    std::uint64_t copied = 0;
    for (;;) {
        auto n = opened->file->read_at(copied, buffer);
        if (!n) return fail(Error::io(n.error().text, n.error().code));
        if (*n == 0) break;
        if (auto w = out.write(std::span(buffer).first(*n)); !w)
            return fail(cannot_write(in.name, w.error().code));
        copied += *n;
    }
    // Buffered: the data goes out before the times are set, or the last write would move them.
    if (auto flushed = out.finish(); !flushed)
        return fail(cannot_write(in.name, flushed.error().code));
    const struct stat& st = opened->status;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.fd(), st.st_mode & 0777) != 0 || ::futimens(out.fd(), times) != 0)
        return fail(cannot_write(in.name, errno));
    if (auto closed = out.close(); !closed) return fail(cannot_write(in.name, closed.error().code));
    opened->record(progress, in.source, copied);
    return std::optional<std::uint64_t>{copied};
}

// Puts the inputs into the scratch folder, each over the member of its name.
Result<Counts> add_inputs(const fs::path& scratch, const std::vector<CreateInput>& inputs,
                          Progress& progress) {
    Counts counts;
    for (const CreateInput& in : inputs) {
        auto target = pathutil::safe_join(scratch, trimmed(in.name));
        if (!target) return fail(std::move(target.error()));
        std::error_code ec;
        fs::create_directories(in.is_dir ? *target : target->parent_path(), ec);
        if (ec) return fail(cannot_write(in.name, ec.value()));
        if (in.is_dir) continue;
        auto copied = copy_input(in, *target, progress);
        if (!copied) return fail(std::move(copied.error()));
        if (!*copied) continue;
        counts.files += 1;
        counts.bytes += **copied;
    }
    return counts;
}

// What a rebuild does to the extracted archive before it is written anew; the counts are the
// files it brings in.
using Change = std::function<Result<Counts>(const fs::path& scratch)>;

// The change of a deletion: the doomed members go from the scratch folder, a folder with
// everything in it.
Change removing(std::span<const ArchiveEntry> doomed) {
    return [doomed](const fs::path& scratch) -> Result<Counts> {
        for (const ArchiveEntry& row : doomed) {
            auto target = pathutil::safe_join(scratch, trimmed(row.name));
            if (!target) return fail(std::move(target.error()));
            struct stat st {};
            if (::lstat(target->c_str(), &st) != 0) continue;
            std::error_code ec;
            if (S_ISDIR(st.st_mode))
                fs::remove_all(*target, ec);
            else
                fs::remove(*target, ec);
            if (ec) return fail(Error::io(ec.value()));
        }
        return Counts{};
    };
}

// Extracts the archive into a scratch folder, checks that it came out as listed, changes it and
// writes it anew into `tmp` as `kind`. The counts are the change's.
Result<Counts> rebuild(const fs::path& archive, const fs::path& tmp, const Listing& rows,
                       CreateKind kind, const UpdateOptions& options, Progress& progress,
                       const Change& change) {
    if (auto kinds = check_kinds(rows); !kinds) return fail(std::move(kinds.error()));
    auto scratch = Scratch::create();
    if (!scratch) return fail(std::move(scratch.error()));
    const fs::path& dir = scratch->path();
    ExtractOptions everything;
    everything.password = options.password;
    everything.overwrite_mode = 1;
    const std::size_t skipped = progress.skipped.size();
    if (auto extracted = engine::extract(archive, dir, everything, progress); !extracted)
        return fail(std::move(extracted.error()));
    if (auto checked = check_extracted(dir, rows, std::span(progress.skipped).subspan(skipped));
        !checked)
        return fail(std::move(checked.error()));
    stamp(dir, rows, false);
    auto counts = change(dir);
    if (!counts) return counts;
    stamp(dir, rows, true);

    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
    if (ec) return fail(Error::io(ec.value()));
    if (entries.empty())
        return fail(Error::message(
            "The archive would be empty; to remove the whole archive, delete it in its folder",
            "删除后压缩文件将为空; 如需删除整个压缩文件, 请在文件夹中删除它"));
    std::sort(entries.begin(), entries.end());
    // A member that cannot be read back from the scratch folder would be lost: that fails the
    // rebuild instead of being skipped. The writer's reads of it are no caller's sources.
    const std::size_t kept = progress.skipped.size();
    const std::size_t read = progress.read.size();
    auto inputs = engine::collect(entries, progress);
    if (!inputs) return fail(std::move(inputs.error()));
    CreateOptions create;
    if (kind == CreateKind::SevenZ || kind == CreateKind::SevenZSfx)
        create.password = options.password;  // a tar has nothing to encrypt with
    create.kind = kind;
    create.level = options.level;
    auto written = formats::writer(kind).write(tmp, *inputs, create, progress);
    if (!written) return fail(std::move(written.error()));
    if (progress.skipped.size() > kept) {
        const Skipped& lost = progress.skipped[kept];
        std::string name = lost.name;
        if (name.starts_with(dir.native() + "/")) name.erase(0, dir.native().size() + 1);
        return fail(not_carried(name, lost.reason));
    }
    progress.read.resize(read);
    return counts;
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

fs::path scratch_dir() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return os::temp_dir() /
           debris::name(debris::Kind::Update, {}, ns > 0 ? static_cast<unsigned long>(ns) : 0);
}

Result<Counts> rebuild_entries(const fs::path& archive, const fs::path& tmp,
                               const std::vector<CreateInput>& inputs, CreateKind kind,
                               const UpdateOptions& options, Progress& progress) {
    auto rows = engine::list_with(archive, options.password);
    if (!rows) return fail(std::move(rows.error()));
    return rebuild(archive, tmp, *rows, kind, options, progress,
                   [&](const fs::path& scratch) { return add_inputs(scratch, inputs, progress); });
}

Status rebuild_without(const fs::path& archive, const fs::path& tmp,
                       std::span<const ArchiveEntry> doomed, CreateKind kind,
                       const UpdateOptions& options, Progress& progress) {
    auto rows = engine::list_with(archive, options.password);
    if (!rows) return fail(std::move(rows.error()));
    auto counts = rebuild(archive, tmp, *rows, kind, options, progress, removing(doomed));
    if (!counts) return fail(std::move(counts.error()));
    return {};
}

bool is_doomed(const std::vector<std::string>& names, std::string_view member) {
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
    Result<Counts> counts;
    if (opened->format == Format::Zip) {
        counts = publish_into(archive, [&](io::FileSink& out) {
            return zip_fmt::update(*opened, out, inputs, options.level, options.password, progress);
        });
    } else {
        auto kind = rebuild_kind(archive, opened->format);
        if (!kind) return fail(std::move(kind.error()));
        counts = publish(archive, [&](engine::Sibling& sibling) {
            return rebuild_entries(archive, sibling.path(), inputs, *kind, options, progress);
        });
    }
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
    if (opened->format != Format::Zip) {
        auto kind = rebuild_kind(archive, opened->format);
        if (!kind) return fail(std::move(kind.error()));
        auto rows = engine::list_with(archive, options.password);
        if (!rows) return fail(std::move(rows.error()));
        std::vector<ArchiveEntry> doomed;
        Counts deleted;
        for (const ArchiveEntry& row : *rows) {
            if (!is_doomed(names, row.name)) continue;
            doomed.push_back(row);
            if (row.is_dir) continue;
            deleted.files += 1;
            deleted.bytes += row.size;
        }
        auto counts = publish(archive, [&](engine::Sibling& sibling) {
            return rebuild(archive, sibling.path(), *rows, *kind, options, progress,
                           removing(doomed));
        });
        if (!counts) return fail(std::move(counts.error()));
        return Report{{}, deleted.files, deleted.bytes};
    }
    // The level only matters to new members, and a deletion writes none. The rewrite counts
    // what it leaves out, so the archive is not listed once more for it.
    Counts deleted;
    auto counts = publish_into(archive, [&](io::FileSink& out) {
        deleted = {};
        return zip_fmt::rewrite(
            *opened, out, [&](std::string_view key) { return is_doomed(names, key); }, {}, 6,
            options.password, progress, &deleted);
    });
    if (!counts) return fail(std::move(counts.error()));
    return Report{{}, deleted.files, deleted.bytes};
}

}  // namespace quorvel::update
