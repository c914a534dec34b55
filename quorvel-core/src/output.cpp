#include "quorvel/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvel/debris.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/limits.hpp"
#include "quorvel/overwrite.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/select.hpp"
#include "quorvel/temporary.hpp"
#include "quorvel/utf8.hpp"

namespace quorvel::output {

namespace fs = std::filesystem;

namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// A fresh temporary sibling in `dir`, named for this process so that a later run can tell what
// a killed one left.
std::expected<temporary::File, int> create_temp(int dir) {
    static std::atomic<unsigned long> counter{0};
    return temporary::File::create(
        dir, [](unsigned) { return debris::name(debris::Kind::Part, {}, counter.fetch_add(1)); },
        1000);
}

Error damage(std::string_view name, std::uint64_t declared) {
    return Error::message(
        "{}: data is damaged (it unpacks to more than the {} the archive declares)",
        "{}: 数据已损坏 (解压后超过压缩包声明的 {})", name, limits::size_text(declared));
}

bool tick(Extraction& run, const Member& m) {
    run.progress.pending_size = m.size.value_or(0);
    return run.progress.tick(stage::EXTRACTING, m.name, run.done, run.total);
}

// `dirs` joined below `base` as text.
fs::path joined(std::string out, std::span<const std::string> dirs) {
    for (const auto& d : dirs) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += d;
    }
    return out;
}

// A decoder's error naming the member (a stop stays a stop); file errors keep their code.
Error naming(std::string_view name, Error e) {
    const auto named = [&](std::string& text) {
        text = fmt::format("{}: {}", pathutil::shown_name(name), text);
    };
    if (auto* io = std::get_if<Error::Io>(&e.value)) {
        if (!e.is_cancelled_io()) named(io->text);
    } else if (auto* msg = std::get_if<Error::Message>(&e.value)) {
        named(msg->text);
    } else if (auto* z = std::get_if<Error::Zip>(&e.value)) {
        named(z->error.text);
    } else if (auto* u = std::get_if<Error::Unsupported>(&e.value)) {
        named(u->text);
    } else if (auto* z7 = std::get_if<Error::SevenZ>(&e.value)) {
        named(z7->text);
    }
    return e;
}

// A member's data as its decoder gives it: on request or pushed.
using Data = std::variant<const Decoder*, const Pusher*>;

// Copies a member's decoded data through `put` (Status(span of bytes): where the pieces go, its
// error being the member's failure as it stands), ticking `stage` after each piece; answers the
// member's byte count. Data on request come in pieces of 256 KiB through one reused buffer.
template <class Put>
Result<std::uint64_t> pump(Extraction& run, const Member& m, const Data& data, const Steps& steps,
                           std::string_view stage, const Put& put) {
    std::uint64_t written = 0;
    const auto take = [&](std::span<const std::uint8_t> piece) -> Status {
        if (m.size && piece.size() > *m.size - written) return fail(damage(m.name, *m.size));
        if (steps.admit_piece) {
            if (auto ok = steps.admit_piece(piece.size()); !ok) return fail(ok.error());
        }
        if (auto ok = put(piece); !ok) return fail(ok.error());
        written += piece.size();
        run.done += piece.size();
        if (!run.progress.tick(stage, m.name, run.done, run.total)) return fail(Error::Cancelled{});
        return {};
    };
    const auto decoder_failed = [&](Error e) {
        return fail(steps.errors_named ? std::move(e) : naming(m.name, std::move(e)));
    };

    if (const auto* push = std::get_if<const Pusher*>(&data)) {
        std::optional<Error> refused;  // take's failure, which stopped the decoder
        auto pushed = (**push)([&](std::span<const std::uint8_t> piece) -> Status {
            auto ok = take(piece);
            if (!ok) refused = ok.error();
            return ok;
        });
        if (refused) return fail(std::move(*refused));
        if (!pushed) return decoder_failed(std::move(pushed.error()));
        return written;
    }

    const Decoder& decode = *std::get<const Decoder*>(data);
    if (run.buffer.size() != io::PIECE) run.buffer.resize(io::PIECE);
    const std::span<std::uint8_t> buf(run.buffer);
    for (;;) {
        auto n = decode(buf);
        if (!n) return decoder_failed(std::move(n.error()));
        if (*n == 0) return written;
        if (*n > buf.size())
            return fail(naming(m.name, Error::io("the decoder overran its buffer")));
        if (auto ok = take(buf.first(*n)); !ok) return fail(ok.error());
    }
}

