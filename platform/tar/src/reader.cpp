/*
 * Turns a forward-only tar byte stream into members and their data. next() skips what is left of
 * the current member, gathers the extension headers into an Extension, and combines them with the
 * real header into a Member and, for sparse files, a region map. read() and view() then hand out
 * the data. They share one buffer (buf_ between pos_ and len_) and the count stored_, which must
 * match the stream position exactly, because next() finds the following header by skipping stored_
 * plus padding_. Global pax records live on in globals_ and seed the Extension of each later
 * member.
 */
#include "tar/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace tar {

namespace {

// Large enough for the pieces the extraction writes: a member's data go out from the buffer
// itself (see view).
constexpr std::size_t BUFFER = 256 * 1024;
// What is passed over by the stream (a file seeks) rather than read through the buffer.
constexpr std::uint64_t LONG_SKIP = 64 * 1024;

// Every stream failure is reported as Io with its code, also one that a decompressor raises.
Error from_codec(const codecs::Error& e) {
    return Error::io(e.text, e.code);
}

std::uint64_t padding_of(std::uint64_t size) {
    // For 700 bytes, 700 % 512 is 188 and the padding 324. The outer remainder turns 512 into 0
    // when the size is already a multiple of the block.
    return (BLOCK - size % BLOCK) % BLOCK;
}

std::string cut_at_nul(std::string_view s) {
    // Without a NUL, find gives npos and substr keeps the whole text.
    return std::string(s.substr(0, s.find('\0')));
}

// A decimal number of a pax record or a sparse map: digits only, within 63 bits.
std::optional<std::uint64_t> decimal(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    // from_chars takes no leading space or plus sign, nor a minus for an unsigned type, and the
    // check on end refuses trailing characters. The 63-bit bound makes casts to int64_t lossless,
    // keeps the sum of two results from wrapping, and leaves UINT64_MAX free as a marker in sparse
    // maps.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() ||
        v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return v;
}

// A pax time: an optional '-', seconds, an optional fraction; the whole seconds, rounded
// towards the past.
std::optional<std::int64_t> pax_time(std::string_view s) {
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    const std::size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    // Digits are required before the dot: ".5" is refused, while "1." is read as 1.
    auto seconds = decimal(whole);
    if (!seconds) return std::nullopt;
    bool fraction = false;
    if (dot != std::string_view::npos) {
        const std::string_view frac = s.substr(dot + 1);
        if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // Only a nonzero fraction affects the rounding, so "-1.0" stays -1.
        fraction = frac.find_first_not_of('0') != std::string_view::npos;
    }
    const auto v = static_cast<std::int64_t>(*seconds);
    // Dropping the fraction already rounds a positive time down; a negative one needs one second
    // more. "1.5" gives 1, "-1.5" gives -2 and "-0.5" gives -1.
    return negative ? -v - (fraction ? 1 : 0) : v;
}

// The keys that next() keeps from a global header; its other records are ignored.
bool global_key(std::string_view key) {
    return key == "path" || key == "linkpath" || key == "mtime";
}

// Types whose size field is not believed: next() sets their stored size to 0, so the following
// block is read as a header.
bool header_only(char type) {
    return type == type::HARD_LINK || type == type::SYMLINK || type == type::CHAR_DEVICE ||
           type == type::BLOCK_DEVICE || type == type::DIRECTORY || type == type::FIFO;
}

}  // namespace

// What the extension headers before a member say about it.
struct Reader::Extension {
    // Kept apart from the pax values because next() prefers a pax path or link to a GNU long one,
    // whichever came first in the stream.
    std::optional<std::string> long_name, long_link;
    std::optional<std::string> path, link, sparse_name;
    std::optional<std::uint64_t> size, real_size;
    std::optional<std::int64_t> mtime;
    std::vector<Region> map;
    std::optional<std::uint64_t> pending_offset;  // a 0.0 map's offset awaiting its length
    bool pax_map = false;                         // a 0.0 or 0.1 map was given
    // Kept as text; only the pair "1" and "0" makes next() read the map from the member's data.
    std::string major, minor;

