/*
 * Finds the volume descriptors of an ISO 9660 image, settles on one directory tree and flattens it
 * into a list. open turns the chosen descriptor into an Image, which walk then hands to the
 * recursive collect. For each directory, collect reads the bytes, parses them into Records, merges
 * those into Members and appends Items before it descends. One State runs through the whole
 * recursion, holding the directories already met and the bytes charged. The root has to be parsed
 * first, because its "." record can switch on image.rock_ridge, which decides how relocated
 * folders are treated.
 */
#include "disc/iso.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "common.hpp"
#include "io/endian.hpp"

namespace disc::iso {

using namespace detail;

namespace {

constexpr std::uint64_t SECTOR = 2048;
constexpr std::uint64_t AREA = 16 * SECTOR;  // the descriptor set starts at sector 16
// Both descriptor scans give up after this many sectors, so a set without a terminator still ends.
constexpr std::size_t DESCRIPTORS = 64;
constexpr std::uint64_t PROBE = 255;  // bytes of the root's first record for the Rock Ridge probe

// Descriptor fields.
constexpr std::size_t ESCAPES = 88;
// A 16-bit field stored twice: little-endian at 128 and big-endian at 130.
constexpr std::size_t BLOCK_SIZE = 128;
constexpr std::size_t ROOT_RECORD = 156;

// Directory record fields.
constexpr std::size_t R_EXTENT = 2;
constexpr std::size_t R_LENGTH = 10;
constexpr std::size_t R_TIME = 18;
constexpr std::size_t R_FLAGS = 25;
constexpr std::size_t R_NAME_LEN = 32;
constexpr std::size_t R_NAME = 33;
constexpr std::uint8_t MULTI_EXTENT = 0x80;
constexpr std::uint8_t DIRECTORY = 0x02;

// The five characters after the type byte. Six bytes are enough, which is why sides reads no more
// than that from each sector.
std::string_view identifier(std::span<const std::uint8_t> d) {
    return chars(d.subspan(1, 5));
}

// A power of two shares no bits with its predecessor: 2048 & 2047 is 0, but 3072 & 3071 is 2048.
// Zero would pass that test too, so the lower bound also keeps it out.
bool power_of_two_block(std::uint16_t size) {
    return size >= 512 && (size & (size - 1)) == 0;
}

// The SUSP "SP" entry at the very start of a system use area.
bool sp_entry(std::span<const std::uint8_t> su) {
    return su.size() >= 7 && su[0] == 'S' && su[1] == 'P' && su[2] == 7 && su[4] == 0xBE &&
           su[5] == 0xEF;
}

// Whether the root directory of a primary descriptor starts with a "." record carrying "SP".
bool probe_rock_ridge(io::Source& file, std::span<const std::uint8_t> d) {
    // A probe that cannot be completed answers false instead of an error, so open can still fall
    // back to Joliet or the plain primary tree.
    const std::uint16_t bs = io::le16(&d[BLOCK_SIZE]);
    if (bs != io::be16(&d[BLOCK_SIZE + 2]) || !power_of_two_block(bs)) return false;
    const std::uint64_t at = sat_mul(io::le32(&d[ROOT_RECORD + R_EXTENT]), bs);
    if (sat_add(at, PROBE) > file.size()) return false;
    std::array<std::uint8_t, PROBE> r{};
    if (!file.read_exact_at(at, r)) return false;
    // The one-byte name of "." sits at 33 and needs no padding, so the system use area starts at
    // 34. A seven-byte "SP" there ends at 41, hence the minimum record length.
    return r[0] >= 35 && r[R_NAME_LEN] == 1 && r[R_NAME] == 0 && r[0] >= 41 && r[34] == 'S' &&
           r[35] == 'P' && r[36] == 7 && r[38] == 0xBE && r[39] == 0xEF;
}

// Needs at least 190 bytes, the end of the 34-byte root record at 156. The block size is validated
// here once, so the walk can rely on a power of two from 512 to 32768.
Result<Image> check(std::span<const std::uint8_t> d, bool joliet) {
    const std::uint16_t le = io::le16(&d[BLOCK_SIZE]);
    const std::uint16_t be = io::be16(&d[BLOCK_SIZE + 2]);
    if (le != be) return damaged(Code::BothEndian, BLOCK_SIZE, le, be);
    if (!power_of_two_block(le)) return damaged(Code::BadBlockSize, le);
    const auto root = d.subspan(ROOT_RECORD, 34);
    if (root[0] < 34) return damaged(Code::ShortRoot, root[0]);
    auto extent = both32(root, R_EXTENT);
    if (!extent) return fail(extent.error());
    auto length = both32(root, R_LENGTH);
    if (!length) return fail(length.error());
    if (*extent == 0) return damaged(Code::RootAtZero);
    return Image{le, *extent, *length, joliet, false};
}

}  // namespace

// Both halves must agree: 18 00 00 00 followed by 00 00 00 18 gives 24, and any difference is
// reported as damage with both values.
Result<std::uint32_t> both32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    const std::uint32_t le = io::le32(&bytes[offset]);
    const std::uint32_t be = io::be32(&bytes[offset + 4]);
    if (le != be) return damaged(Code::BothEndian, offset, le, be);
    return le;
}

