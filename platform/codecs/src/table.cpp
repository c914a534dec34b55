/*
 * Maps zip method numbers, 7z method ids and WIM compression codes to decoders through one
 * constant table. A lookup scans the rows in order and returns a pointer to the first match, or
 * null. The row's decoder then turns an input and the options into a decoding stream, while the
 * WIM rows carry a chunk function instead. Where a row has a memory function, it works out a size
 * from header or property bytes alone, so it can be asked before a decoder is built.
 */
#include "codecs/table.hpp"

#include <algorithm>

#include "codecs/crypto.hpp"
#include "codecs/methods.hpp"
#include "codecs/ppmd8.hpp"
#include "io/endian.hpp"

namespace codecs {

namespace {

constexpr std::uint8_t ID_COPY[] = {0x00};
constexpr std::uint8_t ID_DEFLATE[] = {0x04, 0x01, 0x08};
constexpr std::uint8_t ID_DEFLATE64[] = {0x04, 0x01, 0x09};
constexpr std::uint8_t ID_BZIP2[] = {0x04, 0x02, 0x02};
constexpr std::uint8_t ID_LZMA[] = {0x03, 0x01, 0x01};
constexpr std::uint8_t ID_LZMA2[] = {0x21};
constexpr std::uint8_t ID_PPMD[] = {0x03, 0x04, 0x01};
constexpr std::uint8_t ID_ZSTD[] = {0x04, 0xF7, 0x11, 0x01};
constexpr std::uint8_t ID_DELTA[] = {0x03};
constexpr std::uint8_t ID_X86[] = {0x03, 0x03, 0x01, 0x03};
constexpr std::uint8_t ID_PPC[] = {0x03, 0x03, 0x02, 0x05};
constexpr std::uint8_t ID_IA64[] = {0x03, 0x03, 0x04, 0x01};
constexpr std::uint8_t ID_ARM[] = {0x03, 0x03, 0x05, 0x01};
constexpr std::uint8_t ID_ARMT[] = {0x03, 0x03, 0x07, 0x01};
constexpr std::uint8_t ID_SPARC[] = {0x03, 0x03, 0x08, 0x05};
constexpr std::uint8_t ID_ARM64[] = {0x0A};
constexpr std::uint8_t ID_RISCV[] = {0x0B};
constexpr std::uint8_t ID_BCJ2[] = {0x03, 0x03, 0x01, 0x1B};
constexpr std::uint8_t ID_AES[] = {0x06, 0xF1, 0x07, 0x01};

// The kind is Internal and not a data error because the size is an option passed in by the caller,
// not something read from the stream.
Error unsized(std::string_view name) {
    return Error::make(ErrorKind::Internal, std::string(name) + " data need their decoded size");
}

// The dictionary of 7z LZMA properties; the PPMd properties name the model size in the same
// place.
std::uint64_t lzma_memory(std::span<const std::uint8_t> p) {
    // The length test keeps the four-byte read inside the span. Properties that are too short give
    // 0, as this function cannot report an error.
    return p.size() < LZMA_PROPERTIES_SIZE ? 0 : io::le32(&p[LZMA_DICTIONARY]);
}

std::uint64_t zip_lzma_memory(std::span<const std::uint8_t> h) {
    // Zip stores the LZMA properties inside its own header ahead of the data, so the same field
    // sits at another offset than in the 7z properties.
    return h.size() < LZMA_ZIP_HEADER_SIZE ? 0 : io::le32(&h[lzma_zip_field::DICTIONARY]);
}

// The two top bits of the property byte are not part of the dictionary size.
std::uint64_t lzma2_memory(std::span<const std::uint8_t> p) {
    // A property byte of 0xD8 is looked up as 0x18. A value that lzma2_dictionary rejects counts
    // as 0, just like a missing byte.
    return p.empty() ? 0 : lzma2_dictionary(p[0] & 0x3F).value_or(0);
}

std::uint64_t zip_ppmd_memory(std::span<const std::uint8_t> h) {
    // The parameters are one 16-bit little-endian word, so fewer than two bytes cannot be read and
    // give 0.
    if (h.size() < 2) return 0;
    auto params = ppmd8_zip_params(io::le16(h.data()));
    return params ? params->memory : 0;
}

Result<StreamPtr> copy(Input in, const DecodeOptions&) {
    // The largest 64-bit count is passed as the limit, so that stored data run to the end of the
    // input.
    return take(std::move(in), UINT64_MAX);
}

// The filter is a template argument so that each instantiation is a plain function fitting the
// decoder field. Passing it at run time would need a lambda with a capture.
template <BranchFilter filter>
Result<StreamPtr> branch(Input in, const DecodeOptions& o) {
    return branch_decoder(std::move(in), filter, o.properties);
}

// Fields a row leaves out keep the defaults of Method, and 0 is a real zip number (Stored), so it
// cannot double as "not set" for zip. LZMA and PPMd have separate rows for zip and 7z because zip
// puts their parameters in front of the data, while 7z hands them over as properties.
constexpr Method TABLE[] = {
    {.zip = 0, .id = ID_COPY, .name = "Stored", .sevenz_name = "Copy", .decoder = copy},
    {.zip = 8,
     .id = ID_DEFLATE,
     .name = "Deflate",
     .decoder = [](Input in, const DecodeOptions&) { return inflate(std::move(in)); }},
    {.zip = 9,
     .id = ID_DEFLATE64,
     .name = "Deflate64",
     .decoder = [](Input in, const DecodeOptions&) { return inflate64(std::move(in)); }},
    {.zip = 12,
     .id = ID_BZIP2,
     .name = "BZip2",
     .decoder = [](Input in, const DecodeOptions&) { return bunzip2(std::move(in)); }},
    {.zip = 14,
     .name = "LZMA",
     .header = LZMA_ZIP_HEADER_SIZE,
     .memory = zip_lzma_memory,
     .decoder =
         [](Input in, const DecodeOptions& o) {
             // The properties option is not used here, since the zip header at the start of the
             // input holds the LZMA properties.
             return lzma_zip(
                 std::move(in),
                 {.size = o.size, .end_marker = o.end_marker, .memory_limit = o.memory_limit});
         }},
    {.zip = 93,
     .name = "Zstd",
     .decoder = [](Input in,
                   const DecodeOptions& o) { return unzstd(std::move(in), o.memory_limit); }},
    {.zip = 95,
     .name = "XZ",
     .framed = true,
     .decoder = [](Input in,
                   const DecodeOptions& o) { return unxz(std::move(in), o.memory_limit); }},
    {.zip = 98,
     .name = "PPMd",
     .header = 2,
     .memory = zip_ppmd_memory,
     .decoder = [](Input in, const DecodeOptions& o) -> Result<StreamPtr> {
         // The size has to be tested before it is dereferenced below. The 7z PPMd row hands the
         // optional on as it is.
         if (!o.size) return fail(unsized("PPMd"));
         return ppmd8_zip(std::move(in), *o.size, o.memory_limit);
     }},
    {.id = ID_LZMA,
     .name = "LZMA",
     .memory = lzma_memory,
     .decoder =
         [](Input in, const DecodeOptions& o) {
             return lzma1(std::move(in), o.properties, o.size, o.end_marker, o.memory_limit);
         }},
    {.id = ID_LZMA2,
     .name = "LZMA2",
     .memory = lzma2_memory,
     .decoder = [](Input in, const DecodeOptions& o) -> Result<StreamPtr> {
         // Guards the access to the first property byte. That byte comes from the archive, so its
         // absence is reported as a data error.
         if (o.properties.empty()) return fail(Error::data("LZMA2 without its property byte"));
         return lzma2(std::move(in), o.properties[0], o.memory_limit);
     }},
    {.id = ID_PPMD,
     .name = "PPMd",
     .sevenz_name = "PPMD",
     .memory = lzma_memory,
     .decoder =
         [](Input in, const DecodeOptions& o) {
             return ppmd7_decoder(std::move(in), o.properties, o.size, o.memory_limit);
         }},
    {.id = ID_ZSTD,
     .name = "ZSTD",
     .decoder = [](Input in,
                   const DecodeOptions& o) { return unzstd(std::move(in), o.memory_limit); }},
    {.id = ID_DELTA,
     .name = "Delta",
     .decoder = [](Input in,
                   const DecodeOptions& o) { return delta_decoder(std::move(in), o.properties); }},
    {.id = ID_X86, .name = "BCJ", .decoder = branch<BranchFilter::X86>},
    {.id = ID_PPC, .name = "PPC", .decoder = branch<BranchFilter::PowerPc>},
    {.id = ID_IA64, .name = "IA64", .decoder = branch<BranchFilter::Ia64>},
    {.id = ID_ARM, .name = "ARM", .decoder = branch<BranchFilter::Arm>},
    {.id = ID_ARMT, .name = "ARMT", .decoder = branch<BranchFilter::ArmThumb>},
    {.id = ID_SPARC, .name = "SPARC", .decoder = branch<BranchFilter::Sparc>},
    {.id = ID_ARM64, .name = "ARM64", .decoder = branch<BranchFilter::Arm64>},
    {.id = ID_RISCV,
     .name = "RISCV",
     .decoder = [](Input in,
                   const DecodeOptions& o) { return riscv_decoder(std::move(in), o.properties); }},
    {.id = ID_BCJ2,
     .name = "BCJ2",
     .inputs = 4,
     .multi_decoder = [](std::span<Input> in, const DecodeOptions& o) -> Result<StreamPtr> {
         // The count must be checked before the four elements are indexed. On success the inputs
         // have been moved out of the caller's span.
         if (in.size() != 4) return fail(Error::data("BCJ2 takes four inputs"));
         return bcj2_decoder(
             {std::move(in[0]), std::move(in[1]), std::move(in[2]), std::move(in[3])}, o.size);
     }},
    {.id = ID_AES,
     .name = "7zAES",
     .cipher = true,
     .decoder =
         [](Input in, const DecodeOptions& o) {
             return sevenz_aes_decrypt(std::move(in), o.properties, o.password);
         }},
    {.name = "LZX", .wim = 1, .chunk = lzx_chunk},
    {.name = "XPRESS", .wim = 2, .chunk = xpress_chunk},
};

}  // namespace

std::span<const Method> methods() {
    // The table has static storage, so this span and the row pointers from the lookups stay valid
    // for the whole run.
    return TABLE;
}

// Number 14 gives the LZMA row that has a zip header, and an unlisted number gives null, which the
// caller has to test for.
const Method* zip_method(std::uint16_t number) {
    for (const Method& m : TABLE)
        if (m.zip == number) return &m;
    return nullptr;
}

// Ids are compared whole, length included: {0x03} finds Delta and not one of the longer ids
// starting with 0x03. Rows without an id are skipped, because an empty argument would otherwise
// match the first of them.
const Method* sevenz_method(std::span<const std::uint8_t> id) {
    for (const Method& m : TABLE)
        if (!m.id.empty() && std::ranges::equal(m.id, id)) return &m;
    return nullptr;
}

// The rows found here have chunk set and no decoder, so callers must go through chunk.
const Method* wim_method(std::uint8_t code) {
    for (const Method& m : TABLE)
        if (m.wim == code) return &m;
    return nullptr;
}

}  // namespace codecs
