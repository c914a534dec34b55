/*
 * Compresses a byte stream into another sink as gzip, bzip2, xz or zstd, or passes it through
 * unchanged for a plain tar. make chooses and starts the encoder; write_some runs one encoder step
 * at a time into buf_, and flush and finish share end, which repeats steps until the encoder has
 * nothing left. The output of a step waits in buf_ until the next drain, so finish must be called
 * to complete the stream: destroying the sink writes nothing.
 */
#include "quorvel/compress.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace quorvel::compress {

namespace {

constexpr std::size_t BUFFER = 32 * 1024;

enum class Mode { Run, Flush, Finish };

// What one library call did. The loops in write and end judge progress by these counts, not by the
// libraries' return codes.
struct Step {
    std::size_t consumed = 0, produced = 0;
    bool done = false;  // Flush or Finish: nothing more to give out
};

// zlib and bzip2 count in unsigned int. A longer span is cut, the step reports the smaller amount
// consumed, and the caller comes back with the rest.
unsigned clamp_uint(std::size_t n) {
    return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
}

io::Error internal(const char* library, int code) {
    return io::Error::message(std::string(library) + " encoder failed (code " +
                              std::to_string(code) + ")");
}

}  // namespace

// The encoder state of one compressing variant: exactly one library's stream is in use.
struct Sink::Encoder {
    enum class Kind { GZip, BZip2, Xz, Zstandard } kind;
    z_stream z{};
    bz_stream bz{};
    lzma_stream lz = LZMA_STREAM_INIT;
    ZSTD_CCtx* zstd = nullptr;
    // Tells the destructor that a library stream exists and must be released.
    bool ready = false;
    // gzip: the header waits for the first output; the trailer needs the CRC and length.
    std::uint8_t gzip_header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
    bool header_pending = true;
    // Both cover the uncompressed input. The length wraps at 2^32, which is what the gzip trailer
    // asks for.
    std::uint32_t crc = 0, length = 0;