// Answers without errors: a failed read simply ends the scan with what was found so far. The first
// check needs only six bytes of sector 16, so it recognises an image cut short within that sector,
// which the loop would pass over. NSR identifiers count only after a BEA01.
Sides sides(io::Source& file) {
    Sides found;
    std::array<std::uint8_t, 6> head{};
    if (file.size() >= AREA + 6 && file.read_exact_at(AREA, head))
        found.iso = chars(head).substr(1, 5) == "CD001";
    bool extended = false;
    std::array<std::uint8_t, 6> d{};
    for (std::size_t i = 0; i < DESCRIPTORS; ++i) {
        const std::uint64_t at = AREA + i * SECTOR;
        if (at + SECTOR > file.size() || !file.read_exact_at(at, d)) break;
        const std::string_view id = identifier(d);
        if (id == "BEA01") {
            extended = true;
        } else if (id == "CD001") {
            found.iso = true;
        } else if (id == "NSR02" || id == "NSR03") {
            if (!extended) break;
            found.udf = true;
        } else if (id != "BOOT2" && id != "CDW02") {
            break;
        }
    }
    return found;
}

Result<Image> open(io::Source& file) {
    std::vector<std::uint8_t> primary, joliet, d(SECTOR);
    bool udf_marker = false;
    std::size_t complete = 0;  // descriptors that fitted in the file
    for (std::size_t i = 0; i < DESCRIPTORS; ++i) {
        const std::uint64_t at = AREA + i * SECTOR;
        if (at + SECTOR > file.size()) break;
        if (auto r = read_at(file, at, d); !r) return fail(r.error());
        ++complete;
        const std::string_view id = identifier(d);
        // UDF markers do not end the scan, since a usable ISO descriptor may still follow. They
        // matter only at the end, to tell a UDF-only disc from an unknown file.
        if (id == "BEA01" || id == "NSR02" || id == "NSR03") {
            udf_marker = true;
            continue;
        }
        if (id != "CD001") break;
        if (d[0] == 255) break;
        // The first primary descriptor wins, and likewise the first Joliet one; later copies are
        // ignored.
        if (d[0] == 1 && primary.empty()) primary = d;
        const bool is_joliet =
            d[ESCAPES] == '%' && d[ESCAPES + 1] == '/' &&
            (d[ESCAPES + 2] == '@' || d[ESCAPES + 2] == 'C' || d[ESCAPES + 2] == 'E');
        if (d[0] == 2 && is_joliet && joliet.empty()) joliet = d;
    }
    const bool rock_ridge = !primary.empty() && probe_rock_ridge(file, primary);
    // With both trees present, the primary is taken only if the probe found Rock Ridge, since
    // otherwise Joliet has the richer names. A chosen descriptor that fails check is an error; the
    // other one is not tried.
    if (!primary.empty() && (joliet.empty() || rock_ridge)) return check(primary, false);
    if (!joliet.empty()) return check(joliet, true);
    if (udf_marker) return unsupported(Code::OnlyUdf);
    if (file.size() >= AREA + 6) {
        std::array<std::uint8_t, 6> head{};
        if (auto r = read_at(file, AREA, head); !r) return fail(r.error());
        // A set that was read whole but holds no primary or Joliet descriptor is no ISO 9660
        // volume; only one cut short before its first descriptor is a truncated image.
        if (chars(head).substr(1, 5) == "CD001")
            return damaged(complete == 0 ? Code::Sector16Cut : Code::NoIsoVolume);
    }
    return fail(error(Kind::Unrecognised, Code::Unrecognised));
}

