/*
 * Reads the block structure of RAR archives, in the older layout (format_ 4) and in RAR5, and
 * answers one Member after another without unpacking. open_volume checks the signature and main
 * header and sets format_, which picks the block reader and the file parser that next uses. A
 * block reader verifies a header, decrypts it if needed and leaves pos_ at the block's data; next
 * then steps over that data. next_volume moves the same Reader on to the following file, so a
 * Member's data_offset holds only for the volume it was read from.
 */
#include "archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "crypt.hpp"
#include "rar/dll.hpp"
#include "text.hpp"

namespace rar {

namespace {

// A cursor over header bytes; reading past the end clears `ok` and answers zeros.
struct Cur {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t i = 0;
    bool ok = true;

    // Answers ok itself and not just this check, so after one short read the later ones fail too,
    // and callers can test ok once after a run of reads. Callers also set i directly; the i > n
    // test covers the case where n - i would wrap.
    bool has(std::size_t k) {
        if (n - i < k || i > n) ok = false;
        return ok;
    }
    std::uint8_t u8() { return has(1) ? p[i++] : 0; }
    // Little-endian, for at most 8 bytes: 34 12 gives 0x1234. A short read consumes nothing.
    std::uint64_t le(int bytes) {
        if (!has(static_cast<std::size_t>(bytes))) return 0;
        std::uint64_t v = 0;
        for (int k = 0; k < bytes; ++k) v |= std::uint64_t(p[i + k]) << (8 * k);
        i += static_cast<std::size_t>(bytes);
        return v;
    }
    // Seven bits a byte, lowest first, with the top bit saying that more follow: AC 02 gives 0x2C
    // + (2 << 7) = 300.
    std::uint64_t vint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (!has(1)) return 0;
            const std::uint8_t b = p[i++];
            // The tenth byte has room for bit 63 alone; its other value bits would be shifted out,
            // so they make the number invalid.
            if (shift == 63 && (b & 0x7E)) ok = false;
            v |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    std::string text(std::size_t len) {
        if (!has(len)) return {};
        std::string s(reinterpret_cast<const char*>(p + i), len);
        i += len;
        return s;
    }
    // On a short read out is left untouched and ok is the only sign of it.
    void copy(std::uint8_t* out, std::size_t len) {
        if (!has(len)) return;
        std::memcpy(out, p + i, len);
        i += len;
    }
};

std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// A name without a Unicode form: UTF-8 when it is valid, else each byte as Latin-1.
std::string narrow_name(std::string_view raw) {
    if (valid_utf8(raw)) return std::string(raw);
    std::string out;
    // Byte E9 becomes U+00E9. Without the unsigned cast, a plain char that is signed would give a
    // huge code point.
    for (char c : raw) put_utf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string utf16_to_utf8(const std::vector<std::uint16_t>& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = units[i];
        // The pair D834 DD1E gives 0x10000 + 0xD000 + 0x11E = 0x1D11E. A surrogate without its
        // partner goes to put_utf8 unchanged.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        put_utf8(out, u);
    }
    return out;
}

// The RAR 2.9 Unicode name: the narrow name, a NUL, then the wide name coded against it.
std::string unicode_name(std::string_view raw) {
    const auto nul = raw.find('\0');
    if (nul == std::string_view::npos) return narrow_name(raw);
    const std::string_view narrow = raw.substr(0, nul);
    const auto* enc = reinterpret_cast<const std::uint8_t*>(raw.data() + nul + 1);
    const std::size_t size = raw.size() - nul - 1;
    std::vector<std::uint16_t> out;
    std::size_t pos = 0;
    // With no coded bytes after the NUL, the narrow part is the whole name.
    if (size == 0) return narrow_name(narrow);
    // The first coded byte is a high byte shared by many characters: with 04 here, a later 10 in
    // mode 1 becomes U+0410.
    const std::uint16_t high = static_cast<std::uint16_t>(enc[pos++] << 8);
    unsigned flags = 0, bits = 0;
    while (pos < size && out.size() < MAX_NAME) {
        // A flags byte holds four 2-bit modes, taken from the top: 1B means modes 0, 1, 2 and 3 in
        // turn.
        if (bits == 0) {
            flags = enc[pos++];
            bits = 8;
            if (pos >= size) break;
        }
        switch (flags >> 6) {
            case 0:
                out.push_back(enc[pos++]);
                break;
            case 1:
                out.push_back(static_cast<std::uint16_t>(enc[pos++] | high));
                break;
            case 2:
                // A unit cut in half ends the name, and what was decoded before it is kept.
                if (pos + 1 >= size) return utf16_to_utf8(out);
                out.push_back(static_cast<std::uint16_t>(enc[pos] | enc[pos + 1] << 8));
                pos += 2;
                break;
            default: {
                // A run copies from the narrow name at the index the output has reached, and stops
                // at the narrow name's end. 03 copies 5 characters as they are. 83 followed by 05
                // also covers 5, but adds 5 to each byte, keeps the low 8 bits and puts the shared
                // high byte on top.
                unsigned len = enc[pos++];
                if (len & 0x80) {
                    if (pos >= size) return utf16_to_utf8(out);
                    const std::uint8_t correction = enc[pos++];
                    for (len = (len & 0x7F) + 2; len > 0 && out.size() < narrow.size(); --len)
                        out.push_back(static_cast<std::uint16_t>(
                            ((static_cast<unsigned char>(narrow[out.size()]) + correction) & 0xFF) |
                            high));
                } else {
                    for (len += 2; len > 0 && out.size() < narrow.size(); --len)
                        out.push_back(static_cast<unsigned char>(narrow[out.size()]));
                }
                break;
            }
        }
        // Moves the next mode into the top two bits; after four modes bits is 0 and a new flags
        // byte is read.
        flags = (flags << 2) & 0xFF;
        bits -= 2;
    }
    return utf16_to_utf8(out);
}

// Only s is folded to lower case, so tail must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = s[s.size() - tail.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != tail[i]) return false;
    }
    return true;
}

