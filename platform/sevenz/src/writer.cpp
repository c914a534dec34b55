/*
 * Writes a 7z archive front to back: packed data blocks, then the packed header, then a small
 * plain header describing that one, and last the signature header in the room kept at the front.
 * Plain bytes run from Counted, which takes their size and CRC, through the LZMA2 encoder and
 * Tally to the AES stage when a password is set, and reach the sink through put, which advances
 * end_. Blocks and entries stay in memory until the end and are tied by order alone: the n-th
 * member with data owns the n-th block. start comes first, then the add calls, then finish, which
 * needs every size and CRC to be known.
 */
#include "sevenz/writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/crypto.hpp"
#include "io/endian.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/header.hpp"

namespace sevenz {

namespace {

using namespace property;

constexpr std::array<std::uint8_t, 1> LZMA2_ID{0x21};
constexpr std::array<std::uint8_t, 4> AES_ID{0x06, 0xF1, 0x07, 0x01};
constexpr std::uint8_t CODER_PROPERTIES = 0x20;  // coder flag: properties follow the id
constexpr std::size_t KEY_SALT = 16, KEY_IV = 16;
// The size of the buffer through which pack moves a block's output to the sink.
constexpr std::size_t PIECE = 256 * 1024;

Error io_error(const io::Error& e) {
    return {ErrorKind::Io, e.text};
}

// Everything but an I/O failure becomes Damaged, a failed encoder set-up included; the codec's
// text is kept.
Error codec_error(const codecs::Error& e) {
    return {e.kind == codecs::ErrorKind::Io ? ErrorKind::Io : ErrorKind::Damaged, e.text};
}

// Header bytes under construction.
struct Out {
    std::vector<std::uint8_t> bytes;

    void byte(std::uint8_t b) { bytes.push_back(b); }
    void append(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    // The format's variable-length number: as many leading one bits in the first byte as bytes
    // follow (the low part, little-endian); the first byte's other bits hold the high part.
    void number(std::uint64_t v) {
        // The first byte carries 7 - extra value bits and each extra byte carries 8, so n extra
        // bytes reach values below 2^(7(n+1)). The value 300 needs one: it is at least 2^7 and
        // below 2^14.
        int extra = 0;
        while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
        // With eight extra bytes the first byte is all marker, and a shift by 64 would be
        // undefined, hence the special case. For 300, high is 1, the first byte is 0x80 | 1 =
        // 0x81, and 0x2C follows.
        const std::uint64_t high = extra == 8 ? 0 : v >> (8 * extra);
        byte(static_cast<std::uint8_t>((0xFF00u >> extra) | high));
        for (int i = 0; i < extra; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void le32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void le64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // A bit field, the first item in the highest bit.
    void bits(const std::vector<bool>& v) {
        std::uint8_t b = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i]) b |= static_cast<std::uint8_t>(0x80u >> (i % 8));
            if (i % 8 == 7) {
                byte(b);
                b = 0;
            }
        }
        // A last group of fewer than eight items still takes a byte, its low bits zero: {true,
        // false, true} gives 0xA0.
        if (v.size() % 8) byte(b);
    }
    // A property of the files: its id, its size, its bytes.
    void property(std::uint8_t id, const Out& body) {
        byte(id);
        // The size stands before the bytes, which is why callers build each body in an Out of its
        // own.
        number(body.bytes.size());
        append(body.bytes);
    }
};

// Every block's coders and sizes, as a streams-info record (pack info, folders, and the data
// CRCs in substreams or, for the header, in its folder), its end marker included.
void streams_info(Out& o, std::uint64_t pack_pos, const auto& blocks, bool crc_in_folders) {
    o.byte(PACK_INFO);
    // Counted from the end of the signature header, not from the start of the sink: 0 for the
    // members' blocks, the value of end_ before packing for the header's own block.
    o.number(pack_pos);
    // One packed stream for each block, and below one folder for each, in the same order.
    o.number(blocks.size());
    o.byte(SIZE);
    for (const auto& b : blocks) o.number(b.packed);
    o.byte(END);

    o.byte(UNPACK_INFO);
    o.byte(FOLDER);
    o.number(blocks.size());
    o.byte(0);  // not external
    for (const auto& b : blocks) {
        const bool aes = !b.aes.empty();
        // An encrypted block has two coders, listed in decoding order: AES first, then LZMA2.
        o.number(aes ? 2 : 1);
        if (aes) {
            // The low bits of the flag byte hold the length of the id, so AES gives 0x24 and LZMA2
            // gives 0x21.
            o.byte(static_cast<std::uint8_t>(AES_ID.size() | CODER_PROPERTIES));
            o.append(AES_ID);
            o.number(b.aes.size());
            o.append(b.aes);
        }
        o.byte(static_cast<std::uint8_t>(LZMA2_ID.size() | CODER_PROPERTIES));
        o.append(LZMA2_ID);
        // LZMA2 has one byte of properties, its dictionary size code.
        o.number(1);
        o.byte(b.dictionary);
        if (aes) {  // LZMA2's input (stream 1) reads AES's output (stream 0)
            o.number(1);
            o.number(0);
        }
    }
    o.byte(UNPACK_SIZE);
    for (const auto& b : blocks) {
        // One size for each coder's output, in the order of the coders: AES yields the compressed
        // bytes, LZMA2 the plain ones. Leaving out the first for an encrypted block would shift
        // every size after it.
        if (!b.aes.empty()) o.number(b.compressed);
        o.number(b.size);
    }
    if (crc_in_folders) {
        o.byte(CRC);
        o.byte(1);  // all defined
        for (const auto& b : blocks) o.le32(b.crc);
    }
    o.byte(END);

    if (!crc_in_folders) {
        // No count of substreams is written, so each folder holds the format's default of one, and
        // one CRC per block is enough.
        o.byte(SUBSTREAMS);
        o.byte(CRC);
        o.byte(1);
        for (const auto& b : blocks) o.le32(b.crc);
        o.byte(END);
    }
    o.byte(END);
}

// A time property over the members: all defined, or a bit field of those that are.
void times(Out& o, std::uint8_t id, const std::vector<std::optional<std::uint64_t>>& values) {
    const auto defined = static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](const auto& v) { return v.has_value(); }));
    // A property that no member has is left out altogether.
    if (defined == 0) return;
    Out body;
    if (defined == values.size()) {
        body.byte(1);
    } else {
        body.byte(0);
        std::vector<bool> present;
        for (const auto& v : values) present.push_back(v.has_value());
        body.bits(present);
    }
    body.byte(0);  // not external
    // Only defined values are stored, in member order; a reader finds their owners through the bit
    // field above.
    for (const auto& v : values)
        if (v) body.le64(*v);
    o.property(id, body);
}

