#pragma once
// The one streaming interface of every decoder, encoder, cipher and filter: a pull model.
//
// A `codecs::Stream` is a sequential byte stream. Each coder is a Stream that wraps the
// stream(s) it reads from (its upstream), so chains are built inside out:
//
//     auto raw = codecs::source_range(file, offset, packed);        // stored member bytes
//     auto dec = codecs::aes_decrypt(std::move(raw), pw, AesStrength::Aes256);
//     auto out = codecs::inflate(std::move(*dec));                  // decrypt -> decompress
//     (*out)->read(buffer) ...
//
// Coders with several inputs (BCJ2) take several `Input`s; encoders are Streams too (they
// pull plain data from upstream and yield coded data), so a writer pulls and writes to a sink.
// Every coder reads its upstream in large pieces: no per-byte virtual calls.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/stream.hpp"

namespace codecs {

enum class ErrorKind {
    Io,           // the upstream byte source failed (`code` holds the errno value, or 0)
    Data,         // corrupt or truncated coded data
    Checksum,     // an integrity check (CRC, HMAC) failed at the end of the data
    MemoryLimit,  // the data needs more memory than the given limit (`needed` tells how much)
    Unsupported,  // a valid but unsupported variant (method, properties, version)
    Password,     // the password is wrong (verifier or check byte mismatch)
    Memory,       // an allocation failed
    Internal,     // misuse or an unexpected library answer
};

// A codec failure: its kind and an English text (no prefix: callers frame it).
struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::string text;
    int code = 0;              // errno for Io, 0 otherwise
    std::uint64_t needed = 0;  // bytes needed, for MemoryLimit

    static Error make(ErrorKind kind, std::string text) { return {kind, std::move(text), 0, 0}; }
    static Error data(std::string text) { return make(ErrorKind::Data, std::move(text)); }
    static Error from_io(const io::Error& e) { return {ErrorKind::Io, e.text, e.code, 0}; }
    static Error memory_limit(std::uint64_t needed, std::uint64_t limit);
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

// A sequential byte stream.
class Stream {
  public:
    virtual ~Stream() = default;
    // Reads up to out.size() bytes (at least 1 when out is not empty, unless at the end);
    // 0 means the end of the stream. After an error the stream must not be read again.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;

    // Fills the whole buffer, or fails with a Data error "unexpected end of data".
    Result<void> read_exact(std::span<std::uint8_t> out);
    // Reads until the buffer is full or the stream ends; answers the count read.
    Result<std::size_t> read_full(std::span<std::uint8_t> out);
    // Passes over the next n bytes as reading them would (a stream over a file seeks instead);
    // answers the count passed over, less than n only at the end.
    virtual Result<std::uint64_t> skip(std::uint64_t n);

  protected:
    // Passes over the next n bytes by reading them into `scratch`, a piece at a time.
    Result<std::uint64_t> skip_through(std::uint64_t n, std::span<std::uint8_t> scratch);
};

using StreamPtr = std::unique_ptr<Stream>;

// The upstream of a coder: a stream it owns, or one it borrows (which must outlive it).
class Input {
  public:
    Input(StreamPtr owned) : owned_(std::move(owned)), stream_(owned_.get()) {}  // NOLINT
    Input(Stream& borrowed) : stream_(&borrowed) {}                              // NOLINT
    Input(Input&&) noexcept = default;
    Input& operator=(Input&&) noexcept = default;

    Stream& operator*() const { return *stream_; }
    Stream* operator->() const { return stream_; }
    Stream& get() const { return *stream_; }

  private:
    StreamPtr owned_;
    Stream* stream_;
};

// Buffered byte access to an upstream, for decoders that consume byte by byte or bit by bit
// (range coders, Huffman decoders): the hot path is an inline buffer access.
class ByteInput {
  public:
    explicit ByteInput(Input in, std::size_t buffer = 64 * 1024);

    // The next byte, or -1 at the end of the upstream or after an error (see error()).
    int get() { return pos_ < len_ ? buf_[pos_++] : refill_get(); }
    // The bytes buffered now (refills when empty); empty at the end or after an error.
    std::span<const std::uint8_t> peek();
    void consume(std::size_t n) { pos_ += n; }
    // Copies up to out.size() bytes; like Stream::read.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // The upstream error that ended get()/peek(), if any.
    const std::optional<Error>& error() const { return error_; }
    // Total bytes consumed so far.
    std::uint64_t consumed() const { return base_ + pos_; }

  private:
    int refill_get();
    bool refill();
    Input in_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::uint64_t base_ = 0;  // bytes consumed before the current buffer
    bool eof_ = false;
    std::optional<Error> error_;
};

// --- adapters ------------------------------------------------------------------------------

// The byte range [offset, offset + length) of a source (borrowed), read in pieces of
// `buffer` bytes; a source that ends early gives a Data error "unexpected end of data".
StreamPtr source_range(io::Source& source, std::uint64_t offset, std::uint64_t length,
                       std::size_t buffer = 64 * 1024);
// Borrowed bytes (must outlive the stream).
StreamPtr memory(std::span<const std::uint8_t> data);
StreamPtr memory(std::vector<std::uint8_t>&& data) = delete;  // would dangle: use owned_memory
// Owned bytes.
StreamPtr owned_memory(std::vector<std::uint8_t> data);

// Passes exactly `size` bytes through: fails with a Data error once upstream yields more
// ("data is longer than its declared size") or ends before ("data is shorter than its declared
// size"). Guards against members that inflate past what they claim.
StreamPtr exact_size(Input in, std::uint64_t size);

// Passes at most `size` bytes of upstream through and stops there without reading further
// (for coders whose input is a prefix of a larger stream).
StreamPtr take(Input in, std::uint64_t size);

// Reads a whole stream into memory; fails with a MemoryLimit error past `max` bytes.
Result<std::vector<std::uint8_t>> read_all(Stream& s, std::size_t max = SIZE_MAX);

// --- CRC-32 (as zlib's crc32: start at 0, chain by passing the last value) -----------------

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

class Crc32 {
  public:
    void update(std::span<const std::uint8_t> data) { value_ = crc32(data, value_); }
    std::uint32_t value() const { return value_; }

  private:
    std::uint32_t value_ = 0;
};

}  // namespace codecs
