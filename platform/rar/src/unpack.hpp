#pragma once
// The decoders behind a member's packed bytes: a source of packed bytes (decrypted already) and
// a sink of unpacked ones.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "rar/dll.hpp"

namespace rar {

// Fills up to n bytes, answers the count (0 at the end of the packed data) or -1 with `error`.
struct PackedSource {
    std::function<long(std::uint8_t* out, std::size_t n)> read;
    int error = 0;
};

// Keeps at least `want` bytes ahead of the bit position `bit` buffered in `in`, as far as the
// data go: unread bytes move to the front and up to `capacity` bytes are held, the rest of the
// buffer (the padding codes may look into) zero.
inline int fill_ahead(PackedSource& source, std::vector<std::uint8_t>& in, std::size_t capacity,
                      std::size_t want, std::size_t& have, std::size_t& bit, bool& at_end) {
    const std::size_t at = bit >> 3;
    if (at + want <= have || at_end) return 0;
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
    bit &= 7;
    while (have < capacity && !at_end) {
        const long got = source.read(in.data() + have, capacity - have);
        if (got < 0) return source.error ? source.error : ERAR_BAD_DATA;
        if (got == 0) at_end = true;
        have += static_cast<std::size_t>(got);
    }
    std::fill(in.begin() + static_cast<long>(have), in.end(), 0);
    return 0;
}

// A sliding window of zero bytes. It comes from calloc, which hands a block this large out as
// fresh pages, so that a member touches only the pages it reaches instead of clearing the whole
// window first (most members are far smaller than it).
class Window {
  public:
    bool empty() const { return !bytes_; }
    std::size_t size() const { return size_; }
    std::uint8_t* data() { return bytes_.get(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    void clear() {
        bytes_.reset();
        size_ = 0;
    }
    // A new window of `size` zero bytes; ERAR_NO_MEMORY (and no window) when it cannot be had.
    int fresh(std::size_t size) {
        clear();
        bytes_.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
        if (!bytes_) return ERAR_NO_MEMORY;
        size_ = size;
        return 0;
    }

  private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_ = 0;
};

// Takes unpacked bytes; a non-zero answer (an error code) stops the decoding.
using Sink = std::function<int(const std::uint8_t* data, std::size_t n)>;

// The RAR5 LZ decoder. The window and the tables live on from one member to the next, as a
// solid archive needs.
class Unpack5 {
  public:
    Unpack5();
    ~Unpack5();
    Unpack5(const Unpack5&) = delete;
    Unpack5& operator=(const Unpack5&) = delete;

    // Decodes one member of `size` bytes (none: to the end of its last block). `solid` keeps
    // the window and tables of the member before; `window` is the dictionary size (already
    // held to the decoder memory limit). Answers 0 or a library error code.
    int decode(PackedSource& source, const Sink& sink, std::uint64_t size, bool known_size,
               bool solid, std::uint64_t window);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The RAR 2.0 and 2.9 decoders, whose window, tables, models and filters also live on across
// a solid stream.
class Unpack3 {
  public:
    Unpack3();
    ~Unpack3();
    Unpack3(const Unpack3&) = delete;
    Unpack3& operator=(const Unpack3&) = delete;

    // As Unpack5::decode; the window is the format's largest, and a PPMd model larger than
    // `memory_limit` (0: none) is refused. A filter program other than the standard ones
    // answers ERAR_UNKNOWN_FORMAT. `version` is 20 (RAR 2.0) or 29.
    int decode(PackedSource& source, const Sink& sink, std::uint64_t size, bool known_size,
               bool solid, std::uint64_t memory_limit, unsigned version);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The RAR 1.5 decoder; its window and adaptive lists also live on across a solid stream.
class Unpack15 {
  public:
    Unpack15();
    ~Unpack15();
    Unpack15(const Unpack15&) = delete;
    Unpack15& operator=(const Unpack15&) = delete;

    // Decodes one member of `size` bytes (the format always states it); answers 0 or a
    // library error code. A failed member leaves no state for the next one of its stream.
    int decode(PackedSource& source, const Sink& sink, std::uint64_t size, bool solid);

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// One standard filter of that decoder (exposed for the tests of its transforms): `kind` is
// 1 E8, 2 E8E9, 3 ITANIUM, 4 DELTA, 5 RGB, 6 AUDIO; `r` its seven registers; `d` the block of
// n bytes and `out` room for n more. Answers where the result is.
std::uint8_t* run_filter3(int kind, const std::uint32_t* r, std::uint8_t* d, std::uint8_t* out,
                          std::uint32_t n);

}  // namespace rar
