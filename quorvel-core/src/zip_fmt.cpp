#include "quorvel/zip_fmt.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>

#include "codecs/table.hpp"
#include "io/text.hpp"
#include "quorvel/mark.hpp"
#include "quorvel/output.hpp"
#include "quorvel/select.hpp"
#include "quorvel/sevenz_memory.hpp"
#include "quorvel/utf8.hpp"
#include "zip/reader.hpp"

namespace quorvel::zip_fmt {

namespace fs = std::filesystem;

namespace {

// Code page 437 for the bytes 0x80..0xFF: names that are not UTF-8 are read in it, as DOS
// tools stored them.
// clang-format off
constexpr std::array<char16_t, 128> CP437 = {
    0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7,
    0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,
    0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9,
    0xff, 0xd6, 0xdc, 0xa2, 0xa3, 0xa5, 0x20a7, 0x192,
    0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba,
    0xbf, 0x2310, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x3b1, 0xdf, 0x393, 0x3c0, 0x3a3, 0x3c3, 0xb5, 0x3c4,
    0x3a6, 0x398, 0x3a9, 0x3b4, 0x221e, 0x3c6, 0x3b5, 0x2229,
    0x2261, 0xb1, 0x2265, 0x2264, 0x2320, 0x2321, 0xf7, 0x2248,
    0xb0, 0x2219, 0xb7, 0x221a, 0x207f, 0xb2, 0x25a0, 0xa0,
};
// clang-format on

}  // namespace

std::string decode_name(std::string_view raw, bool keep_backslashes) {
    std::string name;
    if (utf8::valid(raw)) {
        name.assign(raw);
    } else {
        name.reserve(raw.size() * 2);
        for (unsigned char c : raw) {
            if (c < 0x80) {
                name += static_cast<char>(c);
            } else {
                utf8::append(name, CP437[c - 0x80]);
            }
        }
    }
    if (keep_backslashes) return name;
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

namespace {

// The name as tolmo shows and extracts it; the raw bytes themselves when they need no decoding.
bool plain_name(std::string_view raw) {
    return raw.find('\\') == std::string_view::npos && utf8::valid(raw);
}

// The row of a member whose name views the archive's pool, which `texts` holds; a name that needs
// decoding is kept in `texts`.
ArchiveEntry row(const zip::Member& m, TextStore& texts) {
    ArchiveEntry e;
    e.name = plain_name(m.name) ? m.name : texts.keep(decode_name(m.name));
    e.size = m.uncompressed_size;
    e.packed = m.compressed_size;
    e.is_dir = m.is_dir();
    e.modified = dos_time_utc(m.dos_date, m.dos_time);
    e.crc32 = m.crc32;
    e.method = zip::method_text(m.method);
    e.encrypted = m.encrypted();
    return e;
}

// The warning for an end record whose entry count or directory size disagrees with the entries
// that parse (a count wrapped at 65,535, a wrong size); the entries are believed.
std::optional<Skipped> stated_mismatch(const zip::Archive& archive, const fs::path& path) {
    const zip::Layout& l = archive.layout();
    if (!l.hints_disagree) return std::nullopt;
    const Error e = Error::message(
        "its end record says {} entries in {} bytes, but the central directory holds {} entries "
        "in {} bytes; every entry found is read",
        "结尾记录写的是 {} 个条目、{} 字节, 但中央目录实有 {} 个条目、{} 字节; "
        "已读取找到的全部条目",
        l.stated_entries, l.stated_size, l.entries, l.central_directory_size);
    return Skipped{utf8::path_text(path), e.fmt()};
}

// A refusal of the component to decode a member past the memory it was allowed.
Error convert(zip::Error e) {
    if (e.kind == zip::ErrorKind::MemoryLimit) return Error::DecoderMemory{e.needed, e.limit};
    return Error::from(std::move(e));
}

}  // namespace

Status check_lzma_dictionary(io::Source& source, const zip::RawMember& raw, std::uint64_t limit) {
    const zip::Member& m = raw.member;
    if (m.method != zip::Method::Lzma || m.encrypted()) return {};
    // The properties head the stored data: the dictionary size is read from them.
    const codecs::Method* lzma = codecs::zip_method(m.method_number);
    std::vector<std::uint8_t> header(lzma->header);
    if (raw.data_end - raw.data_offset < header.size()) return {};
    if (!source.read_exact_at(raw.data_offset, header)) return {};
    const std::uint64_t dictionary = lzma->memory(header);
    if (dictionary > limit) return fail(Error::DecoderMemory{dictionary, limit});
    return {};
}

zip::ReadOptions read_options(const zip::Member& member, const std::optional<std::string>& password,
                              const MemoryLimits& limits) {
    zip::ReadOptions options;
    if (member.encrypted() && password) options.password = *password;
    // The xz decoder keeps state of its own beside the dictionary, as for .xz streams; every
    // other decoder (the LZMA dictionary of an encrypted member included) gets the plain limit.
    const codecs::Method* codec = codecs::zip_method(member.compression_method());
    options.memory_limit = codec && codec->framed ? limits.stream : limits.decoder;
    return options;
}

namespace {

// The decoding reader of a member whose local header was just read and checked.
Result<zip::MemberReader> open_member(zip::Archive& archive, std::size_t index,
                                      const zip::RawMember& raw,
                                      const std::optional<std::string>& password,
                                      const MemoryLimits& limits) {
    const zip::Member& member = archive.member(index);
    auto reader = zip::open_data(archive.source(), member, raw.data_offset,
                                 read_options(member, password, limits));
    if (!reader) return fail(convert(std::move(reader.error())));
    return std::move(*reader);
}

}  // namespace

std::int64_t dos_time_utc(std::uint16_t date, std::uint16_t time) {
    const std::int64_t year = 1980 + (date >> 9);
    const std::int64_t month = (date >> 5) & 15;
    const std::int64_t day = date & 31;
    const std::int64_t hour = time >> 11;
    const std::int64_t minute = (time >> 5) & 63;
    const std::int64_t second = 2 * (time & 31);
    return io::civil_seconds(year, month, day, hour, minute, second);
}

namespace {

// Where a member's stored bytes lie in the archive.
struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t index = 0;
};

// The refusal of members whose stored bytes overlap (`a` and `b` by index): several
// central-directory entries over one piece of data unpack it again and again (a decompression
// bomb that the ratio check cannot see, since every member alone looks fine).
Error overlap(const zip::Archive& archive, std::size_t a, std::size_t b) {
    std::uint64_t unpacked = 0;
    for (std::size_t i = 0; i < archive.size(); ++i)
        if (__builtin_add_overflow(unpacked, archive.member(i).uncompressed_size, &unpacked))
            unpacked = UINT64_MAX;
    return Error::Bomb{unpacked, archive.source().size(), decode_name(archive.member(a).name),
                       decode_name(archive.member(b).name)};
}

// The first overlap among spans in the order of their starts, then of their ends and indices.
std::optional<std::pair<std::size_t, std::size_t>> first_overlap(std::vector<Span>& spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return std::tie(a.start, a.end, a.index) < std::tie(b.start, b.end, b.index);
    });
    const Span* reach = nullptr;  // the span reaching furthest so far
    for (const Span& s : spans) {
        if (reach && s.start < reach->end)
            return std::pair{std::min(reach->index, s.index), std::max(reach->index, s.index)};
        if (!reach || s.end > reach->end) reach = &s;
    }
    return std::nullopt;
}