    // Applies one pax record.
    Result<void> apply(std::string_view key, std::string_view value) {
        const auto count_ok = [&](std::uint64_t more) {
            return map.size() + more <= MAX_SPARSE_REGIONS;
        };
        // An empty value takes back what a global header set.
        if (key == "path") {
            // With no path left, next() falls back to the GNU long name or the header's own field.
            path = value.empty() ? std::nullopt : std::optional(cut_at_nul(value));
        } else if (key == "linkpath") {
            link = value.empty() ? std::nullopt : std::optional(cut_at_nul(value));
        } else if (key == "mtime") {
            mtime = pax_time(value);  // an unreadable time is left out
        } else if (key == "size") {
            // Replaces the header's size field, whose 11 octal digits end just below 8 GiB. A bad
            // value is an error, not ignored like a bad time, since it decides where the next
            // header is looked for.
            size = decimal(value);
            if (!size) return fail(Error::damaged("invalid pax size record"));
        } else if (key == "GNU.sparse.name") {
            sparse_name = cut_at_nul(value);
        } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
            real_size = decimal(value);
            if (!real_size) return fail(Error::damaged("invalid sparse size record"));
        } else if (key == "GNU.sparse.major") {
            major = value;
        } else if (key == "GNU.sparse.minor") {
            minor = value;
        } else if (key == "GNU.sparse.numblocks") {
            // Only checked against the limit; the regions are counted as they arrive.
            auto n = decimal(value);
            if (!n) return fail(Error::damaged("invalid sparse map record"));
            if (*n > MAX_SPARSE_REGIONS) return fail(too_many(*n));
        } else if (key == "GNU.sparse.offset") {
            // The 0.0 form repeats its offset and numbytes keys once per region, so the order of
            // the records matters: an offset waits here for the numbytes that completes it.
            pending_offset = decimal(value);
            if (!pending_offset) return fail(Error::damaged("invalid sparse map record"));
        } else if (key == "GNU.sparse.numbytes") {
            auto n = decimal(value);
            if (!n || !pending_offset) return fail(Error::damaged("invalid sparse map record"));
            if (!count_ok(1)) return fail(too_many(map.size() + 1));
            map.push_back({*pending_offset, *n});
            // Each offset serves one length; a second numbytes without a new offset is damage.
            pending_offset.reset();
            pax_map = true;
        } else if (key == "GNU.sparse.map") {
            // A map given in one record replaces the regions collected before it.
            map.clear();
            pax_map = true;
            // A map without regions is valid: the whole member is a hole.
            if (value.empty()) return {};
            // Counting the commas first allows the parity and limit checks before anything is
            // reserved. "0,512,4096,512" has four fields and so two regions.
            std::size_t fields = std::count(value.begin(), value.end(), ',') + 1;
            if (fields % 2) return fail(Error::damaged("invalid sparse map record"));
            if (!count_ok(fields / 2)) return fail(too_many(fields / 2));
            map.reserve(fields / 2);
            // The last field has no comma, so its end is the end of the value, and the step past
            // it ends the loop. An empty field fails in decimal().
            for (std::size_t at = 0; at <= value.size();) {
                std::size_t comma = std::min(value.find(',', at), value.size());
                auto n = decimal(value.substr(at, comma - at));
                if (!n) return fail(Error::damaged("invalid sparse map record"));
                // A length of UINT64_MAX marks a region whose offset is known but whose length is
                // still to come; decimal() cannot return that value. As the number of fields is
                // even, the last region is complete when the loop ends.
                if (map.empty() || map.back().length != UINT64_MAX)
                    map.push_back({*n, UINT64_MAX});
                else
                    map.back().length = *n;
                at = comma + 1;
            }
        }
        // Unknown keys end up here too and are passed over without an error.
        return {};
    }

    // Static, because the two map readers outside this type report the same limit.
    static Error too_many(std::uint64_t n) {
        return Error::too_large("sparse map of " + std::to_string(n) +
                                " regions is larger than the limit of " +
                                std::to_string(MAX_SPARSE_REGIONS));
    }
};

