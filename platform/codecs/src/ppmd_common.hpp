#pragma once
// What the PPMd variants H (7z) and I (ZIP) share: the unit sizes of their heaps, the block
// size classes of their sub-allocators, the adaptive escape estimator and the model constants.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace codecs::ppmd {

inline constexpr std::uint32_t UNIT = 12;  // a context or free block
inline constexpr std::uint32_t STATE = 6;  // a symbol state, two to a unit
inline constexpr unsigned MAX_FREQ = 124;
inline constexpr unsigned INT_BITS = 7;
inline constexpr unsigned PERIOD_BITS = 7;
inline constexpr unsigned BIN_SCALE = 1u << (INT_BITS + PERIOD_BITS);
inline constexpr unsigned N_INDEXES = 38;  // block size classes
inline constexpr std::uint32_t TOP = 1u << 24;

inline constexpr std::array<std::uint8_t, 16> EXP_ESCAPE = {25, 14, 9, 7, 5, 5, 4, 4,
                                                            4,  3,  3, 3, 2, 2, 2, 2};
inline constexpr std::array<std::uint16_t, 8> INIT_BIN_ESC = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                                              0x64A1, 0x5ABC, 0x6632, 0x6051};

// Block size classes: units of class i, and the class of n units.
struct UnitTables {
    std::array<std::uint8_t, N_INDEXES> indx2units{};
    std::array<std::uint8_t, 128> units2indx{};
    constexpr UnitTables() {
        unsigned k = 0;
        for (unsigned i = 0; i < N_INDEXES; i++) {
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step--) units2indx[k++] = static_cast<std::uint8_t>(i);
            indx2units[i] = static_cast<std::uint8_t>(k);
        }
    }
};
inline constexpr UnitTables UNITS;

inline unsigned i2u(unsigned indx) {
    return UNITS.indx2units[indx];
}
inline unsigned u2i(unsigned nu) {
    return UNITS.units2indx[nu - 1];
}

// The flag of a symbol's high bits, in the binary contexts' and SEE tables' index.
constexpr unsigned HB2FLAG(unsigned symbol) {
    return symbol < 0x40 ? 0 : 8;
}

// The mean a binary context's probability moves by.
constexpr unsigned get_mean(unsigned prob) {
    return (prob + (1u << (PERIOD_BITS - 2))) >> PERIOD_BITS;
}

struct See {
    std::uint16_t summ;
    std::uint8_t shift;
    std::uint8_t count;

    // The escape frequency this context predicts; it adapts towards the observed ones.
    unsigned mean() {
        unsigned r = summ >> shift;
        summ = static_cast<std::uint16_t>(summ - r);
        return r + (r == 0);
    }
    void update() {
        if (shift < PERIOD_BITS && --count == 0) {
            summ = static_cast<std::uint16_t>(summ << 1);
            count = static_cast<std::uint8_t>(3 << shift++);
        }
    }
};

// A big model is read at random all over: with 4 KiB pages most of those reads would also miss
// the TLB, so the model asks for huge pages where the system has them. Advice only: without
// them the model works the same.
inline void advise_huge_pages([[maybe_unused]] void* heap, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
    if (bytes < 4 * HUGE_PAGE) return;
    const auto start = reinterpret_cast<std::uintptr_t>(heap);
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (start + bytes) & ~(HUGE_PAGE - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// The first state after `first`, up to `last`, at which the running total `hi` (holding the
// frequency of `first`) passes `count`; nullptr when none does, with `hi` the total of them all.
inline const std::uint8_t* find_by_count(const std::uint8_t* first, const std::uint8_t* last,
                                         std::uint32_t count, unsigned& hi) {
    for (const std::uint8_t* p = first + STATE;; p += STATE) {
        hi += p[1];
        if (hi > count) return p;
        if (p == last) return nullptr;
    }
}

struct FreeHeap {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace codecs::ppmd
