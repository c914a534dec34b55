/*
 * Builds byte streams that the consumer pulls: a read fills part of the caller's buffer and gives
 * the count, 0 at the end, or an error. The loops in Stream turn such short reads into full, exact
 * or skipped lengths. ByteInput puts a buffer between a stream and code that works byte by byte.
 * The adapters take bytes from a source or from memory, or wrap another stream and bound its
 * length; the factory functions hide their types.
 */
#include "codecs/codec.hpp"

#include <algorithm>
#include <cstring>

namespace codecs {

Error Error::memory_limit(std::uint64_t needed, std::uint64_t limit) {
    Error e = make(ErrorKind::MemoryLimit, "needs " + std::to_string(needed) +
                                               " bytes of memory, more than the limit of " +
                                               std::to_string(limit));
    e.needed = needed;
    return e;
}

// Loops because one read may give fewer bytes than asked. A result below out.size() means the
// stream ended; on an error the count is lost, though out may already hold bytes.
Result<std::size_t> Stream::read_full(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read(out.subspan(done));
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

Result<std::uint64_t> Stream::skip(std::uint64_t n) {
    std::vector<std::uint8_t> scratch(
        static_cast<std::size_t>(std::min<std::uint64_t>(n, 64 * 1024)));
    return skip_through(n, scratch);
}

// Reads and discards, so a stream that decodes or checks its data still does so. Scratch must not
// be empty when n is above 0, as a read of 0 bytes looks like the end. For 150 KiB and a 64 KiB
// scratch, full reads take 64, 64 and 22 KiB.
Result<std::uint64_t> Stream::skip_through(std::uint64_t n, std::span<std::uint8_t> scratch) {
    std::uint64_t done = 0;
    while (done < n) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - done, scratch.size()));
        auto got = read(scratch.first(want));
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

Result<void> Stream::read_exact(std::span<std::uint8_t> out) {
    auto n = read_full(out);
    if (!n) return fail(std::move(n.error()));
    if (*n != out.size()) return fail(Error::data("unexpected end of data"));
    return {};
}

// --- ByteInput -----------------------------------------------------------------------------

ByteInput::ByteInput(Input in, std::size_t buffer) : in_(std::move(in)), buf_(buffer) {}

// True while unread bytes remain; upstream is read only once the buffer is used up. The end and an
// error are both remembered, so upstream is not read again after either.
bool ByteInput::refill() {
    if (pos_ < len_) return true;
    if (eof_ || error_) return false;
    // Must come before len_ is cleared: base_ moves on by the bytes the spent buffer held.
    base_ += len_;
    pos_ = len_ = 0;
    auto n = in_->read(buf_);
    if (!n) {
        error_ = std::move(n.error());
        return false;
    }
    if (*n == 0) {
        eof_ = true;
        return false;
    }
    len_ = *n;
    return true;
}

// A byte comes back as 0 to 255, so -1 cannot be mistaken for data; it stands for the end and for
// an error alike.
int ByteInput::refill_get() {
    return refill() ? buf_[pos_++] : -1;
}

std::span<const std::uint8_t> ByteInput::peek() {
    if (!refill()) return {};
    return std::span<const std::uint8_t>(buf_).subspan(pos_, len_ - pos_);
}

Result<std::size_t> ByteInput::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    auto avail = peek();
    if (avail.empty()) {
        // Copies the error rather than moving it out, so later reads report it again.
        if (error_) return fail(*error_);
        return 0;
    }
    std::size_t n = std::min(avail.size(), out.size());
    std::memcpy(out.data(), avail.data(), n);
    consume(n);
    return n;
}

// --- adapters ------------------------------------------------------------------------------

