// Writing archives: local headers, member data through the encoders, the central directory and
// the end records.
#include "zip/writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "codecs/methods.hpp"
#include "fields.hpp"

namespace zip {

using namespace detail;

namespace {

using Bytes = std::vector<std::uint8_t>;

// In a 32-bit field this value means "look in the ZIP64 field", so a size of exactly MAX32 cannot
// be stored plainly either. That is why the tests against it use `>=`.
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
constexpr std::uint16_t MAX16 = 0xFFFF;
constexpr std::uint16_t MADE_BY = (3 << 8) | 63;  // Unix, so that unzip applies the mode bits
constexpr std::uint16_t NEEDED_STORED = 10;
constexpr std::uint16_t NEEDED_DEFLATE = 20;  // also folders
constexpr std::uint16_t NEEDED_ZIP64 = 45;
constexpr std::uint16_t NEEDED_AES = 51;
constexpr std::uint16_t AE_2 = 2;
constexpr std::uint32_t DOS_DIRECTORY = 0x10;

using io::append_le;

void put_text(Bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}
// Appends a record's fixed part, zeroed, for its fields to be stored into.
std::uint8_t* append_record(Bytes& b, std::size_t size) {
    const std::size_t at = b.size();
    b.resize(at + size);
    // The pointer holds until `b` next grows: store the fields before appending anything else.
    return b.data() + at;
}
std::uint32_t low32(std::uint64_t v) {
    // Saturates instead of truncating: 5,000,000,000 becomes MAX32, which sends a reader to the
    // ZIP64 field.
    return v >= MAX32 ? MAX32 : static_cast<std::uint32_t>(v);
}

Error sink_error(const io::Error& e) {
    return Error::io(e.code, e.text);
}
Error data_error(const codecs::Error& e) {
    return Error::io(e.code, e.text);
}
Error too_large(std::string_view name) {
    return Error{ErrorKind::TooLarge,
                 std::string(name) + ": reaches 4 GiB but was started without ZIP64", 0};
}
Error misuse(std::string text) {
    return Error::unsupported("writer: " + std::move(text));
}

// Well-formed UTF-8 with at least one non-ASCII character: what the UTF-8 flag announces.
bool needs_utf8_flag(std::string_view s) {
    bool wide = false;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        wide = true;
        // Lead bytes 0x80 to 0xC1 are stray continuations or overlong two-byte forms and give 0;
        // those above 0xF4 are caught in the next test.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > s.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
        // four bytes. For C3 A9 that leaves 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
        std::uint32_t cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; k++) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Turns down code points written longer than necessary, those above 0x10FFFF and the
        // surrogates. Such a name gets no flag, but it is not refused.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return wide;
}

// The extra field without its ZIP64 record; a malformed tail is kept as it is.
std::string without_zip64(std::string_view extra) {
    std::string out;
    std::size_t at = 0;
    // The subtraction cannot wrap, since `at` moves only past a record that was found to fit.
    while (extra.size() - at >= ExtraHeader::SIZE) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(extra.data() + at);
        std::uint16_t id = ExtraHeader::Id::load(h);
        std::size_t len = ExtraHeader::Length::load(h);
        if (len > extra.size() - at - ExtraHeader::SIZE) break;
        if (id != EXTRA_ZIP64) out.append(extra.substr(at, ExtraHeader::SIZE + len));
        at += ExtraHeader::SIZE + len;
    }
    // Adds whatever the loop left over: up to three stray bytes, or a record whose length runs
    // past the end. For a 20-byte ZIP64 record followed by an 11-byte AES one, the result is the
    // 11 bytes.
    out.append(extra.substr(at));
    return out;
}

