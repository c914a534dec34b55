#pragma once
// What the coders over a library (zlib, libbz2, liblzma, libzstd, ISA-L) share: the piece of
// upstream bytes the library reads from, refilled once the library has read all of it, and the
// loop that refills and steps the library until a step has an answer for the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "codecs/codec.hpp"

namespace codecs::detail {

class Feed {
  public:
    // Pieces of `piece` bytes; `headroom` writable bytes stand before each, for a library that
    // puts bytes it read ahead back in front of its input.
    Feed(Input in, std::size_t piece, std::size_t headroom = 0)
        : in_(std::move(in)),
          piece_(piece),
          headroom_(headroom),
          // Left uninitialised: a coder is made per member, and zeroing the buffer cost more than
          // decoding a small member.
          buf_(std::make_unique_for_overwrite<std::uint8_t[]>(headroom + piece)) {
        unread = {buf_.get() + headroom, 0};
    }

    // The bytes the library has not read yet: handed to it before a step, and cut to what it
    // left after (libraries read from the front, so that is the last of them).
    std::span<std::uint8_t> unread;

    // Reads the next piece when the library has read all of the last one, unless the upstream
    // has ended.
    Result<void> refill() {
        if (!unread.empty() || ended_) return {};
        // The last bytes of the piece before stay in front of the new one: a library that read
        // ahead into them may hand them back by moving its input pointer back.
        const std::size_t keep = std::min(headroom_, last_);
        if (keep)
            std::memmove(buf_.get() + headroom_ - keep, buf_.get() + headroom_ + last_ - keep,
                         keep);
        auto n = in_->read(std::span(buf_.get() + headroom_, piece_));
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) ended_ = true;
        last_ = *n;
        unread = {buf_.get() + headroom_, *n};
        return {};
    }

    // Whether input remains: unread bytes, or a further piece from upstream.
    Result<bool> more() {
        if (auto r = refill(); !r) return fail(std::move(r.error()));
        return !unread.empty();
    }

    // The upstream has ended: no piece follows the unread bytes.
    bool ended() const { return ended_; }

  private:
    Input in_;
    std::size_t piece_;
    std::size_t headroom_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t last_ = 0;  // the length of the piece read last
    bool ended_ = false;
};

// One call into a library whose stream has `next_in` and `avail_in` (zlib, libbz2, liblzma,
// ISA-L): it is handed the unread bytes, and the feed keeps what it left.
template <class Library, class Call>
auto step(Feed& feed, Library& s, Call&& call) {
    s.next_in = reinterpret_cast<decltype(s.next_in)>(feed.unread.data());
    s.avail_in = static_cast<decltype(s.avail_in)>(feed.unread.size());
    auto rc = call();
    // Taken from the library's own pointer: ISA-L moves it back over bytes it read ahead.
    feed.unread = {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(s.next_in)),
                   static_cast<std::size_t>(s.avail_in)};
    return rc;
}

// Refills the feed whenever the library has read all of it, then runs `step` (one call into
// the library), until a step answers: `step` () -> std::optional<Result<T>>, nothing to step
// again.
template <class Step>
auto pump(Feed& feed, Step&& step) -> typename std::invoke_result_t<Step&>::value_type {
    for (;;) {
        if (auto r = feed.refill(); !r) return fail(std::move(r.error()));
        if (auto answer = step()) return std::move(*answer);
    }
}

}  // namespace codecs::detail