// Where the digits of a name's ".partN.rar" are, if it has them.
std::optional<std::pair<std::size_t, std::size_t>> part_digits(const std::string& path) {
    if (!ends_with_ci(path, ".rar")) return std::nullopt;
    // In x.part12.rar the end is 8 and the scan back stops at 6, so the digits are those right
    // after ".part".
    const std::size_t end = path.size() - 4;
    std::size_t start = end;
    while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
    if (start == end || start < 5 || !ends_with_ci(path.substr(0, start), ".part"))
        return std::nullopt;
    return std::pair{start, end};
}

}  // namespace

// Counts up the digits of .partN.rar when numbered_parts is set and the name has them. Otherwise
// it follows the older scheme, where name.rar is followed by name.r00, name.r01 and so on.
std::string next_volume_name(const std::string& path, bool numbered_parts) {
    std::string next = path;
    if (numbered_parts) {
        if (auto digits = part_digits(path)) {
            std::size_t i = digits->second;
            // Adds one with carry from the right, so part09 becomes part10. When all digits were 9
            // they are now 0 and a 1 goes in front: part99 becomes part100.
            while (i > digits->first) {
                --i;
                if (next[i] != '9') {
                    ++next[i];
                    return next;
                }
                next[i] = '0';
            }
            next.insert(digits->first, "1");
            return next;
        }
    }
    // The case of the extension is kept: A.RAR is followed by A.R00.
    if (ends_with_ci(path, ".rar"))
        return path.substr(0, path.size() - 3) + (path[path.size() - 3] == 'R' ? "R00" : "r00");
    if (next.size() < 4 || next[next.size() - 4] != '.') return next + ".r00";
    const std::size_t d = next.size() - 2;
    int n = (next[d] - '0') * 10 + (next[d + 1] - '0') + 1;
    // n means something only when both characters are digits. A self-extracting archive.exe fails
    // here and is followed by archive.exe.r00.
    if (next[d] < '0' || next[d] > '9' || next[d + 1] < '0' || next[d + 1] > '9')
        return next + ".r00";
    // The letter takes the carry: r99 is followed by s00.
    if (n > 99) {
        n = 0;
        ++next[d - 1];
    }
    next[d] = static_cast<char>('0' + n / 10);
    next[d + 1] = static_cast<char>('0' + n % 10);
    return next;
}

Reader::~Reader() {
    if (fd_ >= 0) ::close(fd_);
}

// Fills out completely or fails. Reads carry their own position, so reading data does not disturb
// pos_.
int Reader::read_at(std::uint64_t pos, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ERAR_EREAD;
        if (got == 0) return ERAR_BAD_DATA;  // the volume ends early
        out += got;
        n -= static_cast<std::size_t>(got);
        pos += static_cast<std::uint64_t>(got);
    }
    return 0;
}

int Reader::open(const std::string& path) {
    return open_volume(path);
}

