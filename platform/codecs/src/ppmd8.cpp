// PPMd variant I revision 1: context model, sub-allocator and range decoder.
//
// The model lives in one heap addressed by 32-bit offsets (0 is null). Contexts and free
// blocks are 12-byte units; symbol states are 6 bytes, two to a unit. Every field is read and
// written through memcpy-based accessors: the same bytes are seen as a context, as the single
// state a binary context keeps in place of its stats pointer, or as a free-block header, and
// byte access keeps that free of aliasing and alignment traps.
//
// The decoder must make exactly the encoder's decisions, memory exhaustion included, so the
// allocator's behaviour (which block is used, when blocks are glued, when the text area gives
// way) is part of the format. Bounds checks are added only where they cost nothing on valid
// data: a damaged stream can only pick symbols, and the model stays within its heap for any
// symbol sequence, but the checks keep that true even if the model state were inconsistent.
#include "codecs/ppmd8.hpp"
#include "io/endian.hpp"
#include "ppmd_common.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace codecs {
namespace {

using namespace ppmd;

constexpr std::uint32_t BOT = 1u << 15;
constexpr std::uint32_t EMPTY_NODE = 0xFFFFFFFFu;
constexpr unsigned MAX_CUT_PASSES = 4096;  // far above what a real model needs

struct Tables {
    std::array<std::uint8_t, 260> ns2indx{};  // symbol counts (and frequencies) by class
    std::array<std::uint8_t, 256> ns2bs{};    // binary-context column by the suffix's count - 1
    std::array<std::uint8_t, 256> bin_row{};  // binary-context row by the state's frequency
    std::array<std::uint8_t, 256> see_row{};  // SEE row by a context's symbol count - 1

    constexpr Tables() {
        ns2bs[0] = 0;
        ns2bs[1] = 2;
        for (unsigned i = 2; i < 11; i++) ns2bs[i] = 4;
        for (unsigned i = 11; i < 256; i++) ns2bs[i] = 6;
        // Counts map to classes: 0..4 one each, then runs that grow by one per class.
        for (unsigned i = 0; i < 5; i++) ns2indx[i] = static_cast<std::uint8_t>(i);
        unsigned m = 5, run = 1;
        for (unsigned i = 5; i < 260; i++) {
            ns2indx[i] = static_cast<std::uint8_t>(m);
            if (--run == 0) run = ++m - 4;
        }
        // Frequencies stay within 1..196 and counts within 1..254 where these are used; the
        // clamps only keep other values inside the tables.
        for (unsigned f = 0; f < 256; f++)
            bin_row[f] = f == 0 ? 0 : std::min<std::uint8_t>(ns2indx[f - 1], 24);
        for (unsigned n = 0; n < 256; n++)
            see_row[n] = n == 0 ? 0 : std::min<std::uint8_t>(ns2indx[n + 2] - 3, 23);
    }
};

constexpr Tables T;

}  // namespace

class Ppmd8Decoder::Model {
  public:
    bool allocate(std::uint32_t size) {
        if (heap_ && size_ == size) return true;
        heap_.reset();
        h_ = nullptr;
        align_ = 4 - (size & 3);
        end_ = align_ + size;
        // calloc: untouched pages stay unmapped, and the bytes below the text are zero.
        heap_.reset(static_cast<std::uint8_t*>(std::calloc(std::size_t{end_} + UNIT, 1)));
        if (!heap_) return false;
        h_ = heap_.get();
        advise_huge_pages(h_, std::size_t{end_} + UNIT);
        size_ = size;
        return true;
    }

    void init(unsigned order, Ppmd8Restore restore, Pull pull, void* context) {
        max_order_ = order;
        restore_ = restore;
        pull_ = pull;
        pull_context_ = context;
        in_ = in_end_ = nullptr;
        past_end_ = false;
        broken_ = false;
        init_esc_ = 0;
        mask_.fill(0xFF);
        restart_model();
        dummy_see_ = {0, PERIOD_BITS, 64};
    }

    // The first four bytes; a code of all ones cannot come from an encoder.
    bool range_init() {
        low_ = 0;
        range_ = 0xFFFFFFFFu;
        code_ = 0;
        for (int i = 0; i < 4; i++) code_ = (code_ << 8) | next_byte();
        return code_ < 0xFFFFFFFFu && !past_end_;
    }

    // The next symbol; -1 for the end mark, -2 for damaged data.
    int decode_symbol();

    bool past_end() const { return past_end_; }
    bool broken() const { return broken_; }

  private:
    // --- heap access ----------------------------------------------------------------------

    std::uint32_t rd32(std::uint32_t o) const {
        std::uint32_t v;
        std::memcpy(&v, h_ + o, 4);
        return v;
    }
    void wr32(std::uint32_t o, std::uint32_t v) { std::memcpy(h_ + o, &v, 4); }
    std::uint16_t rd16(std::uint32_t o) const {
        std::uint16_t v;
        std::memcpy(&v, h_ + o, 2);
        return v;
    }
    void wr16(std::uint32_t o, unsigned v) {
        auto x = static_cast<std::uint16_t>(v);
        std::memcpy(h_ + o, &x, 2);
    }

    // Context: count - 1 (0 = binary), flags, total frequency, stats, suffix. A binary
    // context keeps its one state in place of the total and the stats offset.
    std::uint8_t& num_stats(std::uint32_t c) { return h_[c]; }
    std::uint8_t& flags(std::uint32_t c) { return h_[c + 1]; }
    unsigned summ(std::uint32_t c) const { return rd16(c + 2); }
    void set_summ(std::uint32_t c, unsigned v) { wr16(c + 2, v); }
    std::uint32_t stats(std::uint32_t c) const { return rd32(c + 4); }
    void set_stats(std::uint32_t c, std::uint32_t v) { wr32(c + 4, v); }
    std::uint32_t suffix(std::uint32_t c) const { return rd32(c + 8); }
    static std::uint32_t one_state(std::uint32_t c) { return c + 2; }

