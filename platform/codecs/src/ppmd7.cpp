// PPMd variant H (the 7z coder 03 04 01) with the 7z range coder, and the same model with
// the RAR 2.9 range coder: our own decoder.
//
// As in the variant I decoder, the model lives in one heap addressed by 32-bit offsets (0 is
// null), contexts and free blocks are 12-byte units and symbol states 6 bytes, and every field
// is read and written through memcpy-based accessors. The allocator's choices are part of the
// format: the decoder must make exactly the encoder's.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/methods.hpp"
#include "codecs/ppmd7.hpp"
#include "io/endian.hpp"
#include "ppmd_common.hpp"

namespace codecs {

namespace {

using namespace ppmd;

// Also the size of the state list in create_successors, so a larger order would need that array to
// grow with it.
constexpr unsigned MAX_ORDER = 64;
// At 2048 bytes restart_model gives 2048 / 8 / 12 * 7 * 12 = 1764 bytes to units and 284 to text.
// The 256 root states (1536 bytes) and the root context (12) still fit into the units.
constexpr std::uint32_t MIN_MEMORY = 1u << 11;
// Leaves room above the size for align_ (at most 4) and the extra unit of 12 bytes, so the end of
// the heap stays within a 32-bit offset.
constexpr std::uint32_t MAX_MEMORY = 0xFFFFFFFFu - 12 * 3;

// ns2indx groups symbol counts into classes that widen by one each time: 3 maps to 3, 4 and 5 to
// 4, 6 to 8 to 5, and so on up to 24 for 255. That is why see_ has 25 rows. ns2bs gives even
// column offsets into bin_summ_, since prev_success_ takes the lowest bit.
struct Tables7 {
    std::array<std::uint8_t, 256> ns2indx{};
    std::array<std::uint8_t, 256> ns2bs{};
    constexpr Tables7() {
        for (unsigned i = 0; i < 3; i++) ns2indx[i] = static_cast<std::uint8_t>(i);
        unsigned m = 3, k = 1;
        for (unsigned i = 3; i < 256; i++) {
            ns2indx[i] = static_cast<std::uint8_t>(m);
            if (--k == 0) k = ++m - 2;
        }
        ns2bs[0] = 0;
        ns2bs[1] = 2;
        for (unsigned i = 2; i < 11; i++) ns2bs[i] = 4;
        for (unsigned i = 11; i < 256; i++) ns2bs[i] = 6;
    }
};
constexpr Tables7 T7;

// The context tree and the range decoder that drives it. decode_symbol starts at min_ctx_, goes
// down the suffix links on every escape, and then one of the update functions adjusts the
// frequencies and chooses the next context. When the heap is full the whole model restarts in
// mid-stream while the range decoder carries on. allocate must succeed first, then restart, and
// the coder's start comes last; start does the last two for the 7z form.
class Model {
  public:
    Model(Input in) : in_(std::in_place, std::move(in), 64 * 1024) {}
    // The RAR form: bytes from a callback, and RAR's carry-less range coder.
    Model(RarPpmd::NextByte next, void* context) : next_(next), context_(context), rar_(true) {}

    bool allocate(std::uint32_t size) {
        // Between 1 and 4, so that align_ + size is a multiple of four and the units, laid out
        // downwards from the end, are aligned. It also keeps offset 0 out of use for null. A size
        // of 2050 gives 2 and an end at 2052.
        align_ = 4 - (size & 3);
        size_ = size;
        // calloc: untouched pages stay unmapped. One unit beyond the end heads the free list
        // while free blocks are glued.
        heap_.reset(static_cast<std::uint8_t*>(std::calloc(std::size_t{align_} + size + UNIT, 1)));
        h_ = heap_.get();
        if (h_) advise_huge_pages(h_, std::size_t{align_} + size + UNIT);
        return h_ != nullptr;
    }

    // The 7z coder opens with a zero byte and then four bytes of code, high byte first. The code
    // has to lie below the range, so all ones is refused.
    bool start(unsigned order) {
        restart(order);
        code_ = 0;
        range_ = 0xFFFFFFFFu;
        if (byte() != 0) return false;
        for (int i = 0; i < 4; i++) code_ = (code_ << 8) | byte();
        return code_ < 0xFFFFFFFFu && !past_end_;
    }

    void restart(unsigned order) {
        max_order_ = order;
        restart_model();
        // Receives the updates of contexts with all 256 symbols, whose escape frequency is fixed
        // at 1. Its mean is not read.
        dummy_see_ = {0, PERIOD_BITS, 64};
    }

    // RAR's coder starts on the next four bytes.
    bool start_rar() {
        // Only the coder starts afresh here. The model is left alone, so a block without a reset
        // continues with the statistics gathered so far.
        low_ = code_ = 0;
        range_ = 0xFFFFFFFFu;
        for (int i = 0; i < 4; i++) code_ = (code_ << 8) | byte();
        return !past_end_;
    }
    bool allocated() const { return h_ != nullptr; }

    // The next symbol; -1 for the end mark, -2 for damaged data.
    int decode_symbol();

    bool past_end() const { return past_end_; }
    const std::optional<Error>& input_error() const { return in_->error(); }

  private:
    // --- heap access ----------------------------------------------------------------------
    std::uint32_t rd32(std::uint32_t o) const {
        std::uint32_t v;
        std::memcpy(&v, h_ + o, 4);
        return v;
    }
    void wr32(std::uint32_t o, std::uint32_t v) { std::memcpy(h_ + o, &v, 4); }
    unsigned rd16(std::uint32_t o) const {
        std::uint16_t v;
        std::memcpy(&v, h_ + o, 2);
        return v;
    }
    void wr16(std::uint32_t o, unsigned v) {
        auto x = static_cast<std::uint16_t>(v);
        std::memcpy(h_ + o, &x, 2);
    }

