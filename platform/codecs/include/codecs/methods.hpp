#pragma once
// Decompressors and compressors as chainable streams (see codec.hpp). Every factory answers a
// Stream that reads coded data from `in` and yields decoded data (encoders: the reverse).
// Coded input that ends before the coded stream does gives a Data error; bytes that follow
// the end of a raw deflate, Deflate64 or LZMA stream are left unread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "codecs/codec.hpp"

namespace codecs {

// --- zlib and ISA-L ------------------------------------------------------------------------

// The raw-deflate decoders: ISA-L's is about twice as fast; both answer the same output and the
// same kinds of error for the same data.
enum class InflateEngine { Isal, Zlib };
// The decoders of this build, the one inflate() and gunzip() prefer first.
std::span<const InflateEngine> inflate_engines();
// The decoder inflate() and gunzip() use: the preferred one, or zlib's when the environment
// variable TOLMO_INFLATE is "zlib" (read once, so that the tests can run either).
InflateEngine inflate_engine();

// Raw deflate (no zlib or gzip wrapper), ZIP method 8.
Result<StreamPtr> inflate(Input in, InflateEngine engine = inflate_engine());
// gzip data: one member, or member after member when `all_members` (as the gzip tool does);
// each member's CRC-32 and length are checked (Checksum error).
Result<StreamPtr> gunzip(Input in, bool all_members = true,
                         InflateEngine engine = inflate_engine());
// Encoder: raw deflate at `level` (0..9, -1 for zlib's default), window 32 KiB, memory level 8.
Result<StreamPtr> deflate(Input plain, int level);

// --- Deflate64 (ZIP method 9), our own decoder ---------------------------------------------

Result<StreamPtr> inflate64(Input in);

// --- libbz2 --------------------------------------------------------------------------------

// bzip2 data, stream after stream (as the bzip2 tool does), or the first stream only, whatever
// follows it left unread; the block CRCs are checked.
Result<StreamPtr> bunzip2(Input in, bool all_streams = true);

// --- liblzma -------------------------------------------------------------------------------

// The property bytes of raw LZMA: the lc/lp/pb byte, then the dictionary size (32-bit).
inline constexpr std::size_t LZMA_PROPERTIES_SIZE = 5;
inline constexpr std::size_t LZMA_DICTIONARY = 1;

// The 9-byte header of an LZMA member in a ZIP archive, and where its fields lie in it.
namespace lzma_zip_field {
inline constexpr std::size_t VERSION = 0;          // major, minor
inline constexpr std::size_t PROPERTIES_SIZE = 2;  // 16-bit, always 5
inline constexpr std::size_t PROPERTIES = 4;       // the property bytes of raw LZMA
inline constexpr std::size_t DICTIONARY = PROPERTIES + LZMA_DICTIONARY;
}  // namespace lzma_zip_field
struct LzmaZipHeader {
    std::uint8_t version_major = 0;
    std::uint8_t version_minor = 0;
    std::uint8_t properties = 0;   // lc/lp/pb byte
    std::uint32_t dictionary = 0;  // dictionary size in bytes
};
inline constexpr std::size_t LZMA_ZIP_HEADER_SIZE =
    lzma_zip_field::PROPERTIES + LZMA_PROPERTIES_SIZE;
// Parses the header; Unsupported when the properties size is not 5 or the byte is invalid.
Result<LzmaZipHeader> parse_lzma_zip_header(std::span<const std::uint8_t> header);

struct LzmaZipOptions {
    std::optional<std::uint64_t> size;  // the uncompressed size, when known
    bool end_marker = false;            // general-purpose bit 1: the data ends with a marker
    std::uint64_t memory_limit = 0;     // bytes the dictionary may use; 0 = no limit
};
// A ZIP LZMA member (method 14): reads and checks the 9-byte header before answering, so a
// dictionary above the limit is refused (MemoryLimit, `needed` = dictionary) before decoding.
// Without an end marker the size must be given and decoding stops there; with one the marker
// ends the data (and, with a size too, output past the size is a Data error).
Result<StreamPtr> lzma_zip(Input in, const LzmaZipOptions& options);

// Raw LZMA1 with its 5 property bytes (7z coder): same rules for size and end marker.
Result<StreamPtr> lzma1(Input in, std::span<const std::uint8_t> properties,
                        std::optional<std::uint64_t> size, bool end_marker,
                        std::uint64_t memory_limit);
// The dictionary an LZMA2 property byte names; nothing above 40, which is invalid.
std::optional<std::uint64_t> lzma2_dictionary(std::uint8_t property);
// The property byte of the smallest LZMA2 dictionary that holds `size` bytes (40 past 3 GiB).
std::uint8_t lzma2_property(std::uint64_t size);
// What the LZMA2 encoder is given: liblzma's normal mode with a binary-tree match finder.
struct Lzma2Settings {
    std::uint32_t dictionary = 8u << 20;
    std::uint32_t lc = 3, lp = 0, pb = 2;
    std::uint32_t nice_length = 64;
    // How many candidates the match finder follows per position; liblzma's own choice for this
    // nice length (48) costs a quarter more time on binary data for 0.2 % of size.
    std::uint32_t depth = 24;
};
// The large tables of LZMA2 encoders made one after another (one per file of an archive): an
// ended encoder's tables are handed to the next one that asks for the same sizes, instead of
// being mapped and cleared again, and any it does not take are given back then. They are
// backed by huge pages where the system allows, as the match finder's scattered reads would
// otherwise miss the address-translation cache at almost every step. One encoder at a time.
class EncoderMemory;
std::shared_ptr<EncoderMemory> encoder_memory();
// Encoder: raw LZMA2 (no container) on the calling thread, ended by its end marker; its tables
// come from `memory` (a fresh one when none is given).
Result<StreamPtr> lzma2_encoder(Input plain, const Lzma2Settings& settings,
                                std::shared_ptr<EncoderMemory> memory = nullptr);
// Raw LZMA2 with its dictionary property byte (7z coder).
Result<StreamPtr> lzma2(Input in, std::uint8_t property, std::uint64_t memory_limit);
// Raw LZMA2 stored at [offset, offset + length) of `source` (which must outlive the stream),
// decoded on up to `threads` worker threads when its chunks reset the dictionary: the pieces
// between resets decode apart and come out in order. The workers hold, each, a piece packed
// and unpacked and a dictionary; their count is lowered so that together they stay within
// `memory_limit` (0 = none). Otherwise, and with one thread, as lzma2() on the calling thread.
Result<StreamPtr> lzma2_parallel(io::Source& source, std::uint64_t offset, std::uint64_t length,
                                 std::uint8_t property, std::uint64_t memory_limit,
                                 unsigned threads);
// .xz data, stream after stream (or the first stream only, whatever follows it left unread),
// with the integrity checks; MemoryLimit past the limit (0 = no limit).
Result<StreamPtr> unxz(Input in, std::uint64_t memory_limit, bool all_streams = true);
// Bare .lzma (the "alone" format with its 13-byte header); MemoryLimit past the limit.
Result<StreamPtr> unlzma(Input in, std::uint64_t memory_limit);

// The branch converters liblzma has, for code of these processors (7z coders of their own).
enum class BranchFilter { X86, PowerPc, Ia64, Arm, ArmThumb, Sparc, Arm64 };
// A branch converter's decoder; the properties are empty or a 32-bit start offset.
Result<StreamPtr> branch_decoder(Input in, BranchFilter filter,
                                 std::span<const std::uint8_t> properties);
// The RISC-V branch converter's decoder (our own); the properties are empty or a start offset.
Result<StreamPtr> riscv_decoder(Input in, std::span<const std::uint8_t> properties);
// The Delta filter's decoder; its one property byte is the distance minus 1.
Result<StreamPtr> delta_decoder(Input in, std::span<const std::uint8_t> properties);

// BCJ2's decoder over its four inputs: the main stream, the call targets, the jump targets and
// the range-coded choices; it ends after `size` bytes or with the main stream.
Result<StreamPtr> bcj2_decoder(std::array<Input, 4> inputs, std::optional<std::uint64_t> size);

// PPMd variant H with the 7z range coder (7z coder 03 04 01), our own decoder: the properties
// are the order and the model size (32-bit); MemoryLimit when the model exceeds the limit
// (0 = none). Yields exactly `size` bytes.
Result<StreamPtr> ppmd7_decoder(Input in, std::span<const std::uint8_t> properties,
                                std::optional<std::uint64_t> size, std::uint64_t memory_limit);

// --- libzstd -------------------------------------------------------------------------------

// Zstandard data, frame after frame (skippable frames skipped), content checksums checked.
// A frame whose window exceeds the limit is refused (MemoryLimit); 0 = zstd's default limit.
Result<StreamPtr> unzstd(Input in, std::uint64_t memory_limit = 0);

}  // namespace codecs
