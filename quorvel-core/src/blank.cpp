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

std::optional<CreateKind> blank_kind(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return std::nullopt;
    const std::string name = utf8::path_text(path.filename());
    auto kind = formats::kind_for(name);
    if (kind && formats::writer(*kind).blank) return kind;
    return std::nullopt;
}

std::optional<CreateKind> empty_kind(const fs::path& path) {
    if (auto kind = blank_kind(path)) return kind;
    auto file = io::FileSource::open(path);
    if (!file || (*file)->size() != 32) return std::nullopt;
    // Read one byte more than expected, so that a file that grew is not taken for empty.
    std::array<std::uint8_t, 33> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        auto n = (*file)->read_at(got, std::span(b).subspan(got));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += *n;
    }
    if (got != 32) return std::nullopt;
    static constexpr std::array<std::uint8_t, 6> sig{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
    for (std::size_t i = 0; i < sig.size(); ++i)
        if (b[i] != sig[i]) return std::nullopt;
    // An empty 7z has no next header: its offset, size and CRC are zero.
    for (std::size_t i = 12; i < 32; ++i)
        if (b[i] != 0) return std::nullopt;
    const std::uint32_t stored = io::le32(&b[8]);
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, b.data() + 12, 20));
    if (stored != crc) return std::nullopt;
    return CreateKind::SevenZ;
}

}  // namespace quorvel::blank