int Reader::open_volume(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The new file is opened before the old one is closed, so a failure here leaves the reader on
    // the volume it had.
    if (fd < 0) return ERAR_EOPEN;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ERAR_EREAD;
    size_ = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t sig[8] = {};
    // The older signature has 7 bytes and RAR5's has 8, so a 7-byte file can still be told apart.
    if (size_ < 7 || read_at(0, sig, size_ >= 8 ? 8 : 7) != 0) return ERAR_UNKNOWN_FORMAT;
    if (std::memcmp(sig, "Rar!\x1A\x07", 6) != 0) return ERAR_UNKNOWN_FORMAT;
    const int was = format_;
    if (sig[6] == 0) {
        format_ = 4;
        pos_ = 7;
    } else if (sig[6] == 1 && size_ >= 8 && sig[7] == 0) {
        format_ = 5;
        pos_ = 8;
    } else {
        return ERAR_UNKNOWN_FORMAT;
    }
    // was is 0 for the first volume. Later ones must have the same layout, since a member may go
    // on from one into the next.
    if (was != 0 && was != format_) return ERAR_BAD_ARCHIVE;
    last_split_after_ = false;
    // Each volume states its own header encryption.
    header_crypt_ = {};
    std::vector<std::uint8_t> h;
    std::uint64_t data = 0;
    if (format_ == 5) {
        // An encryption block, if there is one, comes before the main header. The loop then goes
        // round once more, and read_block5 takes the main header through read_encrypted.
        for (;;) {
            if (int rc = read_block5(h, data); rc != 0) return rc;
            Cur c{h.data(), h.size()};
            const auto type = c.vint();
            if (type == 4) {
                // Archive encryption: every header after this one is encrypted.
                c.vint();  // flags of the header
                Crypt cr;
                // -1 marks a cipher that is not supported, which is refused a few lines below.
                cr.version = static_cast<int>(c.vint()) == 0 ? 5 : -1;
                const auto flags = c.vint();
                cr.kdf_log2 = c.u8();
                c.copy(cr.salt.data(), 16);
                if (flags & 1) {
                    // The field takes 12 bytes in the file; the first 8 are what header_key
                    // compares with the derived value.
                    std::uint8_t chk[12];
                    c.copy(chk, 12);
                    cr.has_check = true;
                    std::memcpy(cr.check.data(), chk, 8);
                }
                if (!c.ok || cr.version != 5) return ERAR_BAD_ARCHIVE;
                header_crypt_ = cr;
                // A new volume may bring a new salt, so the old key is dropped and the password is
                // asked for again. Deriving the key here reports a wrong password, where a check
                // value is stored, before any encrypted header is read.
                header_key_.reset();
                if (int rc = header_key(); rc != 0) return rc;
                continue;
            }
            if (type != 1) return ERAR_BAD_ARCHIVE;
            return parse_main5(h);
        }
    }
    if (int rc = read_block4(h, data); rc != 0) return rc;
    // The 7 fixed bytes of an older block are the CRC (2), type (1), flags (2) and size (2); 0x73
    // is the main header.
    if (h.size() < 7 || h[2] != 0x73) return ERAR_BAD_ARCHIVE;
    const unsigned flags = h[3] | h[4] << 8;
    volume_ = flags & 0x0001;
    solid_ = flags & 0x0008;
    // The flag is not enough by itself: a volume whose name has no .partN digits goes by the older
    // naming.
    numbered_ = (flags & 0x0010) && part_digits(path_);
    if (flags & 0x0080) {
        // No key is made yet. In this layout a salt stands before each header, so read_block4
        // derives the key from it.
        header_crypt_.version = 4;
        header_key_.reset();
    }
    return 0;
}

int Reader::parse_main5(const std::vector<std::uint8_t>& h) {
    Cur c{h.data(), h.size()};
    c.vint();  // type
    const auto hflags = c.vint();
    // The sizes of the extra area and of the data are there only when their bits are set; both
    // must be read past to reach the archive flags.
    if (hflags & 1) c.vint();
    if (hflags & 2) c.vint();
    const auto flags = c.vint();
    if (!c.ok) return ERAR_BAD_ARCHIVE;
    volume_ = flags & 1;
    solid_ = flags & 4;
    numbered_ = part_digits(path_).has_value();
    return 0;
}

int Reader::header_key() {
    // The key is derived once and kept until open_volume drops it.
    if (header_key_) return 0;
    auto password = asks_.password ? asks_.password() : std::nullopt;
    if (!password) return ERAR_MISSING_PASSWORD;
    if (header_crypt_.version == 5) {
        // The work of the derivation doubles with each step of kdf_log2, which comes from the
        // archive, so it is limited before any work starts.
        if (header_crypt_.kdf_log2 > MAX_KDF_LOG2) return ERAR_BAD_DATA;
        const Key5 k = derive5(*password, header_crypt_.salt, header_crypt_.kdf_log2);
        // Without a stored check value, a wrong password shows only later, as an impossible size
        // or a CRC mismatch.
        if (header_crypt_.has_check && k.check != header_crypt_.check) return ERAR_BAD_PASSWORD;
        header_key_ = k.key;
    }
    return 0;
}

