// The end records and the central directory.
#include <algorithm>
#include <array>
#include <cstring>

#include "fields.hpp"
#include "zip/reader.hpp"

namespace zip {

using namespace detail;

namespace {

constexpr std::uint16_t MAX16 = 0xFFFF;
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::size_t CD_BUFFER = 1 << 20;
constexpr std::size_t LOCAL_BUFFER = 16 * 1024;

Error io_error(const io::Error& e) {
    return Error::io(e.code, e.text);
}

// What the end records say.
struct EndValues {
    std::uint64_t position = 0;
    std::uint32_t disk = 0;
    std::uint32_t cd_disk = 0;
    std::uint64_t entries_here = 0;
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    bool saturated = false;  // some field holds its "see the ZIP64 record" value
};

// The end-of-central-directory record nearest the end whose comment reaches exactly to the end
// of the source; failing that, the last one whose comment fits (bytes appended after an
// archive). A comment may itself hold the signature, hence the preference.
Result<EndValues> find_end(io::Source& source, std::vector<char>& comment) {
    std::uint64_t size = source.size();
    if (size < EndRecord::SIZE)
        return fail(Error::invalid("not a ZIP archive (no end of central directory record)"));
    std::size_t tail_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, EndRecord::SIZE + MAX_COMMENT));
    std::vector<std::uint8_t> tail(tail_len);
    std::uint64_t tail_at = size - tail_len;
    if (auto r = source.read_exact_at(tail_at, tail); !r) return fail(io_error(r.error()));
    std::optional<std::size_t> exact, loose;
    for (std::size_t i = tail_len - EndRecord::SIZE + 1; i-- > 0;) {
        if (tail[i] != 0x50 || EndRecord::Signature::load(&tail[i]) != SIG_END) continue;
        std::size_t clen = EndRecord::CommentLength::load(&tail[i]);
        if (i + EndRecord::SIZE + clen == tail_len) {
            exact = i;
            break;
        }
        if (!loose && i + EndRecord::SIZE + clen <= tail_len) loose = i;
    }
    auto at = exact ? exact : loose;
    if (!at) return fail(Error::invalid("not a ZIP archive (no end of central directory record)"));
    const std::uint8_t* e = &tail[*at];
    EndValues r;
    r.position = tail_at + *at;
    r.disk = EndRecord::Disk::load(e);
    r.cd_disk = EndRecord::DirectoryDisk::load(e);
    r.entries_here = EndRecord::EntriesHere::load(e);
    r.entries = EndRecord::Entries::load(e);
    r.cd_size = EndRecord::DirectorySize::load(e);
    r.cd_offset = EndRecord::DirectoryOffset::load(e);
    r.saturated = r.disk == MAX16 || r.cd_disk == MAX16 || r.entries_here == MAX16 ||
                  r.entries == MAX16 || r.cd_size == MAX32 || r.cd_offset == MAX32;
    std::size_t clen = EndRecord::CommentLength::load(e);
    const char* c = reinterpret_cast<const char*>(e + EndRecord::SIZE);
    comment.assign(c, c + clen);
    return r;
}

// Applies the ZIP64 end record when its locator stands just before the end record. Answers
// the record's position and sets `prefix` when the record is found only by its place (an
// archive behind a stub whose offsets were not adjusted).
Result<std::optional<std::uint64_t>> apply_zip64(io::Source& source, EndValues& end,
                                                 std::uint64_t& prefix) {
    using L = Zip64Locator;
    if (end.position < L::SIZE) return std::optional<std::uint64_t>{};
    std::array<std::uint8_t, L::SIZE> loc{};
    std::uint64_t loc_at = end.position - L::SIZE;
    if (auto r = source.read_exact_at(loc_at, loc); !r) return fail(io_error(r.error()));
    if (L::Signature::load(loc.data()) != SIG_ZIP64_LOCATOR) {
        // A writer that ran out of 16- or 32-bit room without ZIP64 still left sane values.
        return std::optional<std::uint64_t>{};
    }
    std::uint32_t record_disk = L::RecordDisk::load(loc.data());
    std::uint64_t stated = L::RecordOffset::load(loc.data());
    std::uint32_t disks = L::Disks::load(loc.data());
    // The signature may be bytes of the last central record's name or extra field: a locator
    // is believed only when its record is found, or when the end record needs one.
    const bool spanned = record_disk != 0 || disks > 1;
    const auto spanning = [] {
        return fail(Error::unsupported("archives spanning several disks are not supported"));
    };

    using Z = Zip64EndRecord;
    std::array<std::uint8_t, Z::SIZE> rec{};
    auto read_record = [&](std::uint64_t at) -> Result<bool> {
        if (!fits(at, Z::SIZE, loc_at)) return false;
        if (auto r = source.read_exact_at(at, rec); !r) return fail(io_error(r.error()));
        return Z::Signature::load(rec.data()) == SIG_ZIP64_END;
    };
    std::uint64_t at = stated;
    auto found = read_record(at);
    if (!found) return fail(found.error());
    if (!*found && loc_at >= Z::SIZE) {
        // The record without extensible data lies just before the locator.
        at = loc_at - Z::SIZE;
        found = read_record(at);
        if (!found) return fail(found.error());
        if (*found) prefix = at - std::min(at, stated);
    }
    if (!*found) {
        if (end.saturated && spanned) return spanning();
        if (end.saturated)
            return fail(Error::invalid("the ZIP64 end of central directory record is missing"));
        return std::optional<std::uint64_t>{};
    }
    if (spanned) return spanning();
    end.disk = Z::Disk::load(rec.data());
    end.cd_disk = Z::DirectoryDisk::load(rec.data());
    end.entries_here = Z::EntriesHere::load(rec.data());
    end.entries = Z::Entries::load(rec.data());
    end.cd_size = Z::DirectorySize::load(rec.data());
    end.cd_offset = Z::DirectoryOffset::load(rec.data());
    return std::optional<std::uint64_t>{at};
}

