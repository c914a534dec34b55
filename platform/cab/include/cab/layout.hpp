#pragma once
// A cabinet's own layout, read without the decompression library: where every stored file name
// lies, the compression type of every folder and the header flags. The name overlay lays other
// bytes of the same length over some ranges of the archive as it is read, so that a parser fed
// through it sees names of our choosing while nothing on disk changes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/stream.hpp"

namespace cab {

// Header flags.
inline constexpr std::uint16_t PREVIOUS_CABINET = 1;
inline constexpr std::uint16_t NEXT_CABINET = 2;
inline constexpr std::uint16_t RESERVE_PRESENT = 4;

// The compression kinds of a folder's type (its low four bits).
inline constexpr std::uint16_t COMPRESSION_MASK = 0x000f;
inline constexpr std::uint16_t STORED = 0;
inline constexpr std::uint16_t MSZIP = 1;
inline constexpr std::uint16_t QUANTUM = 2;
inline constexpr std::uint16_t LZX = 3;

// The longest string a cabinet may store, without its NUL.
inline constexpr std::size_t MAX_STRING = 255;

// The texts of the layout reader's own failures.
inline constexpr std::string_view NOT_A_CABINET = "not a cabinet";
inline constexpr std::string_view STRING_TOO_LONG = "CAB string longer than 255 bytes";
inline constexpr std::string_view UNEXPECTED_END = "unexpected end of file";
inline constexpr std::string_view SEEK_BEFORE_START = "seek before the start of the archive";

struct RawFile {
    std::string name;          // the stored bytes, without the NUL
    std::uint64_t offset = 0;  // of the name's first byte in the archive
    std::uint16_t attributes = 0;
};

struct Layout {
    std::vector<std::uint16_t> folder_types;  // typeCompress of each folder, in table order
    std::vector<RawFile> files;               // in table order
    std::uint16_t flags = 0;
};

// A NUL-terminated string of at most MAX_STRING bytes, read at the reader's position.
io::Result<std::string> c_string(io::Reader& reader);

// The layout of the cabinet that starts at the reader's position.
io::Result<Layout> read_layout(io::Reader& reader);

// Bytes shown at a position of the archive instead of the stored ones.
struct Patch {
    std::uint64_t offset = 0;
    std::string bytes;
};

// The archive with the patches laid over it. The patches must not overlap.
class Overlay final : public io::Source {
  public:
    Overlay(io::Source& inner, std::vector<Patch> patches);
    // One read of the inner source, then every patch that falls into it copied over.
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const override { return inner_.size(); }

  private:
    io::Source& inner_;
    std::vector<Patch> patches_;  // by ascending offset
};

enum class Whence { Start, End, Current };

// A reading position over an overlay, for a parser that reads and seeks. Any number of them may
// read one overlay, each at its own position.
class Renamed {
  public:
    explicit Renamed(io::Source& overlay) : source_(overlay) {}
    io::Result<std::size_t> read(std::span<std::uint8_t> buf);
    // Beyond the end is allowed; below 0 or past the 64-bit range fails and changes nothing.
    io::Result<std::uint64_t> seek(Whence from, std::int64_t offset);
    std::uint64_t position() const { return pos_; }

  private:
    io::Source& source_;
    std::uint64_t pos_ = 0;
};

}  // namespace cab
