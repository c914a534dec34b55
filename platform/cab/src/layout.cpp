/*
 * Reads a cabinet's header, folder table and file table through a Reader, noting where each file
 * name lies, and serves an archive with other bytes laid over parts of it. read_layout takes
 * fixed-size parts through record() and strings through c_string(); a failed or short read gives
 * an error, not a partial Layout. The name offsets it records are positions in the archive, the
 * same terms in which a Patch is placed. Overlay applies patches to each read, and Renamed adds a
 * movable position on top.
 */
#include "cab/layout.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "records.hpp"

namespace cab {

namespace {

using namespace detail;

io::Error invalid(std::string_view text) {
    return io::Error{EINVAL, std::string(text)};
}

// A whole record at the reader's position; a short one is the end of the archive.
template <std::size_t N>
io::Result<std::array<std::uint8_t, N>> record(io::Reader& reader) {
    std::array<std::uint8_t, N> bytes{};
    auto n = reader.read(bytes);
    if (!n) return io::fail(n.error());
    if (*n != N) return io::fail(io::Error::message(std::string(UNEXPECTED_END)));
    return bytes;
}

}  // namespace

io::Result<std::string> c_string(io::Reader& reader) {
    std::string s;
    for (;;) {
        std::uint8_t c = 0;
        auto n = reader.read({&c, 1});
        if (!n) return io::fail(n.error());
        if (*n == 0) return io::fail(io::Error::message(std::string(UNEXPECTED_END)));
        if (c == 0) return s;
        // Tested after the NUL, so 255 bytes and their NUL pass, while a 256th byte other than NUL
        // fails.
        if (s.size() == MAX_STRING) return io::fail(invalid(STRING_TOO_LONG));
        s.push_back(static_cast<char>(c));
    }
}

io::Result<Layout> read_layout(io::Reader& reader) {
    const std::uint64_t start = reader.position();
    // The signature is read on its own first, so that a short file of another kind reports
    // NOT_A_CABINET instead of an unexpected end.
    std::array<std::uint8_t, 4> signature{};
    auto got = reader.read(signature);
    if (!got) return io::fail(got.error());
    if (*got != signature.size() || io::le32(signature.data()) != SIGNATURE)
        return io::fail(invalid(NOT_A_CABINET));
    reader.seek(start);
    auto header = record<Header::SIZE>(reader);
    if (!header) return io::fail(header.error());
    Layout layout;
    const std::uint8_t* h = header->data();
    layout.flags = Header::Flags::load(h);
    // The stored offset counts from the cabinet's start, which need not be the start of the
    // archive.
    const std::uint64_t files_at = start + Header::FilesOffset::load(h);

    std::size_t folder_reserve = 0;
    if (layout.flags & RESERVE_PRESENT) {
        auto sizes = record<ReserveSizes::SIZE>(reader);
        if (!sizes) return io::fail(sizes.error());
        folder_reserve = ReserveSizes::FolderReserve::load(sizes->data());
        reader.seek(reader.position() + ReserveSizes::HeaderReserve::load(sizes->data()));
    }
    // The strings are dropped, but they must be read: only their NULs tell where the folder table
    // begins.
    for (std::uint16_t flag : {PREVIOUS_CABINET, NEXT_CABINET}) {
        if (!(layout.flags & flag)) continue;
        for (int i = 0; i < 2; ++i)  // the cabinet's name and its disk's
            if (auto s = c_string(reader); !s) return io::fail(s.error());
    }

    const std::uint16_t folders = Header::Folders::load(h);
    layout.folder_types.reserve(folders);
    for (std::uint16_t i = 0; i < folders; ++i) {
        auto folder = record<FolderRecord::SIZE>(reader);
        if (!folder) return io::fail(folder.error());
        layout.folder_types.push_back(FolderRecord::Compression::load(folder->data()));
        reader.seek(reader.position() + folder_reserve);
    }

    reader.seek(files_at);
    const std::uint16_t files = Header::Files::load(h);
    layout.files.reserve(files);
    for (std::uint16_t i = 0; i < files; ++i) {
        auto file = record<FileRecord::SIZE>(reader);
        if (!file) return io::fail(file.error());
        RawFile raw;
        raw.attributes = FileRecord::Attributes::load(file->data());
        // Taken between the record and its name. With the table at 44, the first name lies at 60;
        // if it has 5 bytes and a NUL, the next record starts at 66.
        raw.offset = reader.position();
        auto name = c_string(reader);
        if (!name) return io::fail(name.error());
        raw.name = std::move(*name);
        layout.files.push_back(std::move(raw));
    }
    return layout;
}

Overlay::Overlay(io::Source& inner, std::vector<Patch> patches)
    : inner_(inner), patches_(std::move(patches)) {
    // read_at's binary search and its early stop both need ascending offsets.
    std::stable_sort(patches_.begin(), patches_.end(),
                     [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
}

io::Result<std::size_t> Overlay::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    auto n = inner_.read_at(offset, buf);
    if (!n || *n == 0) return n;
    // Counts the bytes really read, so a short read is never patched past its end.
    const std::uint64_t end = offset + *n;
    // The first patch that reaches past the start of what was read.
    auto p = std::partition_point(patches_.begin(), patches_.end(), [&](const Patch& patch) {
        return patch.offset + patch.bytes.size() <= offset;
    });
    for (; p != patches_.end() && p->offset < end; ++p) {
        // A patch may begin before this read or run past it. For a read at 100 and a 10-byte patch
        // at 95, bytes 5 to 9 of the patch go to the start of the buffer.
        const std::uint64_t from = std::max(offset, p->offset);
        const std::uint64_t to = std::min(end, p->offset + p->bytes.size());
        std::memcpy(buf.data() + (from - offset), p->bytes.data() + (from - p->offset), to - from);
    }
    return n;
}

io::Result<std::size_t> Renamed::read(std::span<std::uint8_t> buf) {
    auto n = source_.read_at(pos_, buf);
    if (n) pos_ += *n;
    return n;
}

io::Result<std::uint64_t> Renamed::seek(Whence from, std::int64_t offset) {
    const std::uint64_t base = from == Whence::Start ? 0
                               : from == Whence::End ? source_.size()
                                                     : pos_;
    std::uint64_t target = 0;
    // The distance back is formed as -(offset + 1) + 1, since negating the smallest 64-bit value
    // would overflow. From 10, an offset of -3 gives 2 + 1 = 3 and a target of 7; -11 is refused.
    const bool out_of_range =
        offset < 0 ? base < static_cast<std::uint64_t>(-(offset + 1)) + 1
                   : __builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target);
    if (out_of_range) return io::fail(invalid(SEEK_BEFORE_START));
    if (offset < 0) target = base - (static_cast<std::uint64_t>(-(offset + 1)) + 1);
    pos_ = target;
    return target;
}

}  // namespace cab
