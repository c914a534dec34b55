#pragma once
// Writing a new archive: the inputs collected from disk, the checks every request passes, and the
// dispatch to the writer of each kind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "io/file_id.hpp"  // the identities the own-file checks compare
#include "quorvel/engine.hpp"
#include "quorvel/error.hpp"
#include "quorvel/format.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/temporary.hpp"
#include "quorvel/volumes.hpp"

namespace quorvel {

// One file or folder to archive.
struct CreateInput {
    std::filesystem::path source;
    std::string name;  // inside the archive: '/'-separated UTF-8 text
    // As listed: 0 for a folder, a link's own size for a symbolic link. The writers decide what
    // a member needs from the file they open, which may differ.
    std::uint64_t size = 0;
    bool is_dir = false;
    // The file the source led to when it was collected, when the collector read it: the checks
    // that no input is the archive compare it instead of asking the file system again.
    std::optional<io::FileId> id = std::nullopt;
};

// How a new archive is written.
struct CreateOptions {
    std::optional<std::uint64_t> volume_size;  // numbered volumes of this size
    std::optional<std::string> password;       // ZIP: AES-256 for every file; 7z: the archive
    CreateKind kind = CreateKind::Zip;
    std::uint8_t level = 5;  // 0, 1, 3, 5, 7 or 9
    // The caller found no archive at the name: one that is there when the write starts or ends
    // was made by someone else, and is not replaced. Otherwise an existing archive is replaced.
    bool fresh = false;
};

namespace engine {

// The inputs of each source under its own last path component (a folder with everything below
// it), sorted by archive name byte by byte.
Result<std::vector<CreateInput>> collect(const std::vector<std::filesystem::path>& sources,
                                         Progress& progress);

// Archives the inputs that collect gives for the sources.
Result<Report> create(const std::filesystem::path& archive,
                      const std::vector<std::filesystem::path>& sources,
                      const CreateOptions& options, Progress& progress);

// Adds `path` as `name` and, for a folder, everything below it (symbolic links are not
// followed). Unreadable folders and entries below the path are recorded in progress.skipped;
// the path's own metadata failing is an error.
Status push_tree(std::vector<CreateInput>& list, const std::filesystem::path& path,
                 const std::string& name, Progress& progress);

// The temporary sibling that a new or changed archive is written to before it takes the
// archive's place: a fresh name of this process beside the archive (what killed runs left there
// goes first), created exclusively without following a link, with the permission bits `mode`
// from the start when given, so that a private archive is never readable while it is written.
// It is removed when dropped, unless it was placed.
class Sibling {
  public:
    static Result<Sibling> create(const std::filesystem::path& target,
                                  std::optional<unsigned> mode = std::nullopt);

    std::filesystem::path path() const { return folder_ / file_.name(); }
    temporary::File& file() { return file_; }
    // Takes the archive's place (over what is there when `replace`, else only where nothing is).
    int place(bool replace) { return file_.place(target_name_, replace); }

  private:
    struct Folder {
        int fd = -1;
        explicit Folder(int f) : fd(f) {}
        Folder(Folder&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
        Folder& operator=(Folder&&) = delete;
        ~Folder();
    };
    Sibling(Folder dir, temporary::File file, std::filesystem::path folder, std::string target)
        : dir_(std::move(dir)),
          file_(std::move(file)),
          folder_(std::move(folder)),
          target_name_(std::move(target)) {}

    Folder dir_;  // declared first: the file is unlinked through it, so it closes last
    temporary::File file_;
    std::filesystem::path folder_;
    std::string target_name_;
};

// The file that writing `archive` ends in: the target of a symbolic link (so that the link
// stays), else the archive path itself. Its temporary siblings are written beside it.
std::filesystem::path publish_target(const std::filesystem::path& archive);

// Writes an archive by `write` under a fresh temporary name in the folder of the file it ends in,
// then moves it into place: over an existing one, which keeps its permission bits, or to a name
// that must still be free. With `fresh` the caller found no archive, and one there now is not
// ours to replace. An input that the temporary name turns out to be is refused.
Result<Counts> write_replacing(
    const std::filesystem::path& archive, const std::vector<CreateInput>& inputs,
    const std::function<Result<Counts>(const std::filesystem::path&)>& write, bool fresh);

// Whether `path` is a temporary sibling of the archive that ends in `target`: the name a run
// writing it gives the new file, whether that run still writes it or was killed. Such a file is
// never an input.
bool is_temporary_of(const std::filesystem::path& target, const std::filesystem::path& path);

// A writer's source file, opened through a symbolic link, with its status as opened: a move
// deletes it only while it is still what was read.
struct OpenedInput {
    std::unique_ptr<io::FileSource> file;
    struct stat status {};

    // Records in progress.read what a move needs to know of it, with the bytes the writer read,
    // when the progress keeps reads.
    void record(Progress& progress, const std::filesystem::path& source, std::uint64_t size) const;
};

// Opens an input's source for a writer; a failure is recorded by Progress::skip_input and
// answers none, so that the writer leaves the input out and goes on.
std::optional<OpenedInput> open_input(const std::filesystem::path& source, Progress& progress);

// Opens a writer's source files one after another, each by its own name within its folder: the
// folder is opened once for all the inputs in it that follow one another (the walk lists a
// folder's files together), so each file costs the look-up of one name, not of its whole path.
// What the name leads to is what opening the whole path gives: a link is followed, a folder is
// refused, and a folder that cannot be opened leaves its files to be opened by their paths.
class InputOpener {
  public:
    InputOpener() = default;
    ~InputOpener();
    InputOpener(const InputOpener&) = delete;
    InputOpener& operator=(const InputOpener&) = delete;

    // As open_input.
    std::optional<OpenedInput> open(const std::filesystem::path& source, Progress& progress);

  private:
    std::string folder_;  // the folder of the last file opened
    int fd_ = -1;         // folder_ as opened, or -1 when it could not be
};

// The bytes of the file inputs as collected: the total a writer's progress ticks count towards.
std::uint64_t file_bytes(const std::vector<CreateInput>& inputs);

// Writes the inputs, in the order given, as an archive of options.kind. The archive is written
// under a temporary name beside it and renamed into place once complete: a failure leaves
// neither a new file nor a changed old one. A new archive never replaces a file that appeared
// at its name during the write: that is an error, and the file stays. An input that is the
// archive itself (by any name, through a link or a hard link) is refused.
Result<Report> create_entries(const std::filesystem::path& archive,
                              const std::vector<CreateInput>& inputs, const CreateOptions& options,
                              Progress& progress);

// Writes the inputs as an archive of options.kind into volumes base.001, base.002, ... of
// `volume_size` bytes (at least 65,536): the same bytes the kind's writer gives one file, cut up.
// The set is written under temporary names and renamed into place once whole; a failure leaves
// no volume of it, and an existing set of the name stays as it was until then. A set that appears
// at the name during the write is not replaced. `ops` reach the splitting writer.
Result<Counts> create_split(const std::filesystem::path& base, std::uint64_t volume_size,
                            const CreateOptions& options, const std::vector<CreateInput>& inputs,
                            Progress& progress, SplitWriter::Ops ops = {});

}  // namespace engine
}  // namespace quorvel