// A byte source read from its start to its end as a stream, its bytes counted and summed.
class Counted final : public codecs::Stream {
  public:
    // Neither constructor copies: the source or the bytes must outlive the stream.
    explicit Counted(io::Source& source) : source_(&source) {}
    explicit Counted(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = 0;
        if (source_) {
            // count_ is also the read position, so the stream always starts at the source's first
            // byte.
            auto r = source_->read_at(count_, out);
            if (!r) return codecs::fail(codecs::Error::from_io(r.error()));
            n = *r;
        } else {
            n = std::min(out.size(), bytes_.size() - static_cast<std::size_t>(count_));
            std::memcpy(out.data(), bytes_.data() + count_, n);
        }
        // Only the bytes just delivered enter the sum, so after a full read count() and crc()
        // describe the whole plain input.
        crc_.update(out.first(n));
        count_ += n;
        return n;
    }
    std::uint64_t count() const { return count_; }
    std::uint32_t crc() const { return crc_.value(); }

  private:
    io::Source* source_ = nullptr;
    std::span<const std::uint8_t> bytes_{};
    std::uint64_t count_ = 0;
    codecs::Crc32 crc_;
};

// A stream passed through with its bytes counted.
class Tally final : public codecs::Stream {
  public:
    explicit Tally(codecs::StreamPtr inner) : inner_(std::move(inner)) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = inner_->read(out);
        // A failed read leaves the count as it was and passes the error on.
        if (n) count_ += *n;
        return n;
    }
    std::uint64_t count() const { return count_; }

  private:
    codecs::StreamPtr inner_;
    std::uint64_t count_ = 0;
};

}  // namespace

Result<Writer> Writer::start(io::Sink& sink, WriteOptions options) {
    const std::uint64_t base = sink.position();
    // finish seeks to the absolute position 0 to write the signature header, so an archive further
    // into the sink would overwrite what stands before it.
    if (base != 0) return fail({ErrorKind::Io, "the archive must start at the sink's position 0"});
    // Keeps room for the signature header, whose contents are known only in finish.
    if (auto r = sink.seek(SIGNATURE_HEADER_SIZE); !r) return fail(io_error(r.error()));
    Writer w(sink, std::move(options));
    if (!w.options_.password.empty()) {
        // One salt serves the whole archive, while pack draws a new initialization vector for each
        // block.
        w.salt_.resize(KEY_SALT);
        if (auto r = codecs::random_bytes(w.salt_); !r) return fail(codec_error(r.error()));
    }
    return w;
}

