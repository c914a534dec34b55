// zlib: raw inflate, gzip members, raw deflate encoding.
#include <zlib.h>

#include <cstring>
#include <span>

#include "inflaters.hpp"
#include "pump.hpp"

namespace codecs {
namespace {

constexpr std::size_t IN_PIECE = 256 * 1024;

// Prefers zlib's own message and falls back to the numeric code when zlib has set none.
std::string zlib_text(const z_stream& z, int rc, const char* what) {
    std::string text = what;
    if (z.msg) {
        text += ": ";
        text += z.msg;
    } else {
        text += " (zlib error " + std::to_string(rc) + ")";
    }
    return text;
}

// The answer of zlib's inflateInit2 or deflateInit2.
Result<void> started(const z_stream& z, int rc, const char* what) {
    if (rc == Z_OK) return {};
    return fail(Error::make(rc == Z_MEM_ERROR ? ErrorKind::Memory : ErrorKind::Internal,
                            zlib_text(z, rc, what)));
}

// Inflates raw deflate data or gzip members on demand. init must succeed before the first read,
// and a read of 0 bytes into a non-empty buffer means the end.
class Inflater final : public Stream {
  public:
    Inflater(Input in, bool gzip, bool all_members)
        : feed_(std::move(in), IN_PIECE), gzip_(gzip), all_members_(all_members) {}
    ~Inflater() override {
        if (ready_) inflateEnd(&z_);
    }
    // zlib's internal state points back to z_, so the object must stay at its address, and a copy
    // would free that state twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    Result<void> init() {
        // Null allocator fields make zlib use its own allocation functions, and inflateInit2 also
        // looks at next_in.
        std::memset(&z_, 0, sizeof z_);
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer. Negative bits
        // mean bare deflate data without header or checksum.
        int rc = inflateInit2(&z_, gzip_ ? 16 + MAX_WBITS : -MAX_WBITS);
        if (auto r = started(z_, rc, "cannot start inflating"); !r) return r;
        ready_ = true;
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
        // Returning nullopt asks for another round, while a value or an error ends this read.
        return detail::pump(feed_, [&]() -> std::optional<Result<std::size_t>> {
            int rc = detail::step(feed_, z_, [&] { return ::inflate(&z_, Z_NO_FLUSH); });
            std::size_t produced = out.size() - z_.avail_out;
            if (rc == Z_STREAM_END) {
                bool more = false;
                // A gzip file may be several members in a row, so the end of one is the end of the
                // stream only when no input follows. Raw deflate stops at its first end.
                if (gzip_ && all_members_) {
                    auto m = feed_.more();
                    if (!m) return fail(std::move(m.error()));
                    more = *m;
                }
                if (!more) {
                    done_ = true;
                    return produced;
                }
                inflateReset(&z_);  // the next gzip member
                // An empty member yields nothing, and returning 0 would look like the end of the
                // stream, so the loop goes on instead.
                if (produced) return produced;
                return std::nullopt;
            }
            // Z_BUF_ERROR only says that no progress was possible with the present buffers, so it
            // is handled like Z_OK.
            if (rc == Z_OK || rc == Z_BUF_ERROR) {
                // The output is filled before it is handed on: a writer behind it then makes one
                // call per full buffer rather than one per input piece.
                if (z_.avail_out == 0) return produced;
                // The source is used up but zlib has not seen the end of its data, so the stream
                // is cut short. Bytes already produced are returned first, and the next read
                // reports the error.
                if (feed_.unread.empty() && feed_.ended()) {
                    if (produced) return produced;
                    return fail(Error::data("unexpected end of data"));
                }
                return std::nullopt;
            }
            // zlib keeps failing once it has failed: what came out before the fault goes first.
            if (produced) return produced;
            if (rc == Z_MEM_ERROR)
                return fail(Error::make(ErrorKind::Memory, "out of memory while inflating"));
            if (rc == Z_DATA_ERROR && z_.msg) return fail(detail::damaged(gzip_, z_.msg));
            // Reached by codes such as Z_NEED_DICT and by data errors that carry no message.
            return fail(Error::data(
                zlib_text(z_, rc, gzip_ ? "invalid gzip data" : "invalid deflate data")));
        });
    }

  private:
    detail::Feed feed_;
    bool gzip_;
    bool all_members_;
    z_stream z_{};
    // Set once inflateInit2 has succeeded, so that the destructor ends only a stream that was
    // started.
    bool ready_ = false;
    bool done_ = false;
};

// Compresses its input to raw deflate data, with the same init-before-read rule as Inflater.
class Deflater final : public Stream {
  public:
    explicit Deflater(Input in) : feed_(std::move(in), IN_PIECE) {}
    ~Deflater() override {
        if (ready_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Result<void> init(int level) {
        // -1 is let through because it is zlib's Z_DEFAULT_COMPRESSION.
        if (level < -1 || level > 9)
            return fail(Error::make(ErrorKind::Unsupported,
                                    "deflate level " + std::to_string(level) + " is not 0 to 9"));
        std::memset(&z_, 0, sizeof z_);
        int rc = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (auto r = started(z_, rc, "cannot start deflating"); !r) return r;
        ready_ = true;
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
        return detail::pump(feed_, [&]() -> std::optional<Result<std::size_t>> {
            // The flush mode is chosen at each call. Once the source has ended, Z_FINISH is
            // repeated until deflate has written its last block and answers Z_STREAM_END.
            int rc = detail::step(
                feed_, z_, [&] { return ::deflate(&z_, feed_.ended() ? Z_FINISH : Z_NO_FLUSH); });
            std::size_t produced = out.size() - z_.avail_out;
            if (rc == Z_STREAM_END) {
                done_ = true;
                return produced;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return fail(Error::make(ErrorKind::Internal, zlib_text(z_, rc, "deflate failed")));
            // Unlike Inflater, this hands on output as soon as there is some. deflate often takes
            // input without writing anything, and 0 would be read as the end, so those rounds
            // continue.
            if (produced) return produced;
            return std::nullopt;
        });
    }

  private:
    detail::Feed feed_;
    z_stream z_{};
    bool ready_ = false;
    bool done_ = false;
};

}  // namespace

Result<StreamPtr> detail::zlib_inflater(Input in, bool gzip, bool all_members) {
    auto s = std::make_unique<Inflater>(std::move(in), gzip, all_members);
    // Starting zlib can fail, so it happens outside the constructor, where the error can be
    // returned.
    if (auto r = s->init(); !r) return fail(std::move(r.error()));
    return s;
}

Result<StreamPtr> deflate(Input plain, int level) {
    auto s = std::make_unique<Deflater>(std::move(plain));
    if (auto r = s->init(level); !r) return fail(std::move(r.error()));
    return s;
}

}  // namespace codecs
