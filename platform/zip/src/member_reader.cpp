// The member reader: stored bytes -> decryption -> decompression -> size guard -> CRC-32.
#include <array>

#include "codecs/crypto.hpp"
#include "codecs/table.hpp"
#include "fields.hpp"
#include "zip/reader.hpp"

namespace zip {

using namespace detail;

namespace {

constexpr std::size_t RAW_PIECE = io::PIECE;

// A codec failure while a member is being set up.
Error open_error(const codecs::Error& e) {
    // The last two kinds leave the switch and end as an I/O error with code 0, their text kept.
    switch (e.kind) {
        case codecs::ErrorKind::Io:
            return Error::io(e.code, e.text);
        case codecs::ErrorKind::Password:
            return Error::invalid_password();
        case codecs::ErrorKind::MemoryLimit: {
            // The limit is not known here, so it is set to 0 and each caller fills in `limit` from
            // its own options when it sees a MemoryLimit error.
            Error z = Error::memory_limit(e.needed, 0);
            z.text = e.text;
            return z;
        }
        case codecs::ErrorKind::Unsupported:
            return Error::unsupported(e.text);
        case codecs::ErrorKind::Data:
        case codecs::ErrorKind::Checksum:
            return Error::invalid(e.text);
        case codecs::ErrorKind::Memory:
        case codecs::ErrorKind::Internal:
            break;
    }
    return Error::io(0, e.text);
}

// A codec failure while member data is being read: an I/O error of the read, apart from a
// decoder refusing for memory.
Error read_error(const codecs::Error& e) {
    if (e.kind == codecs::ErrorKind::MemoryLimit) return open_error(e);
    // The code is kept for real I/O errors and set to 0 for other kinds, where it would not be an
    // operating system's number.
    return Error::io(e.kind == codecs::ErrorKind::Io ? e.code : 0, e.text);
}

// The top of a decoding chain: checks the CRC-32 when the data ends, and first drains the AES
// layer, whose authentication code covers bytes a decompressor may leave unread.
class Verify final : public codecs::Stream {
  public:
    // `aes` is a borrowed pointer to a stream that `in` owns somewhere down its chain, so it lives
    // as long as `in_`. It is null for members without AES. An empty `crc` turns the CRC-32
    // comparison off.
    Verify(codecs::StreamPtr in, codecs::Stream* aes, std::optional<std::uint32_t> crc)
        : in_(std::move(in)), aes_(aes), expected_(crc) {}

    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // An empty buffer must be answered here: passed on, its 0 would look like the end of the
        // data and set off the checks too early.
        if (done_ || out.empty()) return 0;
        auto n = in_->read(out);
        if (!n) return n;
        // Bytes are handed out before the verdict on them is known. A caller has the data
        // confirmed only once a read with a non-empty buffer returns 0.
        if (*n > 0) {
            if (expected_) crc_.update(out.first(*n));
            return n;
        }
        // Reading on to the layer's own end lets its failure come out here; the bytes themselves
        // are thrown away.
        if (aes_) {
            std::array<std::uint8_t, 4096> rest{};
            for (;;) {
                auto m = aes_->read(rest);
                if (!m) return codecs::fail(std::move(m.error()));
                if (*m == 0) break;
            }
        }
        if (expected_ && crc_.value() != *expected_)
            return codecs::fail(
                codecs::Error::make(codecs::ErrorKind::Checksum, std::string(INVALID_CHECKSUM)));
        // Set after both checks have passed, so a failed check is never remembered as a good end.
        done_ = true;
        return 0;
    }