    explicit Encoder(Kind k) : kind(k) {}
    ~Encoder() {
        if (!ready) return;
        switch (kind) {
            case Kind::GZip:
                deflateEnd(&z);
                break;
            case Kind::BZip2:
                BZ2_bzCompressEnd(&bz);
                break;
            case Kind::Xz:
                lzma_end(&lz);
                break;
            case Kind::Zstandard:
                ZSTD_freeCCtx(zstd);
                break;
        }
    }
    // A copy would release the same library state twice.
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    io::Result<void> start(int level) {
        switch (kind) {
            case Kind::GZip: {
                const int deflate_level = level == 1 ? 2 : level;
                // The header byte for the effort: 2 for level 9, 4 for level 0, and 0 for 1 to 8,
                // since level 1 has already become 2.
                gzip_header[8] = deflate_level >= 9 ? 2 : deflate_level <= 1 ? 4 : 0;
                // The negative window size asks for raw deflate without zlib's own wrapper,
                // because Sink writes the gzip header and trailer itself.
                if (deflateInit2(&z, deflate_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                    return io::fail(io::Error{ENOMEM, "cannot start the deflate encoder"});
                break;
            }
            case Kind::BZip2: {
                // The smallest block serves the "store" level, which bzip2 does not have.
                const int rc = BZ2_bzCompressInit(&bz, std::max(level, 1), 0, 30);
                if (rc != BZ_OK) return io::fail(internal("bzip2", rc));
                break;
            }
            case Kind::Xz: {
                const lzma_ret rc =
                    lzma_easy_encoder(&lz, static_cast<std::uint32_t>(level), LZMA_CHECK_CRC64);
                if (rc != LZMA_OK) return io::fail(internal("xz", rc));
                break;
            }
            case Kind::Zstandard: {
                zstd = ZSTD_createCCtx();
                if (!zstd) return io::fail(io::Error{ENOMEM, "cannot start the zstd encoder"});
                // Set before the parameters, unlike in the other cases: the context already
                // exists, and the destructor must free it if a call below fails.
                ready = true;
                // zstd takes level 0 as its default level, not as storing without compression.
                std::size_t rc = ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, level);
                // libzstd writes no check by default: a damaged frame would then decode to
                // wrong data that nothing notices (the zstd tool writes one too).
                if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(zstd, ZSTD_c_checksumFlag, 1);
                if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(zstd, nullptr, 0);
                if (ZSTD_isError(rc)) return io::fail(io::Error::message(ZSTD_getErrorName(rc)));
                break;
            }
        }
        ready = true;
        return {};
    }

    // Makes one library call and reports what it took and gave. For Flush and Finish the input
    // must be empty, as the zstd calls for these modes take none. Each library signals the end of
    // a flush differently, so done is worked out per case.
    io::Result<Step> step(Mode mode, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out) {
        Step s;
        switch (kind) {
            case Kind::GZip: {
                z.next_in = const_cast<Bytef*>(in.data());
                z.avail_in = clamp_uint(in.size());
                z.next_out = out.data();
                z.avail_out = clamp_uint(out.size());
                const int flush = mode == Mode::Run     ? Z_NO_FLUSH
                                  : mode == Mode::Flush ? Z_SYNC_FLUSH
                                                        : Z_FINISH;
                const int rc = ::deflate(&z, flush);
                // Z_BUF_ERROR only means that this call could do nothing; the loops that call step
                // decide whether that is a failure.
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                    return io::fail(io::Error{EINVAL, "corrupt deflate stream"});
                s.consumed = in.size() > UINT_MAX ? UINT_MAX - z.avail_in : in.size() - z.avail_in;
                s.produced = out.size() - z.avail_out;
                // A flush is complete once deflate leaves room in the buffer. A full buffer may
                // hide more output, so it asks for another round.
                s.done = mode == Mode::Finish ? rc == Z_STREAM_END : z.avail_out != 0;
                // zlib's crc32 answers its initial value for a null buffer: skip empty steps.
                if (s.consumed)
                    crc = static_cast<std::uint32_t>(
                        ::crc32(crc, in.data(), static_cast<uInt>(s.consumed)));
                length += static_cast<std::uint32_t>(s.consumed);
                break;
            }
            case Kind::BZip2: {
                bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
                bz.avail_in = clamp_uint(in.size());
                bz.next_out = reinterpret_cast<char*>(out.data());
                bz.avail_out = clamp_uint(out.size());
                const int action = mode == Mode::Run     ? BZ_RUN
                                   : mode == Mode::Flush ? BZ_FLUSH
                                                         : BZ_FINISH;
                const int rc = BZ2_bzCompress(&bz, action);
                if (rc != BZ_RUN_OK && rc != BZ_FLUSH_OK && rc != BZ_FINISH_OK &&
                    rc != BZ_STREAM_END)
                    return io::fail(internal("bzip2", rc));
                s.consumed = clamp_uint(in.size()) - bz.avail_in;
                s.produced = clamp_uint(out.size()) - bz.avail_out;
                // bzip2 answers BZ_FLUSH_OK while a flush still has output to give and BZ_RUN_OK
                // once it is complete.
                s.done = mode == Mode::Finish ? rc == BZ_STREAM_END : rc == BZ_RUN_OK;
                break;
            }
            case Kind::Xz: {
                lz.next_in = in.data();
                lz.avail_in = in.size();
                lz.next_out = out.data();
                lz.avail_out = out.size();
                const lzma_action action = mode == Mode::Run     ? LZMA_RUN
                                           : mode == Mode::Flush ? LZMA_SYNC_FLUSH
                                                                 : LZMA_FINISH;
                const lzma_ret rc = lzma_code(&lz, action);
                if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR)
                    return io::fail(rc == LZMA_MEM_ERROR
                                        ? io::Error{ENOMEM, "out of memory in the xz encoder"}
                                        : internal("xz", rc));
                s.consumed = in.size() - lz.avail_in;
                s.produced = out.size() - lz.avail_out;
                // liblzma reports LZMA_STREAM_END for a completed sync flush as well as for the
                // finished stream, so one test serves both.
                s.done = rc == LZMA_STREAM_END;
                break;
            }
            case Kind::Zstandard: {
                ZSTD_inBuffer ib{in.data(), in.size(), 0};
                ZSTD_outBuffer ob{out.data(), out.size(), 0};
                const std::size_t rc = mode == Mode::Run     ? ZSTD_compressStream(zstd, &ob, &ib)
                                       : mode == Mode::Flush ? ZSTD_flushStream(zstd, &ob)
                                                             : ZSTD_endStream(zstd, &ob);
                if (ZSTD_isError(rc)) return io::fail(io::Error::message(ZSTD_getErrorName(rc)));
                s.consumed = ib.pos;
                s.produced = ob.pos;
                // After a flush or an end, rc is the amount still held inside zstd, so zero means
                // complete. In Run it is only a hint for the next input size and says nothing
                // about the end.
                s.done = mode != Mode::Run && rc == 0;
                break;
            }
        }
        return s;
    }
};

Sink::Sink(io::Sink& out, std::unique_ptr<Encoder> encoder)
    : out_(out), encoder_(std::move(encoder)) {
    if (encoder_) buf_.resize(BUFFER);
}

// Defined here because unique_ptr needs the complete Encoder type to delete it.
Sink::~Sink() = default;

// Tar leaves k empty and so gets no encoder, yet its level must still be 0 to 9. If start fails,
// the unique_ptr releases whatever the encoder had set up.
io::Result<std::unique_ptr<Sink>> Sink::make(io::Sink& out, CreateKind kind, int level) {
    using Kind = Encoder::Kind;
    std::optional<Kind> k;
    switch (kind) {
        case CreateKind::Tar:
            break;
        case CreateKind::TarGz:
        case CreateKind::GZip:
            k = Kind::GZip;
            break;
        case CreateKind::TarBz2:
        case CreateKind::BZip2:
            k = Kind::BZip2;
            break;
        case CreateKind::TarXz:
        case CreateKind::Xz:
            k = Kind::Xz;
            break;
        case CreateKind::TarZst:
        case CreateKind::Zstandard:
            k = Kind::Zstandard;
            break;
        case CreateKind::SevenZ:
        case CreateKind::SevenZSfx:
        case CreateKind::Zip:
            return io::fail(io::Error{EINVAL, "no compressed stream for this kind of archive"});
    }
    if (level < 0 || level > 9)
        return io::fail(
            io::Error{EINVAL, "compression level " + std::to_string(level) + " is not 0 to 9"});
    std::unique_ptr<Encoder> encoder;
    if (k) {
        encoder = std::make_unique<Encoder>(*k);
        if (auto r = encoder->start(level); !r) return io::fail(r.error());
    }
    return std::unique_ptr<Sink>(new Sink(out, std::move(encoder)));
}