// Where the central directory lies: from the end records, the ZIP64 ones and the offsets of a
// stub that a writer did not count.
struct Found {
    Layout layout;
    std::uint64_t end = 0;  // where the directory's room ends: the first end record
};

Result<Found> find_directory(io::Source& source, std::vector<char>& comment) {
    auto end = find_end(source, comment);
    if (!end) return fail(end.error());
    std::uint64_t prefix = 0;
    auto z64 = apply_zip64(source, *end, prefix);
    if (!z64) return fail(z64.error());
    if (end->disk != 0 || end->cd_disk != 0 || end->entries_here != end->entries)
        return fail(Error::unsupported("archives spanning several disks are not supported"));

    // The central directory ends where the end records begin.
    std::uint64_t cd_end = z64->value_or(end->position);
    std::uint64_t cd_size = end->cd_size;
    std::uint64_t cd_at = 0;
    if (*z64 && prefix > 0) {
        if (!fits(end->cd_offset, prefix, cd_end))
            return fail(Error::invalid("the central directory runs past the end of the archive"));
        cd_at = end->cd_offset + prefix;
    } else {
        if (end->cd_offset > cd_end)
            return fail(Error::invalid("the central directory runs past the end of the archive"));
        cd_at = end->cd_offset;
        if (end->entries > 0 && cd_size <= cd_end && cd_end - cd_at >= 4) {
            std::array<std::uint8_t, 4> sig{};
            if (auto r = source.read_exact_at(cd_at, sig); !r) return fail(io_error(r.error()));
            std::uint64_t placed = cd_end - cd_size;
            if (le32(sig.data()) != SIG_CENTRAL && placed > cd_at) {
                // Offsets that do not count bytes put before the archive (a stub).
                if (auto r = source.read_exact_at(placed, sig); !r)
                    return fail(io_error(r.error()));
                if (le32(sig.data()) == SIG_CENTRAL) {
                    prefix = placed - cd_at;
                    cd_at = placed;
                }
            }
        }
    }
    if (cd_at > cd_end)
        return fail(Error::invalid("the central directory runs past the end of the archive"));

    Found found;
    found.layout.prefix = prefix;
    found.layout.central_directory = cd_at;
    found.layout.end_record = end->position;
    found.layout.zip64_end_record = *z64;
    found.layout.stated_entries = end->entries;
    found.layout.stated_size = cd_size;
    found.end = cd_end;
    return found;
}

}  // namespace

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::string_view Archive::comment() const {
    return {comment_.data(), comment_.size()};
}

Result<Archive> Archive::open(io::Source& source) {
    Archive a;
    auto found = find_directory(source, a.comment_);
    if (!found) return fail(found.error());
    a.layout_ = found->layout;
    if (auto read = a.read_entries(source, found->end); !read) return fail(read.error());
    a.local_ = std::make_unique<io::Reader>(source, LOCAL_BUFFER);
    a.data_ = std::make_unique<io::BufferedSource>(*a.local_);
    return a;
}

