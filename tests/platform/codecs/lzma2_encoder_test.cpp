// LZMA2 encoders that share one memory, as the files of a 7z archive do: each one takes the
// tables the one before left (dirty) when the sizes match, and must still write exactly what a
// fresh encoder writes, which the decoder turns back into the input.
#include <gtest/gtest.h>

#include "codec_support.hpp"
#include "codecs/methods.hpp"

namespace {

using ct::Bytes;

Bytes encode(const Bytes& plain, std::uint32_t dictionary,
             std::shared_ptr<codecs::EncoderMemory> memory) {
    codecs::Lzma2Settings settings;
    settings.dictionary = dictionary;
    auto coded = ct::drain(codecs::lzma2_encoder(codecs::memory(plain), settings, memory));
    EXPECT_TRUE(coded) << coded.error().text;
    return coded ? *coded : Bytes{};
}

TEST(Lzma2Encoder, SharedMemoryWritesWhatFreshEncodersWrite) {
    constexpr std::uint32_t MIB = 1u << 20;
    const Bytes text = ct::text_bytes(MIB, 1);
    const Bytes mixed = ct::concat({ct::random_bytes(MIB / 2, 2), ct::text_bytes(MIB / 2, 3)});
    const Bytes small = ct::text_bytes(100'000, 4);
    // One-MiB dictionaries have tables past the huge-page size (taken again by the next of the
    // same size); the small one's come from the heap, and 4 MiB takes none of those kept.
    const struct {
        const Bytes* plain;
        std::uint32_t dictionary;
    } runs[] = {{&text, MIB}, {&mixed, MIB}, {&small, 128 * 1024}, {&mixed, 4 * MIB},
                {&text, MIB}, {&text, MIB},  {&small, MIB},        {&mixed, MIB}};
    auto shared = codecs::encoder_memory();
    for (const auto& run : runs) {
        SCOPED_TRACE(std::to_string(run.plain->size()) + " bytes, dictionary " +
                     std::to_string(run.dictionary));
        const Bytes coded = encode(*run.plain, run.dictionary, shared);
        EXPECT_EQ(coded, encode(*run.plain, run.dictionary, nullptr));
        auto back = ct::drain(
            codecs::lzma2(codecs::memory(coded), codecs::lzma2_property(run.dictionary), 0));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, *run.plain);
    }
}

}  // namespace