    // State: symbol, frequency, successor (a context, or a position in the text area).
    std::uint8_t& sym(std::uint32_t s) { return h_[s]; }
    std::uint8_t& freq(std::uint32_t s) { return h_[s + 1]; }
    std::uint32_t succ(std::uint32_t s) const { return rd32(s + 2); }
    // The next context is most often the found state's successor: its first read is a cache
    // miss that can overlap the range decoder's and the model's updates.
    void prefetch_successor(std::uint32_t s) const { __builtin_prefetch(h_ + succ(s)); }
    void set_succ(std::uint32_t s, std::uint32_t v) { wr32(s + 2, v); }
    void copy_state(std::uint32_t to, std::uint32_t from) {
        std::memmove(h_ + to, h_ + from, STATE);
    }
    void swap_states(std::uint32_t a, std::uint32_t b) {
        std::uint8_t t[STATE];
        std::memcpy(t, h_ + a, STATE);
        std::memcpy(h_ + a, h_ + b, STATE);
        std::memcpy(h_ + b, t, STATE);
    }
    // The state of `symbol` in a context with stats, 0 when it is missing.
    std::uint32_t find_state(std::uint32_t c, unsigned symbol) {
        const std::uint8_t* const first = h_ + stats(c);
        const std::uint8_t* const last = first + (num_stats(c) + 1u) * STATE;
        for (const std::uint8_t* p = first; p != last; p += STATE)
            if (*p == symbol) return stats(c) + static_cast<std::uint32_t>(p - first);
        return 0;
    }

    // Free block: stamp (all ones), next in its list, size in units.
    std::uint32_t node_next(std::uint32_t n) const { return rd32(n + 4); }
    std::uint32_t node_nu(std::uint32_t n) const { return rd32(n + 8); }

    // --- sub-allocator ----------------------------------------------------------------------

    void insert_node(std::uint32_t node, unsigned indx) {
        wr32(node, EMPTY_NODE);
        wr32(node + 4, free_list_[indx]);
        wr32(node + 8, i2u(indx));
        free_list_[indx] = node;
        stamps_[indx]++;
    }
    std::uint32_t remove_node(unsigned indx) {
        std::uint32_t node = free_list_[indx];
        free_list_[indx] = node_next(node);
        stamps_[indx]--;
        return node;
    }
    // Frees the tail of a block of class old_indx beyond new_indx's size.
    void split_block(std::uint32_t ptr, unsigned old_indx, unsigned new_indx) {
        unsigned nu = i2u(old_indx) - i2u(new_indx);
        ptr += i2u(new_indx) * UNIT;
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            unsigned k = i2u(--i);
            insert_node(ptr + k * UNIT, nu - k - 1);
        }
        insert_node(ptr, i);
    }
    void glue_free_blocks();
    std::uint32_t alloc_units_rare(unsigned indx);
    std::uint32_t alloc_units(unsigned indx) {
        if (free_list_[indx]) return remove_node(indx);
        std::uint32_t bytes = i2u(indx) * UNIT;
        if (bytes <= hi_unit_ - lo_unit_) {
            std::uint32_t r = lo_unit_;
            lo_unit_ += bytes;
            return r;
        }
        return alloc_units_rare(indx);
    }
    std::uint32_t alloc_context() {
        if (hi_unit_ != lo_unit_) return hi_unit_ -= UNIT;
        if (free_list_[0]) return remove_node(0);
        return alloc_units_rare(0);
    }
    std::uint32_t shrink_units(std::uint32_t old, unsigned old_nu, unsigned new_nu) {
        unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
        if (i0 == i1) return old;
        if (free_list_[i1]) {
            std::uint32_t ptr = remove_node(i1);
            std::memmove(h_ + ptr, h_ + old, new_nu * UNIT);
            insert_node(old, i0);
            return ptr;
        }
        split_block(old, i0, i1);
        return old;
    }
    void free_units(std::uint32_t ptr, unsigned nu) { insert_node(ptr, u2i(nu)); }
    // A unit at the bottom of the units area goes back to the text area instead.
    void special_free_unit(std::uint32_t ptr) {
        if (ptr != units_start_)
            insert_node(ptr, 0);
        else
            units_start_ += UNIT;
    }
    // Moves a block near the bottom of the units area up into a free block of its class.
    std::uint32_t move_units_up(std::uint32_t old, unsigned nu) {
        unsigned indx = u2i(nu);
        if (old > units_start_ + 16 * 1024 || old > free_list_[indx]) return old;
        std::uint32_t ptr = remove_node(indx);
        std::memmove(h_ + ptr, h_ + old, nu * UNIT);
        if (old != units_start_)
            insert_node(old, indx);
        else
            units_start_ += i2u(indx) * UNIT;
        return ptr;
    }
    void expand_text_area();
    std::uint32_t used_memory() const {
        std::uint32_t units = 0;
        for (unsigned i = 0; i < N_INDEXES; i++) units += stamps_[i] * i2u(i);
        return size_ - (hi_unit_ - lo_unit_) - (units_start_ - text_) - units * UNIT;
    }

    // --- model ------------------------------------------------------------------------------

    void restart_model();
    void restore_model(std::uint32_t c1);
    std::uint32_t cut_off(std::uint32_t ctx, unsigned order);
    void refresh(std::uint32_t ctx, unsigned old_nu, unsigned scale);
    std::uint32_t create_successors(bool skip, std::uint32_t s1, std::uint32_t c);
    std::uint32_t reduce_order(std::uint32_t s1, std::uint32_t c);
    void update_model();
    void rescale();

    void next_context() {
        std::uint32_t c = succ(found_);
        if (order_fall_ == 0 && c >= units_start_) {
            min_ctx_ = max_ctx_ = c;
        } else {
            update_model();
            min_ctx_ = max_ctx_;
        }
    }
    void update1() {
        std::uint32_t s = found_;
        freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
        set_summ(min_ctx_, summ(min_ctx_) + 4);
        if (freq(s) > freq(s - STATE)) {
            swap_states(s, s - STATE);
            found_ = s -= STATE;
            if (freq(s) > MAX_FREQ) rescale();
        }
        next_context();
    }
    void update1_0() {
        prev_success_ = 2u * freq(found_) >= summ(min_ctx_);
        run_length_ += static_cast<int>(prev_success_);
        set_summ(min_ctx_, summ(min_ctx_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > MAX_FREQ) rescale();
        next_context();
    }
    void update2() {
        set_summ(min_ctx_, summ(min_ctx_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > MAX_FREQ) rescale();
        run_length_ = init_rl_;
        update_model();
        min_ctx_ = max_ctx_;
    }
    void update_bin() {
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + (freq(found_) < 196));
        prev_success_ = 1;
        run_length_++;
        next_context();
    }

    // --- range decoder ----------------------------------------------------------------------

    std::uint8_t next_byte() {
        if (in_ != in_end_) return *in_++;
        return refill_byte();
    }
    std::uint8_t refill_byte() {
        auto piece = pull_(pull_context_);
        if (piece.empty()) {
            // Past the end: zeros keep the arithmetic defined; the caller reports the damage.
            past_end_ = true;
            return 0;
        }
        in_ = piece.data();
        in_end_ = piece.data() + piece.size();
        return *in_++;
    }
    // Scales the range to `total`; false when the range cannot hold it (damaged model input).
    bool scale(std::uint32_t total) { return total != 0 && (range_ /= total) != 0; }
    bool threshold(std::uint32_t total, std::uint32_t& count) {
        if (!scale(total)) return false;
        count = code_ / range_;
        return true;
    }
    void decode(std::uint32_t start, std::uint32_t size) {
        start *= range_;
        low_ += start;
        code_ -= start;
        range_ *= size;
        for (;;) {
            if ((low_ ^ (low_ + range_)) >= TOP) {
                if (range_ >= BOT) break;
                range_ = (0u - low_) & (BOT - 1);
                if (range_ == 0) {
                    broken_ = true;
                    range_ = BOT;
                }
            }
            code_ = (code_ << 8) | next_byte();
            range_ <<= 8;
            low_ <<= 8;
        }
    }
    void new_mask() { mask_.fill(0xFF); }

    std::unique_ptr<std::uint8_t, FreeHeap> heap_;
    std::uint8_t* h_ = nullptr;
    std::uint32_t size_ = 0;   // model memory
    std::uint32_t align_ = 0;  // start of the text area
    std::uint32_t end_ = 0;    // end of the model memory

    std::uint32_t text_ = 0, units_start_ = 0, lo_unit_ = 0, hi_unit_ = 0;
    std::uint32_t glue_count_ = 0;
    std::array<std::uint32_t, N_INDEXES> free_list_{};
    std::array<std::uint32_t, N_INDEXES> stamps_{};  // blocks in each free list

    std::uint32_t min_ctx_ = 0, max_ctx_ = 0, found_ = 0;
    unsigned order_fall_ = 0, max_order_ = 0, prev_success_ = 0, init_esc_ = 0;
    int run_length_ = 0, init_rl_ = 0;
    Ppmd8Restore restore_ = Ppmd8Restore::Restart;

    std::array<std::array<See, 32>, 24> see_{};
    See dummy_see_{};
    std::array<std::array<std::uint16_t, 64>, 25> bin_summ_{};

    // 0 for the symbols seen in the contexts escaped from, 0xFF for the others: ANDed with a
    // frequency it drops masked states without a branch.
    std::array<std::uint8_t, 256> mask_{};

    std::uint32_t range_ = 0, code_ = 0, low_ = 0;
    const std::uint8_t* in_ = nullptr;
    const std::uint8_t* in_end_ = nullptr;
    Pull pull_ = nullptr;
    void* pull_context_ = nullptr;
    bool past_end_ = false;
    bool broken_ = false;
};

