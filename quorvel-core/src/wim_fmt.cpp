/*
 * Lists, tests and extracts WIM images through the wim reader, and turns that reader's faults into
 * the program's own errors in English or Chinese. The three entry points first parse the image
 * with the local open(); listing then builds rows from the parsed items, while testing and
 * extraction pass members to output::member with a decoder that is pulled for bytes. An item names
 * its data by an index into the WIM's streams, so several members can share one stream: a test
 * decodes it once, extraction once for each member written from it. Decoders refer to the opened
 * archive and the parsed WIM without owning them, so both must outlive the run.
 */
#include "quorvel/wim_fmt.hpp"

#include <bit>
#include <cstring>
#include <memory>

#include "codecs/sha1.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/mark.hpp"
#include "quorvel/output.hpp"
#include "quorvel/pathutil.hpp"
#include "wim/wim.hpp"

namespace quorvel::wim_fmt {

namespace fs = std::filesystem;

namespace {

using wim::Fault;

// The value is compared whole, not masked: one that carries a further bit beside 0x80000 or
// 0x200000 gets the general text at the end. The result is set into the middle of the
// Fault::Method sentence, so each text has to stay a noun phrase.
std::string method_name(std::uint64_t bits) {
    if (bits == 0x80000)
        return std::string(i18n::pick("LZMS (solid compression)", "LZMS (固实压缩)"));
    if (bits == 0x200000)
        return std::string(
            i18n::pick("XPRESS2 (an undocumented variant)", "XPRESS2 (一种未公开的变体)"));
    return std::string(i18n::pick("a compression method this program does not know",
                                  "一种本程序不认识的压缩方式"));
}

// Gives truncated() a noun phrase for the place inside a chunk where the compressed data ran out.
// LzxBits and None leave the switch and share the return below it, so every value yields a label.
std::string_view cut_label(codecs::ChunkCut cut) {
    switch (cut) {
        case codecs::ChunkCut::XpressTable:
            return "XPRESS 的 Huffman 码长表";
        case codecs::ChunkCut::XpressBits:
            return "一个 XPRESS 块内的数据";
        case codecs::ChunkCut::XpressLength:
            return "一个 XPRESS 匹配长度";
        case codecs::ChunkCut::LzxStored:
            return "一个未压缩的 LZX 块";
        case codecs::ChunkCut::LzxBits:
        case codecs::ChunkCut::None:
            break;
    }
    return "一个 LZX 块内的数据";
}

Error truncated(std::string_view label) {
    return Error::message("The WIM is truncated: {} runs past the end of the file",
                          "WIM 映像不完整: {} 超出了文件末尾", label);
}

// What c.a, c.b and c.c mean depends on the fault, and both languages take them in the same order.
// For XpressPastEnd with a = 32760, b = 10 and c = 32768 the text ends in "(32760 + 10 > 32768)".
// A new fault needs its own case here, with placeholders that match the numbers the decoder sets.
Error decoder_error(const codecs::ChunkError& c) {
    using codecs::ChunkFault;
    switch (c.fault) {
        case ChunkFault::Truncated:
            return truncated(cut_label(c.cut));
        case ChunkFault::XpressBeforeStart:
            return Error::message(
                "An XPRESS match points {} bytes back, before the start of its chunk; the image "
                "is probably damaged",
                "XPRESS 匹配的偏移 {} 落在本块的开头之前, 映像可能已损坏", c.a);
        case ChunkFault::XpressPastEnd:
            return Error::message("An XPRESS match runs past the end of its chunk ({} + {} > {})",
                                  "XPRESS 匹配越过块的末尾 ({} + {} > {})", c.a, c.b, c.c);
        case ChunkFault::LzxBlocks:
            return Error::message(
                "An LZX chunk is split into more than {} blocks, which no compressor writes",
                "一个 LZX 数据块被切成了超过 {} 个小块, 这不是压缩器会写出的东西", c.a);
        case ChunkFault::LzxBlockSize:
            return Error::message(
                "An LZX block claims {} bytes, which does not fit the {}-byte chunk",
                "LZX 块声明解出 {} 字节, 超出了这个块的 {} 字节", c.a, c.b);
        case ChunkFault::LzxOffset:
            return Error::message(
                "An LZX match points {} bytes back, outside this chunk's window; the image is "
                "probably damaged",
                "LZX 匹配的偏移 {} 落在本块的窗口之外, 映像可能已损坏", c.a);
        case ChunkFault::CodeTooLong:
            return Error::message("A Huffman code is {} bits long, past the 16 allowed",
                                  "Huffman 码长 {} 超过 16 位", c.a);
        case ChunkFault::OverFull:
            return Error::message(
                "Huffman code lengths overflow the code space; the image is probably damaged",
                "Huffman 码长超出了码空间, 映像可能已损坏");
        case ChunkFault::Incomplete:
            return Error::message(
                "Huffman code lengths do not fill the code space; the image is probably damaged",
                "Huffman 码长没有填满码空间, 映像可能已损坏");
        case ChunkFault::EmptyTree:
            return Error::message(
                "The compressed stream asked for a symbol from an empty Huffman tree",
                "压缩流引用了一棵空的 Huffman 树");
        case ChunkFault::NotInTable:
            return Error::message(
                "A Huffman code is not in the table; the image is probably damaged",
                "Huffman 码不在表里, 映像可能已损坏");
        case ChunkFault::LzxPastBlock:
            return Error::message("An LZX match runs past the end of its block ({} + {} > {})",
                                  "LZX 匹配越过块的末尾 ({} + {} > {})", c.a, c.b, c.c);
        case ChunkFault::LzxBlockType:
            return Error::message(
                "An LZX block type of {} is not valid; the image is probably damaged",
                "LZX 块类型 {} 不成立, 映像可能已损坏", c.a);
    }
    // Reached only by a fault value that has no case above; the error then carries empty texts.
    return Error::message("", "");
}

// Makes the Unsupported kind of error, for images that may be well formed but lie outside what is
// handled, where Error::message serves mostly for damage. Not every limit comes this way: too many
// images, members or path bytes are reported as plain messages.
Error unsupported(std::string_view en, std::string_view zh, auto&&... args) {
    return Error::Unsupported{i18n::text(en, zh, args...)};
}

// The engine's error for the reader's.
Error convert(const wim::Error& e) {
    // The meaning of each position in n is set by the fault, so a case may read only the positions
    // its own fault fills.
    const auto& n = e.n;
    switch (e.fault) {
        case Fault::Unrecognised:
            return Error::Unrecognised{};
        // A failed read stays an I/O error with its system code, so it is not mistaken for a
        // malformed header.
        case Fault::HeaderRead:
            return Error::io(e.text, e.code);
        case Fault::HeaderSize:
            return Error::message(
                "The WIM header claims {} bytes; only the 208-byte layout is known here",
                "WIM 头部声明了 {} 字节, 本程序只认识 208 字节的版本", n[0]);
        case Fault::Esd:
            return unsupported(
                "This is an ESD image (LZMS solid compression, what install.esd holds); it is not "
                "supported yet. Convert it to an LZX .wim with DISM first.",
                "这是 ESD 映像 (LZMS 固实压缩, Windows 安装镜像里的 install.esd "
                "就是它)，本程序暂不支持; "
                "可以先用 DISM 转成 LZX 压缩的 .wim");
        // The version is packed into one number, with the major part from bit 16 up, the minor in
        // bits 8 to 15 and the last part in the low byte. 0x10D00 gives 1, 0x0D and 0, shown as
        // 1.13.0.
        case Fault::OldVersion:
            return unsupported(
                "This is an old WIM (version {}.{}.{}); 1.13 and later are supported",
                "这是旧版 WIM (版本 {}.{}.{}), 本程序支持 1.13 及以后", n[0] >> 16,
                (n[0] >> 8) & 0xFF, n[0] & 0xFF);
        case Fault::Split:
            return unsupported(
                "This is one part of a split WIM (.swm): the parts only make an image together, "
                "so one part is not the whole. Use Windows' DISM /Apply-Image or 7-Zip on the set.",
                "这是分卷 WIM (.swm) 的一卷: 各卷合起来才是一张映像, 单独一卷不是完整的。请用 "
                "Windows 的 DISM /Apply-Image 或 7-Zip 处理整套分卷。");
        // The only case that hands its number to method_name(), since the raw flag value would
        // tell the user nothing.
        case Fault::Method:
            return unsupported(
                "This WIM uses {}; only LZX- and XPRESS-compressed WIMs are supported",
                "这个 WIM 用了{}, 本程序只支持 LZX 与 XPRESS 压缩的 WIM", method_name(n[0]));
        case Fault::ChunkSize:
            return unsupported(
                "This WIM's chunk size is {} bytes; only 32768-byte LZX chunks (4096–65536 for "
                "XPRESS) are handled",
                "这个 WIM 的块大小是 {} 字节, 本程序只处理 32768 字节的 LZX 块 (XPRESS 为 "
                "4096–65536)",
                n[0]);
        case Fault::ImageCount:
            return Error::message(
                "The WIM header claims {} images, past the {} this program will read",
                "WIM 头部声称有 {} 张映像, 超出本程序愿意读取的上限 {}", n[0], n[1]);
        case Fault::TableTooLarge:
            return unsupported(
                "This WIM's offset table is {} bytes, past what this program will read",
                "这个 WIM 的偏移表有 {} 字节, 超出本程序愿意读取的上限", n[0]);
        case Fault::TableRagged:
            return Error::message(
                "The offset table is {} bytes, not a whole number of {}-byte records",
                "偏移表 {} 字节不是一条记录 ({} 字节) 的整数倍", n[0], n[1]);
        case Fault::Solid:
            return unsupported(
                "This WIM uses solid resources; only WIMs that compress each resource on its own "
                "are supported",
                "这个 WIM 用了固实 (solid) 资源, 本程序只支持逐个资源压缩的 WIM");
        case Fault::MetadataTwice:
            return Error::message(
                "The offset table lists the image metadata at offset {} more than once",
                "偏移表把偏移 {} 处的同一份映像元数据列了不止一次", n[0]);
        case Fault::TooManyMetadata:
            return Error::message(
                "The offset table holds more image metadata than the {} images the header claims",
                "偏移表里的映像元数据比头部声明的 {} 张映像还多", n[0]);
        case Fault::MetadataTooLarge:
            return unsupported(
                "This WIM's image metadata adds up to more than {} bytes, past what this program "
                "will read",
                "这个 WIM 的映像元数据合计超过 {} 字节, 超出本程序愿意读取的上限", n[0]);
        case Fault::NoMetadata:
            return Error::message(
                "This WIM carries no image metadata (its header claims {} images)",
                "这个 WIM 里没有任何映像的元数据 (头部说它有 {} 个映像)", n[0]);
        case Fault::ResourceTooLarge:
            return unsupported("This WIM has a {}-byte resource, past what this program will read",
                               "这个 WIM 有一个 {} 字节的资源, 超出本程序愿意读取的上限", n[0]);
        case Fault::Truncated:
            switch (e.cut) {
                // English puts the size first and Chinese the offset, so the label is formatted
                // here for the language in use instead of relying on one argument order. With n =
                // {100, 4096} the English label is "a resource (100 bytes from offset 4096)".
                case wim::Cut::Placed:
                    return truncated(
                        i18n::lang()
                            ? fmt::format("a resource ({} bytes from offset {})", n[0], n[1])
                            : fmt::format("一个资源 (偏移 {} 起 {} 字节)", n[1], n[0]));
                case wim::Cut::Resource:
                    return truncated(i18n::pick("a resource", "一个资源"));
                case wim::Cut::ChunkTable:
                    return truncated("块索引");
                case wim::Cut::Chunk:
                    return truncated("一个数据块");
            }
            // A cut without a case above ends up at the empty message after the outer switch.
            break;
        case Fault::PlainSize:
            return Error::message("An uncompressed resource claims {} bytes but occupies {}",
                                  "一个未压缩的资源声明 {} 字节, 却占 {} 字节", n[0], n[1]);
        case Fault::EmptyResource:
            return Error::message("An empty resource occupies {} bytes", "一个空资源占了 {} 字节",
                                  n[0]);
        case Fault::ChunkTableTooLarge:
            return unsupported(
                "A resource's chunk table is {} bytes, past what this program will read",
                "这个资源的块索引有 {} 字节, 超出本程序愿意读取的上限", n[0]);
        case Fault::ChunkTableLarger:
            return Error::message(
                "The chunk table ({} bytes) is larger than the resource ({} bytes)",
                "块索引 ({} 字节) 比资源本身 ({} 字节) 还大", n[0], n[1]);
        // The numbers are the entry, its start, its end and the size of the data area: {3, 900,
        // 1200, 1000} reads as chunk 3 (900..1200) against a 1000-byte area.
        case Fault::ChunkBounds:
            return Error::message(
                "Chunk {} of the table ({}..{}) disagrees with the {}-byte data area",
                "块索引第 {} 项 ({}..{}) 与 {} 字节的数据区不一致", n[0], n[1], n[2], n[3]);
        case Fault::ChunkTooLong:
            return Error::message("Chunk {} occupies {} bytes, more than the {} it decodes to",
                                  "块索引第 {} 项占 {} 字节, 比它解出的 {} 字节还多", n[0], n[1],
                                  n[2]);
        case Fault::ChunkLength:
            return Error::message("A chunk decoded to {} bytes out of the {} it declares",
                                  "一个块解出 {} 字节, 声明的是 {} 字节", n[0], n[1]);
        case Fault::MetadataHash:
            return Error::message(
                "The SHA-1 of an image's metadata is not the one the offset table records: the "
                "image is damaged",
                "映像元数据的 SHA-1 与偏移表记录的不一致, 映像已损坏");
        case Fault::Uncompressed:
            return Error::message("An uncompressed WIM holds a compressed resource",
                                  "一个未压缩的 WIM 里出现了压缩过的资源");
        // The details of a decoder fault travel in e.chunk with numbers of their own; n plays no
        // part.
        case Fault::Decoder:
            return decoder_error(e.chunk);
        case Fault::MetadataShort:
            return Error::message("An image's metadata is only {} bytes",
                                  "映像的元数据只有 {} 字节", n[0]);
        case Fault::Security:
            return Error::message(
                "A security descriptor table claims {} bytes, past the end of the metadata",
                "元数据里的安全描述符表声明了 {} 字节, 超出了元数据本身", n[0]);
        case Fault::ListPastEnd:
            return Error::message("A directory list runs past the end of the metadata at offset {}",
                                  "元数据的目录列表在偏移 {} 处越界", n[0]);
        case Fault::EntryLength:
            return Error::message(
                "A directory entry at offset {} claims {} bytes, which cannot be right",
                "目录项在偏移 {} 处声明了 {} 字节, 不成立", n[0], n[1]);
        case Fault::TooManyMembers:
            return Error::message(
                "This WIM claims more than {} members, past what this program will read",
                "这个 WIM 声称有超过 {} 个成员, 超出本程序愿意读取的上限", n[0]);
        case Fault::NameLength:
            return Error::message("A directory entry claims a {}-byte name it does not have",
                                  "目录项的名字长度 {} 超出了记录本身", n[0]);
        case Fault::PathLength:
            return Error::message(
                "The metadata holds a path longer than {} characters, which no Windows file can "
                "have",
                "元数据里有一条超过 {} 个字符的路径, 这不是 Windows 能保存的文件", n[0]);
        // The member is named by e.text, as the fault concerns a path and not a number.
        case Fault::MissingStream:
            return Error::message(
                "The data stream for {} is missing from the offset table; the image is probably "
                "damaged",
                "元数据里 {} 的数据流不在偏移表中, 映像可能已损坏", e.text);
        case Fault::PathBytes:
            return Error::message(
                "This WIM's paths add up to more than {} bytes, past what this program will read",
                "这个 WIM 的路径合计超过 {} 字节, 超出本程序愿意读取的上限", n[0]);
        case Fault::TooDeep:
            return Error::message(
                "The metadata nests directories more than {} deep; the image is probably damaged",
                "元数据里的目录嵌套超过 {} 层, 映像可能已损坏", n[0]);
        case Fault::Overlap:
            return Error::message(
                "The directory list at metadata offset {} overlaps another one; the image is "
                "probably damaged",
                "元数据里偏移 {} 处的目录列表与另一张列表重叠, 映像可能已损坏", n[0]);
    }
    // Reached by a fault without a case, or by Truncated with a cut the inner switch does not
    // list.
    return Error::message("", "");
}

// Converts the reader's error in one place, so that the entry points deal only with the program's
// own Error type. The parsed WIM is moved out to the caller, but member data is still read from
// archive.file later on.
Result<wim::Wim> open(OpenArchive& archive) {
    auto w = wim::open(archive.file);
    if (!w) return fail(convert(w.error()));
    return std::move(*w);
}

// Adds sizes that the image itself claims, so their sum may not fit in 64 bits. It sticks at the
// maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX, where plain addition would
// give 3 and a far too small total.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s;
    return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// The data a member's row shows: a file's, not a folder's or a reparse point's.
bool has_data(const wim::Item& item) {
    // The last test asks whether a stream index is present, not whether it is nonzero, so stream 0
    // counts. Callers rely on a true result to dereference item.stream.
    return !item.is_dir && !item.reparse && item.stream;
}

Error damaged(std::string_view name) {
    return Error::message("The SHA-1 of {} is not the one the image records: the data is damaged",
                          "{} 的 SHA-1 与映像记录的不一致, 数据已损坏", name);
}

// A stream's decoded bytes as the member output pulls them, its SHA-1 checked at the end
// against the record (all zeros: none recorded).
class Copy {
  public:
    // Keeps references to the archive, the WIM and one stream record, and a view of the name, so
    // all of them must stay in place while the object is in use. The index is not range-checked
    // here and must be valid for w.streams.
    Copy(OpenArchive& archive, const wim::Wim& w, std::size_t stream, std::string_view name)
        : archive_(archive), wim_(w), stream_(w.streams[stream]), name_(name) {}