// Decrypts one cipher block to learn the header's size, then the rest. header_key_ must be set,
// which open_volume sees to. out receives the header without padding, while consumed counts what
// it takes in the file, IV and padding included.
int Reader::read_encrypted(std::uint64_t pos, std::vector<std::uint8_t>& out,
                           std::size_t& consumed) {
    // RAR5: a 16-byte IV, then the header padded to whole blocks.
    std::array<std::uint8_t, 16> iv{};
    if (pos + 32 > size_) return ERAR_BAD_DATA;
    if (int rc = read_at(pos, iv.data(), 16); rc != 0) return rc;
    std::uint8_t first[16];
    if (int rc = read_at(pos + 16, first, 16); rc != 0) return rc;
    Cbc cbc(*header_key_, iv);
    cbc.decrypt(first, 16);
    Cur c{first + 4, 12};
    const auto size = c.vint();
    // A wrong key yields random bytes, so an impossible size is reported as a wrong password.
    if (!c.ok || size == 0 || size > MAX_HEADER) return ERAR_BAD_PASSWORD;
    const std::size_t total = 4 + c.i + static_cast<std::size_t>(size);
    // A size of 40 held in one byte gives a total of 45, padded to 48; with the IV, 64 bytes are
    // consumed.
    const std::size_t padded = (total + 15) / 16 * 16;
    if (pos + 16 + padded > size_) return ERAR_BAD_DATA;
    out.assign(padded, 0);
    std::memcpy(out.data(), first, 16);
    if (padded > 16) {
        if (int rc = read_at(pos + 32, out.data() + 16, padded - 16); rc != 0) return rc;
        // CBC chains each block to the one before, so the same object must go on from the first
        // block.
        cbc.decrypt(out.data() + 16, padded - 16);
    }
    out.resize(total);
    consumed = 16 + padded;
    return 0;
}

// Answers the header from its type field on, with the CRC and size cut off, and moves pos_ to the
// data behind it. pos_ changes only after all checks have passed.
int Reader::read_block5(std::vector<std::uint8_t>& header, std::uint64_t& data_size) {
    std::vector<std::uint8_t> raw;
    std::size_t consumed = 0;
    if (header_crypt_.version == 5) {
        if (int rc = read_encrypted(pos_, raw, consumed); rc != 0) return rc;
    } else {
        std::uint8_t pre[7] = {};
        // Fewer than 7 bytes may be left near the end; 5 is the least that holds the CRC and one
        // byte of the size.
        const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(7, size_ - pos_));
        if (have < 5) return ERAR_BAD_DATA;
        if (int rc = read_at(pos_, pre, have); rc != 0) return rc;
        Cur c{pre + 4, have - 4};
        const auto size = c.vint();
        if (!c.ok || size == 0 || size > MAX_HEADER) return ERAR_BAD_ARCHIVE;
        const std::size_t total = 4 + c.i + static_cast<std::size_t>(size);
        if (pos_ + total > size_) return ERAR_BAD_DATA;
        raw.resize(total);
        if (int rc = read_at(pos_, raw.data(), total); rc != 0) return rc;
        consumed = total;
    }
    // The top byte is widened to unsigned first, since 128 or more shifted by 24 does not fit in
    // an int.
    const std::uint32_t stored = static_cast<std::uint32_t>(raw[0] | raw[1] << 8 | raw[2] << 16) |
                                 std::uint32_t(raw[3]) << 24;
    // The CRC covers the size field as well as the header, so it starts at byte 4.
    if (crc(raw.data() + 4, raw.size() - 4) != stored)
        return header_crypt_.version == 5 ? ERAR_BAD_PASSWORD : ERAR_BAD_DATA;
    Cur c{raw.data() + 4, raw.size() - 4};
    c.vint();
    header.assign(raw.begin() + static_cast<std::ptrdiff_t>(4 + c.i), raw.end());
    Cur h{header.data(), header.size()};
    h.vint();
    const auto flags = h.vint();
    // The size of the extra area stands before the data size and must be read past.
    if (flags & 1) h.vint();
    data_size = (flags & 2) ? h.vint() : 0;
    if (!h.ok) return ERAR_BAD_ARCHIVE;
    pos_ += consumed;
    if (data_size > size_ - std::min(size_, pos_)) {
        // Data past the volume's end: the listing still shows the member.
        data_size = std::min<std::uint64_t>(data_size, UINT64_MAX / 2);
    }
    return 0;
}