namespace {

// Calls `apply` for each "LENGTH KEY=VALUE\n" record of a pax extended header.
template <class Apply>
Result<void> each_record(std::string_view data, Apply&& apply) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        // Some writers pad the records with NUL bytes.
        if (data.find_first_not_of('\0', pos) == std::string_view::npos) break;
        const std::size_t space = data.find(' ', pos);
        // The length is at most 20 digits, as many as a 64-bit number can have.
        if (space == std::string_view::npos || space == pos || space - pos > 20)
            return fail(Error::damaged("malformed pax record"));
        // The length counts the whole record: its own digits, the space, the text and the newline.
        // "12 path=a/b\n" is 2 + 1 + 8 + 1 = 12 bytes. The lower bound keeps the subtraction below
        // from wrapping and leaves at least two bytes of text.
        auto length = decimal(data.substr(pos, space - pos));
        if (!length || *length > data.size() - pos || *length < space - pos + 3)
            return fail(Error::damaged("malformed pax record"));
        const std::string_view record = data.substr(space + 1, *length - (space - pos) - 1);
        // The end is found by length, not by searching, so a value may itself contain newlines.
        if (record.back() != '\n') return fail(Error::damaged("malformed pax record"));
        // The first '=' divides key from value, so later ones belong to the value.
        const std::size_t eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return fail(Error::damaged("malformed pax record"));
        if (auto r = apply(record.substr(0, eq), record.substr(eq + 1, record.size() - eq - 2)); !r)
            return r;
        // The length was checked to be above zero, so each pass moves forward and the loop ends.
        pos += *length;
    }
    return {};
}

}  // namespace

Reader::Reader(codecs::Stream& in) : in_(in), buf_(BUFFER) {}

// Makes at most one read of the stream and may return less than asked; 0 for a non-empty request
// means the stream has ended. Callers that need a full amount use read_exact.
Result<std::size_t> Reader::fill(std::span<std::uint8_t> out) {
    // The stream is touched only when the buffer is used up; otherwise buffered bytes would be
    // overtaken by later ones.
    if (pos_ == len_) {
        // Large reads go straight to the caller's buffer.
        if (out.size() >= buf_.size()) {
            auto n = in_.read(out);
            if (!n) return fail(from_codec(n.error()));
            return *n;
        }
        auto n = in_.read(buf_);
        if (!n) return fail(from_codec(n.error()));
        pos_ = 0;
        len_ = *n;
        if (len_ == 0) return 0;
    }
    const std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

// For an empty buffer only, since it overwrites the contents. Unlike fill, it treats the end of
// the stream as damage: its callers still have bytes to come.
Result<void> Reader::refill() {
    auto n = in_.read(buf_);
    if (!n) return fail(from_codec(n.error()));
    if (*n == 0) return fail(Error::damaged("unexpected end of archive"));
    // Set after the checks, so a failed read leaves the buffer marked as empty.
    pos_ = 0;
    len_ = *n;
    return {};
}

Result<void> Reader::read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        auto n = fill(out);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(Error::damaged("unexpected end of archive"));
        out = out.subspan(*n);
    }
    return {};
}

