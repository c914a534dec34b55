// The standard filters of the RAR 2.9 decoder and the audio blocks of RAR 2.0 against encoders
// written here: no archive at hand holds RGB, ITANIUM or RAR 2.0 audio data, so each is proved
// by undoing its own encoding of varied data.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "unpack.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// The values are passed to the decoder as the filter's kind, so their order matters: they run from
// E8 = 1 to AUDIO = 6.
enum { E8 = 1, E8E9, ITANIUM, DELTA, RGB, AUDIO };

// Runs the decoder's filter on a copy of `packed` and answers its result.
Bytes run(int kind, std::array<std::uint32_t, 7> r, Bytes packed) {
    // The length is taken before the resize, since the buffer then grows to hold the block, a
    // second area of n bytes for the filter to work in, and eight spare bytes. The filter answers
    // where its result lies, so the copy starts from that pointer and not from a fixed half.
    const auto n = static_cast<std::uint32_t>(packed.size());
    packed.resize(2 * n + 8);
    std::uint8_t* out = rar::run_filter3(kind, r.data(), packed.data(), packed.data() + n, n);
    return Bytes(out, out + n);
}

// Bytes with the patterns each filter looks for: x86 calls, bundles, smooth samples.
Bytes sample(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The low four bits pick the kind of byte and bits 8 to 15 give its value, so about one
        // byte in sixteen is 0xE8 and as many are 0xE9. The same seed gives the same bytes on each
        // run.
        const unsigned v = rng();
        b[i] = (v & 0xF) == 0 ? 0xE8 : (v & 0xF) == 1 ? 0xE9 : static_cast<std::uint8_t>(v >> 8);
    }
    return b;
}

// Reads four bytes, lowest first. The last is widened to unsigned before the shift, because a
// value of 0x80 or more would otherwise reach the sign bit of an int.
std::uint32_t get32(const std::uint8_t* d) {
    return d[0] | d[1] << 8 | d[2] << 16 | std::uint32_t(d[3]) << 24;
}

// Turns the relative operand after a call opcode into an absolute one. The offset plus the block's
// length must stay below FILE_SIZE, or the subtraction in the second range test would wrap.
Bytes encode_x86(Bytes d, bool e9, std::uint32_t offset) {
    constexpr std::uint32_t FILE_SIZE = 0x1000000;
    const auto n = static_cast<std::uint32_t>(d.size());
    // The check for n >= 4 keeps n - 4 from wrapping. After the increment i is at most n - 4, so
    // the four operand bytes lie inside the block.
    for (std::uint32_t i = 0; n >= 4 && i < n - 4;) {
        const std::uint8_t b = d[i++];
        if (b != 0xE8 && !(e9 && b == 0xE9)) continue;
        const std::uint32_t at = i + offset;
        const std::uint32_t rel = get32(&d[i]);
        // The mapping permutes the operands from -at up to FILE_SIZE, so it can be undone; others
        // stay as they are. With at = 0x100, 0x10 becomes 0x110, -0x10 becomes 0xF0 by wrapping,
        // and 0xFFFFF0, whose sum is too large, becomes -0x10.
        std::uint32_t stored = rel;
        if (rel + at < FILE_SIZE)
            stored = rel + at;
        else if (rel >= FILE_SIZE - at && rel < FILE_SIZE)
            stored = rel - FILE_SIZE;
        for (unsigned k = 0; k < 4; ++k) d[i + k] = static_cast<std::uint8_t>(stored >> 8 * k);
        // The operand is skipped so that an opcode value inside it is not taken for another call.
        i += 4;
    }
    return d;
}

// Reads n bits from bit position at, lowest bit first; n must be below 32. It loads five bytes
// whatever n is, so those must exist: position 42 loads bytes 5 to 9 and shifts by 2.
std::uint32_t field(const std::uint8_t* d, unsigned at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 5; ++i) v |= std::uint64_t(d[at / 8 + i]) << 8 * i;
    return static_cast<std::uint32_t>((v >> (at & 7)) & ((1u << n) - 1));
}

void set_field(std::uint8_t* d, unsigned at, unsigned n, std::uint32_t value) {
    for (unsigned i = 0; i < n; ++i) {
        const unsigned bit = at + i;
        d[bit / 8] = static_cast<std::uint8_t>((d[bit / 8] & ~(1u << (bit & 7))) |
                                               (((value >> i) & 1u) << (bit & 7)));
    }
}

