/*
 * Tells an archive's format from its bytes, and that of a file without bytes from what blank_kind
 * says. try_sniff runs its tests from the strongest evidence to the weakest: the signature at the
 * start, a disc descriptor, the tar magic, a tar header's checksum, and last the .lzma header,
 * which has no signature and needs the file name's support. A failure means that reading failed;
 * an empty optional means that the bytes were read and matched nothing.
 */
#include "quorvel/format.hpp"

#include <array>
#include <cstring>

#include "io/endian.hpp"
#include "quorvel/blank.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/sfx.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"
#include "tar/header.hpp"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// The length comes from the view, so a signature's zero bytes are compared too; that holds only
// for literals written with the sv suffix.
bool starts(std::span<const std::uint8_t> b, std::string_view sig) {
    return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

// An empty answer has two meanings, which program tells apart: when it is true the file starts as
// a Windows program and the caller must not try further tests.
std::optional<Format> signature(std::span<const std::uint8_t, 8> b, io::Source& stream,
                                bool& program) {
    using namespace std::string_view_literals;
    program = false;
    switch (b[0]) {
        case 0x1F:
            if (starts(b, "\x1F\x8B"sv)) return Format::GZip;
            break;
        case 0x28:
            if (starts(b, "\x28\xB5\x2F\xFD"sv)) return Format::Zstandard;
            break;
        case 0x37:
            if (starts(b, "\x37\x7A\xBC\xAF\x27\x1C"sv)) return Format::SevenZ;
            break;
        case 0x42:
            if (starts(b, "BZh"sv)) return Format::BZip2;
            break;
        case 0x4D:
            if (starts(b, "MSCF\0\0\0\0"sv)) return Format::Cab;
            if (starts(b, "MSWIM\0\0\0"sv)) return Format::Wim;
            if (starts(b, "MZ"sv)) {
                // A Windows program is a 7z self-extractor or nothing we read.
                program = true;
                if (sfx::payload_offset(stream)) return Format::SevenZ;
            }
            break;
        case 0x50:
            // A ZIP without members starts with its end record, PK\5\6, so the local header's mark
            // alone would miss it.
            if (starts(b, "PK\3\4"sv) || starts(b, "PK\5\6"sv) || starts(b, "PK\7\x08"sv))
                return Format::Zip;
            break;
        case 0x52:
            // RAR 4 and RAR 5 share these six bytes and differ only after them.
            if (starts(b, "Rar!\x1A\x07"sv)) return Format::Rar;
            break;
        case 0xFD:
            if (starts(b, "\xFD\x37\x7A\x58\x5A\0"sv)) return Format::Xz;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// A compressed tar answers with its outer compression, as TarGz does with GZip. The self-extractor
// and the single-stream kinds give nothing, which leaves the empty file unrecognised.
std::optional<Format> format_of_blank(CreateKind kind) {
    switch (kind) {
        case CreateKind::SevenZ:
            return Format::SevenZ;
        case CreateKind::Zip:
            return Format::Zip;
        case CreateKind::Tar:
            return Format::Tar;
        case CreateKind::TarGz:
            return Format::GZip;
        case CreateKind::TarBz2:
            return Format::BZip2;
        case CreateKind::TarXz:
            return Format::Xz;
        case CreateKind::TarZst:
            return Format::Zstandard;
        default:
            return std::nullopt;
    }
}

// Accepts 0, a power of two, or three times one: 12 passes because 12 / 3 = 4, while 10 fails both
// tests. The check for 0 in pow2 is needed because 0 & (0 - 1) is 0 as well.
bool dictionary_ok(std::uint32_t d) {
    auto pow2 = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    return d == 0 || pow2(d) || (d % 3 == 0 && pow2(d / 3));
}

}  // namespace

std::string_view Format::name() const {
    switch (value_) {
        case Zip:
            return "ZIP";
        case SevenZ:
            return "7z";
        case Tar:
            return "TAR";
        case GZip:
            return "GZip";
        case BZip2:
            return "BZip2";
        case Xz:
            return "XZ";
        case Zstandard:
            return "Zstandard";
        case Rar:
            return "RAR";
        case DiscImage:
            return "ISO";
        case Cab:
            return "CAB";
        case Wim:
            return "WIM";
        case Lzma:
            return "LZMA";
    }
    return "";
}

// Only the self-extractor's label depends on the language, so a label kept across a change of
// language can go stale.
std::string_view CreateKind::label() const {
    switch (value_) {
        case SevenZ:
            return "7z";
        case SevenZSfx:
            return i18n::pick("7z self-extracting (.exe)", "7z 自解压 (.exe)");
        case Zip:
            return "ZIP";
        case Tar:
            return "TAR";
        case TarGz:
            return "tar.gz";
        case TarBz2:
            return "tar.bz2";
        case TarXz:
            return "tar.xz";
        case TarZst:
            return "tar.zst";
        case GZip:
            return "GZip";
        case BZip2:
            return "BZip2";
        case Xz:
            return "XZ";
        case Zstandard:
            return "Zstandard";
    }
    return "";
}

Result<std::optional<Format>> Format::try_sniff(const fs::path& path) {
    auto opened = volumes::open(path);
    if (!opened) return fail(opened.error());
    return try_sniff(path, *opened);
}

// The path must be the one the stream was opened from: its name decides about part numbers, blank
// files and the .lzma ending.
Result<std::optional<Format>> Format::try_sniff(const fs::path& path, ArchiveFile& stream) {
    // Bytes the file does not have stay zero and take part in the comparisons. The read goes on
    // across volumes, so tiny first parts of a set are still recognised.
    std::array<std::uint8_t, 8> head{};
    auto got = stream.read_full_at(0, head);
    if (!got) return fail(volumes::to_error(got.error()));
    if (*got == 0) {
        // An empty part of a numbered set is not a new archive waiting to be filled.
        if (volumes::numbered(path)) return std::nullopt;
        auto kind = blank::blank_kind(path, stream);
        return kind ? format_of_blank(*kind) : std::nullopt;
    }
    if (*got < 4) return std::nullopt;

    bool program = false;
    if (auto f = signature(head, stream, program)) return f;
    // Without this stop, a program that carries no 7z archive could still be taken for a disc
    // image or a tar by the tests below.
    if (program) return std::nullopt;

    using namespace std::string_view_literals;
    // 32774 is 32768, the end of the sixteen 2048-byte sectors before the descriptors, plus the
    // type byte and the five letters read here.
    if (stream.size() >= 32774) {
        // A volume descriptor of ISO 9660 or UDF; its type byte is not examined.
        std::array<std::uint8_t, 6> d{};
        auto n = stream.read_full_at(32768, d);
        if (!n) return fail(volumes::to_error(n.error()));
        const std::string_view id(reinterpret_cast<const char*>(d.data()) + 1, 5);
        if (*n == d.size() &&
            (id == "CD001"sv || id == "BEA01"sv || id == "NSR02"sv || id == "NSR03"sv))
            return Format::DiscImage;
    }
    // Only five letters are compared, because POSIX tar follows them with a zero byte and GNU tar
    // with a space.
    std::array<std::uint8_t, 5> magic{};
    auto n = stream.read_full_at(257, magic);
    if (!n) return fail(volumes::to_error(n.error()));
    if (*n == magic.size() && starts(magic, "ustar"sv)) return Format::Tar;
    // A tar of the old form carries no magic: its first header's checksum tells it.
    std::array<std::uint8_t, tar::BLOCK> block{};
    // Only the bytes really read are passed on, so the checksum test sees a short file as short
    // and not as padded with zeros.
    auto read = stream.read_full_at(0, block);
    if (!read) return fail(volumes::to_error(read.error()));
    if (tar::starts_archive(std::span(block).first(*read))) return Format::Tar;
    if (format::looks_like_lzma(path, stream)) return Format::Lzma;
    return std::nullopt;
}

namespace format {

// The name must end in "lzma" in any case and have something before the dot: "a.LZMA" passes,
// ".lzma" does not. A failed read counts as no match.
bool looks_like_lzma(const fs::path& path, io::Source& stream) {
    if (!path.has_filename()) return false;
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 4) return false;
    if (utf8::ascii_lower(std::string_view(name).substr(dot + 1)) != "lzma") return false;

    std::array<std::uint8_t, 13> h{};
    auto n = stream.read_full_at(0, h);
    if (!n || *n != h.size()) return false;
    const std::uint32_t dict = io::le32(&h[1]);
    const std::uint64_t size = io::le64(&h[5]);
    // The first byte packs three settings with 9, 5 and 5 values, so 9 * 5 * 5 = 225 is the first
    // impossible one. A size of all ones means unknown; any other must stay below 2^48, which
    // rules out most random bytes.
    return h[0] < 225 && dictionary_ok(dict) && (size == ~std::uint64_t{0} || size < (1ull << 48));
}

}  // namespace format

}  // namespace quorvel