// Where a member's stored bytes lie, for one that unpacks to something: a member that unpacks to
// nothing cannot be a bomb, however its data lie (two records of one empty member are harmless).
std::optional<Span> span_of(const zip::RawMember& raw, std::size_t index) {
    if (raw.data_end <= raw.data_offset || raw.member.uncompressed_size == 0) return std::nullopt;
    return Span{raw.data_offset, raw.data_end, index};
}

// Checks every member's local header, so that a damaged one fails before anything is read or
// written, and hands each to `each`. With `apart`, then refuses members whose stored bytes
// overlap (raw copying and repair never ask). Members stored one after another, as writers store
// them, are judged on the way, each against the furthest end so far; only an archive whose data
// lie out of order has its spans gathered and sorted, in a second walk.
Status walk_members(zip::Archive& archive, const std::function<void(const zip::RawMember&)>& each,
                    bool apart) {
    bool ordered = true;
    std::optional<Span> last, reach;
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        auto raw = archive.open_raw(i);
        if (!raw) return fail(convert(std::move(raw.error())));
        if (each) each(*raw);
        const auto s = apart && ordered ? span_of(*raw, i) : std::nullopt;
        if (!s) continue;
        if (last && s->start <= last->start) {
            ordered = false;
            continue;
        }
        last = s;
        if (!found && reach && s->start < reach->end) found = std::pair{reach->index, s->index};
        if (!reach || s->end > reach->end) reach = s;
    }
    if (apart && !ordered) {
        std::vector<Span> spans;
        for (std::size_t i = 0; i < archive.size(); ++i) {
            auto raw = archive.open_raw(i);
            if (!raw) return fail(convert(std::move(raw.error())));
            if (auto s = span_of(*raw, i)) spans.push_back(*s);
        }
        found = first_overlap(spans);
    }
    if (found) return fail(overlap(archive, found->first, found->second));
    return {};
}

