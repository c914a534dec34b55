/*
 * Reads a 7z archive from a random-access source and hands out its members' decoded data.
 * Archive::open() checks the signature header, lets Parser turn the header bytes into a Streams
 * value (decoding the header first while it is itself encoded), then assigns substreams to
 * members. Data are pulled later: Graph connects one block's coders from its main output back to
 * its pack streams, and MemberData cuts that sequential stream into members, checking CRCs.
 * Members of a block share one decoder, so visit() must go through them in archive order. Later
 * steps index by the counts and positions checked during parsing.
 */
#include "sevenz/archive.hpp"

#include <algorithm>
#include <bit>

#include "codecs/methods.hpp"
#include "codecs/table.hpp"
#include "io/endian.hpp"
#include "io/text.hpp"
#include "sevenz/header.hpp"

namespace sevenz {

namespace {

using namespace property;

// The bit of a member's attributes that marks a directory; read_files() lets it override what the
// empty-file bits say.
constexpr std::uint32_t DIRECTORY_ATTRIBUTE = 0x10;

// Two upper-case digits per byte, high half first, so the id bytes 03 01 01 give "030101".
std::string hex(std::span<const std::uint8_t> id) {
    std::string out;
    for (std::uint8_t b : id) {
        out += "0123456789ABCDEF"[b >> 4];
        out += "0123456789ABCDEF"[b & 15];
    }
    return out;
}

Error invalid(std::string text) {
    return {ErrorKind::InvalidArchive, std::move(text)};
}

Error unsupported(std::string text) {
    return {ErrorKind::UnsupportedArchive, std::move(text)};
}

// What one StreamsInfo block says: pack streams, folders and the substreams in them.
struct Streams {
    // Counted from the end of the signature header, so users add SIGNATURE_HEADER_SIZE to get a
    // position in the archive.
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> substream_counts;  // per folder
    std::vector<std::uint64_t> sizes;             // per substream
    // Runs parallel to `sizes`: the same index names the same substream. An empty entry means the
    // header gives no CRC, and then MemberData checks none.
    std::vector<std::optional<std::uint32_t>> crcs;
};

// The header grammar over the bytes of one header; every count is bounded by the bytes left
// before anything is allocated for it.
struct Parser {
    // The one cursor all methods advance. A method that fails leaves it wherever it stopped, so a
    // parse cannot be resumed after an error.
    Bytes in;

    // Turns the cursor's empty answer at the end of the bytes into an InvalidArchive error, as
    // number() does below, so the grammar methods only pass errors on.
    Result<std::uint8_t> byte() {
        auto b = in.byte();
        if (!b) return fail(invalid("the header ends early"));
        return *b;
    }
    Result<std::uint64_t> number() {
        auto n = in.number();
        if (!n) return fail(invalid("the header ends early"));
        return *n;
    }
    // A count of items that each take at least 1/`per_byte` byte of what remains.
    Result<std::size_t> count(std::uint64_t per_byte = 1) {
        auto n = number();
        if (!n) return fail(n.error());
        // Divides instead of multiplying the bytes left, so a huge count cannot overflow the test.
        // With the default of one item per byte and 10 bytes left, a count of 10 passes and 11 is
        // refused.
        if (*n / per_byte > in.remaining())
            return fail(invalid("a header count exceeds the header"));
        return static_cast<std::size_t>(*n);
    }
    // Consumes one property id that the grammar demands at this place; `what` only completes the
    // error text.
    Result<void> expect(std::uint8_t id, const char* what) {
        auto b = byte();
        if (!b) return fail(b.error());
        if (*b != id) return fail(invalid(std::string("the header lacks its ") + what));
        return {};
    }
    // Returns a view into the header buffer, not a copy, so it is valid only while that buffer
    // lives unchanged; callers that keep the bytes copy them. The length is compared in 64 bits
    // before it is narrowed to size_t.
    Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > in.remaining()) return fail(invalid("a header field runs past the header"));
        auto s = in.data.subspan(in.pos, static_cast<std::size_t>(n));
        in.pos += static_cast<std::size_t>(n);
        return s;
    }

