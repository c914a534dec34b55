// Repairing a damaged ZIP archive from its local headers: the signatures are taken as the scan
// finds them, each member is decoded and checked, and what checks is copied as it is stored into
// a new archive.
#include <fcntl.h>

#include <algorithm>
#include <unordered_set>

#include "codecs/codec.hpp"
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

// A failed read of the archive itself is a file error, as anywhere else.
Error read_failure(const zip::Error& e) {
    return Error::io(e.text, e.os_error);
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
            if (!next) return fail(read_failure(next.error()));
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
        std::optional<zip::RawMember> raw;
        if (plain_stored(*entry)) {
            // Checked while it is copied: one pass over the data.
            raw = zip::RawMember{m, entry->header_offset, entry->data_offset, *entry->data_end,
                                 *entry->data_end};
            Checked tap(file_, *raw, *this);
            if (auto copied = writer.copy_raw(tap, *raw); !copied) {
                if (stopped_) return fail(Error::Cancelled{});
                if (uncopied(copied.error())) {
                    lose(report, std::move(name), uncopied_reason(copied.error()));
                    return None{};
                }
                if (!tap.mismatch) return fail(Error::from(std::move(copied.error())));
                if (auto dropped = writer.discard(); !dropped)
                    return fail(Error::from(std::move(dropped.error())));
                lose(report, std::move(name),
                     i18n::text("damaged: {}", "数据损坏: {}", zip::INVALID_CHECKSUM));
                return None{};
            }
        } else {
            auto decoded = checked(*entry);
            if (stopped_) return fail(Error::Cancelled{});
            if (!decoded) {
                lose(report, std::move(name), std::move(decoded.error()));
                return None{};
            }
            raw = std::move(*decoded);
            if (auto copied = writer.copy_raw(file_, *raw); !copied) {
                if (!uncopied(copied.error())) return fail(Error::from(std::move(copied.error())));
                lose(report, std::move(name), uncopied_reason(copied.error()));
                return None{};
            }
        }
        bytes += raw->member.uncompressed_size;
        seen_.insert(name);
        if (m.encrypted()) report.encrypted.push_back(name);
        report.recovered.push_back(std::move(name));
        return None{raw->next_offset};
    }

    // A member the writer refused before writing any of it (its central record could not hold
    // its extra fields): it is lost, not the members recovered so far.
    static bool uncopied(const zip::Error& e) {
        return e.kind == zip::ErrorKind::UnsupportedArchive;
    }
    static std::string uncopied_reason(const zip::Error& e) {
        return i18n::text("cannot be copied: {}", "无法复制: {}", e.display());
    }

    // Stored data in the clear, whose sizes are known and agree: the CRC-32 of the bytes copied
    // is all there is to check.
    static bool plain_stored(const zip::LocalEntry& entry) {
        const zip::Member& m = entry.member;
        return entry.data_end && !m.encrypted() && m.method_number == 0 &&
               (m.flags & zip::FLAG_STRONG_ENCRYPTION) == 0 && m.compressed_size > 0 &&
               m.compressed_size == m.uncompressed_size;
    }

    // The archive as a raw copy reads it, with the CRC-32 of the member's data taken on the way;
    // the read that completes the data fails when it does not match (or when a tick says stop).
    class Checked final : public io::Source {
      public:
        Checked(io::Source& inner, const zip::RawMember& raw, Repair& repair)
            : inner_(inner), raw_(raw), repair_(repair) {}
        io::Result<std::size_t> read_at(std::uint64_t offset,
                                        std::span<std::uint8_t> buf) override {
            auto n = inner_.read_at(offset, buf);
            if (!n) return n;
            if (offset != next_) {  // a copy reads front to back: anything else goes unchecked
                mismatch = true;
                return io::fail(io::Error::message("the data were not read in order"));
            }
            next_ = offset + *n;
            const std::uint64_t lo = std::max(offset, raw_.data_offset);
            const std::uint64_t hi = std::min(next_, raw_.data_end);
            if (lo < hi) {
                crc_.update(buf.subspan(lo - offset, hi - lo));
                if (!repair_.tick(hi)) {
                    repair_.stopped_ = true;
                    return io::fail(io::Error::message(std::string(CANCELLED_TEXT)));
                }
                if (hi == raw_.data_end && crc_.value() != raw_.member.crc32) {
                    mismatch = true;
                    return io::fail(io::Error::message(std::string(zip::INVALID_CHECKSUM)));
                }
            }
            return n;
        }
        std::uint64_t size() const override { return inner_.size(); }
        bool mismatch = false;

      private:
        io::Source& inner_;
        const zip::RawMember& raw_;
        Repair& repair_;
        std::uint64_t next_ = raw_.header_offset;
        codecs::Crc32 crc_;
    };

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
        for (std::uint64_t done = 0;;) {
            auto n = reader->read(buffer_);
            if (!n) return std::unexpected(reason_for(n.error()));
            if (*n == 0) break;
            // A large member is a long read: the caller may stop it.
            done += *n;
            if (!tick(entry.data_offset + std::min(done, m.compressed_size))) {
                stopped_ = true;
                return std::unexpected(std::string());
            }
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
    bool stopped_ = false;  // the progress answered stop while a member was read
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
        if (!first) return fail(read_failure(first.error()));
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