namespace {

// Reads a window of a random-access source at a position of its own. It keeps only a reference, so
// the source must outlive the stream.
class SourceRange final : public Stream {
  public:
    SourceRange(io::Source& s, std::uint64_t offset, std::uint64_t length, std::size_t buffer)
        : source_(s), pos_(offset), left_(length), buffer_(std::max<std::size_t>(buffer, 1)) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || left_ == 0) return 0;
        // Large requests go straight to the source; the piece size only caps them.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({out.size(), left_, std::max(buffer_, out.size())}));
        auto n = source_.read_at(pos_, out.first(want));
        if (!n) return fail(Error::from_io(n.error()));
        // left_ is above 0 here, so a source that ends early is an error and not the end of the
        // stream.
        if (*n == 0) return fail(Error::data("unexpected end of data"));
        pos_ += *n;
        left_ -= *n;
        return *n;
    }

    // Moves the position without reading, so a range that runs past the source's end shows only at
    // a later read.
    Result<std::uint64_t> skip(std::uint64_t n) override {
        const std::uint64_t k = std::min(n, left_);
        pos_ += k;
        left_ -= k;
        return k;
    }

  private:
    io::Source& source_;
    std::uint64_t pos_;
    std::uint64_t left_;
    std::size_t buffer_;
};

class Memory final : public Stream {
  public:
    explicit Memory(std::span<const std::uint8_t> data) : data_(data) {}
    // Needs owned_ declared before data_: members are initialised in that order, so the span sees
    // the filled vector.
    explicit Memory(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), data_(owned_) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = std::min(out.size(), data_.size() - pos_);
        if (n) std::memcpy(out.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Fails unless upstream gives exactly size bytes. For a size of 5 and 6 bytes upstream, the 5 are
// handed out and the next read fails, so a caller must read until 0 to get the verdict.
class ExactSize final : public Stream {
  public:
    ExactSize(Input in, std::uint64_t size) : in_(std::move(in)), left_(size) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        if (left_ == 0) {
            if (checked_) return 0;
            // One probe byte tells whether upstream has more than declared.
            std::uint8_t probe;
            auto n = in_->read(std::span(&probe, 1));
            if (!n) return fail(std::move(n.error()));
            if (*n != 0) return fail(Error::data("data is longer than its declared size"));
            checked_ = true;
            return 0;
        }
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        auto n = in_->read(out.first(want));
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) return fail(Error::data("data is shorter than its declared size"));
        left_ -= *n;
        return *n;
    }

  private:
    Input in_;
    std::uint64_t left_;
    bool checked_ = false;
};

// Caps upstream at size bytes but, unlike ExactSize, accepts an early end and does not probe past
// the cap.
class Take final : public Stream {
  public:
    Take(Input in, std::uint64_t size) : in_(std::move(in)), left_(size) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || left_ == 0) return 0;
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        auto n = in_->read(out.first(want));
        if (!n) return fail(std::move(n.error()));
        left_ -= *n;
        // Makes an early end final, so upstream is not read again.
        if (*n == 0) left_ = 0;
        return *n;
    }

  private:
    Input in_;
    std::uint64_t left_;
};

}  // namespace

StreamPtr source_range(io::Source& source, std::uint64_t offset, std::uint64_t length,
                       std::size_t buffer) {
    return std::make_unique<SourceRange>(source, offset, length, buffer);
}

StreamPtr memory(std::span<const std::uint8_t> data) {
    return std::make_unique<Memory>(data);
}

StreamPtr owned_memory(std::vector<std::uint8_t> data) {
    return std::make_unique<Memory>(std::move(data));
}

StreamPtr exact_size(Input in, std::uint64_t size) {
    return std::make_unique<ExactSize>(std::move(in), size);
}

StreamPtr take(Input in, std::uint64_t size) {
    return std::make_unique<Take>(std::move(in), size);
}

// Collects until a read gives 0. The limit is tested after each read, so out can pass max by up to
// one piece before the call fails; exactly max bytes are accepted.
Result<std::vector<std::uint8_t>> read_all(Stream& s, std::size_t max) {
    std::vector<std::uint8_t> out;
    std::size_t piece = 64 * 1024;
    for (;;) {
        std::size_t old = out.size();
        out.resize(old + piece);
        auto n = s.read(std::span(out).subspan(old));
        if (!n) return fail(std::move(n.error()));
        out.resize(old + *n);
        if (*n == 0) return out;
        if (out.size() > max) return fail(Error::memory_limit(out.size(), max));
        piece = std::min<std::size_t>(piece * 2, 4 << 20);
    }
}

}  // namespace codecs