    // Reads n flags, the first in the top bit of the first byte, padded to whole bytes. For n = 10
    // the bytes A0 40 set flags 0, 2 and 9. The bytes are taken before the vector is made, so n
    // flags are allocated only when the header really holds them.
    Result<std::vector<bool>> bits(std::size_t n) {
        const std::size_t bytes = n / 8 + (n % 8 != 0);
        auto raw = take(bytes);
        if (!raw) return fail(raw.error());
        std::vector<bool> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = ((*raw)[i / 8] >> (7 - i % 8)) & 1;
        return v;
    }
    // An all-defined byte, or a bit field.
    Result<std::vector<bool>> defined(std::size_t n) {
        auto all = byte();
        if (!all) return fail(all.error());
        if (*all) return std::vector<bool>(n, true);
        return bits(n);
    }
    // First the flags of which items have a digest, then 4 bytes for each flagged item only. With
    // n = 3 and flags 1, 0, 1, eight bytes follow and the middle entry stays empty.
    Result<std::vector<std::optional<std::uint32_t>>> digests(std::size_t n) {
        auto d = defined(n);
        if (!d) return fail(d.error());
        std::vector<std::optional<std::uint32_t>> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!(*d)[i]) continue;
            auto v = take(4);
            if (!v) return fail(v.error());
            out[i] = io::le32(v->data());
        }
        return out;
    }

    Result<void> pack_info(Streams& s) {
        auto pos = number();
        if (!pos) return fail(pos.error());
        s.pack_pos = *pos;
        auto n = count();
        if (!n) return fail(n.error());
        for (;;) {
            auto id = byte();
            if (!id) return fail(id.error());
            if (*id == END) break;
            if (*id == SIZE) {
                s.pack_sizes.reserve(*n);
                for (std::size_t i = 0; i < *n; ++i) {
                    auto v = number();
                    if (!v) return fail(v.error());
                    s.pack_sizes.push_back(*v);
                }
            } else if (*id == CRC) {
                // These digests are read only to move the cursor past them; the result is dropped.
                if (auto d = digests(*n); !d) return fail(d.error());
            } else {
                return fail(invalid("unknown property in the pack information"));
            }
        }
        // Catches a missing size list as well as a repeated one, which would leave twice the
        // declared number. With no pack streams the list may be absent.
        if (s.pack_sizes.size() != *n) return fail(invalid("pack sizes are missing"));
        return {};
    }

    // Reads the coders, then the bind pairs, then the packed inputs. Inputs and outputs are
    // numbered across all coders in order, so a pair (a, b) says that input a reads output b
    // whichever coders own them. Unpack sizes come later in the header; only the room for them is
    // made here.
    Result<Folder> folder() {
        Folder f;
        auto coders = count();
        if (!coders) return fail(coders.error());
        if (*coders == 0 || *coders > 64)
            return fail(unsupported("a block of " + std::to_string(*coders) + " coders"));
        std::uint64_t ins = 0, outs = 0;
        for (std::size_t c = 0; c < *coders; ++c) {
            // The low four bits hold the id's length, 0x10 says that stream counts follow, and
            // 0x20 that properties follow. Without 0x10 the coder keeps its default of one input
            // and one output.
            auto flag = byte();
            if (!flag) return fail(flag.error());
            if (*flag & 0x80) return fail(unsupported("alternative coder methods"));
            auto id = take(*flag & 0x0F);
            if (!id) return fail(id.error());
            Coder coder;
            coder.id.assign(id->begin(), id->end());
            if (*flag & 0x10) {
                auto a = number();
                if (!a) return fail(a.error());
                auto b = number();
                if (!b) return fail(b.error());
                // With at most 64 coders of at most 64 streams each way, the sums below stay
                // within 4096, so neither they nor the loops over them can run away.
                if (*a > 64 || *b > 64) return fail(unsupported("a coder of too many streams"));
                coder.ins = *a;
                coder.outs = *b;
            }
            if (*flag & 0x20) {
                auto size = number();
                if (!size) return fail(size.error());
                auto props = take(*size);
                if (!props) return fail(props.error());
                coder.properties.assign(props->begin(), props->end());
            }
            ins += coder.ins;
            outs += coder.outs;
            f.coders.push_back(std::move(coder));
        }
        if (outs == 0) return fail(invalid("a block without output"));
        // A block has one bind pair fewer than outputs, since the one left over is its data.
        // Writing i + 1 < outs keeps the comparison free of an unsigned subtraction.
        for (std::uint64_t i = 0; i + 1 < outs; ++i) {
            auto a = number();
            if (!a) return fail(a.error());
            auto b = number();
            if (!b) return fail(b.error());
            if (*a >= ins || *b >= outs) return fail(invalid("a bind pair outside its block"));
            f.binds.emplace_back(*a, *b);
        }
        // Must come before the subtraction below, which would otherwise wrap to a huge unsigned
        // count.
        if (ins < outs - 1) return fail(invalid("a block binds more streams than it has"));
        // Each bind pair feeds one input; the rest read pack streams. Two simple coders have 2
        // inputs and 1 pair, leaving 1 packed input. A four-input coder fed by three simple ones
        // has 7 inputs and 3 pairs, leaving 4.
        const std::uint64_t packed = ins - (outs - 1);
        // A single packed input is not stored in the header, because it can only be the input no
        // pair names, so it is searched for. Several are listed explicitly, as their order decides
        // which pack stream each one reads.
        if (packed == 1) {
            for (std::uint64_t i = 0; i < ins; ++i)
                if (std::ranges::none_of(f.binds, [&](auto& b) { return b.first == i; })) {
                    f.packed.push_back(i);
                    break;
                }
            if (f.packed.empty()) return fail(invalid("a block without packed stream"));
        } else {
            for (std::uint64_t i = 0; i < packed; ++i) {
                auto v = number();
                if (!v) return fail(v.error());
                if (*v >= ins) return fail(invalid("a packed stream outside its block"));
                f.packed.push_back(*v);
            }
        }
        // One entry per output, filled by unpack_info(). Graph::output() relies on this length to
        // tell a valid output index from a bad one.
        f.unpack_sizes.resize(outs);
        return f;
    }

    // Reads every block's structure first and the sizes afterwards, because the header stores the
    // sizes in one run whose length follows from the blocks' output counts.
    Result<void> unpack_info(Streams& s) {
        if (auto e = expect(FOLDER, "block list"); !e) return e;
        auto n = count(2);  // a block takes two bytes at least
        if (!n) return fail(n.error());
        auto external = byte();
        if (!external) return fail(external.error());
        if (*external) return fail(unsupported("blocks stored outside the header"));
        s.folders.reserve(*n);
        for (std::size_t i = 0; i < *n; ++i) {
            auto f = folder();
            if (!f) return fail(f.error());
            s.folders.push_back(std::move(*f));
        }
        if (auto e = expect(UNPACK_SIZE, "unpacked sizes"); !e) return e;
        for (Folder& f : s.folders)
            for (std::uint64_t& size : f.unpack_sizes) {
                auto v = number();
                if (!v) return fail(v.error());
                size = *v;
            }
        for (;;) {
            auto id = byte();
            if (!id) return fail(id.error());
            if (*id == END) break;
            if (*id != CRC) return fail(invalid("unknown property in the block list"));
            auto d = digests(s.folders.size());
            if (!d) return fail(d.error());
            // A block without a digest gets an empty crc. That matters in substreams(), where only
            // blocks lacking a usable CRC have digests of their own.
            for (std::size_t i = 0; i < s.folders.size(); ++i) s.folders[i].crc = (*d)[i];
        }
        // From here on each folder has exactly one main output, which is why folder_stream() and
        // decode_header() may dereference main_output() without testing it.
        for (const Folder& f : s.folders)
            if (!f.main_output()) return fail(invalid("a block without one data stream"));
        return {};
    }

    // Splits each block's data into substreams: counts, then sizes, then CRCs, each part optional.
    // `id` holds the property read but not yet handled, so a part that is absent leaves it for the
    // next one to examine.
    Result<void> substreams(Streams& s) {
        // Without a count list each block holds one substream, its whole data.
        s.substream_counts.assign(s.folders.size(), 1);
        auto id = byte();
        if (!id) return fail(id.error());
        std::uint64_t total = s.folders.size();
        if (*id == UNPACK_STREAMS) {
            total = 0;
            for (std::uint64_t& c : s.substream_counts) {
                auto v = number();
                if (!v) return fail(v.error());
                // Each substream beyond a block's first takes a size of a byte at least.
                if (*v > in.remaining() + 1 || __builtin_add_overflow(total, *v, &total))
                    return fail(invalid("a substream count exceeds the header"));
                c = *v;
            }
            // The counts passed one by one could still add up to far more than the header can
            // describe, so the total is bounded too. A block stores no size for its last
            // substream, hence the allowance of one extra per block.
            if (total > in.remaining() + s.folders.size())
                return fail(invalid("a substream count exceeds the header"));
            if (!(id = byte())) return fail(id.error());
        }
        s.sizes.reserve(total);
        const bool sized = *id == SIZE;
        for (std::size_t f = 0; f < s.folders.size(); ++f) {
            const std::uint64_t n = s.substream_counts[f];
            if (n == 0) continue;
            const std::uint64_t all = s.folders[f].unpack_size();
            std::uint64_t sum = 0;
            // Only the first n - 1 sizes are stored. A block of 100 bytes with three substreams
            // stores, say, 30 and 50, and the last gets the remaining 20.
            for (std::uint64_t i = 0; i + 1 < n; ++i) {
                if (!sized) return fail(invalid("substream sizes are missing"));
                auto v = number();
                if (!v) return fail(v.error());
                // Keeps sum <= all at each step, so the subtraction that yields the last size
                // cannot wrap.
                if (__builtin_add_overflow(sum, *v, &sum) || sum > all)
                    return fail(invalid("substreams exceed their block"));
                s.sizes.push_back(*v);
            }
            s.sizes.push_back(all - sum);
        }
        // If the id was SIZE, the list has now been consumed and the next id is needed. Otherwise
        // `id` already holds the property that follows.
        if (sized && !(id = byte())) return fail(id.error());
        // A block of one substream whose CRC the block list gives needs none here.
        s.crcs.assign(s.sizes.size(), std::nullopt);
        std::size_t unknown = 0;
        // Counts the substreams whose CRC must be listed here, which is the length of the digest
        // list. A block with one substream and a CRC of its own is left out; a block with several
        // counts in full, as its own CRC covers them only together.
        for (std::size_t f = 0; f < s.folders.size(); ++f)
            if (!(s.substream_counts[f] == 1 && s.folders[f].crc)) unknown += s.substream_counts[f];
        for (;;) {
            if (*id == END) break;
            if (*id == CRC) {
                auto d = digests(unknown);
                if (!d) return fail(d.error());
                // `at` walks all substreams and `k` only the listed digests. With block A of one
                // substream and a known CRC and block B of two, the list holds two digests and the
                // result is A's CRC, digest 0, digest 1.
                std::size_t k = 0, at = 0;
                for (std::size_t f = 0; f < s.folders.size(); ++f) {
                    const std::uint64_t n = s.substream_counts[f];
                    if (n == 1 && s.folders[f].crc) {
                        s.crcs[at++] = s.folders[f].crc;
                        continue;
                    }
                    for (std::uint64_t i = 0; i < n; ++i) s.crcs[at++] = (*d)[k++];
                }
            } else {
                // Any other property is stored with its length and can be skipped without being
                // understood.
                auto size = number();
                if (!size || !take(*size))
                    return fail(invalid("a substream property runs past the header"));
            }
            if (!(id = byte())) return fail(id.error());
        }
        return {};
    }

    // Reads sections up to END and is used both for the main streams and for an encoded header,
    // whose body has the same form. substreams() works from the folders that unpack_info() has
    // already stored in `s`.
    Result<Streams> streams() {
        Streams s;
        bool has_substreams = false;
        for (;;) {
            auto id = byte();
            if (!id) return fail(id.error());
            if (*id == END) break;
            Result<void> r;
            if (*id == PACK_INFO) {
                r = pack_info(s);
            } else if (*id == UNPACK_INFO) {
                r = unpack_info(s);
            } else if (*id == SUBSTREAMS) {
                r = substreams(s);
                has_substreams = true;
            } else {
                return fail(invalid("unknown property in the stream information"));
            }
            if (!r) return fail(r.error());
        }
        // Without a substream section each block is one substream with the block's own size and
        // CRC. The three lists are filled here so that open() need not treat this case apart.
        if (!has_substreams) {
            s.substream_counts.assign(s.folders.size(), 1);
            for (const Folder& f : s.folders) {
                s.sizes.push_back(f.unpack_size());
                s.crcs.push_back(f.crc);
            }
        }
        return s;
    }
};

