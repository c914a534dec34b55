// Writing ZIP archives: the member rules (method, level, time, large files, encryption) and the
// sources streamed into the ZIP component.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "codecs/codec.hpp"
#include "quorvel/create.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/zip_fmt.hpp"
#include "zip/reader.hpp"

namespace quorvel::zip_fmt {

namespace {

// From this size on a member gets ZIP64 sizes, leaving room for a file that grows a little
// while it is read.
constexpr std::uint64_t LARGE_FILE = 3ull << 30;

// A source read front to back until a read answers 0: a file may hold more than it did when
// it was listed or opened.
class SourceStream final : public codecs::Stream {
  public:
    explicit SourceStream(io::Source& source) : source_(source) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = source_.read_at(pos_, out.first(std::min(out.size(), io::PIECE)));
        if (!n) return codecs::fail(codecs::Error::from_io(n.error()));
        pos_ += *n;
        return *n;
    }

  private:
    io::Source& source_;
    std::uint64_t pos_ = 0;
};

zip::EntryOptions member_options(std::uint8_t level, const std::optional<std::string>& password) {
    zip::EntryOptions o;
    o.method = level == 0 ? zip::Compression::Stored : zip::Compression::Deflate;
    o.level = level == 1 ? 2 : std::min<int>(level, 9);
    o.time = zip::dos_now();
    if (password) o.password = *password;
    o.strength = codecs::AesStrength::Aes256;
    return o;
}

// A failed entry: reading the source and writing the archive are I/O errors of the operation;
// the component's refusals (a name too long, 4 GiB without ZIP64) stay its own.
Error entry_error(zip::Error e) {
    if (e.kind == zip::ErrorKind::Io) return Error::io(std::move(e.text), e.os_error);
    return Error::from(std::move(e));
}

}  // namespace

Result<Counts> append(zip::Writer& writer, const std::vector<CreateInput>& inputs,
                      std::uint8_t level, const std::optional<std::string>& password,
                      Progress& progress) {
    const std::uint64_t total = engine::file_bytes(inputs);
    engine::InputOpener opener;
    Counts counts;
    for (const auto& in : inputs) {
        progress.pending_size = in.size;
        if (!progress.tick(stage::COMPRESSING, in.name, counts.bytes, total))
            return fail(Error::Cancelled{});
        zip::EntryOptions options = member_options(level, password);
        if (in.is_dir) {
            if (auto r = writer.add_folder(in.name, options); !r)
                return fail(Error::from(std::move(r.error())));
            continue;
        }
        // Through a symbolic link; the file as opened, so that a move deletes it only while it
        // is still what was read.
        auto opened = opener.open(in.source, progress);
        if (!opened) continue;
        io::FileSource& file = *opened->file;
        // Decided from the file as opened, not from the listed size: a link lists its own.
        options.zip64 = file.size() >= LARGE_FILE;
        Watched watched(progress, in.name, counts.bytes, total, file);
        SourceStream data(watched);
        auto r = writer.add_file(in.name, options, data);
        if (!r) {
            if (watched.cancelled()) return fail(Error::Cancelled{});
            return fail(entry_error(std::move(r.error())));
        }
        counts.files += 1;
        counts.bytes += r->size;
        opened->record(progress, in.source, r->size);
    }
    return counts;
}

Result<Counts> create_into(io::Sink& out, const std::vector<CreateInput>& inputs,
                           std::uint8_t level, const std::optional<std::string>& password,
                           Progress& progress) {
    zip::Writer writer = zip::Writer::create(out);
    auto counts = append(writer, inputs, level, password, progress);
    if (!counts) return counts;
    if (auto f = writer.finish(); !f) return fail(entry_error(std::move(f.error())));
    return counts;
}

Result<Counts> create(const std::filesystem::path& archive, const std::vector<CreateInput>& inputs,
                      std::uint8_t level, const std::optional<std::string>& password,
                      Progress& progress) {
    auto sink = io::FileSink::open(archive, O_CREAT | O_TRUNC, 0666);
    if (!sink) return fail(Error::io(sink.error().text, sink.error().code));
    auto counts = create_into(**sink, inputs, level, password, progress);
    if (!counts) return counts;
    if (auto c = (*sink)->close(); !c) return fail(Error::io(c.error().text, c.error().code));
    if (!progress.tick(stage::COMPRESSED, "", counts->bytes, counts->bytes))
        return fail(Error::Cancelled{});
    return counts;
}

