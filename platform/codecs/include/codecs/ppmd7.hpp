#pragma once
// PPMd variant H as RAR 2.9 data carry it: the model of the 7z coder with RAR's own range
// coder, fed one byte at a time by its owner (whose stream mixes PPMd and LZ blocks).
#include <cstdint>
#include <memory>

namespace codecs {

class RarPpmd {
  public:
    // The next coded byte, or -1 at the end of the data.
    using NextByte = int (*)(void* context);

    RarPpmd(NextByte next, void* context);
    ~RarPpmd();
    RarPpmd(const RarPpmd&) = delete;
    RarPpmd& operator=(const RarPpmd&) = delete;

    // Starts a block: with `reset`, a new model of `order` in `memory` bytes (the caller holds
    // it to its limit first); without, the model so far. Then the coder reads its first four
    // bytes. False for bad parameters, no memory, no model to go on with or no data.
    bool start(bool reset, unsigned order, std::uint32_t memory);

    // The next symbol; -1 at the model's end mark, -2 for damaged or missing data.
    int decode();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_;
};

}  // namespace codecs
