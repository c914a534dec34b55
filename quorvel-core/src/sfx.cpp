/*
 * Builds self-extracting programs and finds the archive inside them. The layout is a PE image, a
 * 16-byte block that starts with a marker, then a 7z archive. Creation trims and patches a module,
 * writes it and the block, then hands the archive writer a sink whose position 0 lies just past
 * them. Finding goes the other way: the image's end is computed from its headers, and the block or
 * a 7z signature is looked for there. Both directions use the same end computation, so a change to
 * it moves where archives are written and where they are sought.
 */
#include "quorvel/sfx.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "io/endian.hpp"
#include "os/os.hpp"
#include "quorvel/sevenz_fmt.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel {

namespace {

constexpr std::array<std::uint8_t, 6> SEVENZ_SIGNATURE{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

bool read_exactly(io::Source& s, std::uint64_t offset, std::span<std::uint8_t> b) {
    auto n = s.read_full_at(offset, b);
    return n && *n == b.size();
}

// No bounds check here: callers must have made sure that at + width lies within b.
std::uint64_t le(std::span<const std::uint8_t> b, std::uint64_t at, int width) {
    return io::le_bytes(b.data() + at, static_cast<std::size_t>(width));
}

bool is_7z(std::span<const std::uint8_t> b) {
    return b.size() >= 6 && std::equal(SEVENZ_SIGNATURE.begin(), SEVENZ_SIGNATURE.end(), b.begin());
}

// The end of the PE image described by the headers in `head`, or nullopt when they do not fit.
std::optional<std::uint64_t> image_end(std::span<const std::uint8_t> head) {
    const std::uint64_t n = head.size();
    if (n < 64 || head[0] != 0x4D || head[1] != 0x5A) return std::nullopt;
    const std::uint64_t e = le(head, 0x3C, 4);
    // e is a 32-bit value held in 64 bits, so e + 22 cannot wrap, and the size test must come
    // before the memcmp that relies on it.
    if (n < e + 22 || std::memcmp(head.data() + e, "PE\0\0", 4) != 0) return std::nullopt;
    const std::uint64_t sections = le(head, e + 6, 2);
    if (sections == 0 || n < e + 88) return std::nullopt;
    const std::uint64_t optional_size = le(head, e + 20, 2);
    std::uint64_t end = le(head, e + 84, 4);  // SizeOfHeaders
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header: with e = 128 and optional_size = 240 it starts at 392.
    const std::uint64_t table = e + 24 + optional_size;
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t h = table + 40 * i;
        // Of each 40-byte section header only the first 24 bytes are needed, which hold the raw
        // size and the raw offset.
        if (h + 24 > n) return std::nullopt;
        const std::uint64_t raw_size = le(head, h + 16, 4);
        // Sections need not be in file order, so the furthest end wins: headers of 0x400 and a
        // section of 0x200 bytes at 0x400 give 0x600. The result may exceed n, as head can be just
        // the start of a file.
        if (raw_size != 0) end = std::max(end, le(head, h + 20, 4) + raw_size);
    }
    return end;
}

}  // namespace

io::Result<std::size_t> Shifted::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::uint64_t at = 0;
    // An offset past the 64-bit range reads as the end of the data, not as an error.
    if (__builtin_add_overflow(offset, offset_, &at)) return 0;
    return inner_->read_at(at, buf);
}

std::uint64_t Shifted::size() const {
    const std::uint64_t n = inner_->size();
    return n > offset_ ? n - offset_ : 0;
}

io::Result<std::size_t> Shifted::read(std::span<std::uint8_t> buf) {
    auto n = read_at(pos_, buf);
    if (n) pos_ += *n;
    return n;
}

io::Result<std::uint64_t> Shifted::seek(Whence from, std::int64_t offset) {
    auto to = volumes::seek_target(pos_, size(), from, offset);
    if (to) pos_ = *to;
    return to;
}

io::Result<std::unique_ptr<ShiftedSink>> ShiftedSink::open(std::unique_ptr<io::Sink> inner,
                                                           std::uint64_t offset) {
    // The inner sink is placed at the offset first, because write() passes data on without
    // positioning it.
    if (auto r = inner->seek(offset); !r) return io::fail(r.error());
    return std::unique_ptr<ShiftedSink>(new ShiftedSink(std::move(inner), offset));
}

io::Result<void> ShiftedSink::write(std::span<const std::uint8_t> data) {
    return inner_->write(data);
}

io::Result<void> ShiftedSink::seek(std::uint64_t position) {
    std::uint64_t at = 0;
    // Unlike a read, an unreachable position must fail here, or later writes would land in the
    // wrong place.
    if (__builtin_add_overflow(position, offset_, &at)) return io::fail_errno(EOVERFLOW);
    return inner_->seek(at);
}

std::uint64_t ShiftedSink::position() const {
    const std::uint64_t p = inner_->position();
    return p > offset_ ? p - offset_ : 0;
}

io::Result<void> ShiftedSink::finish() {
    return inner_->finish();
}

namespace sfx {

namespace {

// The bytes of a module that readers look at for its headers.
constexpr std::size_t HEAD = 4096;

Error not_a_program() {
    return Error::message("The self-extractor module is not a valid Windows program",
                          "自解压模块不是有效的 Windows 程序");
}

void clear(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t width) {
    // A range that does not fit entirely is left untouched.
    if (at + width <= bytes.size())
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), width, 0);
}

}  // namespace

