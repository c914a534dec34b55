// Repairing a damaged ZIP archive from its local headers: the signatures are taken as the scan
// finds them, each member is decoded and checked, and what checks is copied as it is stored into
// a new archive.
#include <fcntl.h>

#include <unordered_set>

#include "quorvel/create.hpp"
#include "quorvel/format.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"
#include "quorvel/zip_fmt.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"

namespace quorvel::maintain {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PIECE = io::PIECE;

Error not_zip() {
    return Error::Unsupported{i18n::text(
        "Only ZIP archives can be repaired (repairing RAR needs WinRAR's recovery record)",
        "只能修复 ZIP 压缩文件 (RAR 的修复依赖 WinRAR 的恢复记录, 不在本程序范围内)")};
}

// Why a member could not be read, from the component's refusal or failure.
std::string reason_for(const zip::Error& e) {
    switch (e.kind) {
        case zip::ErrorKind::InvalidPassword:
            return i18n::text("wrong password", "密码错误");
        case zip::ErrorKind::MemoryLimit:
            return Error(Error::DecoderMemory{e.needed, e.limit}).fmt();
        case zip::ErrorKind::UnsupportedArchive:
            return i18n::text("cannot be read: {}", "无法读取: {}", e.display());
        default:
            return i18n::text("damaged: {}", "数据损坏: {}", e.display());
    }
}

// The state of one repair: the archive read, the writer fed, the report filled.
class Repair {
  public:
    Repair(ArchiveFile& file, const std::optional<std::string>& password, Progress& progress)
        : file_(file), password_(password), progress_(progress), headers_(file, 64 * 1024) {}

    // Scans the whole archive into `writer`; fatal errors only (a stop, a failed write).
    Status run(zip::Writer& writer, RepairReport& report) {
        zip::SignatureScan scan(file_);
        std::uint64_t from = 0;
        for (;;) {
            auto next = scan.next(from);
            if (!next) return fail(Error::from(std::move(next.error())));
            if (!*next) return {};
            const std::uint64_t offset = **next;
            from = offset + 1;
            if (!tick(offset)) return fail(Error::Cancelled{});
            auto end = member_at(offset, writer, report);
            if (!end) return fail(end.error());
            // Signatures inside a recovered member's data are not members of this archive.
            if (*end) from = **end;
        }
    }

    std::uint64_t bytes = 0;  // the plain bytes of the recovered members

  private:
    bool tick(std::uint64_t at) { return progress_.tick(stage::REPAIRING, "", at, file_.size()); }

    void lose(RepairReport& report, std::string name, std::string reason) {
        if (report.lost.size() < MAX_LISTED_LOST) {
            report.lost.push_back({std::move(name), std::move(reason)});
        } else {
            report.unlisted++;
        }
    }

    // The member at a signature: where the recovered member ends, none when nothing was
    // recovered there.
    Result<std::optional<std::uint64_t>> member_at(std::uint64_t offset, zip::Writer& writer,
                                                   RepairReport& report) {
        using None = std::optional<std::uint64_t>;
        auto entry = zip::read_local_header(headers_, offset, true);
        if (!entry) return None{};  // no member here, only the bytes of a signature
        const zip::Member& m = entry->member;
        std::string name = zip_fmt::decode_name(m.name, true);
        if (name.empty() || seen_.contains(name)) return None{};
        if (entry->cut) {
            lose(report, std::move(name),
                 i18n::text("damaged: the archive ends inside its data",
                            "数据损坏: 压缩文件在其数据中途结束"));
            return None{};
        }
        if (m.encrypted() && !password_) {
            seen_.insert(name);
            lose(report, std::move(name),
                 i18n::text("encrypted, needs a password", "已加密, 需要密码"));
            return None{};
        }
        auto raw = checked(*entry);
        if (!raw) {
            lose(report, std::move(name), std::move(raw.error()));
            return None{};
        }
        if (auto copied = writer.copy_raw(file_, *raw); !copied)
            return fail(Error::from(std::move(copied.error())));
        bytes += raw->member.uncompressed_size;
        seen_.insert(name);
        if (m.encrypted()) report.encrypted.push_back(name);
        report.recovered.push_back(std::move(name));
        return None{raw->next_offset};
    }