  private:
    codecs::StreamPtr in_;
    codecs::Stream* aes_;
    std::optional<std::uint32_t> expected_;
    codecs::Crc32 crc_;
    bool done_ = false;
};

Result<codecs::StreamPtr> decompressor(codecs::StreamPtr in, const Member& m,
                                       const ReadOptions& options) {
    std::uint16_t method = m.compression_method();
    const codecs::Method* codec = codecs::zip_method(method);
    // A method can be in the table and still have no decoder, so both are tested before the call.
    if (!codec || !codec->decoder)
        return fail(Error::unsupported("compression method " + std::to_string(method) +
                                       " is not supported"));
    // The expected size and the end-marker flag come from the member's headers; the memory limit
    // comes from the caller.
    auto s = codec->decoder(std::move(in), {.size = m.uncompressed_size,
                                            .end_marker = (m.flags & FLAG_LZMA_END_MARKER) != 0,
                                            .memory_limit = options.memory_limit});
    if (!s) {
        Error e = open_error(s.error());
        if (e.kind == ErrorKind::MemoryLimit) e.limit = options.memory_limit;
        return fail(std::move(e));
    }
    return std::move(*s);
}

// The ZipCrypto layer over the stored bytes that `range` makes afresh for each try.
template <class Range>
Result<codecs::StreamPtr> zipcrypto_layer(Range range, const Member& m, std::string_view pw) {
    bool dd = m.has_data_descriptor();
    // `range` is called once per attempt because decrypting consumes the stream: a second try has
    // to start again at the encryption header.
    auto s = codecs::zipcrypto_decrypt(range(), pw,
                                       codecs::zipcrypto_check_byte(m.crc32, m.dos_time, dd));
    // Writers disagree on the check byte of members with a data descriptor.
    if (!s && dd && s.error().kind == codecs::ErrorKind::Password)
        s = codecs::zipcrypto_decrypt(range(), pw, codecs::zipcrypto_check_byte(m.crc32, 0, false));
    if (!s) return fail(open_error(s.error()));
    return std::move(*s);
}

// Counts the bytes a decoder takes from upstream, and the length of its last read.
class Counted final : public codecs::Stream {
  public:
    explicit Counted(codecs::StreamPtr in) : in_(std::move(in)) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = in_->read(out);
        // A failed read leaves the total alone. `settle_descriptor` later takes the total as the
        // farthest point the decoder can have reached.
        if (n) total += *n;
        return n;
    }
    std::uint64_t total = 0;

  private:
    codecs::StreamPtr in_;
};

// How far behind the bytes read from upstream a decoder may have stopped: the pieces its layers
// read ahead.
constexpr std::uint64_t READ_AHEAD = 4 * io::PIECE;

}  // namespace

MemberReader::MemberReader(codecs::StreamPtr stream, const Member& member,
                           std::uint64_t memory_limit)
    : stream_(std::move(stream)), member_(member), memory_limit_(memory_limit) {}

MemberReader::~MemberReader() = default;

Result<std::size_t> MemberReader::read(std::span<std::uint8_t> out) {
    // The stream is the chain built by `open_data` or the bare range of `open_stored`. In the
    // first case the final read can still fail, since `Verify` checks the CRC-32 there.
    auto n = stream_->read(out);
    if (!n) {
        Error e = read_error(n.error());
        if (e.kind == ErrorKind::MemoryLimit) e.limit = memory_limit_;
        return fail(std::move(e));
    }
    return *n;
}

// Gives the bytes as they lie in the archive: no decryption, no decompression and no CRC-32 check,
// so its length is the compressed size.
MemberReader open_stored(io::Source& source, const Member& member, std::uint64_t data_offset) {
    return MemberReader(
        codecs::source_range(source, data_offset, member.compressed_size, RAW_PIECE), member);
}

Result<MemberReader> open_data(io::Source& source, const Member& m, std::uint64_t data_offset,
                               const ReadOptions& options) {
    if ((m.flags & FLAG_STRONG_ENCRYPTION) != 0)
        return fail(Error::unsupported("strong encryption is not supported"));
    // Tested before any range is made, so the layers below start from bounds that lie within the
    // source.
    if (!fits(data_offset, m.compressed_size, source.size()))
        return fail(Error::invalid("member data run past the end of the archive"));
    // A callable rather than one stream, because `zipcrypto_layer` may need to start over. It
    // captures by reference and must not outlive this call.
    auto range = [&] {
        return codecs::source_range(source, data_offset, m.compressed_size, RAW_PIECE);
    };
    codecs::StreamPtr plain;
    codecs::Stream* aes = nullptr;
    bool check_crc = true;
    if (m.encrypted()) {
        if (!options.password) return fail(Error::password_required());
        std::string_view pw = *options.password;
        if (m.method_number == METHOD_AES) {
            if (!m.aes) return fail(Error::invalid("an AES member without its AES extra field"));
            if (m.aes->vendor_version != 1 && m.aes->vendor_version != 2)
                return fail(Error::unsupported("AES vendor version " +
                                               std::to_string(m.aes->vendor_version)));
            // The range test comes before the cast below, so the enum never holds a strength
            // outside 1 to 3.
            if (m.aes->strength < 1 || m.aes->strength > 3)
                return fail(
                    Error::unsupported("AES key strength " + std::to_string(m.aes->strength)));
            if (m.aes->method == METHOD_AES)
                return fail(Error::invalid("an AES member whose real method is AES"));
            auto strength = static_cast<codecs::AesStrength>(m.aes->strength);
            // The compressed size of an AES member counts the layer's own bytes as well as the
            // data, so anything smaller than that overhead cannot be a whole member.
            if (m.compressed_size < codecs::aes_overhead(strength))
                return fail(Error::invalid("the encrypted data are shorter than their header"));
            auto s = codecs::aes_decrypt(range(), pw, strength);
            if (!s) return fail(open_error(s.error()));
            plain = std::move(*s);
            // Noted before `plain` is moved into the decompressor. Moving the owning pointer
            // leaves the stream object where it is, so `Verify` can still reach it from the top of
            // the chain.
            aes = plain.get();
            // AE-2 stores no CRC: the authentication code alone vouches for the data.
            check_crc = m.aes->vendor_version == 1;
        } else {
            if (m.compressed_size < codecs::ZIPCRYPTO_HEADER_SIZE)
                return fail(Error::invalid("the encrypted data are shorter than their header"));
            auto s = zipcrypto_layer(range, m, pw);
            if (!s) return fail(std::move(s.error()));
            plain = std::move(*s);
        }
    } else {
        plain = range();
    }
    auto data = decompressor(std::move(plain), m, options);
    if (!data) return fail(data.error());
    // The size guard sits above the decompressor, so it measures plain bytes against the
    // uncompressed size, and `Verify` above it sees just what the guard lets through.
    auto sized = codecs::exact_size(std::move(*data), m.uncompressed_size);
    std::optional<std::uint32_t> crc;
    if (check_crc) crc = m.crc32;
    return MemberReader(std::make_unique<Verify>(std::move(sized), aes, crc), m,
                        options.memory_limit);
}