Result<void> Reader::skip(std::uint64_t n) {
    while (n > 0) {
        // Past what is buffered, a long way is passed over by the stream (a file seeks).
        if (pos_ == len_ && n >= LONG_SKIP) {
            // Nothing is buffered at this point, so the buffer stays in step with the stream. To
            // skip 100000 bytes with 1000 buffered, the first pass takes those 1000 and the stream
            // passes over the other 99000.
            auto got = in_.skip(n);
            if (!got) return fail(from_codec(got.error()));
            if (*got < n) return fail(Error::damaged("unexpected end of archive"));
            return {};
        }
        if (pos_ == len_) {
            if (auto r = refill(); !r) return r;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
        pos_ += k;
        n -= k;
    }
    return {};
}

Result<std::string> Reader::read_record(std::uint64_t size, const char* what) {
    // Checked before the allocation, because the size comes straight from the archive.
    if (size > MAX_EXTENSION) {
        return fail(Error::too_large(std::string(what) + " of " + std::to_string(size) +
                                     " bytes is larger than the limit of " +
                                     std::to_string(MAX_EXTENSION)));
    }
    std::string data(static_cast<std::size_t>(size), '\0');
    if (auto r = read_exact({reinterpret_cast<std::uint8_t*>(data.data()), data.size()}); !r)
        return fail(r.error());
    // The padding is passed over as well, which leaves the stream at the next header.
    if (auto r = skip(padding_of(size)); !r) return fail(r.error());
    return data;
}

Result<void> Reader::read_old_gnu_map(const Header& h, std::vector<Region>& map) {
    // Four entries in the header, then extension blocks of 21 while the flag says so.
    const auto add = [&](const Header& block, std::size_t at, std::size_t count) -> Result<void> {
        for (std::size_t i = 0; i < count; ++i) {
            // An entry is 24 bytes: 12 for the offset and 12 for the length.
            const std::size_t e = at + i * 24;
            auto offset = block.number({e, 12});
            auto length = block.number({e + 12, 12});
            if (!offset || !length || *offset < 0 || *length < 0)
                return fail(Error::damaged("invalid sparse map"));
            // A written region of offset 0 and length 0 has a digit in its first byte and is kept;
            // a NUL there means the entry was never filled. This ends the current block only, as
            // the flag alone decides whether another follows.
            if (*offset == 0 && *length == 0 && block.bytes[e] == 0) break;  // an unused entry
            if (map.size() >= MAX_SPARSE_REGIONS) return fail(Extension::too_many(map.size() + 1));
            map.push_back(
                {static_cast<std::uint64_t>(*offset), static_cast<std::uint64_t>(*length)});
        }
        return {};
    };
    if (auto r = add(h, field::GNU_SPARSE.at, 4); !r) return r;
    bool extended = h.bytes[field::GNU_EXTENDED.at] != 0;
    while (extended) {
        Header ext;
        // These blocks stand between the header and the data and are not part of the stored size,
        // so stored_ is left alone, unlike in read_pax10_map.
        if (auto r = read_exact(ext.bytes); !r) return r;
        if (auto r = add(ext, 0, 21); !r) return r;
        // The flag comes right after the 21 entries: 21 * 24 = 504.
        extended = ext.bytes[504] != 0;
    }
    return {};
}

Result<void> Reader::read_pax10_map(std::vector<Region>& map) {
    // Decimal numbers, one a line: the count, then offset and length for each region, padded
    // to a whole block; the map's blocks count against the member's stored size.
    std::array<std::uint8_t, BLOCK> block{};
    // Starts as if a block had just been used up, so the first number loads one.
    std::size_t at = BLOCK;
    std::uint64_t consumed = 0;
    const auto number = [&]() -> Result<std::uint64_t> {
        std::string digits;
        for (;;) {
            if (at == BLOCK) {
                // Checked before each read, so the map cannot run past the member's data into the
                // next header.
                if (stored_ < consumed + BLOCK) return fail(Error::damaged("invalid sparse map"));
                if (auto r = read_exact(block); !r) return fail(r.error());
                consumed += BLOCK;
                at = 0;
            }
            const char c = static_cast<char>(block[at++]);
            if (c == '\n') break;
            // Limits the text of one number to 20 digits, so a long run of digits cannot grow the
            // string; decimal() then applies the 63-bit bound and refuses an empty line.
            if (c < '0' || c > '9' || digits.size() >= 20)
                return fail(Error::damaged("invalid sparse map"));
            digits += c;
        }
        auto v = decimal(digits);
        if (!v) return fail(Error::damaged("invalid sparse map"));
        return *v;
    };
    auto count = number();
    if (!count) return fail(count.error());
    // The count is held to the limit before memory is reserved for it.
    if (*count > MAX_SPARSE_REGIONS) return fail(Extension::too_many(*count));
    map.clear();
    map.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto offset = number();
        if (!offset) return fail(offset.error());
        auto length = number();
        if (!length) return fail(length.error());
        map.push_back({*offset, *length});
    }
    // The rest of the last block is padding and is dropped with it. The map
    // "2\n0\n512\n4096\n512\n" is 17 bytes long but consumes 512, so a stored size of 1536 leaves
    // 1024, the data of its two regions. Whole blocks are taken off, so padding_ stays right.
    stored_ -= consumed;
    return {};
}