// Every member's row, each local header checked on the way.
Result<Listing> rows_of(zip::Archive& archive) {
    Listing rows;
    rows.texts.hold(archive.pool());
    rows.reserve(archive.size());
    auto walked = walk_members(
        archive, [&](const zip::RawMember& raw) { rows.push_back(row(raw.member, rows.texts)); },
        false);
    if (!walked) return fail(walked.error());
    return rows;
}

// Decodes every member of an open archive and checks it.
Result<Counts> test_archive(zip::Archive& archive, const std::optional<std::string>& password,
                            Progress& progress) {
    // No rows are kept: the total is all a test needs before it reads.
    std::uint64_t total = 0;
    auto walked = walk_members(
        archive,
        [&](const zip::RawMember& raw) {
            if (!raw.member.is_dir()) total += raw.member.uncompressed_size;
        },
        true);
    if (!walked) return fail(walked.error());
    const MemoryLimits limits;
    ExtractOptions discard;
    discard.destination = Destination::Discard;
    output::Extraction run({}, discard, progress, total);
    output::Steps steps;
    steps.errors_named = true;  // the texts below name the member in full
    for (std::size_t i = 0; i < archive.size(); ++i) {
        auto raw = archive.open_raw(i);
        if (!raw) return fail(convert(std::move(raw.error())));
        const bool encrypted = raw->member.encrypted();
        if (auto checked = check_lzma_dictionary(archive.source(), *raw, limits.decoder); !checked)
            return fail(checked.error());
        auto reader = open_member(archive, i, *raw, password, limits);
        if (!reader) return fail(reader.error());
        const std::string name = decode_name(raw->member.name);
        output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            auto n = reader->read(buf);
            if (n) return *n;
            if (n.error().kind == zip::ErrorKind::MemoryLimit) return fail(convert(n.error()));
            if (encrypted)
                return fail(Error::message("{}: checksum failed (wrong password or damaged file)",
                                           "{}: 数据校验失败 (密码错误或文件已损坏)", name));
            const Error io = Error::io(n.error().display(), n.error().os_error);
            return fail(
                Error::message("{}: data is damaged ({})", "{}: 数据已损坏 ({})", name, io.fmt()));
        };
        output::Member member{name, raw->member.is_dir(), raw->member.uncompressed_size};
        auto tested = output::member(run, member, decode, steps);
        if (!tested) return fail(tested.error());
    }
    return run.counts;
}

}  // namespace

