// libbz2 decompression, stream after stream.
#include <bzlib.h>

#include <cstring>

#include "codecs/methods.hpp"
#include "pump.hpp"

namespace codecs {
namespace {

// Runs one `bz_stream` over input from `feed_`, and sets it up anew for each stream that follows
// another. `start()` has to succeed before the first `read()`; after that `read()` itself calls
// `end()` and `start()` at a stream boundary. Once `done_` is set, further reads answer 0 without
// touching the input.
class Bunzip2 final : public Stream {
  public:
    Bunzip2(Input in, bool all_streams) : feed_(std::move(in), 64 * 1024), all_(all_streams) {}
    ~Bunzip2() override { end(); }
    Bunzip2(const Bunzip2&) = delete;
    Bunzip2& operator=(const Bunzip2&) = delete;

    Result<void> start() {
        // A following stream continues with the output buffer of the one that ended.
        bz_stream keep = bz_;
        // Clearing also leaves the allocator pointers null, which makes libbz2 use malloc and
        // free.
        std::memset(&bz_, 0, sizeof bz_);
        int rc = BZ2_bzDecompressInit(&bz_, 0, 0);
        if (rc != BZ_OK) {
            return fail(Error::make(rc == BZ_MEM_ERROR ? ErrorKind::Memory : ErrorKind::Internal,
                                    "cannot start bzip2 decompression"));
        }
        ready_ = true;
        // `read()` derives its count from `avail_out`: left at 0 after a restart, a 4096-byte
        // buffer still empty would count as 4096 bytes produced.
        bz_.next_out = keep.next_out;
        bz_.avail_out = keep.avail_out;
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || done_) return 0;
        bz_.next_out = reinterpret_cast<char*>(out.data());
        bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT32_MAX));
        return detail::pump(feed_, [&]() -> std::optional<Result<std::size_t>> {
            int rc = detail::step(feed_, bz_, [&] { return BZ2_bzDecompress(&bz_); });
            std::size_t produced = out.size() - bz_.avail_out;
            if (rc == BZ_STREAM_END) {
                streams_++;
                end();
                // Stops before asking `feed_` for more, so that bytes after the first stream stay
                // unread.
                if (!all_) {
                    done_ = true;
                    return produced;
                }
                auto more = feed_.more();
                if (!more) return fail(std::move(more.error()));
                if (!*more) {
                    done_ = true;
                    return produced;
                }
                if (auto r = start(); !r) return fail(std::move(r.error()));
                if (produced) return produced;
                return std::nullopt;
            }
            if (rc == BZ_OK) {
                // Output goes out first; a truncated stream is reported by a later call that
                // produces nothing.
                if (produced) return produced;
                if (feed_.unread.empty() && feed_.ended())
                    return fail(Error::data("unexpected end of data"));
                return std::nullopt;
            }
            // Like the bzip2 tool, bytes after a complete stream that do not start another
            // are ignored.
            if (rc == BZ_DATA_ERROR_MAGIC && streams_ > 0 && produced == 0) {
                done_ = true;
                return std::size_t{0};
            }
            if (rc == BZ_MEM_ERROR)
                return fail(Error::make(ErrorKind::Memory, "out of memory in bzip2 decoder"));
            if (rc == BZ_DATA_ERROR) return fail(Error::data("invalid bzip2 data"));
            if (rc == BZ_DATA_ERROR_MAGIC) return fail(Error::data("not bzip2 data"));
            return fail(
                Error::make(ErrorKind::Internal, "bzip2 decoder error " + std::to_string(rc)));
        });
    }

  private:
    void end() {
        // `ready_` keeps the destructor from releasing a stream that already ended or one whose
        // setup failed.
        if (ready_) BZ2_bzDecompressEnd(&bz_);
        ready_ = false;
    }

    detail::Feed feed_;
    bz_stream bz_{};
    bool ready_ = false;
    bool all_;
    bool done_ = false;
    int streams_ = 0;
};

}  // namespace

Result<StreamPtr> bunzip2(Input in, bool all_streams) {
    auto s = std::make_unique<Bunzip2>(std::move(in), all_streams);
    // Setup failures such as lack of memory surface here; the data are first looked at in
    // `read()`, so a wrong signature shows only there.
    if (auto r = s->start(); !r) return fail(std::move(r.error()));
    return s;
}

}  // namespace codecs
