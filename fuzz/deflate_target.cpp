#include "deflate_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/methods.hpp"

namespace fuzz {

namespace {

// The most a decoder's last 64 bits of input can still make: one 258-byte match a bit.
constexpr std::uint64_t LAST_BITS_OUTPUT = 64 * 258;

// Hands on the input `piece` bytes at a time, so that members, blocks and codes straddle reads.
class Pieces final : public codecs::Stream {
  public:
    Pieces(std::span<const std::uint8_t> data, std::size_t piece) : data_(data), piece_(piece) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = std::min({out.size(), data_.size() - pos_, piece_});
        if (n) std::memcpy(out.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

struct Decoded {
    std::vector<std::uint8_t> out;  // up to `cap` bytes
    bool ok = false;                // the end of the data, or the cap, was reached cleanly
    bool capped = false;            // ok at the cap, before the end of the data
    std::string error;
};

Decoded decode(std::span<const std::uint8_t> input, bool gzip, codecs::InflateEngine engine,
               std::size_t piece, std::uint64_t cap = OUTPUT_CAP) {
    Decoded d;
    codecs::StreamPtr up = std::make_unique<Pieces>(input, piece);
    auto s =
        gzip ? codecs::gunzip(std::move(up), true, engine) : codecs::inflate(std::move(up), engine);
    if (!s) {
        d.error = s.error().text;
        return d;
    }
    std::vector<std::uint8_t> buf(std::max<std::size_t>(piece, 4093));
    while (d.out.size() < cap) {
        auto n = (*s)->read(buf);
        if (!n) {
            d.error = n.error().text;
            return d;
        }
        if (*n == 0) break;
        d.out.insert(d.out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    d.capped = d.out.size() >= cap;
    if (d.capped) d.out.resize(cap);
    d.ok = true;
    return d;
}

}  // namespace

Outcome check_deflate(std::span<const std::uint8_t> input) {
    constexpr std::size_t PIECES[] = {1, 7, 300, 4096, 65536, 1 << 20};
    std::size_t piece = PIECES[input.size() % std::size(PIECES)];
    // ISA-L shifts its window on every call: byte-sized pieces of a large input take too long.
    if (piece < 300 && input.size() > 16384) piece = 4096;
    bool gzip = input.size() >= 2 && input[0] == 0x1f && input[1] == 0x8b;

    std::vector<std::pair<codecs::InflateEngine, Decoded>> results;
    for (codecs::InflateEngine e : codecs::inflate_engines())
        results.emplace_back(e, decode(input, gzip, e, piece));
    const Decoded* zlib = nullptr;
    for (const auto& [e, d] : results)
        if (e == codecs::InflateEngine::Zlib) zlib = &d;
    if (zlib && zlib->ok) {
        for (const auto& [e, d] : results) {
            if (d.ok && d.out == zlib->out) continue;
            // A stream cut just past the cap: ISA-L holds back the codes in its last bits, which
            // zlib still decodes, and fails first. Then zlib, let past the cap, must fail alike
            // on the same input, after the same bytes and what those last bits hold.
            if (!d.ok && zlib->capped) {
                const Decoded whole = decode(input, gzip, codecs::InflateEngine::Zlib, piece,
                                             d.out.size() + LAST_BITS_OUTPUT);
                if (!whole.ok && whole.error == d.error && whole.out.size() >= d.out.size() &&
                    std::equal(d.out.begin(), d.out.end(), whole.out.begin()))
                    continue;
            }
            std::abort();  // the decoders disagree
        }
    }

    const Decoded& first = results.front().second;
    Outcome outcome;
    outcome.listed = true;
    outcome.entries = 1;
    outcome.done = first.ok;
    outcome.files = first.ok ? 1 : 0;
    outcome.error = first.error;
    return outcome;
}

}  // namespace fuzz
