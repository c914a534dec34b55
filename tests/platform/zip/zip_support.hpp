/*
 * Gives the ZIP tests two halves: building an archive in memory from a list of entries, and
 * reading members back through the reader. build() writes local headers with their stored bytes,
 * then the central directory and the end records, and returns the offsets of what it wrote so that
 * a test can damage a chosen field with set(). On the other side, open_file() opens an archive
 * from disk, and read_member() opens one member and drains it to its end. Checksums, plain sizes
 * and flags are written as given, so they may contradict the data.
 */
#pragma once
// Helpers of the ZIP reader tests: sources over memory, reading members back, and a small
// archive builder for crafted archives (descriptors, ZIP64 records, damage) that no peer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "codecs/methods.hpp"
#include "data.hpp"
#include "io/stream.hpp"
#include "sources.hpp"
#include "zip/reader.hpp"

namespace zt {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

inline Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

inline Bytes read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
inline void write_bytes(const fs::path& p, const Bytes& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    return th::noise<Bytes>(n, seed);
}
inline Bytes text_bytes(std::size_t n, std::uint64_t seed) {
    return th::text<Bytes>(n, seed);
}

using MemorySource = th::TestSource;

// Reads a whole member in 256 KiB pieces.
inline zip::Result<Bytes> drain(zip::MemberReader& r) {
    Bytes out, buf(io::PIECE);
    for (;;) {
        auto n = r.read(buf);
        // An error drops the bytes gathered so far: the caller gets the whole member or an error,
        // never a part.
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        // A short read leaves bytes of an earlier piece in the tail of buf, so only the first *n
        // are taken.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

inline zip::Result<Bytes> read_member(zip::Archive& a, std::size_t i,
                                      const zip::ReadOptions& o = {}) {
    auto r = a.open(i, o);
    if (!r) return std::unexpected(r.error());
    return drain(*r);
}

// With duplicate names the lowest index wins.
inline std::optional<std::size_t> find(const zip::Archive& a, std::string_view name) {
    for (std::size_t i = 0; i < a.size(); i++)
        if (a.member(i).name == name) return i;
    return std::nullopt;
}

// An archive file opened for the tests.
struct Opened {
    // The archive is opened on *source, so the source is declared first and destroyed last.
    // Holding it by pointer keeps its address the same when Opened is moved.
    std::unique_ptr<io::FileSource> source;
    std::optional<zip::Archive> archive;
};
// Failures are recorded without stopping the test and leave `archive` empty, so check it before
// use.
inline Opened open_file(const fs::path& p) {
    Opened o;
    auto s = io::FileSource::open(p);
    if (!s) {
        ADD_FAILURE() << "cannot open " << p << ": " << s.error().text;
        return o;
    }
    o.source = std::move(*s);
    auto a = zip::Archive::open(*o.source);
    if (!a) {
        ADD_FAILURE() << p.filename() << ": " << a.error().display();
        return o;
    }
    o.archive.emplace(std::move(*a));
    return o;
}

// Appends the low n bytes of v, lowest first: put(b, 0x04034b50, 4) adds 50 4B 03 04. Higher bytes
// are dropped.
inline void put(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites in place and never grows the buffer; at() throws when the field would pass the end.
inline void set(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

inline Bytes deflate(const Bytes& plain) {
    auto s = codecs::deflate(codecs::memory(plain), 6);
    if (!s) return {};
    auto all = codecs::read_all(**s);
    return all ? *all : Bytes{};
}

// Sig forms start with a 4-byte signature, Plain forms do not; 32 and 64 give the width of both
// sizes. The checksum stays 4 bytes, so the lengths are 16, 12, 24 and 20 bytes in the order
// listed.
enum class Descriptor { None, Sig32, Plain32, Sig64, Plain64 };

struct Entry {
    std::string name;
    Bytes data;  // stored bytes
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t usize = 0;
    Descriptor descriptor = Descriptor::None;
    bool zip64 = false;  // sizes and offset through ZIP64 extra fields
    Bytes extra;         // more extra fields, in both headers

    // A member of `plain` whose stored bytes are `data`, coded by `method`.
    static Entry coded(std::string name, Bytes data, std::uint16_t method, const Bytes& plain) {
        Entry e;
        e.name = std::move(name);
        e.data = std::move(data);
        e.method = method;
        e.crc = codecs::crc32(plain);
        e.usize = plain.size();
        return e;
    }
    static Entry stored(std::string name, const Bytes& plain) {
        return coded(std::move(name), plain, 0, plain);
    }
    static Entry deflated(std::string name, const Bytes& plain) {
        return coded(std::move(name), deflate(plain), 8, plain);
    }
};

// Where the builder put things.
struct Built {
    Bytes bytes;
    // Both vectors are indexed like the entries passed to build().
    std::vector<std::size_t> local;  // local header offsets
    std::vector<std::size_t> central;
    std::size_t cd = 0, end = 0;
};

inline Built build(const std::vector<Entry>& entries, std::string_view comment = {},
                   bool zip64_end = false) {
    Built out;
    Bytes& z = out.bytes;
    // Writes either header form, since both share most of their fields in one order. local_at
    // matters only for the central form, which points back to the local header.
    auto header = [&](const Entry& e, bool central, std::size_t local_at) {
        bool dd = e.descriptor != Descriptor::None;
        // Flag bit 3 (value 8) announces a data descriptor and is set in both headers.
        std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (dd ? 8 : 0));
        Bytes extra;
        // The ZIP64 field holds two 8-byte sizes (16 bytes), plus the local offset in the central
        // form (24). Here the plain size comes first, while the fixed header below puts the stored
        // size first.
        if (e.zip64) {
            put(extra, 1, 2);
            put(extra, central ? 24 : 16, 2);
            put(extra, e.usize, 8);
            put(extra, e.data.size(), 8);
            if (central) put(extra, local_at, 8);
        }
        extra.insert(extra.end(), e.extra.begin(), e.extra.end());
        // Only the local header is blanked; the central one keeps the real values. With zip64 the
        // sizes are all ones instead of zero, and the extra field still carries the true ones.
        bool hide = dd && !central;  // a streaming writer knows no sizes up front
        put(z, central ? 0x02014b50 : 0x04034b50, 4);
        if (central) put(z, 63, 2);
        put(z, e.zip64 ? 45 : 20, 2);
        put(z, flags, 2);
        put(z, e.method, 2);
        put(z, 0x6000, 2);  // 12:00:00
        put(z, 0x5821, 2);  // 2024-01-01
        put(z, hide ? 0 : e.crc, 4);
        put(z, e.zip64 ? 0xFFFFFFFF : hide ? 0 : e.data.size(), 4);
        put(z, e.zip64 ? 0xFFFFFFFF : hide ? 0 : e.usize, 4);
        put(z, e.name.size(), 2);
        put(z, extra.size(), 2);
        // Central-only fields: comment length, disk number, internal and external attributes, all
        // zero, then the local header's offset.
        if (central) {
            put(z, 0, 2);
            put(z, 0, 2);
            put(z, 0, 2);
            put(z, 0, 4);
            put(z, e.zip64 ? 0xFFFFFFFF : local_at, 4);
        }
        z.insert(z.end(), e.name.begin(), e.name.end());
        z.insert(z.end(), extra.begin(), extra.end());
    };
    for (auto& e : entries) {
        out.local.push_back(z.size());
        header(e, false, 0);
        z.insert(z.end(), e.data.begin(), e.data.end());
        bool wide = e.descriptor == Descriptor::Sig64 || e.descriptor == Descriptor::Plain64;
        if (e.descriptor == Descriptor::Sig32 || e.descriptor == Descriptor::Sig64)
            put(z, 0x08074b50, 4);
        if (e.descriptor != Descriptor::None) {
            put(z, e.crc, 4);
            put(z, e.data.size(), wide ? 8 : 4);
            put(z, e.usize, wide ? 8 : 4);
        }
    }
    out.cd = z.size();
    for (std::size_t i = 0; i < entries.size(); i++) {
        out.central.push_back(z.size());
        header(entries[i], true, out.local[i]);
    }
    std::size_t cd_size = z.size() - out.cd;
    if (zip64_end) {
        std::size_t rec = z.size();
        put(z, 0x06064b50, 4);
        // The record's size excludes its signature and this field itself: 56 - 12 = 44.
        put(z, 44, 8);
        put(z, 45, 2);
        put(z, 45, 2);
        put(z, 0, 4);
        put(z, 0, 4);
        put(z, entries.size(), 8);
        put(z, entries.size(), 8);
        put(z, cd_size, 8);
        put(z, out.cd, 8);
        put(z, 0x07064b50, 4);
        put(z, 0, 4);
        // The locator points at the start of the ZIP64 end record, which is why rec was saved
        // before writing it.
        put(z, rec, 8);
        put(z, 1, 4);
    }
    out.end = z.size();
    put(z, 0x06054b50, 4);
    put(z, 0, 2);
    put(z, 0, 2);
    // All-ones values send a reader to the ZIP64 record. Without it the real values are cut to the
    // field width, so 65,536 entries would be written as 0.
    put(z, zip64_end ? 0xFFFF : entries.size(), 2);
    put(z, zip64_end ? 0xFFFF : entries.size(), 2);
    put(z, zip64_end ? 0xFFFFFFFF : cd_size, 4);
    put(z, zip64_end ? 0xFFFFFFFF : out.cd, 4);
    put(z, comment.size(), 2);
    z.insert(z.end(), comment.begin(), comment.end());
    return out;
}

}  // namespace zt
