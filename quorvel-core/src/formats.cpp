/*
 * Connects the engine to the format modules through two constant tables, one row for each format
 * that is read and one for each kind that is written. A row holds function pointers, name endings
 * and, for read-only formats, the reasons to give the user; small adapters fit the modules whose
 * parameters differ from the table's. reader and writer index the tables by enumeration value,
 * while kind_for and refused_name search them by ending. open makes the OpenArchive that the
 * reader functions work on, and settles whether it is blank before it looks for a format.
 */
#include "quorvel/formats.hpp"

#include "quorvel/blank.hpp"
#include "quorvel/cab_fmt.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/iso_fmt.hpp"
#include "quorvel/rar_fmt.hpp"
#include "quorvel/sevenz_fmt.hpp"
#include "quorvel/sfx.hpp"
#include "quorvel/tar_fmt.hpp"
#include "quorvel/udf_fmt.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/wim_fmt.hpp"
#include "quorvel/zip_fmt.hpp"

namespace quorvel::formats {

namespace fs = std::filesystem;

namespace {

// The ZIP lister has no password to take.
Result<Listing> list_zip(OpenArchive& archive, const std::optional<std::string>& password,
                         std::vector<Skipped>* warnings) {
    (void)password;
    return zip_fmt::list(archive, warnings);
}

// The ZIP writer takes only the level and the password of the options.
Result<Counts> write_zip(const fs::path& archive, const std::vector<CreateInput>& inputs,
                         const CreateOptions& options, Progress& progress) {
    return zip_fmt::create(archive, inputs, options.level, options.password, progress);
}

// Takes the same two options as write_zip, so an archive written to a sink gets the same level and
// password as one written to a path.
Result<Counts> write_zip_into(io::Sink& out, const std::vector<CreateInput>& inputs,
                              const CreateOptions& options, Progress& progress) {
    return zip_fmt::create_into(out, inputs, options.level, options.password, progress);
}

// Only the password is handed on; the other options, the level among them, have no effect on a 7z
// written to a sink.
Result<Counts> write_sevenz_into(io::Sink& out, const std::vector<CreateInput>& inputs,
                                 const CreateOptions& options, Progress& progress) {
    return sevenz_fmt::create_into(out, inputs, options.password, progress);
}

// The self-extractor takes only the password of the options.
Result<Counts> write_sfx(const fs::path& archive, const std::vector<CreateInput>& inputs,
                         const CreateOptions& options, Progress& progress) {
    return sfx::create(archive, inputs, options.password, progress);
}

// A disc image is read through its UDF side or its ISO 9660 side, whichever it holds (a disc
// with both, through UDF when that side opens); neither side takes a password.
Result<Listing> list_disc(OpenArchive& archive, const std::optional<std::string>& password,
                          std::vector<Skipped>* warnings) {
    (void)password;
    (void)warnings;
    // Listing, testing and extracting must all choose the side by this same call. If one of them
    // chose differently, a disc holding both could list one set of members and extract another.
    // Nothing is added to warnings for a disc.
    return iso_fmt::file_system(archive.file) ? udf_fmt::list(archive) : iso_fmt::list(archive);
}

Result<Counts> test_disc(OpenArchive& archive, const std::optional<std::string>& password,
                         Progress& progress) {
    (void)password;
    return iso_fmt::file_system(archive.file) ? udf_fmt::test(archive, progress)
                                              : iso_fmt::test(archive, progress);
}

Result<Counts> extract_disc(OpenArchive& archive, const fs::path& dest,
                            const ExtractOptions& options, Progress& progress, Budget& budget) {
    return iso_fmt::file_system(archive.file)
               ? udf_fmt::extract(archive, dest, options, progress, budget)
               : iso_fmt::extract(archive, dest, options, progress, budget);
}

// Tar archives and single compressed files: one module reads them all.
constexpr Reader tar_row(Format format) {
    // The fields left out matter too: the engine takes a null check as no objection and a null
    // next_volume as no further volumes to count. The reasons stay empty because these formats can
    // be written, which reasons_match verifies. Lzma goes through the same module but has a row of
    // its own, since it is read-only and needs its reasons.
    return {.format = format,
            .list = &tar_fmt::list,
            .test = &tar_fmt::test,
            .extract = &tar_fmt::extract};
}

// Indexed by Format's value.
constexpr std::array<Reader, 12> READERS{{
    {.format = Format::Zip,
     .list = &list_zip,
     .test = &zip_fmt::test,
     .extract = &zip_fmt::extract},
    {.format = Format::SevenZ,
     .list = &sevenz_fmt::list,
     .test = &sevenz_fmt::test,
     .extract = &sevenz_fmt::extract},
    tar_row(Format::Tar),
    tar_row(Format::GZip),
    tar_row(Format::BZip2),
    tar_row(Format::Xz),
    tar_row(Format::Zstandard),
    {.format = Format::Rar,
     .list = &rar_fmt::list,
     .test = &rar_fmt::test,
     .extract = &rar_fmt::extract,
     .next_volume = &rar_fmt::next_volume,
     .read_only = {"RAR archives are read-only: Quorvel does not create or modify RAR archives.",
                   "RAR 压缩文件是只读的: Quorvel 不创建也不修改 RAR 压缩文件。"},
     .refused_endings = {".rar"},
     .refused = "Quorvel cannot create RAR archives (RAR is a proprietary format); name the "
                "archive .zip or .7z"},
    {.format = Format::DiscImage,
     .list = &list_disc,
     .test = &test_disc,
     .extract = &extract_disc,
     .read_only = {"An ISO disc image cannot be changed: every member is addressed by absolute "
                   "sector, so adding one means re-cutting the whole image. Extract it and "
                   "master a new one.",
                   "ISO 光盘映像不能修改: 每个成员按绝对扇区存放, 加一个文件就要重做整张映像。"
                   "请先解压, 再重新生成。"},
     .refused_endings = {".iso"},
     .refused = "Quorvel cannot create ISO disc images (an image is a file system, not a "
                "compressed archive); name the archive .zip, .7z or .tar"},
    {.format = Format::Cab,
     .list = &cab_fmt::list,
     .test = &cab_fmt::test,
     .extract = &cab_fmt::extract,
     .check = &cab_fmt::check_extractable,
     .read_only = {"CAB archives are read-only here: Quorvel does not create or modify them. Use "
                   "makecab to repack.",
                   "CAB 压缩文件是只读的: Quorvel 不创建也不修改 CAB。要重新打包请用 makecab。"},
     .refused_endings = {".cab"},
     .refused = "Quorvel cannot create CAB files (they are read-only here); use makecab, or name "
                "the archive .zip or .7z"},
    {.format = Format::Wim,
     .list = &wim_fmt::list,
     .test = &wim_fmt::test,
     .extract = &wim_fmt::extract,
     .read_only = {"A WIM image cannot be changed: its offset table, per-image metadata and XML "
                   "index address each other by offset and hash, so one more file means "
                   "rewriting all three. Extract it, or edit the image with Windows' DISM.",
                   "WIM 映像不能修改: 偏移表、每个映像的元数据和 XML 索引靠偏移与 SHA-1 互相寻址, "
                   "添一个文件要重写这三样。请先解压; 要编辑映像请用 Windows 的 DISM。"},
     .refused_endings = {".wim", ".swm", ".esd"},
     .refused = "Quorvel cannot create WIM images (a .wim is read-only here: its offset table, "
                "metadata and index address each other by offset and hash); use DISM, or name "
                "the archive .zip or .7z"},
    {.format = Format::Lzma,
     .list = &tar_fmt::list,
     .test = &tar_fmt::test,
     .extract = &tar_fmt::extract,
     .read_only = {"A bare .lzma stream holds one file, and nothing can be added to it.",
                   ".lzma 是单文件压缩格式, 只能包含一个文件, 不能再向其中添加。"},
     .refused_endings = {".lzma"},
     .refused = "Quorvel cannot write a bare .lzma stream; name the archive .xz, .zip or .7z"},
}};

// Indexed by CreateKind's value, which also puts every compound tar ending before the ending of
// its single-stream kind.
constexpr std::array<Writer, 12> WRITERS{{
    {.kind = CreateKind::SevenZ,
     .endings = {".7z"},
     .write = &sevenz_fmt::create,
     .write_into = &write_sevenz_into,
     .blank = true},
    {.kind = CreateKind::SevenZSfx, .endings = {".exe"}, .write = &write_sfx},
    {.kind = CreateKind::Zip,
     .endings = {".zip", ".zipx", ".jar"},
     .write = &write_zip,
     .write_into = &write_zip_into,
     .blank = true},
    {.kind = CreateKind::Tar,
     .endings = {".tar"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into,
     .blank = true},
    {.kind = CreateKind::TarGz,
     .endings = {".tar.gz", ".tgz"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into,
     .blank = true},
    {.kind = CreateKind::TarBz2,
     .endings = {".tar.bz2", ".tbz", ".tbz2"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into,
     .blank = true},
    {.kind = CreateKind::TarXz,
     .endings = {".tar.xz", ".txz"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into,
     .blank = true},
    {.kind = CreateKind::TarZst,
     .endings = {".tar.zst", ".tzst"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into,
     .blank = true},
    {.kind = CreateKind::GZip,
     .endings = {".gz"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into},
    {.kind = CreateKind::BZip2,
     .endings = {".bz2"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into},
    {.kind = CreateKind::Xz,
     .endings = {".xz"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into},
    {.kind = CreateKind::Zstandard,
     .endings = {".zst"},
     .write = &tar_fmt::create,
     .write_stream = &tar_fmt::create_into},
}};

// Compares each row's value with its index while compiling. With Tar at 2 and GZip at 3, swapping
// their rows would put 3 at place 2 and stop the build. It walks the tables and not the
// enumerations, so a new value needs its row added and the array's size raised by hand.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < READERS.size(); ++i)
        if (READERS[i].format != i) return false;
    for (std::size_t i = 0; i < WRITERS.size(); ++i)
        if (WRITERS[i].kind != i) return false;
    return true;
}
static_assert(rows_in_order(), "a row sits at its value's place");

// Exactly the formats that are only ever read give a reason, and a refusal of their names.
constexpr bool reasons_match() {
    // Each text must be empty exactly when the format can be written, so equality between "is
    // empty" and "is read-only" is the failing case. For RAR that compares false with true and
    // passes; a reason left on the ZIP row would compare false with false and fail. Only the
    // English reason is examined, so the Chinese one has to be kept in step by hand.
    for (const Reader& r : READERS) {
        const bool read_only = r.format.read_only();
        if (r.read_only.en.empty() == read_only || r.refused.empty() == read_only) return false;
    }
    return true;
}
static_assert(reasons_match(), "every read-only format says why");

// The name must already be in lower case, as the endings are. Rows with fewer than three endings
// leave empty views in the array, and since every name ends with an empty string, they have to be
// passed over or the first such row would match everything.
bool ends_with_any(std::string_view lowered, const std::array<std::string_view, 3>& endings) {
    for (std::string_view e : endings)
        if (!e.empty() && lowered.ends_with(e)) return true;
    return false;
}

}  // namespace

// The index is not checked, so the value must be one of the enumeration's. The reference is to a
// constant table and stays valid for the whole run.
const Reader& reader(Format format) {
    return READERS[format];
}

// Not every row has every way of writing: the self-extractor has only write, the tar kinds have
// write_stream and the ZIP and 7z rows write_into. Test a pointer before calling through it.
const Writer& writer(CreateKind kind) {
    return WRITERS[kind];
}

std::span<const Writer> writers() {
    return WRITERS;
}

// The text is English in both languages; only the sentence that Error::fmt puts around it is
// translated.
Error not_built(std::string_view what) {
    return Error::Unsupported{std::string(what) + " (not in this build yet)"};
}

// Format::Cab gives "CAB archives (not in this build yet)".
Error not_built(Format format) {
    return not_built(std::string(format.name()) + " archives");
}

// The first row that matches wins, so the table's order decides. "Backup.TAR.GZ" is lowered and
// meets ".tar.gz" in the TarGz row before the GZip row can claim it by ".gz"; with the rows the
// other way round it would become a bare GZip stream. A name with no known ending gives no kind.
std::optional<CreateKind> kind_for(std::string_view name) {
    const std::string lowered = utf8::ascii_lower(name);
    for (const Writer& w : WRITERS)
        if (ends_with_any(lowered, w.endings)) return w.kind;
    return std::nullopt;
}

// No value means only that the ending is not a read-only format's, not that an archive can be
// created under that name: "data.bin" gets nothing here and nothing from kind_for. The view
// returned points into the constant table, so it may be kept.
std::optional<std::string_view> refused_name(std::string_view name) {
    const std::string lowered = utf8::ascii_lower(name);
    for (const Reader& r : READERS)
        if (ends_with_any(lowered, r.refused_endings)) return r.refused;
    return std::nullopt;
}

// Empty for a format that can be written, as its row has no reason.
std::string read_only_reason(Format format) {
    const Text& reason = reader(format).read_only;
    return std::string(i18n::pick(reason.en, reason.zh));
}

// This does not depend on the format, so it is no row's reason: a 7z archive has no read_only
// text, yet in parts it cannot be changed.
std::string split_reason() {
    return i18n::text(
        "A split archive cannot be changed: extract it, or use the parts joined into one file.",
        "分卷压缩文件不能修改: 请先解压, 或用合并后的单个文件。");
}

// Ends in one of three ways: an error, a blank archive, or an archive with its format set. In a
// blank one the format keeps the Zip it was built with, which says nothing about the file, so
// callers test blank first, as list_with and extract do. When the volumes cannot be opened but the
// path is still found blank, the archive has no pieces to read.
Result<OpenArchive> open(const fs::path& path) {
    auto file = volumes::open(path);
    if (!file) {
        // Blank-ness is a matter of the metadata alone.
        if (auto kind = blank::blank_kind(path))
            return OpenArchive{path, ArchiveFile({}), kind, Format::Zip, {}};
        // The error reported is the one from opening the volumes, as the blank check adds none of
        // its own.
        return fail(file.error());
    }
    // The opened volumes move into the result, so the tests below and later the format's reader
    // work on the same open files instead of opening the path again.
    OpenArchive archive{path, std::move(*file), std::nullopt, Format::Zip, {}};
    // This has to come before the sniffing. try_sniff would name a format for a blank file as
    // well, and its reader would then look for structures in a file without content, where callers
    // now answer with an empty listing or report.
    archive.blank = blank::empty_kind(path, archive.file);
    if (archive.blank) return archive;
    auto format = Format::try_sniff(path, archive.file);
    if (!format) return fail(format.error());
    // The outer result was checked above for a failed read; here the bytes were read and no test
    // knew them, which is an error of its own for the user.
    if (!*format) return fail(Error::Unrecognised{});
    archive.format = **format;
    return archive;
}

}  // namespace quorvel::formats