void Ppmd8Decoder::Model::glue_free_blocks() {
    glue_count_ = 1u << 13;
    stamps_.fill(0);
    // The gap between the two allocation fronts holds stale bytes: a zero stamp stops merges.
    if (lo_unit_ != hi_unit_) wr32(lo_unit_, 0);

    // Chain every free block in list order, merging each with the free blocks right after it.
    std::uint32_t head = 0, tail = 0;
    for (unsigned i = 0; i < N_INDEXES; i++) {
        std::uint32_t next = free_list_[i];
        free_list_[i] = 0;
        while (next) {
            std::uint32_t node = next;
            std::uint32_t nu = node_nu(node);
            if (nu != 0) {
                if (tail)
                    wr32(tail + 4, node);
                else
                    head = node;
                tail = node;
                for (;;) {
                    std::uint32_t node2 = node + nu * UNIT;
                    if (node2 > end_ - UNIT || rd32(node2) != EMPTY_NODE) break;
                    nu += node_nu(node2);
                    wr32(node2 + 8, 0);
                    wr32(node + 8, nu);
                }
            }
            next = node_next(node);
        }
    }
    if (tail) wr32(tail + 4, 0);

    // Refill the lists, cutting merged blocks into the classes.
    while (head) {
        std::uint32_t node = head;
        head = node_next(node);
        std::uint32_t nu = node_nu(node);
        if (nu == 0) continue;
        for (; nu > 128; nu -= 128, node += 128 * UNIT) insert_node(node, N_INDEXES - 1);
        unsigned i = u2i(nu);
        if (i2u(i) != nu) {
            unsigned k = i2u(--i);
            insert_node(node + k * UNIT, nu - k - 1);
        }
        insert_node(node, i);
    }
}

