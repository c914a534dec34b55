#pragma once
// Writing 7z archives into a sink the caller owns (a file, volumes, the part of a file behind a
// self-extractor): every file with data is a block of its own (LZMA2, encrypted by AES-256 when
// a password is given), the header is compressed (and then encrypted the same way), and the
// signature header at position 0 is written last.
//
//     auto w = sevenz::Writer::start(sink, {});
//     w->add({.name = "docs", .is_dir = true});
//     w->add({.name = "docs/a.txt", .mtime = t}, source);   // read from 0 to its end
//     w->finish();                                          // header, then the start header
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/methods.hpp"
#include "io/stream.hpp"
#include "sevenz/error.hpp"

namespace sevenz {

struct WriteOptions {
    // UTF-16LE bytes (see utf16le); empty = no encryption. With a password every block and the
    // header are encrypted, each with a fresh initialisation vector, under one salt.
    std::vector<std::uint8_t> password;
    unsigned key_power = 19;  // 2^power SHA-256 rounds derive the key
    // The dictionary is cut to a file's size at the start when that is smaller, as a larger one
    // only costs memory.
    codecs::Lzma2Settings lzma2{};
};

struct NewMember {
    std::string name;  // UTF-8, '/'-separated
    bool is_dir = false;
    // FILETIME values (100 ns since 1601), when known.
    std::optional<std::uint64_t> ctime{}, atime{}, mtime{};
    std::optional<std::uint32_t> attributes{};
};

struct Added {
    std::uint64_t size = 0;  // bytes read from the source
    std::uint32_t crc = 0;
};

class Writer {
  public:
    // Moves the sink 32 bytes past the archive's start (room for the signature header).
    static Result<Writer> start(io::Sink& sink, WriteOptions options);

    // A member without data: a folder, or an empty file.
    Result<void> add(const NewMember& member);
    // A file with the data of `data`, read from position 0 until it ends; a source that holds
    // no bytes makes an empty file.
    Result<Added> add(const NewMember& member, io::Source& data);
    // Writes the header and then the signature header; the sink itself is not finished.
    Result<void> finish();

  private:
    struct Block {
        std::uint64_t packed = 0;      // the pack stream's size
        std::uint64_t compressed = 0;  // LZMA2's output (the AES coder's output, when encrypted)
        std::uint64_t size = 0;        // the data's size
        std::uint32_t crc = 0;
        std::uint8_t dictionary = 0;      // LZMA2 property
        std::vector<std::uint8_t> aes{};  // AES properties, when encrypted
    };
    struct Entry {
        NewMember member;
        bool has_data = false;
    };

    Writer(io::Sink& sink, WriteOptions options) : sink_(&sink), options_(std::move(options)) {}
    // Encodes `plain` into a block written at the sink's position.
    Result<Block> pack(codecs::Stream& plain, std::uint64_t size_hint);
    Result<void> put(std::span<const std::uint8_t> bytes);

    io::Sink* sink_;
    WriteOptions options_;
    // One file's encoder tables serve the next file's.
    std::shared_ptr<codecs::EncoderMemory> memory_ = codecs::encoder_memory();
    std::vector<std::uint8_t> salt_;
    std::vector<Block> blocks_;
    std::vector<Entry> entries_;
    std::uint64_t end_ = 0;  // bytes written after the signature header
};

}  // namespace sevenz