Result<void> Archive::read_entries(io::Source& source, std::uint64_t end) {
    // The entries are read one after another up to the end records: the stated count and size
    // are only hints (a count wraps at 65,535 in writers without ZIP64, and some writers get the
    // size wrong). Every central header takes at least 46 bytes, which bounds the allocations by
    // bytes that exist.
    using C = CentralHeader;
    const std::uint64_t cd_at = layout_.central_directory, prefix = layout_.prefix;
    const std::uint64_t stated = layout_.stated_entries;
    const std::uint64_t room = end - cd_at;
    const std::uint64_t expected = std::min(stated, room / C::SIZE);
    entries_.reserve(static_cast<std::size_t>(expected));
    // The names, extra fields and comments take what the stated entries leave of the directory;
    // reserved at once, the pool does not grow to twice its size.
    std::vector<char>& pool = *pool_;
    pool.reserve(static_cast<std::size_t>(room - expected * C::SIZE));

    io::Reader r(source,
                 static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 4096, CD_BUFFER)));
    r.seek(cd_at);
    std::uint64_t used = 0;
    std::array<std::uint8_t, C::SIZE> h{};
    for (std::size_t i = 0; used < room; i++) {
        // What follows the last entry before the end records (a signature record, junk) ends the
        // directory; it is damage only while the stated count says more entries are due.
        std::array<std::uint8_t, 4> sig{};
        bool more = room - used >= sig.size();
        if (more) {
            if (auto rr = r.read_exact(sig); !rr) return fail(io_error(rr.error()));
            r.seek(cd_at + used);
            more = le32(sig.data()) == SIG_CENTRAL;
        }
        if (!more) {
            if (i < stated)
                return fail(Error::invalid("bad central directory header signature at entry " +
                                           std::to_string(i)));
            break;
        }
        if (!fits(used, C::SIZE, room))
            return fail(
                Error::invalid("the central directory is truncated at entry " + std::to_string(i)));
        if (auto rr = r.read_exact(h); !rr) return fail(io_error(rr.error()));
        Member m;
        m.flags = C::Flags::load(h.data());
        m.method_number = C::MethodNumber::load(h.data());
        std::uint32_t csize = C::CompressedSize::load(h.data());
        std::uint32_t usize = C::UncompressedSize::load(h.data());
        std::uint16_t nlen = C::NameLength::load(h.data());
        std::uint16_t xlen = C::ExtraLength::load(h.data());
        std::uint16_t clen = C::CommentLength::load(h.data());
        std::uint16_t disk = C::DiskStart::load(h.data());
        std::uint32_t offset = C::LocalHeaderOffset::load(h.data());
        m.compressed_size = csize;
        m.uncompressed_size = usize;
        m.disk = disk;
        m.local_header_offset = offset;

        std::uint64_t var = std::uint64_t{nlen} + xlen + clen;
        used += C::SIZE;
        if (!fits(used, var, room))
            return fail(
                Error::invalid("the central directory is truncated at entry " + std::to_string(i)));
        used += var;
        std::size_t at = pool.size();
        pool.resize(at + static_cast<std::size_t>(var));
        auto dst = std::span(reinterpret_cast<std::uint8_t*>(pool.data() + at),
                             static_cast<std::size_t>(var));
        if (auto rr = r.read_exact(dst); !rr) return fail(io_error(rr.error()));
        std::string_view extra(pool.data() + at + nlen, xlen);
        Zip64Wants wants{usize == MAX32, csize == MAX32, offset == MAX32, disk == MAX16};
        if (auto rr = apply_extra(m, extra, wants, "entry", i); !rr) return fail(rr.error());
        if (!fits(m.local_header_offset, prefix, UINT64_MAX))
            return fail(Error::invalid("bad local header offset at entry " + std::to_string(i)));
        Entry e;
        e.compressed_size = m.compressed_size;
        e.uncompressed_size = m.uncompressed_size;
        e.local_header_offset = m.local_header_offset + prefix;
        e.pool_at = at;
        e.zip64 = m.zip64;
        e.crc32 = C::Crc32::load(h.data());
        e.disk = m.disk;
        e.external_attributes = C::ExternalAttributes::load(h.data());
        e.version_made_by = C::VersionMadeBy::load(h.data());
        e.version_needed = C::VersionNeeded::load(h.data());
        e.flags = m.flags;
        e.method_number = m.method_number;
        e.dos_time = C::Time::load(h.data());
        e.dos_date = C::Date::load(h.data());
        e.internal_attributes = C::InternalAttributes::load(h.data());
        e.name_size = nlen;
        e.extra_size = xlen;
        e.comment_size = clen;
        entries_.push_back(e);
    }
    layout_.entries = entries_.size();
    layout_.central_directory_size = used;
    // A stated size that the entries fill is no disagreement when something else follows them.
    layout_.hints_disagree =
        layout_.entries != stated ||
        (used != layout_.stated_size && (used > layout_.stated_size || cd_at + used == end));
    return {};
}

Member Archive::member(std::size_t index) const {
    const Entry& e = entries_[index];
    Member m;
    const char* base = pool_->data() + e.pool_at;
    m.name = {base, e.name_size};
    m.extra = {base + e.name_size, e.extra_size};
    m.comment = {base + e.name_size + e.extra_size, e.comment_size};
    m.compressed_size = e.compressed_size;
    m.uncompressed_size = e.uncompressed_size;
    m.local_header_offset = e.local_header_offset;
    m.crc32 = e.crc32;
    m.disk = e.disk;
    m.external_attributes = e.external_attributes;
    m.version_made_by = e.version_made_by;
    m.version_needed = e.version_needed;
    m.flags = e.flags;
    m.method_number = e.method_number;
    m.dos_time = e.dos_time;
    m.dos_date = e.dos_date;
    m.internal_attributes = e.internal_attributes;
    m.method = method_class(e.method_number);
    m.zip64 = e.zip64 != 0;
    m.aes = aes_field(m.extra);
    return m;
}

}  // namespace zip