// Takes the bytes of one name without its terminator. The reserve is one byte per UTF-16 unit,
// exact for ASCII names and merely a starting size for others.
std::string utf8_of_utf16(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size() / 2);
    io::append_utf16le(out, b);
    return out;
}

// The files block: names, empty streams and files, times and attributes, over `count` members.
Result<void> read_files(Parser& p, std::vector<Member>& members) {
    const std::size_t n = members.size();
    // empty_stream has one flag per member, while empty_file and anti have one per member without
    // a stream. If the header has no EMPTY_STREAM property, all members count as having data.
    std::vector<bool> empty_stream(n), empty_file, anti;
    std::size_t empties = 0;
    for (;;) {
        auto type = p.number();
        if (!type) return fail(type.error());
        if (*type == END) break;
        auto size = p.number();
        if (!size) return fail(size.error());
        // Taking the whole body first moves `p` to the next property whatever the cases below read
        // from it, so unknown or partly read properties do no harm to the position.
        auto body = p.take(*size);
        if (!body) return fail(body.error());
        // A cursor of its own confines each property to its declared length; a short body fails
        // instead of reading into the next property.
        Parser q{Bytes{*body}};
        switch (*type) {
            case EMPTY_STREAM: {
                auto v = q.bits(n);
                if (!v) return fail(v.error());
                empty_stream = std::move(*v);
                // Fixes the length of the two lists that describe empty members, and resets them
                // to false. The EMPTY_FILE and ANTI cases read exactly this many flags, so the
                // walk at the end can index both with one counter.
                empties = static_cast<std::size_t>(std::ranges::count(empty_stream, true));
                empty_file.assign(empties, false);
                anti.assign(empties, false);
                break;
            }
            case EMPTY_FILE:
            case ANTI: {
                auto v = q.bits(empties);
                if (!v) return fail(v.error());
                (*type == EMPTY_FILE ? empty_file : anti) = std::move(*v);
                break;
            }
            case NAMES: {
                auto external = q.byte();
                if (!external) return fail(external.error());
                if (*external) return fail(unsupported("names stored outside the header"));
                std::size_t at = q.in.pos;
                for (Member& m : members) {
                    std::size_t end = at;
                    // Names are UTF-16LE, each ended by a zero unit, and the search steps by whole
                    // units so that a zero half of a character is not taken for the end. For "a",
                    // stored as 61 00 00 00 from position 1, the end is 3 and the next name starts
                    // at 5.
                    while (end + 1 < body->size() && ((*body)[end] | (*body)[end + 1]) != 0)
                        end += 2;
                    if (end + 1 >= body->size()) return fail(invalid("the names end early"));
                    m.name = utf8_of_utf16(body->subspan(at, end - at));
                    at = end + 2;
                }
                break;
            }
            case MTIME:
            case ATTRIBUTES: {
                auto d = q.defined(n);
                if (!d) return fail(d.error());
                auto external = q.byte();
                if (!external) return fail(external.error());
                if (*external) return fail(unsupported("times stored outside the header"));
                for (std::size_t i = 0; i < n; ++i) {
                    if (!(*d)[i]) continue;
                    auto v = q.take(*type == MTIME ? 8 : 4);
                    if (!v) return fail(v.error());
                    if (*type == MTIME)
                        members[i].mtime = io::le64(v->data());
                    else
                        members[i].attributes = io::le32(v->data());
                }
                break;
            }
            default:  // creation and access times, padding, start positions: not needed
                break;
        }
    }
    // `e` counts the members without a stream seen so far. With empty_stream 0, 1, 1 and
    // empty_file 0, 1, member 0 has data, member 1 is a directory and member 2 an empty file. This
    // runs after the loop because all the lists must be complete.
    std::size_t e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Member& m = members[i];
        m.has_stream = !empty_stream[i];
        if (!m.has_stream) {
            m.is_dir = !empty_file[e];
            m.anti = anti[e];
            ++e;
        }
        // Comes after the flags, so a set directory bit wins even where they call the member an
        // empty file.
        if (m.attributes && (*m.attributes & DIRECTORY_ATTRIBUTE)) m.is_dir = true;
    }
    return {};
}

