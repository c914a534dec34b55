// Creating archives: walking the sources into inputs, the checks before anything is written, and
// the writer of each kind behind a temporary sibling.
#include "quorvel/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

#include "io/file_id.hpp"
#include "os/os.hpp"
#include "quorvel/debris.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/temporary.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"

namespace quorvel::engine {

namespace fs = std::filesystem;

namespace {

// The last component of a path that names something: repeated and trailing separators and "."
// components are ignored; none at all, or "..", is not a name.
std::optional<std::string> last_name(const fs::path& path) {
    std::string_view s = path.native();
    std::optional<std::string_view> last;
    while (!s.empty()) {
        auto cut = s.find('/');
        std::string_view part = s.substr(0, cut);
        if (!part.empty() && part != ".") last = part;
        if (cut == std::string_view::npos) break;
        s.remove_prefix(cut + 1);
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

using io::file_id;

// The first file input that is `target` under whatever name: the same path, another spelling,
// a symbolic link or a hard link. Reading it would read the archive being written.
const CreateInput* input_that_is(const std::vector<CreateInput>& inputs, const io::FileId& target) {
    for (const auto& in : inputs) {
        if (in.is_dir) continue;
        if ((in.id ? in.id : file_id(in.source)) == target) return &in;
    }
    return nullptr;
}

Error archive_is_input(const fs::path& shown) {
    return Error::message(
        "The archive {} is one of the files being compressed; choose another name.",
        "压缩文件 {} 就是要压缩的文件之一, 请换一个文件名。", utf8::path_text(shown));
}

Error appeared(const fs::path& archive) {
    return Error::message(
        "{} was created by another program while this archive was being written; it is left as "
        "it was, and the new archive is discarded",
        "写入压缩文件期间, {} 已被其他程序创建; 该文件保持原样, 新写的压缩文件已丢弃",
        utf8::path_text(archive));
}

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

Result<Counts> write_replacing(const fs::path& archive, const std::vector<CreateInput>& inputs,
                               const std::function<Result<Counts>(const fs::path&)>& write,
                               bool fresh) {
    const fs::path target = publish_target(archive);
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && fresh) return fail(S_ISDIR(old.st_mode) ? Error::io(EISDIR) : appeared(target));

    // A replaced archive keeps its permission bits.
    auto temp = Sibling::create(
        target, existed ? std::optional<unsigned>(old.st_mode & 0777) : std::nullopt);
    if (!temp) return fail(std::move(temp.error()));
    temp->file().close();  // the writer opens it by its path
    const fs::path temp_path = temp->path();
    // A link planted under the temporary name would have the writer read its own output.
    if (auto id = file_id(temp_path)) {
        if (const CreateInput* in = input_that_is(inputs, *id))
            return fail(archive_is_input(in->source));
    }
    auto counts = write(temp_path);
    if (!counts) return counts;
    // Over the old archive; or, for a new one, where nothing has appeared since: renaming over
    // another run's archive or a file another program wrote would lose it, and a move would then
    // delete sources whose only copy was in it.
    if (const int e = temp->place(existed); e != 0)
        return fail(e == EEXIST && !existed ? appeared(target) : Error::io(e));
    return counts;
}

Sibling::Folder::~Folder() {
    if (fd >= 0) ::close(fd);
}

Result<Sibling> Sibling::create(const fs::path& target, std::optional<unsigned> mode) {
    const std::string archive_name = target.filename().native();
    const fs::path folder = folder_of(target);
    Folder dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return fail(Error::io(errno));
    // What killed runs left of this archive goes first; a running one's temporary stays.
    debris::sweep(dir.fd, debris::Kind::Sibling, archive_name);
    auto temp = temporary::File::create(
        dir.fd,
        [&](unsigned attempt) {
            return debris::name(debris::Kind::Sibling, archive_name, attempt);
        },
        100);
    if (!temp) return fail(Error::io(temp.error()));
    if (mode && ::fchmod(temp->fd(), *mode) != 0) return fail(Error::io(errno));
    return Sibling(std::move(dir), std::move(*temp), folder, archive_name);
}

fs::path publish_target(const fs::path& archive) {
    struct stat st {};
    if (::lstat(archive.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path resolved = fs::canonical(archive, ec);
        if (!ec) return resolved;
    }
    return archive;
}

bool is_temporary_of(const fs::path& target, const fs::path& path) {
    // The last components as views: this is asked of every input.
    const auto last = [](const fs::path& p) {
        const std::string_view s = p.native();
        const std::size_t cut = s.rfind('/');
        return cut == std::string_view::npos ? s : s.substr(cut + 1);
    };
    if (!debris::owner(debris::Kind::Sibling, last(path), last(target))) return false;
    const auto a = file_id(folder_of(target));
    return a && a == file_id(folder_of(path));
}

Status push_tree(std::vector<CreateInput>& list, const fs::path& path, const std::string& name,
                 Progress& progress) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::io(errno));
    if (!S_ISDIR(st.st_mode)) {
        // What a link leads to is not known from its own metadata.
        list.push_back(
            CreateInput{path, name, static_cast<std::uint64_t>(st.st_size), false,
                        S_ISLNK(st.st_mode) ? std::nullopt : std::optional(file_id(st))});
        return {};
    }

    // Every entry is read before anything is added: a folder that cannot be listed whole is
    // left out whole.
    std::vector<std::string> children;
    {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) {
            progress.skip(utf8::path_text(path), Error::io(errno));
            return {};
        }
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(dir);
            if (!e) break;
            std::string_view n = e->d_name;
            if (n != "." && n != "..") children.emplace_back(n);
        }
        const int e = errno;
        ::closedir(dir);
        if (e != 0) {
            progress.skip(utf8::path_text(path), Error::io(e));
            return {};
        }
    }
    list.push_back(CreateInput{path, name, 0, true});
    std::stable_sort(children.begin(), children.end());
    for (const auto& child : children) {
        const fs::path child_path = path / child;
        auto r = push_tree(list, child_path, name + "/" + utf8::lossy(child), progress);
        if (!r) {
            if (!r.error().is<Error::Io>()) return r;
            progress.skip(utf8::path_text(child_path), r.error());
        }
    }
    return {};
}