// Unlike read_block5, this answers the whole block with its 7 fixed bytes, so callers find the
// type at index 2 and the flags at 3. With header encryption an 8-byte salt comes first and the
// block is padded to 16 bytes.
int Reader::read_block4(std::vector<std::uint8_t>& header, std::uint64_t& data_size) {
    std::size_t skip_front = 0;
    std::optional<Key4> key;
    // The main header at offset 7 is stored plain even when the headers after it are encrypted.
    if (header_crypt_.version == 4 && format_ == 4 && pos_ > 7) {
        std::array<std::uint8_t, 8> salt{};
        if (pos_ + 8 + 16 > size_) return ERAR_BAD_DATA;
        if (int rc = read_at(pos_, salt.data(), 8); rc != 0) return rc;
        // The password is asked for at each encrypted header, but the costly derivation runs only
        // for a new salt. The cache goes by salt alone and so relies on the password staying the
        // same.
        auto password = asks_.password ? asks_.password() : std::nullopt;
        if (!password) return ERAR_MISSING_PASSWORD;
        // Archives use one salt for their headers; a stream of new ones only costs time.
        auto found = keys4_.find(salt);
        if (found == keys4_.end()) {
            if (keys4_.size() >= MAX_SALTS) return ERAR_BAD_ARCHIVE;
            found = keys4_.emplace(salt, derive4(*password, salt)).first;
        }
        key = found->second;
        skip_front = 8;
    }
    std::uint8_t pre[16] = {};
    // The size field can be read only after decryption, and that needs a whole 16-byte block.
    const std::size_t want = key ? 16 : 7;
    if (pos_ + skip_front + want > size_) return ERAR_BAD_DATA;
    if (int rc = read_at(pos_ + skip_front, pre, want); rc != 0) return rc;
    std::optional<Cbc> cbc;
    if (key) {
        cbc.emplace(key->key, key->iv);
        cbc->decrypt(pre, 16);
    }
    const std::size_t size = pre[5] | pre[6] << 8;
    // The 7 fixed bytes are part of the size. With a key, a smaller value points to a wrong
    // password and not to damage.
    if (size < 7) return key ? ERAR_BAD_PASSWORD : ERAR_BAD_ARCHIVE;
    // A size of 45 takes 48 bytes when encrypted, or 56 with the salt.
    const std::size_t stored_size = key ? (size + 15) / 16 * 16 : size;
    if (pos_ + skip_front + stored_size > size_) return key ? ERAR_BAD_PASSWORD : ERAR_BAD_DATA;
    header.assign(stored_size, 0);
    // This fits in both cases: a plain block has at least 7 bytes, and an encrypted one is rounded
    // up to at least 16.
    std::memcpy(header.data(), pre, want);
    if (stored_size > want) {
        if (int rc = read_at(pos_ + skip_front + want, header.data() + want, stored_size - want);
            rc != 0)
            return rc;
        if (cbc) cbc->decrypt(header.data() + want, stored_size - want);
    }
    // The padding must go before the CRC is taken, as it is not covered.
    header.resize(size);
    const unsigned type = header[2];
    const unsigned flags = header[3] | header[4] << 8;
    const unsigned stored_crc = header[0] | header[1] << 8;
    // The main header of old archives is checked over its fixed part only.
    std::size_t checked = type == 0x73 && size > 13 ? 13 : size;
    // So is a RAR 2.0 file header that holds a comment: up to the end of its name.
    if (type == 0x74 && (flags & 0x08) && size >= 32)
        checked = std::min<std::size_t>(
            size, 32 + ((flags & 0x100) ? 8u : 0u) + (header[26] | header[27] << 8));
    // The stored value is the low 16 bits of a CRC-32 that starts at the type byte. A main header
    // passes with either its fixed part or its full length.
    if ((crc(header.data() + 2, checked - 2) & 0xFFFF) != stored_crc &&
        !(type == 0x73 && (crc(header.data() + 2, size - 2) & 0xFFFF) == stored_crc))
        return key ? ERAR_BAD_PASSWORD : ERAR_BAD_DATA;
    data_size = 0;
    // File (0x74) and service (0x7A) blocks hold a data size at offset 7 whatever their flags say;
    // other blocks do so only with 0x8000.
    if (flags & 0x8000 || type == 0x74 || type == 0x7A) {
        Cur c{header.data(), header.size()};
        c.i = 7;
        data_size = c.le(4);
        // Large files keep the upper 32 bits at offset 32: a low part of 0 and a high part of 1
        // make 4 GiB.
        if ((type == 0x74 || type == 0x7A) && (flags & 0x100) && size >= 40) {
            Cur hi{header.data(), header.size()};
            hi.i = 32;
            data_size |= hi.le(4) << 32;
        }
        if (!c.ok) return ERAR_BAD_ARCHIVE;
    }
    pos_ += skip_front + stored_size;
    return 0;
}