// Data and checksum errors fall into the default and become Damaged. decode_header() may then turn
// that into WrongPassword, since only it knows whether the block was encrypted.
Error from_codec(const codecs::Error& e) {
    switch (e.kind) {
        case codecs::ErrorKind::Io:
            return {ErrorKind::Io, e.text};
        case codecs::ErrorKind::MemoryLimit:
            return {ErrorKind::MemoryLimit, e.text, e.needed, 0};
        case codecs::ErrorKind::Unsupported:
            return unsupported(e.text);
        default:
            return {ErrorKind::Damaged, e.text};
    }
}

// A member's data within its block's stream, checked against its CRC at its end.
class MemberData final : public codecs::Stream {
  public:
    // `block` is borrowed and must outlive this object. It must also stand at the member's first
    // byte, which holds when the members before it have been read to their ends.
    MemberData(codecs::Stream* block, std::uint64_t size, std::optional<std::uint32_t> crc,
               bool encrypted)
        : block_(block), left_(size), crc_(crc), encrypted_(encrypted) {}

    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) return codecs::fail(*failed_);
        if (left_ == 0 || out.empty()) {
            // The CRC is compared on the read after the last byte, not with the last byte itself.
            // A reader must therefore go on until it gets 0 to learn whether the data are intact;
            // stopping at the declared size misses the verdict.
            if (left_ == 0 && !checked_) {
                checked_ = true;
                if (crc_ && sum_.value() != *crc_)
                    return failure(
                        codecs::Error::make(codecs::ErrorKind::Checksum, "CRC mismatch"));
            }
            return 0;
        }
        // Never asks the block for more than this member has left, so the next member's bytes stay
        // in the shared stream.
        auto n = block_->read(
            out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_))));
        if (!n) return failure(std::move(n.error()));
        // The block ended while the member still expects bytes. Passing the 0 on would look like a
        // normal end and hide the truncation.
        if (*n == 0) return failure(codecs::Error::data("the block's data end early"));
        sum_.update(out.first(*n));
        left_ -= *n;
        return *n;
    }

    std::uint64_t left() const { return left_; }
    bool failed() const { return failed_.has_value(); }

  private:
    // In an encrypted block, data that fail are what a wrong password looks like.
    codecs::Result<std::size_t> failure(codecs::Error e) {
        if (encrypted_ &&
            (e.kind == codecs::ErrorKind::Data || e.kind == codecs::ErrorKind::Checksum))
            e = codecs::Error::make(codecs::ErrorKind::Password, "wrong password or damaged data");
        // Kept so that further reads repeat the same error instead of taking more bytes from the
        // shared block.
        failed_ = e;
        return codecs::fail(std::move(e));
    }

    codecs::Stream* block_;
    std::uint64_t left_;
    std::optional<std::uint32_t> crc_;
    bool encrypted_;
    codecs::Crc32 sum_;
    bool checked_ = false;
    std::optional<codecs::Error> failed_;
};

