#pragma once
// Numbered volume sets (name.001, name.002, ...: the parts joined in order are the archive) and
// ArchiveFile, the one byte source every format reader reads an archive through.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/error.hpp"
#include "quorvel/temporary.hpp"

namespace quorvel {

// Where a relative seek counts from.
enum class Whence { Start, End, Current };

// The text of a volume that is shorter than it was when the set was opened.
inline constexpr std::string_view VOLUME_ENDED_EARLY = "a volume ended early";
// The smallest volume the splitting writer cuts.
inline constexpr std::uint64_t MIN_VOLUME_SIZE = 65536;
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

// The system calls a volume of a SplitWriter goes through, replaceable to show how failures are
// handled: `sync` answers 0 or an errno value, `write` is pwrite's equivalent, `rename` moves
// `from` to `to` in the folder `dir` (over what is there only when `replace`) and answers 0 or an
// errno value. Outside the class, so that `rename` may be left out where the others are given.
struct SplitOps {
    std::function<int(int fd)> sync;
    std::function<long(int fd, std::span<const std::uint8_t> data, std::uint64_t at)> write;
    std::function<int(int dir, const std::string& from, const std::string& to, bool replace)>
        rename = {};
};

// The byte sink under an archive written as base.001, base.002, ...: one seekable stream cut into
// volumes of exactly `volume_size` bytes (the last one shorter). Writers may go back and overwrite
// earlier bytes, in another volume too. Each volume is written under a temporary name of its own,
// created exclusively beside it, so that a link planted at a volume's name never redirects a write
// and an existing set stays as it is until publish() puts the whole new one in its place. Only one
// volume is open at a time; each is fully synchronised as it is left. Dropped without publish(),
// the writer removes every volume it wrote.
class SplitWriter final : public io::Sink {
  public:
    using Ops = SplitOps;

    // Opens the folder of the set and creates the first volume's temporary at once. A volume size
    // below 65,536 is refused ("volume size too small").
    static io::Result<std::unique_ptr<SplitWriter>> create(const std::filesystem::path& base,
                                                           std::uint64_t volume_size, Ops ops = {});
    ~SplitWriter() override;
    SplitWriter(const SplitWriter&) = delete;
    SplitWriter& operator=(const SplitWriter&) = delete;

    // At most one system call, never past the end of the volume that holds the position.
    io::Result<std::size_t> write_some(std::span<const std::uint8_t> data);
    io::Result<void> write(std::span<const std::uint8_t> data) override;
    // Moves the position (also past the end); touches no file.
    io::Result<void> seek(std::uint64_t position) override;
    io::Result<std::uint64_t> seek(Whence from, std::int64_t offset);
    std::uint64_t position() const override { return pos_; }
    std::uint64_t length() const { return len_; }
    // Synchronises and closes the last volume, and gives every volume before the last its full
    // size (a stretch never written reads as zeros, as in one file): the set is whole, but not
    // yet in place.
    io::Result<void> finish() override;
    // Renames the finished set into place and answers its volume count. With `replace` an existing
    // set of the name gives way: its volumes, and later ones beyond the new count, are moved aside
    // first (so that no moment shows old and new volumes as one set), the new volumes arrive last
    // to first, and the old ones are deleted only then; a failed rename puts the old set back as
    // it was. Without `replace` the name base.001 must still be free (EEXIST).
    io::Result<std::uint64_t> publish(bool replace);

  private:
    SplitWriter(int dir, std::filesystem::path base, std::uint64_t volume_size, Ops ops);
    io::Result<int> file(std::uint64_t index);
    io::Result<void> create_volume();
    io::Result<void> leave();
    std::string volume_name(std::uint64_t index) const;
    int rename(const std::string& from, const std::string& to, bool replace);

    struct Written {
        temporary::File file;  // closed; removed with the writer unless placed
        std::uint64_t dev = 0, ino = 0;
        std::uint64_t high = 0;  // bytes written into it, holes included
    };
    int dir_;
    std::filesystem::path base_;
    std::uint64_t volume_size_;
    Ops ops_;
    std::uint64_t pos_ = 0, len_ = 0;
    std::uint64_t current_index_ = 0;
    int current_ = -1;
    std::uint64_t kicked_ = 0;      // where the open volume's writeback was last started
    std::vector<Written> volumes_;  // every volume created so far, by index
    bool finished_ = false;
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