// held_ is cleared even when the write fails, so the held bytes are not sent again: an error here
// ends the usefulness of the stream.
io::Result<void> Sink::drain() {
    if (held_ == 0) return {};
    auto r = out_.write(std::span(buf_).first(held_));
    held_ = 0;
    return r;
}

// Does its work once and only for gzip. Because end calls it too, an empty input still gives a
// whole gzip file: 10 header bytes, 2 of deflate and 8 of trailer.
io::Result<void> Sink::header() {
    if (encoder_->kind != Encoder::Kind::GZip || !encoder_->header_pending) return {};
    encoder_->header_pending = false;
    return out_.write(encoder_->gzip_header);
}

// May take less than it was given, even nothing, when the encoder fills the buffer first. The
// order matters: a step writes buf_ from its start, so held output must leave before it, and the
// header must precede the first compressed byte. An error from out_ for compressed data therefore
// shows up one call after the step that produced it.
io::Result<std::size_t> Sink::write_some(std::span<const std::uint8_t> data) {
    if (finished_) return io::fail(io::Error::message("write after the end of the stream"));
    if (data.empty()) return 0;
    if (!encoder_) {
        if (auto r = out_.write(data); !r) return io::fail(r.error());
        consumed_ += data.size();
        return data.size();
    }
    if (auto r = drain(); !r) return io::fail(r.error());
    if (auto r = header(); !r) return io::fail(r.error());
    auto s = encoder_->step(Mode::Run, data, buf_);
    if (!s) return io::fail(s.error());
    held_ = s->produced;
    consumed_ += s->consumed;
    return s->consumed;
}

io::Result<void> Sink::write(std::span<const std::uint8_t> data) {
    // An encoder step on incompressible data may take nothing while it gives out a full
    // buffer: that is progress, not a failed write. A step that does neither is a fault.
    while (!data.empty()) {
        auto n = write_some(data);
        if (!n) return io::fail(n.error());
        // held_ now counts the output of the step just made, so zero for both means that repeating
        // it would loop forever.
        if (*n == 0 && held_ == 0)
            return io::fail(io::Error::message("the encoder made no progress"));
        data = data.subspan(*n);
    }
    return {};
}

io::Result<void> Sink::end(End how) {
    // Without an encoder nothing is held back here, as write_some passed the data straight on.
    if (!encoder_) return {};
    if (auto r = header(); !r) return r;
    // With 70000 bytes pending, the 32768-byte buffer is filled twice and the third step gives
    // 4464. The drain at the top empties it before each step, and the one after the loop sends the
    // last part.
    for (;;) {
        if (auto r = drain(); !r) return r;
        auto s = encoder_->step(how == End::Flush ? Mode::Flush : Mode::Finish, {}, buf_);
        if (!s) return io::fail(s.error());
        held_ = s->produced;
        if (s->done) break;
        if (s->produced == 0) return io::fail(io::Error::message("the encoder made no progress"));
    }
    return drain();
}

io::Result<void> Sink::flush() {
    if (finished_) return io::fail(io::Error::message("flush after the end of the stream"));
    return end(End::Flush);
}

// Bytes already encoded depend on those before them, so an earlier position cannot be rewritten.
io::Result<void> Sink::seek(std::uint64_t) {
    return io::fail(io::Error{ESPIPE, "a compressed stream cannot seek"});
}

io::Result<void> Sink::finish() {
    if (finished_) return {};
    // Set before the work, so a later call returns at once and the encoder is never driven past
    // its end; writes and flushes are refused from here on.
    finished_ = true;
    if (auto r = end(End::Finish); !r) return r;
    if (encoder_ && encoder_->kind == Encoder::Kind::GZip) {
        std::uint8_t trailer[8];
        // Both numbers go lowest byte first, the CRC before the length: a length of 300 becomes 2C
        // 01 00 00. They can only be written now, after the last deflate output.
        for (int i = 0; i < 4; ++i) {
            trailer[i] = static_cast<std::uint8_t>(encoder_->crc >> (8 * i));
            trailer[4 + i] = static_cast<std::uint8_t>(encoder_->length >> (8 * i));
        }
        if (auto r = out_.write(trailer); !r) return r;
    }
    // Frees the library's memory now instead of waiting for the sink to be destroyed.
    encoder_.reset();
    return {};
}

}  // namespace quorvel::compress
