// Writing ZIP archives: the member rules (method, level, time, large files, encryption) and the
// sources streamed into the ZIP component.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "codecs/codec.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/zip_fmt.hpp"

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
    std::uint64_t total = 0;
    for (const auto& in : inputs)
        if (!in.is_dir) total += in.size;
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
        auto file = pathutil::open_source(in.source);  // through a symbolic link
        if (!file) {
            progress.skip_input(in.source, file.error());
            continue;
        }
        // The file as opened, so that a move deletes it only while it is still what was read.
        struct stat opened {};
        if (::fstat((*file)->fd(), &opened) != 0) {
            progress.skip_input(in.source, Error::io(errno));
            continue;
        }
        // Decided from the file as opened, not from the listed size: a link lists its own.
        options.zip64 = (*file)->size() >= LARGE_FILE;
        Watched watched(progress, in.name, counts.bytes, total, **file);
        SourceStream data(watched);
        auto r = writer.add_file(in.name, options, data);
        if (!r) {
            if (watched.cancelled()) return fail(Error::Cancelled{});
            return fail(entry_error(std::move(r.error())));
        }
        counts.files += 1;
        counts.bytes += r->size;
        progress.read.push_back(SourceRead{in.source, opened.st_dev, opened.st_ino, r->size,
                                           opened.st_mtim.tv_sec, opened.st_mtim.tv_nsec});
    }
    return counts;
}

Result<Counts> create(const std::filesystem::path& archive, const std::vector<CreateInput>& inputs,
                      std::uint8_t level, const std::optional<std::string>& password,
                      Progress& progress) {
    auto sink = io::FileSink::open(archive, O_CREAT | O_TRUNC, 0666);
    if (!sink) return fail(Error::io(sink.error().text, sink.error().code));
    zip::Writer writer = zip::Writer::create(**sink);
    auto counts = append(writer, inputs, level, password, progress);
    if (!counts) return counts;
    if (auto f = writer.finish(); !f) return fail(Error::from(std::move(f.error())));
    if (auto c = (*sink)->close(); !c) return fail(Error::io(c.error().text, c.error().code));
    if (!progress.tick(stage::COMPRESSED, "", counts->bytes, counts->bytes))
        return fail(Error::Cancelled{});
    return counts;
}

}  // namespace quorvel::zip_fmt
