#pragma once
// Decoders of the LZMA family and PPMd allocate what the archive's properties ask for; this keeps
// them within what the machine allows, before any decoder is created.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/error.hpp"

namespace quorvel::sevenz_memory {

inline constexpr std::string_view VARIABLE = "QUORVEL_DECODER_MEMORY_LIMIT";
inline constexpr std::uint64_t MACHINE_CAP = 4ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t STREAM_EXTRA = 1024 * 1024;  // the xz and lzma decoders' own state
inline constexpr std::uint64_t TAIL = 1024 * 1024;          // what scan_tail looks at

// 3/4 of the physical memory (rounded down after the division by 4), at most MACHINE_CAP; the
// cap itself when the size is not known.
std::uint64_t machine_limit(std::optional<std::uint64_t> physical);

// The variable's value as a byte count: valid UTF-8, Unicode white space trimmed, an optional
// '+', then decimal digits that fit 64 bits. Anything else counts as absent.
std::optional<std::uint64_t> parse_variable(std::string_view raw);

// The machine limit, lowered (never raised) by the variable. Computed afresh at every call.
std::uint64_t decoder_memory_limit();

// The memory limit handed to the xz and bare LZMA stream decoders: the limit plus STREAM_EXTRA,
// saturating.
std::uint64_t stream_memory_limit();

// The memory a 7z coder needs by its method id and properties: LZMA2, LZMA and PPMd; 0 for every
// other coder and for properties too short to say.
std::uint32_t coder_need(std::span<const std::uint8_t> id,
                         std::span<const std::uint8_t> properties);

// Error::DecoderMemory when the limit now is below `need` (a need equal to it passes).
Status check_need(std::uint64_t need);

// A coder as 7z stores it, for callers that hold nothing better.
struct Coder {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> properties;
};
struct Block {
    std::vector<Coder> coders;
};

// Every coder of every block, in order; the first refusal.
Status check_blocks(std::span<const Block> blocks);

// Follows an encoded next header only as far as its coders and checks them. Bytes that do not
// parse pass: the 7z component reports them.
Status check_next_header(std::span<const std::uint8_t> bytes);

// For an archive whose start header is blank: every position in the last TAIL bytes (never the
// 32-byte signature header) that could start an encoded header is checked, the last first.
// Positions count from the start of the 7z archive; a failed read passes. The parsing work is
// bounded by a multiple of the bytes scanned, so a crafted tail cannot stall the opening.
Status scan_tail(io::Source& source, std::uint64_t length);

}  // namespace quorvel::sevenz_memory