Result<Listing> list(OpenArchive& opened, std::vector<Skipped>* warnings) {
    auto archive = zip::Archive::open(opened.file);
    if (!archive) return fail(Error::from(std::move(archive.error())));
    auto rows = rows_of(*archive);
    if (rows && warnings)
        if (auto w = stated_mismatch(*archive, opened.path)) warnings->push_back(std::move(*w));
    return rows;
}

Result<Listing> list(const fs::path& path, std::vector<Skipped>* warnings) {
    auto opened = formats::open(path);
    if (!opened) return fail(opened.error());
    return list(*opened, warnings);
}

Result<Listing> list(io::Source& source) {
    auto archive = zip::Archive::open(source);
    if (!archive) return fail(Error::from(std::move(archive.error())));
    return rows_of(*archive);
}

Result<Counts> test(const fs::path& path, const std::optional<std::string>& password,
                    Progress& progress) {
    auto opened = formats::open(path);
    if (!opened) return fail(opened.error());
    return test(*opened, password, progress);
}

Result<Counts> test(io::Source& source, const std::optional<std::string>& password,
                    Progress& progress) {
    auto archive = zip::Archive::open(source);
    if (!archive) return fail(Error::from(std::move(archive.error())));
    return test_archive(*archive, password, progress);
}

Result<Counts> test(OpenArchive& opened, const std::optional<std::string>& password,
                    Progress& progress) {
    auto archive = zip::Archive::open(opened.file);
    if (!archive) return fail(Error::from(std::move(archive.error())));
    if (auto w = stated_mismatch(*archive, opened.path)) progress.skipped.push_back(std::move(*w));
    return test_archive(*archive, password, progress);
}

Result<Counts> extract(OpenArchive& opened, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    auto open_zip = zip::Archive::open(opened.file);
    if (!open_zip) return fail(Error::from(std::move(open_zip.error())));
    zip::Archive& archive = *open_zip;
    const std::optional<motw::Origin>& origin = opened.origin;
    // No rows are kept either: the budget and the extraction decode each name as they come to it.
    if (auto walked = walk_members(archive, {}, true); !walked) return fail(walked.error());
    if (auto w = stated_mismatch(archive, opened.path)) progress.skipped.push_back(std::move(*w));

    std::string name;  // the item's name, until the next item
    auto claim = budget.admit_members(dest, options, archive.size(), [&](std::size_t i) {
        const zip::Member m = archive.member(i);
        name = decode_name(m.name);
        return budget::Item{name, m.uncompressed_size, m.is_dir()};
    });
    if (!claim) return fail(claim.error());

    output::Extraction run(dest, options, progress, claim->total, engine::marker(origin));
    output::Steps steps;
    steps.tick_first = true;  // every selected member, folders too, is ticked before it is joined
    const MemoryLimits limits;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        if (!options.takes_position(i)) continue;
        auto raw = archive.open_raw(i);
        if (!raw) return fail(convert(std::move(raw.error())));
        name = decode_name(raw->member.name);
        if (!run.selector().takes(name)) continue;
        if (auto checked = check_lzma_dictionary(archive.source(), *raw, limits.decoder); !checked)
            return fail(checked.error());
        const bool encrypted = raw->member.encrypted();
        auto reader = open_member(archive, i, *raw, options.password, limits);
        if (!reader) return fail(reader.error());
        output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            auto n = reader->read(buf);
            if (n) return *n;
            if (n.error().kind == zip::ErrorKind::MemoryLimit) return fail(convert(n.error()));
            // Data of an encrypted member that fails its checks is what a wrong password looks
            // like; a failing read of the archive file itself stays a file error.
            if (encrypted && n.error().os_error == 0) return fail(Error::WrongPassword{});
            return fail(Error::io(n.error().display(), n.error().os_error));
        };
        output::Member member{name, raw->member.is_dir(), raw->member.uncompressed_size};
        auto written = output::member(run, member, decode, steps);
        if (!written) return fail(written.error());
    }
    if (auto finished = output::finish(run); !finished) return fail(finished.error());
    return run.counts;
}

}  // namespace quorvel::zip_fmt