namespace {

// Bytes copied by one call of the kernel's copy: the progress hears of the copy between calls.
constexpr std::uint64_t COPY_STEP = 16ull << 20;

// Copies `length` bytes of the archive from `from` into `out`'s file at `to`, in the kernel
// where it can (no pass through user memory), else through a buffer, and moves `out` past them;
// a stop answered between pieces ends it with Cancelled.
Status copy_range(ArchiveFile& file, io::FileSink& out, std::uint64_t from, std::uint64_t to,
                  std::uint64_t length, std::string_view name, Progress& progress) {
    // What the sink holds in its buffer goes first.
    if (auto s = out.seek(out.position()); !s) return fail(volumes::to_error(s.error()));
    const int in = file.pieces().size() == 1 ? file.pieces().front().file->fd() : -1;
    bool kernel = in >= 0;
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t done = 0; done < length;) {
        if (!progress.tick(stage::COPYING, name, done, length)) return fail(Error::Cancelled{});
        const std::uint64_t want = std::min(length - done, COPY_STEP);
        if (kernel) {
            loff_t src = static_cast<loff_t>(from + done), dst = static_cast<loff_t>(to + done);
            const ssize_t n = ::copy_file_range(in, &src, out.fd(), &dst, want, 0);
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return fail(Error::io("the archive ended early"));
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return fail(Error::io(errno));
            kernel = false;  // a file system that cannot: the buffer from here on
        }
        if (buffer.empty()) buffer.resize(io::PIECE);
        const auto piece = std::span(buffer).first(std::min<std::uint64_t>(want, io::PIECE));
        if (auto r = file.read_exact_at(from + done, piece); !r)
            return fail(volumes::to_error(r.error()));
        for (std::size_t put = 0; put < piece.size();) {
            const ssize_t n = ::pwrite(out.fd(), piece.data() + put, piece.size() - put,
                                       static_cast<off_t>(to + done + put));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(Error::io(errno));
            put += static_cast<std::size_t>(n);
        }
        done += piece.size();
    }
    if (auto s = out.seek(to + length); !s) return fail(volumes::to_error(s.error()));
    return {};
}

// Whether `password` opens the encrypted member `index`: only a failed check of its encrypted
// data is a wrong password; a member whose method or encryption cannot be decoded here cannot
// tell, and a failing read of the archive is a file error. The member is decoded to its end:
// a ZipCrypto header lets one wrong password in 256 through, which only the data's CRC-32 (or
// AES's authentication code) then catches.
Status check_password(zip::Archive& archive, std::size_t index, const std::string& password) {
    auto raw = archive.open_raw(index);
    if (!raw) return fail(Error::from(std::move(raw.error())));
    auto reader = zip::open_data(archive.source(), raw->member, raw->data_offset,
                                 zip::ReadOptions{.password = password});
    if (!reader) {
        zip::Error& e = reader.error();
        if (e.kind == zip::ErrorKind::InvalidPassword) return fail(Error::WrongPassword{});
        if (e.kind == zip::ErrorKind::Io) return fail(entry_error(std::move(e)));
        return {};
    }
    std::vector<std::uint8_t> buffer(256 << 10);
    for (;;) {
        auto n = reader->read(buffer);
        if (!n) {
            if (n.error().os_error == 0) return fail(Error::WrongPassword{});
            return fail(entry_error(std::move(n.error())));
        }
        if (*n == 0) return {};
    }
}

// Where a kept member's stored form lies: its local header to the end of its data descriptor.
struct Span {
    std::uint64_t start = 0, end = 0;
    std::size_t index = 0;
};

// The kept members' spans, every local header checked on the way. Members whose stored forms
// overlap would each be copied in full: a crafted directory can point thousands of entries at
// one piece of data and make a small archive rewrite into a huge one. Refused like the
// decompression bomb it is.
Result<std::vector<Span>> kept_spans(zip::Archive& archive, const std::vector<std::size_t>& kept) {
    std::vector<Span> spans;
    spans.reserve(kept.size());
    std::uint64_t stored = 0;
    for (std::size_t i : kept) {
        auto raw = archive.open_raw(i);
        if (!raw) return fail(Error::from(std::move(raw.error())));
        spans.push_back({raw->header_offset, raw->next_offset, i});
        stored += raw->next_offset - raw->header_offset;
    }
    std::vector<Span> sorted = spans;
    std::sort(sorted.begin(), sorted.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    const Span* reach = nullptr;  // the span reaching furthest so far
    for (const Span& s : sorted) {
        if (reach && s.start < reach->end)
            return fail(Error::Bomb{stored, archive.source().size(),
                                    decode_name(archive.member(reach->index).name),
                                    decode_name(archive.member(s.index).name)});
        if (!reach || s.end > reach->end) reach = &s;
    }
    return spans;
}

}  // namespace