// Expects a header that begins at its type, as read_block5 answers it. The data size is only read
// past; next fills in packed and data_offset.
int Reader::parse_file5(const std::vector<std::uint8_t>& h, Member& m) {
    Cur c{h.data(), h.size()};
    c.vint();
    const auto hflags = c.vint();
    const std::uint64_t extra_size = (hflags & 1) ? c.vint() : 0;
    if (hflags & 2) c.vint();
    m.format = 5;
    m.split_before = hflags & 0x08;
    m.split_after = hflags & 0x10;
    const auto fflags = c.vint();
    m.is_dir = fflags & 1;
    m.unpacked = c.vint();
    m.size_unknown = fflags & 8;
    m.attributes = static_cast<std::uint32_t>(c.vint());
    if (fflags & 2) {
        const auto unix_time = c.le(4);
        // Converts Unix seconds to 100-nanosecond steps since 1601, which begin 11644473600
        // seconds earlier.
        m.filetime = (unix_time + 11644473600ull) * 10000000ull;
    }
    if (fflags & 4) {
        m.crc = static_cast<std::uint32_t>(c.le(4));
        m.has_crc = true;
    }
    const auto info = c.vint();
    m.host_os = static_cast<std::uint32_t>(c.vint());
    const auto name_len = c.vint();
    if (!c.ok || name_len > MAX_NAME) return ERAR_BAD_ARCHIVE;
    m.name = c.text(static_cast<std::size_t>(name_len));
    if (!valid_utf8(m.name)) m.name = narrow_name(m.name);
    const unsigned version = info & 0x3F;
    m.solid = info & 0x40;
    m.method = (info >> 7) & 7;
    // 0 marks a version that is not known.
    m.unpack_version = version == 0 ? 50 : version == 1 ? 70 : 0;
    const unsigned shift = version == 0 ? (info >> 10) & 0xF : (info >> 10) & 0x1F;
    const unsigned fraction = version == 0 ? 0 : (info >> 15) & 0x1F;
    // The base is 128 KiB doubled shift times, and version 1 can add 32nds of that. A shift of 3
    // with a fraction of 16 gives 1 MiB + 512 KiB = 1.5 MiB.
    m.dictionary = shift > 31 ? UINT64_MAX : (std::uint64_t(128 * 1024) << shift);
    m.dictionary += m.dictionary / 32 * fraction;
    if (!c.ok || extra_size > h.size()) return ERAR_BAD_ARCHIVE;
    // The extra area is the tail of the header, so its start is counted back from the end; the
    // check above keeps it inside the header.
    Cur x{h.data() + h.size() - extra_size, static_cast<std::size_t>(extra_size)};
    while (x.i < x.n && x.ok) {
        const auto rsize = x.vint();
        if (!x.ok || rsize == 0 || rsize > x.n - x.i) return ERAR_BAD_ARCHIVE;
        Cur r{x.p + x.i, static_cast<std::size_t>(rsize)};
        // Moves on by the stated size before the record is parsed, so a record that is unknown or
        // only partly read cannot shift the next one.
        x.i += static_cast<std::size_t>(rsize);
        const auto type = r.vint();
        switch (type) {
            case 1: {
                m.crypt.version = r.vint() == 0 ? 5 : -1;
                const auto flags = r.vint();
                m.crypt.kdf_log2 = r.u8();
                r.copy(m.crypt.salt.data(), 16);
                r.copy(m.crypt.iv.data(), 16);
                if (flags & 1) {
                    r.copy(m.crypt.check.data(), 8);
                    m.crypt.has_check = true;
                }
                m.crypt.use_mac = flags & 2;
                break;
            }
            case 2:
                // Hash type 0 is BLAKE2sp; another type leaves blake2 unset.
                if (r.vint() == 0) {
                    std::array<std::uint8_t, 32> d{};
                    r.copy(d.data(), 32);
                    if (r.ok) m.blake2 = d;
                }
                break;
            case 3: {
                const auto flags = r.vint();
                // Bit 1 says a modification time is present, and bit 0 whether it is in Unix
                // seconds or already in 100-nanosecond steps. It replaces the time from the fixed
                // fields, which were parsed earlier.
                if (flags & 2) {
                    if (flags & 1) {
                        const auto t = r.le(4);
                        m.filetime = (t + 11644473600ull) * 10000000ull;
                    } else {
                        m.filetime = r.le(8);
                    }
                }
                break;
            }
            case 5: {
                const auto kind = r.vint();
                r.vint();
                const auto len = r.vint();
                if (!r.ok || len > MAX_NAME) return ERAR_BAD_ARCHIVE;
                m.target = narrow_name(r.text(static_cast<std::size_t>(len)));
                // A kind outside 1 to 5 keeps the target text but is not treated as a link.
                m.redirect = kind >= 1 && kind <= 5 ? static_cast<Redirect>(kind) : Redirect::None;
                break;
            }
            default:
                break;
        }
    }
    return c.ok ? 0 : ERAR_BAD_ARCHIVE;
}

