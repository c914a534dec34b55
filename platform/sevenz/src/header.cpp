#include "sevenz/header.hpp"

#include <bit>

namespace sevenz {

namespace {

using namespace property;

// Coder flag bits: the id length, then what follows the id.
constexpr std::uint8_t ID_SIZE = 0x0F;
constexpr std::uint8_t COMPLEX = 0x10;     // stream counts follow
constexpr std::uint8_t ATTRIBUTES = 0x20;  // properties follow
constexpr std::uint8_t ALTERNATIVE = 0x80;

// Each step of the parse below consumes at least one byte, so the bytes a parse has consumed
// measure its work. `allowance` bounds them: a parse that would go further is given up (it
// answers none); `in.pos` tells how far it got.
struct HeaderParse {
    Bytes in;
    std::size_t allowance;
    bool alternative = false;  // a coder offered alternative methods
    bool spent = false;        // the allowance could not cover what the header announced

    bool over() const { return in.pos > allowance; }
    // Whether `items` of at least `each` bytes can still fit the allowance; a parse that cannot
    // finish within it is given up before it starts on them.
    bool fits(std::uint64_t items, std::uint64_t each) {
        if (!over() && (allowance - in.pos) / each >= items) return true;
        spent = true;
        return false;
    }

    // The coders of an encoded header (the bytes after its marker), or none when the bytes leave
    // the grammar or the allowance runs out.
    std::optional<std::vector<CoderView>> coders() {
        auto h = in.byte();
        if (!h) return std::nullopt;
        if (*h == PACK_INFO) {
            if (!in.number()) return std::nullopt;
            auto p = in.number();
            if (!p || *p > in.remaining()) return std::nullopt;
            auto b = in.byte();
            if (!b) return std::nullopt;
            if (*b == SIZE) {
                if (!fits(*p, 1)) return std::nullopt;
                for (std::uint64_t i = 0; i < *p; ++i)
                    if (over() || !in.number()) return std::nullopt;
                if (!(b = in.byte())) return std::nullopt;
            }
            if (*b == CRC) {
                if (!fits(*p / 8 + 1, 1) || !in.digests(*p) || !(b = in.byte()))
                    return std::nullopt;
            }
            if (*b != END || !(h = in.byte())) return std::nullopt;
        }
        if (*h != UNPACK_INFO) return std::nullopt;
        if (in.byte() != std::optional<std::uint8_t>(FOLDER)) return std::nullopt;
        auto folders = in.number();
        if (!folders || *folders > in.remaining()) return std::nullopt;
        if (in.byte() != std::optional<std::uint8_t>(0)) return std::nullopt;  // not external
        if (!fits(*folders, 2)) return std::nullopt;

        std::vector<CoderView> out;
        for (std::uint64_t f = 0; f < *folders; ++f) {
            auto count = in.number();
            if (!count || *count < 1 || *count > in.remaining()) return std::nullopt;
            if (!fits(*count, 1)) return std::nullopt;
            std::uint64_t ins = 0, outs = 0;
            for (std::uint64_t c = 0; c < *count; ++c) {
                if (over()) return std::nullopt;
                auto flag = in.byte();
                if (!flag) return std::nullopt;
                const std::size_t id_len = *flag & ID_SIZE;
                if (id_len > in.remaining()) return std::nullopt;
                CoderView v;
                v.id = in.data.subspan(in.pos, id_len);
                in.pos += id_len;
                std::uint64_t n_in = 1, n_out = 1;
                if (*flag & COMPLEX) {
                    auto a = in.number();
                    if (!a) return std::nullopt;
                    auto b = in.number();
                    if (!b) return std::nullopt;
                    n_in = *a;
                    n_out = *b;
                }
                if (__builtin_add_overflow(ins, n_in, &ins) ||
                    __builtin_add_overflow(outs, n_out, &outs))
                    return std::nullopt;
                if (*flag & ATTRIBUTES) {
                    auto size = in.number();
                    if (!size || *size > in.remaining()) return std::nullopt;
                    v.properties = in.data.subspan(in.pos, static_cast<std::size_t>(*size));
                    in.pos += static_cast<std::size_t>(*size);
                }
                if (*flag & ALTERNATIVE) {  // not followed
                    alternative = true;
                    return std::nullopt;
                }
                out.push_back(v);
            }
            if (outs < 1 || !fits(outs - 1, 2)) return std::nullopt;
            // Every bind pair and packed-stream index takes at least one byte, so these loops
            // end with the bytes however large the counts claim to be.
            for (std::uint64_t i = 0; i < outs - 1; ++i)
                if (over() || !in.number() || !in.number()) return std::nullopt;
            if (ins < outs - 1) return std::nullopt;
            const std::uint64_t packed = ins - (outs - 1);
            if (packed > 1 && !fits(packed, 1)) return std::nullopt;
            if (packed > 1)
                for (std::uint64_t i = 0; i < packed; ++i)
                    if (over() || !in.number()) return std::nullopt;
        }
        return out;
    }
};

}  // namespace

std::optional<std::uint8_t> Bytes::byte() {
    if (pos >= data.size()) return std::nullopt;
    return data[pos++];
}

bool Bytes::skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos += static_cast<std::size_t>(n);
    return true;
}

std::optional<std::uint64_t> Bytes::number() {
    const std::size_t start = pos;
    auto first = byte();
    if (!first) return std::nullopt;
    const int extra = std::countl_one(*first);
    if (static_cast<std::size_t>(extra) > remaining()) {
        pos = start;
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < extra; ++i) value |= static_cast<std::uint64_t>(data[pos++]) << (8 * i);
    if (extra < 8) {
        const std::uint64_t high = *first & ((0x80u >> extra) - 1);
        value |= high << (8 * extra);
    }
    return value;
}

bool Bytes::digests(std::uint64_t n) {
    auto all = byte();
    if (!all) return false;
    std::uint64_t count = 0;
    if (*all != 0) {
        count = n;
    } else {
        const std::uint64_t field = n / 8 + (n % 8 != 0);
        if (field > remaining()) return false;
        for (std::uint64_t i = 0; i < field; ++i) count += std::popcount(data[pos++]);
    }
    if (count > (1ull << 62) - 1) return false;
    return skip(count * 4);
}

CoderScan encoded_header_coders(std::span<const std::uint8_t> bytes, std::size_t allowance) {
    if (bytes.empty() || bytes[0] != ENCODED_HEADER)
        return {fail({ErrorKind::InvalidArchive, "not an encoded header"}), 0};
    HeaderParse parse{Bytes{bytes.subspan(1)}, allowance};
    auto coders = parse.coders();
    const std::size_t consumed = 1 + parse.in.pos;
    if (coders) return {std::move(*coders), consumed};
    if (parse.over() || parse.spent)
        return {fail({ErrorKind::OverBudget, "the encoded header needs more work than allowed"}),
                consumed};
    if (parse.alternative)
        return {fail({ErrorKind::UnsupportedArchive, "alternative coder methods"}), consumed};
    return {fail({ErrorKind::InvalidArchive, "the encoded header is malformed"}), consumed};
}

}  // namespace sevenz