namespace {

// settle_descriptor for stored data: the first descriptor signature whose sizes agree with
// its distance from the data (a plain member's two sizes are equal; ZipCrypto adds its header to
// the stored size) ends them; they are then read and checked against its CRC-32.
Result<RawMember> settle_stored(io::Source& source, const LocalEntry& entry,
                                const ReadOptions& options) {
    Member m = entry.member;
    // For an encrypted member the encryption header belongs to the compressed size but not to the
    // uncompressed one.
    const std::uint64_t overhead = m.encrypted() ? codecs::ZIPCRYPTO_HEADER_SIZE : 0;
    SignatureScan scan(source, 1 << 16, SIG_DESCRIPTOR);
    std::array<std::uint8_t, DESCRIPTOR_SIGNATURE_SIZE + Descriptor<std::uint64_t>::SIZE> d{};
    // Starting past the encryption header keeps the subtraction for the uncompressed size from
    // going below zero.
    for (std::uint64_t from = entry.data_offset + overhead;;) {
        auto at = scan.next(from);
        if (!at) return fail(std::move(at.error()));
        if (!*at) return fail(Error::invalid("no data descriptor agrees with the stored data"));
        // Moved on before any `continue`, so a rejected signature is not found again; one byte
        // further is enough to catch the next one.
        from = **at + 1;
        auto got = source.read_full_at(**at, d);
        if (!got) return fail(Error::io(got.error().code, got.error().text));
        const std::span<const std::uint8_t> bytes = std::span(d).first(*got);
        // The signature's position proposes the sizes. With plain data at 100 and a signature at
        // 150, both must be 50; a descriptor that says otherwise is a chance match inside the
        // data.
        m.compressed_size = **at - entry.data_offset;
        m.uncompressed_size = m.compressed_size - overhead;
        // The CRC-32 is taken from the descriptor, to be checked against the data below.
        if (bytes.size() < DESCRIPTOR_SIGNATURE_SIZE + 4) continue;
        m.crc32 = le32(bytes.data() + DESCRIPTOR_SIGNATURE_SIZE);
        // The CRC-32 was copied from these same bytes and agrees by construction, so here it is
        // the sizes that decide. The result is the descriptor's length, or 0 for no match.
        const std::size_t len = match_descriptor(bytes, m);
        if (len == 0) continue;
        auto reader = open_data(source, m, entry.data_offset, options);
        if (!reader) return fail(std::move(reader.error()));
        std::vector<std::uint8_t> buf(RAW_PIECE);
        // Reads the member through and drops the data, for the sake of the checks at its end. A
        // failure ends the search; later signatures are not tried.
        for (;;) {
            auto n = reader->read(buf);
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) break;
        }
        const std::uint64_t end = entry.data_offset + m.compressed_size;
        return RawMember{m, entry.header_offset, entry.data_offset, end, end + len};
    }
}

}  // namespace

// Deflate, Deflate64 and bzip2 streams mark their own end, so a decoder can stop without being
// told a size. LZMA does so only when the flag promises an end marker.
bool self_terminating(const Member& m) {
    switch (m.compression_method()) {
        case 8:
        case 9:
        case 12:
            return true;
        case 14:
            return (m.flags & FLAG_LZMA_END_MARKER) != 0;
        default:
            return false;
    }
}