std::uint32_t Ppmd8Decoder::Model::alloc_units_rare(unsigned indx) {
    if (glue_count_ == 0) {
        glue_free_blocks();
        if (free_list_[indx]) return remove_node(indx);
    }
    unsigned i = indx;
    do {
        if (++i == N_INDEXES) {
            // No larger free block: take the units from the top of the text area.
            std::uint32_t bytes = i2u(indx) * UNIT;
            glue_count_--;
            if (units_start_ - text_ > bytes) return units_start_ -= bytes;
            return 0;
        }
    } while (free_list_[i] == 0);
    std::uint32_t block = remove_node(i);
    split_block(block, i, indx);
    return block;
}

void Ppmd8Decoder::Model::expand_text_area() {
    std::array<std::uint32_t, N_INDEXES> count{};
    if (lo_unit_ != hi_unit_) wr32(lo_unit_, 0);
    // Free blocks at the bottom of the units area join the text area...
    std::uint32_t node = units_start_;
    while (node <= end_ - UNIT && rd32(node) == EMPTY_NODE) {
        std::uint32_t nu = node_nu(node);
        if (nu == 0 || nu > 128) break;
        wr32(node, 0);
        count[u2i(nu)]++;
        node += nu * UNIT;
    }
    units_start_ = node;
    // ...and leave their lists (they are the ones now stamped zero).
    for (unsigned i = 0; i < N_INDEXES; i++) {
        std::uint32_t prev = 0, n = free_list_[i];
        while (count[i] != 0 && n != 0) {
            std::uint32_t next = node_next(n);
            if (rd32(n) == 0) {
                if (prev)
                    wr32(prev + 4, next);
                else
                    free_list_[i] = next;
                stamps_[i]--;
                count[i]--;
            } else {
                prev = n;
            }
            n = next;
        }
    }
}

void Ppmd8Decoder::Model::restart_model() {
    free_list_.fill(0);
    stamps_.fill(0);
    text_ = align_;
    hi_unit_ = text_ + size_;
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / UNIT * 7 * UNIT;
    glue_count_ = 0;

    order_fall_ = max_order_;
    run_length_ = init_rl_ = -static_cast<int>(std::min(max_order_, 12u)) - 1;
    prev_success_ = 0;

    // The order-0 context takes the top unit for good; its 256 states start the units area.
    hi_unit_ -= UNIT;
    min_ctx_ = max_ctx_ = hi_unit_;
    wr32(min_ctx_ + 8, 0);
    num_stats(min_ctx_) = 255;
    flags(min_ctx_) = 0;
    set_summ(min_ctx_, 256 + 1);
    found_ = lo_unit_;
    set_stats(min_ctx_, lo_unit_);
    lo_unit_ += 128 * UNIT;
    for (unsigned i = 0; i < 256; i++) {
        std::uint32_t s = found_ + i * STATE;
        sym(s) = static_cast<std::uint8_t>(i);
        freq(s) = 1;
        set_succ(s, 0);
    }

    // Each class starts from the estimate for the highest count it covers.
    unsigned n = 0;
    for (unsigned row = 0; row < 25; row++) {
        while (T.ns2indx[n] == row) n++;
        for (unsigned k = 0; k < 8; k++) {
            auto v = static_cast<std::uint16_t>(BIN_SCALE - INIT_BIN_ESC[k] / (n + 1));
            for (unsigned m = 0; m < 64; m += 8) bin_summ_[row][k + m] = v;
        }
    }
    n = 0;
    for (unsigned row = 0; row < 24; row++) {
        while (T.ns2indx[n + 3] == row + 3) n++;
        for (auto& see : see_[row])
            see = {static_cast<std::uint16_t>((2 * n + 5) << (PERIOD_BITS - 4)),
                   static_cast<std::uint8_t>(PERIOD_BITS - 4), 7};
    }
}

// Memory ran out while `c1` (and the contexts below MaxContext before it) took the new
// symbol: take the symbol back out of those, then restart or cut the model down.
void Ppmd8Decoder::Model::restore_model(std::uint32_t c1) {
    text_ = align_;
    std::uint32_t c = max_ctx_;
    for (; c != c1 && c != 0; c = suffix(c)) {
        if (--num_stats(c) == 0) {
            std::uint32_t s = stats(c);
            flags(c) = static_cast<std::uint8_t>((flags(c) & 0x10) + 0x08 * (sym(s) >= 0x40));
            copy_state(one_state(c), s);
            special_free_unit(s);
            freq(one_state(c)) = static_cast<std::uint8_t>((freq(one_state(c)) + 11) >> 3);
        } else {
            refresh(c, (num_stats(c) + 3u) >> 1, 0);
        }
    }
    for (; c != min_ctx_ && c != 0; c = suffix(c)) {
        if (num_stats(c) == 0) {
            std::uint8_t& f = freq(one_state(c));
            f = static_cast<std::uint8_t>(f - (f >> 1));
        } else {
            set_summ(c, summ(c) + 4);
            if (summ(c) > 128 + 4u * num_stats(c)) refresh(c, (num_stats(c) + 2u) >> 1, 1);
        }
    }

    if (restore_ == Ppmd8Restore::Restart || used_memory() < (size_ >> 1)) {
        restart_model();
    } else {
        while (suffix(max_ctx_)) max_ctx_ = suffix(max_ctx_);
        unsigned passes = 0;
        do {
            cut_off(max_ctx_, 0);
            expand_text_area();
        } while (used_memory() > 3 * (size_ >> 2) && ++passes < MAX_CUT_PASSES);
        glue_count_ = 0;
        order_fall_ = max_order_;
    }
    min_ctx_ = max_ctx_;
}

