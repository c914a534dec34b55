/*
 * Moves bytes between callers and files or memory, and reports failures as values. Sources answer
 * reads at a given offset and may return fewer bytes than asked, with 0 meaning the end. FileSink
 * gathers small writes in a buffer and keeps two positions: where the buffer will land in the file
 * (written_) and where the caller stands (pos_). finish must run before close, since neither close
 * nor the destructor flushes. Reader puts a read-ahead buffer over a source, and BufferedSource
 * offers that again as a source.
 */
#include "io/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace io {

std::string system_text(int code) {
    // Unlike strerror, safe to call from several threads.
    return std::generic_category().message(code);
}

Error Error::from_errno(int code) {
    return {code, system_text(code)};
}

// Loops because read_at may come back short; an end before buf is full is an error, and the front
// of buf may then already be overwritten.
Result<void> Source::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = read_at(offset, buf);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(Error::message("unexpected end of file"));
        offset += *n;
        buf = buf.subspan(*n);
    }
    return {};
}

// Unlike read_exact_at, meeting the end is no failure: asking for 100 bytes when 30 remain answers
// 30.
Result<std::size_t> Source::read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = read_at(offset + done, buf.subspan(done));
        if (!n) return n;
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path,
                                                     struct stat* status) {
    return open_at(AT_FDCWD, path.c_str(), status);
}

// status is filled from the open descriptor, so it describes the very file that later reads use,
// and it is left alone on failure.
Result<std::unique_ptr<FileSource>> FileSource::open_at(int folder, const char* name,
                                                        struct stat* status) {
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the value is saved first.
        int e = errno;
        ::close(fd);
        return fail_errno(e);
    }
    // A folder can be opened read-only without error, so it is refused here and not at the first
    // read.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail_errno(EISDIR);
    }
    if (status) *status = st;
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() {
    ::close(fd_);
}

// pread takes its own offset and leaves the descriptor's position alone, so reads may come in any
// order.
Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_errno(errno);
    }
}

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    // Also keeps the subtraction below from wrapping.
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::unique_ptr<FileSink>> FileSink::open(const std::filesystem::path& path, int flags,
                                                 unsigned mode) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return fail_errno(errno);
    return std::make_unique<FileSink>(fd);
}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::flush() {
    if (buf_.empty()) return {};
    // buf_ and written_ change only once the whole buffer is out, so a flush repeated after a
    // failure writes the same bytes to the same offsets.
    for (std::size_t done = 0; done < buf_.size();) {
        ssize_t n = ::pwrite(fd_, buf_.data() + done, buf_.size() - done,
                             static_cast<off_t>(written_ + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += buf_.size();
    buf_.clear();
    return {};
}

Result<void> FileSink::write(std::span<const std::uint8_t> data) {
    if (buf_.capacity() < PIECE) buf_.reserve(PIECE);
    if (buf_.size() + data.size() > PIECE || data.size() >= PIECE) {
        // written_ is the file offset of the buffer's first byte, so the buffer must go out before
        // a large piece can land right behind it.
        if (auto r = flush(); !r) return r;
        if (data.size() >= PIECE) {
            // Large pieces, a whole one too, go straight to the file.
            for (std::size_t done = 0; done < data.size();) {
                ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                     static_cast<off_t>(written_ + done));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail_errno(errno);
                }
                done += static_cast<std::size_t>(n);
            }
            written_ += data.size();
            pos_ += data.size();
            return {};
        }
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    pos_ += data.size();
    return {};
}

Result<void> FileSink::seek(std::uint64_t position) {
    // The buffered bytes belong to the old position and must be written there first.
    if (auto r = flush(); !r) return r;
    written_ = position;
    pos_ = position;
    return {};
}

Result<void> FileSink::finish() {
    return flush();
}

Result<void> FileSink::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the call, so that the destructor does not close the same number again after a
    // failure.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
    return {};
}

Reader::Reader(Source& source, std::size_t buffer) : source_(source), buf_(buffer) {}

void Reader::seek(std::uint64_t position) {
    pos_ = position;
}

Result<std::size_t> Reader::read(std::span<std::uint8_t> out) {
    std::size_t total = 0;
    while (!out.empty()) {
        // With the buffer holding 100 bytes from offset 4096, a read at 4150 starts at index 54
        // and can take up to 46.
        if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
            std::size_t at = static_cast<std::size_t>(pos_ - buf_start_);
            std::size_t n = std::min(out.size(), buf_len_ - at);
            std::memcpy(out.data(), buf_.data() + at, n);
            out = out.subspan(n);
            pos_ += n;
            total += n;
            continue;
        }
        if (out.size() >= buf_.size()) {
            // Large reads bypass the buffer.
            auto n = source_.read_at(pos_, out);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            // The buffer keeps its own range and stays valid for it.
            pos_ += *n;
            total += *n;
            out = out.subspan(*n);
            continue;
        }
        auto n = source_.read_at(pos_, buf_);
        if (!n) return fail(n.error());
        buf_start_ = pos_;
        buf_len_ = *n;
        if (*n == 0) break;
    }
    return total;
}

Result<void> Reader::read_exact(std::span<std::uint8_t> out) {
    auto n = read(out);
    if (!n) return fail(n.error());
    if (*n != out.size()) return fail(Error::message("unexpected end of file"));
    return {};
}

Result<std::size_t> BufferedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    // The reader's position is shared by all calls, so each one sets it anew.
    reader_.seek(offset);
    return reader_.read(buf);
}

}  // namespace io