// Adds the bundle's number to the 20-bit field of chosen slots. A bundle has 16 bytes: a five-bit
// template, then three slots of 41 bits starting at bits 5, 46 and 87.
Bytes encode_itanium(Bytes d, std::uint32_t offset) {
    static constexpr std::uint8_t MASKS[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
    offset >>= 4;
    // The last slot's field read starts in byte 15 and loads up to byte 19, past the bundle, so
    // the loop stops well before the end. The size check keeps the subtraction from wrapping.
    for (std::size_t at = 0; d.size() >= 21 && at < d.size() - 21; at += 16, ++offset) {
        std::uint8_t* b = &d[at];
        const int t = (b[0] & 0x1F) - 0x10;
        if (t < 0) continue;
        for (unsigned i = 0; i <= 2; ++i) {
            const unsigned start = i * 41 + 5;
            // Bit i of the mask says whether slot i is looked at for this template. The tested
            // bits, 37 to 40 of the slot, lie outside the changed bits 13 to 32, so a decoder
            // makes the same choice on encoded data.
            if (!(MASKS[t] & (1u << i)) || field(b, start + 37, 4) != 5) continue;
            // The sum wraps at 20 bits: 0xFFFFF in bundle 2 becomes 1.
            set_field(b, start + 13, 20, (field(b, start + 13, 20) + offset) & 0xFFFFF);
        }
    }
    return d;
}

// Writes one channel after another, each byte as the previous sample less the current one, modulo
// 256. Two channels of {10, 50, 12, 53} give {246, 254, 206, 253}.
Bytes encode_delta(const Bytes& d, unsigned channels) {
    Bytes out;
    for (unsigned c = 0; c < channels; ++c) {
        std::uint8_t prev = 0;
        for (std::size_t i = c; i < d.size(); i += channels) {
            out.push_back(static_cast<std::uint8_t>(prev - d[i]));
            prev = d[i];
        }
    }
    return out;
}

Bytes encode_rgb(const Bytes& d, std::uint32_t width, std::uint32_t red) {
    const std::size_t n = d.size();
    Bytes t = d;  // before the green difference is added back
    // The byte at red + 1 is subtracted from its two neighbours. A pixel cut off by the end of the
    // block keeps its bytes.
    for (std::size_t i = red; i + 2 < n; i += 3) {
        t[i] = static_cast<std::uint8_t>(d[i] - d[i + 1]);
        t[i + 2] = static_cast<std::uint8_t>(d[i + 2] - d[i + 1]);
    }
    Bytes out;
    for (std::size_t c = 0; c < 3; ++c) {
        int prev = 0;
        for (std::size_t i = c; i < n; i += 3) {
            int predicted = prev;
            // Until the byte up and to the left exists, the prediction is the previous byte of the
            // same colour. After that the nearest of left, up and up-left to left + up - up_left
            // wins, with ties going in that order: 10, 20 and 10 give 20, so up is taken.
            if (i >= width + 3) {
                const int up = t[i - width], up_left = t[i - width - 3];
                const int p = prev + up - up_left;
                const int pa = std::abs(p - prev), pb = std::abs(p - up),
                          pc = std::abs(p - up_left);
                predicted = pa <= pb && pa <= pc ? prev : pb <= pc ? up : up_left;
            }
            out.push_back(static_cast<std::uint8_t>(predicted - t[i]));
            // Prediction runs on the values after the green subtraction, so prev must come from t
            // and not from d.
            prev = t[i];
        }
    }
    return out;
}

// The audio predictors' weights: each term's error is summed, and every 32 samples the
// weight of the term that erred least moves by one.
template <std::size_t N>
void adapt(long (&dif)[2 * N + 1], const int (&terms)[N], int (&k)[N], int e, bool now) {
    // Slot 0 sums the error with the weights unchanged; slots 1 + 2j and 2 + 2j sum it with term j
    // taken away or added.
    dif[0] += std::abs(e);
    for (std::size_t j = 0; j < N; ++j) {
        dif[1 + 2 * j] += std::abs(e - terms[j]);
        dif[2 + 2 * j] += std::abs(e + terms[j]);
    }
    if (!now) return;
    // The strict comparison lets the lowest slot win a tie, so equal sums leave the weights alone.
    std::size_t best = 0;
    for (std::size_t j = 1; j < 2 * N + 1; ++j)
        if (dif[j] < dif[best]) best = j;
    // The sums restart even when no weight moves.
    for (long& x : dif) x = 0;
    if (best == 0) return;
    int& kk = k[(best - 1) / 2];
    // An odd slot lowers its weight and an even one raises it. The bounds are tested before the
    // step, so a weight stays within -17 to 16.
    if (best % 2 == 1 && kk >= -16) --kk;
    if (best % 2 == 0 && kk < 16) ++kk;
}

// The audio predictor run forwards: each byte stored is the prediction less the sample.
Bytes encode_audio(const Bytes& d, unsigned channels) {
    Bytes out;
    for (unsigned c = 0; c < channels; ++c) {
        int prev = 0, delta = 0, d1 = 0, d2 = 0, d3 = 0;
        int k[3] = {0, 0, 0};
        long dif[7] = {};
        unsigned count = 0;
        for (std::size_t i = c; i < d.size(); i += channels, ++count) {
            // The order matters: d3 takes the old d2, and d2 needs the old d1 before that is
            // replaced.
            d3 = d2;
            d2 = delta - d1;
            d1 = delta;
            const int predicted = ((8 * prev + k[0] * d1 + k[1] * d2 + k[2] * d3) >> 3) & 0xFF;
            const auto stored = static_cast<std::uint8_t>(predicted - d[i]);
            out.push_back(stored);
            // The difference is wrapped to a signed byte, so a step from 250 to 4 counts as 10 and
            // not -246.
            delta = static_cast<std::int8_t>(static_cast<std::uint8_t>(d[i] - prev));
            prev = d[i];
            const int ds[3] = {d1, d2, d3};
            // The count starts at zero here, so the first sample already triggers an adaptation.
            // Its terms are all zero, the sums tie and no weight moves.
            adapt(dif, ds, k, static_cast<std::int8_t>(stored) * 8, count % 32 == 0);
        }
    }
    return out;
}

TEST(RarFilters, EachStandardFilterUndoesItsEncoding) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        // The lengths 3017 to 3068 are not multiples of 16, so each block ends in a partial
        // bundle.
        const Bytes data = sample(3000 + 17 * seed, seed);
        const std::uint32_t offset = 0x123456 * seed;
        EXPECT_EQ(run(E8, {0, 0, 0, 0, 0, 0, offset}, encode_x86(data, false, offset)), data);
        EXPECT_EQ(run(E8E9, {0, 0, 0, 0, 0, 0, offset}, encode_x86(data, true, offset)), data);
        EXPECT_EQ(run(ITANIUM, {0, 0, 0, 0, 0, 0, offset}, encode_itanium(data, offset)), data);
        EXPECT_EQ(run(DELTA, {seed + 1}, encode_delta(data, seed + 1)), data);
        EXPECT_EQ(run(AUDIO, {seed}, encode_audio(data, seed)), data);
        // Rows hold 11 to 14 whole pixels. The filter is given the width plus three, while the
        // encoder takes the plain width; seed % 3 tries each position of red.
        const std::uint32_t width = 3 * (10 + seed);
        EXPECT_EQ(run(RGB, {width + 3, seed % 3}, encode_rgb(data, width, seed % 3)), data);
    }
}

