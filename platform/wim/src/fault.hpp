#pragma once
// What the reader's sources share: building a failure, and sums that saturate.
#include <cstdint>

#include "wim/wim.hpp"

namespace wim {

inline Error err(Fault f, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0,
                 std::uint64_t d = 0) {
    Error e;
    e.fault = f;
    e.n = {a, b, c, d};
    return e;
}

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

}  // namespace wim
