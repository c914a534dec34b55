#include "quorvel/volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "os/os.hpp"
#include "quorvel/debris.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel {

namespace fs = std::filesystem;

ArchiveFile::ArchiveFile(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    starts_.reserve(pieces_.size());
    for (Piece& p : pieces_) {
        p.start = len_;
        starts_.push_back(len_);
        len_ += p.len;
    }
}

io::Result<std::size_t> ArchiveFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    if (buf.empty() || offset >= len_) return 0;
    // The last piece starting at or before the offset: an empty volume shares its start with the
    // next one, and the upper bound skips past it.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    Piece& piece = pieces_[static_cast<std::size_t>(it - starts_.begin()) - 1];
    const std::uint64_t at = offset - piece.start;
    const std::uint64_t want =
        std::min<std::uint64_t>({buf.size(), piece.len - at, std::uint64_t{INT_MAX}});
    auto n = piece.file->read_at(at, buf.first(static_cast<std::size_t>(want)));
    if (!n) return n;
    if (*n == 0) return io::fail(io::Error::message(std::string(VOLUME_ENDED_EARLY)));
    return n;
}

io::Result<std::size_t> ArchiveFile::read(std::span<std::uint8_t> buf) {
    auto n = read_at(pos_, buf);
    if (n) pos_ += *n;
    return n;
}

io::Result<std::uint64_t> ArchiveFile::seek(Whence from, std::int64_t offset) {
    auto to = volumes::seek_target(pos_, len_, from, offset);
    if (to) pos_ = *to;
    return to;
}

namespace {

// A synchronisation that the file or its file system cannot do is no failure; any other is.
bool sync_unsupported(int e) {
    return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP || e == EROFS;
}

int full_sync(int fd) {
    auto r = os::full_sync(fd);
    return r ? 0 : r.error().code;
}

// How much is written into a volume before its writeback is started.
constexpr std::uint64_t WRITEBACK_STEP = 32ull << 20;

long write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t at) {
    return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
}

}  // namespace

SplitWriter::SplitWriter(int dir, fs::path base, std::uint64_t volume_size, Ops ops)
    : dir_(dir), base_(std::move(base)), volume_size_(volume_size), ops_(std::move(ops)) {
    if (!ops_.sync) ops_.sync = full_sync;
    if (!ops_.write) ops_.write = write_at;
}

io::Result<std::unique_ptr<SplitWriter>> SplitWriter::create(const fs::path& base,
                                                             std::uint64_t volume_size, Ops ops) {
    if (volume_size < MIN_VOLUME_SIZE) return io::fail(io::Error{EINVAL, "volume size too small"});
    const fs::path folder = base.has_parent_path() ? base.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return io::fail_errno(errno);
    std::unique_ptr<SplitWriter> w(new SplitWriter(dir, base, volume_size, std::move(ops)));
    if (auto f = w->file(0); !f) return io::fail(std::move(f.error()));
    return w;
}

SplitWriter::~SplitWriter() {
    if (current_ >= 0) ::close(current_);
    volumes_.clear();  // unlinks what was not placed, through the folder
    ::close(dir_);
}

std::string SplitWriter::volume_name(std::uint64_t index) const {
    return volumes::volume_path(base_, index + 1).filename().native();
}

io::Result<void> SplitWriter::leave() {
    const int fd = std::exchange(current_, -1);
    if (fd < 0) return {};
    const int e = ops_.sync(fd);
    // A delayed write error can show at the close alone.
    const int c = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    if (e != 0 && !sync_unsupported(e)) return io::fail_errno(e);
    if (c != 0) return io::fail_errno(c);
    return {};
}

io::Result<void> SplitWriter::create_volume() {
    const std::string name = volume_name(volumes_.size());
    // What killed runs left of this volume goes first; a running one's temporary stays.
    debris::sweep(dir_, debris::Kind::Sibling, name);
    auto temp = temporary::File::create(
        dir_, [&](unsigned attempt) { return debris::name(debris::Kind::Sibling, name, attempt); },
        100);
    if (!temp) return io::fail_errno(temp.error());
    struct stat st {};
    if (::fstat(temp->fd(), &st) != 0) return io::fail_errno(errno);
    if (const int c = temp->close(); c != 0) return io::fail_errno(c);
    volumes_.push_back(Written{std::move(*temp), st.st_dev, st.st_ino});
    return {};
}

io::Result<int> SplitWriter::file(std::uint64_t index) {
    if (current_ >= 0 && current_index_ == index) return current_;
    if (auto l = leave(); !l) return io::fail(std::move(l.error()));
    // Volumes jumped over exist, empty, like every other volume before the last.
    while (volumes_.size() <= index)
        if (auto c = create_volume(); !c) return io::fail(std::move(c.error()));
    const Written& v = volumes_[index];
    const int fd = ::openat(dir_, v.file.name().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io::fail_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != v.dev || st.st_ino != v.ino) {
        ::close(fd);
        return io::fail(io::Error::message(
            ::fmt::format("the volume {} was replaced by another program while it was written",
                          utf8::lossy(volume_name(index)))));
    }
    current_ = fd;
    current_index_ = index;
    kicked_ = 0;
    return fd;
}

