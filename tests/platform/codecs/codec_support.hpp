/*
 * Carries test bytes between files, codec streams and ZIP archives. drain pulls a stream to its
 * end into one Bytes, and Counting can sit between two coders to see how much the outer one took.
 * zip_members cuts an archive into Member values whose data is still coded, for a test to feed to
 * a decoder, and write_zip goes the other way with a single Member. Stream errors come back in a
 * Result, while a malformed archive is reported as a test failure and gives the members read so
 * far.
 */
#pragma once
// Helpers of the codec tests: test data, whole-stream decoding, and a minimal ZIP parser and
// writer so that member data made by peer archivers can be fed to the codecs directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "data.hpp"

namespace ct {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    return th::noise<Bytes>(n, seed);
}

// Compressible text with some variety, so encoders make dynamic Huffman blocks.
inline Bytes text_bytes(std::size_t n, std::uint64_t seed) {
    return th::text<Bytes>(n, seed);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes read_bytes(const fs::path& p) {
    // Binary mode keeps line ends as they are. A file that can't be opened reads as empty.
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes(const fs::path& p, const Bytes& data) {
    // Replaces the contents of a file that is already there.
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Reads a whole stream in pieces of `piece` bytes.
inline codecs::Result<Bytes> drain(codecs::Stream& s, std::size_t piece = 256 * 1024) {
    Bytes out;
    Bytes buf(piece);
    for (;;) {
        // A read may give fewer bytes than asked for; only 0 means the end. piece must therefore
        // not be 0. On an error the bytes collected so far are dropped, so a caller never sees
        // partial output.
        auto n = s.read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        // Checked before the copy, which would otherwise run past the end of buf.
        if (*n > piece) return std::unexpected(codecs::Error::data("read answered too much"));
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

inline codecs::Result<Bytes> drain(codecs::Result<codecs::StreamPtr> s,
                                   std::size_t piece = 256 * 1024) {
    // Lets a test drain a decoder straight from the call that makes it: an error in opening and
    // one in reading come back the same way. The stream lives in the parameter until the draining
    // is over.
    if (!s) return std::unexpected(s.error());
    return drain(**s, piece);
}

// Counts the bytes its upstream gave, to show what a coder consumed.
class Counting final : public codecs::Stream {
  public:
    explicit Counting(codecs::Input in) : in_(std::move(in)) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Passes the data on unchanged, which also makes this class usable as a plain copy stage.
        auto n = in_->read(out);
        if (n) count += *n;
        return n;
    }
    // Only successful reads add to it.
    std::uint64_t count = 0;

  private:
    codecs::Input in_;
};

// --- minimal ZIP access (no ZIP64: the test archives are small) ------------------------------

struct Member {
    std::string name;
    // Bit 0 marks an encrypted member; bit 3 says that sizes and CRC follow the data in a
    // descriptor.
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    // The size after decryption and decompression, unlike data.size().
    std::uint64_t usize = 0;
    Bytes extra;  // the central directory's extra field
    Bytes data;   // the stored member data (encryption header included)
};

inline std::uint32_t le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    // Goes from the last byte down, so 34 12 gives 0x1234. n is at most 4. at() throws past the
    // end, which turns a cut archive into a failed test instead of a stray read.
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// The members of an archive, from its central directory and local headers.
inline std::vector<Member> zip_members(const fs::path& path) {
    Bytes z = read_bytes(path);
    std::vector<Member> out;
    // The end record has 22 bytes when it carries no comment, so the search starts there and steps
    // back over a comment if there is one.
    std::size_t eocd = z.size() >= 22 ? z.size() - 22 : 0;
    while (eocd > 0 && le(z, eocd, 4) != 0x06054b50) eocd--;
    if (le(z, eocd, 4) != 0x06054b50) {
        ADD_FAILURE() << "no end of central directory in " << path;
        return out;
    }
    // The end record holds the number of members at 10 and the position of the central directory
    // at 16.
    std::size_t count = le(z, eocd + 10, 2);
    std::size_t at = le(z, eocd + 16, 4);
    for (std::size_t i = 0; i < count; i++) {
        if (le(z, at, 4) != 0x02014b50) {
            ADD_FAILURE() << "bad central header in " << path;
            return out;
        }
        Member m;
        m.flags = static_cast<std::uint16_t>(le(z, at + 8, 2));
        m.method = static_cast<std::uint16_t>(le(z, at + 10, 2));
        m.time = static_cast<std::uint16_t>(le(z, at + 12, 2));
        m.date = static_cast<std::uint16_t>(le(z, at + 14, 2));
        m.crc = le(z, at + 16, 4);
        // Sizes come from the central directory because the local header may hold zeros when a
        // data descriptor follows the data.
        std::size_t csize = le(z, at + 20, 4);
        m.usize = le(z, at + 24, 4);
        std::size_t nlen = le(z, at + 28, 2), xlen = le(z, at + 30, 2), clen = le(z, at + 32, 2);
        std::size_t local = le(z, at + 42, 4);
        m.name.assign(z.begin() + static_cast<std::ptrdiff_t>(at + 46),
                      z.begin() + static_cast<std::ptrdiff_t>(at + 46 + nlen));
        m.extra.assign(z.begin() + static_cast<std::ptrdiff_t>(at + 46 + nlen),
                       z.begin() + static_cast<std::ptrdiff_t>(at + 46 + nlen + xlen));
        // To the next central header: 46 fixed bytes, then name, extra field and comment.
        at += 46 + nlen + xlen + clen;
        if (le(z, local, 4) != 0x04034b50) {
            ADD_FAILURE() << "bad local header in " << path;
            return out;
        }
        // The local header has its own name and extra lengths, and its extra field can differ from
        // the central one, so nlen and xlen would not do here.
        std::size_t start = local + 30 + le(z, local + 26, 2) + le(z, local + 28, 2);
        m.data.assign(z.begin() + static_cast<std::ptrdiff_t>(start),
                      z.begin() + static_cast<std::ptrdiff_t>(start + csize));
        out.push_back(std::move(m));
    }
    return out;
}

inline const Member* find(const std::vector<Member>& ms, const std::string& name) {
    // The pointer goes into ms, so the vector must outlive it. Of two members with one name the
    // first is found.
    for (auto& m : ms)
        if (m.name == name) return &m;
    ADD_FAILURE() << "no member " << name;
    return nullptr;
}

inline void put(Bytes& b, std::uint32_t v, int n) {
    // Low byte first, the inverse of le.
    for (int i = 0; i < n; i++) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes a one-member archive with the given (already coded) data.
inline void write_zip(const fs::path& path, const Member& m) {
    Bytes z;
    // Both headers share the fields from the version needed to the extra length. The central one
    // adds the maker's version in front and 14 bytes behind, which gives the 46 and 30 bytes that
    // zip_members counts on.
    auto header = [&](bool central) {
        put(z, central ? 0x02014b50 : 0x04034b50, 4);
        if (central) put(z, 20, 2);  // made by
        put(z, 20, 2);               // version needed
        put(z, m.flags, 2);
        put(z, m.method, 2);
        put(z, m.time, 2);
        put(z, m.date, 2);
        put(z, m.crc, 4);
        put(z, static_cast<std::uint32_t>(m.data.size()), 4);
        put(z, static_cast<std::uint32_t>(m.usize), 4);
        put(z, static_cast<std::uint32_t>(m.name.size()), 2);
        put(z, static_cast<std::uint32_t>(m.extra.size()), 2);
        if (central) {
            put(z, 0, 2);  // comment
            put(z, 0, 2);  // disk
            put(z, 0, 2);  // internal attributes
            put(z, 0, 4);  // external attributes
            // The one local header starts the file, so its offset is 0.
            put(z, 0, 4);  // local header offset
        }
        z.insert(z.end(), m.name.begin(), m.name.end());
        z.insert(z.end(), m.extra.begin(), m.extra.end());
    };
    header(false);
    z.insert(z.end(), m.data.begin(), m.data.end());
    std::size_t cd = z.size();
    header(true);
    std::size_t cd_size = z.size() - cd;
    // 22 bytes in all with no comment, so zip_members finds this record at its first try. The two
    // ones are the member count on this disk and in total.
    put(z, 0x06054b50, 4);
    put(z, 0, 4);
    put(z, 1, 2);
    put(z, 1, 2);
    put(z, static_cast<std::uint32_t>(cd_size), 4);
    put(z, static_cast<std::uint32_t>(cd), 4);
    put(z, 0, 2);
    write_bytes(path, z);
}

}  // namespace ct
