#pragma once
// Reading 7z archives: the signature header, the (possibly compressed and encrypted) header, the
// blocks ("folders") with their coder graphs, and the members' data, decoded through the codec
// method table and checked against their CRCs.
//
//     auto archive = sevenz::Archive::open(source, {.password = pw});
//     archive->visit([&](std::size_t i, codecs::Stream& data) { ...; return true; });
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codec.hpp"
#include "io/stream.hpp"
#include "sevenz/error.hpp"

namespace sevenz {

inline constexpr std::size_t SIGNATURE_HEADER_SIZE = 32;
inline constexpr std::uint8_t SIGNATURE[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// The largest header read, stored or decoded: what a header of millions of members needs.
inline constexpr std::uint64_t HEADER_LIMIT = 64ull * 1024 * 1024;

struct Coder {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> properties;
    std::uint64_t ins = 1, outs = 1;  // stream counts
};

// A block: coders whose streams are joined by bind pairs; the inputs left unbound read the
// block's packed streams, and the one output left unbound is the block's data.
struct Folder {
    std::vector<Coder> coders;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> binds;  // (input, output) indices
    std::vector<std::uint64_t> packed;                           // input indices, in pack order
    std::vector<std::uint64_t> unpack_sizes;                     // one per output stream
    std::optional<std::uint32_t> crc;
    std::size_t first_pack = 0;  // the archive's pack stream that its packed[0] reads

    // The output no bind pair consumes, or none when the graph has no single one.
    std::optional<std::uint64_t> main_output() const;
    std::uint64_t unpack_size() const;
    bool encrypted() const;
};

struct Member {
    std::string name;  // UTF-8, as stored ('\' not turned)
    bool has_stream = false;
    bool is_dir = false;
    bool anti = false;  // a deletion marker of an update
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
    std::uint64_t mtime = 0;  // FILETIME; 0 = none
    std::optional<std::uint32_t> attributes;
    std::optional<std::size_t> folder;  // the block holding its data
    std::uint64_t packed = 0;  // the block's first packed stream, for its first member only
};

struct OpenOptions {
    // Empty = none given. Encoded as UTF-16LE, as 7z derives its keys from.
    std::string password;
    bool has_password = false;
    std::uint64_t memory_limit = 0;  // per decoder; 0 = none
    unsigned threads = 1;
};

class Archive {
  public:
    // Reads the headers from `source` (positions counted from the archive's first byte), which
    // must outlive the archive.
    static Result<Archive> open(io::Source& source, const OpenOptions& options);

    const std::vector<Member>& members() const { return members_; }
    const std::vector<Folder>& folders() const { return folders_; }
    const std::vector<std::uint64_t>& pack_sizes() const { return pack_sizes_; }
    // The members of a block, in archive order.
    const std::vector<std::size_t>& folder_members(std::size_t folder) const {
        return folder_members_[folder];
    }
    // The coder chain as peers show it, the last decoder first ("LZMA2:24 BCJ").
    std::string method_text(std::size_t folder) const;

    // Every block in order with its members in order, then every member outside any block, in
    // archive order; each with its data (empty for a member without any). Data left unread is
    // decoded and dropped when a later member of the block is read; a failure of the data comes
    // through its reads (codecs::ErrorKind::Password for an encrypted block that fails). The
    // visitor answers false to stop.
    using Visitor = std::function<bool(std::size_t member, codecs::Stream& data)>;
    Result<void> visit(const Visitor& visitor);

    // The decoded data of a whole block.
    Result<codecs::StreamPtr> folder_stream(std::size_t folder);

  private:
    io::Source* source_ = nullptr;
    OpenOptions options_;
    std::vector<std::uint8_t> password_;  // UTF-16LE
    std::uint64_t pack_base_ = 0;         // position of the first pack stream
    std::vector<std::uint64_t> pack_sizes_, pack_starts_;
    std::vector<Folder> folders_;
    std::vector<Member> members_;
    std::vector<std::vector<std::size_t>> folder_members_;
};

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::vector<std::uint8_t> utf16le(std::string_view text);

}  // namespace sevenz
