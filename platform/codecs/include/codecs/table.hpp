#pragma once
// The method table: every decoding method the codecs know, by its number in ZIP archives and
// its coder id in 7z archives, with its name, the memory its properties ask for and its
// decoder. Containers look methods up here rather than keeping lists of their own:
//
//     const codecs::Method* m = codecs::zip_method(member.method);
//     if (!m || !m->decoder) ...                                  // not supported
//     auto out = m->decoder(std::move(raw), {.size = size, .memory_limit = limit});
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "codecs/chunk.hpp"
#include "codecs/codec.hpp"

namespace codecs {

// What a decoder is told besides its coded input.
struct DecodeOptions {
    // The coder's properties as a 7z header stores them; ZIP methods carry theirs at the start
    // of the data, where the decoder reads them itself.
    std::span<const std::uint8_t> properties = {};
    std::optional<std::uint64_t> size = std::nullopt;  // the decoded size, when known
    bool end_marker = false;                           // LZMA: the data end with a marker
    std::uint64_t memory_limit = 0;                    // 0 = no limit
    // For a cipher: the password as the container encodes it (UTF-16LE for 7z).
    std::span<const std::uint8_t> password = {};
};

struct Method {
    std::optional<std::uint16_t> zip = std::nullopt;  // the ZIP method number, if ZIP has it
    std::span<const std::uint8_t> id = {};  // the 7z coder id, empty if 7z has no such coder
    std::string_view name = {};
    // The name 7z listings give the coder, where it differs from `name`.
    std::string_view sevenz_name = {};
    // A cipher: its decoder needs DecodeOptions::password.
    bool cipher = false;
    // The leading bytes that memory() reads: the properties at the start of ZIP data (the
    // LZMA and PPMd headers), 0 where memory() needs none.
    std::size_t header = 0;
    // The bytes the decoder allocates because the properties ask for them (a dictionary, a
    // model), from the 7z properties or the leading bytes of ZIP data; 0 when they ask for
    // nothing beyond the decoder's fixed state, or are too short to say.
    std::uint64_t (*memory)(std::span<const std::uint8_t> properties) = nullptr;
    // A format with stream headers of its own (xz): its decoder keeps buffers beside the
    // dictionary, so its memory limit needs room above what a dictionary alone may take.
    bool framed = false;
    // A coder of several inputs (BCJ2): their count, and its decoder instead of `decoder`.
    std::size_t inputs = 1;
    Result<StreamPtr> (*multi_decoder)(std::span<Input> in, const DecodeOptions& options) = nullptr;
    // nullptr where this build has no decoder for the method.
    Result<StreamPtr> (*decoder)(Input in, const DecodeOptions& options) = nullptr;
    // The compression code of WIM images (1 LZX, 2 XPRESS), if they use the method.
    std::optional<std::uint8_t> wim = std::nullopt;
    // The decoder of one self-contained chunk, for methods stored chunk by chunk.
    ChunkResult (*chunk)(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = nullptr;
};

// Every row, ZIP methods first in method-number order, then the 7z-only coders.
std::span<const Method> methods();
// The row of a ZIP method number, nullptr when the codecs do not know it.
const Method* zip_method(std::uint16_t number);
// The row of a 7z coder id, nullptr when the codecs do not know it.
const Method* sevenz_method(std::span<const std::uint8_t> id);
// The row of a WIM compression code, nullptr when the codecs do not know it.
const Method* wim_method(std::uint8_t code);

}  // namespace codecs