Result<RawMember> settle_descriptor(io::Source& source, const LocalEntry& entry,
                                    const ReadOptions& options) {
    Member m = entry.member;
    if (m.method_number == METHOD_AES)
        return fail(Error::unsupported("the sizes of AES data cannot be found from the data"));
    if ((m.flags & FLAG_STRONG_ENCRYPTION) != 0)
        return fail(Error::unsupported("strong encryption is not supported"));
    // Also keeps the subtraction for `available` below from wrapping around.
    if (entry.data_offset > source.size())
        return fail(Error::invalid("member data run past the end of the archive"));
    if (m.method_number == 0) return settle_stored(source, entry, options);
    if (!self_terminating(m))
        return fail(Error::unsupported("data of method " + std::to_string(m.method_number) +
                                       " do not show where they end"));
    // The true length is still unknown, so the decoder may read up to the end of the source and is
    // trusted to stop by itself.
    const std::uint64_t available = source.size() - entry.data_offset;
    Counted* counted = nullptr;
    auto range = [&] {
        auto c = std::make_unique<Counted>(
            codecs::source_range(source, entry.data_offset, available, RAW_PIECE));
        // Follows the latest stream made. When `zipcrypto_layer` starts over, the pointer moves to
        // the second stream, the one that ends up in the live chain.
        counted = c.get();
        return codecs::StreamPtr(std::move(c));
    };
    codecs::StreamPtr plain;
    if (m.encrypted()) {
        if (!options.password) return fail(Error::password_required());
        auto s = zipcrypto_layer(range, m, *options.password);
        if (!s) return fail(std::move(s.error()));
        plain = std::move(*s);
    } else {
        plain = range();
    }
    const codecs::Method* codec = codecs::zip_method(m.compression_method());
    auto data =
        codec->decoder(std::move(plain), {.end_marker = (m.flags & FLAG_LZMA_END_MARKER) != 0,
                                          .memory_limit = options.memory_limit});
    if (!data) {
        Error e = open_error(data.error());
        if (e.kind == ErrorKind::MemoryLimit) e.limit = options.memory_limit;
        return fail(std::move(e));
    }
    codecs::Crc32 crc;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> buf(RAW_PIECE);
    // Decodes the whole member just to learn its CRC-32 and size; the plain bytes are dropped.
    for (;;) {
        auto n = (*data)->read(buf);
        if (!n) {
            Error e = read_error(n.error());
            if (e.kind == ErrorKind::MemoryLimit) e.limit = options.memory_limit;
            return fail(std::move(e));
        }
        if (*n == 0) break;
        crc.update(std::span(buf).first(*n));
        size += *n;
    }
    // The coded data ended somewhere in the last pieces read: the descriptor is the one there
    // whose compressed size is its own distance from the data.
    const std::uint64_t read = counted->total;
    // The data cannot end beyond what was read, and should not end more than READ_AHEAD before it.
    // After ten pieces read, the search starts at the sixth; after three, at the start of the
    // data.
    const std::uint64_t low = read > READ_AHEAD ? read - READ_AHEAD : 0;
    constexpr std::size_t LONGEST = DESCRIPTOR_SIGNATURE_SIZE + Descriptor<std::uint64_t>::SIZE;
    // The extra 24 bytes (signature 4, 64-bit descriptor 20) let a descriptor that starts right at
    // the last byte read still fit in the window.
    std::vector<std::uint8_t> window(static_cast<std::size_t>(read - low) + LONGEST);
    auto got = source.read_full_at(entry.data_offset + low, window);
    if (!got) return fail(Error::io(got.error().code, got.error().text));
    std::span<const std::uint8_t> bytes = std::span(window).first(*got);
    // Both are set before the search, because `match_descriptor` compares the candidate bytes with
    // the member as it stands.
    m.crc32 = crc.value();
    m.uncompressed_size = size;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Each position proposes its own distance as the compressed size: with `low` 1000 and `at`
        // 24 the descriptor must say 1024. The count starts at the data offset, so a ZipCrypto
        // header is included, as the format has it.
        m.compressed_size = low + at;
        if (std::size_t len = match_descriptor(bytes.subspan(at), m)) {
            const std::uint64_t end = entry.data_offset + m.compressed_size;
            return RawMember{m, entry.header_offset, entry.data_offset, end, end + len};
        }
    }
    return fail(Error::invalid("no data descriptor agrees with the decoded data"));
}

}  // namespace zip
