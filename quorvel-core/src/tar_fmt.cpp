// Reading tar archives and single compressed files: the decoded stream, the tar members walked in
// order, and the one member of a file that holds no tar.
#include "quorvel/tar_fmt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "codecs/methods.hpp"
#include "os/os.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/limits.hpp"
#include "quorvel/mark.hpp"
#include "quorvel/output.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/sevenz_memory.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"
#include "tar/reader.hpp"

namespace quorvel::tar_fmt {

namespace fs = std::filesystem;

namespace {

// The archive is read in large pieces: the decoders and the tar reader keep their own buffers.
constexpr std::size_t ARCHIVE_PIECE = io::PIECE;
// A tar is told by its first block.
constexpr std::size_t SNIFF = tar::BLOCK;

std::string memory_text() {
    return i18n::text(
        "Unpacking this archive needs more than {} of decoder memory, which is as much as this "
        "machine allows (3/4 of physical memory, 4 GB at most); refused",
        "解压这个压缩包需要超过 {} 的解码器内存, 这是本机允许的上限 (物理内存的 3/4, 不超过 4 "
        "GB), 已拒绝",
        limits::size_text(sevenz_memory::decoder_memory_limit()));
}

// A decoder whose refusal to go past its memory limit reads as the program's own message.
class Limited final : public codecs::Stream {
  public:
    explicit Limited(codecs::StreamPtr inner) : inner_(std::move(inner)) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = inner_->read(out);
        if (!n && n.error().kind == codecs::ErrorKind::MemoryLimit)
            return codecs::fail(codecs::Error::make(codecs::ErrorKind::Io, memory_text()));
        return n;
    }

  private:
    codecs::StreamPtr inner_;
};

// The first bytes of a stream, read ahead to recognise it, then the rest of it.
class Replay final : public codecs::Stream {
  public:
    Replay(std::vector<std::uint8_t> head, codecs::StreamPtr rest)
        : head_(std::move(head)), rest_(std::move(rest)) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (at_ < head_.size()) {
            const std::size_t n = std::min(out.size(), head_.size() - at_);
            std::memcpy(out.data(), head_.data() + at_, n);
            at_ += n;
            return n;
        }
        return rest_->read(out);
    }
    codecs::Result<std::uint64_t> skip(std::uint64_t n) override {
        const std::uint64_t held = std::min<std::uint64_t>(n, head_.size() - at_);
        at_ += static_cast<std::size_t>(held);
        if (held == n) return n;
        auto rest = rest_->skip(n - held);
        if (!rest) return rest;
        return held + *rest;
    }

  private:
    std::vector<std::uint8_t> head_;
    std::size_t at_ = 0;
    codecs::StreamPtr rest_;
};

Error io_error(const codecs::Error& e) {
    return Error::io(e.text, e.code);
}

Error io_error(const tar::Error& e) {
    return Error::io(e.text, e.code);
}

Result<codecs::StreamPtr> limited(codecs::Result<codecs::StreamPtr> decoder) {
    if (!decoder) return fail(io_error(decoder.error()));
    return std::make_unique<Limited>(std::move(*decoder));
}

// The decoded stream of an archive of the format, read from its start: the bytes as they are for
// Tar, the first gzip member, the first bzip2 or xz stream, every Zstandard frame, the bare LZMA
// stream. The xz, LZMA and Zstandard decoders are held to the decoder memory limit.
Result<codecs::StreamPtr> reader_for(io::Source& file, Format format) {
    codecs::StreamPtr raw = codecs::source_range(file, 0, file.size(), ARCHIVE_PIECE);
    switch (format) {
        case Format::Tar:
            return raw;
        case Format::GZip: {
            auto d = codecs::gunzip(std::move(raw), false);
            if (!d) return fail(io_error(d.error()));
            return std::move(*d);
        }
        case Format::BZip2: {
            auto d = codecs::bunzip2(std::move(raw), false);
            if (!d) return fail(io_error(d.error()));
            return std::move(*d);
        }
        case Format::Xz:
            return limited(
                codecs::unxz(std::move(raw), sevenz_memory::stream_memory_limit(), false));
        case Format::Zstandard:
            return limited(codecs::unzstd(std::move(raw), sevenz_memory::decoder_memory_limit()));
        case Format::Lzma:
            return limited(codecs::unlzma(std::move(raw), sevenz_memory::stream_memory_limit()));
        default:
            return fail(Error::Unsupported{std::string(format.name())});
    }
}

