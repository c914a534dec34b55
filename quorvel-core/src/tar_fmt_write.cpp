// Writing tar archives and single compressed files into a compressing sink.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "quorvel/create.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/tar_fmt.hpp"
#include "quorvel/utf8.hpp"
#include "tar/writer.hpp"

namespace quorvel::tar_fmt {

namespace fs = std::filesystem;

namespace {

// Folder entries carry this fixed mode, since the folder branch of write_tar never looks at the
// source's own permissions.
constexpr mode_t FOLDER_MODE = 0755;

Error io_error(const io::Error& e) {
    return Error::io(e.text, e.code);
}

Error io_error(const tar::Error& e) {
    return Error::io(e.text, e.code);
}

// Appends the inputs in list order and ends the tar stream, but leaves the compressing sink
// unfinished, which is up to the caller. An empty list still yields an ended archive with zero
// counts.
Result<Counts> write_tar(compress::Sink& sink, const std::vector<CreateInput>& inputs,
                         Progress& progress) {
    const std::uint64_t total = engine::file_bytes(inputs);
    tar::Writer writer(sink);
    engine::InputOpener opener;
    Counts counts;
    for (const auto& in : inputs) {
        // Goes in before the tick, so whatever runs inside it finds the size of this input and not
        // of the previous one.
        progress.pending_size = in.size;
        if (!progress.tick(stage::COMPRESSING, in.name, counts.bytes, total))
            return fail(Error::Cancelled{});
        if (in.is_dir) {
            tar::Header h = tar::gnu_header();
            h.set_number(tar::field::MODE, FOLDER_MODE);
            h.bytes[tar::field::TYPE.at] = static_cast<std::uint8_t>(tar::type::DIRECTORY);
            // The slash marks the entry as a folder by name as well as by type: "docs" is stored
            // as "docs/". Folders add nothing to the counts.
            if (auto r = writer.append(h, in.name + "/"); !r) return fail(io_error(r.error()));
            continue;
        }
        auto opened = opener.open(in.source, progress);
        // An input that does not open is left out and the loop goes on; it adds neither a file nor
        // bytes to the counts.
        if (!opened) continue;
        tar::Header h = tar::gnu_header();
        tar::fill_from(h, opened->status);
        Watched watched(progress, in.name, counts.bytes, total, *opened->file);
        auto appended = writer.append(h, in.name, watched);
        if (!appended) {
            // A cancel during the copy also surfaces as a failed append, so it is asked for first;
            // otherwise the user's cancel would be reported as an I/O error.
            if (watched.cancelled()) return fail(Error::Cancelled{});
            return fail(io_error(appended.error()));
        }
        // A file that shrank while it was read is in the archive padded with zeros: a warning, and
        // a move keeps it.
        if (appended->warning) {
            progress.skipped.push_back(
                Skipped{utf8::path_text(in.source), *appended->warning, in.source});
        } else {
            opened->record(progress, in.source, appended->copied);
        }
        counts.files += 1;
        // Adds the listed size even if fewer or more bytes were read, because this sum is the
        // starting point for the next input's progress against a total taken from the same list.
        counts.bytes += in.size;
    }
    if (auto r = writer.finish(); !r) return fail(io_error(r.error()));
    return counts;
}

// Compresses the first input that is not a folder, as bare content with no name or header written
// here. Inputs after it are not looked at.
Result<Counts> write_single(compress::Sink& sink, const std::vector<CreateInput>& inputs,
                            Progress& progress) {
    const CreateInput* in = nullptr;
    for (const auto& candidate : inputs) {
        if (!candidate.is_dir) {
            in = &candidate;
            break;
        }
    }
    if (!in)
        return fail(
            Error::message("This format holds a single file only", "该格式只能压缩单个文件"));
    auto file = pathutil::open_source(in->source);
    if (!file) return fail(file.error());
    engine::OpenedInput opened{std::move(*file)};
    // Asks the open descriptor and not the path, so the status belongs to the very file being read
    // even if the path is replaced meanwhile.
    if (::fstat(opened.file->fd(), &opened.status) != 0) return fail(Error::io(errno));
    std::vector<std::uint8_t> buffer(io::PIECE);
    std::uint64_t done = 0;
    for (;;) {
        auto n = opened.file->read_at(done, buffer);
        if (!n) return fail(io_error(n.error()));
        // The end is where a read returns nothing, not the listed size, so a file that grew is
        // taken whole and an empty one gives zero bytes.
        if (*n == 0) break;
        if (auto w = sink.write(std::span(buffer).first(*n)); !w) return fail(io_error(w.error()));
        done += *n;
        if (!progress.tick(stage::COMPRESSING, in->name, done, 0)) return fail(Error::Cancelled{});
    }
    opened.record(progress, in->source, done);
    return Counts{1, done};
}

}  // namespace

// Does not finish the sink: a caller must do that after success, or the compressed stream stays
// incomplete.
Result<Counts> create_into(compress::Sink& sink, const std::vector<CreateInput>& inputs,
                           CreateKind kind, Progress& progress) {
    if (kind.single_stream()) return write_single(sink, inputs, progress);
    return write_tar(sink, inputs, progress);
}

Result<Counts> create(const fs::path& archive, const std::vector<CreateInput>& inputs,
                      const CreateOptions& options, Progress& progress) {
    // O_TRUNC empties an existing file at once, before any input has been read.
    auto file = io::FileSink::open(archive, O_CREAT | O_TRUNC, 0666);
    if (!file) return fail(io_error(file.error()));
    auto sink = compress::Sink::make(**file, options.kind, options.level);
    if (!sink) return fail(io_error(sink.error()));
    auto counts = create_into(**sink, inputs, options.kind, progress);
    if (!counts) return counts;
    // The order matters: the compressor's finish can still push bytes into the file sink, so it
    // comes before the file's own finish, and close comes last. Each result is checked because a
    // late write error may show up only here.
    if (auto f = (*sink)->finish(); !f) return fail(io_error(f.error()));
    if (auto f = (*file)->finish(); !f) return fail(io_error(f.error()));
    if (auto c = (*file)->close(); !c) return fail(io_error(c.error()));
    std::uint64_t total = engine::file_bytes(inputs);
    // A single file may have grown since it was listed: with 100 bytes listed and 120 read, the
    // total becomes 120, so the last tick never reports more done than the total.
    if (options.kind.single_stream()) total = std::max(total, counts->bytes);
    if (!progress.tick(stage::COMPRESSED, "", counts->bytes, total))
        return fail(Error::Cancelled{});
    return counts;
}

}  // namespace quorvel::tar_fmt