// Whether a piece holds only zero bytes (a short one counts as data: a seek would cost more).
bool all_zero(std::span<const std::uint8_t> piece) {
    constexpr std::size_t WORTH_A_HOLE = 64 * 1024;
    if (piece.size() < WORTH_A_HOLE || piece.front() != 0) return false;
    return std::memcmp(piece.data(), piece.data() + 1, piece.size() - 1) == 0;
}

// Writes a piece to standard output whole. A signal that interrupts a write to a slow reader
// gives the caller's progress its chance to stop.
Status put_out(Extraction& run, const Member& m, std::span<const std::uint8_t> piece) {
    while (!piece.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) {
            if (!run.progress.tick(stage::EXTRACTING, m.name, run.done, run.total))
                return fail(Error::Cancelled{});
            continue;
        }
        if (n < 0) return fail(Error::Output{errno, std::strerror(errno)});
        piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// A member whose data goes to a stream: no path is joined and nothing is created, kept or
// marked. A test ticks only as its data goes, under its own stage.
Result<Outcome> to_stream(Extraction& run, const Member& m, const Data& data, const Steps& steps) {
    const bool out = run.options.destination == Destination::StandardOutput;
    if (out && steps.tick_first && !tick(run, m)) return fail(Error::Cancelled{});
    if (m.is_dir) return Outcome::Folder;
    if (!out)
        run.progress.pending_size = m.size.value_or(0);
    else if (!steps.tick_first && !tick(run, m))
        return fail(Error::Cancelled{});
    if (steps.before_write) {
        if (auto ok = steps.before_write({}); !ok) return fail(ok.error());
    }
    auto sent = pump(run, m, data, steps, out ? stage::EXTRACTING : stage::TESTING,
                     [&](std::span<const std::uint8_t> piece) -> Status {
                         if (!out) return {};
                         return put_out(run, m, piece);
                     });
    if (!sent) return fail(sent.error());
    run.counts.files += 1;
    run.counts.bytes += *sent;
    return Outcome::Written;
}

}  // namespace

Error onto_archive(std::string_view member, const fs::path& path) {
    return Error::message(
        "{}: the member would be written over {}, the archive it comes from; it is not written",
        "{}: 该成员会覆盖其所在的压缩文件 {}; 未写入", pathutil::shown_name(member),
        utf8::path_text(path));
}

Error write_error(std::string_view member, const std::string& path, int code) {
    return Error::io(i18n::text("{}: cannot write {}: {}", "{}: 无法写入 {}: {}",
                                pathutil::shown_name(member), path, system_text(code)),
                     code);
}

Error link_refused(std::string_view member, const std::string& path) {
    return Error::message("{}: {} in the destination is a link; tolmo does not write through links",
                          "{}: 目标位置中的 {} 是链接; tolmo 不会通过链接写入",
                          pathutil::shown_name(member), path);
}

Walk::~Walk() {
    forget();
}

void Walk::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dirs_.clear();
}

fs::path Walk::path(std::span<const std::string> dirs) const {
    return joined(dest_.native(), dirs);
}

std::string Walk::shown(std::span<const std::string> dirs) const {
    // A staging folder of this process is an internal detail: messages name the folder it stages
    // for, where the files are going.
    const auto staged_for = [&]() -> std::optional<fs::path> {
        const std::string leaf = dest_.filename().native();
        if (debris::owner(debris::Kind::Staging, leaf) != ::getpid()) return std::nullopt;
        return dest_.parent_path();
    }();
    const fs::path shown = staged_for ? joined(staged_for->native(), dirs) : path(dirs);
    return pathutil::shown_name(utf8::path_text(shown));
}

void Walk::sweep_once(int fd, std::span<const std::string> dirs) {
    if (swept_.insert(joined({}, dirs).native()).second) debris::sweep(fd, debris::Kind::Part);
}