// The coder graph of one block, built from its main output back to its packed streams.
struct Graph {
    io::Source& source;
    const Folder& folder;
    std::span<const std::uint64_t> pack_starts, pack_sizes;
    const OpenOptions& options;
    std::span<const std::uint8_t> password;
    // The creator must size this to the folder's number of outputs, as output() takes its length
    // as the bound for indices.
    std::vector<bool> used;  // outputs already built: a graph with a cycle is refused

    // Builds the decoder that produces output `out`, calling input() for each of its coder's
    // inputs, which comes back here for inputs fed by another coder. The recursion ends at pack
    // streams. Marking the output before descending stops a cycle, and also refuses an output that
    // two inputs want, as a stream can be read only once.
    Result<codecs::StreamPtr> output(std::uint64_t out) {
        if (out >= used.size() || used[out]) return fail(invalid("a block's coders form a cycle"));
        used[out] = true;
        // Finds the coder that owns this output and the number of its first input. With coders of
        // 1 input and then 4 inputs, each with one output, output 1 belongs to the second coder,
        // whose inputs are 1 to 4.
        std::uint64_t first_in = 0, first_out = 0;
        std::size_t c = 0;
        for (; c < folder.coders.size(); ++c) {
            if (out < first_out + folder.coders[c].outs) break;
            first_in += folder.coders[c].ins;
            first_out += folder.coders[c].outs;
        }
        const Coder& coder = folder.coders[c];
        if (coder.outs != 1) return fail(unsupported("a coder of several outputs"));
        const codecs::Method* method = codecs::sevenz_method(coder.id);
        // A method with several inputs is accepted only with exactly the input count its decoder
        // expects; any other shape is refused below.
        const bool multi = method && method->multi_decoder && coder.ins == method->inputs;
        if (!method || (!method->decoder && !multi))
            return fail(unsupported("the coder method " + hex(coder.id) + " is not supported"));
        if (coder.ins != 1 && !multi) return fail(unsupported("a coder of several inputs"));
        // Tested before any input is built, so a missing password is reported as such and not as
        // data that fail to decode.
        if (method->cipher && !options.has_password)
            return fail(
                {ErrorKind::PasswordRequired, "the block is encrypted and needs a password"});
        // LZMA2 read straight from the archive may be decoded on worker threads.
        if (method->name == "LZMA2" && options.threads > 1 && coder.ins == 1 &&
            !coder.properties.empty())
            if (auto p = packed_index(first_in)) {
                auto decoded = codecs::lzma2_parallel(source, pack_starts[*p], pack_sizes[*p],
                                                      coder.properties[0], options.memory_limit,
                                                      options.threads);
                if (!decoded) return fail(from_codec(decoded.error()));
                return codecs::take(std::move(*decoded), folder.unpack_sizes[out]);
            }
        // The inputs are passed in the coder's own order, which is what gives each one its role in
        // a decoder with several inputs.
        std::vector<codecs::Input> inputs;
        for (std::uint64_t k = 0; k < coder.ins; ++k) {
            auto in = input(first_in + k);
            if (!in) return fail(in.error());
            inputs.emplace_back(std::move(*in));
        }
        codecs::DecodeOptions o;
        o.properties = coder.properties;
        o.size = folder.unpack_sizes[out];
        o.end_marker = true;
        o.memory_limit = options.memory_limit;
        o.password = password;
        auto decoded =
            multi ? method->multi_decoder(inputs, o) : method->decoder(std::move(inputs[0]), o);
        if (!decoded) return fail(from_codec(decoded.error()));
        return codecs::take(std::move(*decoded), folder.unpack_sizes[out]);
    }

    // The archive's pack stream that an input reads, when no coder feeds it.
    std::optional<std::size_t> packed_index(std::uint64_t in) const {
        for (const auto& bind : folder.binds)
            if (bind.first == in) return std::nullopt;
        for (std::size_t k = 0; k < folder.packed.size(); ++k)
            if (folder.packed[k] == in && folder.first_pack + k < pack_sizes.size())
                return folder.first_pack + k;
        return std::nullopt;
    }

    // A bind pair takes precedence: the input then reads another coder's output. Otherwise its
    // place k in the folder's packed list selects pack stream first_pack + k.
    Result<codecs::StreamPtr> input(std::uint64_t in) {
        for (const auto& [bin, bout] : folder.binds)
            if (bin == in) return output(bout);
        for (std::size_t k = 0; k < folder.packed.size(); ++k)
            if (folder.packed[k] == in) {
                const std::size_t p = folder.first_pack + k;
                if (p >= pack_sizes.size())
                    return fail(invalid("a block reads a missing pack stream"));
                return codecs::source_range(source, pack_starts[p], pack_sizes[p], 256 * 1024);
            }
        return fail(invalid("a coder input is left unconnected"));
    }
};

}  // namespace

// Looks for outputs no bind pair names and gives up at the second. With two outputs and the pair
// (1, 0), output 0 is consumed and output 1 is the answer. With three outputs and both pairs
// naming output 0, outputs 1 and 2 are left and there is no answer.
std::optional<std::uint64_t> Folder::main_output() const {
    std::uint64_t outs = 0;
    for (const Coder& c : coders) outs += c.outs;
    std::optional<std::uint64_t> found;
    for (std::uint64_t o = 0; o < outs; ++o) {
        if (std::ranges::any_of(binds, [&](auto& b) { return b.second == o; })) continue;
        if (found) return std::nullopt;
        found = o;
    }
    return found;
}

// The size of the block's final data, not of the intermediate outputs, which have sizes of their
// own; 0 when there is no single main output.
std::uint64_t Folder::unpack_size() const {
    auto o = main_output();
    return o && *o < unpack_sizes.size() ? unpack_sizes[*o] : 0;
}