// The fixed fields begin at offset 7 and must be read in this order, ending at 32 where the
// optional parts start.
int Reader::parse_file4(const std::vector<std::uint8_t>& h, Member& m) {
    Cur c{h.data(), h.size()};
    c.i = 3;
    const unsigned flags = static_cast<unsigned>(c.le(2));
    c.i = 7;
    m.format = 4;
    m.packed = c.le(4);
    m.unpacked = c.le(4);
    m.host_os = c.u8();
    m.crc = static_cast<std::uint32_t>(c.le(4));
    m.has_crc = true;
    m.dos_time = static_cast<std::uint32_t>(c.le(4));
    m.unpack_version = c.u8();
    const unsigned method = c.u8();
    const std::size_t name_size = static_cast<std::size_t>(c.le(2));
    m.attributes = static_cast<std::uint32_t>(c.le(4));
    if (flags & 0x100) {
        m.packed |= c.le(4) << 32;
        const auto high = c.le(4);
        // Both halves of all ones mean that the size was not known when packing. This is tested
        // before the halves are joined, while m.unpacked still holds the low one.
        if (high == 0xFFFFFFFF && m.unpacked == 0xFFFFFFFF) m.size_unknown = true;
        m.unpacked |= high << 32;
    }
    const std::string raw = c.text(name_size);
    // Methods are stored as the characters 0 to 5, from 0x30 to 0x35.
    if (!c.ok || method < 0x30 || method > 0x35) return ERAR_BAD_ARCHIVE;
    m.method = method - 0x30;
    m.name = (flags & 0x200) ? unicode_name(raw) : narrow_name(raw.substr(0, raw.find('\0')));
    // Folders in the name are then separated by / alone.
    for (char& ch : m.name)
        if (ch == '\\') ch = '/';
    // The salt comes right after the name, so it can be read only once the name has been taken.
    if (flags & 0x400) {
        m.crypt.has_salt = true;
        c.copy(m.crypt.salt.data(), 8);
    }
    m.split_before = flags & 0x01;
    m.split_after = flags & 0x02;
    // Before 2.9 the data had a cipher of its own, which this library does not decrypt.
    if (flags & 0x04) m.crypt.version = m.unpack_version >= 29 ? 4 : -1;
    m.solid = flags & 0x10;
    // The three dictionary bits all set mean a folder. Otherwise they count doublings of 64 KiB:
    // 0x80 is 4, which gives 1 MiB.
    m.is_dir = (flags & 0xE0) == 0xE0;
    m.dictionary = m.is_dir ? 0 : std::uint64_t(64 * 1024) << ((flags >> 5) & 7);
    // Host 3 is Unix, where the attributes are the file mode and 0xA000 is a symbolic link. For
    // other hosts, 0x10 below is the DOS folder bit.
    if (m.host_os == 3 && (m.attributes & 0xF000) == 0xA000) m.redirect = Redirect::UnixLink;
    if (m.host_os != 3 && (m.attributes & 0x10)) m.is_dir = true;
    return c.ok ? 0 : ERAR_BAD_ARCHIVE;
}

