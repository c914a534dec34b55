/*
 * Finds the volume structures of a UDF image, turns its directory tree into a flat member list,
 * and converts the on-disk names, times and link targets that this needs. open goes from the
 * anchor to a descriptor sequence, then to the mapped partition, the file set and the root, and
 * leaves their positions in an Image; walk takes that Image and descends from the root. Both rely
 * on read_item, which turns one File Entry block into an Item with either embedded bytes or a list
 * of extents. File contents are not read here: members carry their Item, and just directory and
 * link data are loaded. The Image also carries a running count of extents, so that limit spans
 * many items, while the Walk state holds the cache, the visited directories and the byte budget.
 */
#include "disc/udf.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "common.hpp"
#include "io/endian.hpp"

namespace disc::udf {

using namespace detail;

namespace {

// Used both as the sector number to read and as the location the tag there must state. With
// 2,048-byte sectors this is byte 524,288, with 512-byte sectors byte 131,072.
constexpr std::uint64_t ANCHOR = 256;
// Upper bound on the blocks read from one sequence, whatever length the anchor gives.
constexpr std::size_t SEQUENCE_BLOCKS = 64;

// Descriptor tags.
constexpr std::uint16_t TAG_ANCHOR = 2;
constexpr std::uint16_t TAG_PARTITION = 5;
constexpr std::uint16_t TAG_LOGICAL_VOLUME = 6;
constexpr std::uint16_t TAG_TERMINATOR = 8;
constexpr std::uint16_t TAG_FILE_SET = 256;
constexpr std::uint16_t TAG_IDENTIFIER = 257;
constexpr std::uint16_t TAG_ALLOCATION_EXTENT = 258;
constexpr std::uint16_t TAG_FILE_ENTRY = 261;
constexpr std::uint16_t TAG_EXTENDED_FILE_ENTRY = 266;

// Partition Descriptor and Logical Volume Descriptor fields.
constexpr std::size_t PD_NUMBER = 22;
constexpr std::size_t PD_START = 188;
constexpr std::size_t LV_BLOCK_SIZE = 212;
constexpr std::size_t LV_FILE_SET = 248;
constexpr std::size_t LV_MAP_LENGTH = 264;
constexpr std::size_t LV_MAP_COUNT = 268;
constexpr std::size_t LV_MAPS = 440;
constexpr std::size_t FS_ROOT = 400;

// File Entry fields.
constexpr std::size_t FE_FILE_TYPE = 27;
constexpr std::size_t FE_FLAGS = 34;
constexpr std::size_t FE_LENGTH = 56;

// The low 30 bits of an extent length are the byte count and the top two are the extent type. For
// example, 0x40000800 is type 1 with 2,048 bytes.
constexpr std::uint32_t LENGTH_MASK = 0x3FFFFFFF;

struct Tag {
    std::uint16_t id = 0;
    std::uint32_t location = 0;
};

// The checksum is the sum of the tag's 16 bytes modulo 256, leaving out byte 4, where it is
// stored; byte 5 must be zero. Passing nullopt for `expected` skips the location test, as is done
// for descriptors inside the partition.
Result<Tag> parse_tag(std::span<const std::uint8_t> b, std::optional<std::uint64_t> expected) {
    if (b.size() < 16) return damaged(Code::ShortDescriptor, b.size());
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<std::uint8_t>(sum + b[i]);
    if (b[5] != 0 || b[4] != sum) return damaged(Code::TagChecksum);
    const Tag tag{io::le16(&b[0]), io::le32(&b[12])};
    if (expected && tag.location != *expected)
        return damaged(Code::TagLocation, tag.location, *expected);
    return tag;
}

// On success the result holds exactly `block_size` bytes, which is what lets callers index fixed
// descriptor offsets without testing each one.
Result<std::vector<std::uint8_t>> read_block(io::Source& file, std::uint64_t block_size,
                                             std::uint64_t block) {
    std::uint64_t at;
    if (__builtin_mul_overflow(block, block_size, &at)) return damaged(Code::BlockRange, block);
    // The range is checked before the buffer is allocated, and a block that is cut short by the
    // end of the file is refused.
    if (sat_add(at, block_size) > file.size()) return damaged(Code::BlockPastEnd, block);
    std::vector<std::uint8_t> bytes(block_size);
    if (auto ok = read_at(file, at, bytes); !ok) return fail(ok.error());
    return bytes;
}

// What one volume descriptor sequence says.
struct Sequence {
    std::map<std::uint16_t, std::uint64_t> partitions;  // partition number -> starting block
    // Stays empty until a Logical Volume Descriptor is met, which is how a sequence without one is
    // detected.
    std::optional<LongAd> file_set;
    std::optional<std::uint16_t> mapped;  // the partition number of partition reference 0
    // Set by any type-2 partition map; open then refuses the image as unsupported.
    bool metadata = false;
};

// Later descriptors win: a repeated partition number overwrites its start, and a further Logical
// Volume Descriptor replaces the file set and the mapping. The loop ends at a terminator, an
// all-zero block or the block count, so a terminator is not required.
Result<Sequence> read_sequence(io::Source& file, std::uint64_t sector, std::uint32_t length,
                               std::uint32_t location) {
    Sequence seq;
    // A length of 32,768 gives 16 blocks of 2,048 bytes. A length below one sector gives none,
    // which ends as NoPartition below.
    const std::uint64_t count =
        length < sector ? 0 : std::clamp<std::uint64_t>(length / sector, 1, SEQUENCE_BLOCKS);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t block = std::uint64_t{location} + i;
        auto b = read_block(file, sector, block);
        if (!b) return fail(b.error());
        // This has to come before parse_tag: a zero block has a matching checksum of 0 but states
        // location 0, so the unused tail of a sequence would be reported as a location error.
        if (std::all_of(b->begin(), b->end(), [](std::uint8_t c) { return c == 0; })) break;
        auto tag = parse_tag(*b, block);
        if (!tag) return fail(tag.error());
        const auto& d = *b;
        if (tag->id == TAG_PARTITION) {
            seq.partitions[io::le16(&d[PD_NUMBER])] = io::le32(&d[PD_START]);
        } else if (tag->id == TAG_LOGICAL_VOLUME) {
            const std::uint32_t declared = io::le32(&d[LV_BLOCK_SIZE]);
            // The sector size found through the anchor becomes the block size for the whole image,
            // so a volume that declares another one cannot be read with it.
            if (declared != sector) return damaged(Code::LogicalBlockSize, declared, sector);
            seq.file_set = LongAd::parse(d, LV_FILE_SET);
            // The map table ends at its declared length or at the end of the block, whichever
            // comes first.
            const std::uint64_t table_end =
                std::min<std::uint64_t>(sat_add(LV_MAPS, io::le32(&d[LV_MAP_LENGTH])), d.size());
            const std::uint32_t maps = io::le32(&d[LV_MAP_COUNT]);
            std::uint64_t at = LV_MAPS;
            // Drops the mapping of an earlier descriptor, so that it cannot be paired with this
            // one's file set.
            seq.mapped.reset();
            for (std::uint32_t m = 0; m < maps && at + 2 <= table_end; ++m) {
                const std::uint8_t type = d[at], len = d[at + 1];
                // A map's length includes its own type and length bytes. Zero would keep `at` in
                // place and read the same map again.
                if (len < 2) break;
                if (type == 2) seq.metadata = true;
                // Partition reference 0 is the first map; a type-1 map names its partition.
                if (m == 0 && type == 1 && len >= 6 && at + 6 <= table_end)
                    seq.mapped = io::le16(&d[at + 4]);
                at += len;
            }
        } else if (tag->id == TAG_TERMINATOR) {
            break;
        }
    }
    if (seq.partitions.empty()) return damaged(Code::NoPartition);
    if (!seq.file_set) return damaged(Code::NoLogicalVolume);
    return seq;
}

// An empty span also counts as all zero.
bool all_zero(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

// The anchor's sector size: 2,048 or else 512.
std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> find_anchor(io::Source& file) {
    for (const std::uint64_t sector : {2048u, 512u}) {
        // The whole anchor sector must lie in the file, so 2,048-byte sectors need at least 257 *
        // 2,048 = 526,336 bytes.
        if (file.size() < (ANCHOR + 1) * sector) continue;
        std::vector<std::uint8_t> head(64);
        // A failed read is treated like a missing anchor, and the next sector size is tried.
        if (!file.read_exact_at(ANCHOR * sector, head)) continue;
        auto tag = parse_tag(head, ANCHOR);
        if (tag && tag->id == TAG_ANCHOR) return std::pair{sector, std::move(head)};
    }
    return std::nullopt;
}

}  // namespace

// Does no bounds check: the caller must ensure that 10 bytes follow `offset`.
LongAd LongAd::parse(std::span<const std::uint8_t> b, std::size_t offset) {
    return {io::le32(&b[offset]), io::le32(&b[offset + 4]), io::le16(&b[offset + 8])};
}

// Checks are ordered so that the error names the first thing that stops the image from being read.
// The Image is returned only after the root has been read and found to be a directory.
Result<Image> open(io::Source& file, const Limits& limits) {
    auto anchor = find_anchor(file);
    if (!anchor) return damaged(Code::NoAnchor);
    const auto& [sector, a] = *anchor;
    const std::uint32_t main_len = io::le32(&a[16]), main_at = io::le32(&a[20]);
    const std::uint32_t reserve_len = io::le32(&a[24]), reserve_at = io::le32(&a[28]);
    auto seq = read_sequence(file, sector, main_len, main_at);
    // The reserve sequence is tried only after the main one failed, and only when it is a
    // different extent. If it fails too, the error of the main sequence is the one reported.
    if (!seq && reserve_len >= sector && (reserve_len != main_len || reserve_at != main_at)) {
        if (auto reserve = read_sequence(file, sector, reserve_len, reserve_at)) seq = reserve;
    }
    if (!seq) return fail(seq.error());
    // Tested before `mapped`, because a type-2 first map leaves that empty and the image would be
    // called damaged instead of unsupported.
    if (seq->metadata) return unsupported(Code::MetadataPartition);
    // The partition the logical volume maps, not merely the last one described.
    if (!seq->mapped) return damaged(Code::NoMappedPartition);
    const auto part = seq->partitions.find(*seq->mapped);
    if (part == seq->partitions.end()) return damaged(Code::PartitionNotFound, *seq->mapped);
    // Only partition reference 0 was resolved, so a file set in another one cannot be located.
    if (seq->file_set->partition != 0) return unsupported(Code::FileSetUnmapped);

    Image image{sector, part->second, 0, {}};
    // Block numbers in the file set and in entries count from the start of the partition. With a
    // start of 257, block 0 is block 257 of the file. Both terms come from 32-bit fields, so the
    // 64-bit sum cannot wrap.
    const std::uint64_t fsd_block = image.partition_start + seq->file_set->block;
    auto fsd = read_block(file, sector, fsd_block);
    if (!fsd) return fail(fsd.error());
    auto tag = parse_tag(*fsd, std::nullopt);
    if (!tag) return fail(tag.error());
    if (tag->id != TAG_FILE_SET) return damaged(Code::NotFileSet, fsd_block, tag->id);
    image.root_icb = LongAd::parse(*fsd, FS_ROOT);
    auto root = read_item(file, image, image.root_icb, limits);
    if (!root) return fail(root.error());
    if (root->file_type != DIRECTORY) return damaged(Code::RootNotDirectory);
    // read_item counted the root's extents during this test; walk reads the root again, and
    // without the reset they would count twice against the limit.
    image.data_extents = 0;
    return image;
}

// Needs at least 9 bytes. Fields out of range give no time at all instead of an error, so a bad
// date does not stop the listing. Second 60 is accepted for leap seconds.
std::optional<std::int64_t> timestamp(std::span<const std::uint8_t> t) {
    const std::uint16_t tz = io::le16(&t[0]);
    const auto year = static_cast<std::int16_t>(io::le16(&t[2]));
    const int month = t[4], day = t[5], hour = t[6], minute = t[7], second = t[8];
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    std::int64_t s = civil_seconds(year, month, day, hour, minute, second);
    // The top four bits are the kind of time; only kind 1 has its offset applied. 0x103C means 60
    // minutes east, so 3,600 seconds are subtracted; 0x1FC4 is 0xFC4 - 0x1000 = -60, so 3,600 are
    // added.
    if (tz >> 12 == 1) {
        // A signed 12-bit count of minutes east of UTC.
        const int offset = (tz & 0x800) ? static_cast<int>(tz & 0xFFF) - 0x1000 : (tz & 0xFFF);
        // -2047 is the format's mark for an unspecified offset, so the time is kept as it stands.
        if (offset != -2047) s -= std::int64_t{offset} * 60;
    }
    return s;
}

// The first byte selects the encoding: 8 for one byte per code point, 16 for big-endian UTF-16.
// The bytes 08 41 E9 give "Aé". An unknown encoding yields an empty name, which collect skips.
std::string osta_name(std::span<const std::uint8_t> b) {
    if (b.empty()) return {};
    const auto body = b.subspan(1);
    if (b[0] == 8) {
        std::string out;
        for (const std::uint8_t c : body) {
            if (c == 0) break;
            append_utf8(out, c);
        }
        return out;
    }
    if (b[0] == 16) return utf16be(body, true);
    return {};
}

// Each component is a type byte, an identifier length, two bytes passed over here, and the
// identifier. Types 2, 5 "usr", 5 "lib" give "/usr/lib"; types 3, 5 "a" give "../a". Unknown types
// add nothing.
std::string link_target(std::span<const std::uint8_t> d) {
    std::string target;
    std::size_t at = 0;
    // `at` never exceeds d.size(), so the subtraction cannot wrap. A component cut off at the end
    // stops the loop, and the path built so far is returned.
    while (d.size() - at >= 4 && at + 4 + d[at + 1] <= d.size()) {
        const std::uint8_t type = d[at];
        const auto ident = d.subspan(at + 4, d[at + 1]);
        at += 4 + ident.size();
        std::string piece;
        if (type == 1 || type == 2) {
            // A root component discards whatever came before it.
            target = "/";
            continue;
        }
        if (type == 3)
            piece = "..";
        else if (type == 4)
            piece = ".";
        else if (type == 5)
            piece = osta_name(ident);
        else
            continue;
        // The test avoids a leading slash on relative targets and a double one after the root.
        if (!target.empty() && target.back() != '/') target += '/';
        target += piece;
    }
    return target;
}

namespace {

// Compares the size an entry declares with the bytes its extents cover. With 2,048-byte blocks and
// 5,000 declared, the total may be from 2,952 (one block short) to 16,783,360 (6,144 in whole
// blocks plus 16 MiB of slack).
Status check_allocation(std::uint64_t block_size, std::uint64_t declared, std::uint64_t total) {
    // Rounds up by quotient and remainder, since adding block_size - 1 first could overflow for a
    // huge declared size.
    const std::uint64_t whole =
        sat_mul((declared / block_size) + (declared % block_size != 0), block_size);
    if (total > sat_add(whole, 16'777'216)) return damaged(Code::ExtentsOver, declared, total);
    if (sat_add(total, block_size) < declared) return damaged(Code::ExtentsUnder, declared, total);
    return {};
}

Result<std::vector<std::uint8_t>> allocation_extent(io::Source& file, const Image& image,
                                                    std::uint32_t block) {
    // Only one block is read, so the descriptors must fit behind its 24-byte header: 2,024 bytes
    // for a 2,048-byte block.
    auto b = read_block(file, image.block_size, sat_add(image.partition_start, block));
    if (!b) return fail(b.error());
    auto tag = parse_tag(*b, std::nullopt);
    if (!tag) return fail(tag.error());
    if (tag->id != TAG_ALLOCATION_EXTENT) return damaged(Code::NotAllocationExtent, block, tag->id);
    const std::uint32_t len = io::le32(&(*b)[20]);
    // The sum is done in 64 bits so that a length near the 32-bit maximum cannot wrap past the
    // test.
    if (24 + std::uint64_t{len} > b->size()) return damaged(Code::AllocationExtentPast, len);
    return std::vector<std::uint8_t>(b->begin() + 24, b->begin() + 24 + len);
}

// The extents of short (8-byte) or long (16-byte) descriptors, following the chain of
// allocation extent descriptors.
Result<std::uint64_t> read_descriptors(io::Source& file, Image& image, const Limits& limits,
                                       std::vector<std::uint8_t> area, bool long_form,
                                       std::uint64_t declared, std::vector<Extent>& out) {
    const std::size_t step = long_form ? 16 : 8;
    // Blocks already followed. Together with limits.chain it guarantees that a chain pointing back
    // to itself ends with an error.
    std::set<std::uint32_t> followed;
    std::uint64_t total = 0;
    std::size_t at = 0;
    // A remainder shorter than one descriptor is ignored.
    while (at + step <= area.size()) {
        const std::uint32_t raw = io::le32(&area[at]);
        const std::uint32_t block = io::le32(&area[at + 4]);
        const bool elsewhere = long_form && io::le16(&area[at + 8]) != 0;
        at += step;
        const std::uint32_t type = raw >> 30, length = raw & LENGTH_MASK;
        // Empty descriptors are passed over, not taken as the end, and this happens before their
        // partition or type is looked at.
        if (length == 0) continue;
        if (elsewhere) return unsupported(Code::DataUnmapped);
        // Type 3 does not describe data but points to the block holding further descriptors. That
        // block replaces `area`, so whatever followed the pointer in the old area is not read.
        if (type == 3) {
            if (followed.size() >= limits.chain || !followed.insert(block).second)
                return damaged(Code::ChainLoop, limits.chain);
            auto next = allocation_extent(file, image, block);
            if (!next) return fail(next.error());
            area = std::move(*next);
            at = 0;
            continue;
        }
        if (__builtin_add_overflow(total, length, &total))
            return damaged(Code::ExtentsOver, declared, UINT64_MAX);
        // The counter belongs to the image and not to this item, so many small fragmented files
        // reach the limit together.
        if (++image.data_extents > limits.data_extents)
            return damaged(Code::TooManyExtents, limits.data_extents);
        // Any type other than 0 is marked as zeros: its length counts towards the total, but
        // read_data does not read its position.
        out.push_back(
            {sat_mul(sat_add(image.partition_start, block), image.block_size), length, type != 0});
    }
    return total;
}

}  // namespace

// An entry is a fixed part, then extended attributes, then the allocation area. The fixed part is
// 176 bytes, or 216 in the extended form, which also shifts the two length fields and the
// modification time.
Result<Item> read_item(io::Source& file, Image& image, const LongAd& icb, const Limits& limits) {
    if (icb.partition != 0) return unsupported(Code::FileUnmapped);
    // Exactly one block is read for an entry, so an ICB of any other length is refused.
    if ((icb.length & LENGTH_MASK) != image.block_size)
        return damaged(Code::IcbLength, icb.length & LENGTH_MASK, image.block_size);
    const std::uint64_t where = sat_add(image.partition_start, icb.block);
    auto b = read_block(file, image.block_size, where);
    if (!b) return fail(b.error());
    auto tag = parse_tag(*b, std::nullopt);
    if (!tag) return fail(tag.error());
    if (tag->id != TAG_FILE_ENTRY && tag->id != TAG_EXTENDED_FILE_ENTRY)
        return damaged(Code::NotFileEntry, where, tag->id);
    const bool extended = tag->id == TAG_EXTENDED_FILE_ENTRY;
    const std::size_t fixed = extended ? 216 : 176;
    const auto& e = *b;
    if (e.size() < fixed) return damaged(Code::EntryTooSmall);
    const std::uint32_t l_ea = io::le32(&e[extended ? 208 : 168]);
    const std::uint32_t l_ad = io::le32(&e[extended ? 212 : 172]);
    // Subtracting from the block size, already known to be at least `fixed`, avoids an overflow
    // that adding `l_ea` could cause.
    if (l_ea > e.size() - fixed) return damaged(Code::AttributesPastEntry);
    const std::size_t start = fixed + l_ea;
    // An area said to run past the block is cut at its end; check_allocation then judges whether
    // too little is left for the declared size.
    const std::size_t len = std::min<std::uint64_t>(l_ad, e.size() - start);
    const std::vector<std::uint8_t> area(e.begin() + start, e.begin() + start + len);

    Item item;
    item.file_type = e[FE_FILE_TYPE];
    item.size = io::le64(&e[FE_LENGTH]);
    item.modified = timestamp(std::span(e).subspan(extended ? 92 : 84, 12));
    // The low three bits say how the area is used: 3 holds the file's data itself, 0 holds short
    // descriptors and 1 long ones.
    switch (e[FE_FLAGS] & 7) {
        case 3:
            if (auto ok = check_allocation(image.block_size, item.size, area.size()); !ok)
                return fail(ok.error());
            item.embedded = area;
            break;
        case 0:
        case 1: {
            auto total = read_descriptors(file, image, limits, area, (e[FE_FLAGS] & 7) == 1,
                                          item.size, item.extents);
            if (!total) return fail(total.error());
            if (auto ok = check_allocation(image.block_size, item.size, *total); !ok)
                return fail(ok.error());
            break;
        }
        default:
            return unsupported(Code::AllocationType);
    }
    return item;
}

namespace {

// The whole data of an item, at most `cap` bytes.
Result<std::vector<std::uint8_t>> read_data(io::Source& file, const Item& item, std::uint64_t cap) {
    // Must precede the reserve, since the size comes from the image and would otherwise decide the
    // allocation.
    if (item.size > cap) return damaged(Code::ObjectTooBig, item.size);
    std::vector<std::uint8_t> data;
    data.reserve(item.size);
    if (item.embedded)
        data.assign(
            item.embedded->begin(),
            item.embedded->begin() + std::min<std::uint64_t>(item.embedded->size(), item.size));
    for (const Extent& x : item.extents) {
        // The last extent may be rounded up to whole blocks. For a size of 5,000 and an extent of
        // 6,144, only 5,000 bytes are taken. `data` never grows past item.size, so the subtraction
        // cannot wrap.
        const std::uint64_t take = std::min<std::uint64_t>(x.length, item.size - data.size());
        if (take == 0) break;
        const std::size_t at = data.size();
        data.resize(at + take);
        // The resize has already filled this stretch with zeros.
        if (x.zeros) continue;
        if (sat_add(x.position, take) > file.size()) return damaged(Code::ObjectPastEnd);
        if (auto ok = read_at(file, x.position, std::span(data).subspan(at)); !ok)
            return fail(ok.error());
    }
    // Pads with zeros when the extents fall short, which check_allocation allows by up to one
    // block.
    data.resize(item.size);
    return data;
}

// Identifies a File Entry by where it lies, so several names for one file share a key. The
// defaulted comparison supplies the ordering that std::set and std::map need.
struct Key {
    std::uint32_t block;
    std::uint16_t partition;
    auto operator<=>(const Key&) const = default;
};

// A File Entry read once, with its link target once it was built.
struct Cached {
    std::shared_ptr<Item> item;
    std::optional<std::string> target;
};

// State shared by the whole recursion. walk fills it by position, so the order of the fields
// matters, and `options` is a reference that must outlive it.
struct Walk {
    std::set<Key> visited;
    std::map<Key, Cached> cache;
    std::uint64_t budget = 0;
    std::uint64_t used = 0;
    std::uint64_t members = 0;
    const WalkOptions& options;
};

// The returned pointer stays valid while the walk goes on, because std::map does not move its
// nodes on insertion and nothing is erased from the cache.
Result<Cached*> cached_item(io::Source& file, Image& image, const LongAd& icb, Walk& walk) {
    const Key key{icb.block, icb.partition};
    if (auto it = walk.cache.find(key); it != walk.cache.end()) return &it->second;
    auto item = read_item(file, image, icb, walk.options.limits);
    if (!item) return fail(item.error());
    auto [it, fresh] =
        walk.cache.emplace(key, Cached{std::make_shared<Item>(std::move(*item)), std::nullopt});
    return &it->second;
}

// Counts bytes of directory and link data against the walk's budget.
Status charge(Walk& walk, std::uint64_t bytes) {
    // A saturating sum keeps huge declared sizes from wrapping back under the budget.
    walk.used = sat_add(walk.used, bytes);
    if (walk.used > walk.budget) return damaged(Code::UdfDirectoryBudget, walk.budget);
    return {};
}

// The target of a link entry, built the first time any name points at it.
Result<std::string> target_of(io::Source& file, Cached& c, Walk& walk) {
    // A cached target is returned without a new charge, so many names for one link cost its data
    // once.
    if (c.target) return *c.target;
    const Limits& limits = walk.options.limits;
    if (c.item->size > limits.link) return damaged(Code::LinkTooBig, c.item->size, limits.link);
    if (auto ok = charge(walk, c.item->size); !ok) return fail(ok.error());
    auto data = read_data(file, *c.item, limits.link);
    if (!data) return fail(data.error());
    c.target = link_target(*data);
    return *c.target;
}

struct Identifier {
    std::string name;
    std::uint8_t characteristics = 0;
    LongAd icb;
};

// A record has 38 fixed bytes, `l_iu` bytes that are skipped and `l_fi` bytes of name, padded to a
// multiple of 4. With l_iu 0 and l_fi 9 it takes (38 + 9 + 3) / 4 * 4 = 48 bytes. One malformed
// record fails the whole directory.
Result<std::vector<Identifier>> identifiers(std::span<const std::uint8_t> d,
                                            const std::string& prefix) {
    std::vector<Identifier> out;
    std::size_t at = 0;
    while (at < d.size()) {
        // A tail of zeros is padding after the last record and ends the list without an error.
        if (all_zero(d.subspan(at))) break;
        const auto bad = [&] { return damaged(Code::BadIdentifier, prefix, at); };
        if (d.size() - at < 38) return bad();
        const auto f = d.subspan(at);
        auto tag = parse_tag(f, std::nullopt);
        if (!tag || tag->id != TAG_IDENTIFIER) return bad();
        const std::size_t l_fi = f[19], l_iu = io::le16(&f[36]);
        const std::size_t full = (38 + l_iu + l_fi + 3) / 4 * 4;
        if (full > f.size()) return bad();
        out.push_back({osta_name(f.subspan(38 + l_iu, l_fi)), f[18], LongAd::parse(f, 20)});
        at += full;
    }
    return out;
}

// Appends all entries of one directory before descending, so a directory's own member precedes its
// contents. The budget is charged before the data is read.
Status collect(io::Source& file, Image& image, const Item& dir, const std::string& prefix,
               std::uint64_t depth, Walk& walk, std::vector<Member>& out) {
    const Limits& limits = walk.options.limits;
    if (walk.options.on_directory && !walk.options.on_directory())
        return fail(error(Kind::Cancelled, Code::Cancelled));
    if (auto ok = charge(walk, dir.size); !ok) return fail(ok.error());
    auto data = read_data(file, dir, limits.object);
    if (!data) return fail(data.error());
    auto ids = identifiers(*data, prefix);
    if (!ids) return fail(ids.error());

    std::vector<std::pair<std::shared_ptr<const Item>, std::string>> queue;
    for (const Identifier& id : *ids) {
        // Skips deleted entries (0x04) and the link to the parent directory (0x08), as well as
        // names that could not be decoded. None of these count as members.
        if ((id.characteristics & 0x0C) != 0 || id.name.empty()) continue;
        if (++walk.members > limits.members)
            return damaged(Code::UdfTooManyMembers, limits.members);
        auto c = cached_item(file, image, id.icb, walk);
        if (!c) return fail(c.error());
        const std::shared_ptr<Item>& item = (*c)->item;
        Member m;
        m.name = prefix + id.name;
        m.modified = item->modified;
        if (item->file_type == DIRECTORY) {
            m.name += '/';
            m.is_dir = true;
            // A directory reached a second time is still listed but not entered again, which stops
            // cycles and repeated subtrees.
            if (walk.visited.insert({id.icb.block, id.icb.partition}).second)
                queue.emplace_back(item, m.name);
        } else if (item->file_type == SYMLINK) {
            auto target = target_of(file, **c, walk);
            if (!target) return fail(target.error());
            m.size = target->size();
            m.link_target = std::move(*target);
        } else {
            m.size = item->size;
            // Shares the cached Item, so the extents remain available to the member's holder after
            // the walk state is gone.
            m.item = item;
        }
        out.push_back(std::move(m));
    }
    // The root has depth 0, so a limit of 1 allows no subdirectories. The test is made once here,
    // before any of them is entered.
    if (!queue.empty() && depth + 1 >= limits.depth) return damaged(Code::UdfTooDeep, limits.depth);
    for (const auto& [item, path] : queue)
        if (auto ok = collect(file, image, *item, path, depth + 1, walk, out); !ok) return ok;
    return {};
}

}  // namespace

Result<std::vector<Member>> walk(io::Source& file, Image& image, const WalkOptions& options) {
    // The root is marked as visited from the start, so an entry leading back to it is not entered.
    // The budget is four times the file size or min_budget, whichever is larger, which bounds the
    // work when many entries point at the same blocks.
    Walk w{{{image.root_icb.block, image.root_icb.partition}},
           {},
           std::max(sat_mul(4, file.size()), options.limits.min_budget),
           0,
           0,
           options};
    auto root = cached_item(file, image, image.root_icb, w);
    if (!root) return fail(root.error());
    if ((*root)->item->file_type != DIRECTORY) return damaged(Code::RootNotDirectory);
    std::vector<Member> members;
    if (auto ok = collect(file, image, *(*root)->item, "", 0, w, members); !ok)
        return fail(ok.error());
    return members;
}

}  // namespace disc::udf
