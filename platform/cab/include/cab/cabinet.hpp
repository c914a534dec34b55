#pragma once
// A cabinet parsed and decoded by libmspack, which reads it only through a byte source of ours
// and writes decoded data only into a buffer of ours: it never opens a path itself. Files are
// found by name, so the caller feeds it names that tell the files apart (see Overlay).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/stream.hpp"

namespace cab {

struct Folder {
    std::uint16_t type = 0;  // the compression type as the library reports it
};

struct File {
    std::string name;  // as the library read it
    std::uint32_t size = 0;
    std::size_t folder = 0;  // index into Cabinet::folders()
    // The DOS date and time as the library split them.
    std::uint16_t year = 0;
    std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct State;

// A file's decoded data, read front to back. Small files are decoded whole into one buffer at
// the first read; larger ones are decoded by the library on a thread of their own that hands
// over each piece it writes and waits until it is taken, so that never more than the library's
// own piece is held. Only one file of a cabinet may be open at a time.
class Data {
  public:
    Data(Data&&) noexcept;
    Data& operator=(Data&&) = delete;
    ~Data();
    // Fills the front of `buf`; 0 at the end. A failure of the library is an I/O error.
    io::Result<std::size_t> read(std::span<std::uint8_t> buf);

    struct Impl;

  private:
    friend class Cabinet;
    explicit Data(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Cabinet {
  public:
    // Parses the cabinet at the start of `source`, which must outlive this.
    static io::Result<Cabinet> open(io::Source& source);
    Cabinet(Cabinet&&) noexcept;
    Cabinet& operator=(Cabinet&&) noexcept;
    ~Cabinet();

    const std::vector<Folder>& folders() const;
    // In the order of the file table.
    const std::vector<File>& files() const;
    // The first file of that name; none when no file has it.
    std::optional<std::size_t> find(std::string_view name) const;
    // The decoded data of the file at `index`.
    io::Result<Data> open_file(std::size_t index);

    // Files up to this size are decoded whole at their first read.
    static constexpr std::size_t WHOLE = 256 * 1024;

  private:
    explicit Cabinet(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace cab
