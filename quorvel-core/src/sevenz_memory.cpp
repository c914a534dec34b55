#include "quorvel/sevenz_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "codecs/table.hpp"
#include "os/os.hpp"
#include "quorvel/utf8.hpp"
#include "sevenz/header.hpp"

namespace quorvel::sevenz_memory {

namespace {

constexpr std::size_t TAIL_WORK = 8;      // bytes a tail scan may parse, per byte scanned
constexpr std::size_t SHORT_PARSE = 128;  // what each candidate gets once that is spent

// The first coder that needs more than the limit now, among coders that parsed.
Status refuse_first(const std::vector<sevenz::CoderView>& coders) {
    for (const sevenz::CoderView& c : coders)
        if (auto s = check_need(coder_need(c.id, c.properties)); !s) return s;
    return {};
}

// A candidate header (starting with its marker) within an allowance; `consumed` = bytes read.
// Bytes that do not parse pass: the 7z reader reports them.
Status check_within(std::span<const std::uint8_t> bytes, std::size_t allowance,
                    std::size_t& consumed) {
    auto found = sevenz::encoded_header_coders(bytes, allowance);
    consumed = found.consumed;
    if (!found.coders) return {};
    return refuse_first(*found.coders);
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
        if (tail[i] != sevenz::ENCODED_HEADER) continue;
        std::size_t consumed = 0;
        const Status s = check_within(std::span<const std::uint8_t>(tail).subspan(i),
                                      std::max(work, SHORT_PARSE), consumed);
        if (!s) return s;
        work -= std::min(work, consumed);
    }
    return {};
}

}  // namespace quorvel::sevenz_memory