    // Context: symbol count, total frequency, stats, suffix; a context of one symbol keeps its
    // state in place of the total and the stats.
    unsigned num_stats(std::uint32_t c) const { return rd16(c); }
    void set_num_stats(std::uint32_t c, unsigned v) { wr16(c, v); }
    unsigned summ(std::uint32_t c) const { return rd16(c + 2); }
    void set_summ(std::uint32_t c, unsigned v) { wr16(c + 2, v); }
    // Holds an offset only while the context has more than one symbol; with one, these bytes are
    // the successor of the state kept inline.
    std::uint32_t stats(std::uint32_t c) const { return rd32(c + 4); }
    void set_stats(std::uint32_t c, std::uint32_t v) { wr32(c + 4, v); }
    std::uint32_t suffix(std::uint32_t c) const { return rd32(c + 8); }
    void set_suffix(std::uint32_t c, std::uint32_t v) { wr32(c + 8, v); }
    // The inline state covers bytes 2 to 7: symbol and frequency lie over the total, the successor
    // over the stats offset. The suffix at byte 8 stays valid in both forms. Check num_stats
    // before using either view.
    static std::uint32_t one_state(std::uint32_t c) { return c + 2; }

    // State: symbol, frequency, successor.
    std::uint8_t& sym(std::uint32_t s) { return h_[s]; }
    std::uint8_t& freq(std::uint32_t s) { return h_[s + 1]; }
    // A successor is 0 for none, an offset up to text_ when the next context is not built yet and
    // only its place in the text is known, or a higher offset for a real context. Comparing with
    // text_ tells the last two apart.
    std::uint32_t succ(std::uint32_t s) const { return rd32(s + 2); }
    void set_succ(std::uint32_t s, std::uint32_t v) { wr32(s + 2, v); }
    // The next context is most often the found state's successor: its first read is a cache
    // miss that can overlap the range decoder's and the model's updates.
    void prefetch_successor(std::uint32_t s) const { __builtin_prefetch(h_ + succ(s)); }
    // The state of `symbol` among the stats from `s` on; looks at 257 states at most.
    std::uint32_t find_state(std::uint32_t s, std::uint8_t symbol) const {
        const std::uint8_t* const first = h_ + s;
        // A symbol enters a longer context only after it was found in a shorter one, so searches
        // along the suffix links expect a match. The limit just bounds the loop.
        const std::uint8_t* const last = first + 256 * STATE;
        const std::uint8_t* p = first;
        while (p[0] != symbol && p != last) p += STATE;
        return s + static_cast<std::uint32_t>(p - first);
    }
    void swap_states(std::uint32_t a, std::uint32_t b) {
        std::uint8_t t[STATE];
        std::memcpy(t, h_ + a, STATE);
        std::memcpy(h_ + a, h_ + b, STATE);
        std::memcpy(h_ + b, t, STATE);
    }

    // Free-block node while gluing: stamp, units, next, previous.
    unsigned stamp(std::uint32_t n) const { return rd16(n); }
    unsigned nu(std::uint32_t n) const { return rd16(n + 2); }
    std::uint32_t next(std::uint32_t n) const { return rd32(n + 4); }
    std::uint32_t prev(std::uint32_t n) const { return rd32(n + 8); }

    // --- allocator --------------------------------------------------------------------------
    void insert_node(std::uint32_t node, unsigned indx) {
        // The first four bytes of a free block link to the next block of its size. This overwrites
        // whatever was there, so callers copy anything they still need beforehand.
        wr32(node, free_[indx]);
        free_[indx] = node;
    }
    // The list must not be empty; callers test free_[indx] first.
    std::uint32_t remove_node(unsigned indx) {
        const std::uint32_t node = free_[indx];
        free_[indx] = rd32(node);
        return node;
    }
    // Keeps the first i2u(new_indx) units of the block for the caller and frees the rest. A rest
    // that is no size class goes into two lists: the next smaller class, and a remainder small
    // enough that its index is its unit count less one. With classes of 6 and 8 units, a rest of 7
    // becomes 6 and 1, and 7 - 6 - 1 = 0 is the list of single units.
    void split_block(std::uint32_t ptr, unsigned old_indx, unsigned new_indx) {
        const unsigned n = i2u(old_indx) - i2u(new_indx);
        ptr += i2u(new_indx) * UNIT;
        unsigned i = u2i(n);
        if (i2u(i) != n) {
            const unsigned k = i2u(--i);
            insert_node(ptr + k * UNIT, n - k - 1);
        }
        insert_node(ptr, i);
    }
    void glue_free_blocks();
    // The path for an empty list of this size: glue if the countdown has run out, then split the
    // first larger free block, and last take from the gap between text and units. Returns 0 when
    // nothing is left, on which the model restarts.
    std::uint32_t alloc_units_rare(unsigned indx) {
        if (glue_count_ == 0) {
            glue_free_blocks();
            if (free_[indx]) return remove_node(indx);
        }
        unsigned i = indx;
        do {
            if (++i == N_INDEXES) {
                const std::uint32_t bytes = i2u(indx) * UNIT;
                // Counts the times no larger block was free. glue_free_blocks sets it to 255, so
                // the next gluing comes after 255 such calls. It cannot wrap, as 0 leads to gluing
                // first.
                glue_count_--;
                // The units grow down towards the text; the strict comparison leaves at least one
                // byte between them.
                if (units_start_ - text_ > bytes) return units_start_ -= bytes;
                return 0;
            }
        } while (free_[i] == 0);
        const std::uint32_t r = remove_node(i);
        split_block(r, i, indx);
        return r;
    }
    // The order of the sources is fixed by the format: the exact free list, the gap from lo_unit_
    // upwards, then the rare path. Returns 0 when the heap is exhausted.
    std::uint32_t alloc_units(unsigned indx) {
        if (free_[indx]) return remove_node(indx);
        const std::uint32_t bytes = i2u(indx) * UNIT;
        if (bytes <= hi_unit_ - lo_unit_) {
            const std::uint32_t r = lo_unit_;
            lo_unit_ += bytes;
            return r;
        }
        return alloc_units_rare(indx);
    }
    // Prefers to move the states into a free block of the smaller size, which gives the old block
    // back whole; only without one is the old block split where it stands. The states may
    // therefore move, and the caller must store the returned offset.
    std::uint32_t shrink_units(std::uint32_t old, unsigned old_nu, unsigned new_nu) {
        const unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
        if (i0 == i1) return old;
        if (free_[i1]) {
            const std::uint32_t ptr = remove_node(i1);
            std::memmove(h_ + ptr, h_ + old, new_nu * UNIT);
            insert_node(old, i0);
            return ptr;
        }
        split_block(old, i0, i1);
        return old;
    }