Result<void> Writer::put(std::span<const std::uint8_t> bytes) {
    if (auto r = sink_->write(bytes); !r) return fail(io_error(r.error()));
    // end_ counts the bytes after the signature header, and finish derives its offsets from it.
    // Archive data must therefore go through here; the signature header itself does not.
    end_ += bytes.size();
    return {};
}

// Compresses and, with a password, encrypts one stream into the sink. It fills in the packed and
// compressed sizes, the dictionary code and the AES properties; the caller adds the plain size and
// CRC once the stream has been drained. size_hint only bounds the dictionary, so a wrong hint does
// not falsify the recorded size.
Result<Writer::Block> Writer::pack(codecs::Stream& plain, std::uint64_t size_hint) {
    Block b;
    // A copy, so that a dictionary reduced for one small member does not carry over to the next.
    codecs::Lzma2Settings settings = options_.lzma2;
    // A dictionary larger than the input only costs memory. With 64 MiB set, a 10 MiB member asks
    // for 10 MiB, and a 100-byte member for the floor of 4096.
    b.dictionary = codecs::lzma2_property(
        std::min<std::uint64_t>(settings.dictionary, std::max<std::uint64_t>(size_hint, 4096)));
    // The byte cannot express every size, so the encoder is given the size read back from it. A
    // reader sizes its window by that byte, and the two must agree.
    settings.dictionary = static_cast<std::uint32_t>(*codecs::lzma2_dictionary(b.dictionary));
    auto lzma = codecs::lzma2_encoder(plain, settings, memory_);
    if (!lzma) return fail(codec_error(lzma.error()));
    auto tally = std::make_unique<Tally>(std::move(*lzma));
    // The chain takes ownership of the Tally, and this pointer stays valid as long as out lives.
    // Sitting between LZMA2 and AES, it sees the compressed size before encryption, which the
    // folder record needs.
    Tally* compressed = tally.get();
    codecs::StreamPtr out = std::move(tally);
    if (!options_.password.empty()) {
        std::array<std::uint8_t, KEY_IV> iv{};
        if (auto r = codecs::random_bytes(iv); !r) return fail(codec_error(r.error()));
        // The properties carry the key power, the salt and the vector, and are stored in the
        // header as they are, so the encryption and the record use the same bytes.
        b.aes = codecs::sevenz_aes_properties(options_.key_power, salt_, iv);
        auto aes = codecs::sevenz_aes_encrypt(std::move(out), b.aes, options_.password);
        if (!aes) return fail(codec_error(aes.error()));
        out = std::move(*aes);
    }
    std::vector<std::uint8_t> buf(PIECE);
    for (;;) {
        auto n = out->read(buf);
        if (!n) return fail(codec_error(n.error()));
        if (*n == 0) break;
        if (auto r = put(std::span(buf).first(*n)); !r) return fail(r.error());
        b.packed += *n;
    }
    // Read only after the loop, when the encoder has delivered everything.
    b.compressed = compressed->count();
    return b;
}

Result<void> Writer::add(const NewMember& member) {
    // No block is made, so finish marks the member as having no stream, and is_dir tells a folder
    // from an empty file.
    entries_.push_back({member, false});
    return {};
}

Result<Added> Writer::add(const NewMember& member, io::Source& data) {
    // An empty source is a member without a block: peek before the encoder is made.
    std::array<std::uint8_t, 1> first{};
    auto peeked = data.read_at(0, first);
    if (!peeked) return fail(io_error(peeked.error()));
    if (*peeked == 0) {
        entries_.push_back({member, false});
        return Added{};
    }
    Counted plain(data);
    auto block = pack(plain, data.size());
    if (!block) return fail(block.error());
    // Taken from what was really read, not from data.size(), which served only as the hint.
    block->size = plain.count();
    block->crc = plain.crc();
    // Block and entry are added together and only after success: has_data promises that a block
    // exists at the matching place in blocks_.
    blocks_.push_back(std::move(*block));
    entries_.push_back({member, true});
    return Added{plain.count(), plain.crc()};
}

