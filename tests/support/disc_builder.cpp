/*
 * Builds ISO 9660 and UDF structures as byte vectors with fields at fixed offsets, then copies
 * them into a block image. The small writers at the top grow their buffer on demand, so fields can
 * be filled in any order. The iso and udf functions return finished pieces that are joined with
 * operator+ and placed with Blocks::put, where a later write replaces an earlier one. A UDF image
 * starts with a complete volume and an empty root directory, which tests then overwrite or extend.
 */
#include "disc_builder.hpp"

#include <fstream>

namespace th::disc {

namespace {

void le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void be(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// ISO 9660 stores many numbers twice, little-endian then big-endian, so this fills 2 * n bytes:
// both(r, 2, 20, 4) puts 14 00 00 00 00 00 00 14 at bytes 2 to 9.
void both(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    le(b, at, v, n);
    be(b, at + n, v, n);
}

void put_text(Bytes& b, std::size_t at, std::string_view s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// Bytes is a std::vector, so argument-dependent lookup does not find this operator: code outside
// th::disc has to bring it in by name.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Unlike vector::reserve this changes the size, adding zero blocks; it never shrinks the image.
void Blocks::reserve(std::uint64_t blocks) {
    if (bytes_.size() < blocks * block_size_) bytes_.resize(blocks * block_size_);
}

// The offset may exceed one block: the UDF constructor uses block 0 with offset 32768 to address
// bytes whatever the block size. Bytes outside the written range keep their content.
void Blocks::put(std::uint64_t block, const Bytes& data, std::size_t offset) {
    const std::size_t at = block * block_size_ + offset;
    if (bytes_.size() < at + data.size()) bytes_.resize(at + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    // Whole blocks, so that a block read at the end of the image is complete.
    if (bytes_.size() % block_size_) bytes_.resize((bytes_.size() / block_size_ + 1) * block_size_);
}

void Blocks::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
}

namespace iso {

// The length byte counts the 4-byte header too, so a 3-byte body gives 7, and 251 bytes is the
// longest body it can describe.
Bytes entry(std::string_view signature, const Bytes& body) {
    Bytes e = text(signature);
    e.push_back(static_cast<std::uint8_t>(4 + body.size()));
    e.push_back(1);
    return e + body;
}

Bytes sp() {
    return entry("SP", {0xBE, 0xEF, 0});
}

Bytes nm(std::string_view name, std::uint8_t flags) {
    return entry("NM", Bytes{flags} + text(name));
}

Bytes ce(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
    Bytes body;
    both(body, 0, block, 4);
    both(body, 8, offset, 4);
    both(body, 16, length, 4);
    return entry("CE", body);
}

Bytes cl(std::uint32_t block) {
    Bytes body;
    both(body, 0, block, 4);
    return entry("CL", body);
}

Bytes re() {
    return entry("RE", {});
}

// The leading 0 is the entry's own flags byte. Each component is flags, length, content: {0,
// "usr"} adds 00 03 and the three letters.
Bytes sl(const std::vector<std::pair<std::uint8_t, std::string>>& components) {
    Bytes body{0};
    for (const auto& [flags, content] : components)
        body = body + Bytes{flags, static_cast<std::uint8_t>(content.size())} + text(content);
    return entry("SL", body);
}

Bytes record(std::uint32_t extent, std::uint32_t length, std::uint8_t flags, const Bytes& id,
             const Bytes& system_use) {
    Bytes r(33);
    both(r, 2, extent, 4);
    both(r, 10, length, 4);
    // Years count from 1900, so this is 2 January 2020, 03:04:05, at offset zero.
    const std::uint8_t when[7] = {120, 1, 2, 3, 4, 5, 0};
    std::copy(std::begin(when), std::end(when), r.begin() + 18);
    r[25] = flags;
    both(r, 28, 1, 2);
    r[32] = static_cast<std::uint8_t>(id.size());
    r = r + id;
    // The fixed part is 33 bytes, so an identifier of even length needs a pad byte for the system
    // use area to start at an even offset. A one-byte identifier ends at 34 and needs none.
    if (id.size() % 2 == 0) r.push_back(0);
    r = r + system_use;
    if (r.size() % 2) r.push_back(0);
    // The length is set last because it covers the identifier, the system use area and the
    // padding. It is one byte, so a record must stay within 255.
    r[0] = static_cast<std::uint8_t>(r.size());
    return r;
}

Bytes directory(const std::vector<Bytes>& records) {
    Bytes d;
    for (const Bytes& r : records) {
        // At a sector boundary room is the full 2048. With 2000 bytes used, room is 48, so a
        // 60-byte record starts at 2048 after zero fill; a zero length byte tells readers to go to
        // the next sector.
        const std::size_t room = 2048 - d.size() % 2048;
        if (r.size() > room) d.resize(d.size() + room);
        d = d + r;
    }
    d.resize((d.size() + 2047) / 2048 * 2048);
    return d;
}

Bytes descriptor(std::uint8_t type, std::uint32_t root_extent, std::uint32_t root_size,
                 std::uint16_t block_size, std::string_view escapes) {
    Bytes d = marker(type, "CD001");
    put_text(d, 88, escapes);
    both(d, 128, block_size, 2);
    // The root record has the one-byte identifier 0 and is exactly 34 bytes, the size of its slot
    // at 156.
    const Bytes root = record(root_extent, root_size, DIR, {0});
    std::copy(root.begin(), root.end(), d.begin() + 156);
    return d;
}

Bytes marker(std::uint8_t type, std::string_view id) {
    Bytes d(2048);
    d[0] = type;
    put_text(d, 1, id);
    d[6] = 1;
    return d;
}

// With joliet, a supplementary descriptor (type 2, with the Joliet escape sequence) takes block 16
// instead of the primary one. root_size should equal the size of the directory bytes the caller
// puts at block 20.
Blocks image(std::uint32_t root_size, bool joliet) {
    Blocks b(2048);
    b.put(16, descriptor(joliet ? 2 : 1, 20, root_size, 2048, joliet ? "%/E" : ""));
    b.put(17, marker(255, "CD001"));
    b.reserve(20);
    return b;
}

}  // namespace iso

namespace udf {

// The first 16 bytes of b are the tag's room, so a body's own fields start at 16. The checksum is
// the sum of the other 15 tag bytes modulo 256; skipping byte 4 lets an already tagged descriptor
// be tagged again.
Bytes tagged(std::uint16_t id, std::uint32_t location, Bytes b) {
    if (b.size() < 16) b.resize(16);
    le(b, 0, id, 2);
    le(b, 2, 2, 2);
    b[5] = 0;
    le(b, 12, location, 4);
    std::uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<std::uint8_t>(sum + b[i]);
    b[4] = sum;
    return b;
}

Bytes short_ad(std::uint32_t length, std::uint32_t block, std::uint8_t type) {
    Bytes b;
    // The type takes the top two bits and leaves 30 for the length: length 2048 with type 1 gives
    // 0x40000800.
    le(b, 0, length | std::uint32_t{type} << 30, 4);
    le(b, 4, block, 4);
    return b;
}

Bytes long_ad(std::uint32_t length, std::uint32_t block, std::uint16_t partition,
              std::uint8_t type) {
    Bytes b = short_ad(length, block, type);
    le(b, 8, partition, 2);
    b.resize(16);
    return b;
}

Bytes stamp(int year, int month, int day, int hour, int minute, int second, int offset) {
    Bytes t(12);
    // The type sits in the top four bits, and the offset is a 12-bit two's complement number: -60
    // minutes gives 0xFC4, so the field is 0x1FC4.
    le(t, 0, (1u << 12) | (static_cast<unsigned>(offset) & 0xFFF), 2);
    le(t, 2, static_cast<unsigned>(year), 2);
    t[4] = static_cast<std::uint8_t>(month);
    t[5] = static_cast<std::uint8_t>(day);
    t[6] = static_cast<std::uint8_t>(hour);
    t[7] = static_cast<std::uint8_t>(minute);
    t[8] = static_cast<std::uint8_t>(second);
    return t;
}

Image::Image(std::size_t block_size) : blocks(block_size) {
    blocks.reserve(PARTITION + 64);
    // The volume recognition sequence, in 2,048-byte sectors whatever the block size.
    const std::string_view ids[] = {"BEA01", "NSR03", "TEA01"};
    for (std::size_t i = 0; i < 3; ++i) blocks.put(0, iso::marker(0, ids[i]), 32768 + i * 2048);
    volume();
    Bytes fsd(512);
    const Bytes root_icb = long_ad(static_cast<std::uint32_t>(block_size), root);
    std::copy(root_icb.begin(), root_icb.end(), fsd.begin() + 400);
    // volume() points the logical volume at partition block 0, so the file set must stay there. It
    // names the root entry by the value `root` has at construction.
    blocks.put(PARTITION, tagged(256, 0, fsd));
    directory(root, {});
}

// The anchor names two extents of three blocks, and the loop writes the same partition, logical
// volume and terminating descriptors to each. Different pd_number and map_number values make the
// map name a partition that no descriptor defines.
void Image::volume(std::uint16_t pd_number, std::uint16_t map_number, std::uint8_t map_type) {
    const std::uint32_t bs = static_cast<std::uint32_t>(block_size());
    Bytes anchor(512);
    le(anchor, 16, 3 * bs, 4);
    le(anchor, 20, 257, 4);
    le(anchor, 24, 3 * bs, 4);
    le(anchor, 28, 264, 4);
    blocks.put(256, tagged(2, 256, anchor));
    for (const std::uint32_t start : {257u, 264u}) {
        Bytes pd(512);
        le(pd, 22, pd_number, 2);
        le(pd, 188, PARTITION, 4);
        le(pd, 192, 64, 4);
        blocks.put(start, tagged(5, start, pd));
        Bytes lvd(512);
        le(lvd, 212, bs, 4);
        const Bytes fsd = long_ad(bs, 0);
        std::copy(fsd.begin(), fsd.end(), lvd.begin() + 248);
        // The map table is 6 bytes long and holds one map, written at 440: type, length, volume
        // sequence number and partition number.
        le(lvd, 264, 6, 4);
        le(lvd, 268, 1, 4);
        lvd[440] = map_type;
        lvd[441] = 6;
        le(lvd, 442, 1, 2);
        le(lvd, 444, map_number, 2);
        blocks.put(start + 1, tagged(6, start + 1, lvd));
        blocks.put(start + 2, tagged(8, start + 2, Bytes(512)));
    }
}

// `size` is written as given and not checked against the allocation descriptors, so a test can
// make them disagree. The extended form has a longer fixed part, which moves the modification time
// and the descriptor length.
void Image::file_entry(std::uint32_t block, std::uint8_t file_type, std::uint64_t size,
                       std::uint8_t ad_type, const Bytes& ads, bool extended, const Bytes& when) {
    const std::size_t fixed = extended ? 216 : 176;
    Bytes e(fixed);
    le(e, 20, 4, 2);  // strategy 4
    e[27] = file_type;
    le(e, 34, ad_type, 2);
    le(e, 56, size, 8);
    std::copy(when.begin(), when.end(), e.begin() + (extended ? 92 : 84));
    le(e, extended ? 212 : 172, ads.size(), 4);
    e = e + ads;
    // The tag location is relative to the partition, while the image position adds PARTITION.
    blocks.put(PARTITION + block, tagged(extended ? 266 : 261, block, e));
}

void Image::allocation_extent(std::uint32_t block, const Bytes& ads) {
    Bytes a(24);
    le(a, 20, ads.size(), 4);
    blocks.put(PARTITION + block, tagged(258, block, a + ads));
}

Bytes Image::fid_raw(const Bytes& name, std::uint32_t icb, std::uint8_t characteristics) const {
    Bytes f(38);
    f[18] = characteristics;
    f[19] = static_cast<std::uint8_t>(name.size());
    const Bytes ad = long_ad(static_cast<std::uint32_t>(block_size()), icb);
    std::copy(ad.begin(), ad.end(), f.begin() + 20);
    f = f + name;
    // Identifiers are padded to a multiple of 4: 38 fixed bytes and a 3-byte name make 41, padded
    // to 44.
    f.resize((f.size() + 3) / 4 * 4);
    return tagged(257, 0, f);
}

Bytes Image::fid(std::string_view name, std::uint32_t icb, std::uint8_t characteristics,
                 std::uint16_t partition) const {
    // The leading 8 marks one byte per character. An empty name gets no such byte, as the parent
    // entry needs.
    Bytes f = fid_raw(name.empty() ? Bytes{} : Bytes{8} + text(name), icb, characteristics);
    f[28] = static_cast<std::uint8_t>(partition);
    f[29] = static_cast<std::uint8_t>(partition >> 8);
    return tagged(257, 0, f);
}

void Image::directory(std::uint32_t block, const std::vector<Bytes>& fids, std::uint32_t data) {
    // The first identifier is the parent entry, which points at the root for every directory,
    // nested ones too.
    Bytes all = fid("", root, 0x08);
    for (const Bytes& f : fids) all = all + f;
    // Identifiers are embedded while they fit after the 176 fixed bytes, up to 1872 bytes in a
    // 2048-byte block. A larger directory needs its own `data` block, because the default 0 is
    // where the file set lies.
    if (all.size() + 176 <= block_size()) {
        file_entry(block, 4, all.size(), 3, all);
        return;
    }
    this->data(data, all);
    file_entry(block, 4, all.size(), 0, short_ad(static_cast<std::uint32_t>(all.size()), data));
}

void Image::data(std::uint32_t block, const Bytes& bytes) {
    blocks.put(PARTITION + block, bytes);
}

}  // namespace udf

}  // namespace th::disc
