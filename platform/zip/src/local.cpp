// Local headers: checked against the central directory, or read on their own.
#include <algorithm>
#include <array>
#include <cstring>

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
    // Seeking first makes each read independent of where the last one left the reader. A short
    // read is no error here, so callers must compare the count with what they asked for.
    r.seek(at);
    auto n = r.read(out);
    if (!n) return fail(io_error(n.error()));
    return *n;
}

// match_descriptor for one width of the sizes, with or without the signature.
template <class Size>
std::size_t match_sized(std::span<const std::uint8_t> d, const Member& m, bool sig) {
    using D = Descriptor<Size>;
    const std::size_t at = sig ? DESCRIPTOR_SIGNATURE_SIZE : 0;
    // `d` may be cut short by the end of the room, so its length is checked before any field is
    // loaded.
    if (d.size() < at + D::SIZE) return 0;
    if (sig && le32(d.data()) != SIG_DESCRIPTOR) return 0;
    const std::uint8_t* p = d.data() + at;
    // A 32-bit field is compared with the full 64-bit size: a member of 0x100000005 bytes does not
    // match a stored 5, so sizes past 32 bits match only in the wide form.
    if (D::Crc32::load(p) != m.crc32 || D::CompressedSize::load(p) != m.compressed_size ||
        D::UncompressedSize::load(p) != m.uncompressed_size)
        return 0;
    return at + D::SIZE;
}

}  // namespace

namespace detail {

std::size_t match_descriptor(std::span<const std::uint8_t> d, const Member& m) {
    // The first match wins, in the order of lengths 16, 24, 12 and 20: the signed forms come
    // before the bare ones, and the narrow before the wide.
    for (bool sig : {true, false}) {
        if (std::size_t len = match_sized<std::uint32_t>(d, m, sig)) return len;
        if (std::size_t len = match_sized<std::uint64_t>(d, m, sig)) return len;
    }
    return 0;
}

}  // namespace detail