    // The member's bounds once its data decoded and checked; the reason it is lost otherwise.
    std::expected<zip::RawMember, std::string> checked(const zip::LocalEntry& entry) {
        const zip::Member& m = entry.member;
        const zip::ReadOptions options = zip_fmt::read_options(m, password_, limits_);
        const std::uint64_t end = entry.data_end.value_or(file_.size());
        zip::RawMember raw{m, entry.header_offset, entry.data_offset, end, end};
        if (auto lzma = zip_fmt::check_lzma_dictionary(file_, raw, limits_.decoder); !lzma)
            return std::unexpected(lzma.error().fmt());
        if (!entry.data_end) {
            // Sizes after the data: data that end by themselves are decoded to find them.
            auto settled = zip::settle_descriptor(file_, entry, options);
            if (!settled) {
                const zip::ErrorKind kind = settled.error().kind;
                if (kind == zip::ErrorKind::UnsupportedArchive ||
                    kind == zip::ErrorKind::InvalidArchive)
                    return std::unexpected(i18n::text(
                        "its sizes follow its data and cannot be found: {}",
                        "其大小记录在数据之后, 无法确定: {}", settled.error().display()));
                return std::unexpected(reason_for(settled.error()));
            }
            return std::move(*settled);
        }
        auto reader = zip::open_data(file_, m, entry.data_offset, options);
        if (!reader) return std::unexpected(reason_for(reader.error()));
        buffer_.resize(PIECE);
        for (;;) {
            auto n = reader->read(buffer_);
            if (!n) return std::unexpected(reason_for(n.error()));
            if (*n == 0) break;
        }
        return raw;
    }

    ArchiveFile& file_;
    const std::optional<std::string>& password_;
    Progress& progress_;
    io::Reader headers_;
    const zip_fmt::MemoryLimits limits_;
    std::unordered_set<std::string> seen_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

fs::path repaired_name(const fs::path& archive) {
    std::string name;
    if (archive.has_filename() && archive.filename() != "." && archive.filename() != "..") {
        name = utf8::lossy(archive.filename().native());
        if (auto n = volumes::numbered(archive.filename())) name = utf8::lossy(n->stem);
    }
    if (name.empty()) name = "archive.zip";
    const fs::path folder = archive.has_filename() ? archive.parent_path() : archive;
    return folder / ("rebuilt." + name);
}

Result<RepairReport> repair_zip(const fs::path& archive, const std::optional<std::string>& password,
                                Progress& progress, bool replace) {
    auto file = volumes::open(archive);
    if (!file) return fail(file.error());
    auto format = Format::try_sniff(archive, *file);
    if (!format || *format != Format::Zip) {
        zip::SignatureScan scan(*file);
        auto first = scan.next(0);
        if (!first) return fail(Error::from(std::move(first.error())));
        if (!*first) return fail(not_zip());
    }
    RepairReport report;
    report.output = repaired_name(archive);
    Repair repair(*file, password, progress);
    auto write = [&](const fs::path& path) -> Result<Counts> {
        auto sink = io::FileSink::open(path, O_CREAT | O_TRUNC, 0666);
        if (!sink) return fail(Error::io(sink.error().text, sink.error().code));
        zip::Writer writer = zip::Writer::create(**sink);
        if (auto r = repair.run(writer, report); !r) return fail(r.error());
        if (report.recovered.empty())
            return fail(
                Error::message("No recoverable files were found", "没有找到可以恢复的文件"));
        if (auto f = writer.finish(); !f) return fail(Error::from(std::move(f.error())));
        if (auto c = (*sink)->close(); !c) return fail(Error::io(c.error().text, c.error().code));
        return Counts{report.recovered.size(), repair.bytes};
    };
    auto written = engine::write_replacing(report.output, {}, write, !replace);
    if (!written) {
        for (auto& lost : report.lost) progress.skipped.push_back({lost.name, lost.reason});
        return fail(written.error());
    }
    if (!progress.tick(stage::REPAIRED, "", file->size(), file->size()))
        return fail(Error::Cancelled{});
    return report;
}

}  // namespace quorvel::maintain
