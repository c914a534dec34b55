#pragma once
// PPMd variant I revision 1 (the model of ZIP method 98): our own decoder. No Debian library
// has one.
//
// `Ppmd8Decoder` is the bare model and range decoder, fed by a pull callback so that it works
// over any buffer; `ppmd8_zip` wraps it as a decoder Stream for ZIP members.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codecs/codec.hpp"

namespace codecs {

// What the model does once its memory is full.
enum class Ppmd8Restore : std::uint8_t {
    Restart = 0,  // start again from an empty model
    CutOff = 1,   // drop the deepest contexts and go on
};

struct Ppmd8Params {
    unsigned order = 6;                // model order, 2..64 (ZIP: 2..16)
    std::uint32_t memory = 16u << 20;  // model memory in bytes
    Ppmd8Restore restore = Ppmd8Restore::Restart;
};

inline constexpr unsigned PPMD8_MIN_ORDER = 2;
inline constexpr unsigned PPMD8_MAX_ORDER = 64;
inline constexpr std::uint32_t PPMD8_MIN_MEMORY = 1u << 12;
inline constexpr std::uint32_t PPMD8_MAX_MEMORY = 0xFFFFFFFFu - 64;

// The 2-byte little-endian header of a ZIP method 98 member: bits 0-3 order - 1, bits 4-11
// memory in MiB - 1, bits 12-15 the restore method. Orders below 2 and restore methods above
// 2 are a Data error; method 2 (freezing the model) is Unsupported.
Result<Ppmd8Params> ppmd8_zip_params(std::uint16_t header);

class Ppmd8Decoder {
  public:
    // Answers the next piece of coded bytes, empty at the end of the input (or after an input
    // error, which the owner of `context` keeps). Called once per piece, not per byte.
    using Pull = std::span<const std::uint8_t> (*)(void* context);

    Ppmd8Decoder();
    ~Ppmd8Decoder();
    Ppmd8Decoder(const Ppmd8Decoder&) = delete;
    Ppmd8Decoder& operator=(const Ppmd8Decoder&) = delete;

    // Allocates the model memory (Memory error when that fails), resets the model and reads
    // the range coder's first four bytes. Bad parameters are an Internal error.
    Result<void> start(const Ppmd8Params& params, Pull pull, void* context);

    // Decodes exactly out.size() bytes. A Data error when the coded data is damaged, ends
    // early, or ends with its end mark before out is full; the decoder is then spent.
    Result<void> decode(std::span<std::uint8_t> out);

  private:
    class Model;
    std::unique_ptr<Model> model_;
    bool failed_ = true;
};

// A ZIP method 98 member: reads and checks the 2-byte header before answering (Data error for
// bad values, MemoryLimit when the model memory exceeds `memory_limit`, 0 = no limit), then
// yields exactly `size` bytes. Coded bytes after the last needed one are left unread.
Result<StreamPtr> ppmd8_zip(Input in, std::uint64_t size, std::uint64_t memory_limit = 0);

}  // namespace codecs
