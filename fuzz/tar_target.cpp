#include "tar_target.hpp"

#include <vector>

#include "codecs/methods.hpp"
#include "tar/reader.hpp"

namespace fuzz {

namespace {

codecs::Result<codecs::StreamPtr> decoded(std::span<const std::uint8_t> in) {
    codecs::StreamPtr raw = codecs::memory(in);
    const auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        return in.size() >= magic.size() && std::equal(magic.begin(), magic.end(), in.begin());
    };
    if (starts({0x1f, 0x8b})) return codecs::gunzip(std::move(raw), false);
    if (starts({'B', 'Z', 'h'})) return codecs::bunzip2(std::move(raw));
    if (starts({0xFD, '7', 'z', 'X', 'Z'})) return codecs::unxz(std::move(raw), MEMORY_LIMIT);
    if (starts({0x28, 0xB5, 0x2F, 0xFD})) return codecs::unzstd(std::move(raw), MEMORY_LIMIT);
    // A bare LZMA stream has no magic: its usual first property byte (lc 3, lp 0, pb 2) stands
    // for one, with the 13-byte header after it.
    if (in.size() >= 13 && in[0] == 0x5D) return codecs::unlzma(std::move(raw), MEMORY_LIMIT);
    return raw;
}

}  // namespace

Outcome check_tar(std::span<const std::uint8_t> input) {
    Outcome outcome;
    auto stream = decoded(input);
    if (!stream) {
        outcome.error = stream.error().text;
        return outcome;
    }
    tar::Reader reader(**stream);
    std::uint64_t total = 0;
    for (;;) {
        auto m = reader.next();
        if (!m) {
            outcome.error = m.error().text;
            return outcome;
        }
        if (!*m) break;
        ++outcome.entries;
        auto got = drain([&](std::span<std::uint8_t> b) { return reader.read(b); }, total, outcome);
        if (!got) return outcome;
        if (*got != (*m)->size) std::abort();  // the data must be exactly the member's size
        ++outcome.files;
    }
    outcome.listed = outcome.done = true;
    return outcome;
}

}  // namespace fuzz