// --- the decoded stream kept between a listing and the pass that follows it -----------------
//
// The command line lists an archive before it extracts or tests it; for a compressed archive
// that would decode the whole stream twice. The listing therefore keeps what it decoded in an
// unnamed temporary file (gone with the process, never seen), and the next pass over the same
// unchanged archive reads that instead of decoding again. Anything beyond what was kept comes
// from a fresh decoder, so the second pass sees exactly the bytes (and the errors) it would
// have decoded itself.

std::uint64_t spool_limit = std::uint64_t{1} << 30;

// What names an archive's volumes as they were when the listing read them.
struct Identity {
    struct Volume {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_s = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Volume&) const = default;
    };
    std::vector<Volume> volumes;
    Format format = Format::Tar;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const OpenArchive& archive) {
    Identity id;
    id.format = archive.format;
    for (const auto& piece : archive.file.pieces()) {
        struct stat st {};
        if (::fstat(piece.file->fd(), &st) != 0) return std::nullopt;
        id.volumes.push_back(
            {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
    }
    return id;
}

// An open descriptor, closed with its owner.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct Spool {
    Identity id;
    Descriptor file;
    std::uint64_t length = 0;  // the decoded bytes held
    bool complete = false;     // they are the whole stream
};

std::mutex spool_lock;
std::shared_ptr<const Spool> kept;  // at most one, for the archive listed last
bool keep_listed = false;

// The decoder's output, copied into a spool as it is read. Runs of zeros are left as holes. A
// spool that cannot be written or grows past the limit is given up; the reading goes on.
class Tee final : public codecs::Stream {
  public:
    Tee(codecs::StreamPtr inner, Spool spool, std::uint64_t limit)
        : inner_(std::move(inner)), spool_(std::move(spool)), limit_(limit) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = inner_->read(out);
        if (!n || !spool_) return n;
        if (*n == 0) {
            spool_->complete = true;
            return n;
        }
        const auto piece = out.first(*n);
        if (spool_->length + piece.size() > limit_ || !keep(piece)) {
            spool_.reset();
        } else {
            spool_->length += piece.size();
        }
        return n;
    }
    // Passed over in pieces no smaller than a decoder's block, so that it decodes straight into
    // them rather than through a buffer of its own.
    codecs::Result<std::uint64_t> skip(std::uint64_t n) override {
        if (piece_.empty()) piece_.resize(io::PIECE);
        return skip_through(n, piece_);
    }
    std::optional<Spool> take() { return std::exchange(spool_, std::nullopt); }

  private:
    bool keep(std::span<const std::uint8_t> piece) {
        if (piece.front() == 0 &&
            std::memcmp(piece.data(), piece.data() + 1, piece.size() - 1) == 0)
            return ::ftruncate(spool_->file.fd(),
                               static_cast<off_t>(spool_->length + piece.size())) == 0;
        std::size_t at = 0;
        while (at < piece.size()) {
            const ssize_t w = ::pwrite(spool_->file.fd(), piece.data() + at, piece.size() - at,
                                       static_cast<off_t>(spool_->length + at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            at += static_cast<std::size_t>(w);
        }
        return true;
    }

    codecs::StreamPtr inner_;
    std::optional<Spool> spool_;
    std::uint64_t limit_;
    std::vector<std::uint8_t> piece_;
};

// A kept stream read back; past its end a fresh decoder, read past what was kept, goes on.
class Reread final : public codecs::Stream {
  public:
    Reread(std::shared_ptr<const Spool> spool,
           std::function<codecs::Result<codecs::StreamPtr>()> fresh)
        : spool_(std::move(spool)), fresh_(std::move(fresh)) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return std::size_t{0};
        if (at_ < spool_->length) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), spool_->length - at_));
            for (;;) {
                const ssize_t n =
                    ::pread(spool_->file.fd(), out.data(), want, static_cast<off_t>(at_));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    const int e = n < 0 ? errno : EIO;
                    return codecs::fail(codecs::Error{codecs::ErrorKind::Io, system_text(e), e, 0});
                }
                at_ += static_cast<std::uint64_t>(n);
                return static_cast<std::size_t>(n);
            }
        }
        if (spool_->complete) return std::size_t{0};
        if (!rest_) {
            auto d = fresh_();
            if (!d) return codecs::fail(std::move(d.error()));
            rest_ = std::move(*d);
            std::vector<std::uint8_t> skip(io::PIECE);
            for (std::uint64_t left = spool_->length; left > 0;) {
                const auto ask =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
                auto n = rest_->read(std::span(skip).first(ask));
                if (!n) return n;
                if (*n == 0) return std::size_t{0};  // cannot happen: it gave these bytes before
                left -= *n;
            }
        }
        return rest_->read(out);
    }
    // What was kept is passed over without reading it.
    codecs::Result<std::uint64_t> skip(std::uint64_t n) override {
        const std::uint64_t held = std::min(n, spool_->length - std::min(at_, spool_->length));
        at_ += held;
        if (held == n) return n;
        auto rest = Stream::skip(n - held);
        if (!rest) return rest;
        return held + *rest;
    }

  private:
    std::shared_ptr<const Spool> spool_;
    std::function<codecs::Result<codecs::StreamPtr>()> fresh_;
    std::uint64_t at_ = 0;
    codecs::StreamPtr rest_;
};