    // --- model ------------------------------------------------------------------------------
    void restart_model();
    std::uint32_t create_successors(bool skip);
    void update_model();
    void rescale();
    void next_context() {
        const std::uint32_t c = succ(found_);
        // At full order there are no longer contexts to extend, and a successor above text_ is
        // already built, so the next context is reached without update_model.
        if (order_fall_ == 0 && c > text_) {
            min_ctx_ = max_ctx_ = c;
        } else {
            update_model();
        }
    }
    // For a found state that is not the first, as decode_symbol sends the first to update1_0; so a
    // state before it exists. It rises by one place at most, which keeps the list roughly sorted
    // by frequency.
    void update1() {
        std::uint32_t s = found_;
        freq(s) = static_cast<std::uint8_t>(freq(s) + 4);
        set_summ(min_ctx_, summ(min_ctx_) + 4);
        if (freq(s) > freq(s - STATE)) {
            swap_states(s, s - STATE);
            found_ = s -= STATE;
            // Tested only after a swap: a state that does not exceed its predecessor does not
            // exceed the limit either.
            if (freq(s) > MAX_FREQ) rescale();
        }
        next_context();
    }
    void update1_0() {
        // Measured before the frequencies grow: 9 of a total of 16 counts as a success (18 > 16),
        // 8 of 16 does not.
        prev_success_ = 2 * freq(found_) > summ(min_ctx_);
        run_length_ += prev_success_;
        set_summ(min_ctx_, summ(min_ctx_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > MAX_FREQ) rescale();
        next_context();
    }
    void update_bin() {
        // The frequency stops at 128, because frequency less one selects one of the 128 rows of
        // bin_summ_.
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + (freq(found_) < 128));
        prev_success_ = 1;
        run_length_++;
        next_context();
    }
    void update2() {
        set_summ(min_ctx_, summ(min_ctx_) + 4);
        freq(found_) = static_cast<std::uint8_t>(freq(found_) + 4);
        if (freq(found_) > MAX_FREQ) rescale();
        run_length_ = init_rl_;
        // Goes straight to update_model, since at least one escape has raised order_fall_ above 0
        // and next_context would end there anyway.
        update_model();
    }
    // Picks the adaptive escape estimate for a context after `masked` symbols were ruled out, and
    // returns it so that the caller can update it with the outcome. With 10 symbols, 4 masked, a
    // total of 90 and 20 symbols in the suffix, 6 remain: row ns2indx[5] = 4, column 1 (6 < 10) +
    // 2 (90 < 110) + 0, plus hi_flag_.
    See* make_esc_freq(unsigned masked, std::uint32_t& esc) {
        const unsigned ns = num_stats(min_ctx_);
        const unsigned non_masked = ns - masked;
        // Must come before the suffix is read, because the root context has none.
        if (ns == 256) {
            esc = 1;
            return &dummy_see_;
        }
        See* see = &see_[T7.ns2indx[non_masked - 1]]
                        [(non_masked < num_stats(suffix(min_ctx_)) - ns) +
                         2 * (summ(min_ctx_) < 11 * ns) + 4 * (masked > non_masked) + hi_flag_];
        esc = see->mean();
        return see;
    }

