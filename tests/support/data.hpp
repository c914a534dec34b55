#pragma once
// Test data made from a seed: the same bytes on every run.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace th {

// Bytes that no compressor can shrink.
template <class Out = std::string>
Out noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Out out(n, 0);
    for (auto& b : out) b = static_cast<typename Out::value_type>(rng());
    return out;
}

// Compressible text with some variety, so that encoders make dynamic Huffman blocks.
template <class Out = std::string>
Out text(std::size_t n, std::uint64_t seed) {
    static constexpr std::string_view words[] = {"amber ", "birch ",    "cedar\n", "dune ",
                                                 "ember ", "fjord, ",   "grove. ", "heath ",
                                                 "inlet ", "juniper\n", "kelp ",   "loam "};
    std::mt19937_64 rng(seed);
    Out out;
    while (out.size() < n) {
        const std::string_view w = words[rng() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

}  // namespace th