// Drops what points into the text area (or nowhere) below `ctx`; answers the context or 0
// when it went away.
std::uint32_t Ppmd8Decoder::Model::cut_off(std::uint32_t ctx, unsigned order) {
    if (num_stats(ctx) == 0) {
        std::uint32_t s = one_state(ctx);
        if (succ(s) >= units_start_) {
            if (order < max_order_)
                set_succ(s, cut_off(succ(s), order + 1));
            else
                set_succ(s, 0);
            if (succ(s) || order <= 9) return ctx;
        }
        special_free_unit(ctx);
        return 0;
    }

    unsigned nu = (num_stats(ctx) + 2u) >> 1;
    set_stats(ctx, move_units_up(stats(ctx), nu));
    std::uint32_t base = stats(ctx);
    int i = num_stats(ctx);
    for (std::uint32_t s = base + static_cast<std::uint32_t>(i) * STATE;; s -= STATE) {
        if (succ(s) < units_start_) {
            std::uint32_t s2 = base + static_cast<std::uint32_t>(i--) * STATE;
            set_succ(s, 0);
            swap_states(s, s2);
        } else if (order < max_order_) {
            set_succ(s, cut_off(succ(s), order + 1));
        } else {
            set_succ(s, 0);
        }
        if (s == base) break;
    }

    if (i != num_stats(ctx) && order) {
        num_stats(ctx) = static_cast<std::uint8_t>(i);
        std::uint32_t s = base;
        if (i < 0) {
            free_units(s, nu);
            special_free_unit(ctx);
            return 0;
        }
        if (i == 0) {
            flags(ctx) = static_cast<std::uint8_t>((flags(ctx) & 0x10) + 0x08 * (sym(s) >= 0x40));
            copy_state(one_state(ctx), s);
            free_units(s, nu);
            freq(one_state(ctx)) = static_cast<std::uint8_t>((freq(one_state(ctx)) + 11) >> 3);
        } else {
            refresh(ctx, nu, summ(ctx) > 16u * static_cast<unsigned>(i));
        }
    }
    return ctx;
}

// Shrinks the stats block to the current count and, with `scale`, halves the frequencies.
void Ppmd8Decoder::Model::refresh(std::uint32_t ctx, unsigned old_nu, unsigned scale) {
    unsigned i = num_stats(ctx);
    std::uint32_t s = shrink_units(stats(ctx), old_nu, (i + 2) >> 1);
    set_stats(ctx, s);
    unsigned fl = (flags(ctx) & (0x10 + 0x04 * scale)) + 0x08 * (sym(s) >= 0x40);
    unsigned esc = summ(ctx) - freq(s);
    freq(s) = static_cast<std::uint8_t>((freq(s) + scale) >> scale);
    unsigned sum = freq(s);
    do {
        s += STATE;
        esc -= freq(s);
        freq(s) = static_cast<std::uint8_t>((freq(s) + scale) >> scale);
        sum += freq(s);
        fl |= 0x08 * (sym(s) >= 0x40);
    } while (--i);
    set_summ(ctx, sum + ((esc + scale) >> scale));
    flags(ctx) = static_cast<std::uint8_t>(fl);
}

// Builds the chain of binary contexts for the found symbol from context `c` upwards, along
// the suffixes whose states still point into the text (at `FoundState`'s successor).
std::uint32_t Ppmd8Decoder::Model::create_successors(bool skip, std::uint32_t s1, std::uint32_t c) {
    std::uint32_t up_branch = succ(found_);
    unsigned fsym = sym(found_);
    std::array<std::uint32_t, PPMD8_MAX_ORDER + 1> ps;
    unsigned num = 0;
    if (!skip) ps[num++] = found_;

    while (suffix(c)) {
        std::uint32_t s;
        c = suffix(c);
        if (s1) {
            s = s1;
            s1 = 0;
        } else if (num_stats(c) != 0) {
            s = find_state(c, fsym);
            if (!s) return 0;
            if (freq(s) < MAX_FREQ - 9) {
                freq(s)++;
                set_summ(c, summ(c) + 1);
            }
        } else {
            s = one_state(c);
            freq(s) =
                static_cast<std::uint8_t>(freq(s) + (num_stats(suffix(c)) == 0 && freq(s) < 24));
        }
        std::uint32_t successor = succ(s);
        if (successor != up_branch) {
            c = successor;
            if (num == 0) return c;
            break;
        }
        if (num == ps.size()) return 0;
        ps[num++] = s;
    }
    if (num == 0) return c;
    if (up_branch >= units_start_) return 0;

    unsigned up_sym = h_[up_branch];
    std::uint32_t up_succ = up_branch + 1;
    auto new_flags = static_cast<std::uint8_t>(0x10 * (fsym >= 0x40) + 0x08 * (up_sym >= 0x40));
    unsigned up_freq;
    if (num_stats(c) == 0) {
        up_freq = freq(one_state(c));
    } else {
        std::uint32_t s = find_state(c, up_sym);
        if (!s) return 0;
        unsigned cf = freq(s) - 1u;
        unsigned s0 = summ(c) - num_stats(c) - cf;
        if (s0 == 0) s0 = 1;
        up_freq = 1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0));
    }

    do {
        std::uint32_t c1 = alloc_context();
        if (!c1) return 0;
        num_stats(c1) = 0;
        flags(c1) = new_flags;
        sym(one_state(c1)) = static_cast<std::uint8_t>(up_sym);
        freq(one_state(c1)) = static_cast<std::uint8_t>(up_freq);
        set_succ(one_state(c1), up_succ);
        wr32(c1 + 8, c);
        set_succ(ps[--num], c1);
        c = c1;
    } while (num != 0);
    return c;
}