    // Fills at most buf.size() bytes and may return fewer, because one call never crosses from one
    // piece into the next. A 32768-byte piece pulled with a 20000-byte buffer comes out as 20000
    // and then 12768. A return of 0 means the end, so the buffer must not be empty: that would
    // give 0 as well.
    Result<std::size_t> operator()(std::span<std::uint8_t> buf) {
        // Opening waits for the first pull because the constructor has no way to return an error.
        // A decoder that is made but never pulled reads nothing.
        if (!reader_) {
            auto r = wim::ResourceReader::open(archive_.file, stream_, wim_.chunk_size,
                                               wim_.compression);
            if (!r) return fail(convert(r.error()));
            reader_.emplace(std::move(*r));
        }
        // The next piece is fetched only when the last one is used up. pending_ is a view and not
        // a copy, so asking the reader earlier could disturb bytes not yet handed out.
        while (pending_.empty()) {
            if (ended_) return 0;
            auto piece = reader_->next();
            if (!piece) return fail(convert(piece.error()));
            if (piece->empty()) {
                // Set before the digest is compared, so finish() runs once at most. A mismatch is
                // therefore reported by a single pull and a later one would return 0; the caller
                // has to stop at the first error.
                ended_ = true;
                // By now all the bytes have already been handed out, so damage shows only as an
                // error on the last pull. A caller that stops once it has the expected number of
                // bytes, without pulling up to the end, would miss this check.
                if (!wim::no_hash(stream_.hash) && sha_.finish() != stream_.hash)
                    return fail(damaged(name_));
                return 0;
            }
            // The digest takes the whole piece as it arrives, before it is cut to the caller's
            // buffer, so buffer sizes have no effect on it.
            sha_.update(*piece);
            pending_ = *piece;
        }
        const std::size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_ = pending_.subspan(n);
        return n;
    }

