// Writing 7z archives: which inputs become members with which times, the progress, the skipped
// sources and the counts; the 7z component does the format.
#include <fcntl.h>
#include <sys/stat.h>

#include "quorvel/create.hpp"
#include "quorvel/sevenz_fmt.hpp"
#include "sevenz/archive.hpp"
#include "sevenz/writer.hpp"

namespace quorvel::sevenz_fmt {

namespace fs = std::filesystem;

namespace {

// Seconds between 1601-01-01 and 1970-01-01, the epochs of FILETIME and of Unix.
constexpr std::int64_t FILETIME_EPOCH = 11644473600;

// Converts Unix time to ticks of 100 ns since 1601: 0 seconds and 500 ns become
// 116444736000000005. A time before 1601 or one too large for 64 bits gives nullopt, so the member
// goes without that time.
std::optional<std::uint64_t> filetime(std::int64_t sec, std::uint32_t nsec) {
    if (sec < -FILETIME_EPOCH) return std::nullopt;
    const auto s = static_cast<std::uint64_t>(sec + FILETIME_EPOCH);
    std::uint64_t ticks = 0;
    if (__builtin_mul_overflow(s, std::uint64_t{10'000'000}, &ticks) ||
        __builtin_add_overflow(ticks, nsec / 100, &ticks))
        return std::nullopt;
    return ticks;
}

// The member of an input, with the times of its source (of the open file when there is one).
// Windows attributes: readers that know a folder only by its attribute (py7zr) need it.
constexpr std::uint32_t DIRECTORY_ATTRIBUTE = 0x10;
constexpr std::uint32_t ARCHIVE_ATTRIBUTE = 0x20;

sevenz::NewMember member_of(const CreateInput& in, int fd) {
    sevenz::NewMember m{.name = in.name,
                        .is_dir = in.is_dir,
                        .attributes = in.is_dir ? DIRECTORY_ATTRIBUTE : ARCHIVE_ATTRIBUTE};
    // With a descriptor, the times come from the very file whose data are read, even if the path
    // has been replaced since. Without one the path is used, and a symbolic link is not followed.
    struct statx st {};
    const int rc = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st)
                           : ::statx(AT_FDCWD, in.source.c_str(), AT_SYMLINK_NOFOLLOW,
                                     STATX_BASIC_STATS | STATX_BTIME, &st);
    // Failing to read the times does not fail the member; it is stored without them.
    if (rc != 0) return m;
    // Not every file system records a creation time, so each field is used only if the mask says
    // it was filled in.
    if (st.stx_mask & STATX_BTIME) m.ctime = filetime(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
    if (st.stx_mask & STATX_ATIME) m.atime = filetime(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
    if (st.stx_mask & STATX_MTIME) m.mtime = filetime(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    return m;
}

Error component_error(const sevenz::Error& e) {
    return Error::SevenZ{e.text};
}

}  // namespace

Result<Counts> create_into(io::Sink& sink, const std::vector<CreateInput>& inputs,
                           const std::optional<std::string>& password, Progress& progress) {
    sevenz::WriteOptions options;
    // An empty password counts as none and leaves options.password unset.
    if (password && !password->empty()) options.password = sevenz::utf16le(*password);
    auto writer = sevenz::Writer::start(sink, std::move(options));
    if (!writer) return fail(component_error(writer.error()));
    const std::uint64_t total = engine::file_bytes(inputs);
    engine::InputOpener opener;
    Counts counts;
    for (const auto& in : inputs) {
        progress.pending_size = in.size;
        if (!progress.tick(stage::COMPRESSING, in.name, counts.bytes, total))
            return fail(Error::Cancelled{});
        if (in.is_dir) {
            if (auto r = writer->add(member_of(in, -1)); !r)
                return fail(component_error(r.error()));
            continue;
        }
        auto opened = opener.open(in.source, progress);
        // A source that cannot be opened is left out and not counted, and the remaining inputs are
        // still written.
        if (!opened) continue;
        Watched watched(progress, in.name, counts.bytes, total, *opened->file);
        auto added = writer->add(member_of(in, opened->file->fd()), watched);
        if (!added) {
            // A cancellation during reading also comes back as a failed add, so watched is asked
            // before the error is blamed on the member.
            if (watched.cancelled()) return fail(Error::Cancelled{});
            return fail(Error::SevenZ{in.name + ": " + added.error().text});
        }
        counts.files += 1;
        // Adds the size listed for the input, while the size the writer reports goes to record().
        counts.bytes += in.size;
        opened->record(progress, in.source, added->size);
    }
    if (auto r = writer->finish(); !r) return fail(component_error(r.error()));
    // The sink is finished after the writer, which may still write to it while finishing.
    if (auto r = sink.finish(); !r) return fail(Error::SevenZ{r.error().text});
    if (!progress.tick(stage::COMPRESSED, "", counts.bytes, total)) return fail(Error::Cancelled{});
    return counts;
}

Result<Counts> create(const fs::path& archive, const std::vector<CreateInput>& inputs,
                      const CreateOptions& options, Progress& progress) {
    // An existing file at this path is emptied here, before any input is read.
    auto file = io::FileSink::open(archive, O_CREAT | O_TRUNC, 0666);
    if (!file) return fail(Error::io(file.error().text, file.error().code));
    auto counts = create_into(**file, inputs, options.password, progress);
    if (!counts) return counts;
    // Closing can report a write error that had not shown up before, so the counts are returned
    // only after it succeeds.
    if (auto c = (*file)->close(); !c) return fail(Error::io(c.error().text, c.error().code));
    return counts;
}

}  // namespace quorvel::sevenz_fmt