Result<Counts> rewrite(OpenArchive& opened, io::FileSink& out, const Doomed& doomed,
                       const std::vector<CreateInput>& inputs, std::uint8_t level,
                       const std::optional<std::string>& password, Progress& progress,
                       Counts* left_out) {
    auto open_zip = zip::Archive::open(opened.file);
    if (!open_zip) return fail(Error::from(std::move(open_zip.error())));
    zip::Archive& archive = *open_zip;

    std::vector<std::size_t> kept;
    kept.reserve(archive.size());
    std::optional<std::size_t> encrypted;  // the smallest kept encrypted member
    std::uint64_t first_member = archive.layout().central_directory, kept_bytes = 0;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const zip::Member m = archive.member(i);
        first_member = std::min(first_member, m.local_header_offset);
        if (doomed(decode_name(m.name))) {
            if (left_out && !m.is_dir()) {
                left_out->files += 1;
                left_out->bytes += m.uncompressed_size;
            }
            continue;
        }
        kept.push_back(i);
        kept_bytes += m.compressed_size;
        if (m.encrypted() &&
            (!encrypted || m.compressed_size < archive.member(*encrypted).compressed_size))
            encrypted = i;
    }
    if (password && encrypted) {
        if (auto checked = check_password(archive, *encrypted, *password); !checked)
            return fail(checked.error());
    }

    // Nothing left out: the old members stay where they are, and only the directory is new.
    const bool whole = kept.size() == archive.size();
    auto spans = whole ? std::vector<Span>{} : kept_spans(archive, kept);
    if (!spans) return fail(spans.error());
    const std::uint64_t front = whole ? archive.layout().central_directory : first_member;
    if (auto c = copy_range(opened.file, out, 0, 0, front, "", progress); !c)
        return fail(c.error());
    std::optional<zip::Writer> writer;
    if (whole) {
        auto w = zip::Writer::append_to_copy(out, archive);
        if (!w) return fail(Error::from(std::move(w.error())));
        writer.emplace(std::move(*w));
    } else {
        writer.emplace(zip::Writer::create(out));
        writer->set_comment(archive.comment());
        // Kept members that lie one after another are copied as one piece.
        std::size_t first = 0;  // the first span of the piece being gathered
        std::uint64_t copied = 0;
        const auto copy_piece = [&](std::size_t end) -> Status {
            if (first == end) return {};
            const Span& head = (*spans)[first];
            const std::uint64_t to = out.position(), length = (*spans)[end - 1].end - head.start;
            const std::string name = decode_name(archive.member(head.index).name);
            if (auto c = copy_range(opened.file, out, head.start, to, length, name, progress); !c)
                return c;
            for (std::size_t k = first; k < end; ++k) {
                const Span& s = (*spans)[k];
                zip::RawMember raw{archive.member(s.index), s.start, 0, 0, s.end};
                if (auto a = writer->adopt_raw(raw, to + (s.start - head.start)); !a)
                    return fail(entry_error(std::move(a.error())));
            }
            first = end;
            return {};
        };
        for (std::size_t k = 0; k < spans->size(); ++k) {
            const Span& s = (*spans)[k];
            const zip::Member m = archive.member(s.index);
            if (!progress.tick(stage::COPYING, decode_name(m.name), copied, kept_bytes))
                return fail(Error::Cancelled{});
            copied += m.compressed_size;
            if (k > first && s.start != (*spans)[k - 1].end)
                if (auto c = copy_piece(k); !c) return fail(c.error());
        }
        if (auto c = copy_piece(spans->size()); !c) return fail(c.error());
    }

    auto counts = append(*writer, inputs, level, password, progress);
    if (!counts) return counts;
    if (auto f = writer->finish(); !f) return fail(entry_error(std::move(f.error())));
    if (!progress.tick(stage::ADDED, "", counts->bytes, counts->bytes))
        return fail(Error::Cancelled{});
    return counts;
}

Result<Counts> update(OpenArchive& archive, io::FileSink& out,
                      const std::vector<CreateInput>& inputs, std::uint8_t level,
                      const std::optional<std::string>& password, Progress& progress) {
    std::set<std::string, std::less<>> replaced;
    for (const auto& in : inputs) {
        if (!in.is_dir) {
            replaced.insert(in.name);
            continue;
        }
        std::string_view folder = in.name;
        while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
        replaced.insert(std::string(folder) + "/");
    }
    return rewrite(
        archive, out, [&](std::string_view key) { return replaced.contains(key); }, inputs, level,
        password, progress);
}

}  // namespace quorvel::zip_fmt