Result<void> Writer::finish() {
    Out h;
    h.byte(HEADER);
    if (!blocks_.empty()) {
        h.byte(MAIN_STREAMS);
        streams_info(h, 0, blocks_, false);
    }
    if (!entries_.empty()) {
        h.byte(FILES);
        h.number(entries_.size());
        std::vector<bool> empty_stream, empty_file;
        for (const Entry& e : entries_) {
            // One bit for each member here, but in empty_file only one for each member without a
            // stream. A folder, a file with data and an empty file give 1,0,1 (0xA0) and then 0,1
            // (0x40).
            empty_stream.push_back(!e.has_data);
            if (!e.has_data) empty_file.push_back(!e.member.is_dir);
        }
        if (!empty_file.empty()) {
            Out body;
            body.bits(empty_stream);
            h.property(EMPTY_STREAM, body);
            // Without this property, members that have no stream are taken for folders, so it is
            // needed only when one of them is a file.
            if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
                Out files;
                files.bits(empty_file);
                h.property(EMPTY_FILE, files);
            }
        }
        Out names;
        names.byte(0);  // not external
        for (const Entry& e : entries_) {
            names.append(utf16le(e.member.name));
            // Two zero bytes end each UTF-16 name; names have no other separator.
            names.byte(0);
            names.byte(0);
        }
        h.property(NAMES, names);
        std::vector<std::optional<std::uint64_t>> c, a, m;
        std::vector<std::optional<std::uint64_t>> attributes;
        for (const Entry& e : entries_) {
            c.push_back(e.member.ctime);
            a.push_back(e.member.atime);
            m.push_back(e.member.mtime);
            attributes.push_back(e.member.attributes);
        }
        times(h, CTIME, c);
        times(h, ATIME, a);
        times(h, MTIME, m);
        // Laid out like a time property, but with 32-bit values, so times() cannot write it.
        if (std::any_of(attributes.begin(), attributes.end(),
                        [](const auto& v) { return v.has_value(); })) {
            Out body;
            const bool all = std::all_of(attributes.begin(), attributes.end(),
                                         [](const auto& v) { return v.has_value(); });
            body.byte(all ? 1 : 0);
            if (!all) {
                std::vector<bool> present;
                for (const auto& v : attributes) present.push_back(v.has_value());
                body.bits(present);
            }
            body.byte(0);
            for (const auto& v : attributes)
                if (v) body.le32(*v);
            h.property(ATTRIBUTES, body);
        }
        h.byte(END);
    }
    h.byte(END);

    // The header is packed like a file, then described by a small encoded header.
    Out next;
    if (!entries_.empty()) {
        // Taken before pack, which moves end_ past the header's block.
        const std::uint64_t at = end_;
        Counted plain(std::span<const std::uint8_t>(h.bytes));
        // The header takes the same way as the data, so with a password the names in it are
        // encrypted too.
        auto block = pack(plain, h.bytes.size());
        if (!block) return fail(block.error());
        block->size = h.bytes.size();
        block->crc = codecs::crc32(h.bytes);
        next.byte(ENCODED_HEADER);
        // The CRC goes into the folder here, since this record has no substreams part.
        streams_info(next, at, std::array<Block, 1>{std::move(*block)}, true);
    }

    // With no members, next is empty and nothing is written; the offset, size and CRC below are
    // then all 0.
    if (auto r = put(next.bytes); !r) return r;
    Out start;
    start.append(std::span(SIGNATURE));
    // The format version, 0.4.
    start.byte(0);
    start.byte(4);
    Out tail;
    // end_ already includes next, so its size is taken off again. With 1000 bytes of data, a
    // 200-byte packed header and a 40-byte next, end_ is 1240 and the offset 1200.
    tail.le64(next.bytes.empty() ? 0 : end_ - next.bytes.size());
    tail.le64(next.bytes.size());
    tail.le32(codecs::crc32(next.bytes));
    // This CRC covers the three fields after it but is stored before them, so they are built
    // first.
    start.le32(codecs::crc32(tail.bytes));
    start.append(tail.bytes);
    if (auto r = sink_->seek(0); !r) return fail(io_error(r.error()));
    if (auto r = sink_->write(start.bytes); !r) return fail(io_error(r.error()));
    // The sink is left at the archive's end, where a caller may go on.
    if (auto r = sink_->seek(SIGNATURE_HEADER_SIZE + end_); !r) return fail(io_error(r.error()));
    return {};
}

}  // namespace sevenz