  private:
    OpenArchive& archive_;
    const wim::Wim& wim_;
    const wim::Stream& stream_;
    std::string_view name_;
    std::optional<wim::ResourceReader> reader_;
    // The part of the current piece not yet handed out; it points into memory this object does not
    // own.
    std::span<const std::uint8_t> pending_;
    codecs::Sha1 sha_;
    bool ended_ = false;
};

// The decoder of a member: its stream's bytes, or none for a member without one.
output::Decoder decoder(OpenArchive& archive, const wim::Wim& w, const wim::Item& item,
                        std::string_view name) {
    // The very first pull reports the end, and there is no digest to compare.
    if (!item.stream) return [](std::span<std::uint8_t>) -> Result<std::size_t> { return 0; };
    // The decoder is copied around; its state (and its digest) is one.
    auto copy = std::make_shared<Copy>(archive, w, *item.stream, name);
    return [copy](std::span<std::uint8_t> buf) { return (*copy)(buf); };
}

// Reparse points are tested first because they can have a stream too, whose compression would
// otherwise show in place of the kind of link. The result may be the view passed as compressed, so
// that text must outlive it.
std::string_view method_of(const wim::Wim& w, const wim::Item& item, std::string_view compressed) {
    if (item.reparse) {
        if (item.reparse_tag == wim::TAG_SYMLINK) return i18n::pick("Symlink", "符号链接");
        if (item.reparse_tag == wim::TAG_MOUNT_POINT) return i18n::pick("Junction", "目录联接");
        return i18n::pick("Reparse point", "重解析点");
    }
    // The flag belongs to the single stream, so a stream kept uncompressed inside an LZX image
    // shows as stored. Folders and files without a stream fall through to the same text.
    if (item.stream && (w.streams[*item.stream].flags & wim::COMPRESSED)) return compressed;
    return i18n::pick("Stored", "存储");
}

// Puts the items of all images into one list, image after image. extract() flattens them in the
// same order, folders and reparse points included, so a row's position here is the position that
// takes_position() is asked about there; the two walks must stay in step.
Listing rows(const wim::Wim& w) {
    Listing out;
    // The number is the base-2 logarithm of the chunk size, taken as its count of trailing zero
    // bits, which holds for powers of two: 32768 gives "LZX:15" and 65536 under XPRESS gives
    // "XPRESS:16".
    const std::string compressed = fmt::format(
        "{}:{}", w.compression == wim::XPRESS ? "XPRESS" : "LZX", std::countr_zero(w.chunk_size));
    // Kept once in the listing's store and shared by the rows, as a view of the local string would
    // not outlive this function.
    const std::string_view method = out.texts.keep(compressed);
    for (const auto& image : w.images) {
        for (const wim::Item& item : image) {
            ArchiveEntry e;
            // The path is put in the listing's store because the parsed WIM is gone once list()
            // returns.
            e.name = out.texts.keep(item.path);
            e.is_dir = item.is_dir;
            e.modified = item.modified;
            // Other rows keep the default sizes. Members that share a stream each show its full
            // packed size, so the column can add up to more than the file holds: two files on one
            // 1000-byte stream show 1000 each.
            if (has_data(item)) {
                e.size = w.streams[*item.stream].unpacked;
                e.packed = w.streams[*item.stream].size;
            }
            e.method = method_of(w, item, method);
            out.push_back(e);
        }
    }
    return out;
}

std::string reparse_reason() {
    return i18n::text(
        "a reparse point (symbolic link or junction) in a WIM is not extracted: its data is "
        "reparse information for the filesystem, not file content",
        "WIM 里的重解析点 (符号链接或目录联接) 不解出: 它的数据是给文件系统的重解析信息, "
        "不是文件内容");
}

}  // namespace

// No member's data is decoded, so damage there is left for test() or extract() to find. The
// password and the list of skipped members are not used.
Result<Listing> list(OpenArchive& archive, const std::optional<std::string>&,
                     std::vector<Skipped>*) {
    auto w = open(archive);
    if (!w) return fail(w.error());
    return rows(*w);
}

// The two counts differ in what they cover: files is the number of members that are not folders,
// while the bytes come from the run, which meets each stream once. Three files on one stream count
// as 3 files but are decoded a single time. A stream that no such member refers to is not decoded.
Result<Counts> test(OpenArchive& archive, const std::optional<std::string>&, Progress& progress) {
    auto w = open(archive);
    if (!w) return fail(w.error());
    // Each stream once, under the path of the first member that uses it.
    std::uint64_t files = 0;
    std::uint64_t total = 0;
    std::vector<const wim::Item*> firsts;
    // One flag per stream, with the same index as w->streams.
    std::vector<bool> seen(w->streams.size());
    for (const auto& image : w->images) {
        for (const wim::Item& item : image) {
            if (item.is_dir) continue;
            // Counted before the stream is looked at, so empty files and repeated uses of a stream
            // are included.
            ++files;
            if (!item.stream || seen[*item.stream]) continue;
            seen[*item.stream] = true;
            // Points into w->images, which must not change before the loop below is done.
            firsts.push_back(&item);
            total = add_sat(total, w->streams[*item.stream].unpacked);
        }
    }
    ExtractOptions discard;
    discard.destination = Destination::Discard;
    output::Extraction run({}, discard, progress, total);
    output::Steps steps;
    steps.errors_named = true;  // the texts are the image's own
    for (const wim::Item* item : firsts) {
        const output::Member m{item->path, false, w->streams[*item->stream].unpacked};
        auto tested = output::member(run, m, decoder(archive, *w, *item, item->path), steps);
        if (!tested) return fail(tested.error());
    }
    return Counts{files, run.counts.bytes};
}

Result<Counts> extract(OpenArchive& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    auto w = open(archive);
    if (!w) return fail(w.error());
    // One flat list gives the budget and the loop below the same index for a member.
    std::vector<const wim::Item*> items;
    for (const auto& image : w->images)
        for (const wim::Item& item : image) items.push_back(&item);
    // Folders and reparse points count as 0 bytes, as no file content is written for them, even
    // when they have a stream.
    const auto size_of = [&](const wim::Item& item) -> std::uint64_t {
        return has_data(item) ? w->streams[*item.stream].unpacked : 0;
    };
    // The budget is asked about the members before the run is set up, so a refusal comes before
    // any member is processed. The total it grants is what the progress runs against.
    auto claim = budget.admit_members(dest, options, items.size(), [&](std::size_t i) {
        return budget::Item{items[i]->path, size_of(*items[i]), items[i]->is_dir};
    });
    if (!claim) return fail(claim.error());

    const std::optional<motw::Origin>& origin = archive.origin;
    output::Extraction run(dest, options, progress, claim->total, engine::marker(origin));
    output::Steps steps;
    steps.errors_named = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const wim::Item& item = *items[i];
        if (!options.takes_position(i)) continue;
        // Reparse points never reach output::member, so the choice by name and the check of the
        // target path have to be made in this branch.
        if (item.reparse) {
            if (!run.selector().takes(item.path)) continue;
            // A name that would leave the destination ends the extraction here too. The skip
            // names the member, as every left-out member is named, so that the command line
            // knows which file not to look for.
            if (auto target = pathutil::safe_join(dest, item.path); !target)
                return fail(target.error());
            progress.skipped.push_back(Skipped{item.path, reparse_reason()});
            continue;
        }
        const output::Member m{item.path, item.is_dir, size_of(item)};
        auto written = output::member(run, m, decoder(archive, *w, item, item.path), steps);
        if (!written) return fail(written.error());
    }
    // Reached only when no member failed, since an error above returns at once. Its own failure
    // makes the whole extraction fail, even though the members went through.
    if (auto finished = output::finish(run); !finished) return fail(finished.error());
    return run.counts;
}

}  // namespace quorvel::wim_fmt