// The found state had no successor: point it and its suffixes' states without one at the
// text, and find (or build) the context the model continues in.
std::uint32_t Ppmd8Decoder::Model::reduce_order(std::uint32_t s1, std::uint32_t c) {
    std::uint32_t s = 0;
    std::uint32_t c1 = c;
    std::uint32_t up_branch = text_;
    unsigned fsym = sym(found_);

    set_succ(found_, up_branch);
    order_fall_++;
    for (;;) {
        if (s1) {
            c = suffix(c);
            s = s1;
            s1 = 0;
        } else {
            if (!suffix(c)) return c;
            c = suffix(c);
            if (num_stats(c)) {
                s = find_state(c, fsym);
                if (!s) return 0;
                if (freq(s) < MAX_FREQ - 9) {
                    freq(s) = static_cast<std::uint8_t>(freq(s) + 2);
                    set_summ(c, summ(c) + 2);
                }
            } else {
                s = one_state(c);
                freq(s) = static_cast<std::uint8_t>(freq(s) + (freq(s) < 32));
            }
        }
        if (succ(s)) break;
        set_succ(s, up_branch);
        order_fall_++;
    }

    if (succ(s) <= up_branch) {
        std::uint32_t saved = found_;
        found_ = s;
        set_succ(s, create_successors(false, 0, c));
        found_ = saved;
    }
    if (order_fall_ == 1 && c1 == max_ctx_) {
        set_succ(found_, succ(s));
        text_--;
    }
    return succ(s);
}

void Ppmd8Decoder::Model::update_model() {
    std::uint32_t fsucc = succ(found_);
    unsigned ffreq = freq(found_);
    unsigned fsym = sym(found_);
    std::uint32_t s = 0;

    // The symbol's state one order down gains too.
    if (ffreq < MAX_FREQ / 4 && suffix(min_ctx_)) {
        std::uint32_t c = suffix(min_ctx_);
        if (num_stats(c) == 0) {
            s = one_state(c);
            if (freq(s) < 32) freq(s)++;
        } else {
            s = stats(c);
            if (sym(s) != fsym) {
                s = find_state(c, fsym);
                if (!s) {
                    broken_ = true;
                    return;
                }
                if (freq(s) >= freq(s - STATE)) {
                    swap_states(s, s - STATE);
                    s -= STATE;
                }
            }
            if (freq(s) < MAX_FREQ - 9) {
                freq(s) = static_cast<std::uint8_t>(freq(s) + 2);
                set_summ(c, summ(c) + 2);
            }
        }
    }

    std::uint32_t c = max_ctx_;
    if (order_fall_ == 0 && fsucc) {
        std::uint32_t cs = create_successors(true, s, min_ctx_);
        if (!cs) {
            set_succ(found_, 0);
            restore_model(c);
        } else {
            set_succ(found_, cs);
            max_ctx_ = cs;
        }
        return;
    }

    h_[text_++] = static_cast<std::uint8_t>(fsym);
    std::uint32_t successor = text_;
    if (text_ >= units_start_) {
        restore_model(c);
        return;
    }

    if (!fsucc) {
        std::uint32_t cs = reduce_order(s, min_ctx_);
        if (!cs) {
            restore_model(c);
            return;
        }
        fsucc = cs;
    } else if (fsucc < units_start_) {
        std::uint32_t cs = create_successors(false, s, min_ctx_);
        if (!cs) {
            restore_model(c);
            return;
        }
        set_succ(found_, cs);
        fsucc = cs;
    }

    if (--order_fall_ == 0) {
        successor = fsucc;
        text_ -= (max_ctx_ != min_ctx_);
    }

    unsigned ns = num_stats(min_ctx_);
    unsigned s0 = summ(min_ctx_) - ns - ffreq;
    auto flag = static_cast<std::uint8_t>(0x08 * (fsym >= 0x40));

    // Every context from MaxContext down to (not including) MinContext learns the symbol.
    for (; c != min_ctx_ && c != 0; c = suffix(c)) {
        unsigned ns1 = num_stats(c);
        if (ns1 != 0) {
            if (ns1 & 1) {
                // The stats fill their units: grow by one unit when the class changes.
                unsigned old_nu = (ns1 + 1) >> 1;
                unsigned i = u2i(old_nu);
                if (i != u2i(old_nu + 1)) {
                    std::uint32_t ptr = alloc_units(i + 1);
                    if (!ptr) {
                        restore_model(c);
                        return;
                    }
                    std::uint32_t old = stats(c);
                    std::memmove(h_ + ptr, h_ + old, old_nu * UNIT);
                    insert_node(old, i);
                    set_stats(c, ptr);
                }
            }
            set_summ(c, summ(c) + (3 * ns1 + 1 < ns));
        } else {
            std::uint32_t s2 = alloc_units(0);
            if (!s2) {
                restore_model(c);
                return;
            }
            copy_state(s2, one_state(c));
            set_stats(c, s2);
            if (freq(s2) < MAX_FREQ / 4 - 1)
                freq(s2) = static_cast<std::uint8_t>(freq(s2) << 1);
            else
                freq(s2) = MAX_FREQ - 4;
            set_summ(c, freq(s2) + init_esc_ + (ns > 2));
        }
        std::uint32_t cf = 2 * ffreq * (summ(c) + 6);
        std::uint32_t sf = s0 + summ(c);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            set_summ(c, summ(c) + 4);
        } else {
            cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
            set_summ(c, summ(c) + cf);
        }
        std::uint32_t s2 = stats(c) + (ns1 + 1) * STATE;
        set_succ(s2, successor);
        sym(s2) = static_cast<std::uint8_t>(fsym);
        freq(s2) = static_cast<std::uint8_t>(cf);
        flags(c) |= flag;
        num_stats(c) = static_cast<std::uint8_t>(ns1 + 1);
    }
    max_ctx_ = min_ctx_ = fsucc;
}