Result<int> Walk::folder(std::span<const std::string> dirs, std::string_view member, bool create) {
    // Walk on from the folder kept open when it lies on the way.
    std::size_t from = 0;
    if (fd_ >= 0 && dirs_.size() <= dirs.size() &&
        std::equal(dirs_.begin(), dirs_.end(), dirs.begin())) {
        if (dirs_.size() == dirs.size()) return fd_;
        from = dirs_.size();
    } else {
        forget();
    }
    Fd cur(fd_);
    fd_ = -1;
    if (cur.get() < 0) {
        const fs::path base = dest_.empty() ? fs::path(".") : dest_;
        cur = Fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (cur.get() < 0 && errno == ENOENT && create) {
            std::error_code ec;
            fs::create_directories(base, ec);  // a failure shows in the open below
            cur = Fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (cur.get() >= 0 && create) sweep_once(cur.get(), {});
        if (cur.get() < 0) {
            const int e = errno;
            dirs_.clear();
            return fail(
                Error::io(i18n::text("{}: cannot write into {}: {}", "{}: 无法写入 {}: {}",
                                     pathutil::shown_name(member), shown({}), system_text(e)),
                          e));
        }
    }
    const auto refuse = [&](std::size_t i, int e) -> Error {
        const auto upto = dirs.first(i + 1);
        struct stat st {};
        if (::fstatat(cur.get(), dirs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return link_refused(member, shown(upto));
            if (!S_ISDIR(st.st_mode))
                return Error::io(i18n::text("{}: cannot create the folder {}: a file of that name "
                                            "is in the way",
                                            "{}: 无法创建文件夹 {}: 已有同名文件",
                                            pathutil::shown_name(member), shown(upto)),
                                 ENOTDIR);
        }
        return Error::io(
            i18n::text("{}: cannot create the folder {}: {}", "{}: 无法创建文件夹 {}: {}",
                       pathutil::shown_name(member), shown(upto), system_text(e)),
            e);
    };
    dirs_.clear();
    for (std::size_t i = from; i < dirs.size(); ++i) {
        const char* name = dirs[i].c_str();
        constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // Open first: an existing folder then costs one call, a new one three.
        Fd next(::openat(cur.get(), name, FLAGS));
        bool made = false;
        if (next.get() < 0 && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), name, 0777) != 0 && errno != EEXIST)
                return fail(refuse(i, errno));
            made = true;
            next = Fd(::openat(cur.get(), name, FLAGS));
        }
        if (next.get() < 0) return fail(refuse(i, errno));
        // What a killed run left in a folder that was there before (a new one holds none).
        if (create) {
            if (made)
                swept_.insert(joined({}, dirs.first(i + 1)).native());
            else
                sweep_once(next.get(), dirs.first(i + 1));
        }
        cur = std::move(next);
    }
    fd_ = cur.release();
    dirs_.assign(dirs.begin(), dirs.end());
    return fd_;
}

const engine::Selector& Extraction::selector() {
    const auto& s = options.selection;
    const std::string* data = s ? s->data() : nullptr;
    const std::size_t size = s ? s->size() : 0;
    if (!prepared_.ready || prepared_.taken != s.has_value() || prepared_.data != data ||
        prepared_.size != size) {
        prepared_.selector = engine::Selector(s);
        prepared_.taken = s.has_value();
        prepared_.data = data;
        prepared_.size = size;
        prepared_.ready = true;
    }
    return prepared_.selector;
}