    // --- range decoder ----------------------------------------------------------------------
    std::uint32_t byte() {
        const int b = in_ ? in_->get() : next_(context_);
        if (b < 0) {
            // Past the end the decoder is fed zeros instead of stopping at once; callers look at
            // past_end() after a symbol and discard it.
            past_end_ = true;
            return 0;
        }
        return static_cast<std::uint32_t>(b);
    }
    void normalize() {
        if (rar_) {
            constexpr std::uint32_t BOT = 1u << 15;
            for (;;) {
                if ((low_ ^ (low_ + range_)) >= TOP) {
                    if (range_ >= BOT) break;
                    // The range is small but straddles a change of the top byte, so it is cut at
                    // the next multiple of BOT. For low_ 0x12FFF000 and range 0x2000 it becomes
                    // 0x1000, which ends exactly at 0x13000000. No carry can then reach bytes
                    // already shifted out.
                    range_ = (0 - low_) & (BOT - 1);
                }
                code_ = (code_ << 8) | byte();
                range_ <<= 8;
                low_ <<= 8;
            }
            return;
        }
        if (range_ < TOP) {
            code_ = (code_ << 8) | byte();
            range_ <<= 8;
            // Two steps are enough: a range of at least 2^24 divided by a 16-bit total leaves at
            // least 2^8, and two shifts of 8 bits bring that back to 2^24.
            if (range_ < TOP) {
                code_ = (code_ << 8) | byte();
                range_ <<= 8;
            }
        }
    }
    // How far the code lies into the range: RAR's coder keeps the range's low end apart.
    std::uint32_t offset() const { return rar_ ? code_ - low_ : code_; }
    // Leaves range_ divided by total, which the following decode call relies on. Rounding lets the
    // result reach total or more: range 1000 and total 300 give steps of 3, and offset 950 gives
    // 316. Callers check for that.
    std::uint32_t threshold(std::uint32_t total) {
        range_ /= total;
        return offset() / range_;
    }
    void decode(std::uint32_t start, std::uint32_t size) {
        if (rar_)
            low_ += start * range_;
        else
            code_ -= start * range_;
        range_ *= size;
        normalize();
    }
    // size0 is the share of a zero bit, which means the context's only symbol was found; a one bit
    // is an escape.
    bool decode_bit(unsigned size0) {
        if (rar_) {
            const bool bit = threshold(BIN_SCALE) >= size0;
            if (bit)
                decode(size0, BIN_SCALE - size0);
            else
                decode(0, size0);
            return bit;
        }
        // The one bit gets everything above the bound, including the rounding remainder. With
        // range 16777221 and size0 4096 the bound is 1024 * 4096 = 4194304, and 12582917 is left
        // for a one.
        const std::uint32_t bound = (range_ >> 14) * size0;
        bool bit;
        if (code_ < bound) {
            range_ = bound;
            bit = false;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = true;
        }
        normalize();
        return bit;
    }