// Counts and checksums the plain data on its way to the encoders, read from upstream in large
// pieces whatever the encoder asks for; past 4 GiB it stops when the member has no ZIP64.
class Tap final : public codecs::Stream {
  public:
    // `buf` is the writer's, reused from member to member.
    Tap(codecs::Stream& upstream, bool limited, std::span<std::uint8_t> buf)
        : upstream_(upstream), limited_(limited), buf_(buf) {}

    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        // Upstream is asked again only when the buffer has been handed out in full, so small reads
        // by an encoder are served from memory.
        if (pos_ == len_) {
            // Remembers the end, so upstream is not read again once it has returned 0.
            if (ended_) return 0;
            auto n = upstream_.read(buf_);
            if (!n) return codecs::fail(std::move(n.error()));
            if (*n == 0) {
                ended_ = true;
                return 0;
            }
            crc_.update(buf_.first(*n));
            size_ += *n;
            // The flag is kept beside the error because the encoders above pass on a plain codec
            // failure; `write_file` asks `too_large()` to tell this case from others.
            if (limited_ && size_ >= MAX32) {
                too_large_ = true;
                return codecs::fail(codecs::Error::data("member data reaches 4 GiB"));
            }
            pos_ = 0;
            len_ = *n;
        }
        // Gives at most what is left of the current piece, so a read may be shorter than asked
        // without the data having ended.
        std::size_t n = std::min(out.size(), len_ - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    std::uint32_t crc() const { return crc_.value(); }
    std::uint64_t size() const { return size_; }
    bool too_large() const { return too_large_; }

  private:
    codecs::Stream& upstream_;
    bool limited_;
    std::span<std::uint8_t> buf_;
    std::size_t pos_ = 0, len_ = 0;
    std::uint64_t size_ = 0;
    codecs::Crc32 crc_;
    bool ended_ = false;
    bool too_large_ = false;
};

// days since 1970-01-01 -> proleptic Gregorian year, month, day.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts day 0 to 1 March of year 0. With years starting in March the leap day comes last, and
    // month lengths follow one formula.
    z += 719468;
    // An era is 400 years, or 146,097 days. Division truncates toward zero, so negative days are
    // lowered first to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days so that dividing by 365 gives the year of the era. For 1970-01-01
    // the shifted day is 719,468: era 4, day of era 135,080, year of era 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. The same example has day of year 306, so `mp` is 10, the day 1
    // and the month 1, and the year goes up from 1969 to 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) y++;
}

}  // namespace

DosTime dos_time(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t secs = unix_seconds % 86400;
    // The remainder of a negative time is negative: -1 becomes second 86,399 of the day before.
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    // The DOS year is seven bits counted from 1980. Earlier times get the default `DosTime`, later
    // ones are held at the last moment it can express, 2107-12-31 23:59:58.
    if (y < 1980) return DosTime{};
    if (y > 2107)
        return DosTime{static_cast<std::uint16_t>(127 << 9 | 12 << 5 | 31),
                       static_cast<std::uint16_t>(23 << 11 | 59 << 5 | 29)};
    auto s = static_cast<unsigned>(secs);
    // Seconds are stored halved, so odd ones round down: 13:45:31 becomes 13 << 11 | 45 << 5 | 15
    // = 28,079. 1980-01-01 gives the date 33.
    return DosTime{
        static_cast<std::uint16_t>((y - 1980) << 9 | m << 5 | d),
        static_cast<std::uint16_t>((s / 3600) << 11 | (s / 60 % 60) << 5 | (s % 60) / 2)};
}