Result<std::vector<CreateInput>> collect(const std::vector<fs::path>& sources, Progress& progress) {
    std::vector<CreateInput> list;
    for (const auto& source : sources) {
        auto name = last_name(source);
        if (!name)
            return fail(
                Error::message("Invalid path: {}", "无效路径: {}", utf8::path_text(source)));
        if (auto r = push_tree(list, source, utf8::lossy(*name), progress); !r)
            return fail(std::move(r.error()));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const CreateInput& a, const CreateInput& b) { return a.name < b.name; });
    return list;
}

Result<Report> create(const fs::path& archive, const std::vector<fs::path>& sources,
                      const CreateOptions& options, Progress& progress) {
    auto list = collect(sources, progress);
    if (!list) return fail(std::move(list.error()));
    return create_entries(archive, *list, options, progress);
}

void OpenedInput::record(Progress& progress, const fs::path& source, std::uint64_t size) const {
    if (!progress.keep_reads) return;
    progress.read.push_back(SourceRead{source, status.st_dev, status.st_ino, size,
                                       status.st_mtim.tv_sec, status.st_mtim.tv_nsec});
}

std::uint64_t file_bytes(const std::vector<CreateInput>& inputs) {
    std::uint64_t total = 0;
    for (const auto& in : inputs)
        if (!in.is_dir) total += in.size;
    return total;
}

namespace {

std::optional<OpenedInput> opened_or_skipped(Result<std::unique_ptr<io::FileSource>> file,
                                             const struct stat& status, const fs::path& source,
                                             Progress& progress) {
    if (!file) {
        progress.skip_input(source, file.error());
        return std::nullopt;
    }
    return OpenedInput{std::move(*file), status};
}

// Search permission is all that opening the whole path needs of the folder too.
#ifdef O_PATH
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

}  // namespace

std::optional<OpenedInput> open_input(const fs::path& source, Progress& progress) {
    struct stat status {};
    auto file = pathutil::open_source(source, &status);
    return opened_or_skipped(std::move(file), status, source, progress);
}

InputOpener::~InputOpener() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<OpenedInput> InputOpener::open(const fs::path& source, Progress& progress) {
    const std::string& path = source.native();
    const std::size_t cut = path.rfind('/');
    // A bare name is found from the working folder anyway; one ending in a separator is no file.
    if (cut == std::string::npos || cut + 1 == path.size()) return open_input(source, progress);
    const std::string_view folder(path.data(), cut == 0 ? 1 : cut);
    if (folder != folder_) {
        if (fd_ >= 0) ::close(fd_);
        folder_.assign(folder);
        fd_ = ::open(folder_.c_str(), FOLDER_FLAGS);
    }
    if (fd_ < 0) return open_input(source, progress);
    struct stat status {};
    auto file = pathutil::open_source_at(fd_, path.c_str() + cut + 1, source, &status);
    return opened_or_skipped(std::move(file), status, source, progress);
}

