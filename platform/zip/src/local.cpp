// Local headers: checked against the central directory, or read on their own.
#include <array>

#include "fields.hpp"
#include "zip/reader.hpp"

namespace zip {

using namespace detail;

namespace {

constexpr std::uint32_t MAX32 = 0xFFFFFFFF;

Error io_error(const io::Error& e) {
    return Error::io(e.code, e.text);
}

// Reads up to out.size() bytes at `at`; answers how many the source had.
Result<std::size_t> read_at(io::Reader& r, std::uint64_t at, std::span<std::uint8_t> out) {
    r.seek(at);
    auto n = r.read(out);
    if (!n) return fail(io_error(n.error()));
    return *n;
}

// The length of the data descriptor at the start of `d` that repeats the record's CRC and
// sizes: with or without its signature, with 32- or 64-bit sizes. 0 when none matches.
std::size_t match_descriptor(std::span<const std::uint8_t> d, const Member& m) {
    for (bool sig : {true, false}) {
        for (bool wide : {false, true}) {
            std::size_t at = sig ? 4 : 0;
            std::size_t len = at + 4 + (wide ? 16 : 8);
            if (d.size() < len) continue;
            if (sig && le32(d.data()) != SIG_DESCRIPTOR) continue;
            std::uint32_t crc = le32(&d[at]);
            std::uint64_t c = wide ? le64(&d[at + 4]) : le32(&d[at + 4]);
            std::uint64_t u = wide ? le64(&d[at + 12]) : le32(&d[at + 8]);
            if (crc == m.crc32 && c == m.compressed_size && u == m.uncompressed_size) return len;
        }
    }
    return 0;
}

}  // namespace

Result<RawMember> Archive::open_raw(std::size_t index) {
    if (index >= entries_.size()) return fail(Error::not_found("entry " + std::to_string(index)));
    const Member m = member(index);
    // Member data lies between the start of the source and the central directory.
    std::uint64_t limit = layout_.central_directory;
    std::uint64_t at = m.local_header_offset;
    if (!fits(at, LOCAL_SIZE, limit))
        return fail(
            Error::invalid("the local header of " + label(m, index) + " lies outside the archive"));
    std::array<std::uint8_t, LOCAL_SIZE> h{};
    auto n = read_at(*local_, at, h);
    if (!n) return fail(n.error());
    if (*n != h.size() || le32(h.data()) != SIG_LOCAL)
        return fail(Error::invalid("bad local file header signature of " + label(m, index)));
    std::uint16_t nlen = le16(&h[26]);
    std::uint16_t xlen = le16(&h[28]);
    if (nlen != m.name.size())
        return fail(Error::invalid("the local header of " + label(m, index) +
                                   " does not match the central directory (name length " +
                                   std::to_string(nlen) + " instead of " +
                                   std::to_string(m.name.size()) + ")"));
    RawMember raw{m, at, 0, 0, 0};
    raw.data_offset = at + LOCAL_SIZE + nlen + xlen;
    if (!fits(raw.data_offset, m.compressed_size, limit))
        return fail(
            Error::invalid("the data of " + label(m, index) + " run past the central directory"));
    raw.data_end = raw.data_offset + m.compressed_size;
    raw.next_offset = raw.data_end;
    if (m.has_data_descriptor()) {
        std::array<std::uint8_t, 24> d{};
        std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(d.size(), limit - raw.data_end));
        auto got = read_at(*local_, raw.data_end, std::span(d).first(room));
        if (!got) return fail(got.error());
        std::size_t len = match_descriptor(std::span(d).first(*got), m);
        if (len == 0)
            return fail(Error::invalid("the data descriptor of " + label(m, index) +
                                       " does not match the central directory"));
        raw.next_offset += len;
    }
    return raw;
}

Result<MemberReader> Archive::open(std::size_t index, const ReadOptions& options) {
    auto raw = open_raw(index);
    if (!raw) return fail(raw.error());
    return open_data(*data_, raw->member, raw->data_offset, options);
}

Result<MemberReader> Archive::open_stored(std::size_t index) {
    auto raw = open_raw(index);
    if (!raw) return fail(raw.error());
    return zip::open_stored(*data_, raw->member, raw->data_offset);
}

Result<LocalEntry> read_local_header(io::Reader& reader, std::uint64_t offset) {
    std::uint64_t size = reader.source().size();
    std::array<std::uint8_t, LOCAL_SIZE> h{};
    auto n = read_at(reader, offset, h);
    if (!n) return fail(n.error());
    if (*n != h.size() || le32(h.data()) != SIG_LOCAL)
        return fail(Error::invalid("no local file header at offset " + std::to_string(offset)));
    LocalEntry e;
    Member& m = e.member;
    m.version_needed = le16(&h[4]);
    m.flags = le16(&h[6]);
    m.method_number = le16(&h[8]);
    m.method = method_class(m.method_number);
    m.dos_time = le16(&h[10]);
    m.dos_date = le16(&h[12]);
    m.crc32 = le32(&h[14]);
    std::uint32_t csize = le32(&h[18]);
    std::uint32_t usize = le32(&h[22]);
    m.compressed_size = csize;
    m.uncompressed_size = usize;
    std::uint16_t nlen = le16(&h[26]);
    std::uint16_t xlen = le16(&h[28]);
    m.local_header_offset = offset;
    e.header_offset = offset;
    e.storage.resize(std::size_t{nlen} + xlen);
    auto var = std::span(reinterpret_cast<std::uint8_t*>(e.storage.data()), e.storage.size());
    auto got = read_at(reader, offset + LOCAL_SIZE, var);
    if (!got) return fail(got.error());
    if (*got != var.size())
        return fail(Error::invalid("the local header at offset " + std::to_string(offset) +
                                   " runs past the end"));
    m.name = {e.storage.data(), nlen};
    m.extra = {e.storage.data() + nlen, xlen};
    Zip64Wants wants{usize == MAX32, csize == MAX32, false, false, true};
    if (!(wants.uncompressed || wants.compressed)) wants.both_sizes = false;
    if (auto r = apply_extra(m, m.extra, wants, "the local header at offset", offset); !r)
        return fail(r.error());
    e.data_offset = offset + LOCAL_SIZE + nlen + xlen;
    if (!m.has_data_descriptor()) {
        if (!fits(e.data_offset, m.compressed_size, size))
            return fail(Error::invalid("the data of the member at offset " +
                                       std::to_string(offset) + " run past the end"));
        e.data_end = e.data_offset + m.compressed_size;
    }
    return e;
}

}  // namespace zip