// Finds where a member's data begins and ends by reading its local header, taking sizes and CRC
// from the central record. Both open() and open_stored() go through here, so neither hands out
// data before these checks have passed.
Result<RawMember> Archive::open_raw(std::size_t index) {
    // member() indexes the entries unchecked, so the range test must come first.
    if (index >= entries_.size()) return fail(Error::not_found("entry " + std::to_string(index)));
    const Member m = member(index);
    // Member data lies between the start of the source and the central directory.
    std::uint64_t limit = layout_.central_directory;
    // read_entries() has already added the archive's prefix, so this is a position in the source
    // itself.
    std::uint64_t at = m.local_header_offset;
    if (!fits(at, LocalHeader::SIZE, limit))
        return fail(
            Error::invalid("the local header of " + label(m, index) + " lies outside the archive"));
    std::array<std::uint8_t, LocalHeader::SIZE> h{};
    auto n = read_at(*local_, at, h);
    if (!n) return fail(n.error());
    if (*n != h.size() || LocalHeader::Signature::load(h.data()) != SIG_LOCAL)
        return fail(Error::invalid("bad local file header signature of " + label(m, index)));
    std::uint16_t nlen = LocalHeader::NameLength::load(h.data());
    std::uint16_t xlen = LocalHeader::ExtraLength::load(h.data());
    // Only the name's length is compared, not its bytes. The extra field's length is not compared
    // at all, as the two headers may carry different extra fields.
    if (nlen != m.name.size())
        return fail(Error::invalid("the local header of " + label(m, index) +
                                   " does not match the central directory (name length " +
                                   std::to_string(nlen) + " instead of " +
                                   std::to_string(m.name.size()) + ")"));
    RawMember raw{m, at, 0, 0, 0};
    // The local lengths count here, not the central ones: a header at 100 with a 5-byte name and
    // 20 bytes of extra field puts the data at 100 + 30 + 5 + 20 = 155.
    raw.data_offset = at + LocalHeader::SIZE + nlen + xlen;
    if (!fits(raw.data_offset, m.compressed_size, limit))
        return fail(
            Error::invalid("the data of " + label(m, index) + " run past the central directory"));
    raw.data_end = raw.data_offset + m.compressed_size;
    // Without a descriptor the member ends with its data; with one, only `next_offset` moves past
    // it and `data_end` stays.
    raw.next_offset = raw.data_end;
    if (m.has_data_descriptor()) {
        std::array<std::uint8_t, DESCRIPTOR_SIGNATURE_SIZE + Descriptor<std::uint64_t>::SIZE> d{};
        // The subtraction cannot wrap, since the data was just found to end within the limit. With
        // 16 bytes left before the central directory only 16 are read, so directory bytes are not
        // taken for a descriptor.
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
    // The data is pulled through `data_`, which Archive::open(source) built over the same reader
    // that open_raw() uses for headers.
    return open_data(*data_, raw->member, raw->data_offset, options);
}

Result<MemberReader> Archive::open_stored(std::size_t index) {
    auto raw = open_raw(index);
    if (!raw) return fail(raw.error());
    // The qualifier is needed: inside this method the plain name finds the member function, which
    // hides the free one.
    return zip::open_stored(*data_, raw->member, raw->data_offset);
}

// Works without a central directory, so the source's size is the only bound and the header's own
// values are all there is. `allow_cut` accepts a member whose data runs past the end and marks it
// as cut.
Result<LocalEntry> read_local_header(io::Reader& reader, std::uint64_t offset, bool allow_cut) {
    std::uint64_t size = reader.source().size();
    std::array<std::uint8_t, LocalHeader::SIZE> h{};
    auto n = read_at(reader, offset, h);
    if (!n) return fail(n.error());
    const std::uint8_t* f = h.data();
    if (*n != h.size() || LocalHeader::Signature::load(f) != SIG_LOCAL)
        return fail(Error::invalid("no local file header at offset " + std::to_string(offset)));
    LocalEntry e;
    Member& m = e.member;
    m.version_needed = LocalHeader::VersionNeeded::load(f);
    m.flags = LocalHeader::Flags::load(f);
    m.method_number = LocalHeader::MethodNumber::load(f);
    m.method = method_class(m.method_number);
    m.dos_time = LocalHeader::Time::load(f);
    m.dos_date = LocalHeader::Date::load(f);
    m.crc32 = LocalHeader::Crc32::load(f);
    std::uint32_t csize = LocalHeader::CompressedSize::load(f);
    std::uint32_t usize = LocalHeader::UncompressedSize::load(f);
    m.compressed_size = csize;
    m.uncompressed_size = usize;
    std::uint16_t nlen = LocalHeader::NameLength::load(f);
    std::uint16_t xlen = LocalHeader::ExtraLength::load(f);
    m.local_header_offset = offset;
    e.header_offset = offset;
    // The name and extra field become views into this storage, so it gets its full size before
    // they are taken and must not be resized while they are in use.
    e.storage.resize(std::size_t{nlen} + xlen);
    auto var = std::span(reinterpret_cast<std::uint8_t*>(e.storage.data()), e.storage.size());
    auto got = read_at(reader, offset + LocalHeader::SIZE, var);
    if (!got) return fail(got.error());
    if (*got != var.size())
        return fail(Error::invalid("the local header at offset " + std::to_string(offset) +
                                   " runs past the end"));
    m.name = {e.storage.data(), nlen};
    m.extra = {e.storage.data() + nlen, xlen};
    // A size of 0xFFFFFFFF defers to the ZIP64 field. Offset and disk are not part of a local
    // header, so they are never wanted. If just one size is deferred, `both_sizes` still tells the
    // parser that the field holds the pair.
    Zip64Wants wants{usize == MAX32, csize == MAX32, false, false, true};
    if (!(wants.uncompressed || wants.compressed)) wants.both_sizes = false;
    if (auto r = apply_extra(m, m.extra, wants, "the local header at offset", offset); !r)
        return fail(r.error());
    e.data_offset = offset + LocalHeader::SIZE + nlen + xlen;
    // With a data descriptor the sizes in this header may be unset, so they are not checked
    // against the source and `data_end` is left alone.
    if (!m.has_data_descriptor()) {
        if (!fits(e.data_offset, m.compressed_size, size)) {
            // With a source of 1000 bytes, data at 900 and a compressed size of 200, the member is
            // refused, or marked as cut without a `data_end` if the caller allows it.
            if (!allow_cut || e.data_offset > size)
                return fail(Error::invalid("the data of the member at offset " +
                                           std::to_string(offset) + " run past the end"));
            e.cut = true;
        } else {
            e.data_end = e.data_offset + m.compressed_size;
        }
    }
    return e;
}

// The window is at least four signatures long, 16 bytes, because consecutive windows overlap by
// three bytes and each must still move the scan forward. The pattern is stored little-endian to be
// compared with file bytes directly.
SignatureScan::SignatureScan(io::Source& source, std::size_t window, std::uint32_t signature)
    : source_(source), window_(std::max<std::size_t>(window, 4 * LocalHeader::Signature::end)) {
    io::store_le(pattern_.data(), signature);
}

// Answers the absolute position of the first signature at or after `from`, or nothing. The window
// is kept between calls, so a search that starts inside it needs no new read until it runs out.
Result<std::optional<std::uint64_t>> SignatureScan::next(std::uint64_t from) {
    constexpr std::size_t SIG = LocalHeader::Signature::end;
    const std::uint8_t* pattern = pattern_.data();
    for (;;) {
        // A whole signature must fit between `from` and the window's end: with 16 bytes held from
        // position 0, 12 can be searched but 13 calls for a refill.
        if (from < start_ || from - start_ + SIG > length_) {
            // The window moves to `from`; a signature across its end is found in the next one,
            // which starts at most three bytes before the old end.
            auto n = source_.read_full_at(from, window_);
            if (!n) return fail(Error::io(n.error().code, n.error().text));
            start_ = from;
            length_ = *n;
            if (length_ < SIG) return std::optional<std::uint64_t>{};
        }
        const std::uint8_t* base = window_.data();
        const std::uint8_t* at = base + (from - start_);
        const std::uint8_t* end = base + length_;
        while (end - at >= static_cast<std::ptrdiff_t>(SIG)) {
            // The last three bytes are left out of the search for the first byte, so the four-byte
            // comparison cannot read past the window: of 16 bytes, 13 are searched.
            const auto* p = static_cast<const std::uint8_t*>(
                std::memchr(at, pattern[0], static_cast<std::size_t>(end - at) - (SIG - 1)));
            if (!p) break;
            if (std::memcmp(p, pattern, SIG) == 0)
                return std::optional<std::uint64_t>{start_ + static_cast<std::uint64_t>(p - base)};
            at = p + 1;
        }
        // Nothing more here; the last three bytes may begin a signature.
        const std::uint64_t tail = start_ + length_ - (SIG - 1);
        // A window that was not filled means the source has ended, so no further read can find
        // more.
        if (length_ < window_.size()) return std::optional<std::uint64_t>{};
        // A window of 16 bytes from position 0 is followed by one from 13, so a signature starting
        // at 13, 14 or 15 is seen whole.
        from = std::max(from, tail);
        start_ = UINT64_MAX;  // read again from `from`
        length_ = 0;
    }
}

}  // namespace zip
