/*
 * Joins the disc image reader to the rest of the program: its faults become the program's errors
 * with text in two languages, and its members become a listing, a test run or extracted files.
 * Listing, testing and extracting all walk positions 0 to count - 1, asking rows(i) what a member
 * is and, for the last two, content(i) for a decoder of its bytes. A position must therefore mean
 * the same member in both functions and on every call. Member errors stop a walk at once.
 */
#include "disc_common.hpp"

#include <array>

#include <fmt/args.h>

#include "quorvel/i18n.hpp"
#include "quorvel/mark.hpp"

namespace quorvel::disc_common {

namespace {

// One fault's text in both languages. The two texts are filled from the same arguments, so they
// need the same placeholders in the same order. The arguments arrive as strings, so a numeric
// format such as {:x} would throw when the message is built. The code is there for
// words_in_order(); the lookup goes by position.
struct Wording {
    disc::Code code;
    std::string_view en, zh;
};

using C = disc::Code;

// Every fault the component reports, in the order of its codes.
constexpr std::array<Wording, 54> WORDS{{
    {C::Io, "{}", "{}"},
    {C::Cancelled, "", ""},
    {C::Unrecognised, "", ""},
    {C::BothEndian,
     "A volume descriptor's field at offset {} disagrees with itself ({} / {}); the image is "
     "probably damaged",
     "卷描述符偏移 {} 处的大小字段前后不一致 ({} / {})，光盘映像可能已损坏"},
    {C::BadBlockSize, "A volume descriptor declares an impossible block size of {}",
     "卷描述符声明了不可能的块大小 {}"},
    {C::ShortRoot, "The root directory record in a volume descriptor is only {} bytes",
     "卷描述符里的根目录记录只有 {} 字节"},
    {C::RootAtZero, "The root directory in a volume descriptor points at block 0",
     "卷描述符里的根目录指向第 0 块"},
    {C::OnlyUdf, "This disc image has only a UDF file system, and its UDF side could not be read",
     "这张光盘映像只有 UDF 文件系统可用，而它的 UDF 部分无法读取"},
    {C::Sector16Cut, "The image is truncated: the volume descriptor at sector 16 is cut short",
     "光盘映像不完整: 第 16 扇区的卷描述符被截断"},
    {C::NoIsoVolume,
     "The image holds no ISO 9660 volume: its descriptor set has neither a primary nor a Joliet "
     "descriptor",
     "光盘映像里没有 ISO 9660 卷: 卷描述符集里既没有主描述符, 也没有 Joliet 描述符"},
    {C::IsoDirectoryBudget,
     "Reading the directories passed {} bytes (they overlap one another), past this program's "
     "limit; the image may have been crafted",
     "读取目录已超过 {} 字节 (目录之间互相重叠)，超出本程序的上限，映像可能是特意构造的"},
    {C::RecordBounds, "A directory record at offset {} claims {} bytes",
     "目录记录越界: 偏移 {} 处声明了 {} 字节"},
    {C::NameBounds, "A directory record claims a {}-byte name it does not have",
     "目录记录的文件名长度 {} 超出了记录本身"},
    {C::RelocatedNoDot,
     "A Rock Ridge relocated directory (block {}) does not start with a \".\" record",
     "Rock Ridge 重定位目录 (第 {} 块) 不是以 \".\" 记录开头的目录"},
    {C::IsoTooManyMembers,
     "The image lists more than {} members, past this program's limit; it may have been crafted",
     "光盘映像列出的成员超过 {} 个，超出本程序的上限，映像可能是特意构造的"},
    {C::IsoTooDeep,
     "Directories nest deeper than {} levels, past what this program will read; the image is "
     "probably damaged",
     "目录嵌套超过 {} 层，超出本程序愿意读取的深度，光盘映像可能已损坏"},
    {C::DirectoryTooBig,
     "A directory claims {} bytes, past what this program will read; the image is probably "
     "damaged",
     "目录声明了 {} 字节, 超出本程序愿意读取的上限, 镜像可能已损坏"},
    {C::DirectoryBadStart, "A directory starts at an impossible block: {}",
     "目录的起始块 {} 不成立"},
    {C::DirectoryPastEnd,
     "The image is truncated: a directory needs byte {} but the file ends at {}",
     "光盘映像不完整: 目录需要读到第 {} 字节, 文件只有 {} 字节"},
    {C::NoAnchor, "No UDF anchor descriptor was found at sector 256",
     "第 256 扇区没有找到 UDF 的锚点描述符"},
    {C::LogicalBlockSize,
     "A logical volume declares a block size of {}, not the {} its sectors are",
     "逻辑卷声明块大小 {}，与扇区大小 {} 不同"},
    {C::NoPartition, "The volume descriptor sequence has no partition descriptor",
     "卷描述符序列里没有分区描述符"},
    {C::NoLogicalVolume, "The volume descriptor sequence has no logical volume descriptor",
     "卷描述符序列里没有逻辑卷描述符"},
    {C::NoMappedPartition,
     "The logical volume's partition map names no partition this program can read",
     "逻辑卷的分区映射没有指出本程序能读的分区"},
    {C::PartitionNotFound,
     "The logical volume's partition map names partition {}, but no partition descriptor has "
     "that number",
     "逻辑卷的分区映射指向分区 {}，但没有哪个分区描述符是这个编号"},
    {C::ShortDescriptor, "A descriptor is only {} bytes", "描述符太短: {} 字节"},
    {C::TagChecksum, "A descriptor tag fails its checksum; the image is probably damaged",
     "描述符标签校验和不对，映像可能已损坏"},
    {C::TagLocation, "A descriptor says it lives at block {} but was found at block {}",
     "描述符自述位于第 {} 块，实际在第 {} 块"},
    {C::MetadataPartition,
     "This UDF uses a metadata partition (UDF 2.50, usual on Blu-ray); only physical partitions "
     "are supported",
     "这个 UDF 用了元数据分区 (UDF 2.50，蓝光常见)，本程序只支持物理解分区"},
    {C::FileSetUnmapped, "The file set descriptor lives in a partition this reader has not mapped",
     "文件集描述符在一个本程序没有映射的分区上"},
    {C::NotFileSet, "Block {} should be a file set descriptor but is {}",
     "第 {} 块应该是文件集描述符，实际是 {}"},
    {C::RootNotDirectory, "The root file entry is not a directory", "根目录不是目录"},
    {C::BlockRange, "Block {} is out of range", "块号 {} 太大"},
    {C::BlockPastEnd, "The image is truncated: block {} is past the end of the file",
     "映像不完整: 第 {} 块超出了文件末尾"},
    {C::DataUnmapped, "File data lives in a partition this reader has not mapped",
     "文件数据在一个本程序没有映射的分区上"},
    {C::FileUnmapped, "A file lives in a partition this reader has not mapped",
     "文件在一个本程序没有映射的分区上"},
    {C::IcbLength, "A file entry claims {} bytes, not the {} of a block",
     "文件入口的长度声明为 {} 字节，不是一个块 ({})"},
    {C::NotFileEntry, "Block {} should be a file entry but is {}",
     "第 {} 块应该是文件入口，实际是 {}"},
    {C::EntryTooSmall, "A file entry is too small", "文件入口太小"},
    {C::AttributesPastEntry, "A file entry's extended attributes run past it",
     "文件入口的扩展属性长度越界"},
    {C::AllocationType,
     "A file entry uses an allocation descriptor type this program does not know",
     "文件入口用了本程序不认识的分配描述符类型"},
    {C::ChainLoop,
     "A file's chain of allocation descriptors loops or runs past {} links; the image is probably "
     "damaged",
     "文件的分配描述符链成环或过长 (超过 {} 段)，映像可能已损坏"},
    {C::ExtentsOver,
     "A file entry declares {} bytes but its extents add up to {}; the image is probably damaged",
     "文件入口声明 {} 字节，但它的数据片段多达 {} 字节，映像可能已损坏"},
    {C::ExtentsUnder,
     "A file entry declares {} bytes but its extents hold only {}; the image is probably damaged",
     "文件入口声明 {} 字节，但它的数据片段只有 {} 字节，映像可能已损坏"},
    {C::TooManyExtents,
     "The image holds more than {} data extents, past this program's limit; it may have been "
     "crafted",
     "映像里的数据片段超过 {} 个，超出本程序的上限，映像可能是特意构造的"},
    {C::NotAllocationExtent, "Block {} should be an allocation extent descriptor but is {}",
     "第 {} 块应该是分配扩展描述符，实际是 {}"},
    {C::AllocationExtentPast,
     "An allocation extent descriptor claims {} bytes of descriptors, past its own block",
     "分配扩展描述符声明了 {} 字节的描述符，超出了它所在的块"},
    {C::ObjectTooBig, "A member claims {} bytes, past what this program will read at once",
     "一个成员声明 {} 字节，超出本程序愿意一次读入的上限"},
    {C::ObjectPastEnd, "The image is truncated: member data runs past the end of the file",
     "映像不完整: 成员数据超出了文件末尾"},
    {C::UdfDirectoryBudget,
     "Reading the directories passed {} bytes (several share the same data), past this program's "
     "limit; the image may have been crafted",
     "读取目录已超过 {} 字节 (多个目录共用同一份数据)，超出本程序的上限，映像可能是特意构造的"},
    {C::BadIdentifier,
     "Directory {} has no valid file identifier descriptor at offset {}; the image is probably "
     "damaged",
     "目录 {} 在偏移 {} 处不是合法的文件标识描述符，映像可能已损坏"},
    {C::UdfTooManyMembers,
     "The image lists more than {} members, past this program's limit; it may have been crafted",
     "映像列出的成员超过 {} 个，超出本程序的上限，映像可能是特意构造的"},
    {C::UdfTooDeep,
     "Directories nest deeper than {} levels, past what this program will read; the image is "
     "probably damaged",
     "目录嵌套超过 {} 层，超出本程序愿意读取的深度，映像可能已损坏"},
    {C::LinkTooBig,
     "A symbolic link claims {} bytes of path, past this program's limit of {}; the image may "
     "have been crafted",
     "一个符号链接声明了 {} 字节的路径，超出本程序的上限 {}，映像可能是特意构造的"},
}};

// Proves at compile time that the row at index i carries code i, which worded() relies on when it
// indexes without a search. If a row were dropped while the size stayed 54, the array would end in
// a zeroed row whose code is 0 instead of 53, and the check would fail.
constexpr bool words_in_order() {
    for (std::size_t i = 0; i < WORDS.size(); ++i)
        if (static_cast<std::size_t>(WORDS[i].code) != i) return false;
    // Ties the table's length to the last code: LinkTooBig has to be 53 for 54 rows. A code added
    // after it needs its own row, a larger array size and its name here.
    return static_cast<std::size_t>(C::LinkTooBig) + 1 == WORDS.size();
}
static_assert(words_in_order(), "every code has its words at its place");

// Builds the message for a fault in the current language. For BadBlockSize with the one argument
// 7, the English text ends in "block size of 7". The reader must supply at least as many arguments
// as the text has placeholders, since fmt throws on a missing one and ignores extra ones.
std::string worded(const disc::Error& e) {
    const Wording& w = WORDS[static_cast<std::size_t>(e.code)];
    // The number of arguments is known only at run time, so they are gathered in a dynamic store
    // instead of being passed to fmt::format.
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    for (const std::string& a : e.args) args.push_back(a);
    return fmt::vformat(i18n::pick(w.en, w.zh), args);
}

constexpr std::string_view STORED_EN = "Stored", STORED_ZH = "存储";
constexpr std::string_view LINK_EN = "Symlink", LINK_ZH = "符号链接";

}  // namespace

// The kind, not the code, picks the type of error. Cancelled and Unrecognised return before
// worded() is reached, which is why their rows in the table can be empty. Damaged leaves the
// switch and becomes a plain message.
Error convert(const disc::Error& e) {
    switch (e.kind) {
        case disc::Kind::Io:
            // The first argument is the text of an I/O fault; without one the text is empty and
            // the system's error code still goes along.
            return Error::io(e.args.empty() ? std::string() : e.args.front(), e.os_code);
        case disc::Kind::Cancelled:
            return Error::Cancelled{};
        case disc::Kind::Unrecognised:
            return Error::Unrecognised{};
        case disc::Kind::Unsupported:
            return Error::Unsupported{worded(e)};
        case disc::Kind::Damaged:
            break;
    }
    return Error::Message{worded(e)};
}

// Makes the function that reports progress while directories are read. It is empty when there is
// nobody to report to, so it has to be tested before a call. It holds the progress pointer and a
// view of the stage name, and both must outlive it. The callback's answer is handed back
// unchanged.
std::function<bool()> on_directory(Progress* progress, std::string_view stage) {
    if (!progress || !progress->callback) return {};
    return [progress, stage] {
        // entry_total is read through the pointer at each call, so a later change to it shows in
        // the next event.
        return progress->callback(ProgressEvent{stage, "", 0, 0, 0, progress->entry_total});
    };
}

// Builds one entry for each position, in order and with folders included. extract() selects
// members by the same positions, so skipping or sorting rows here would make a selection hit the
// wrong members.
Listing list(std::size_t count, const Rows& rows) {
    Listing out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Row r = rows(i);
        ArchiveEntry e;
        // The row lasts for one turn of the loop, so its name goes into the texts held by the
        // listing.
        e.name = out.texts.keep(r.name);
        // Members are reported as stored without compression, so both sizes are the same.
        e.size = e.packed = r.size;
        e.is_dir = r.is_dir;
        e.modified = r.modified;
        e.method = r.link ? i18n::pick(LINK_EN, LINK_ZH) : i18n::pick(STORED_EN, STORED_ZH);
        out.push_back(e);
    }
    return out;
}

