#include "quorvel/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "quorvel/i18n.hpp"
#include "quorvel/limits.hpp"
#include "quorvel/overwrite.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/select.hpp"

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
    // Closes now and reports the failure (a delayed write error shows up here).
    Status close() {
        int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::io(errno));
        return {};
    }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// The temporary sibling a member is written to; removed unless it was renamed into place.
class Temp {
  public:
    Temp(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    ~Temp() {
        if (armed_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    const std::string& name() const { return name_; }
    void disarm() { armed_ = false; }

  private:
    int dir_;
    std::string name_;
    bool armed_ = true;
};

// Opens the destination (following links: the user chose it), then walks `dirs` below it,
// creating what is missing and following no link on the way, so that a link planted inside the
// destination cannot carry a member outside it.
Result<Fd> open_folder(const fs::path& dest, std::span<const std::string> dirs,
                       std::string_view stored) {
    const fs::path base = dest.empty() ? fs::path(".") : dest;
    Fd cur(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0 && errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(base, ec);  // a failure shows in the open below
        cur = Fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (cur.get() < 0) return fail(Error::io(errno));
    for (const std::string& dir : dirs) {
        if (::mkdirat(cur.get(), dir.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(Error::io(errno));
        Fd next(::openat(cur.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int e = errno;
            struct stat st {};
            if (::fstatat(cur.get(), dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return fail(Error::UnsafePath{std::string(stored)});
            return fail(Error::io(e));
        }
        cur = std::move(next);
    }
    return cur;
}

// Creates a fresh temporary file in `dir`; O_EXCL and O_NOFOLLOW make a name planted there
// (a link included) a mere collision.
Result<std::pair<Fd, std::string>> create_temp(int dir) {
    static std::atomic<unsigned> counter{0};
    static const std::string prefix = ".tolmo-part-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = prefix + std::to_string(counter.fetch_add(1));
        Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
        if (fd.get() >= 0) return std::pair{std::move(fd), std::move(name)};
        if (errno != EEXIST) return fail(Error::io(errno));
    }
    return fail(Error::io(EEXIST));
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

// The folder of `dirs` below the destination: the one kept open when it is the same, else walked
// to (and then kept). Answers a descriptor that stays valid until the next call.
Result<int> folder_of(Extraction& run, std::span<const std::string> dirs, std::string_view stored) {
    if (const int fd = run.folder.find(dirs); fd >= 0) return fd;
    auto opened = open_folder(run.dest, dirs, stored);
    if (!opened) return fail(opened.error());
    const int fd = opened->get();
    run.folder.set(fd, dirs);
    (void)opened->release();
    return fd;
}

}  // namespace

Extraction::Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

void Extraction::Folder::set(int fd, std::span<const std::string> dirs) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    dirs_.assign(dirs.begin(), dirs.end());
}

int Extraction::Folder::find(std::span<const std::string> dirs) const {
    if (fd_ < 0 || dirs.size() != dirs_.size()) return -1;
    return std::equal(dirs.begin(), dirs.end(), dirs_.begin()) ? fd_ : -1;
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

Result<Outcome> member(Extraction& run, const Member& m, const Decoder& decode,
                       const Steps& steps) {
    if (!run.selector().takes(m.name)) return Outcome::NotSelected;
    if (steps.tick_first && !tick(run, m)) return fail(Error::Cancelled{});

    auto parts = pathutil::components(m.name);
    if (!parts) return fail(parts.error());
    fs::path target = run.dest;
    for (const auto& part : *parts) target /= part;

    if (m.is_dir) {
        auto dir = folder_of(run, *parts, m.name);
        if (!dir) return fail(dir.error());
        return Outcome::Folder;
    }

    if (!steps.tick_first && !tick(run, m)) return fail(Error::Cancelled{});
    auto chosen = overwrite::place(run.options, target);
    if (!chosen) return Outcome::Kept;
    if (steps.before_write) {
        if (auto ok = steps.before_write(*chosen); !ok) return fail(ok.error());
    }
    // A file member named like the destination itself has no file to write.
    if (parts->empty()) return fail(Error::io(EISDIR));

    const std::span<const std::string> dirs(parts->data(), parts->size() - 1);
    const std::string& leaf = parts->back();
    auto parent = folder_of(run, dirs, m.name);
    if (!parent) return fail(parent.error());
    const int dir = *parent;
    {
        // A folder in the way fails now rather than after the data was written; a link in the
        // way is replaced by the rename, never followed.
        struct stat st {};
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return fail(Error::io(EISDIR));
    }

    auto created = create_temp(dir);
    if (!created) return fail(created.error());
    Temp temp(dir, std::move(created->second));
    Fd file = std::move(created->first);

    if (run.buffer.size() != io::PIECE) run.buffer.resize(io::PIECE);
    const std::span<std::uint8_t> buf(run.buffer);
    std::uint64_t written = 0;
    for (;;) {
        auto n = decode(buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (*n > buf.size()) return fail(Error::io("the decoder overran its buffer"));
        if (m.size && *n > *m.size - written) return fail(damage(m.name, *m.size));
        if (steps.admit_piece) {
            if (auto ok = steps.admit_piece(*n); !ok) return fail(ok.error());
        }
        if (auto w = io::write_all(file.get(), buf.first(*n)); !w)
            return fail(Error::io(w.error().text, w.error().code));
        written += *n;
        run.done += *n;
        if (!run.progress.tick(stage::EXTRACTING, m.name, run.done, run.total))
            return fail(Error::Cancelled{});
    }
    if (auto closed = file.close(); !closed) return fail(closed.error());
    if (::renameat(dir, temp.name().c_str(), dir, leaf.c_str()) != 0) return fail(Error::io(errno));
    temp.disarm();

    if (run.mark) {
        if (auto marked = run.mark(target); !marked) return fail(marked.error());
    }
    run.counts.files += 1;
    run.counts.bytes += written;
    return Outcome::Written;
}

Status finish(Extraction& run) {
    if (!run.progress.tick(stage::EXTRACTED, "", run.done, run.total))
        return fail(Error::Cancelled{});
    return {};
}

}  // namespace quorvel::output
