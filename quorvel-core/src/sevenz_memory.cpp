#include "quorvel/sevenz_memory.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

#include "codecs/table.hpp"
#include "os/os.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel::sevenz_memory {

namespace {

constexpr std::size_t TAIL_WORK = 8;      // bytes a tail scan may parse, per byte scanned
constexpr std::size_t SHORT_PARSE = 128;  // what each candidate gets once that is spent

struct CoderView {
    std::span<const std::uint8_t> id, properties;
};

// Each step of the parse below consumes at least one byte, so the bytes a parse has consumed
// measure its work. `allowance` bounds them: a parse that would go further is given up (it
// answers none); `in.pos` tells how far it got.
struct HeaderParse {
    Bytes in;
    std::size_t allowance;

    bool over() const { return in.pos > allowance; }
    // Whether `items` of at least `each` bytes can still fit the allowance; a parse that cannot
    // finish within it is given up before it starts on them.
    bool fits(std::uint64_t items, std::uint64_t each) const {
        return !over() && (allowance - in.pos) / each >= items;
    }

    // The coders of an encoded header (the bytes after its marker), or none when the bytes leave
    // the grammar or the allowance runs out.
    std::optional<std::vector<CoderView>> coders() {
        auto h = in.byte();
        if (!h) return std::nullopt;
        if (*h == 0x06) {  // pack information
            if (!in.number()) return std::nullopt;
            auto p = in.number();
            if (!p || *p > in.remaining()) return std::nullopt;
            auto b = in.byte();
            if (!b) return std::nullopt;
            if (*b == 0x09) {
                if (!fits(*p, 1)) return std::nullopt;
                for (std::uint64_t i = 0; i < *p; ++i)
                    if (over() || !in.number()) return std::nullopt;
                if (!(b = in.byte())) return std::nullopt;
            }
            if (*b == 0x0A) {
                if (!fits(*p / 8 + 1, 1) || !in.digests(*p) || !(b = in.byte()))
                    return std::nullopt;
            }
            if (*b != 0x00 || !(h = in.byte())) return std::nullopt;
        }
        if (*h != 0x07) return std::nullopt;  // unpack information
        if (in.byte() != std::optional<std::uint8_t>(0x0B)) return std::nullopt;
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
                const std::size_t id_len = *flag & 0x0F;
                if (id_len > in.remaining()) return std::nullopt;
                CoderView v;
                v.id = in.data.subspan(in.pos, id_len);
                in.pos += id_len;
                std::uint64_t n_in = 1, n_out = 1;
                if (*flag & 0x10) {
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
                if (*flag & 0x20) {
                    auto size = in.number();
                    if (!size || *size > in.remaining()) return std::nullopt;
                    v.properties = in.data.subspan(in.pos, static_cast<std::size_t>(*size));
                    in.pos += static_cast<std::size_t>(*size);
                }
                if (*flag & 0x80) return std::nullopt;  // alternative methods: not followed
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

// The first coder that needs more than the limit now, among coders that parsed.
Status refuse_first(const std::vector<CoderView>& coders) {
    for (const CoderView& c : coders)
        if (auto s = check_need(coder_need(c.id, c.properties)); !s) return s;
    return {};
}

// A candidate header (starting with its marker) within an allowance; `consumed` = bytes read.
Status check_within(std::span<const std::uint8_t> bytes, std::size_t allowance,
                    std::size_t& consumed) {
    consumed = 0;
    if (bytes.empty() || bytes[0] != 0x17) return {};
    HeaderParse parse{Bytes{bytes.subspan(1)}, allowance};
    auto coders = parse.coders();
    consumed = 1 + parse.in.pos;
    if (!coders) return {};
    return refuse_first(*coders);
}

}  // namespace

std::uint64_t machine_limit(std::optional<std::uint64_t> physical) {
    if (!physical || *physical == 0) return MACHINE_CAP;
    return std::min(*physical / 4 * 3, MACHINE_CAP);
}

std::optional<std::uint64_t> parse_variable(std::string_view raw) {
    if (!utf8::valid(raw)) return std::nullopt;
    std::string_view t = utf8::trim(raw);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return std::nullopt;
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<std::uint64_t>(ch - '0'), &v))
            return std::nullopt;
    }
    return v;
}

std::uint64_t decoder_memory_limit() {
    const std::uint64_t machine = machine_limit(os::physical_memory());
    const char* raw = std::getenv(std::string(VARIABLE).c_str());
    if (!raw) return machine;
    const auto wanted = parse_variable(raw);
    return wanted && *wanted < machine ? *wanted : machine;
}

std::uint64_t stream_memory_limit() {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(decoder_memory_limit(), STREAM_EXTRA, &r))
        return std::numeric_limits<std::uint64_t>::max();
    return r;
}

std::uint32_t coder_need(std::span<const std::uint8_t> id, std::span<const std::uint8_t> props) {
    const codecs::Method* method = codecs::sevenz_method(id);
    if (!method || !method->memory) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(method->memory(props), std::numeric_limits<std::uint32_t>::max()));
}

Status check_need(std::uint64_t need) {
    const std::uint64_t limit = decoder_memory_limit();
    if (limit < need) return fail(Error::DecoderMemory{need, limit});
    return {};
}

Status check_blocks(std::span<const Block> blocks) {
    for (const Block& b : blocks)
        for (const Coder& c : b.coders)
            if (auto s = check_need(coder_need(c.id, c.properties)); !s) return s;
    return {};
}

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

Status check_next_header(std::span<const std::uint8_t> bytes) {
    std::size_t consumed = 0;
    return check_within(bytes, std::numeric_limits<std::size_t>::max(), consumed);
}

Status scan_tail(io::Source& source, std::uint64_t length) {
    std::uint64_t start = length > TAIL ? length - TAIL : 0;
    start = std::max<std::uint64_t>(start, 32);  // the signature header is never a candidate
    if (start >= length) return {};
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(length - start));
    if (!source.read_exact_at(start, tail)) return {};
    // Parsing from every candidate to the end is quadratic: a crafted tail whose markers each
    // start a long parse would take minutes. The scan as a whole may read TAIL_WORK times its
    // bytes; once that is spent, each further candidate is followed for SHORT_PARSE bytes, far
    // more than an encoded header that any writer produces needs.
    std::size_t work = tail.size() * TAIL_WORK;
    for (std::size_t i = tail.size(); i-- > 0;) {
        if (tail[i] != 0x17) continue;
        std::size_t consumed = 0;
        const Status s = check_within(std::span<const std::uint8_t>(tail).subspan(i),
                                      std::max(work, SHORT_PARSE), consumed);
        if (!s) return s;
        work -= std::min(work, consumed);
    }
    return {};
}

}  // namespace quorvel::sevenz_memory