Result<Report> create_entries(const fs::path& archive, const std::vector<CreateInput>& inputs,
                              const CreateOptions& options, Progress& progress) {
    if (inputs.empty()) return fail(Error::message("Nothing to compress", "没有可压缩的文件"));
    const CreateKind kind = options.kind;
    if (kind.single_stream()) {
        auto files =
            std::ranges::count_if(inputs, [](const CreateInput& in) { return !in.is_dir; });
        if (files != 1)
            return fail(Error::message("{} can hold a single file only", "{} 只能压缩单个文件",
                                       kind.label()));
    }
    // Device and inode numbers, not names: a link or a hard link to the archive is the archive.
    if (auto id = file_id(archive)) {
        if (const CreateInput* in = input_that_is(inputs, *id))
            return fail(archive_is_input(in->source));
    }

    if (options.volume_size) {
        fs::path base = archive;
        if (volumes::numbered(archive)) base.replace_extension();
        if (*options.volume_size < MIN_VOLUME_SIZE)
            return fail(Error::message("A volume must be at least {} KB", "分卷大小至少 {} KB",
                                       MIN_VOLUME_SIZE / 1024));
        const fs::path first = volumes::volume_path(base, 1);
        if (auto id = file_id(first)) {
            if (input_that_is(inputs, *id)) return fail(archive_is_input(first));
        }
        // Nothing of the set is in place before it is whole: a failure leaves nothing to delete.
        auto counts = create_split(base, *options.volume_size, options, inputs, progress);
        if (!counts) return fail(std::move(counts.error()));
        return Report{progress.skipped, counts->files, counts->bytes};
    }

    const formats::Write write = formats::writer(kind).write;
    if (!write) return fail(formats::not_built(std::string(kind.label()) + " archives"));
    auto counts = write_replacing(
        archive, inputs,
        [&](const fs::path& path) { return write(path, inputs, options, progress); },
        options.fresh);
    if (!counts) return fail(std::move(counts.error()));
    return Report{progress.skipped, counts->files, counts->bytes};
}

Result<Counts> create_split(const fs::path& base, std::uint64_t volume_size,
                            const CreateOptions& options, const std::vector<CreateInput>& inputs,
                            Progress& progress, SplitWriter::Ops ops) {
    const CreateKind kind = options.kind;
    if (kind == CreateKind::SevenZSfx)
        return fail(Error::Unsupported{i18n::text(
            "a self-extracting archive cannot be split into volumes", "自解压文件不能分卷")});
    const formats::Writer& row = formats::writer(kind);
    if (!row.write_into && !row.write_stream)
        return fail(formats::not_built(std::string(kind.label()) + " archives in volumes"));
    const fs::path first = volumes::volume_path(base, 1);
    // An existing set is replaced (the caller allowed it); one that appears meanwhile is not.
    struct stat st {};
    const bool existed = ::lstat(first.c_str(), &st) == 0;

    auto split = SplitWriter::create(base, volume_size, std::move(ops));
    if (!split) return fail(volumes::to_error(split.error()));
    Result<Counts> counts;
    if (row.write_into) {
        counts = row.write_into(**split, inputs, options, progress);
    } else {
        auto sink = compress::Sink::make(**split, kind, options.level);
        if (!sink) return fail(volumes::to_error(sink.error()));
        counts = row.write_stream(**sink, inputs, kind, progress);
        if (counts) {
            if (auto f = (*sink)->finish(); !f) return fail(volumes::to_error(f.error()));
            if (auto f = (*split)->finish(); !f) return fail(volumes::to_error(f.error()));
        }
    }
    if (!counts) return counts;
    if (!progress.tick(stage::COMPRESSED, "", counts->bytes, counts->bytes))
        return fail(Error::Cancelled{});
    if (auto placed = (*split)->publish(existed); !placed)
        return fail(placed.error().code == EEXIST && !existed ? appeared(first)
                                                              : volumes::to_error(placed.error()));
    return counts;
}

}  // namespace quorvel::engine