DosTime dos_now() {
    // Taken as UTC; no time zone is applied.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return dos_time(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

namespace {

// The ZIP64 field of a central record: the values that do not fit their 32-bit fields.
Bytes central_zip64(std::uint64_t size, std::uint64_t packed, std::uint64_t offset) {
    Bytes field(ExtraHeader::SIZE);
    // The order is fixed by the format, because the values carry no tags, and it is the order in
    // which `apply_extra` takes them. A size of 5,000,000,000 with a small packed size and offset
    // gives one value: 12 bytes, of which the length field counts 8.
    for (std::uint64_t v : {size, packed, offset})
        if (v >= MAX32) append_le(field, v);
    // Nothing was added, so no field is written at all, not even an empty one.
    if (field.size() == ExtraHeader::SIZE) return {};
    ExtraHeader::Id::store(field.data(), EXTRA_ZIP64);
    ExtraHeader::Length::store(field.data(),
                               static_cast<std::uint16_t>(field.size() - ExtraHeader::SIZE));
    return field;
}

// The central record's extra fields, those it takes over and the ZIP64 one its sizes or offset
// need (`length` bytes together), within their 16-bit length.
Result<void> extra_fits(const std::string& name, std::size_t length) {
    if (length <= MAX16) return {};
    return fail(Error::unsupported("extra field of " + name + " is too long"));
}

}  // namespace

Writer::Writer(io::Sink& sink) : sink_(&sink) {
    // The high-water mark is the farthest end of data known in the sink. `finish()` needs it to
    // put the end record behind everything else.
    high_water_ = sink.position();
}

Writer::~Writer() = default;

Writer Writer::create(io::Sink& sink) {
    return Writer(sink);
}

// The central-directory record of a member kept as it is, its header now at `offset`; ZIP64
// fields are dropped because the writer adds them again where the sizes or offset need them.
Writer::Record Writer::record_of(const Member& m, std::uint64_t offset) {
    Record r;
    r.name = std::string(m.name);
    r.extra = without_zip64(m.extra);
    r.comment = std::string(m.comment);
    r.made_by = m.version_made_by;
    r.needed = m.version_needed;
    r.flags = m.flags;
    r.method = m.method_number;
    r.time = DosTime{m.dos_date, m.dos_time};
    r.crc = m.crc32;
    r.packed = m.compressed_size;
    r.size = m.uncompressed_size;
    r.offset = offset;
    r.internal = m.internal_attributes;
    r.external = m.external_attributes;
    return r;
}

Result<Writer> Writer::append(io::Sink& sink, const Archive& existing) {
    // The sink is taken to hold the whole old archive, directory and end records included, so the
    // mark covers all of the source.
    return append_over(sink, existing, existing.source().size());
}

Result<Writer> Writer::append_to_copy(io::Sink& sink, const Archive& existing) {
    // Here the sink is taken to hold a copy up to the central directory, so no old tail lies
    // beyond it.
    return append_over(sink, existing, existing.layout().central_directory);
}

Result<Writer> Writer::append_over(io::Sink& sink, const Archive& existing,
                                   std::uint64_t data_end) {
    Writer w(sink);
    w.records_.reserve(existing.size());
    for (const Member& m : existing.members()) {
        // The records written at the end place every member on disk 0, so a member elsewhere could
        // not be described.
        if (m.disk != 0) return fail(Error::unsupported("members on other disks"));
        // The old offset is kept, so the existing members must lie in the sink just where they lay
        // in the source.
        w.records_.push_back(record_of(m, m.local_header_offset));
    }
    w.comment_ = std::string(existing.comment());
    w.high_water_ = std::max(w.high_water_, data_end);
    // New entries start where the old directory began and overwrite it. The mark is left at the
    // old end, which tells `finish()` that stale bytes may remain behind the new data.
    if (auto s = w.seek(existing.layout().central_directory); !s) return fail(std::move(s.error()));
    return w;
}

Result<void> Writer::usable() const {
    // Guards the operations that add members and `finish()`. A failed entry blocks them until
    // `discard()` reopens the writer; a finished archive stays closed.
    switch (state_) {
        case State::Open:
            return {};
        case State::EntryFailed:
            return fail(misuse("an entry failed and must be discarded first"));
        case State::Finished:
            return fail(misuse("the archive is finished"));
    }
    return {};
}

Result<void> Writer::put(std::span<const std::uint8_t> bytes) {
    if (auto r = sink_->write(bytes); !r) return fail(sink_error(r.error()));
    // After a seek backwards the position can lie below the mark, so the mark is only ever raised.
    high_water_ = std::max(high_water_, sink_->position());
    return {};
}

Result<void> Writer::seek(std::uint64_t position) {
    if (auto r = sink_->seek(position); !r) return fail(sink_error(r.error()));
    return {};
}

namespace {

Result<void> check_name(std::string_view name) {
    if (name.empty()) return fail(Error::unsupported("an entry needs a name"));
    if (name.size() > MAX16) return fail(Error::unsupported("entry name longer than 65,535 bytes"));
    return {};
}

// The CRC-32 and sizes of a local header, in its fixed fields or (ZIP64) the field reserved
// after the name.
void store_sizes(std::uint8_t* local, std::uint32_t crc, std::uint64_t packed, std::uint64_t size,
                 bool zip64) {
    LocalHeader::Crc32::store(local, crc);
    // With ZIP64 both fields are saturated, whatever the sizes, because a local ZIP64 field must
    // give both. Without it the casts lose nothing for entries made here: `write_file` refuses
    // sizes from MAX32 up.
    LocalHeader::CompressedSize::store(local, zip64 ? MAX32 : static_cast<std::uint32_t>(packed));
    LocalHeader::UncompressedSize::store(local, zip64 ? MAX32 : static_cast<std::uint32_t>(size));
}
void store_sizes(std::uint8_t* zip64_field, std::uint64_t packed, std::uint64_t size) {
    LocalZip64::UncompressedSize::store(zip64_field, size);
    LocalZip64::CompressedSize::store(zip64_field, packed);
}

// The local header: its fixed part, the name, then the ZIP64 field (when reserved) and the
// rest of the extra field.
Bytes local_header(std::string_view name, std::uint16_t needed, std::uint16_t flags,
                   std::uint16_t method, DosTime time, std::uint32_t crc, std::uint64_t packed,
                   std::uint64_t size, bool zip64, std::string_view extra) {
    Bytes h(LocalHeader::SIZE);
    h.reserve(LocalHeader::SIZE + name.size() + extra.size() + LocalZip64::SIZE);
    std::uint8_t* f = h.data();
    LocalHeader::Signature::store(f, SIG_LOCAL);
    LocalHeader::VersionNeeded::store(f, needed);
    LocalHeader::Flags::store(f, flags);
    LocalHeader::MethodNumber::store(f, method);
    LocalHeader::Time::store(f, time.time);
    LocalHeader::Date::store(f, time.date);
    store_sizes(f, crc, packed, size, zip64);
    LocalHeader::NameLength::store(f, static_cast<std::uint16_t>(name.size()));
    // The reserved ZIP64 field counts too: with the 11-byte AES field the length is 31.
    LocalHeader::ExtraLength::store(
        f, static_cast<std::uint16_t>(extra.size() + (zip64 ? LocalZip64::SIZE : 0)));
    put_text(h, name);
    // Placed straight after the name so that `write_file` can work out its position later without
    // searching.
    if (zip64) {
        std::uint8_t* z = append_record(h, LocalZip64::SIZE);
        LocalZip64::Id::store(z, EXTRA_ZIP64);
        LocalZip64::Length::store(z, LocalZip64::SIZE - ExtraHeader::SIZE);
        store_sizes(z, packed, size);
    }
    put_text(h, extra);
    return h;
}

}  // namespace

Result<void> Writer::add_folder(std::string_view name, const EntryOptions& options) {
    if (auto u = usable(); !u) return u;
    std::string folder(name);
    // The trailing slash is what marks a folder in a ZIP, and it is added before the check so that
    // it counts toward the length limit.
    if (folder.empty() || folder.back() != '/') folder += '/';
    if (auto c = check_name(folder); !c) return c;
    Record r;
    r.name = std::move(folder);
    r.made_by = MADE_BY;
    r.needed = NEEDED_DEFLATE;
    r.flags = needs_utf8_flag(r.name) ? FLAG_UTF8 : 0;
    r.method = 0;
    r.time = options.time;
    r.offset = sink_->position();
    // The Unix type and mode go in the high 16 bits, the DOS attribute in the low ones: with the
    // default 0755 the value is 0x41ED0010.
    r.external =
        (static_cast<std::uint32_t>(S_IFDIR) | options.mode.value_or(0755)) << 16 | DOS_DIRECTORY;
    // Noted before the first byte goes out, so that `discard()` knows where to return to.
    entry_start_ = r.offset;
    Bytes h = local_header(r.name, r.needed, r.flags, 0, r.time, 0, 0, 0, false, {});
    if (auto p = put(h); !p) {
        state_ = State::EntryFailed;
        return p;
    }
    // Recorded only once the header is written, so a failed entry never reaches the central
    // directory.
    records_.push_back(std::move(r));
    return {};
}

Result<EntryResult> Writer::add_file(std::string_view name, const EntryOptions& options,
                                     codecs::Stream& data) {
    if (auto u = usable(); !u) return fail(std::move(u.error()));
    if (auto c = check_name(name); !c) return fail(std::move(c.error()));
    const bool encrypt = options.password.has_value();
    const bool deflate = options.method == Compression::Deflate;
    Record r;
    r.name = std::string(name);
    r.made_by = MADE_BY;
    // The features are tested from the highest version to the lowest, so a member with several of
    // them gets the largest number.
    r.needed = encrypt         ? NEEDED_AES
               : options.zip64 ? NEEDED_ZIP64
               : deflate       ? NEEDED_DEFLATE
                               : NEEDED_STORED;
    r.flags = static_cast<std::uint16_t>((needs_utf8_flag(name) ? FLAG_UTF8 : 0) |
                                         (encrypt ? FLAG_ENCRYPTED : 0));
    // An encrypted member shows the AES number here, and its real method moves into the AES extra
    // field built below.
    r.method = encrypt ? METHOD_AES : deflate ? 8 : 0;
    r.time = options.time;
    r.offset = sink_->position();
    r.external = (static_cast<std::uint32_t>(S_IFREG) | options.mode.value_or(0644)) << 16;
    if (encrypt) {
        Bytes aes(ExtraHeader::SIZE + AesData::SIZE);
        ExtraHeader::Id::store(aes.data(), EXTRA_AES);
        ExtraHeader::Length::store(aes.data(), AesData::SIZE);
        std::uint8_t* a = aes.data() + ExtraHeader::SIZE;
        AesData::VendorVersion::store(a, AE_2);
        AesData::Vendor::store(a, AES_VENDOR);
        AesData::Strength::store(a, static_cast<std::uint8_t>(options.strength));
        // The method the data are really compressed with; a reader picks its decompressor by it
        // after decryption.
        AesData::MethodNumber::store(a, deflate ? 8 : 0);
        r.extra.assign(aes.begin(), aes.end());
    }
    entry_start_ = r.offset;
    // Refusals above leave the writer open, as nothing was begun. From here on any failure, even
    // one of the caller's stream, needs a `discard()`.
    auto written = write_file(r, options.zip64, options, data);
    if (!written) {
        state_ = State::EntryFailed;
        return written;
    }
    records_.push_back(std::move(r));
    return written;
}

Result<EntryResult> Writer::write_file(Record& r, bool zip64, const EntryOptions& options,
                                       codecs::Stream& data) {
    const bool encrypt = options.password.has_value();
    const bool plain_stored = !encrypt && options.method == Compression::Stored;

    // One buffer serves two users: the first half holds bytes on their way to the sink, the second
    // is the tap's. It stays allocated from member to member.
    if (buffer_.size() != 2 * io::PIECE) buffer_.resize(2 * io::PIECE);
    std::span<std::uint8_t> buf = std::span(buffer_).first(io::PIECE);

    // The encoder chain: data -> tap (CRC, size) -> deflate -> AES.
    std::optional<Tap> tap;
    codecs::StreamPtr chain;
    codecs::Stream* top = &data;
    // Plain stored data skip the chain: `top` stays the caller's stream, and `pull` does the
    // counting that the tap does otherwise.
    if (!plain_stored) {
        tap.emplace(data, !zip64, std::span(buffer_).subspan(io::PIECE));
        if (options.method == Compression::Deflate) {
            auto d =
                codecs::deflate(codecs::Input(static_cast<codecs::Stream&>(*tap)), options.level);
            if (!d) return fail(data_error(d.error()));
            chain = std::move(*d);
        }
        if (encrypt) {
            // With Deflate the AES layer takes over the chain built so far; without it, the layer
            // reads the tap directly, which stays owned here.
            codecs::Input in = chain ? codecs::Input(std::move(chain))
                                     : codecs::Input(static_cast<codecs::Stream&>(*tap));
            auto e = codecs::aes_encrypt(std::move(in), *options.password, options.strength);
            if (!e) return fail(data_error(e.error()));
            chain = std::move(*e);
        }
        top = chain.get();
    }

    codecs::Crc32 crc;
    std::uint64_t size = 0, packed = 0;
    auto pull = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
        auto n = top->read(out);
        if (!n) {
            // Asked first, because the error that comes up through the encoders no longer says
            // that the tap stopped on size.
            if (tap && tap->too_large()) return fail(too_large(r.name));
            return fail(data_error(n.error()));
        }
        if (plain_stored) {
            crc.update(out.first(*n));
            size += *n;
        }
        packed += *n;
        // With a tap, `size` is still 0 here and the tap enforces the plain limit itself; this
        // test then covers the packed bytes, which encoding can make larger than the input.
        if (!zip64 && (size >= MAX32 || packed >= MAX32)) return fail(too_large(r.name));
        return *n;
    };
    auto settle = [&] {
        if (tap) size = tap->size();
        std::uint32_t value = tap ? tap->crc() : crc.value();
        // The record holds 0 for encrypted data, but the caller still gets the true CRC-32 in the
        // result.
        r.crc = encrypt ? 0 : value;  // AE-2
        r.size = size;
        r.packed = packed;
        return EntryResult{size, packed, value};
    };

    // A member whose stored bytes fit one piece is written with a complete header at once.
    std::size_t filled = 0;
    bool ended = false;
    // Reads may be short, so the piece is filled in several steps. Only a read of 0 proves the
    // end: data that fill the piece exactly leave `ended` false and take the longer path below.
    while (filled < buf.size()) {
        auto n = pull(buf.subspan(filled));
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) {
            ended = true;
            break;
        }
        filled += *n;
    }
    if (ended) {
        EntryResult result = settle();
        Bytes h = local_header(r.name, r.needed, r.flags, r.method, r.time, r.crc, r.packed, r.size,
                               zip64, r.extra);
        if (auto p = put(h); !p) return fail(std::move(p.error()));
        if (auto p = put(buf.first(filled)); !p) return fail(std::move(p.error()));
        return result;
    }

    // The CRC-32 and sizes are not known yet and go out as placeholders. The header's length is
    // final, though, so it can be completed in place.
    Bytes h = local_header(r.name, r.needed, r.flags, r.method, r.time, 0, 0, 0, zip64, r.extra);
    if (auto p = put(h); !p) return fail(std::move(p.error()));
    if (auto p = put(buf); !p) return fail(std::move(p.error()));
    // `buf` was written out above and is free again; `pull` goes on adding to the same totals.
    for (;;) {
        auto n = pull(buf);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        if (auto p = put(buf.first(*n)); !p) return fail(std::move(p.error()));
    }
    EntryResult result = settle();

    // Complete the header: CRC-32 and sizes, in the fixed fields or the reserved ZIP64 field.
    // Each run of fields is rewritten from a copy of its record.
    const std::uint64_t end = sink_->position();
    auto rewrite = [&](std::uint64_t record, std::span<const std::uint8_t> fields,
                       std::size_t first, std::size_t last) -> Result<void> {
        if (auto s = seek(record + first); !s) return s;
        return put(fields.subspan(first, last - first));
    };
    // Only the run from the CRC-32 to the uncompressed size, bytes 14 to 26, is taken from this
    // copy. Its other fields are zero and must not reach the sink.
    std::array<std::uint8_t, LocalHeader::SIZE> fixed{};
    store_sizes(fixed.data(), r.crc, r.packed, r.size, zip64);
    if (auto p = rewrite(r.offset, fixed, LocalHeader::Crc32::offset,
                         LocalHeader::UncompressedSize::end);
        !p)
        return fail(std::move(p.error()));
    if (zip64) {
        std::array<std::uint8_t, LocalZip64::SIZE> field{};
        store_sizes(field.data(), r.packed, r.size);
        // The field follows the fixed part and the name. With a five-byte name it starts 35 bytes
        // after the header's start, and the two sizes fill bytes 39 to 55.
        if (auto p = rewrite(r.offset + LocalHeader::SIZE + r.name.size(), field,
                             LocalZip64::UncompressedSize::offset, LocalZip64::CompressedSize::end);
            !p)
            return fail(std::move(p.error()));
    }
    // Without this the next entry would be written over the data just stored.
    if (auto s = seek(end); !s) return fail(std::move(s.error()));
    return result;
}