    // Set only in the 7z form, and byte() chooses its source by it. input_error() dereferences it,
    // so it may be called in that form alone.
    std::optional<ByteInput> in_;
    RarPpmd::NextByte next_ = nullptr;
    void* context_ = nullptr;
    bool rar_ = false;
    std::uint32_t low_ = 0;
    // Owns the heap; h_ is the same pointer, kept raw for the accessors.
    std::unique_ptr<std::uint8_t[], FreeHeap> heap_;
    std::uint8_t* h_ = nullptr;
    std::uint32_t align_ = 0, size_ = 0;
    // From low to high the heap holds the text up to text_, a gap, and the units from units_start_
    // on. Within the units, the range from lo_unit_ to hi_unit_ has not been handed out yet:
    // blocks are taken from its bottom and new contexts from its top.
    std::uint32_t text_ = 0, units_start_ = 0, lo_unit_ = 0, hi_unit_ = 0;
    // min_ctx_ is the context in which the last symbol was found, max_ctx_ the longest one the
    // search began with; between symbols they are equal. found_ is the state of the last symbol.
    std::uint32_t min_ctx_ = 0, max_ctx_ = 0, found_ = 0;
    std::array<std::uint32_t, N_INDEXES> free_{};
    // order_fall_ tells how far the current context lies below the full order, and is 0 at full
    // order. init_esc_ carries the escape estimate of a one-symbol context over to update_model.
    unsigned glue_count_ = 0, max_order_ = 0, order_fall_ = 0, init_esc_ = 0;
    unsigned prev_success_ = 0, hi_flag_ = 0;
    int run_length_ = 0, init_rl_ = 0;
    std::array<std::array<std::uint16_t, 64>, 128> bin_summ_{};
    std::array<std::array<See, 16>, 25> see_{};
    See dummy_see_{};
    std::uint32_t code_ = 0, range_ = 0;
    // Once set it stays set, even across a restart of the model.
    bool past_end_ = false;
    // 0 for the symbols seen in the contexts escaped from, 0xFF for the others.
    std::array<std::uint8_t, 256> mask_{};
};

// Drops all statistics and builds the order-0 context with every byte value at frequency 1. It
// also runs in mid-stream whenever an allocation fails or the text meets the units; the encoder
// does so at the same symbol, so both sides stay in step.
void Model::restart_model() {
    free_.fill(0);
    text_ = align_;
    hi_unit_ = text_ + size_;
    // About seven eighths go to units and the rest to text: of 1 MiB, 917448 bytes and 131128
    // bytes. It must be computed before the root context takes the top unit.
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / UNIT * 7 * UNIT;
    glue_count_ = 0;
    order_fall_ = max_order_;
    // Negative at first, at order 6 for example -7; decode_symbol uses the sign to choose between
    // two sets of binary estimates.
    run_length_ = init_rl_ = -static_cast<int>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;
    hi_unit_ -= UNIT;
    min_ctx_ = max_ctx_ = hi_unit_;
    set_suffix(min_ctx_, 0);
    set_num_stats(min_ctx_, 256);
    // One for each symbol and one for the escape.
    set_summ(min_ctx_, 256 + 1);
    // Has to point at a state before anything is decoded, because the first escape reads its
    // symbol for hi_flag_.
    found_ = lo_unit_;
    set_stats(min_ctx_, lo_unit_);
    for (unsigned i = 0; i < 256; i++) {
        const std::uint32_t s = lo_unit_ + i * STATE;
        sym(s) = static_cast<std::uint8_t>(i);
        freq(s) = 1;
        set_succ(s, 0);
    }
    // 256 states of 6 bytes fill 128 units of 12.
    lo_unit_ += 256 / 2 * UNIT;
    for (unsigned i = 0; i < 128; i++)
        for (unsigned k = 0; k < 8; k++) {
            // Starting chance that a one-symbol context predicts correctly; it rises with the
            // symbol's frequency i + 1. The columns that differ only in the higher flags start out
            // equal.
            const auto v = static_cast<std::uint16_t>(BIN_SCALE - INIT_BIN_ESC[k] / (i + 2));
            for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = v;
        }
    for (unsigned i = 0; i < 25; i++)
        for (See& s : see_[i]) {
            s.shift = PERIOD_BITS - 4;
            // The estimate starts at 10 in row 0 and rises by 5 a row, to 130 in row 24.
            s.summ = static_cast<std::uint16_t>((5 * i + 10) << s.shift);
            s.count = 4;
        }
}

// Merges adjacent free blocks so that larger requests can be met again. All free lists are
// threaded into one ring through a head unit behind the heap, neighbours are joined, and the
// results are sorted back into lists. The order of each walk decides which blocks later
// allocations get, so it must not change.
void Model::glue_free_blocks() {
    const std::uint32_t head = align_ + size_;
    std::uint32_t n = head;
    glue_count_ = 255;
    // A doubly linked list of every free block.
    for (unsigned i = 0; i < N_INDEXES; i++) {
        const auto units = static_cast<std::uint16_t>(i2u(i));
        std::uint32_t nx = free_[i];
        free_[i] = 0;
        while (nx != 0) {
            const std::uint32_t node = nx;
            wr32(node + 4, n);  // next
            wr32(n + 8, node);  // the previous one's prev
            n = node;
            // Read the link before the next two writes, as stamp and unit count lie over the same
            // four bytes.
            nx = rd32(node);
            wr16(node, 0);
            wr16(node + 2, units);
        }
    }
    // A stamp other than 0 means not free. The head sits right behind the last unit, so this also
    // stops a block at the end of the heap from growing past it.
    wr16(head, 1);
    wr32(head + 4, n);
    wr32(n + 8, head);
    // Stops a free block that ends at lo_unit_ from absorbing the gap, whose bytes may well read
    // as a free stamp. With no gap, a unit already handed out lies there.
    if (lo_unit_ != hi_unit_) wr16(lo_unit_, 1);
    // Neighbours glued together.
    while (n != head) {
        const std::uint32_t node = n;
        std::uint32_t units = nu(node);
        for (;;) {
            const std::uint32_t node2 = node + units * UNIT;
            units += nu(node2);
            // The sum has to fit the 16-bit unit count. When the test fails, the units added just
            // above are simply dropped, as nothing has been stored yet.
            if (stamp(node2) != 0 || units >= 0x10000) break;
            wr32(prev(node2) + 4, next(node2));
            wr32(next(node2) + 8, prev(node2));
            wr16(node + 2, units);
        }
        n = next(node);
    }
    // Back into the lists by size.
    for (n = next(head); n != head;) {
        std::uint32_t node = n;
        const std::uint32_t nx = next(node);
        unsigned units = nu(node);
        // Longer blocks are cut into pieces of the largest class: 300 units become 128, 128 and
        // 44.
        for (; units > 128; units -= 128, node += 128 * UNIT) insert_node(node, N_INDEXES - 1);
        unsigned i = u2i(units);
        if (i2u(i) != units) {
            const unsigned k = i2u(--i);
            insert_node(node + k * UNIT, units - k - 1);
        }
        insert_node(node, i);
        n = nx;
    }
}

// Builds the contexts that follow the found symbol, for each context on the suffix chain whose
// state still points to the same place in the text. With `skip` the found state itself is left out
// and the caller links it. Returns the longest new context, or 0 when the heap is full, on which
// both callers restart the model.
std::uint32_t Model::create_successors(bool skip) {
    std::uint32_t c = min_ctx_;
    const std::uint32_t up_branch = succ(found_);
    std::array<std::uint32_t, MAX_ORDER> ps;  // only the first `count` are read
    unsigned count = 0;
    if (!skip) ps[count++] = found_;
    const std::uint8_t symbol = sym(found_);
    while (suffix(c)) {
        c = suffix(c);
        std::uint32_t s;
        if (num_stats(c) != 1) {
            s = stats(c);
            s = find_state(s, symbol);
        } else {
            s = one_state(c);
        }
        const std::uint32_t successor = succ(s);
        // This shorter context already has a real successor, which becomes the suffix of the
        // contexts built below. If no state was collected there is nothing to build, and it is the
        // answer itself.
        if (successor != up_branch) {
            c = successor;
            if (count == 0) return c;
            break;
        }
        if (count >= ps.size()) return 0;
        ps[count++] = s;
    }
    // The text byte at the shared place is the symbol that came next, so it becomes the only
    // symbol of each new context.
    const std::uint8_t up_symbol = h_[up_branch];
    std::uint8_t up_freq;
    if (num_stats(c) == 1) {
        up_freq = freq(one_state(c));
    } else {
        std::uint32_t s = stats(c);
        s = find_state(s, up_symbol);
        const std::uint32_t cf = freq(s) - 1u;
        const std::uint32_t s0 = summ(c) - num_stats(c) - cf;
        // Carries over how dominant the symbol is in the shorter context, with cf its frequency
        // less one and s0 the weight of the others. For s0 = 10, cf = 2 gives 1, cf = 3 gives 2,
        // and cf = 10 gives 1 + 49 / 20 = 3.
        up_freq = static_cast<std::uint8_t>(
            1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }
    do {
        std::uint32_t c1;
        // Unlike alloc_units, the gap comes before the free list here.
        if (hi_unit_ != lo_unit_) {
            c1 = hi_unit_ -= UNIT;
        } else if (free_[0]) {
            c1 = remove_node(0);
        } else {
            c1 = alloc_units_rare(0);
            if (!c1) return 0;
        }
        set_num_stats(c1, 1);
        const std::uint32_t os = one_state(c1);
        sym(os) = up_symbol;
        freq(os) = up_freq;
        // The new context's own successor is again only a place in the text, one byte further on.
        set_succ(os, up_branch + 1);
        set_suffix(c1, c);
        // Taken from the end of the list, so the shortest context is made first and can serve as
        // the suffix of the next longer one.
        set_succ(ps[--count], c1);
        c = c1;
    } while (count != 0);
    return c;
}

// Learns from the symbol just found: raises it in the next shorter context, records it in the
// text, makes sure its successor exists, and adds it to every context that had to escape. Any
// failed allocation restarts the model and abandons the rest.
void Model::update_model() {
    std::uint32_t fsucc = succ(found_);
    const std::uint8_t fsym = sym(found_);
    if (freq(found_) < MAX_FREQ / 4 && suffix(min_ctx_) != 0) {
        const std::uint32_t c = suffix(min_ctx_);
        if (num_stats(c) == 1) {
            const std::uint32_t s = one_state(c);
            if (freq(s) < 32) freq(s)++;
        } else {
            std::uint32_t s = stats(c);
            if (sym(s) != fsym) {
                s = find_state(s, fsym);
                // Moves up one place at most, as in update1. A state before it exists, because the
                // first one was ruled out above.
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
    // At full order no context escaped, so nothing is appended to the text and only the missing
    // successors are built.
    if (order_fall_ == 0) {
        min_ctx_ = max_ctx_ = create_successors(true);
        if (min_ctx_ == 0) {
            restart_model();
            return;
        }
        set_succ(found_, min_ctx_);
        return;
    }
    h_[text_++] = fsym;
    // The offset just after the appended symbol, where the next one will be written; new states
    // keep it until a real context is needed.
    std::uint32_t successor = text_;
    if (text_ >= units_start_) {
        restart_model();
        return;
    }
    if (fsucc) {
        if (fsucc <= successor) {  // it points into the text: the contexts are not built yet
            const std::uint32_t cs = create_successors(false);
            if (cs == 0) {
                restart_model();
                return;
            }
            fsucc = cs;
        }
        if (--order_fall_ == 0) {
            successor = fsucc;
            // At full order the states added below point to a real context, so the byte just
            // appended is not needed and is taken back. It stays if no context escaped. The text
            // length decides when the heap counts as full, so this has to match the encoder.
            text_ -= (max_ctx_ != min_ctx_);
        }
    } else {
        // The first time this symbol is seen here: its state remembers the place in the text, and
        // the next context is the current one.
        set_succ(found_, successor);
        fsucc = min_ctx_;
    }
    const unsigned ns = num_stats(min_ctx_);
    const std::uint32_t s0 = summ(min_ctx_) - ns - (freq(found_) - 1u);
    for (std::uint32_t c = max_ctx_; c != min_ctx_; c = suffix(c)) {
        const unsigned ns1 = num_stats(c);
        if (ns1 != 1) {
            // A unit holds two states, so an even count fills its units and one more state needs
            // another. The block is exchanged only if that falls into the next size class.
            if ((ns1 & 1) == 0) {
                const unsigned old_nu = ns1 >> 1;
                const unsigned i = u2i(old_nu);
                if (i != u2i(old_nu + 1)) {
                    const std::uint32_t ptr = alloc_units(i + 1);
                    if (!ptr) {
                        restart_model();
                        return;
                    }
                    const std::uint32_t old = stats(c);
                    std::memmove(h_ + ptr, h_ + old, old_nu * UNIT);
                    insert_node(old, i);
                    set_stats(c, ptr);
                }
            }
            // Raises the escape share of contexts with far fewer symbols than min_ctx_. With ns
            // 20, ns1 5 and a total of 30, both tests hold and 1 + 2 = 3 is added.
            set_summ(c, summ(c) + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (summ(c) <= 8 * ns1)));
        } else {
            const std::uint32_t s = alloc_units(0);
            if (!s) {
                restart_model();
                return;
            }
            // The inline state must be copied out first, as the new stats offset and total are
            // written over it.
            std::memcpy(h_ + s, h_ + one_state(c), STATE);
            set_stats(c, s);
            if (freq(s) < MAX_FREQ / 4 - 1)
                freq(s) = static_cast<std::uint8_t>(freq(s) << 1);
            else
                freq(s) = MAX_FREQ - 4;
            set_summ(c, freq(s) + init_esc_ + (ns > 3));
        }
        // Gives the new symbol a starting frequency in proportion to its weight in min_ctx_. For a
        // found frequency of 3, a total of 10 and s0 = 20, cf is 6 * 16 = 96 and sf is 30; 96 <
        // 180, so the frequency is 1 + 1 + 0 = 2 and the total grows by 3.
        std::uint32_t cf = 2u * freq(found_) * (summ(c) + 6);
        const std::uint32_t sf = s0 + summ(c);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            set_summ(c, summ(c) + 3);
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            set_summ(c, summ(c) + cf);
        }
        const std::uint32_t s = stats(c) + ns1 * STATE;
        set_succ(s, successor);
        sym(s) = fsym;
        freq(s) = static_cast<std::uint8_t>(cf);
        set_num_stats(c, ns1 + 1);
    }
    max_ctx_ = min_ctx_ = fsucc;
}

// Halves all frequencies of min_ctx_ once the found one passes the limit, sorts the states again,
// and drops those that reach zero. Both the stats block and the found state may move, so found_ is
// set anew at the end.
void Model::rescale() {
    const std::uint32_t base = stats(min_ctx_);
    std::uint32_t s = found_;
    // The found state moves to the front.
    if (s != base) {
        std::uint8_t tmp[STATE];
        std::memcpy(tmp, h_ + s, STATE);
        std::memmove(h_ + base + STATE, h_ + base, s - base);
        std::memcpy(h_ + base, tmp, STATE);
        s = base;
    }
    // Starts as the total less the first frequency and loses the others in the loop, which leaves
    // the escape's share.
    unsigned esc = summ(min_ctx_) - freq(s);
    // Below full order the halving rounds up, so a frequency of 1 survives; at full order it
    // becomes 0 and the symbol is removed.
    const unsigned adder = order_fall_ != 0;
    freq(s) = static_cast<std::uint8_t>((freq(s) + 4 + adder) >> 1);
    unsigned sum = freq(s);
    unsigned i = num_stats(min_ctx_) - 1;
    do {
        s += STATE;
        esc -= freq(s);
        freq(s) = static_cast<std::uint8_t>((freq(s) + adder) >> 1);
        sum += freq(s);
        if (freq(s) > freq(s - STATE)) {
            std::uint8_t tmp[STATE];
            std::memcpy(tmp, h_ + s, STATE);
            std::uint32_t s1 = s;
            do {
                std::memcpy(h_ + s1, h_ + s1 - STATE, STATE);
                s1 -= STATE;
            } while (s1 != base && tmp[1] > freq(s1 - STATE));
            std::memcpy(h_ + s1, tmp, STATE);
        }
    } while (--i);
    // The states are sorted now, so any zeros are at the end. Each symbol removed adds one to the
    // escape share.
    if (freq(s) == 0) {
        const unsigned ns = num_stats(min_ctx_);
        i = 0;
        do {
            i++;
            s -= STATE;
        } while (freq(s) == 0);
        esc += i;
        set_num_stats(min_ctx_, ns - i);
        if (num_stats(min_ctx_) == 1) {
            std::uint8_t tmp[STATE];
            std::memcpy(tmp, h_ + base, STATE);
            do {
                // A lone symbol moves into the context itself, which has no total, so its
                // frequency shrinks along with the escape share: 60 with a share of 5 becomes 30
                // with 2, then 15 with 1.
                tmp[1] = static_cast<std::uint8_t>(tmp[1] - (tmp[1] >> 1));
                esc >>= 1;
            } while (esc > 1);
            insert_node(base, u2i((ns + 1) >> 1));
            found_ = one_state(min_ctx_);
            std::memcpy(h_ + found_, tmp, STATE);
            return;
        }
        const unsigned n0 = (ns + 1) >> 1, n1 = (num_stats(min_ctx_) + 1) >> 1;
        if (n0 != n1) set_stats(min_ctx_, shrink_units(base, n0, n1));
    }
    // The escape share is halved too, rounding up: 5 becomes 3.
    set_summ(min_ctx_, sum + esc - (esc >> 1));
    found_ = stats(min_ctx_);
}

int Model::decode_symbol() {
    const unsigned ns = num_stats(min_ctx_);
    if (ns != 1) {
        const std::uint32_t s = stats(min_ctx_);
        const std::uint32_t total = summ(min_ctx_);
        // Also keeps the division below from dividing by zero.
        if (total == 0 || ns == 0) return -2;
        range_ /= total;
        const std::uint8_t* const first = h_ + s;
        std::uint32_t hi = first[1];
        // A product in place of the quotient: the most probable symbol needs no division.
        const std::uint32_t at = offset();
        if (at < std::uint64_t{range_} * hi) {
            prefetch_successor(s);
            decode(0, hi);
            found_ = s;
            // Taken before the update, which may swap or move the states.
            const std::uint8_t symbol = first[0];
            update1_0();
            return symbol;
        }
        const std::uint32_t count = at / range_;
        prev_success_ = 0;
        const std::uint8_t* const last = first + (ns - 1) * STATE;
        if (const std::uint8_t* p = find_by_count(first, last, count, hi)) {
            found_ = s + static_cast<std::uint32_t>(p - first);
            prefetch_successor(found_);
            // hi is now the upper end of the found state's range, so the range starts its
            // frequency lower.
            decode(hi - p[1], p[1]);
            const std::uint8_t symbol = p[0];
            update1();
            return symbol;
        }
        if (count >= total) return -2;
        // found_ still points to the previous symbol here, which is the one the flag describes.
        hi_flag_ = HB2FLAG(sym(found_));
        decode(hi, total - hi);
        mask_.fill(0xFF);
        for (const std::uint8_t* p = first; p <= last; p += STATE) mask_[p[0]] = 0;
    } else {
        const std::uint32_t os = one_state(min_ctx_);
        hi_flag_ = HB2FLAG(sym(found_));
        // The cell depends on the symbol's frequency, the last success, the size of the suffix
        // context, flags of the previous and the predicted symbol, and the sign of run_length_:
        // the shift by 26 brings the sign bit to 0x20.
        std::uint16_t& prob =
            bin_summ_[freq(os) - 1u]
                     [prev_success_ + T7.ns2bs[num_stats(suffix(min_ctx_)) - 1] + hi_flag_ +
                      2 * HB2FLAG(sym(os)) + ((run_length_ >> 26) & 0x20)];
        prefetch_successor(os);
        if (!decode_bit(prob)) {
            prob = static_cast<std::uint16_t>(prob + (1u << INT_BITS) - get_mean(prob));
            found_ = os;
            const std::uint8_t symbol = sym(os);
            update_bin();
            return symbol;
        }
        prob = static_cast<std::uint16_t>(prob - get_mean(prob));
        // Kept for update_model, which adds it to the total when this context gains its second
        // symbol.
        init_esc_ = EXP_ESCAPE[prob >> 10];
        mask_.fill(0xFF);
        mask_[sym(os)] = 0;
        prev_success_ = 0;
    }
    for (;;) {
        const unsigned masked = num_stats(min_ctx_);
        do {
            order_fall_++;
            if (!suffix(min_ctx_)) return -1;
            // A suffix holds all symbols of the longer context, so one with the same count has
            // nothing new to offer and is passed over. Each step still counts in order_fall_.
            // Escaping from the root is the end mark.
            min_ctx_ = suffix(min_ctx_);
        } while (num_stats(min_ctx_) == masked);
        const unsigned ns1 = num_stats(min_ctx_);
        if (ns1 < masked || ns1 > 256) return -2;
        // The total of the symbols not seen in the higher orders, without a branch per state:
        // the mask is 0 for a seen symbol and 0xFF for the others. Two states a step; an odd
        // count starts with one.
        const std::uint32_t base = stats(min_ctx_);
        const std::uint8_t* const first = h_ + base;
        const std::uint8_t* const end = first + ns1 * STATE;
        const std::uint8_t* p = first;
        std::uint32_t hi = 0;
        if (ns1 & 1) {
            hi = p[1] & mask_[p[0]];
            p += STATE;
        }
        for (; p != end; p += 2 * STATE)
            hi += (p[1] & mask_[p[0]]) + (p[STATE + 1] & mask_[p[STATE]]);
        std::uint32_t freq_sum;
        See* see = make_esc_freq(masked, freq_sum);
        freq_sum += hi;
        const std::uint32_t count = threshold(freq_sum);
        if (count < hi) {
            // Some unseen state's range holds count, so the walk stops before the end.
            p = first;
            std::uint32_t acc = p[1] & mask_[p[0]];
            while (acc <= count) {
                p += STATE;
                acc += p[1] & mask_[p[0]];
            }
            found_ = base + static_cast<std::uint32_t>(p - first);
            prefetch_successor(found_);
            decode(acc - p[1], p[1]);
            see->update();
            const std::uint8_t symbol = p[0];
            update2();
            return symbol;
        }
        if (count >= freq_sum) return -2;
        decode(hi, freq_sum - hi);
        // An escape raises the estimate for this kind of context by the whole total, while a found
        // symbol goes through update() instead.
        see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
        for (p = first; p != end; p += STATE) mask_[p[0]] = 0;
    }
}

// Yields exactly the given number of bytes and then reports the end by returning 0; start must
// have succeeded before read.
class Ppmd7Stream final : public Stream {
  public:
    Ppmd7Stream(Input in, std::uint64_t size) : model_(std::move(in)), left_(size) {}

    Result<void> start(unsigned order, std::uint32_t memory) {
        if (!model_.allocate(memory))
            return fail(Error::make(ErrorKind::Memory, "cannot allocate the PPMd model"));
        if (!model_.start(order)) return fail(damaged());
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = 0;
        while (n < out.size() && left_ > 0) {
            const int symbol = model_.decode_symbol();
            // An end mark before the expected size counts as damage. So does a symbol decoded with
            // zeros fed in after the end of the input.
            if (symbol < 0 || model_.past_end()) return fail(damaged());
            out[n++] = static_cast<std::uint8_t>(symbol);
            --left_;
        }
        return n;
    }

  private:
    Error damaged() const {
        // An error of the input comes first, since it also shows up as an early end of the data.
        if (model_.input_error()) return *model_.input_error();
        return Error::data(model_.past_end() ? "PPMd data end early" : "invalid PPMd data");
    }

    Model model_;
    std::uint64_t left_;
};

}  // namespace

struct RarPpmd::Impl : Model {
    using Model::Model;
};

RarPpmd::RarPpmd(NextByte next, void* context) : m_(std::make_unique<Impl>(next, context)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
RarPpmd::~RarPpmd() = default;

// Without `reset` the order and memory arguments are ignored and the existing model goes on, which
// needs an earlier start with a reset. A reset allocates the heap anew.
bool RarPpmd::start(bool reset, unsigned order, std::uint32_t memory) {
    if (reset) {
        if (order < 2 || order > MAX_ORDER || memory < MIN_MEMORY) return false;
        if (!m_->allocate(memory)) return false;
        m_->restart(order);
    } else if (!m_->allocated()) {
        return false;
    }
    return m_->start_rar();
}

int RarPpmd::decode() {
    const int symbol = m_->decode_symbol();
    // A symbol that needed bytes past the end is reported as damage.
    return m_->past_end() ? -2 : symbol;
}

// The five property bytes are the order and the memory size, low byte first: 06 00 00 00 01 means
// order 6 with 16 MiB. A memory_limit of 0 means no limit. The decoded size is required because
// the stream ends by count, not at an end mark.
Result<StreamPtr> ppmd7_decoder(Input in, std::span<const std::uint8_t> properties,
                                std::optional<std::uint64_t> size, std::uint64_t memory_limit) {
    if (properties.size() != 5) return fail(Error::data("PPMd properties must be 5 bytes"));
    const unsigned order = properties[0];
    const std::uint32_t memory = io::le32(&properties[1]);
    if (order < 2 || order > MAX_ORDER || memory < MIN_MEMORY || memory > MAX_MEMORY)
        return fail(Error::make(ErrorKind::Unsupported, "unsupported PPMd properties"));
    if (memory_limit && memory > memory_limit)
        return fail(Error::memory_limit(memory, memory_limit));
    if (!size) return fail(Error::make(ErrorKind::Internal, "PPMd data need their decoded size"));
    auto d = std::make_unique<Ppmd7Stream>(std::move(in), *size);
    if (auto r = d->start(order, memory); !r) return fail(std::move(r.error()));
    return d;
}

}  // namespace codecs
