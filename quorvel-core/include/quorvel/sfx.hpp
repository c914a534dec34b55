#pragma once
// Self-extracting archives: a Windows program followed by a 7z archive. Readers find the archive
// with sfx::payload_offset and see it through Shifted as if it started at position 0.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/create.hpp"
#include "quorvel/volumes.hpp"

namespace quorvel {

// A byte source whose positions count from a fixed offset of the stream it owns.
class Shifted final : public io::Source {
  public:
    Shifted(std::unique_ptr<io::Source> inner, std::uint64_t offset)
        : inner_(std::move(inner)), offset_(offset) {}

    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const override;

    // Reads at the cursor and moves it on.
    io::Result<std::size_t> read(std::span<std::uint8_t> buf);
    // A position before the embedded archive fails with "seek before the start of the archive".
    io::Result<std::uint64_t> seek(Whence from, std::int64_t offset);
    std::uint64_t position() const { return pos_; }

    std::uint64_t offset() const { return offset_; }
    io::Source& inner() { return *inner_; }

  private:
    std::unique_ptr<io::Source> inner_;
    std::uint64_t offset_;
    std::uint64_t pos_ = 0;
};

// A byte sink whose positions count from a fixed offset of the sink it owns, so that a writer
// that completes its header at position 0 writes it behind the self-extractor.
class ShiftedSink final : public io::Sink {
  public:
    // Moves the sink to `offset`; on failure the sink is dropped (closed) and the error returned.
    static io::Result<std::unique_ptr<ShiftedSink>> open(std::unique_ptr<io::Sink> inner,
                                                         std::uint64_t offset);

    io::Result<void> write(std::span<const std::uint8_t> data) override;
    io::Result<void> seek(std::uint64_t position) override;
    std::uint64_t position() const override;
    io::Result<void> finish() override;

    std::uint64_t offset() const { return offset_; }
    io::Sink& inner() { return *inner_; }

  private:
    ShiftedSink(std::unique_ptr<io::Sink> inner, std::uint64_t offset)
        : inner_(std::move(inner)), offset_(offset) {}
    std::unique_ptr<io::Sink> inner_;
    std::uint64_t offset_;
};

namespace sfx {

// The marker between the self-extractor's image and the archive: "QuorvelSFX" 00 01.
inline constexpr std::string_view MARKER{"QuorvelSFX\x00\x01", 12};

// The self-extractor module's file name, looked for beside the running program.
inline constexpr std::string_view STUB_NAME = "quorvel-sfx.exe";

// The module beside the running program, or the message that it is missing.
Result<std::filesystem::path> find_stub();
// The module's bytes cut to its image, with its certificate-table entry and CheckSum cleared;
// a module that is not a Windows program this reader would find again, or that already
// carries an archive, is refused.
Result<std::vector<std::uint8_t>> prepare_stub(std::span<const std::uint8_t> module);
// Writes a self-extracting file at the path: the prepared module, the marker block and a 7z
// archive of the inputs. Nothing is written when the module is missing or refused.
Result<Counts> create(const std::filesystem::path& path, const std::vector<CreateInput>& inputs,
                      const std::optional<std::string>& password, Progress& progress);

// Where the 7z archive inside a Windows program starts: behind the marker block at the image's
// end, or directly at the image's end. Nullopt for anything that does not fit, never an error.
std::optional<std::uint64_t> payload_offset(io::Source& stream);
// The same for a file (through its whole volume set when it is a numbered part).
std::optional<std::uint64_t> payload_offset(const std::filesystem::path& path);

}  // namespace sfx

}  // namespace quorvel
