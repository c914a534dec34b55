// ISA-L's raw inflate (about twice zlib's speed here), with our own gzip framing around it so
// that member boundaries, checks and error texts are exactly those of the zlib decoder.
#if TOLMO_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "inflaters.hpp"
#include "pump.hpp"

namespace codecs::detail {
namespace {

constexpr std::size_t IN_PIECE = 256 * 1024;
// ISA-L loads up to 8 bytes past the end of a stream into its bit buffer; they are put back in
// front of its input pointer, which needs this much room before the first byte of a piece.
constexpr std::size_t HEADROOM = 16;

constexpr std::uint8_t GZIP_FHCRC = 2;
constexpr std::uint8_t GZIP_FEXTRA = 4;
constexpr std::uint8_t GZIP_FNAME = 8;
constexpr std::uint8_t GZIP_FCOMMENT = 16;
constexpr std::uint8_t GZIP_RESERVED = 0xE0;

Error truncated() {
    return Error::data("unexpected end of data");
}

class IsalInflater final : public Stream {
  public:
    IsalInflater(Input in, bool gzip, bool all_members)
        : feed_(std::move(in), IN_PIECE, HEADROOM),
          gzip_(gzip),
          all_members_(all_members),
          // Not zeroed: one is made per member, like the feed's buffer.
          st_(std::make_unique_for_overwrite<inflate_state>()) {
        start_member();
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return fail(*failed_);
        if (out.empty() || phase_ == Phase::Done) return 0;
        std::size_t produced = 0;
        for (;;) {
            if (phase_ == Phase::Header) {
                if (auto r = read_header(); !r) return stop(produced, std::move(r.error()));
                phase_ = Phase::Body;
            }
            auto r = inflate_some(out.subspan(produced));
            if (!r) return stop(produced, std::move(r.error()));
            produced += *r;
            if (phase_ == Phase::Body) return produced;  // the output is full
            if (phase_ == Phase::Trailer) {
                if (auto t = end_member(); !t) return stop(produced, std::move(t.error()));
            }
            if (phase_ == Phase::Done || produced == out.size()) return produced;
        }
    }

  private:
    enum class Phase { Header, Body, Trailer, Done };

    void start_member() {
        isal_inflate_init(st_.get());
        st_->crc_flag = ISAL_DEFLATE;
        st_->hist_bits = 0;  // the full 32 KiB window
        crc_ = Crc32{};
        size_ = 0;
        phase_ = gzip_ ? Phase::Header : Phase::Body;
    }

    // What came out before a fault goes first; the fault is answered by the next read.
    Result<std::size_t> stop(std::size_t produced, Error e) {
        failed_ = std::move(e);
        if (produced) return produced;
        return fail(*failed_);
    }

    // Decodes into `out` until it is full (Body) or the deflate stream ends (Trailer or Done).
    Result<std::size_t> inflate_some(std::span<std::uint8_t> out) {
        inflate_state& s = *st_;
        s.next_out = out.data();
        s.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
        std::size_t produced = 0;
        return pump(feed_, [&]() -> std::optional<Result<std::size_t>> {
            const std::uint32_t room = s.avail_out;
            const std::int32_t bits = s.read_in_length;
            const auto state = s.block_state;
            int rc = step(feed_, s, [&] { return isal_inflate(&s); });
            std::size_t now = room - s.avail_out;
            if (gzip_ && now) crc_.update(out.subspan(produced, now));
            produced += now;
            size_ += now;
            if (rc < 0) return fail(isal_error(rc));
            if (s.block_state == ISAL_BLOCK_FINISH) {
                if (gzip_) {
                    put_back_unused();
                    phase_ = Phase::Trailer;
                } else {
                    phase_ = Phase::Done;
                }
                return produced;
            }
            if (s.avail_out == 0) return produced;
            bool moved = now || s.read_in_length != bits || s.block_state != state;
            if (feed_.unread.empty() && feed_.ended() && !moved) return fail(truncated());
            return std::nullopt;
        });
    }

    Error isal_error(int rc) const {
        switch (rc) {
            case ISAL_INVALID_BLOCK:
                return damaged(gzip_, "invalid block type, stored block lengths or code lengths");
            case ISAL_INVALID_SYMBOL:
                return damaged(gzip_, "invalid literal/length or distance code");
            case ISAL_INVALID_LOOKBACK:
                return damaged(gzip_, "invalid distance too far back");
            default:
                return Error::make(ErrorKind::Internal,
                                   "inflate failed (isa-l error " + std::to_string(rc) + ")");
        }
    }

