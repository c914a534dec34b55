#include "quorvel/sfx.hpp"
#include "io/endian.hpp"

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
    if (n < e + 22 || std::memcmp(head.data() + e, "PE\0\0", 4) != 0) return std::nullopt;
    const std::uint64_t sections = le(head, e + 6, 2);
    if (sections == 0 || n < e + 88) return std::nullopt;
    const std::uint64_t optional_size = le(head, e + 20, 2);
    std::uint64_t end = le(head, e + 84, 4);  // SizeOfHeaders
    const std::uint64_t table = e + 24 + optional_size;
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t h = table + 40 * i;
        if (h + 24 > n) return std::nullopt;
        const std::uint64_t raw_size = le(head, h + 16, 4);
        if (raw_size != 0) end = std::max(end, le(head, h + 20, 4) + raw_size);
    }
    return end;
}

}  // namespace

io::Result<std::size_t> Shifted::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::uint64_t at = 0;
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
    if (auto r = inner->seek(offset); !r) return io::fail(r.error());
    return std::unique_ptr<ShiftedSink>(new ShiftedSink(std::move(inner), offset));
}

io::Result<void> ShiftedSink::write(std::span<const std::uint8_t> data) {
    return inner_->write(data);
}

io::Result<void> ShiftedSink::seek(std::uint64_t position) {
    std::uint64_t at = 0;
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

std::optional<std::uint64_t> payload_offset(io::Source& stream) {
    std::vector<std::uint8_t> head(4096);
    auto n = stream.read_full_at(0, head);
    if (!n || *n < 2) return std::nullopt;
    head.resize(*n);
    const auto end = image_end(head);
    if (!end) return std::nullopt;

    std::array<std::uint8_t, 16> block{};
    if (!read_exactly(stream, *end, block)) return std::nullopt;
    if (std::memcmp(block.data(), MARKER.data(), MARKER.size()) == 0) {
        const std::uint64_t at = *end + 16 + le(block, 12, 4);
        std::array<std::uint8_t, 6> sig{};
        if (read_exactly(stream, at, sig) && is_7z(sig)) return at;
        return std::nullopt;
    }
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