Result<std::optional<Member>> Reader::next() {
    if (ended_) return std::nullopt;
    // Whatever the caller did not read is passed over here, which lets it stop anywhere within a
    // member.
    if (auto r = skip(stored_ + padding_); !r) return fail(r.error());
    stored_ = padding_ = logical_ = size_ = 0;
    map_.clear();
    region_ = 0;
    sparse_ = false;

    // New for each member, so per-member records do not leak into the next one. Global values go
    // in first, and the records that follow can override them.
    Extension ext;
    for (const auto& [key, value] : globals_)
        if (auto r = ext.apply(key, value); !r) return fail(r.error());
    for (;;) {
        Header h;
        // fill rather than read_exact, because the end of the stream is allowed here, between two
        // blocks, and shows as 0.
        auto got = fill(h.bytes);
        if (!got) return fail(got.error());
        if (*got == 0) {
            ended_ = true;
            return std::nullopt;
        }
        if (*got < BLOCK) {
            if (auto r = read_exact(std::span(h.bytes).subspan(*got)); !r)
                return fail(Error::damaged("truncated tar header"));
        }
        if (h.all_zero()) {
            // One zero block is enough to end the archive; what follows is not read, and ended_
            // makes later calls return nullopt at once.
            ended_ = true;
            return std::nullopt;
        }
        // Checked before any other field is used: after a wrong skip or in damaged data, the size
        // would be meaningless.
        if (!h.checksum_ok()) return fail(Error::damaged("invalid tar header checksum"));
        const auto field_size = h.number(field::SIZE);
        if (!field_size || *field_size < 0) return fail(Error::damaged("invalid tar size field"));
        const auto size = static_cast<std::uint64_t>(*field_size);

        const char t = h.type();
        if (t == type::GNU_LONG_NAME || t == type::GNU_LONG_LINK) {
            auto data = read_record(size, t == type::GNU_LONG_NAME ? "long name" : "long link");
            if (!data) return fail(data.error());
            (t == type::GNU_LONG_NAME ? ext.long_name : ext.long_link) = cut_at_nul(*data);
            // Keeps ext and goes on to the next header, so several extension headers can add up
            // before the member they describe.
            continue;
        }
        if (t == type::PAX || t == type::SOLARIS_PAX) {
            auto data = read_record(size, "pax extended header");
            if (!data) return fail(data.error());
            auto r = each_record(
                *data, [&](std::string_view k, std::string_view v) { return ext.apply(k, v); });
            if (!r) return fail(r.error());
            continue;
        }
        if (t == type::PAX_GLOBAL) {
            auto data = read_record(size, "pax global header");
            if (!data) return fail(data.error());
            // Only the records applied to later members are kept, so memory stays bounded.
            auto r =
                each_record(*data, [&](std::string_view k, std::string_view v) -> Result<void> {
                    if (!global_key(k)) return {};
                    // A new value replaces the old one and an empty value removes it, so globals_
                    // holds at most one entry for each key that global_key accepts.
                    std::erase_if(globals_, [&](const auto& g) { return g.first == k; });
                    if (!v.empty()) globals_.emplace_back(k, v);
                    // globals_ was applied before this header was read, so the member now being
                    // assembled needs the record directly.
                    return ext.apply(k, v);
                });
            if (!r) return fail(r.error());
            continue;
        }

        Member m;
        m.header = h;
        if (ext.path) {
            m.path = *ext.path;
        } else if (ext.long_name) {
            m.path = *ext.long_name;
        } else {
            m.path = std::string(h.text(field::NAME));
            const std::string_view prefix = h.text(field::PREFIX);
            // Only the POSIX form has a prefix here; the GNU form uses part of the same bytes for
            // its sparse map. A prefix "a/b" and a name "c" give "a/b/c".
            if (h.posix_magic() && !prefix.empty()) m.path = std::string(prefix) + "/" + m.path;
        }
        // Takes precedence over all the others, since the ordinary path of a pax sparse member may
        // be a made-up name.
        if (ext.sparse_name) m.path = *ext.sparse_name;
        m.link = ext.link        ? *ext.link
                 : ext.long_link ? *ext.long_link
                                 : std::string(h.text(field::LINK));
        m.type = t;
        // The V7 form has no type for folders and marks them by a trailing slash. This comes
        // before header_only, so such a folder gets no data either.
        if (t == type::V7_REGULAR) m.type = m.path.ends_with('/') ? type::DIRECTORY : type::REGULAR;
        m.mtime = ext.mtime ? ext.mtime : h.number(field::MTIME);

        // Set before the map is read, because read_pax10_map checks its blocks against stored_ and
        // takes them off.
        stored_ = header_only(m.type) ? 0 : ext.size.value_or(size);
        padding_ = padding_of(stored_);
        size_ = stored_;
        // The type byte alone is not enough: the map is at these offsets only in a header with the
        // GNU magic.
        const bool old_gnu = t == type::GNU_SPARSE && h.gnu_magic();
        const bool pax10 = ext.major == "1" && ext.minor == "0";
        if (old_gnu || ext.pax_map || pax10) {
            std::vector<Region> map;
            std::uint64_t real = 0;
            if (old_gnu) {
                if (auto r = read_old_gnu_map(h, map); !r) return fail(r.error());
                auto rs = h.number(field::GNU_REALSIZE);
                if (!rs || *rs < 0) return fail(Error::damaged("invalid sparse size"));
                real = static_cast<std::uint64_t>(*rs);
            } else {
                if (pax10) {
                    if (auto r = read_pax10_map(map); !r) return fail(r.error());
                } else {
                    map = std::move(ext.map);
                }
                // The stored size covers only the data regions, so without a real size the length
                // of the last hole would be unknown.
                if (!ext.real_size) return fail(Error::damaged("sparse member without its size"));
                real = *ext.real_size;
            }
            // Regions in order, within the real size, their data within what is stored.
            std::uint64_t end = 0, data = 0;
            for (const Region& r : map) {
                // The order of the tests matters: r.length > real comes before real - r.length,
                // which could otherwise wrap. With a real size of 4608 and 1024 bytes stored, the
                // region at 4096 of length 512 just passes: 4096 is not above 4608 - 512, and 512
                // stored bytes remain for it.
                if (r.length == UINT64_MAX || r.offset < end || r.length > real ||
                    r.offset > real - r.length || r.length > stored_ - std::min(data, stored_))
                    return fail(Error::damaged("invalid sparse map"));
                end = r.offset + r.length;
                data += r.length;
            }
            map_ = std::move(map);
            // From here size_ counts the bytes the caller sees, holes included, while stored_
            // still counts those in the stream.
            size_ = real;
            sparse_ = m.sparse = true;
        }
        m.size = size_;
        return m;
    }
}