// A new spool in the temporary folder, when it has room for the largest one.
std::optional<Spool> new_spool(const OpenArchive& archive) {
    auto id = identity_of(archive);
    if (!id) return std::nullopt;
    const fs::path dir = os::temp_dir();
    const auto room = limits::free_space(dir);
    if (!room || *room / 4 < spool_limit) return std::nullopt;
    Descriptor fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.fd() < 0) return std::nullopt;
    return Spool{std::move(*id), std::move(fd), 0, false};
}

// The spool kept for this archive as it is now (it serves every pass until another listing).
std::shared_ptr<const Spool> kept_for(const OpenArchive& archive) {
    std::lock_guard lock(spool_lock);
    if (!kept || identity_of(archive) != kept->id) return nullptr;
    return kept;
}

// The decoded stream and what it holds.
struct Decoded {
    codecs::StreamPtr stream;
    bool is_tar = false;
};

// The decoded stream, read from what a listing kept when the archive is unchanged; otherwise
// decoded afresh, and copied for the passes after it when `tee` asks for that.
Result<Decoded> open_decoded(OpenArchive& archive, Tee** tee = nullptr) {
    if (archive.format == Format::Tar) {
        auto plain = reader_for(archive.file, archive.format);
        if (!plain) return fail(plain.error());
        return Decoded{std::move(*plain), true};
    }
    Result<codecs::StreamPtr> stream = nullptr;
    if (auto spool = kept_for(archive)) {
        stream = std::make_unique<Reread>(std::move(spool), [&archive]() {
            auto d = reader_for(archive.file, archive.format);
            if (!d)
                return codecs::Result<codecs::StreamPtr>(
                    codecs::fail(codecs::Error::make(codecs::ErrorKind::Io, d.error().fmt())));
            return codecs::Result<codecs::StreamPtr>(std::move(*d));
        });
    } else {
        stream = reader_for(archive.file, archive.format);
        if (!stream) return fail(stream.error());
        std::optional<Spool> copy;
        if (tee) copy = new_spool(archive);
        if (copy) {
            auto t = std::make_unique<Tee>(std::move(*stream), std::move(*copy), spool_limit);
            *tee = t.get();
            stream = std::move(t);
        }
    }
    std::vector<std::uint8_t> head(SNIFF);
    auto n = (*stream)->read_full(head);
    if (!n) return fail(io_error(n.error()));
    head.resize(*n);
    const bool tar = tar::starts_archive(head);
    return Decoded{std::make_unique<Replay>(std::move(head), std::move(*stream)), tar};
}

std::string member_name(const tar::Member& m) {
    std::string name = utf8::lossy(m.path);
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// A folder, or GNU's folder of an incremental dump (whose data, the dump's listing, is read past).
bool is_folder(const tar::Member& m) {
    return m.type == tar::type::DIRECTORY || m.type == tar::type::GNU_DUMPDIR;
}

bool is_special(const tar::Member& m) {
    switch (m.type) {
        case tar::type::HARD_LINK:
        case tar::type::SYMLINK:
        case tar::type::CHAR_DEVICE:
        case tar::type::BLOCK_DEVICE:
        case tar::type::FIFO:
            return true;
        default:
            return false;
    }
}

std::string_view method_text(Format format) {
    switch (format) {
        case Format::GZip:
            return "Stored (GZip)";
        case Format::BZip2:
            return "Stored (BZip2)";
        case Format::Xz:
            return "Stored (XZ)";
        case Format::Zstandard:
            return "Stored (Zstandard)";
        case Format::Lzma:
            return "Stored (LZMA)";
        default:
            return "Stored";
    }
}

Error damaged(std::string_view name, const Error& cause) {
    return Error::message("{}: data is damaged ({})", "{}: 数据已损坏 ({})", name, cause.fmt());
}

// Reads what is left of a stream and drops it.
Status drain_stream(codecs::Stream& stream, std::vector<std::uint8_t>& buffer) {
    buffer.resize(io::PIECE);
    for (;;) {
        auto n = stream.read(buffer);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) return {};
    }
}

