#pragma once
// The byte sink under every tar archive and single-file stream the engine writes: bytes pass
// through unchanged (plain tar) or as one gzip, bzip2, xz or Zstandard stream into the writer
// below, which the sink borrows and never finishes.
//
//     auto sink = compress::Sink::make(file, CreateKind::TarXz, 6);
//     tar::Writer w(**sink); ...                 // writes go through the encoder
//     (*sink)->finish();                         // ends the stream; then finish `file` itself
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/format.hpp"

namespace quorvel::compress {

class Sink final : public io::Sink {
  public:
    // The variant for the kind (Tar plain; TarGz and GZip gzip; TarBz2 and BZip2 bzip2; TarXz and
    // Xz xz; TarZst and Zstandard Zstandard) at a level of 0 to 9. bzip2 takes level 0 as 1, its
    // smallest block. The archive kinds SevenZ, SevenZSfx and Zip are refused.
    static io::Result<std::unique_ptr<Sink>> make(io::Sink& out, CreateKind kind, int level);
    ~Sink() override;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // One encoder step: the output held so far goes to the writer below first, then the
    // encoder takes what it will of `data`; answers the bytes it took, which may be none.
    io::Result<std::size_t> write_some(std::span<const std::uint8_t> data);
    // Every byte of `data`, step after step.
    io::Result<void> write(std::span<const std::uint8_t> data) override;
    // Makes the encoder give out everything it holds, into the writer below.
    io::Result<void> flush();
    // A compressed stream only goes forwards: refused.
    io::Result<void> seek(std::uint64_t position) override;
    // The bytes taken in so far.
    std::uint64_t position() const override { return consumed_; }
    // Ends the stream (gzip's trailer, the xz index, the Zstandard epilogue) and releases the
    // encoder; the writer below is left open and unfinished.
    io::Result<void> finish() override;

    struct Encoder;

  private:
    Sink(io::Sink& out, std::unique_ptr<Encoder> encoder);
    io::Result<void> drain();
    io::Result<void> header();
    enum class End { Flush, Finish };
    io::Result<void> end(End how);

    io::Sink& out_;
    std::unique_ptr<Encoder> encoder_;  // none: plain
    std::vector<std::uint8_t> buf_;     // 32 KiB of output
    std::size_t held_ = 0;              // output bytes in buf_
    std::uint64_t consumed_ = 0;
    bool finished_ = false;
};

}  // namespace quorvel::compress