TEST(RarFilters, TheTransformsChangeWhatTheyShould) {
    // The encoders above are not identities, so the round trips prove the decoder.
    const Bytes data = sample(4096, 9);
    EXPECT_NE(encode_x86(data, true, 100), data);
    EXPECT_NE(encode_itanium(data, 0x1000), data);
    EXPECT_NE(encode_audio(data, 2), data);
    EXPECT_NE(encode_rgb(data, 30, 1), data);
    // Parameters the filters refuse leave the block as it is.
    EXPECT_EQ(run(DELTA, {0}, data), data);
    EXPECT_EQ(run(AUDIO, {129}, data), data);
    EXPECT_EQ(run(RGB, {3, 3}, data), data);
    // Three bytes are too few for an opcode and its four-byte operand, so the block comes back
    // unchanged.
    EXPECT_EQ(run(E8, {}, Bytes{0xE8, 1, 2}), (Bytes{0xE8, 1, 2}));
}

}  // namespace

namespace {

// Bits most significant first, as the RAR decoders read them.
struct BitWriter {
    Bytes out;
    // Counts bits, not bytes; a new zero byte is appended whenever the count reaches a byte
    // boundary. Writing 0b10 in two bits first gives 0x80.
    unsigned used = 0;
    void put(std::uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if (used % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
            ++used;
        }
    }
};

// The RAR 2.0 audio predictor of one channel, run forwards: answers the difference coded for
// each sample.
Bytes encode_audio20(const Bytes& samples) {
    int k[5] = {}, d[4] = {}, last_delta = 0, channel_delta = 0;
    long dif[11] = {};
    std::uint32_t count = 0, last = 0;
    Bytes out;
    for (std::uint8_t sample : samples) {
        // Counted before use, so the first adaptation comes at sample 32, unlike in encode_audio.
        ++count;
        d[3] = d[2];
        d[2] = d[1];
        d[1] = last_delta - d[0];
        d[0] = last_delta;
        // The sum is unsigned, so a negative weighted part wraps; only bits 3 to 10 survive the
        // shift and mask, and those are the same as in signed arithmetic.
        const int predicted = static_cast<int>(
            ((8 * last + static_cast<std::uint32_t>(k[0] * d[0] + k[1] * d[1] + k[2] * d[2] +
                                                    k[3] * d[3] + k[4] * channel_delta)) >>
             3) &
            0xFF);
        const auto delta = static_cast<std::uint8_t>(predicted - sample);
        out.push_back(delta);
        const int terms[5] = {d[0], d[1], d[2], d[3], channel_delta};
        // With a single channel both differences hold the same value, yet they feed separate
        // terms: one goes through the history in d, the other straight into the fifth term.
        channel_delta = last_delta =
            static_cast<std::int8_t>(static_cast<std::uint8_t>(sample - last));
        last = sample;
        adapt(dif, terms, k, static_cast<std::int8_t>(delta) * 8, count % 32 == 0);
    }
    return out;
}

TEST(RarFilters, Rar20AudioBlocksDecodeWhatThePredictorCoded) {
    Bytes samples(5000);
    // The values lie between 28 and 232, so the cast to a byte does not wrap.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint8_t>(128 + 100 * std::sin(i * 0.05) + (i * 7 % 5));
    // One audio channel; its code gives symbols 0..253 eight bits and 254..256 nine.
    BitWriter w;
    w.put(0b10, 2);
    w.put(0, 2);
    // Only symbols 8 and 9 get a code, of one bit each, so the 257 lengths that follow cost one
    // bit apiece: 0 for length 8 and 1 for length 9. The 254 short codes are 0 to 253, so the long
    // ones start at 254 * 2 = 508.
    for (unsigned i = 0; i < 19; ++i) w.put(i == 8 || i == 9 ? 1 : 0, 4);
    for (unsigned sym = 0; sym < 257; ++sym) w.put(sym < 254 ? 0 : 1, 1);
    for (std::uint8_t delta : encode_audio20(samples)) {
        if (delta < 254)
            w.put(delta, 8);
        else
            w.put(508 + (delta - 254u), 9);
    }
    // Zero bits after the last code give a decoder that looks ahead something to read.
    w.put(0, 32);
    std::size_t at = 0;
    rar::PackedSource source;
    // Answers zero once the data is used up. The writer and the position are captured by reference
    // and must outlive the decoding.
    source.read = [&](std::uint8_t* out, std::size_t n) {
        const std::size_t k = std::min(n, w.out.size() - at);
        std::copy_n(w.out.begin() + static_cast<long>(at), k, out);
        at += k;
        return static_cast<long>(k);
    };
    Bytes decoded;
    rar::Unpack3 unpack;
    ASSERT_EQ(unpack.decode(
                  source,
                  [&](const std::uint8_t* d, std::size_t n) {
                      decoded.insert(decoded.end(), d, d + n);
                      return 0;
                  },
                  samples.size(), true, false, 0, 20),
              0);
    EXPECT_EQ(decoded, samples);
    EXPECT_NE(encode_audio20(samples), samples);
}

}  // namespace
