/*
 * Computes the BLAKE2sp digest by dealing input in 64-byte blocks round-robin to eight leaf
 * hashes, then hashing their digests in leaf order with a root node. Blake2sp collects a 512-byte
 * stripe and hands each leaf its own 64 bytes; Blake2s does the compression for leaves and root
 * alike, told apart by the parameters mixed into its starting state. Both buffer their input, so
 * the split of data between update calls does not change the result. final() uses up the state, so
 * an object serves one message.
 */
#include "blake2sp.hpp"

#include <cstring>

namespace rar {

namespace {

constexpr std::array<std::uint32_t, 8> IV{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                          0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint8_t SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must lie in 1..31, since a shift by 32 is undefined; the callers pass 16, 12, 8 and 7.
std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

Blake2s::Blake2s(unsigned offset, bool root) : h_(IV) {
    // Parameter block: digest 32, key 0, fanout 8, depth 2; node offset; node depth; inner 32.
    h_[0] ^= 0x02080020;
    h_[2] ^= offset;
    // Node depth sits in bits 16 to 23 and inner length in bits 24 to 31: a leaf mixes in
    // 0x20000000, the root 0x20010000.
    h_[3] ^= (root ? 1u : 0u) << 16 | 32u << 24;
    // The last node of each tree level is flagged: leaf 7 among the leaves, and the root, alone on
    // its level.
    last_node_ = root || offset == 7;
}

// count_ must already include the bytes of this block, without zero padding, because it is mixed
// into the state here.
void Blake2s::compress(const std::uint8_t* block, bool last) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    std::uint32_t v[16];
    for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = IV[i];
    v[12] ^= static_cast<std::uint32_t>(count_);
    v[13] ^= static_cast<std::uint32_t>(count_ >> 32);
    if (last) {
        v[14] = ~v[14];
        if (last_node_) v[15] = ~v[15];
    }
    auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] = v[a] + v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    // Ten rounds, each mixing the four columns of the 4x4 state and then its four diagonals, with
    // the message words in that round's order.
    for (const auto& s : SIGMA) {
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::update(std::span<const std::uint8_t> data) {
    // The last block is compressed only at the end: it carries the final flag.
    while (!data.empty()) {
        if (fill_ == 64) {
            count_ += 64;
            compress(buf_.data(), false);
            fill_ = 0;
        }
        const std::size_t n = std::min(data.size(), 64 - fill_);
        std::memcpy(buf_.data() + fill_, data.data(), n);
        fill_ += n;
        data = data.subspan(n);
    }
}

std::array<std::uint8_t, 32> Blake2s::final() {
    // A short last block counts only its real bytes, so zero padding cannot be confused with zeros
    // in the data. Empty input still compresses one zero block, with a count of 0.
    count_ += fill_;
    std::memset(buf_.data() + fill_, 0, 64 - fill_);
    compress(buf_.data(), true);
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (8 * j));
    return out;
}

Blake2sp::Blake2sp()
    : leaves_{Blake2s(0, false), Blake2s(1, false), Blake2s(2, false), Blake2s(3, false),
              Blake2s(4, false), Blake2s(5, false), Blake2s(6, false), Blake2s(7, false)} {}

void Blake2sp::update(std::span<const std::uint8_t> data) {
    // Keep the last 512 bytes back until more follow, so that every leaf sees its last block
    // at the end.
    while (!data.empty()) {
        if (fill_ == buf_.size()) {
            for (int i = 0; i < 8; ++i) leaves_[i].update({buf_.data() + 64 * i, 64});
            fill_ = 0;
        }
        const std::size_t n = std::min(data.size(), buf_.size() - fill_);
        std::memcpy(buf_.data() + fill_, data.data(), n);
        fill_ += n;
        data = data.subspan(n);
    }
}

std::array<std::uint8_t, 32> Blake2sp::final() {
    // Shares out the partial stripe: with 100 bytes held, leaf 0 gets 64, leaf 1 gets 36 and the
    // others nothing.
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t start = 64 * i;
        if (fill_ > start)
            leaves_[i].update({buf_.data() + start, std::min<std::size_t>(64, fill_ - start)});
    }
    Blake2s root(0, true);
    // Leaves that got no data still give a digest, so the root hashes 8 * 32 = 256 bytes whatever
    // the input length.
    for (auto& leaf : leaves_) {
        const auto d = leaf.final();
        root.update(d);
    }
    return root.final();
}

}  // namespace rar