Result<std::span<const std::uint8_t>> Reader::view() {
    if (sparse_) return fail(Error::io("a sparse member's data cannot be viewed", EINVAL));
    if (stored_ == 0) return std::span<const std::uint8_t>();
    if (pos_ == len_) {
        if (auto r = refill(); !r) return fail(r.error());
    }
    // Bounded by stored_ as well as by the buffer, so a piece ends with the member and the padding
    // stays for next() to skip.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stored_, len_ - pos_));
    const std::span<const std::uint8_t> piece(buf_.data() + pos_, n);
    // The bytes count as consumed at once, though they remain in the buffer until it is refilled;
    // hence the span is valid only until the next call.
    pos_ += n;
    stored_ -= n;
    return piece;
}

Result<std::size_t> Reader::read(std::span<std::uint8_t> out) {
    if (!sparse_) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stored_));
        // Covers the end of the data and an empty buffer alike, and must come before fill, whose 0
        // would be taken for a cut archive.
        if (n == 0) return 0;
        auto got = fill(out.first(n));
        if (!got) return fail(got.error());
        if (*got == 0) return fail(Error::damaged("unexpected end of archive"));
        stored_ -= *got;
        return *got;
    }
    // Moves past finished regions, those of length 0 included. Regions are in order, so region_
    // never has to go back.
    while (region_ < map_.size() && logical_ >= map_[region_].offset + map_[region_].length)
        ++region_;
    if (logical_ >= size_ || out.empty()) return 0;
    // Inside a region the bytes come from the stream, up to the region's end at most. Both
    // counters advance by what was really delivered, which may be less than asked.
    if (region_ < map_.size() && logical_ >= map_[region_].offset) {
        const Region& r = map_[region_];
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(out.size(), r.offset + r.length - logical_));
        auto got = fill(out.first(n));
        if (!got) return fail(got.error());
        if (*got == 0) return fail(Error::damaged("unexpected end of archive"));
        stored_ -= *got;
        logical_ += *got;
        return *got;
    }
    // A hole, up to the next region or the end.
    const std::uint64_t until = region_ < map_.size() ? map_[region_].offset : size_;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), until - logical_));
    std::memset(out.data(), 0, n);
    logical_ += n;
    return n;
}

}  // namespace tar