Result<void> Writer::copy_raw(Archive& from, std::size_t index) {
    if (auto u = usable(); !u) return u;
    auto raw = from.open_raw(index);
    if (!raw) return fail(std::move(raw.error()));
    return copy_raw(from.source(), *raw);
}

Result<void> Writer::copy_raw(io::Source& from, const RawMember& raw) {
    if (auto u = usable(); !u) return u;
    const Member& m = raw.member;
    if (raw.next_offset < raw.header_offset)
        return fail(Error::invalid("member bounds are inconsistent"));
    // The offset is the new place in the sink; the other values are carried over from the source
    // member.
    Record r = record_of(m, sink_->position());
    // Refused before anything is written, rather than the whole archive at finish().
    const std::size_t extra_len = r.extra.size() + central_zip64(r.size, r.packed, r.offset).size();
    if (auto f = extra_fits(r.name, extra_len); !f) return f;
    entry_start_ = r.offset;

    if (buffer_.size() != 2 * io::PIECE) buffer_.resize(2 * io::PIECE);
    std::span<std::uint8_t> buf = std::span(buffer_).first(io::PIECE);
    // Copies from the local header up to the next offset as one run, so the header, the data and
    // any descriptor inside these bounds arrive unchanged.
    for (std::uint64_t at = raw.header_offset; at < raw.next_offset;) {
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), raw.next_offset - at));
        auto n = from.read_at(at, buf.first(want));
        // A read of 0 before the bounds are reached means the source is shorter than the member
        // claims; without the test the loop would never end.
        if (!n || *n == 0) {
            state_ = State::EntryFailed;
            return fail(n ? Error::io(0, "unexpected end of file") : sink_error(n.error()));
        }
        if (auto p = put(buf.first(*n)); !p) {
            state_ = State::EntryFailed;
            return p;
        }
        at += *n;
    }
    records_.push_back(std::move(r));
    return {};
}

