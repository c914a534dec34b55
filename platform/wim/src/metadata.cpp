/*
 * Walks the directory tree held in a WIM metadata block and turns it into a flat vector of items
 * with full paths. After the security data comes a root list of entries, ended by a zero length; a
 * directory's entry gives the offset of its own list. Lists wait on an explicit stack rather than
 * in recursion, each with the path prefix its entries get. File contents are looked up by hash in
 * the caller's index. The first structural error or exceeded limit ends the walk, and no items are
 * returned.
 */
#include <algorithm>
#include <iterator>
#include <map>

#include "fault.hpp"
#include "io/endian.hpp"
#include "io/text.hpp"
#include "wim/wim.hpp"

namespace wim {

namespace {

// A directory entry, by offset.
namespace entry {
inline constexpr std::size_t ATTRIBUTES = 8;
inline constexpr std::size_t SUBDIRECTORY = 16;
inline constexpr std::size_t LAST_WRITE = 56;
inline constexpr std::size_t HASH = 64;
inline constexpr std::size_t REPARSE_TAG = 88;
inline constexpr std::size_t STREAMS = 96;
inline constexpr std::size_t SHORT_NAME_LENGTH = 98;
inline constexpr std::size_t NAME_LENGTH = 100;
// Also the least length an entry may state; as lengths must be multiples of 8, the smallest
// accepted is 104.
inline constexpr std::size_t NAME = 102;
}  // namespace entry

// A stream entry, by offset.
namespace stream_entry {
// The fixed part, up to and including the two-byte name length at 36.
inline constexpr std::size_t MIN_LENGTH = 38;
inline constexpr std::size_t HASH = 16;
inline constexpr std::size_t NAME_LENGTH = 36;
}  // namespace stream_entry

inline constexpr std::uint32_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint32_t ATTR_REPARSE = 0x400;
// Time stamps count 100 ns steps, so this many make a second.
inline constexpr std::int64_t TICKS = 10'000'000;
// Seconds from 1601 to 1970, the start of Unix time.
inline constexpr std::int64_t EPOCH_1601 = 11'644'473'600;

// UTF-16 units of a prefix of UTF-8 text: characters beyond U+FFFF count twice.
std::uint64_t utf16_units(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char c : s) {
        // Continuation bytes (10xxxxxx) add nothing, so "é" counts 1; a four-byte character gets
        // its second unit on the next line.
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

// A list still to be read. The prefix is put before its names as it stands, so for a subdirectory
// it already ends in '/'.
struct Work {
    std::string prefix;
    std::uint64_t offset;
    std::uint64_t depth;
};

}  // namespace

// A list's items come out together, before those of its subdirectories. `totals` is added to, not
// reset, so the limits span all calls that share it.
Result<std::vector<Item>> parse_metadata(std::span<const std::uint8_t> md, std::string_view prefix,
                                         const HashIndex& index, Totals& totals) {
    const std::uint64_t len = md.size();
    if (len < 8) return fail(err(Fault::MetadataShort, len));
    const std::uint32_t security = io::le32(md.data());
    // Rounded up to a multiple of 8: 20 gives 24. Widening first keeps the addition from wrapping
    // near the 32-bit maximum.
    const std::uint64_t root = security == 0 ? 8 : (std::uint64_t{security} + 7) & ~7ull;
    if (root >= len) return fail(err(Fault::Security, security));

    std::vector<Item> items;
    std::vector<Work> stack{{std::string(prefix), root, 0}};
    std::map<std::uint64_t, std::uint64_t> lists;  // start -> end of every list read
    std::vector<Work> children;
    while (!stack.empty()) {
        Work work = std::move(stack.back());
        stack.pop_back();
        const std::uint64_t start = work.offset;
        if (start > len || len - start < 8) return fail(err(Fault::ListPastEnd, start));
        const std::uint64_t prefix_units = utf16_units(work.prefix);
        children.clear();
        std::uint64_t p = start;
        for (;;) {
            const std::uint8_t* e = md.data() + p;
            const std::uint64_t length = io::le64(e);
            if (length == 0) break;
            // At least 8 bytes remain at p here, so the subtraction can't wrap, whereas p + length
            // could.
            if (length > len - p || length < entry::NAME || length % 8 != 0)
                return fail(err(Fault::EntryLength, p, length));
            if (totals.members >= MAX_MEMBERS) return fail(err(Fault::TooManyMembers, MAX_MEMBERS));
            const std::uint32_t attributes = io::le32(e + entry::ATTRIBUTES);
            const std::uint64_t subdir = io::le64(e + entry::SUBDIRECTORY);
            const std::uint64_t written = io::le64(e + entry::LAST_WRITE);
            Hash hash;
            std::memcpy(hash.data(), e + entry::HASH, hash.size());
            const std::uint32_t tag = io::le32(e + entry::REPARSE_TAG);
            std::uint32_t stream_entries = io::le16(e + entry::STREAMS);
            const std::uint16_t short_length = io::le16(e + entry::SHORT_NAME_LENGTH);
            const std::uint16_t name_length = io::le16(e + entry::NAME_LENGTH);
            if (entry::NAME + name_length + short_length > length)
                return fail(err(Fault::NameLength, name_length));
            const bool directory = attributes & ATTR_DIRECTORY;
            const bool reparse = attributes & ATTR_REPARSE;

            // Stream entries directly follow their entry. The first unnamed one with a hash
            // supplies it when the entry's own is empty; later ones then change nothing.
            std::uint64_t q = p + length;
            for (; stream_entries > 0 && len - q >= 8; --stream_entries) {
                const std::uint64_t sl = io::le64(md.data() + q);
                if (sl < stream_entry::MIN_LENGTH || sl > len - q) break;
                if (!directory && io::le16(md.data() + q + stream_entry::NAME_LENGTH) == 0 &&
                    no_hash(hash))
                    std::memcpy(hash.data(), md.data() + q + stream_entry::HASH, hash.size());
                q += sl;
            }

            // A nameless directory in the first list stands for the root itself: its list keeps
            // the same prefix and no item is made. Other nameless entries are passed over.
            if (name_length / 2 == 0) {
                if (directory && work.depth == 0 && subdir != 0)
                    children.push_back({work.prefix, subdir, 1});
            } else {
                Item item;
                item.path = work.prefix;
                const std::size_t units =
                    io::append_utf16le(item.path, {e + entry::NAME, name_length});
                if (prefix_units + units > MAX_PATH_UNITS)
                    return fail(err(Fault::PathLength, MAX_PATH_UNITS));
                // Zero means no time, and `modified` stays unset. 116,444,736,000,000,000 ticks
                // give 0, the start of 1970.
                if (written != 0)
                    item.modified = static_cast<std::int64_t>(written / TICKS) - EPOCH_1601;
                item.reparse = reparse;
                item.reparse_tag = tag;
                const auto found = index.find(hash);
                // Reparse points are never entered, even when they are directories; they get no
                // trailing '/' either.
                const bool descend = directory && !reparse && subdir != 0;
                if (directory && !reparse) {
                    item.is_dir = true;
                    item.path += '/';
                } else if (!directory && !reparse && found == index.end() && !no_hash(hash)) {
                    // Only plain files with a non-empty hash must be found; directories and
                    // reparse points may lack a stream.
                    Error missing = err(Fault::MissingStream);
                    missing.text = item.path;
                    return fail(std::move(missing));
                }
                if (found != index.end()) item.stream = found->second;
                totals.members += 1;
                totals.path_bytes = add_sat(totals.path_bytes, item.path.size());
                // Counted again because the pending list holds its own copy of the path.
                if (descend) totals.path_bytes = add_sat(totals.path_bytes, item.path.size());
                if (totals.path_bytes > MAX_PATH_BYTES)
                    return fail(err(Fault::PathBytes, MAX_PATH_BYTES));
                if (descend) {
                    if (work.depth + 1 > MAX_DEPTH) return fail(err(Fault::TooDeep, MAX_DEPTH));
                    children.push_back({item.path, subdir, work.depth + 1});
                }
                items.push_back(std::move(item));
            }
            // Guarantees that the next length field can be read whole.
            if (q > len || len - q < 8) return fail(err(Fault::ListPastEnd, q));
            p = q;
        }
        // The list's bytes, its closing zero length included, must be its own.
        const std::uint64_t end = p + 8;
        // Recorded lists never overlap, so checking the two neighbours is enough. With 200 to 408
        // recorded, a list at 400 fails and one at 408 passes. This also stops cycles: a
        // subdirectory pointing back to an ancestor's list fails when that list is read again.
        auto after = lists.lower_bound(start);
        const bool shares = (after != lists.end() && after->first < end) ||
                            (after != lists.begin() && std::prev(after)->second > start);
        if (shares) return fail(err(Fault::Overlap, start));
        lists.emplace(start, end);
        // Pushed in reverse so that the first subdirectory is popped first.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return items;
}

}  // namespace wim