io::Result<std::size_t> SplitWriter::write_some(std::span<const std::uint8_t> data) {
    if (data.empty()) return 0;
    if (finished_) return io::fail(io::Error{EBADF, "the volumes are finished"});
    const std::uint64_t index = pos_ / volume_size_, at = pos_ % volume_size_;
    const std::uint64_t n = std::min<std::uint64_t>({data.size(), volume_size_ - at, INT_MAX});
    auto fd = file(index);
    if (!fd) return io::fail(std::move(fd.error()));
    const long put = ops_.write(*fd, data.first(static_cast<std::size_t>(n)), at);
    if (put < 0) return io::fail_errno(errno);
    pos_ += static_cast<std::uint64_t>(put);
    len_ = std::max(len_, pos_);
    Written& v = volumes_[index];
    v.high = std::max(v.high, at + static_cast<std::uint64_t>(put));
#ifdef __linux__
    // Writeback of what was written starts now, beside the writing, so that the synchronisation
    // on leaving the volume waits only for its tail.
    if (at + static_cast<std::uint64_t>(put) >= kicked_ + WRITEBACK_STEP) {
        ::sync_file_range(*fd, static_cast<off_t>(kicked_),
                          static_cast<off_t>(at + static_cast<std::uint64_t>(put) - kicked_),
                          SYNC_FILE_RANGE_WRITE);
        kicked_ = at + static_cast<std::uint64_t>(put);
    }
#endif
    return static_cast<std::size_t>(put);
}

io::Result<void> SplitWriter::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto n = write_some(data);
        if (!n) {
            if (n.error().code == EINTR) continue;
            return io::fail(std::move(n.error()));
        }
        if (*n == 0) return io::fail(io::Error::message("failed to write whole buffer"));
        data = data.subspan(*n);
    }
    return {};
}

io::Result<void> SplitWriter::seek(std::uint64_t position) {
    pos_ = position;
    return {};
}

io::Result<std::uint64_t> SplitWriter::seek(Whence from, std::int64_t offset) {
    auto to = volumes::seek_target(pos_, len_, from, offset);
    if (to) pos_ = *to;
    return to;
}

io::Result<void> SplitWriter::finish() {
    if (finished_) return {};
    // The last volume is synchronised too: the set is renamed into place only once it is on disk.
    if (auto l = leave(); !l) return l;
    // Volumes jumped over, or left short by a writer that sought past them, would otherwise
    // shift every later byte of the joined stream.
    for (std::uint64_t i = 0; i + 1 < volumes_.size(); ++i) {
        if (volumes_[i].high >= volume_size_) continue;
        auto fd = file(i);
        if (!fd) return io::fail(std::move(fd.error()));
        if (::ftruncate(*fd, static_cast<off_t>(volume_size_)) != 0) return io::fail_errno(errno);
        volumes_[i].high = volume_size_;
        if (auto l = leave(); !l) return l;
    }
    finished_ = true;
    return {};
}

int SplitWriter::rename(const std::string& from, const std::string& to, bool replace) {
    if (ops_.rename) return ops_.rename(dir_, from, to, replace);
    if (!replace) return temporary::rename_new(dir_, from, dir_, to);
    return ::renameat(dir_, from.c_str(), dir_, to.c_str()) == 0 ? 0 : errno;
}