// One cipher anywhere in the chain is enough. A coder with an unknown id counts as not encrypting.
bool Folder::encrypted() const {
    return std::ranges::any_of(coders, [](const Coder& c) {
        const codecs::Method* m = codecs::sevenz_method(c.id);
        return m && m->cipher;
    });
}

std::vector<std::uint8_t> utf16le(std::string_view s) {
    std::vector<std::uint8_t> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The sequence length from the lead byte's top bits; 0 marks a byte that cannot start a
        // sequence, such as a stray continuation byte.
        const int len = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
        std::uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        // Steps over a single byte, so decoding resumes at the first place that may be valid
        // again. The bytes E2 82 41 give U+FFFD twice and then "A".
        if (!ok) {
            unit(0xFFFD);
            ++i;
            continue;
        }
        i += len;
        // Characters above U+FFFF need a surrogate pair. For U+1F600 the remainder is F600, whose
        // upper part 3D gives D83D and whose lower ten bits 200 give DE00.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

namespace {

// A dictionary or model size as peers show it: a power of two by its exponent, else in KiB or
// MiB.
std::string size_suffix(std::uint64_t n) {
    // 16777216 is a power of two and gives "24", while 24 MiB gives "24m" and 1536 KiB gives
    // "1536k". The order of the tests matters, as most powers of two would also pass a later one.
    if (std::has_single_bit(n)) return std::to_string(std::countr_zero(n));
    if (n % (1024 * 1024) == 0) return std::to_string(n >> 20) + "m";
    if (n % 1024 == 0) return std::to_string(n >> 10) + "k";
    return std::to_string(n);
}

// One coder as peers show it: its name and the properties that tell it apart.
std::string coder_text(const Coder& c) {
    const codecs::Method* m = codecs::sevenz_method(c.id);
    // An unknown method still gets a text, its id in hex, so a listing works for blocks that
    // cannot be decoded.
    if (!m) return hex(c.id);
    std::string out(m->sevenz_name.empty() ? m->name : m->sevenz_name);
    const auto& p = c.properties;
    if (m->name == "LZMA2" && !p.empty()) {
        if (const std::uint64_t dict = m->memory(p)) out += ":" + size_suffix(dict);
    } else if (m->name == "LZMA" && p.size() >= 5) {
        // Bytes 1 to 4 hold the dictionary size. A stored 0 is raised to 1 and shown as "0", the
        // exponent of 1; size_suffix(0) would give "0m".
        out += ":" + size_suffix(std::max<std::uint32_t>(io::le32(&p[1]), 1));
        // The first byte packs three settings as (pb * 5 + lp) * 9 + lc. The value 93 gives lc 3,
        // lp 0 and pb 2, the defaults, and adds no text; 94 gives lc 4 and adds ":lc4".
        const unsigned lc = p[0] % 9, lp = p[0] / 9 % 5, pb = p[0] / 45;
        if (lc != 3) out += ":lc" + std::to_string(lc);
        if (lp != 0) out += ":lp" + std::to_string(lp);
        if (pb != 2) out += ":pb" + std::to_string(pb);
    } else if (m->name == "PPMd" && p.size() >= 5) {
        out += ":o" + std::to_string(p[0]) + ":mem" +
               size_suffix(std::max<std::uint32_t>(io::le32(&p[1]), 1));
    } else if (m->name == "Delta" && p.size() == 1) {
        // The stored byte is the distance less one, so 3 is shown as ":4".
        out += ":" + std::to_string(p[0] + 1);
    } else if (m->cipher && !p.empty()) {
        // The low six bits of the first byte are the key derivation's power; the two above are
        // flags. 0x53 is shown as ":19".
        out += ":" + std::to_string(p[0] & 0x3F);
    }
    return out;
}

}  // namespace

std::string Archive::method_text(std::size_t folder) const {
    // The last decoder first, as peers list a block's coders.
    std::string out;
    const Folder& f = folders_[folder];
    // Tests before decrementing, so the unsigned index runs from the last coder down to 0 and
    // stops without wrapping.
    for (std::size_t i = f.coders.size(); i-- > 0;) {
        if (!out.empty()) out += ' ';
        out += coder_text(f.coders[i]);
    }
    return out;
}

// Each call builds a fresh graph, so streams of the same or other blocks have separate decoders.
// `folder` must be a valid index; it is not checked. Errors in setting up the coders are returned
// here, those in the data come through the stream's reads.
Result<codecs::StreamPtr> Archive::folder_stream(std::size_t folder) {
    const Folder& f = folders_[folder];
    Graph g{*source_,
            f,
            pack_starts_,
            pack_sizes_,
            options_,
            password_,
            std::vector<bool>(f.unpack_sizes.size())};
    auto out = g.output(*f.main_output());
    if (!out) return fail(out.error());
    return codecs::exact_size(std::move(*out), f.unpack_size());
}

namespace {

// Decodes the header that an encoded header describes (its first block) into memory.
Result<std::vector<std::uint8_t>> decode_header(io::Source& source, const Streams& s,
                                                const OpenOptions& options,
                                                std::span<const std::uint8_t> password) {
    if (s.folders.empty()) return fail(invalid("the encoded header has no block"));
    const Folder& f = s.folders[0];
    const std::uint64_t size = f.unpack_size();
    // Tested before anything is decoded, because the whole result is held in memory and a small
    // packed header can declare a huge size.
    if (size > HEADER_LIMIT)
        return fail(invalid("the decoded header declares " + std::to_string(size) +
                            " bytes, over the limit of " + std::to_string(HEADER_LIMIT)));
    std::vector<std::uint64_t> starts;
    // Pack streams lie one after another, so each start is the sum of the sizes before it. Each
    // end is checked against the source, which also covers a sum that overflows.
    std::uint64_t at = SIGNATURE_HEADER_SIZE + s.pack_pos;
    for (std::uint64_t p : s.pack_sizes) {
        starts.push_back(at);
        if (__builtin_add_overflow(at, p, &at) || at > source.size())
            return fail(invalid("the encoded header lies past the end of the archive"));
    }
    Graph g{source,
            f,
            starts,
            s.pack_sizes,
            options,
            password,
            std::vector<bool>(f.unpack_sizes.size())};
    const bool encrypted = f.encrypted();
    auto out = g.output(*f.main_output());
    if (!out) return fail(out.error());
    auto bytes = codecs::read_all(**out, static_cast<std::size_t>(size));
    // Under a wrong password a cipher still yields bytes, only meaningless ones, so failures from
    // here on are reported as WrongPassword when the block is encrypted. Read errors keep their
    // kind, as they say nothing about the password. Errors from building the graph, such as
    // PasswordRequired, were returned above unchanged.
    auto wrong = [&](Error e) -> Error {
        if (encrypted && e.kind != ErrorKind::Io)
            return {ErrorKind::WrongPassword, "wrong password: the header does not decode"};
        return e;
    };
    if (!bytes) return fail(wrong(from_codec(bytes.error())));
    if (bytes->size() != size)
        return fail(wrong(invalid("the encoded header is shorter than declared")));
    if (f.crc && codecs::crc32(*bytes) != *f.crc)
        return fail(wrong(invalid("the header's CRC does not match")));
    // A header without a stored CRC could pass the checks so far with garbage of the right length.
    // The first byte must be one of the two values open() accepts, which catches most wrong
    // passwords here.
    if (encrypted && (bytes->empty() || ((*bytes)[0] != HEADER && (*bytes)[0] != 0x17)))
        return fail(wrong(invalid("the header does not parse")));
    return std::move(*bytes);
}

}  // namespace

// Works from the outside in: signature header, header bytes, nested encodings, then the grammar.
// Every offset and size is checked before it is used to read or allocate. `a` is returned only
// when all of it holds; any failure discards it.
Result<Archive> Archive::open(io::Source& source, const OpenOptions& options) {
    Archive a;
    a.source_ = &source;
    a.options_ = options;
    if (options.has_password) a.password_ = utf16le(options.password);
    std::uint8_t start[SIGNATURE_HEADER_SIZE];
    if (source.size() < SIGNATURE_HEADER_SIZE) return fail(invalid("not a 7z archive (too short)"));
    if (auto r = source.read_exact_at(0, start); !r) return fail({ErrorKind::Io, r.error().text});
    if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), start))
        return fail(invalid("not a 7z archive"));
    // Byte 6 is the major format version. Bytes 8 to 11 hold the CRC of the 20 bytes after them,
    // which are the header's offset, size and CRC.
    if (start[6] != 0) return fail(unsupported("7z format version " + std::to_string(start[6])));
    if (codecs::crc32(std::span(start + 12, 20)) != io::le32(start + 8))
        return fail(invalid("the start header's CRC does not match"));
    const std::uint64_t offset = io::le64(start + 12);
    const std::uint64_t size = io::le64(start + 20);
    const std::uint32_t crc = io::le32(start + 28);
    // An archive without members has no header at all, and its three fields are then all zero. Any
    // other mixture is refused.
    if (size == 0) {
        if (offset != 0 || crc != 0) return fail(invalid("the start header is damaged"));
        return a;  // an empty archive
    }
    std::uint64_t end = 0;
    // Both sums are checked for overflow, so an offset near 2^64 cannot wrap round to a position
    // that seems to lie inside the source.
    if (__builtin_add_overflow(offset, SIGNATURE_HEADER_SIZE, &end) ||
        __builtin_add_overflow(end, size, &end) || end > source.size())
        return fail(invalid("the header lies past the end of the archive"));
    if (size > HEADER_LIMIT) return fail(invalid("the header is over the limit of 64 MiB"));
    std::vector<std::uint8_t> header(static_cast<std::size_t>(size));
    if (auto r = source.read_exact_at(SIGNATURE_HEADER_SIZE + offset, header); !r)
        return fail({ErrorKind::Io, r.error().text});
    if (codecs::crc32(header) != crc) return fail(invalid("the header's CRC does not match"));

    // Encoded headers may nest; each round decodes one.
    for (int round = 0;; ++round) {
        // The parser only views `header`, so a new one is made each round after the buffer has
        // been replaced.
        Parser p{Bytes{header}};
        auto id = p.byte();
        if (!id) return fail(id.error());
        if (*id == 0x17) {
            // Rounds 0 to 3 may each decode one layer; a fifth encoded header ends the attempt, so
            // nested headers cannot keep this loop going.
            if (round >= 4) return fail(unsupported("headers encoded too many times"));
            auto s = p.streams();
            if (!s) return fail(s.error());
            auto decoded = decode_header(source, *s, options, a.password_);
            if (!decoded) return fail(decoded.error());
            header = std::move(*decoded);
            continue;
        }
        if (*id != HEADER) return fail(invalid("the header has an unknown type"));
        Streams s;
        for (;;) {
            auto prop = p.byte();
            if (!prop) return fail(prop.error());
            if (*prop == END) break;
            if (*prop == ARCHIVE_PROPERTIES) {
                for (;;) {
                    auto t = p.number();  // property types are numbers here
                    if (!t) return fail(t.error());
                    if (*t == END) break;
                    auto n = p.number();
                    if (!n || !p.take(*n))
                        return fail(invalid("an archive property runs past the header"));
                }
            } else if (*prop == ADDITIONAL_STREAMS) {
                return fail(unsupported("additional header streams"));
            } else if (*prop == MAIN_STREAMS) {
                auto r = p.streams();
                if (!r) return fail(r.error());
                s = std::move(*r);
            } else if (*prop == FILES) {
                // Each member takes a bit of the header at least, or a substream.
                auto n = p.number();
                if (!n) return fail(n.error());
                // The first bound refuses counts the bytes cannot describe: with 100 bytes left
                // and no substreams, 800 members at most. The second takes over for large headers,
                // as a Member takes far more memory than the bit that may announce it: with 1 MiB
                // left it allows about 2 million instead of 8.
                if (*n > p.in.remaining() * 8 + s.sizes.size() ||
                    *n > p.in.remaining() + s.sizes.size() + 1024 * 1024)
                    return fail(invalid("the member count exceeds the header"));
                a.members_.resize(static_cast<std::size_t>(*n));
                if (auto r = read_files(p, a.members_); !r) return fail(r.error());
            } else {
                return fail(invalid("unknown property in the header"));
            }
        }
        a.pack_base_ = SIGNATURE_HEADER_SIZE + s.pack_pos;
        a.pack_sizes_ = std::move(s.pack_sizes);
        // Turns the sizes into absolute positions and checks each end, so that Graph can later
        // read its ranges by index.
        std::uint64_t at = a.pack_base_;
        for (std::uint64_t psize : a.pack_sizes_) {
            a.pack_starts_.push_back(at);
            if (__builtin_add_overflow(at, psize, &at) || at > source.size())
                return fail(invalid("packed data lie past the end of the archive"));
        }
        a.folders_ = std::move(s.folders);
        // Pack streams are dealt out to the blocks in order. Blocks with 1, 4 and 1 packed inputs
        // start at streams 0, 1 and 5.
        std::size_t pack = 0;
        for (Folder& f : a.folders_) {
            f.first_pack = pack;
            pack += f.packed.size();
        }
        if (pack > a.pack_sizes_.size())
            return fail(invalid("blocks read more pack streams than there are"));
        a.folder_members_.resize(a.folders_.size());
        // Members with data take the substreams in order, block by block.
        std::size_t folder = 0, within = 0, sub = 0;
        for (std::size_t i = 0; i < a.members_.size(); ++i) {
            Member& m = a.members_[i];
            if (!m.has_stream) continue;
            // A loop rather than a single test, because blocks without substreams must be passed
            // over, several in a row if need be.
            while (folder < a.folders_.size() && within >= s.substream_counts[folder]) {
                ++folder;
                within = 0;
            }
            if (folder >= a.folders_.size() || sub >= s.sizes.size())
                return fail(invalid("more members with data than substreams"));
            m.size = s.sizes[sub];
            m.crc = s.crcs[sub];
            m.folder = folder;
            // Only the first member carries a packed size, so adding up the members does not count
            // a block twice. The index is tested because a block without packed inputs at the end
            // has a first_pack one past the last stream.
            if (within == 0 && a.folders_[folder].first_pack < a.pack_sizes_.size())
                m.packed = a.pack_sizes_[a.folders_[folder].first_pack];
            a.folder_members_[folder].push_back(i);
            ++within;
            ++sub;
        }
        return a;
    }
}