    // The whole bytes left in ISA-L's bit buffer follow the stream: they go back into the input,
    // into the headroom when they came from the piece before.
    void put_back_unused() {
        inflate_state& s = *st_;
        auto whole = static_cast<std::size_t>(s.read_in_length / 8);
        std::uint64_t bits = s.read_in >> (s.read_in_length % 8);
        std::span<std::uint8_t>& in = feed_.unread;
        in = {in.data() - whole, in.size() + whole};
        for (std::size_t i = 0; i < whole; ++i, bits >>= 8) in[i] = static_cast<std::uint8_t>(bits);
        s.read_in = 0;
        s.read_in_length = 0;
    }

    // The next byte of the gzip framing, or nothing at the end of the input.
    Result<std::optional<std::uint8_t>> byte() {
        auto more = feed_.more();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return std::nullopt;
        const std::uint8_t b = feed_.unread.front();
        feed_.unread = feed_.unread.subspan(1);
        return b;
    }

    Result<std::uint8_t> need_byte(Crc32* header = nullptr) {
        auto b = byte();
        if (!b) return fail(std::move(b.error()));
        if (!*b) return fail(truncated());
        if (header) header->update(std::span(&**b, 1));
        return **b;
    }

    Result<std::uint32_t> need_le(unsigned n, Crc32* header = nullptr) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            auto b = need_byte(header);
            if (!b) return fail(std::move(b.error()));
            v |= static_cast<std::uint32_t>(*b) << (8 * i);
        }
        return v;
    }

    Result<void> read_header() {
        Crc32 hcrc;
        // Checked in zlib's order and as soon as zlib has the bytes, so that a cut or damaged
        // header fails alike in both decoders.
        auto magic = need_le(2, &hcrc);
        if (!magic) return fail(std::move(magic.error()));
        if (*magic != 0x8B1F) return fail(damaged(true, "incorrect header check"));
        auto method = need_le(2, &hcrc);  // and the flags
        if (!method) return fail(std::move(method.error()));
        if ((*method & 0xFF) != 8) return fail(damaged(true, "unknown compression method"));
        auto flags = static_cast<std::uint8_t>(*method >> 8);
        if (flags & GZIP_RESERVED) return fail(damaged(true, "unknown header flags set"));
        if (auto r = need_le(4, &hcrc); !r) return fail(std::move(r.error()));  // time
        if (auto r = need_le(2, &hcrc); !r) return fail(std::move(r.error()));  // xfl, os
        if (flags & GZIP_FEXTRA) {
            auto len = need_le(2, &hcrc);
            if (!len) return fail(std::move(len.error()));
            for (std::uint32_t i = 0; i < *len; ++i)
                if (auto r = need_byte(&hcrc); !r) return fail(std::move(r.error()));
        }
        for (std::uint8_t field : {GZIP_FNAME, GZIP_FCOMMENT}) {
            if (!(flags & field)) continue;
            for (;;) {
                auto b = need_byte(&hcrc);
                if (!b) return fail(std::move(b.error()));
                if (*b == 0) break;
            }
        }
        if (flags & GZIP_FHCRC) {
            std::uint32_t want = hcrc.value() & 0xFFFF;
            auto got = need_le(2);
            if (!got) return fail(std::move(got.error()));
            if (*got != want) return fail(damaged(true, "header crc mismatch"));
        }
        return {};
    }

    // The trailer of a gzip member, then the next member or the end.
    Result<void> end_member() {
        auto crc = need_le(4);
        if (!crc) return fail(std::move(crc.error()));
        if (*crc != crc_.value()) return fail(damaged(true, "incorrect data check"));
        auto size = need_le(4);
        if (!size) return fail(std::move(size.error()));
        if (*size != static_cast<std::uint32_t>(size_))
            return fail(damaged(true, "incorrect length check"));
        phase_ = Phase::Done;
        if (!all_members_) return {};
        auto more = feed_.more();
        if (!more) return fail(std::move(more.error()));
        if (*more) start_member();
        return {};
    }

    Feed feed_;
    bool gzip_;
    bool all_members_;
    std::unique_ptr<inflate_state> st_;
    Phase phase_ = Phase::Body;
    Crc32 crc_;
    std::uint64_t size_ = 0;
    std::optional<Error> failed_;
};

}  // namespace

Result<StreamPtr> isal_inflater(Input in, bool gzip, bool all_members) {
    return std::make_unique<IsalInflater>(std::move(in), gzip, all_members);
}

}  // namespace codecs::detail
#endif
