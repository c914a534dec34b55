#pragma once
// A cabinet parsed and decoded by libmspack, which reads it only through a byte source of ours
// and writes decoded data only into a callback of ours: it never opens a path itself. Files are
// found by name, so the caller feeds it names that tell the files apart (see Overlay).
#include <cstdint>
#include <functional>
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

// Where a file's decoded data go, piece by piece as the library writes them; false stops the
// decoding.
using Take = std::function<bool(std::span<const std::uint8_t>)>;

enum class Decoded : std::uint8_t {
    Whole,    // every byte of the file went to the taker
    Refused,  // the taker answered false: the decoding stopped there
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
    // Decodes the file at `index` on the calling thread, handing each piece to `take` as the
    // library writes it, so that no more than one of its blocks is held. A failure of the library
    // is an I/O error, and so are data that end before the file's size.
    io::Result<Decoded> decode(std::size_t index, const Take& take);

  private:
    explicit Cabinet(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace cab