// Halves the frequencies of MinContext (the found state moved to the front), dropping the
// states that reach zero.
void Ppmd8Decoder::Model::rescale() {
    std::uint32_t mc = min_ctx_;
    std::uint32_t base = stats(mc);
    std::uint32_t s = found_;
    if (s != base) {
        std::uint8_t t[STATE];
        std::memcpy(t, h_ + s, STATE);
        std::memmove(h_ + base + STATE, h_ + base, s - base);
        std::memcpy(h_ + base, t, STATE);
        s = base;
    }
    unsigned esc = summ(mc) - freq(s);
    freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
    unsigned adder = order_fall_ != 0;
    freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
    unsigned sum = freq(s);

    unsigned i = num_stats(mc);
    do {
        s += STATE;
        esc -= freq(s);
        freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
        sum += freq(s);
        if (freq(s) > freq(s - STATE)) {
            // Keep the list sorted: move this state up past the lower ones.
            std::uint8_t t[STATE];
            std::memcpy(t, h_ + s, STATE);
            std::uint32_t s1 = s;
            do {
                std::memcpy(h_ + s1, h_ + s1 - STATE, STATE);
                s1 -= STATE;
            } while (s1 != base && t[1] > freq(s1 - STATE));
            std::memcpy(h_ + s1, t, STATE);
        }
    } while (--i);

    if (freq(s) == 0) {
        unsigned old_ns = num_stats(mc);
        do {
            i++;
            s -= STATE;
        } while (freq(s) == 0);
        esc += i;
        num_stats(mc) = static_cast<std::uint8_t>(old_ns - i);
        if (num_stats(mc) == 0) {
            std::uint8_t t[STATE];
            std::memcpy(t, h_ + base, STATE);
            unsigned f = (2 * t[1] + esc - 1) / esc;
            t[1] = static_cast<std::uint8_t>(std::min(f, MAX_FREQ / 3));
            insert_node(base, u2i((old_ns + 2) >> 1));
            flags(mc) = static_cast<std::uint8_t>((flags(mc) & 0x10) + 0x08 * (t[0] >= 0x40));
            found_ = one_state(mc);
            std::memcpy(h_ + found_, t, STATE);
            return;
        }
        unsigned n0 = (old_ns + 2) >> 1, n1 = (num_stats(mc) + 2u) >> 1;
        if (n0 != n1) set_stats(mc, shrink_units(base, n0, n1));
        std::uint32_t p = stats(mc);
        unsigned fl = flags(mc) & ~0x08u;
        for (unsigned k = 0; k <= num_stats(mc); k++) fl |= 0x08 * (sym(p + k * STATE) >= 0x40);
        flags(mc) = static_cast<std::uint8_t>(fl);
    }
    set_summ(mc, sum + esc - (esc >> 1));
    flags(mc) |= 0x04;
    found_ = stats(mc);
}

int Ppmd8Decoder::Model::decode_symbol() {
    std::uint32_t mc = min_ctx_;
    unsigned ns = num_stats(mc);
    std::uint32_t count;
    if (ns != 0) {
        std::uint32_t s = stats(mc);
        unsigned total = summ(mc);
        if (!scale(total)) return -2;
        unsigned hi = freq(s);
        // A product in place of the quotient: the most probable symbol needs no division.
        if (code_ < std::uint64_t{range_} * hi) {
            prefetch_successor(s);
            decode(0, hi);
            found_ = s;
            unsigned symbol = sym(s);
            update1_0();
            return static_cast<int>(symbol);
        }
        count = code_ / range_;
        prev_success_ = 0;
        const std::uint8_t* const first = h_ + s;
        const std::uint8_t* const last = first + ns * STATE;
        if (const std::uint8_t* p = find_by_count(first, last, count, hi)) {
            found_ = s + static_cast<std::uint32_t>(p - first);
            prefetch_successor(found_);
            decode(hi - p[1], p[1]);
            unsigned symbol = p[0];
            update1();
            return static_cast<int>(symbol);
        }
        if (count >= total) return -2;
        decode(hi, total - hi);
        new_mask();
        for (const std::uint8_t* p = first; p <= last; p += STATE) mask_[p[0]] = 0;
    } else {
        std::uint32_t one = one_state(mc);
        std::uint16_t& prob =
            bin_summ_[T.bin_row[freq(one)]][(T.ns2bs[num_stats(suffix(mc))] + prev_success_ +
                                             flags(mc) + ((run_length_ >> 26) & 0x20)) &
                                            63];
        range_ >>= 14;
        prefetch_successor(one);
        if (code_ < std::uint64_t{range_} * prob) {
            decode(0, prob);
            prob = static_cast<std::uint16_t>(prob + (1u << INT_BITS) - ((prob + 32u) >> 7));
            found_ = one;
            unsigned symbol = sym(one);
            update_bin();
            return static_cast<int>(symbol);
        }
        decode(prob, BIN_SCALE - prob);
        prob = static_cast<std::uint16_t>(prob - ((prob + 32u) >> 7));
        init_esc_ = EXP_ESCAPE[prob >> 10];
        new_mask();
        mask_[sym(one)] = 0;
        prev_success_ = 0;
    }

    for (;;) {
        unsigned masked = num_stats(min_ctx_);
        do {
            order_fall_++;
            std::uint32_t up = suffix(min_ctx_);
            if (!up) return -1;
            min_ctx_ = up;
        } while (num_stats(min_ctx_) == masked);
        mc = min_ctx_;
        ns = num_stats(mc);

        // The total of the symbols not seen in the higher orders, two states a step (the
        // count is even when ns is odd; an odd count starts with one).
        std::uint32_t base = stats(mc);
        const std::uint8_t* const first = h_ + base;
        const std::uint8_t* const last = first + (ns + 1) * STATE;
        const std::uint8_t* p = first;
        unsigned hi = 0;
        if ((ns & 1) == 0) {
            hi = p[1] & mask_[p[0]];
            p += STATE;
        }
        for (; p != last; p += 2 * STATE)
            hi += (p[1] & mask_[p[0]]) + (p[STATE + 1] & mask_[p[STATE]]);

        See* see;
        unsigned esc;
        if (ns != 0xFF) {
            see = &see_[T.see_row[ns]][(summ(mc) > 11 * (ns + 1)) +
                                       2 * (2 * ns < num_stats(suffix(mc)) + masked) + flags(mc)];
            esc = see->mean();
        } else {
            see = &dummy_see_;
            esc = 1;
        }
        unsigned total = esc + hi;
        if (!threshold(total, count)) return -2;
        if (count < hi) {
            // Some unmasked state's range holds count, so the walk stops before `last`.
            p = first;
            unsigned acc = p[1] & mask_[p[0]];
            while (acc <= count) {
                p += STATE;
                acc += p[1] & mask_[p[0]];
            }
            std::uint32_t s = base + static_cast<std::uint32_t>(p - first);
            prefetch_successor(s);
            decode(acc - freq(s), freq(s));
            see->update();
            found_ = s;
            unsigned symbol = sym(s);
            update2();
            return static_cast<int>(symbol);
        }
        if (count >= total) return -2;
        decode(hi, total - hi);
        see->summ = static_cast<std::uint16_t>(see->summ + total);
        for (p = first; p != last; p += STATE) mask_[p[0]] = 0;
    }
}