// A decoder that serves a link's target as the member's content. Six characters read through a
// buffer of four come out as 4, then 2, then 0 for the end; an empty target gives 0 at once. The
// decoder holds a view, so the characters must outlive it, and it is used up after one reading.
output::Decoder text(std::string_view target) {
    return [target, sent = false](std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
        const std::size_t n = sent ? 0 : std::min(buf.size(), target.size());
        std::copy_n(target.begin(), n, buf.begin());
        target.remove_prefix(n);
        sent = target.empty();
        return n;
    };
}

// Sends the content of each member through the same output::member() as extract(), with the
// destination set to discard, so both read members the same way.
Result<Counts> test(Progress& progress, std::size_t count, const Rows& rows,
                    const Content& content) {
    std::uint64_t total = 0;
    // The sizes come from the image and may add up to more than 64 bits hold. The sum then stays
    // at UINT64_MAX instead of wrapping to a small total.
    for (std::size_t i = 0; i < count; ++i)
        if (const Row r = rows(i); !r.is_dir && __builtin_add_overflow(total, r.size, &total))
            total = UINT64_MAX;
    ExtractOptions discard;
    discard.destination = Destination::Discard;
    output::Extraction run({}, discard, progress, total);
    output::Steps steps;
    steps.errors_named = true;  // the truncation texts name the member
    for (std::size_t i = 0; i < count; ++i) {
        const Row r = rows(i);
        // A folder has no content to read.
        if (r.is_dir) continue;
        auto tested = output::member(run, {r.name, false, r.size}, content(i), steps);
        if (!tested) return fail(tested.error());
    }
    return run.counts;
}

Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget,
                       std::size_t count, const Rows& rows, const Content& content) {
    // The budget is asked about the whole set of members before the first is written, so a refusal
    // leaves no output from this function. A folder counts as 0 bytes whatever size its row gives.
    auto claim = budget.admit_members(dest, options, count, [&](std::size_t i) {
        const Row r = rows(i);
        return budget::Item{r.name, r.is_dir ? 0 : r.size, r.is_dir};
    });
    if (!claim) return fail(claim.error());
    const std::optional<motw::Origin>& origin = archive.origin;
    // The progress total is the one the budget worked out, not a sum made here as in test().
    output::Extraction run(dest, options, progress, claim->total, engine::marker(origin));
    output::Steps steps;
    steps.errors_named = true;
    for (std::size_t i = 0; i < count; ++i) {
        // Tested before rows(i) and content(i), so a member that was not chosen costs neither
        // call.
        if (!options.takes_position(i)) continue;
        const Row r = rows(i);
        // A folder gets an empty decoder and content() is not called for it, so content() need
        // only handle members that are not folders.
        output::Decoder decode = r.is_dir ? output::Decoder{} : content(i);
        auto written = output::member(run, {r.name, r.is_dir, r.size}, decode, steps);
        if (!written) return fail(written.error());
    }
    // Runs once after the last member, and its failure fails the extraction even though every
    // chosen member went through.
    if (auto finished = output::finish(run); !finished) return fail(finished.error());
    return run.counts;
}

}  // namespace quorvel::disc_common