// Returns success on every path, also when the visitor stops early; failures of the data reach
// only the visitor, through its reads. The stream it is given lives no longer than the call or the
// next member, so it must not be kept.
Result<void> Archive::visit(const Visitor& visitor) {
    for (std::size_t f = 0; f < folders_.size(); ++f) {
        const Folder& folder = folders_[f];
        codecs::StreamPtr block;
        std::optional<codecs::Error> start_failure;
        // Declared after `block`, so it is destroyed first; it holds a plain pointer to that
        // stream.
        std::unique_ptr<MemberData> prior;  // the last member, drained before the next is read
        for (std::size_t i : folder_members_[f]) {
            const Member& m = members_[i];
            // The block is one continuous stream, so bytes the visitor left unread must be
            // consumed before the next member can start at its own first byte. Errors met here are
            // dropped, as they belong to a member already visited.
            if (prior && prior->left() && !prior->failed()) {
                std::vector<std::uint8_t> sink(64 * 1024);
                for (;;) {
                    auto n = prior->read(sink);
                    if (!n || *n == 0) break;
                }
            }
            // The decoder is started at the first member that has bytes, so a block of empty
            // members costs nothing. A failed start is remembered and not tried again for the rest
            // of the block.
            if (m.size > 0 && !block && !start_failure) {
                auto s = folder_stream(f);
                if (s) {
                    block = std::move(*s);
                } else {
                    const Error& e = s.error();
                    // A block that cannot start fails its members' reads.
                    codecs::ErrorKind kind =
                        e.kind == ErrorKind::PasswordRequired ? codecs::ErrorKind::Password
                        : e.kind == ErrorKind::MemoryLimit    ? codecs::ErrorKind::MemoryLimit
                        : e.kind == ErrorKind::Io             ? codecs::ErrorKind::Io
                                                              : codecs::ErrorKind::Unsupported;
                    // PasswordRequired, MemoryLimit and Io keep a matching kind; the others become
                    // Unsupported. The text and the memory needed are carried over.
                    start_failure = codecs::Error::make(kind, e.text);
                    start_failure->needed = e.needed;
                }
            }
            if (m.size == 0) {
                auto empty = codecs::memory(std::span<const std::uint8_t>{});
                if (!visitor(i, *empty)) return {};
                continue;
            }
            if (start_failure) {
                // A stand-alone stream whose every read gives the start error. The visitor is thus
                // still called for each member and sees the failure where it would see damaged
                // data.
                struct Failing final : codecs::Stream {
                    codecs::Error e;
                    codecs::Result<std::size_t> read(std::span<std::uint8_t>) override {
                        return codecs::fail(e);
                    }
                } failing;
                failing.e = *start_failure;
                if (!visitor(i, failing)) return {};
                continue;
            }
            // The earlier MemberData is replaced only here, after it has been drained. The new one
            // continues on the same block stream where that one ended.
            prior = std::make_unique<MemberData>(block.get(), m.size, m.crc, folder.encrypted());
            if (!visitor(i, *prior)) return {};
        }
    }
    // What has no block comes last: directories, empty files and deletion markers. Their data are
    // an empty stream, so the visitor needs no special case.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].folder) continue;
        auto empty = codecs::memory(std::span<const std::uint8_t>{});
        if (!visitor(i, *empty)) return {};
    }
    return {};
}

}  // namespace sevenz
