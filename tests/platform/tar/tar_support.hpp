#pragma once
// Helpers of the tar component tests: reading a whole archive (plain or compressed, found by its
// magic) through the reader into rows, and writing peer-made inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codecs/methods.hpp"
#include "io/stream.hpp"
#include "tar/reader.hpp"

namespace tt {

namespace fs = std::filesystem;

struct Row {
    std::string path, link;
    char type = '0';
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;
    bool sparse = false;
    std::string data;  // up to the cap given to read_all
};

// Every member of the stream with (up to `cap` bytes of) its data; the rest of a longer member
// is read past by the reader itself.
inline tar::Result<std::vector<Row>> read_members(codecs::Stream& in,
                                                  std::uint64_t cap = 64 << 20) {
    tar::Reader reader(in);
    std::vector<Row> rows;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        auto m = reader.next();
        if (!m) return std::unexpected(m.error());
        if (!*m) return rows;
        Row row{(*m)->path, (*m)->link, (*m)->type, (*m)->size, (*m)->mtime, (*m)->sparse, {}};
        while (row.data.size() < cap) {
            auto n = reader.read(buf);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            row.data.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        rows.push_back(std::move(row));
    }
}

// The decoded stream of an archive file: gzip, bzip2, xz and Zstandard by their magic.
inline codecs::StreamPtr open_decoded(io::Source& file) {
    std::uint8_t magic[4] = {};
    (void)file.read_full_at(0, magic);
    codecs::StreamPtr raw = codecs::source_range(file, 0, file.size());
    codecs::Result<codecs::StreamPtr> s = std::move(raw);
    if (magic[0] == 0x1f && magic[1] == 0x8b) s = codecs::gunzip(std::move(*s), false);
    if (magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') s = codecs::bunzip2(std::move(*s));
    if (magic[0] == 0xFD && magic[1] == '7' && magic[2] == 'z') s = codecs::unxz(std::move(*s), 0);
    if (magic[0] == 0x28 && magic[1] == 0xB5) s = codecs::unzstd(std::move(*s));
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
}

inline tar::Result<std::vector<Row>> read_file(const fs::path& path, std::uint64_t cap = 64 << 20) {
    auto file = io::FileSource::open(path);
    if (!file) return std::unexpected(tar::Error::io(file.error().text));
    auto s = open_decoded(**file);
    if (!s) return std::unexpected(tar::Error::io("no decoder"));
    return read_members(*s, cap);
}

inline const Row* find(const std::vector<Row>& rows, std::string_view path) {
    for (const Row& r : rows)
        if (r.path == path) return &r;
    return nullptr;
}

}  // namespace tt