// What follows the last member: the closing blocks and the decoder's own end, its trailer and
// integrity check. A compressed tar's only check over its data lies there, so an extraction
// that stopped at the closing blocks would report damaged members as sound.
Status stream_end(codecs::Stream& stream, std::vector<std::uint8_t>& buffer) {
    if (auto rest = drain_stream(stream, buffer); !rest) {
        const auto* io = rest.error().get<Error::Io>();
        return fail(Error::message("The end of the compressed stream is damaged ({})",
                                   "压缩流结尾已损坏 ({})", io ? io->text : rest.error().fmt()));
    }
    return {};
}

// Reads past the data of a member that is not written, ticking "跳过".
Status skip_member(tar::Reader& reader, output::Extraction& run, std::string_view name) {
    if (run.buffer.size() != io::PIECE) run.buffer.resize(io::PIECE);
    for (;;) {
        auto n = reader.read(run.buffer);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) return {};
        run.done += *n;
        if (!run.progress.tick(stage::SKIPPING, name, run.done, 0)) return fail(Error::Cancelled{});
    }
}

// The data of a file already extracted into the destination, opened below it without following
// links, for a hard link that names it.
using Extracted = Descriptor;

Error link_warning(std::string_view name, std::string_view target, std::string_view why) {
    return Error::message("{}: a hard link to {}, which {}; it is extracted as an empty file",
                          "{}: 指向 {} 的硬链接, 但{}; 已解压为空文件", pathutil::shown_name(name),
                          pathutil::shown_name(target), why);
}

