#pragma once
// What a file is recognised as (Format) and what the engine can write (CreateKind).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "io/stream.hpp"
#include "quorvel/error.hpp"

namespace quorvel {

class ArchiveFile;

// A recognised archive format. A class around the enumeration, so that recognition can be asked
// as Format::try_sniff while the values still work in switches and comparisons.
class Format {
  public:
    enum Value : std::uint8_t {
        Zip = 0,
        SevenZ = 1,  // also a 7z archive inside a self-extractor
        Tar = 2,
        GZip = 3,
        BZip2 = 4,
        Xz = 5,
        Zstandard = 6,
        Rar = 7,
        DiscImage = 8,  // ISO 9660 or UDF
        Cab = 9,
        Wim = 10,
        Lzma = 11,  // a bare .lzma stream
    };

    constexpr Format(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The name the command line shows ("ZIP", "7z", "TAR", ...).
    std::string_view name() const;
    // Rar, DiscImage, Cab, Wim and Lzma are only ever read.
    constexpr bool read_only() const { return value_ >= Rar; }

    // Recognises a file from its leading bytes (through the whole volume set for a numbered
    // part), or from its name for bare .lzma streams and zero-byte blank archives. Nullopt = not
    // recognised; a gap in a set is MissingVolume, a failing read Io.
    static Result<std::optional<Format>> try_sniff(const std::filesystem::path& path);
    // The same of the archive already open as `file` (`path` gives its name).
    static Result<std::optional<Format>> try_sniff(const std::filesystem::path& path,
                                                   ArchiveFile& file);

  private:
    Value value_;
};

// A kind of archive the engine writes.
class CreateKind {
  public:
    enum Value : std::uint8_t {
        SevenZ = 0,
        SevenZSfx = 1,
        Zip = 2,
        Tar = 3,
        TarGz = 4,
        TarBz2 = 5,
        TarXz = 6,
        TarZst = 7,
        GZip = 8,
        BZip2 = 9,
        Xz = 10,
        Zstandard = 11,
    };

    constexpr CreateKind(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The display label; only the self-extractor's depends on the message language.
    std::string_view label() const;
    // GZip, BZip2, Xz and Zstandard hold exactly one file.
    bool single_stream() const { return value_ >= GZip; }

  private:
    Value value_;
};

namespace format {

// Whether a file is a bare LZMA stream: named *.lzma (any case) with a plausible 13-byte header.
// Read failures count as false.
bool looks_like_lzma(const std::filesystem::path& path, io::Source& stream);

}  // namespace format

}  // namespace quorvel
