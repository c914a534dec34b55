// libzstd decompression, frame after frame.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/methods.hpp"
#include "io/endian.hpp"
#include "pump.hpp"

namespace codecs {
namespace {

// Decodes consecutive Zstandard frames as one stream. hint_ carries the frame state between reads:
// at 0 the next input byte begins a new frame, so that is when the window is checked and when the
// input may properly end.
class Unzstd final : public Stream {
  public:
    Unzstd(Input in, std::uint64_t limit)
        : feed_(std::move(in), ZSTD_DStreamInSize()), limit_(limit) {}
    // ZSTD_freeDCtx accepts null, so this also holds when init failed.
    ~Unzstd() override { ZSTD_freeDCtx(ctx_); }
    Unzstd(const Unzstd&) = delete;
    Unzstd& operator=(const Unzstd&) = delete;

    Result<void> init() {
        ctx_ = ZSTD_createDCtx();
        if (!ctx_) return fail(Error::make(ErrorKind::Memory, "cannot start zstd decoder"));
        if (limit_) {
            // The window is the decoder's memory; frames needing more are refused. The library
            // takes a power of two: the next one up, so that a window between it and the limit
            // passes, and the frame header's own check refuses what lies above the limit.
            int log = std::bit_width(limit_ - 1);
            // For a limit of 100 MiB the log is 27, so the library admits up to 128 MiB and
            // check_window turns down a 112 MiB window. The clamp keeps the value in the range the
            // library accepts, as it would reject the parameter otherwise.
            log = std::clamp(log, 10, static_cast<int>(sizeof(std::size_t) == 4 ? 30 : 31));
            ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, log);
        }
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        return detail::pump(feed_, [&]() -> std::optional<Result<std::size_t>> {
            // Input that ends between frames is a proper end, and so is input that is empty from
            // the start. Output from earlier rounds of this read is still returned.
            if (feed_.unread.empty() && feed_.ended() && hint_ == 0) {
                done_ = true;
                return ob.pos;
            }
            if (hint_ == 0 && limit_ && !feed_.unread.empty()) {
                if (auto r = check_window(); !r) return fail(std::move(r.error()));
            }
            ZSTD_inBuffer ib{feed_.unread.data(), feed_.unread.size(), 0};
            std::size_t before = ob.pos;
            std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
            // The decoder may stop before the end of the input, for instance when the output is
            // full, so only the bytes it consumed are dropped.
            feed_.unread = feed_.unread.subspan(ib.pos);
            if (ZSTD_isError(rc)) return fail(zstd_error(rc));
            // The library returns 0 when a frame is fully decoded and flushed, and otherwise a
            // suggested input size. Only the difference between zero and non-zero matters here.
            hint_ = rc;
            if (ob.pos == out.size()) return ob.pos;
            // The decoder can still hold output after the last input byte, so the end is accepted
            // only once a round adds nothing. A non-zero hint then means the frame was cut short.
            if (ob.pos == before && feed_.unread.empty() && feed_.ended()) {
                if (hint_ != 0) return fail(Error::data("unexpected end of data"));
                done_ = true;
                return ob.pos;
            }
            return std::nullopt;
        });
    }

  private:
    // At a frame start with its header buffered: refuse a window above the limit before
    // decoding, naming the window size.
    Result<void> check_window() {
        const std::uint8_t* p = feed_.unread.data();
        std::size_t n = feed_.unread.size();
        // Six bytes cover the magic number, the descriptor and the byte after it. Other frame
        // kinds and shorter input pass, leaving the bound set in init to apply.
        if (n < 6 || !(p[0] == 0x28 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD)) return {};
        unsigned fhd = p[4];
        std::uint64_t window = 0;
        if (fhd & 0x20) {
            // Single segment: the window is the content size.
            static constexpr std::size_t dict_sizes[4] = {0, 1, 2, 4};
            // The first entry is 1 and not 0 because a single-segment frame always states its
            // content size.
            static constexpr std::size_t fcs_sizes[4] = {1, 2, 4, 8};
            // Five bytes are the magic number and the descriptor. Such a frame has no window byte,
            // so the dictionary id comes next, then the content size.
            std::size_t at = 5 + dict_sizes[fhd & 3];
            std::size_t len = fcs_sizes[fhd >> 6];
            if (n < at + len) return {};
            window = io::le_bytes(p + at, len);
            // The two-byte form is stored less 256, so a stored 44 means 300.
            if (len == 2) window += 256;
        } else {
            unsigned wd = p[5];
            // The upper five bits are an exponent and the lower three add eighths: 0x52 gives 1
            // MiB plus two eighths, or 1310720 bytes. The largest shift is 41, which fits in 64
            // bits.
            std::uint64_t base = std::uint64_t{1} << (10 + (wd >> 3));
            window = base + base / 8 * (wd & 7);
        }
        if (window > limit_) return fail(Error::memory_limit(window, limit_));
        return {};
    }

    Error zstd_error(std::size_t rc) const {
        auto code = ZSTD_getErrorCode(rc);
        std::string text = std::string("invalid Zstandard data: ") + ZSTD_getErrorName(rc);
        switch (code) {
            case ZSTD_error_frameParameter_windowTooLarge: {
                Error e = Error::make(ErrorKind::MemoryLimit,
                                      "the Zstandard window needs more memory than the limit "
                                      "of " +
                                          std::to_string(limit_));
                // The library does not tell how large the window was, so this is merely the
                // smallest value above the limit.
                e.needed = limit_ + 1;
                return e;
            }
            case ZSTD_error_memory_allocation:
                return Error::make(ErrorKind::Memory, "out of memory in zstd decoder");
            case ZSTD_error_checksum_wrong:
                return Error::make(ErrorKind::Checksum, "Zstandard content checksum mismatch");
            case ZSTD_error_frameParameter_unsupported:
                return Error::make(ErrorKind::Unsupported, text);
            default:
                return Error::data(text);
        }
    }

    detail::Feed feed_;
    // 0 means no limit from the caller: init then leaves the library's default window bound in
    // place and read skips check_window.
    std::uint64_t limit_;
    ZSTD_DCtx* ctx_ = nullptr;
    std::size_t hint_ = 0;  // 0 at a frame boundary
    bool done_ = false;
};

}  // namespace

Result<StreamPtr> unzstd(Input in, std::uint64_t memory_limit) {
    auto s = std::make_unique<Unzstd>(std::move(in), memory_limit);
    if (auto r = s->init(); !r) return fail(std::move(r.error()));
    return s;
}

}  // namespace codecs
