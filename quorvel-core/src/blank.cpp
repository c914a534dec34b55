#include "quorvel/blank.hpp"

#include <sys/stat.h>
#include <zlib.h>
#include <array>
#include <string>

#include "io/endian.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel::blank {

namespace fs = std::filesystem;

namespace {

// The kind of a zero-byte regular file by its name.
std::optional<CreateKind> kind_by_name(const fs::path& path) {
    auto kind = formats::kind_for(utf8::path_text(path.filename()));
    if (kind && formats::writer(*kind).blank) return kind;
    return std::nullopt;
}

bool zero_byte_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size == 0;
}

// Whether the source holds exactly the 32 bytes of an empty 7z archive.
bool empty_7z(io::Source& file) {
    if (file.size() != 32) return false;
    // Read one byte more than expected, so that a file that grew is not taken for empty.
    std::array<std::uint8_t, 33> b{};
    auto got = file.read_full_at(0, b);
    if (!got || *got != 32) return false;
    static constexpr std::array<std::uint8_t, 6> sig{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
    for (std::size_t i = 0; i < sig.size(); ++i)
        if (b[i] != sig[i]) return false;
    // An empty 7z has no next header: its offset, size and CRC are zero.
    for (std::size_t i = 12; i < 32; ++i)
        if (b[i] != 0) return false;
    const std::uint32_t stored = io::le32(&b[8]);
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, b.data() + 12, 20));
    return stored == crc;
}

}  // namespace

std::optional<CreateKind> blank_kind(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !zero_byte_file(st)) return std::nullopt;
    return kind_by_name(path);
}

std::optional<CreateKind> empty_kind(const fs::path& path) {
    if (auto kind = blank_kind(path)) return kind;
    auto file = io::FileSource::open(path);
    if (!file || !empty_7z(**file)) return std::nullopt;
    return CreateKind::SevenZ;
}

std::optional<CreateKind> blank_kind(const fs::path& path, const ArchiveFile& file) {
    // A set of several volumes is never blank: its numbered name asks for no kind.
    if (file.pieces().size() != 1) return std::nullopt;
    struct stat st {};
    if (::fstat(file.pieces().front().file->fd(), &st) != 0 || !zero_byte_file(st))
        return std::nullopt;
    return kind_by_name(path);
}

std::optional<CreateKind> empty_kind(const fs::path& path, ArchiveFile& file) {
    if (auto kind = blank_kind(path, file)) return kind;
    if (!empty_7z(file)) return std::nullopt;
    return CreateKind::SevenZ;
}

}  // namespace quorvel::blank