io::Result<std::uint64_t> SplitWriter::publish(bool replace) {
    if (!finished_) return io::fail(io::Error::message("the volumes are not finished"));
    const std::uint64_t count =
        std::max<std::uint64_t>(1, (len_ + volume_size_ - 1) / volume_size_);
    const std::string first = volume_name(0);
    struct stat st {};
    if (!replace && ::fstatat(dir_, first.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return io::fail_errno(EEXIST);

    struct Aside {
        std::string name, moved;
    };
    std::vector<Aside> aside;           // what stood under the set's names, moved out of the way
    std::vector<std::uint64_t> placed;  // the new volumes already under their names
    // Until the new first volume is in place, a failure takes the new volumes out again and puts
    // back what was there, so that nothing is lost and old and new never mix.
    const auto undo = [&](int e) {
        for (const std::uint64_t i : placed) {
            const std::string name = volume_name(i);
            if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_dev == volumes_[i].dev && st.st_ino == volumes_[i].ino)
                ::unlinkat(dir_, name.c_str(), 0);
        }
        for (auto a = aside.rbegin(); a != aside.rend(); ++a) rename(a->moved, a->name, true);
        return io::fail_errno(e);
    };
    const auto move_aside = [&](const std::string& name) -> int {
        for (unsigned attempt = 1; attempt < 100; ++attempt) {
            std::string moved = debris::name(debris::Kind::Sibling, name, attempt);
            const int e = rename(name, moved, false);
            if (e == 0) aside.push_back({name, std::move(moved)});
            if (e != EEXIST) return e;
        }
        return EEXIST;
    };
    // The volumes of the new set's numbers (a folder in the way fails the rename instead), then
    // the stale ones beyond, up to the first name that is no regular file. A first volume that
    // appeared although none was to be replaced is not ours to move.
    for (std::uint64_t i = replace ? 0 : 1;; ++i) {
        const std::string name = volume_name(i);
        if (i < count) {
            if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
                continue;
        } else if (::fstatat(dir_, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            break;
        }
        if (const int e = move_aside(name); e != 0) return undo(e);
    }
    for (std::uint64_t i = count; i-- > 0;) {
        if (const int e = rename(volumes_[i].file.name(), volume_name(i), i > 0 || replace); e != 0)
            return undo(e);
        volumes_[i].file.keep();
        placed.push_back(i);
    }
    // The new set is in place; an old volume that cannot be deleted is still reported.
    int gone = 0;
    for (const Aside& a : aside)
        if (::unlinkat(dir_, a.moved.c_str(), 0) != 0 && gone == 0) gone = errno;
    if (gone != 0) return io::fail_errno(gone);
    if (const int e = ops_.sync(dir_); e != 0 && !sync_unsupported(e) && e != EBADF)
        return io::fail_errno(e);
    return count;
}

namespace volumes {

namespace {

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

io::Result<std::uint64_t> seek_target(std::uint64_t pos, std::uint64_t len, Whence from,
                                      std::int64_t offset) {
    const std::uint64_t base = from == Whence::Start ? 0 : from == Whence::End ? len : pos;
    std::uint64_t to = 0;
    bool ok;
    if (offset >= 0) {
        ok = !__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &to);
    } else {
        // -(offset + 1) + 1 avoids negating INT64_MIN.
        const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        ok = back <= base;
        to = base - (ok ? back : 0);
    }
    if (!ok) return io::fail(io::Error::message(std::string(SEEK_BEFORE_START)));
    return to;
}

std::optional<Numbered> numbered(const fs::path& path) {
    if (!path.has_filename()) return std::nullopt;
    const std::string name = path.filename().native();
    if (!utf8::valid(name)) return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view digits = std::string_view(name).substr(dot + 1);
    if (digits.size() < 3 || !all_digits(digits)) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(number, 10u, &number) ||
            __builtin_add_overflow(number, static_cast<unsigned>(c - '0'), &number))
            return std::nullopt;
    }
    return Numbered{name.substr(0, dot), number, digits.size()};
}

fs::path part(const fs::path& path, std::string_view stem, std::uint64_t number,
              std::size_t width) {
    return path.parent_path() / ::fmt::format("{}.{:0{}}", stem, number, width);
}

fs::path first(const fs::path& path) {
    auto n = numbered(path);
    if (!n) return path;
    return part(path, n->stem, 1, n->width);
}

fs::path volume_path(const fs::path& base, std::uint64_t n) {
    return fs::path(::fmt::format("{}.{:03}", base.native(), n));
}

Result<std::optional<std::vector<fs::path>>> parts(const fs::path& path) {
    auto n = numbered(path);
    if (!n) return std::nullopt;
    std::vector<fs::path> list;
    std::uint64_t m = 1;
    for (;; ++m) {
        fs::path name = part(path, n->stem, m, n->width);
        if (!is_regular(name)) break;
        list.push_back(std::move(name));
    }
    const fs::path missing = part(path, n->stem, m, n->width);
    if (n->number >= m) return fail(Error::MissingVolume{missing});
    if (is_regular(part(path, n->stem, m + 1, n->width)))
        return fail(Error::MissingVolume{missing});
    // Only a part numbered 0 gets here without part 1; an empty stream would pass it off as an
    // empty archive.
    if (list.empty()) return fail(Error::MissingVolume{missing});
    return list;
}

void remove(const fs::path& base) {
    for (std::uint64_t n = 1;; ++n) {
        const fs::path name = volume_path(base, n);
        if (::unlink(name.c_str()) == 0) continue;
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) return;
    }
}

Result<ArchiveFile> open(const fs::path& path) {
    auto set = parts(path);
    if (!set) return fail(set.error());
    std::vector<fs::path> names = set->value_or(std::vector<fs::path>{path});
    std::vector<ArchiveFile::Piece> pieces;
    pieces.reserve(names.size());
    for (const fs::path& name : names) {
        auto file = io::FileSource::open(name);
        if (!file) return fail(to_error(file.error()));
        const std::uint64_t len = (*file)->size();
        pieces.push_back({0, len, std::move(*file)});
    }
    return ArchiveFile(std::move(pieces));
}

}  // namespace volumes

}  // namespace quorvel
