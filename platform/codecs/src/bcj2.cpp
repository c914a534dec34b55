// BCJ2: x86 code split by the encoder into four streams (the code with its call and jump
// targets cut out, the call targets, the jump targets, and a range-coded choice per candidate
// opcode saying whether its target was cut out). Our own decoder.
#include <array>

#include "codecs/methods.hpp"

namespace codecs {

namespace {

// Rebuilds x86 code by copying the main stream and, after each byte that may open a call or jump,
// decoding one adaptive bit. A 1 bit takes four bytes from the call or jump stream, turns that
// absolute target into a relative one and queues it in `pending_`, which the loop empties before
// it touches the main stream again. All progress lives in members, so a `read()` may stop at any
// output byte, even inside a target.
constexpr std::uint32_t TOP = 1u << 24;
constexpr int MODEL_BITS = 11;
constexpr int MOVE_BITS = 5;

class Bcj2 final : public Stream {
  public:
    Bcj2(std::array<Input, 4> in, std::optional<std::uint64_t> size)
        : main_(std::move(in[0]), 256 * 1024),
          call_(std::move(in[1])),
          jump_(std::move(in[2])),
          range_(std::move(in[3])),
          left_(size.value_or(UINT64_MAX)) {
        probs_.fill(1u << (MODEL_BITS - 1));
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!started_) {
            started_ = true;
            // `code_` holds 32 bits, so the first of the five bytes is shifted out and the last
            // four remain.
            for (int i = 0; i < 5; ++i) {
                const int b = range_.get();
                if (b < 0) return fail(upstream(range_));
                code_ = (code_ << 8) | static_cast<std::uint32_t>(b);
            }
        }
        std::size_t n = 0;
        while (n < out.size() && left_ > 0) {
            if (pending_at_ < pending_len_) {
                out[n++] = pending_[pending_at_++];
                --left_;
                ++pos_;
                continue;
            }
            const int c = main_.get();
            if (c < 0) {
                if (main_.error()) return fail(*main_.error());
                break;
            }
            const auto b = static_cast<std::uint8_t>(c);
            out[n++] = b;
            --left_;
            ++pos_;
            const bool jump = (b & 0xFE) == 0xE8 || (prev_ == 0x0F && (b & 0xF0) == 0x80);
            if (!jump) {
                prev_ = b;
                continue;
            }
            // A call picks its probability by the byte before it (0 to 255); E9 has slot 256 and
            // the conditional jumps share 257.
            std::uint16_t& prob = probs_[b == 0xE8 ? prev_ : b == 0xE9 ? 256 : 257];
            auto bit = decode(prob);
            if (!bit) return fail(std::move(bit.error()));
            if (!*bit) {
                prev_ = b;
                continue;
            }
            ByteInput& from = b == 0xE8 ? call_ : jump_;
            std::uint32_t target = 0;
            for (int i = 0; i < 4; ++i) {
                const int t = from.get();
                if (t < 0) return fail(upstream(from));
                target = (target << 8) | static_cast<std::uint32_t>(t);
            }
            // Targets are relative to the end of the four bytes, modulo 2^32. With `pos_` 0x100
            // after the opcode, target 0x1234 gives 0x1130, put out as 30 11 00 00.
            const std::uint32_t dest = target - static_cast<std::uint32_t>(pos_ + 4);
            for (int i = 0; i < 4; ++i) pending_[i] = static_cast<std::uint8_t>(dest >> (8 * i));
            pending_at_ = 0;
            pending_len_ = 4;
            // Queued bytes skip the opcode test, so the last of them is recorded here as the byte
            // before the next main byte.
            prev_ = static_cast<std::uint8_t>(dest >> 24);
        }
        return n;
    }

  private:
    static Error upstream(const ByteInput& in) {
        if (in.error()) return *in.error();
        return Error::data("BCJ2 data end early");
    }

    Result<bool> decode(std::uint16_t& prob) {
        const std::uint32_t bound = (range_bits_ >> MODEL_BITS) * prob;
        bool bit;
        if (code_ < bound) {
            range_bits_ = bound;
            // A 0 raises the probability by 1/32 of its distance to 2048, a 1 lowers it by 1/32:
            // 1024 becomes 1056 or 992. The shifts stop it at 2017 and 31, so neither part of the
            // range is ever empty.
            prob = static_cast<std::uint16_t>(prob + (((1u << MODEL_BITS) - prob) >> MOVE_BITS));
            bit = false;
        } else {
            range_bits_ -= bound;
            code_ -= bound;
            prob = static_cast<std::uint16_t>(prob - (prob >> MOVE_BITS));
            bit = true;
        }
        // One byte is enough: a range of at least 2^24 leaves either part above 2^16.
        if (range_bits_ < TOP) {
            const int b = range_.get();
            if (b < 0) return fail(upstream(range_));
            range_bits_ <<= 8;
            code_ = (code_ << 8) | static_cast<std::uint32_t>(b);
        }
        return bit;
    }

    ByteInput main_, call_, jump_, range_;
    std::uint64_t left_;
    std::uint64_t pos_ = 0;  // bytes put out so far
    std::array<std::uint16_t, 258> probs_{};
    std::uint32_t code_ = 0, range_bits_ = 0xFFFFFFFF;
    std::uint8_t prev_ = 0;
    std::array<std::uint8_t, 4> pending_{};
    std::size_t pending_at_ = 0, pending_len_ = 0;
    bool started_ = false;
};

}  // namespace

Result<StreamPtr> bcj2_decoder(std::array<Input, 4> inputs, std::optional<std::uint64_t> size) {
    return std::make_unique<Bcj2>(std::move(inputs), size);
}

}  // namespace codecs