Result<std::filesystem::path> find_stub() {
    auto self = os::self_path();
    if (self && self->has_parent_path()) {
        std::filesystem::path stub = self->parent_path() / STUB_NAME;
        struct stat st {};
        if (::stat(stub.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return stub;
    }
    return fail(Error::message(
        "The self-extractor module {} is missing; it belongs in the Quorvel program folder. "
        "Reinstall Quorvel.",
        "找不到自解压模块 {}, 它应该在 Quorvel 程序所在的文件夹里。请重新安装 Quorvel。",
        STUB_NAME));
}

Result<std::vector<std::uint8_t>> prepare_stub(std::span<const std::uint8_t> module) {
    const auto end = image_end(module);
    if (!end || *end > module.size()) return fail(not_a_program());
    // Readers find the archive again from the first 4 KiB alone: headers beyond them would make
    // a program whose archive nobody sees.
    if (image_end(module.first(std::min(module.size(), HEAD))) != end) return fail(not_a_program());
    if (module.size() >= *end + MARKER.size() &&
        std::memcmp(module.data() + *end, MARKER.data(), MARKER.size()) == 0)
        return fail(Error::message("The self-extractor module already carries an archive",
                                   "自解压模块里已经带有一个压缩包"));
    // Whatever follows the image, such as an appended signature, is dropped.
    std::vector<std::uint8_t> out(module.begin(),
                                  module.begin() + static_cast<std::ptrdiff_t>(*end));
    // The end comes from header values and can be smaller than the headers themselves, so the cut
    // copy is checked again before it is read.
    if (out.size() < 64) return fail(not_a_program());
    const std::uint64_t e = le(out, 0x3C, 4);
    if (e + 26 > out.size()) return fail(not_a_program());
    std::uint64_t directory = 0;
    // The data directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one;
    // with the 24 bytes before it, that gives 120 and 136. The certificate entry is the fifth of 8
    // bytes each, hence + 32 below.
    switch (le(out, e + 24, 2)) {
        case 0x10B:
            directory = e + 120;
            break;
        case 0x20B:
            directory = e + 136;
            break;
        default:
            return fail(not_a_program());
    }
    clear(out, directory + 32, 8);  // the certificate table: a signature no longer fits
    clear(out, e + 88, 4);          // the CheckSum
    return out;
}

Result<Counts> create(const std::filesystem::path& path, const std::vector<CreateInput>& inputs,
                      const std::optional<std::string>& password, Progress& progress) {
    auto stub = find_stub();
    if (!stub) return fail(stub.error());
    auto source = io::FileSource::open(*stub);
    if (!source) return fail(Error::io(source.error().text, source.error().code));
    std::vector<std::uint8_t> module(static_cast<std::size_t>((*source)->size()));
    if (auto r = (*source)->read_exact_at(0, module); !r)
        return fail(Error::io(r.error().text, r.error().code));
    auto prepared = prepare_stub(module);
    if (!prepared) return fail(prepared.error());

    // Opening truncates the target, so it waits until the module has been found and accepted; a
    // failure before this leaves an existing file as it was.
    auto file = io::FileSink::open(path, O_CREAT | O_TRUNC, 0666);
    if (!file) return fail(Error::io(file.error().text, file.error().code));
    // Ownership moves into the shifted sink below; this pointer stays usable while that sink lives
    // and is needed for the final close.
    io::FileSink* raw = file->get();
    std::array<std::uint8_t, 16> block{};
    std::memcpy(block.data(), MARKER.data(), MARKER.size());  // the count after it stays 0
    for (std::span<const std::uint8_t> part :
         {std::span<const std::uint8_t>(*prepared), std::span<const std::uint8_t>(block)})
        if (auto w = raw->write(part); !w) return fail(Error::io(w.error().text, w.error().code));
    auto shifted = ShiftedSink::open(std::move(*file), prepared->size() + block.size());
    if (!shifted) return fail(Error::io(shifted.error().text, shifted.error().code));
    auto counts = sevenz_fmt::create_into(**shifted, inputs, password, progress);
    if (!counts) return counts;
    // Closed explicitly so that an error reported at close fails the creation.
    if (auto c = raw->close(); !c) return fail(Error::io(c.error().text, c.error().code));
    return counts;
}

std::optional<std::uint64_t> payload_offset(io::Source& stream) {
    std::vector<std::uint8_t> head(HEAD);
    auto n = stream.read_full_at(0, head);
    if (!n || *n < 2) return std::nullopt;
    // Cut to what was read, so that the header checks measure a short file by its real length.
    head.resize(*n);
    const auto end = image_end(head);
    if (!end) return std::nullopt;

    std::array<std::uint8_t, 16> block{};
    if (!read_exactly(stream, *end, block)) return std::nullopt;
    if (std::memcmp(block.data(), MARKER.data(), MARKER.size()) == 0) {
        // The count at byte 12 is a gap between block and archive. create() leaves it 0, so an
        // image ending at 0x600 has its archive at 0x610.
        const std::uint64_t at = *end + 16 + le(block, 12, 4);
        std::array<std::uint8_t, 6> sig{};
        if (read_exactly(stream, at, sig) && is_7z(sig)) return at;
        return std::nullopt;
    }
    // Without a marker, an archive that directly follows the image is accepted too.
    if (is_7z(block)) return *end;
    return std::nullopt;
}

std::optional<std::uint64_t> payload_offset(const std::filesystem::path& path) {
    auto file = volumes::open(path);
    if (!file) return std::nullopt;
    return payload_offset(*file);
}

}  // namespace sfx

}  // namespace quorvel