Result<Extracted> open_extracted(output::Extraction& run, std::string_view name,
                                 std::string_view target) {
    auto parts = pathutil::components(target);
    if (!parts || parts->empty())
        return fail(link_warning(name, target,
                                 i18n::pick("lies outside the destination", "目标不在解压位置内")));
    const std::span<const std::string> dirs(parts->data(), parts->size() - 1);
    const auto missing = [&] {
        return link_warning(name, target,
                            i18n::pick("was not extracted before it", "目标尚未解压"));
    };
    auto folder = run.walk.folder(dirs, name, false);
    if (!folder) return fail(missing());
    const int fd =
        ::openat(*folder, parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(missing());
    Extracted file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(missing());
    return file;
}

Result<std::uint64_t> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::io(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// The closing tick: done and total are the bytes written (what was read past is not counted).
Result<Counts> closing(output::Extraction& run) {
    run.done = run.total = run.counts.bytes;
    if (auto finished = output::finish(run); !finished) return fail(finished.error());
    return run.counts;
}

// --- tar archives -------------------------------------------------------------------------

Result<Listing> list_tar(codecs::Stream& stream, Format format) {
    Listing rows;
    const std::string_view method = method_text(format);
    tar::Reader reader(stream);
    for (;;) {
        auto next = reader.next();
        if (!next) return fail(io_error(next.error()));
        if (!*next) return rows;
        const tar::Member& m = **next;
        ArchiveEntry e;
        e.name = rows.texts.keep(member_name(m));
        e.size = e.packed = m.size;
        e.is_dir = is_folder(m);
        e.special = is_special(m);
        e.modified = m.mtime;
        e.method = method;
        rows.push_back(e);
    }
}

Result<Counts> test_tar(codecs::Stream& stream, output::Extraction& run) {
    output::Steps steps;
    steps.errors_named = true;
    tar::Reader reader(stream);
    for (;;) {
        auto next = reader.next();
        if (!next) return fail(io_error(next.error()));
        if (!*next) break;
        const tar::Member& m = **next;
        const std::string name = member_name(m);
        output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            auto n = reader.read(buf);
            if (!n) return fail(damaged(name, io_error(n.error())));
            return *n;
        };
        const output::Member member{name, is_folder(m), m.size};
        if (auto tested = output::member(run, member, decode, steps); !tested)
            return fail(tested.error());
    }
    if (auto end = stream_end(stream, run.buffer); !end) return fail(end.error());
    return run.counts;
}

Result<Counts> extract_tar(codecs::Stream& stream, output::Extraction& run, Budget& budget,
                           bool compressed) {
    const bool files = run.options.destination == Destination::Files;
    output::Steps steps;
    steps.tick_first = true;
    std::uint64_t size = 0;  // of the member being written
    // The budget member by member, once the path is chosen: what was written before stays.
    steps.before_write = [&](const fs::path& chosen) -> Status {
        return budget.admit(size, chosen.empty() ? 0 : budget::credit(chosen, size));
    };
    steps.before_new = [&]() -> Status { return budget.admit(size, 0); };
    tar::Reader reader(stream);
    for (std::size_t position = 0;; ++position) {
        auto next = reader.next();
        if (!next) return fail(io_error(next.error()));
        if (!*next) break;
        const tar::Member& m = **next;
        const std::string name = member_name(m);
        if (!run.options.takes_position(position) || !run.selector().takes(name)) {
            if (auto skipped = skip_member(reader, run, name); !skipped)
                return fail(skipped.error());
            continue;
        }
        // A hard link holds no data of its own: it gets its target's, as already extracted.
        Extracted linked;
        if (m.type == tar::type::HARD_LINK && files) {
            auto opened = open_extracted(run, name, m.link);
            if (opened)
                linked = std::move(*opened);
            else
                run.progress.skip(name, opened.error());
        }
        size = m.size;
        if (linked.fd() >= 0) {
            auto length = file_length(linked.fd());
            if (!length) return fail(length.error());
            size = *length;
        }
        output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            if (linked.fd() < 0) {
                auto n = reader.read(buf);
                if (!n) return fail(io_error(n.error()));
                return *n;
            }
            for (;;) {
                const ssize_t n = ::read(linked.fd(), buf.data(), buf.size());
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR) return fail(Error::io(errno));
            }
        };
        // The data of a plain member go out straight from the reader's buffer.
        output::Pusher push = [&](const output::Put& put) -> Status {
            for (;;) {
                auto piece = reader.view();
                if (!piece) return fail(io_error(piece.error()));
                if (piece->empty()) return {};
                if (auto ok = put(*piece); !ok) return ok;
            }
        };
        const output::Member member{name, is_folder(m), size};
        auto outcome = m.sparse || linked.fd() >= 0
                           ? output::member(run, member, decode, steps)
                           : output::member_pushed(run, member, push, steps);
        if (!outcome) return fail(outcome.error());
        if (*outcome == output::Outcome::Kept || *outcome == output::Outcome::NotSelected) {
            if (auto skipped = skip_member(reader, run, name); !skipped)
                return fail(skipped.error());
        }
    }
    if (compressed)
        if (auto end = stream_end(stream, run.buffer); !end) return fail(end.error());
    return closing(run);
}

// --- single compressed files ----------------------------------------------------------------

Result<Listing> list_single(OpenArchive& archive, codecs::Stream& stream) {
    std::vector<std::uint8_t> buffer(io::PIECE);
    std::uint64_t size = 0;
    for (;;) {
        auto n = stream.read(buffer);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        size += *n;
    }
    Listing rows;
    ArchiveEntry e;
    e.name = rows.texts.keep(single_member_name(archive.path, archive.format));
    e.size = size;
    e.packed = archive.file.size();
    struct stat st {};
    const auto& pieces = archive.file.pieces();
    if (!pieces.empty() && ::fstat(pieces.front().file->fd(), &st) == 0) e.modified = st.st_mtime;
    e.method = archive.format.name();
    rows.push_back(e);
    return rows;
}

Result<Counts> test_single(OpenArchive& archive, codecs::Stream& stream, output::Extraction& run) {
    const std::string name = single_member_name(archive.path, archive.format);
    output::Steps steps;
    steps.errors_named = true;
    output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        auto n = stream.read(buf);
        if (!n) return fail(damaged(name, io_error(n.error())));
        return *n;
    };
    if (auto tested = output::member(run, {name, false, std::nullopt}, decode, steps); !tested)
        return fail(tested.error());
    return run.counts;
}