// For a member whose bytes already lie in the sink at `position`: nothing is copied, the writer
// steps over them and records the member there.
Result<void> Writer::adopt_raw(const RawMember& raw, std::uint64_t position) {
    if (auto u = usable(); !u) return u;
    if (raw.next_offset < raw.header_offset)
        return fail(Error::invalid("member bounds are inconsistent"));
    // The length is that of the whole run: bounds 1000 and 1600 adopted at 200 end at 800, where
    // the next entry starts.
    const std::uint64_t end = position + (raw.next_offset - raw.header_offset);
    if (auto s = seek(end); !s) return s;
    // Raised by hand, since no `put` passes over these bytes.
    high_water_ = std::max(high_water_, end);
    records_.push_back(record_of(raw.member, position));
    return {};
}

Result<void> Writer::discard() {
    if (state_ != State::EntryFailed) return fail(misuse("no failed entry to discard"));
    if (auto s = seek(entry_start_); !s) return s;
    // Without data reaching past the signature's four bytes there is no whole signature to wipe.
    if (high_water_ >= entry_start_ + LocalHeader::Signature::end) {
        // A header that nothing overwrites would still be found by a scan for local headers.
        static constexpr std::uint8_t wipe[LocalHeader::Signature::end] = {};
        if (auto p = put(wipe); !p) return p;
        if (auto s = seek(entry_start_); !s) return s;
    }
    // Set last: if a seek or the wipe fails, the writer stays blocked and `discard()` can be
    // called again.
    state_ = State::Open;
    return {};
}