namespace {

Result<Outcome> write_member(Extraction& run, const Member& m, const Data& data,
                             const Steps& steps) {
    if (!run.selector().takes(m.name)) return Outcome::NotSelected;
    if (run.options.destination != Destination::Files) return to_stream(run, m, data, steps);
    if (steps.tick_first && !tick(run, m)) return fail(Error::Cancelled{});

    if (auto fits = pathutil::fits(run.dest, m.name); !fits) return fail(fits.error());
    if (auto split = pathutil::components_into(m.name, run.parts); !split)
        return fail(split.error());
    const std::vector<std::string>* parts = &run.parts;

    if (m.is_dir) {
        auto dir = run.walk.folder(*parts, m.name);
        if (!dir) return fail(dir.error());
        return Outcome::Folder;
    }

    if (!steps.tick_first && !tick(run, m)) return fail(Error::Cancelled{});
    // A file member named like the destination itself has no file to write.
    if (parts->empty()) return fail(write_error(m.name, run.walk.shown({}), EISDIR));
    // The target's path is made only when something asks for it: most members never need it.
    std::optional<fs::path> target_path;
    const auto target = [&]() -> const fs::path& {
        if (!target_path) target_path = run.walk.path(*parts);
        return *target_path;
    };
    const std::span<const std::string> dirs(parts->data(), parts->size() - 1);
    const std::string& leaf = parts->back();
    const auto failed = [&](int code) {
        return fail(write_error(m.name, run.walk.shown(*parts), code));
    };

    int dir = -1;
    std::optional<temporary::File> made;  // what this member created, removed unless it is kept
    // A small member whose target does not exist yet is written in place: O_EXCL creates only
    // what was not there (nothing is destroyed, and a failure removes the file), O_NOFOLLOW
    // makes a planted link a mere collision. It spares the temporary file, its rename and the
    // look-ups around them, which are most of what a tiny member costs; a large one goes the
    // long way, so that a killed run leaves recognisable debris rather than a truncated file.
    // A per-member decision that cannot be made on a fresh file takes the long way too.
    if ((!steps.before_write || steps.before_new) && m.size && *m.size <= io::PIECE) {
        auto parent = run.walk.folder(dirs, m.name);
        if (!parent) return fail(parent.error());
        dir = *parent;
        const int fd =
            ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return failed(errno);
        if (fd >= 0) {
            made.emplace(dir, leaf, fd);
            if (steps.before_new) {
                if (auto ok = steps.before_new(); !ok) return fail(ok.error());
            }
        }
    }
    if (!made) {
        auto chosen = overwrite::place(run.options, target());
        if (!chosen) return Outcome::Kept;
        if (steps.before_write) {
            if (auto ok = steps.before_write(*chosen); !ok) return fail(ok.error());
        }
        if (dir < 0) {
            auto parent = run.walk.folder(dirs, m.name);
            if (!parent) return fail(parent.error());
            dir = *parent;
        }
        // A folder in the way fails now rather than after the data was written; a link in the
        // way is replaced by the rename, never followed. A member named like the archive,
        // extracted into the archive's folder with overwriting on, would replace the archive.
        struct stat st {};
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) return failed(EISDIR);
            const auto& own = run.options.sources;
            if (std::find(own.begin(), own.end(), io::file_id(st)) != own.end())
                return fail(onto_archive(m.name, *chosen));
        }
        auto created = create_temp(dir);
        if (!created) return failed(created.error());
        made.emplace(std::move(*created));
    }
    const bool in_place = made->name() == leaf;

    // A piece of zeros is skipped over rather than written: the holes of a sparse member (or
    // any run of zeros) take no room on a file system that keeps holes.
    bool hole_at_end = false;
    auto written = pump(run, m, data, steps, stage::EXTRACTING,
                        [&](std::span<const std::uint8_t> piece) -> Status {
                            hole_at_end = all_zero(piece);
                            if (hole_at_end) {
                                const auto n = static_cast<off_t>(piece.size());
                                if (::lseek(made->fd(), n, SEEK_CUR) >= 0) return {};
                                return failed(errno);
                            }
                            auto w = io::write_all(made->fd(), piece);
                            if (w) return {};
                            if (w.error().code != 0) return failed(w.error().code);
                            return fail(naming(m.name, Error::io(w.error().text)));
                        });
    if (!written) return fail(written.error());
    if (hole_at_end && ::ftruncate(made->fd(), static_cast<off_t>(*written)) != 0)
        return failed(errno);
    // Closed now, so that a delayed write error is this member's.
    if (const int e = made->close(); e != 0) return failed(e);
    if (in_place) {
        made->keep();
    } else if (const int e = made->place(leaf, true); e != 0) {
        return failed(e);
    }

    if (run.mark) {
        if (auto marked = run.mark(target()); !marked) return fail(marked.error());
    }
    run.counts.files += 1;
    run.counts.bytes += *written;
    return Outcome::Written;
}

}  // namespace

Result<Outcome> member(Extraction& run, const Member& m, const Decoder& decode,
                       const Steps& steps) {
    return write_member(run, m, Data(&decode), steps);
}

Result<Outcome> member_pushed(Extraction& run, const Member& m, const Pusher& push,
                              const Steps& steps) {
    return write_member(run, m, Data(&push), steps);
}

Status finish(Extraction& run) {
    if (!run.progress.tick(stage::EXTRACTED, "", run.done, run.total))
        return fail(Error::Cancelled{});
    return {};
}

}  // namespace quorvel::output