// --- Ppmd8Decoder ------------------------------------------------------------------------------

Ppmd8Decoder::Ppmd8Decoder() = default;
Ppmd8Decoder::~Ppmd8Decoder() = default;

Result<void> Ppmd8Decoder::start(const Ppmd8Params& params, Pull pull, void* context) {
    failed_ = true;
    if (params.order < PPMD8_MIN_ORDER || params.order > PPMD8_MAX_ORDER ||
        params.memory < PPMD8_MIN_MEMORY || params.memory > PPMD8_MAX_MEMORY || !pull ||
        (params.restore != Ppmd8Restore::Restart && params.restore != Ppmd8Restore::CutOff))
        return fail(Error::make(ErrorKind::Internal, "invalid PPMd parameters"));
    if (!model_) model_ = std::make_unique<Model>();
    if (!model_->allocate(params.memory))
        return fail(Error::make(
            ErrorKind::Memory,
            "cannot allocate " + std::to_string(params.memory) + " bytes for the PPMd model"));
    model_->init(params.order, params.restore, pull, context);
    if (!model_->range_init()) {
        if (model_->past_end()) return fail(Error::data("unexpected end of PPMd data"));
        return fail(Error::data("PPMd data is damaged"));
    }
    failed_ = false;
    return {};
}

Result<void> Ppmd8Decoder::decode(std::span<std::uint8_t> out) {
    if (failed_) return fail(Error::make(ErrorKind::Internal, "PPMd decoder is not ready"));
    Model& m = *model_;
    for (auto& byte : out) {
        int c = m.decode_symbol();
        if (c < 0 || m.past_end() || m.broken()) {
            failed_ = true;
            if (m.past_end()) return fail(Error::data("unexpected end of PPMd data"));
            if (c == -1) return fail(Error::data("PPMd data ends before its declared size"));
            return fail(Error::data("PPMd data is damaged"));
        }
        byte = static_cast<std::uint8_t>(c);
    }
    return {};
}

// --- ZIP method 98 -------------------------------------------------------------------------

Result<Ppmd8Params> ppmd8_zip_params(std::uint16_t header) {
    Ppmd8Params p;
    p.order = (header & 0x0F) + 1u;
    p.memory = (((header >> 4) & 0xFFu) + 1u) << 20;
    unsigned restore = header >> 12;
    if (p.order < PPMD8_MIN_ORDER)
        return fail(Error::data("PPMd model order " + std::to_string(p.order) + " is invalid"));
    if (restore == 2)
        return fail(Error::make(ErrorKind::Unsupported, "PPMd model freezing is not supported"));
    if (restore > 2)
        return fail(Error::data("PPMd restore method " + std::to_string(restore) + " is invalid"));
    p.restore = static_cast<Ppmd8Restore>(restore);
    return p;
}

namespace {

class Ppmd8Zip final : public Stream {
  public:
    Ppmd8Zip(Input in, std::uint64_t size) : in_(std::move(in)), left_(size) {}

    Result<void> start(const Ppmd8Params& params) {
        buf_.resize(64 * 1024);
        auto r = dec_.start(params, &Ppmd8Zip::pull, this);
        if (!r) return fail(upstream_error(std::move(r.error())));
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (error_) return fail(*error_);
        if (out.empty() || left_ == 0) return 0;
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        auto r = dec_.decode(out.first(n));
        if (!r) {
            error_ = upstream_error(std::move(r.error()));
            return fail(*error_);
        }
        left_ -= n;
        return n;
    }

  private:
    static std::span<const std::uint8_t> pull(void* self) {
        auto& z = *static_cast<Ppmd8Zip*>(self);
        if (z.in_error_) return {};
        auto n = z.in_->read(z.buf_);
        if (!n) {
            z.in_error_ = std::move(n.error());
            return {};
        }
        return std::span<const std::uint8_t>(z.buf_).first(*n);
    }
    // A failure of the upstream shows as the decoder running out of data: report the cause.
    Error upstream_error(Error e) { return in_error_ ? *in_error_ : std::move(e); }

    Input in_;
    std::uint64_t left_;
    std::vector<std::uint8_t> buf_;
    Ppmd8Decoder dec_;
    std::optional<Error> in_error_;
    std::optional<Error> error_;
};

}  // namespace

Result<StreamPtr> ppmd8_zip(Input in, std::uint64_t size, std::uint64_t memory_limit) {
    std::array<std::uint8_t, 2> header{};
    auto got = in->read_full(header);
    if (!got) return fail(std::move(got.error()));
    if (size == 0 && *got == 0) return memory(std::span<const std::uint8_t>());
    if (*got != header.size()) return fail(Error::data("unexpected end of data"));
    auto params = ppmd8_zip_params(io::le16(header.data()));
    if (!params) return fail(std::move(params.error()));
    // Nothing to decode: no model is needed, whatever memory the header names.
    if (size == 0) return memory(std::span<const std::uint8_t>());
    if (memory_limit != 0 && params->memory > memory_limit)
        return fail(Error::memory_limit(params->memory, memory_limit));
    auto z = std::make_unique<Ppmd8Zip>(std::move(in), size);
    auto r = z->start(*params);
    if (!r) return fail(std::move(r.error()));
    return StreamPtr(std::move(z));
}

}  // namespace codecs