Result<std::uint64_t> Writer::finish() {
    if (auto u = usable(); !u) return fail(std::move(u.error()));
    const std::uint64_t here = sink_->position();

    std::uint64_t cd_size = 0;
    // The directory's size must be known before its first byte is placed, so it is added up in
    // advance. The sum has to match what the loop below writes, including each record's ZIP64
    // field.
    for (const Record& r : records_) {
        cd_size += CentralHeader::SIZE + r.name.size() + r.extra.size() + r.comment.size() +
                   central_zip64(r.size, r.packed, r.offset).size();
    }
    const std::uint64_t n = records_.size();
    const std::uint64_t end_size = EndRecord::SIZE + comment_.size();
    const std::uint64_t zip64_size = Zip64EndRecord::SIZE + Zip64Locator::SIZE;
    // The end record must end the sink's data: when bytes lie beyond (a discarded entry, a
    // rewrite shorter than the archive it replaced), the directory moves up against the end.
    auto place = [&](std::uint64_t tail) {
        std::uint64_t total = cd_size + tail;
        // With `here` 1000, 200 bytes to write and a mark of 1500, the directory starts at 1300
        // and ends at 1500. With a mark of 1100 it starts at 1000 and covers the old bytes by
        // itself.
        return high_water_ > here + total ? high_water_ - total : here;
    };
    std::uint64_t cd_start = place(end_size);
    // The saturated values are reserved as marks, so 65,535 entries already need the ZIP64
    // records.
    const bool zip64 = n >= MAX16 || cd_start >= MAX32 || cd_size >= MAX32;
    // Those records add 76 bytes to the tail, so the place is worked out again; otherwise the end
    // record could overshoot the mark, or the directory start too late.
    if (zip64) cd_start = place(end_size + zip64_size);
    if (cd_start != here) {
        if (auto s = seek(cd_start); !s) return fail(std::move(s.error()));
    }

    Bytes out;
    out.reserve(io::PIECE + 1024);
    // Empties the buffer after each write, so `out` holds at most about a piece plus one record.
    auto flush = [&]() -> Result<void> {
        auto p = put(out);
        out.clear();
        return p;
    };
    for (const Record& r : records_) {
        Bytes z64 = central_zip64(r.size, r.packed, r.offset);
        const std::size_t extra_len = r.extra.size() + z64.size();
        if (auto f = extra_fits(r.name, extra_len); !f) return fail(std::move(f.error()));
        using C = CentralHeader;
        std::uint8_t* c = append_record(out, C::SIZE);
        C::Signature::store(c, SIG_CENTRAL);
        C::VersionMadeBy::store(c, r.made_by);
        // A member that was fine with an older version needs 4.5 once its central record carries a
        // ZIP64 field; a higher number, as for AES, is kept.
        C::VersionNeeded::store(c, z64.empty() ? r.needed : std::max(r.needed, NEEDED_ZIP64));
        C::Flags::store(c, r.flags);
        C::MethodNumber::store(c, r.method);
        C::Time::store(c, r.time.time);
        C::Date::store(c, r.time.date);
        C::Crc32::store(c, r.crc);
        // The sizes and the offset saturate under the same test by which `central_zip64` adds a
        // value, so each mark has its value in the field.
        C::CompressedSize::store(c, low32(r.packed));
        C::UncompressedSize::store(c, low32(r.size));
        C::NameLength::store(c, static_cast<std::uint16_t>(r.name.size()));
        C::ExtraLength::store(c, static_cast<std::uint16_t>(extra_len));
        C::CommentLength::store(c, static_cast<std::uint16_t>(r.comment.size()));
        C::InternalAttributes::store(c, r.internal);
        C::ExternalAttributes::store(c, r.external);
        C::LocalHeaderOffset::store(c, low32(r.offset));
        put_text(out, r.name);
        out.insert(out.end(), z64.begin(), z64.end());
        put_text(out, r.extra);
        put_text(out, r.comment);
        if (out.size() >= io::PIECE) {
            if (auto p = flush(); !p) return fail(std::move(p.error()));
        }
    }
    if (zip64) {
        using Z = Zip64EndRecord;
        // The ZIP64 end record follows the directory directly; the locator below stores this
        // position so that a reader can find it.
        const std::uint64_t at = cd_start + cd_size;
        std::uint8_t* z = append_record(out, Z::SIZE);  // on disk 0, as the directory
        Z::Signature::store(z, SIG_ZIP64_END);
        // Counts what follows the field itself: 56 - 12 = 44.
        Z::RecordSize::store(z, Z::SIZE - Z::RecordSize::end);
        Z::VersionMadeBy::store(z, MADE_BY);
        Z::VersionNeeded::store(z, NEEDED_ZIP64);
        Z::EntriesHere::store(z, n);
        Z::Entries::store(z, n);
        Z::DirectorySize::store(z, cd_size);
        Z::DirectoryOffset::store(z, cd_start);
        std::uint8_t* l = append_record(out, Zip64Locator::SIZE);
        Zip64Locator::Signature::store(l, SIG_ZIP64_LOCATOR);
        Zip64Locator::RecordOffset::store(l, at);
        Zip64Locator::Disks::store(l, 1);
    }
    using E = EndRecord;
    // 70,000 entries are stored as 65,535 here, and the true count stands in the ZIP64 end record.
    const auto n16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(n, MAX16));
    std::uint8_t* e = append_record(out, E::SIZE);  // on disk 0
    E::Signature::store(e, SIG_END);
    E::EntriesHere::store(e, n16);
    E::Entries::store(e, n16);
    E::DirectorySize::store(e, low32(cd_size));
    E::DirectoryOffset::store(e, low32(cd_start));
    E::CommentLength::store(e, static_cast<std::uint16_t>(comment_.size()));
    put_text(out, comment_);
    if (auto p = flush(); !p) return fail(std::move(p.error()));
    // Taken before the sink is finished; it is the length of the archive when the sink began at 0.
    const std::uint64_t end = sink_->position();
    if (auto f = sink_->finish(); !f) return fail(sink_error(f.error()));
    // Reached only when the sink has finished too, after which every further operation is refused.
    state_ = State::Finished;
    return end;
}

}  // namespace zip
