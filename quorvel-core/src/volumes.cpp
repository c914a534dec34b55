#include "quorvel/volumes.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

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