// Asks the volume callback, if there is one, and tells it whether the file exists. If it was
// missing and the callback agrees to go on, the same name is looked up and asked about once more,
// which leaves the caller time to supply the file. A second miss ends as ERAR_EOPEN from
// open_volume.
int Reader::next_volume() {
    const std::string next = next_volume_name(path_, numbered_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        const bool exists = ::stat(next.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (asks_.volume && !asks_.volume(next, exists)) return ERAR_EOPEN;
        if (exists || attempt == 1) break;
    }
    const std::string was = path_;
    const int rc = open_volume(next);
    if (rc == ERAR_EOPEN) path_ = was;
    return rc;
}

// Skips blocks until a file header comes, moving to further volumes as needed. member is written
// only on success, so a failure leaves the caller's copy as it was.
int Reader::next(Member& member) {
    for (;;) {
        if (pos_ >= size_) {
            // A volume may stop without an end block; a last member marked as going on then shows
            // that another volume follows.
            if (volume_ && last_split_after_) {
                if (int rc = next_volume(); rc != 0) return rc;
                continue;
            }
            return ERAR_END_ARCHIVE;
        }
        std::vector<std::uint8_t> h;
        std::uint64_t data = 0;
        if (format_ == 5) {
            if (int rc = read_block5(h, data); rc != 0) return rc;
            Cur c{h.data(), h.size()};
            const auto type = c.vint();
            const std::uint64_t data_pos = pos_;
            if (type == 2) {
                Member m;
                if (int rc = parse_file5(h, m); rc != 0) return rc;
                m.packed = data;
                m.data_offset = data_pos;
                // Stops at the end of the file when the data claims more: in a file of 1000 bytes,
                // data of 500 at offset 900 puts pos_ at 1000, and the next call sees the end.
                pos_ = data_pos + std::min(data, size_ - std::min(size_, data_pos));
                last_split_after_ = m.split_after;
                member = std::move(m);
                return 0;
            }
            if (type == 5) {
                c.vint();
                const auto flags = c.vint();
                // Bit 0 of the end block says that this is not the last volume.
                if (flags & 1) {
                    if (int rc = next_volume(); rc != 0) return rc;
                    continue;
                }
                return ERAR_END_ARCHIVE;
            }
            pos_ = data_pos + std::min(data, size_ - std::min(size_, data_pos));
            continue;
        }
        if (int rc = read_block4(h, data); rc != 0) return rc;
        const unsigned type = h[2];
        const unsigned flags = h[3] | h[4] << 8;
        const std::uint64_t data_pos = pos_;
        // Moved before the type is looked at, so blocks that are not handled below are already
        // stepped over. Clamped as for RAR5.
        pos_ = data_pos + std::min(data, size_ - std::min(size_, data_pos));
        if (type == 0x74) {
            Member m;
            if (int rc = parse_file4(h, m); rc != 0) return rc;
            // The size from read_block4 replaces the one parsed from the header, so that packed
            // matches the distance pos_ was moved.
            m.packed = data;
            m.data_offset = data_pos;
            last_split_after_ = m.split_after;
            member = std::move(m);
            return 0;
        }
        if (type == 0x7B) {
            if (flags & 1) {
                if (int rc = next_volume(); rc != 0) return rc;
                continue;
            }
            return ERAR_END_ARCHIVE;
        }
        // Block types run from 0x72 to 0x7B; something else means the reader is not at a block.
        if (type < 0x72 || type > 0x7B) return ERAR_BAD_ARCHIVE;
    }
}

int Reader::read_data(const Member& member, std::uint64_t offset, std::uint8_t* out,
                      std::size_t n) {
    // Written as a subtraction because offset + n could wrap. Offsets count from the start of this
    // volume's part of the member.
    if (offset > member.packed || n > member.packed - offset) return ERAR_BAD_DATA;
    return read_at(member.data_offset + offset, out, n);
}

// Call this when the packed data of a member with split_after is used up; read_data then goes on
// at offset 0 of the new part.
int Reader::continue_in_next(Member& member) {
    // Pretends that the volume has ended inside a split member, which makes next open the
    // following one. In an archive that is not a volume, next answers its end instead, and that is
    // reported as bad data.
    pos_ = size_;
    last_split_after_ = true;
    Member part;
    if (int rc = next(part); rc != 0) return rc == ERAR_END_ARCHIVE ? ERAR_BAD_DATA : rc;
    // The first file in the new volume must be the rest of this member; otherwise a volume is
    // missing or does not belong to the set.
    if (!part.split_before || part.name != member.name) return ERAR_BAD_DATA;
    // Only what differs from part to part is replaced: place, checksums and encryption. Name,
    // unpacked size, method and dictionary stay as the first part gave them.
    member.packed = part.packed;
    member.data_offset = part.data_offset;
    member.split_after = part.split_after;
    member.crc = part.crc;
    member.has_crc = part.has_crc;
    member.blake2 = part.blake2;
    member.crypt = part.crypt;
    return 0;
}

}  // namespace rar