Result<Counts> extract_single(OpenArchive& archive, codecs::Stream& stream, output::Extraction& run,
                              Budget& budget) {
    const std::string name = single_member_name(archive.path, archive.format);
    if (!run.options.takes_position(0) || !run.selector().takes(name)) return Counts{};
    output::Steps steps;
    // A name the format's extension does not shorten is the archive's own: the member output
    // never writes over it.
    steps.before_write = [&](const fs::path& chosen) -> Status {
        if (chosen.empty()) return {};
        return budget.admit(0, existing_len(chosen));
    };
    // Nobody declared the size: the budget judges every piece before it is written.
    steps.admit_piece = [&](std::size_t n) { return budget.admit(n, 0); };
    output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        auto n = stream.read(buf);
        if (!n) return fail(io_error(n.error()));
        return *n;
    };
    if (auto written = output::member(run, {name, false, std::nullopt}, decode, steps); !written)
        return fail(written.error());
    return closing(run);
}

}  // namespace

void set_spool_limit(std::uint64_t bytes) {
    spool_limit = bytes;
}

Result<bool> inner_is_tar(OpenArchive& archive) {
    auto decoded = open_decoded(archive);
    if (!decoded) return fail(decoded.error());
    return decoded->is_tar;
}

std::string single_member_name(const fs::path& archive, Format format) {
    if (!archive.has_filename()) return "data";
    std::string name = archive.filename().native();
    // A volume of a set is named after the whole set: data.gz.001 holds data.
    if (auto n = volumes::numbered(archive)) name = n->stem;
    static constexpr std::array<std::string_view, 3> GZIP{".gz", ".tgz", ".gzip"}, BZIP2{".bz2"},
        XZ{".xz"}, ZSTD{".zst", ".zstd"}, LZMA{".lzma"}, NONE{};
    const std::array<std::string_view, 3>& endings = format == Format::GZip        ? GZIP
                                                     : format == Format::BZip2     ? BZIP2
                                                     : format == Format::Xz        ? XZ
                                                     : format == Format::Zstandard ? ZSTD
                                                     : format == Format::Lzma      ? LZMA
                                                                                   : NONE;
    const std::string lowered = utf8::ascii_lower(name);
    for (std::string_view e : endings) {
        if (!e.empty() && lowered.ends_with(e)) {
            name.resize(name.size() - e.size());
            break;
        }
    }
    return name;
}

std::uint64_t existing_len(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// The listing, keeping what it decoded for the passes after it when `keep` is set.
Result<Listing> listing(OpenArchive& archive, bool keep) {
    Tee* tee = nullptr;
    auto decoded = open_decoded(archive, keep ? &tee : nullptr);
    if (!decoded) return fail(decoded.error());
    auto rows = decoded->is_tar ? list_tar(*decoded->stream, archive.format)
                                : list_single(archive, *decoded->stream);
    if (rows && tee) {
        // What a test reads after the last member (the closing blocks, the decoder's trailer),
        // when there is little of it.
        std::vector<std::uint8_t> rest(io::PIECE);
        for (std::size_t left = 4; left > 0; --left) {
            auto n = decoded->stream->read(rest);
            if (!n || *n == 0) break;
        }
        auto spool = tee->take();
        std::lock_guard lock(spool_lock);
        kept = spool ? std::make_shared<const Spool>(std::move(*spool)) : nullptr;
    }
    return rows;
}

}  // namespace

void keep_listings(bool on) {
    keep_listed = on;
}

Result<Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                     std::vector<Skipped>* warnings) {
    (void)password;
    (void)warnings;
    return listing(archive, keep_listed);
}

Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress) {
    (void)password;
    // The listing decodes the whole archive once for the progress total; the test reads that.
    auto rows = listing(archive, true);
    if (!rows) return fail(rows.error());
    std::uint64_t total = 0;
    for (const ArchiveEntry& e : *rows)
        if (!e.is_dir) total += e.size;
    auto decoded = open_decoded(archive);
    if (!decoded) return fail(decoded.error());
    ExtractOptions discard;
    discard.destination = Destination::Discard;
    output::Extraction run({}, discard, progress, total);
    if (decoded->is_tar) return test_tar(*decoded->stream, run);
    return test_single(archive, *decoded->stream, run);
}

Result<Counts> extract(OpenArchive& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    auto decoded = open_decoded(archive);
    if (!decoded) return fail(decoded.error());
    const std::optional<motw::Origin>& origin = archive.origin;
    // Every tick of this extractor has no total: the stream's size is known only at its end.
    output::Extraction run(dest, options, progress, 0, engine::marker(origin));
    if (decoded->is_tar)
        return extract_tar(*decoded->stream, run, budget, archive.format != Format::Tar);
    return extract_single(archive, *decoded->stream, run, budget);
}

}  // namespace quorvel::tar_fmt
