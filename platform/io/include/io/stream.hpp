#pragma once
// Byte sources (positioned reads) and byte sinks (writes with seek): the only class hierarchies
// of the program, so that every reader and writer can work over files, volume sets, offsets into
// a self-extractor, or compressing layers alike.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace io {

// An I/O failure: an errno value (0 when the stream raised it itself) and its text.
// The system's text for an errno value.
std::string system_text(int code);

struct Error {
    int code = 0;
    std::string text;

    static Error from_errno(int code);
    static Error message(std::string text) { return {0, std::move(text)}; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail_errno(int code) {
    return fail(Error::from_errno(code));
}

// A read-only, random-access byte source.
class Source {
  public:
    virtual ~Source() = default;
    // Reads up to buf.size() bytes at `offset`; 0 only at or past the end.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
    virtual std::uint64_t size() const = 0;

    // Fills the whole buffer, or fails with "unexpected end of file".
    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf);
    // Reads until the buffer is full or the source ends; answers the count.
    Result<std::size_t> read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf);
};

// A byte sink with a current position that can be moved back to complete a header.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
    virtual Result<void> seek(std::uint64_t position) = 0;
    virtual std::uint64_t position() const = 0;
    // Completes the output (flushes buffers); the sink must not be written afterwards.
    virtual Result<void> finish() = 0;
};

// A file read with pread.
class FileSource final : public Source {
  public:
    // `status`, when given, receives the opened file's metadata.
    static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path,
                                                    struct stat* status = nullptr);
    // The same for `name` relative to the open folder `folder` (or AT_FDCWD), as openat does.
    static Result<std::unique_ptr<FileSource>> open_at(int folder, const char* name,
                                                       struct stat* status = nullptr);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const override { return size_; }
    int fd() const { return fd_; }

  private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// Bytes held in memory, which must outlive the source.
class MemorySource final : public Source {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const override { return bytes_.size(); }

  private:
    std::span<const std::uint8_t> bytes_;
};

// A file written through a buffer; seeking flushes.
class FileSink final : public Sink {
  public:
    // Opens with the given open(2) flags (O_WRONLY is added) and mode.
    static Result<std::unique_ptr<FileSink>> open(const std::filesystem::path& path, int flags,
                                                  unsigned mode = 0666);
    // Takes over an open descriptor.
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Result<void> write(std::span<const std::uint8_t> data) override;
    Result<void> seek(std::uint64_t position) override;
    std::uint64_t position() const override { return pos_; }
    Result<void> finish() override;
    int fd() const { return fd_; }
    // Closes the descriptor (after finish); reports the close error.
    Result<void> close();

  private:
    Result<void> flush();
    int fd_;
    std::uint64_t pos_ = 0;      // logical position
    std::uint64_t written_ = 0;  // file offset where the buffer starts
    std::vector<std::uint8_t> buf_;
};

// A buffered cursor over a source, for parsers that read many small fields.
class Reader {
  public:
    explicit Reader(Source& source, std::size_t buffer = 64 * 1024);
    Result<std::size_t> read(std::span<std::uint8_t> out);
    Result<void> read_exact(std::span<std::uint8_t> out);
    void seek(std::uint64_t position);
    std::uint64_t position() const { return pos_; }
    Source& source() { return source_; }

  private:
    Source& source_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t buf_start_ = 0;
    std::size_t buf_len_ = 0;
    std::uint64_t pos_ = 0;
};

// The source of a Reader, read through its buffer: reads smaller than the buffer that fall near
// each other (records and the small data between them) share one read of the source, larger
// ones go straight to it. Both must outlive this.
class BufferedSource final : public Source {
  public:
    explicit BufferedSource(Reader& reader) : reader_(reader), source_(reader.source()) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const override { return source_.size(); }

  private:
    Reader& reader_;
    Source& source_;
};

// Writes all of `data` to a descriptor, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::span<const std::uint8_t> data);

inline constexpr std::size_t PIECE = 256 * 1024;  // the streaming piece size

}  // namespace io
