#pragma once
// Numbered volume sets (name.001, name.002, ...: the parts joined in order are the archive) and
// ArchiveFile, the one byte source every format reader reads an archive through.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/error.hpp"

namespace quorvel {

// Where a relative seek counts from.
enum class Whence { Start, End, Current };

// The text of a volume that is shorter than it was when the set was opened.
inline constexpr std::string_view VOLUME_ENDED_EARLY = "a volume ended early";
// The text of a seek to a negative position.
inline constexpr std::string_view SEEK_BEFORE_START = "seek before the start of the archive";

// One logical byte stream over every volume of a set, or over one ordinary file. Positioned
// reads use pread, so they are independent of each other; the cursor (read, seek) is for callers
// that read sequentially.
class ArchiveFile final : public io::Source {
  public:
    struct Piece {
        std::uint64_t start = 0;  // logical offset of the volume's first byte
        std::uint64_t len = 0;    // the volume's length when the set was opened
        std::unique_ptr<io::FileSource> file;
    };

    explicit ArchiveFile(std::vector<Piece> pieces);
    ArchiveFile(ArchiveFile&&) = default;
    ArchiveFile& operator=(ArchiveFile&&) = default;

    // At most one system call: a read stops at the end of its volume and the next read goes on
    // in the following one.
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const override { return len_; }

    // Reads at the cursor and moves it on.
    io::Result<std::size_t> read(std::span<std::uint8_t> buf);
    // Moves the cursor (also beyond the end); touches no file.
    io::Result<std::uint64_t> seek(Whence from, std::int64_t offset);
    std::uint64_t position() const { return pos_; }

    const std::vector<Piece>& pieces() const { return pieces_; }

  private:
    std::vector<Piece> pieces_;
    std::vector<std::uint64_t> starts_;  // pieces_[i].start, for the search
    std::uint64_t len_ = 0;
    std::uint64_t pos_ = 0;
};

namespace volumes {

// The parts of a numbered file name: x.7z.001 is ("x.7z", 1, 3).
struct Numbered {
    std::string stem;
    std::uint64_t number = 0;
    std::size_t width = 0;  // digit count
    friend bool operator==(const Numbered&, const Numbered&) = default;
};

// Whether the file name ends in a dot and three or more digits (the dot not its first
// character); nullopt as well for a name that is not UTF-8.
std::optional<Numbered> numbered(const std::filesystem::path& path);

// The part `number` of the set, in the path's folder, with at least `width` digits.
std::filesystem::path part(const std::filesystem::path& path, std::string_view stem,
                           std::uint64_t number, std::size_t width);

// Part 1 of a numbered path's set; any other path unchanged.
std::filesystem::path first(const std::filesystem::path& path);

// The name the splitting writer gives volume n: base, ".", n with at least three digits.
std::filesystem::path volume_path(const std::filesystem::path& base, std::uint64_t n);

// The existing parts 1, 2, ... of a numbered path's set; nullopt for a path that is not
// numbered; MissingVolume naming the first missing part when there is a gap or the given part
// lies beyond the last one.
Result<std::optional<std::vector<std::filesystem::path>>> parts(const std::filesystem::path& path);

// Deletes base.001, base.002, ... up to the first name that does not exist. Failures are not
// reported: a volume that cannot be deleted does not stop the later ones.
void remove(const std::filesystem::path& base);

// Opens the whole set of a numbered path, or the file alone.
Result<ArchiveFile> open(const std::filesystem::path& path);

// A position computed for a seek: `pos` moved as asked, or "seek before the start of the
// archive" when the result is below 0 or beyond the 64-bit range.
io::Result<std::uint64_t> seek_target(std::uint64_t pos, std::uint64_t len, Whence from,
                                      std::int64_t offset);

// A byte stream's error as the engine reports it.
inline Error to_error(const io::Error& e) {
    return Error::io(e.text, e.code);
}

}  // namespace volumes

}  // namespace quorvel