// "README.TXT;1" becomes "README.TXT", while "A;" and "A;B" stay whole. Only the last suffix goes,
// so "A;1;2" becomes "A;1".
std::string strip_version(std::string_view name) {
    const std::size_t semi = name.rfind(';');
    if (semi == std::string_view::npos || semi + 1 == name.size()) return std::string(name);
    const std::string_view version = name.substr(semi + 1);
    if (!std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string(name);
    return std::string(name.substr(0, semi));
}

// The caller supplies seven bytes. Years count from 1900, so 124 means 2024, and second 60 is let
// through for leap seconds. The last byte is a signed offset from UTC in quarter hours: 8 stands
// for 7200 seconds, which are subtracted, so 12:00 local time becomes 10:00 UTC.
std::optional<std::int64_t> recording_time(std::span<const std::uint8_t> t) {
    const int month = t[1], day = t[2], hour = t[3], minute = t[4], second = t[5];
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const auto offset = static_cast<std::int8_t>(t[6]);
    return civil_seconds(1900 + t[0], month, day, hour, minute, second) -
           std::int64_t{offset} * 900;
}

namespace {

// One directory record as read.
struct Record {
    std::optional<std::int64_t> time;
    // The block of a directory that was moved elsewhere, from a "CL" entry.
    std::optional<std::uint64_t> child_link;
    std::string identifier;
    // Set as soon as one "NM" entry is met, even if its text is empty; name_of then prefers it to
    // the identifier.
    std::optional<std::string> rr_name;
    std::optional<std::string> link_target;
    std::uint32_t extent = 0;
    std::uint32_t length = 0;
    // Set by an "RE" entry: this record is a directory's moved copy, which is listed at its "CL"
    // place instead.
    bool relocated = false;
    std::uint8_t flags = 0;
};

// A file or folder after naming and multi-extent joining.
struct Member {
    std::optional<std::int64_t> time;
    std::optional<std::uint64_t> child_link;
    std::string name;
    std::vector<Extent> extents;
    std::optional<std::string> link_target;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool relocated = false;
};

// One instance serves a whole walk by reference, so the budget and the visited set cover the tree
// and not a single directory. The set holds starting blocks.
struct State {
    std::unordered_set<std::uint64_t> visited;
    std::uint64_t budget = 0;
    std::uint64_t used = 0;
    const WalkOptions& options;
};

// Counts bytes read for the tree (directories, continuation areas, the heads of relocated
// directories) against the walk's budget: each record may read 64 KiB of continuation areas,
// so a small crafted image could otherwise make a walk read without end.
Status charge(State& state, std::uint64_t bytes) {
    state.used = sat_add(state.used, bytes);
    if (state.used > state.budget) return damaged(Code::IsoDirectoryBudget, state.budget);
    return {};
}

// The components of "SL" entries, joined onto the record's target. A component whose continue
// flag is set goes on in the next one without a separator: long names are split that way, and
// a "/" between the pieces would change the target.
void add_link_components(std::span<const std::uint8_t> area, std::string& target, bool& present,
                         bool& continued) {
    std::size_t at = 0;
    // A component is a flag byte, a length byte and its content. The loop stops before one whose
    // header or content would run past the area.
    while (at + 2 <= area.size() && at + 2 + area[at + 1] <= area.size()) {
        const std::uint8_t flags = area[at];
        const auto content = area.subspan(at + 2, area[at + 1]);
        at += 2 + content.size();
        present = true;
        // The old flag is saved before it is overwritten, because it says whether this piece
        // belongs to the previous one. It lives with the caller, so a name can be continued across
        // entries and continuation areas.
        const bool joins = continued;
        continued = (flags & 1) != 0;
        std::string piece;
        const std::string_view text = chars(content);
        switch (flags & 0x0E) {
            case 2:
                piece = ".";
                break;
            case 4:
                piece = "..";
                break;
            case 8:
                // A root component discards what was gathered before it. Its slash also serves as
                // the separator, so a following "usr" gives "/usr".
                target = "/";
                continue;
            default:
                if (text == "/") {
                    target = "/";
                    continue;
                }
                if (valid_utf8(text)) piece = text;
        }
        // The parts ".." and "lib" give "../lib", but "ver" with the continue flag followed by
        // "sion" gives "version".
        if (!joins && !target.empty() && target.back() != '/') target += '/';
        target += piece;
    }
}

// The continuation named by an area's first "CE".
struct Continuation {
    std::uint64_t block = 0, offset = 0, length = 0;
};

// Walks one system use area's entries into the record; answers its first "CE".
std::optional<Continuation> walk_area(std::span<const std::uint8_t> su, Record& r,
                                      bool& link_present, bool& continued) {
    std::optional<Continuation> ce;
    std::size_t at = 0;
    // Each accepted length fits in what remains, so at never exceeds the size and the subtraction
    // cannot wrap.
    while (su.size() - at >= 4) {
        const auto e = su.subspan(at);
        const std::size_t len = e[2];
        // A length under 4 would not cover the entry's own header, and 0 would never advance. Bad
        // entries end the area but keep what was already gathered.
        if (len < 4 || len > e.size() || e[3] != 1) break;
        const std::string_view sig = chars(e.first(2));
        if (sig == "ST") break;
        // The continuation is only noted here and followed by the caller, so the entries after
        // "CE" in this area are handled before those it points to.
        if (sig == "CE" && len >= 24 && !ce) {
            ce = Continuation{io::le32(&e[4]), io::le32(&e[12]), io::le32(&e[20])};
        } else if (sig == "CL" && len >= 8) {
            r.child_link = io::le32(&e[4]);
        } else if (sig == "RE") {
            r.relocated = true;
        } else if (sig == "NM" && len >= 5) {
            // A long name may be split over several "NM" entries, so each one appends to the text
            // so far.
            std::string& name = r.rr_name ? *r.rr_name : r.rr_name.emplace();
            const std::uint8_t flags = e[4] & 6;
            const std::string_view text = chars(e.subspan(5, len - 5));
            if (flags == 2)
                name += ".";
            else if (flags == 4)
                name += "..";
            else if (valid_utf8(text))
                name += text;
        } else if (sig == "SL" && len >= 7) {
            std::string target = r.link_target ? *r.link_target : std::string();
            add_link_components(e.subspan(5, len - 5), target, link_present, continued);
            if (link_present) r.link_target = std::move(target);
        }
        at += len;
    }
    return ce;
}

// The record's system use area and its continuation areas, within their bounds.
Status read_system_use(io::Source& file, const Image& image, State& state,
                       std::span<const std::uint8_t> su, Record& r) {
    const Limits& limits = state.options.limits;
    bool link_present = false, continued = false;
    auto ce = walk_area(su, r, link_present, continued);
    // Places already read, by block and offset; a "CE" chain that loops back ends here.
    std::set<std::pair<std::uint64_t, std::uint64_t>> read;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> area;
    while (ce) {
        const std::uint64_t len = std::min(ce->length, image.block_size);
        // Running into these bounds is not an error: the record keeps the entries gathered so far.
        // Only an exhausted budget or a failed read stops the walk.
        if (len == 0 || total + len > limits.continuation) break;
        if (!read.insert({ce->block, ce->offset}).second) break;
        const std::uint64_t at = sat_add(sat_mul(ce->block, image.block_size), ce->offset);
        if (sat_add(at, len) > file.size()) break;
        total += len;
        if (auto ok = charge(state, len); !ok) return ok;
        area.resize(len);
        if (auto ok = read_at(file, at, area); !ok) return fail(ok.error());
        // The buffer is reused for the next area, which is fine because the record holds copies of
        // the text and no views into it.
        ce = walk_area(area, r, link_present, continued);
    }
    return {};
}

Result<std::vector<std::uint8_t>> read_directory(io::Source& file, const Image& image,
                                                 const Limits& limits, std::uint64_t extent,
                                                 std::uint64_t size) {
    // The length is checked against the limit and the end of the file before the buffer is
    // allocated, so a false length cannot ask for huge memory.
    if (size > limits.directory) return damaged(Code::DirectoryTooBig, size);
    std::uint64_t start;
    if (__builtin_mul_overflow(extent, image.block_size, &start))
        return damaged(Code::DirectoryBadStart, extent);
    if (sat_add(start, size) > file.size())
        return damaged(Code::DirectoryPastEnd, sat_add(start, size), file.size());
    std::vector<std::uint8_t> bytes(size);
    if (auto ok = read_at(file, start, bytes); !ok) return fail(ok.error());
    return bytes;
}

// A Rock Ridge name is used as it stands. A plain identifier loses its version first and then its
// trailing dots, as the version hides them: "README.;1" becomes "README". The result can be empty,
// and members_of drops such records.
std::string name_of(const Record& r, const Image& image) {
    if (r.rr_name) return *r.rr_name;
    const auto raw =
        std::span(reinterpret_cast<const std::uint8_t*>(r.identifier.data()), r.identifier.size());
    if (image.joliet) return strip_version(utf16be(raw, false));
    std::string name = strip_version(repair_utf8(r.identifier));
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// The records of one directory's bytes, "." and ".." left out.
Result<std::vector<Record>> records_of(io::Source& file, Image& image, State& state,
                                       std::span<const std::uint8_t> dir) {
    std::vector<Record> records;
    std::size_t at = 0;
    while (at < dir.size()) {
        const std::size_t len = dir[at];
        if (len == 0) {
            // Records do not cross sectors, so a zero length byte means the rest of the sector is
            // padding: from 2010 the scan goes on at 2048.
            at = (at / SECTOR + 1) * SECTOR;
            continue;
        }
        if (len < 33 || at + len > dir.size()) return damaged(Code::RecordBounds, at, len);
        const auto rec = dir.subspan(at, len);
        at += len;
        const std::size_t name_len = rec[R_NAME_LEN];
        if (R_NAME + name_len > len) return damaged(Code::NameBounds, name_len);
        // A pad byte follows a name of even length, so that the system use area starts at an even
        // offset: 33 + 8 + 1 = 42, but 33 + 5 = 38.
        const std::size_t su_start = R_NAME + name_len + (name_len % 2 == 0 ? 1 : 0);
        const auto su = su_start < len ? rec.subspan(su_start) : std::span<const std::uint8_t>{};
        // The one-byte names 0 and 1 stand for "." and "..". They are dropped here, which also
        // keeps the walk from descending into itself or its parent.
        if (name_len == 1 && rec[R_NAME] <= 1) {
            if (rec[R_NAME] == 0 && sp_entry(su)) image.rock_ridge = true;
            continue;
        }
        Record r;
        r.extent = io::le32(&rec[R_EXTENT]);
        r.length = io::le32(&rec[R_LENGTH]);
        r.time = recording_time(rec.subspan(R_TIME, 7));
        r.flags = rec[R_FLAGS];
        r.identifier = chars(rec.subspan(R_NAME, name_len));
        if (auto ok = read_system_use(file, image, state, su, r); !ok) return fail(ok.error());
        records.push_back(std::move(r));
    }
    return records;
}

// Names the records and joins the records of multi-extent files.
std::vector<Member> members_of(std::vector<Record>& records, const Image& image) {
    std::vector<Member> members;
    bool continues = false;  // the previous record was not its file's last
    for (Record& r : records) {
        std::string name = name_of(r, image);
        if (name.empty()) continue;
        // A record joins the previous member only if the one before it announced more and the
        // names match. Records of 1000 and 500 bytes then make one file with two extents and a
        // size of 1500.
        const bool joins = continues && !members.empty() && members.back().name == name;
        continues = (r.flags & MULTI_EXTENT) != 0;
        if (joins) {
            members.back().extents.push_back({r.extent, r.length});
            members.back().size = sat_add(members.back().size, r.length);
            continue;
        }
        Member m;
        m.time = r.time;
        m.child_link = r.child_link;
        m.name = std::move(name);
        m.is_dir = (r.flags & DIRECTORY) != 0;
        if (!r.link_target) m.extents.push_back({r.extent, r.length});
        m.link_target = std::move(r.link_target);
        m.size = r.length;
        m.relocated = r.relocated;
        members.push_back(std::move(m));
    }
    return members;
}

// The first count covers the whole subtree, the second only the directory's own records. Together
// they let the parent spot a folder that held nothing but moved directories.
struct Collected {
    std::uint64_t added = 0;
    std::uint64_t relocated_skipped = 0;
};

Result<Collected> collect(io::Source& file, Image& image, std::uint64_t extent, std::uint64_t size,
                          const std::string& prefix, std::uint64_t depth, State& state,
                          std::vector<Item>& items) {
    // An empty directory returns before the callback and the budget, as there is nothing to read.
    if (size == 0) return Collected{};
    const Limits& limits = state.options.limits;
    if (state.options.on_directory && !state.options.on_directory())
        return fail(error(Kind::Cancelled, Code::Cancelled));
    if (auto ok = charge(state, size); !ok) return fail(ok.error());
    auto dir = read_directory(file, image, limits, extent, size);
    if (!dir) return fail(dir.error());
    auto records = records_of(file, image, state, *dir);
    if (!records) return fail(records.error());
    std::vector<Member> members = members_of(*records, image);

    // A subfolder waiting for its turn. It keeps an index because items grows during the
    // recursion, and a pointer or reference into it could dangle.
    struct Queued {
        std::size_t index;
        std::uint64_t extent, size;
        std::string path;
    };
    std::vector<Queued> queue;
    const std::size_t first = items.size();
    Collected result;
    for (Member& m : members) {
        if (image.rock_ridge && m.relocated) {
            ++result.relocated_skipped;
            continue;
        }
        if (items.size() >= limits.members) return damaged(Code::IsoTooManyMembers, limits.members);
        std::string path = prefix + m.name;
        Item item;
        item.modified = m.time;
        if (m.link_target) {
            item.name = std::move(path);
            item.size = m.link_target->size();
            item.link_target = std::move(m.link_target);
        } else if (m.is_dir || (image.rock_ridge && m.child_link)) {
            std::uint64_t dir_extent = m.extents.empty() ? 0 : m.extents.front().block;
            std::uint64_t dir_size = m.size;
            if (image.rock_ridge && m.child_link) {
                const std::uint64_t cl = *m.child_link;
                const std::uint64_t head_size = std::min<std::uint64_t>(image.block_size, SECTOR);
                if (auto ok = charge(state, head_size); !ok) return fail(ok.error());
                auto head = read_directory(file, image, limits, cl, head_size);
                if (!head) return fail(head.error());
                const auto& h = *head;
                if (h.size() < 34 || h[0] < 34 || h[R_NAME_LEN] != 1 || h[R_NAME] != 0)
                    return damaged(Code::RelocatedNoDot, cl);
                dir_extent = cl;
                dir_size = io::le32(&h[R_LENGTH]);
            }
            item.name = path + "/";
            item.is_dir = true;
            // A directory whose block was met before is still listed, but its contents are not
            // walked again. This ends cycles.
            if (state.visited.insert(dir_extent).second)
                queue.push_back({items.size(), dir_extent, dir_size, item.name});
        } else {
            item.name = std::move(path);
            item.size = m.size;
            item.extents = std::move(m.extents);
        }
        items.push_back(std::move(item));
    }
    // The root has depth 0, so a limit of 64 allows directories at depths 0 to 63. One at 63 may
    // hold files, but a subfolder queued there fails the walk.
    if (!queue.empty() && depth + 1 >= limits.depth) return damaged(Code::IsoTooDeep, limits.depth);
    for (const Queued& q : queue) {
        auto sub = collect(file, image, q.extent, q.size, q.path, depth + 1, state, items);
        if (!sub) return fail(sub.error());
        // The folder is only marked, since erasing it now would shift the indexes still waiting in
        // the queues.
        if (sub->added == 0 && sub->relocated_skipped > 0) items[q.index].hidden = true;
    }
    result.added = items.size() - first;
    return result;
}

}  // namespace

// The root's block counts as visited from the start, so a folder pointing back to it is not
// entered. The budget is four times the file size, or the minimum if that is larger: a 100 MiB
// image gets 400 MiB, a 50 MiB one the default 256 MiB. Hidden folders are removed once the
// recursion is over and no index is in use.
Result<std::vector<Item>> walk(io::Source& file, Image& image, const WalkOptions& options) {
    State state{{image.root_extent},
                std::max(sat_mul(4, file.size()), options.limits.min_budget),
                0,
                options};
    std::vector<Item> items;
    auto done = collect(file, image, image.root_extent, image.root_size, "", 0, state, items);
    if (!done) return fail(done.error());
    std::erase_if(items, [](const Item& i) { return i.hidden; });
    return items;
}

}  // namespace disc::iso
