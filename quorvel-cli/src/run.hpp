#pragma once
// One run of the program: the parsed options, the warnings recorded, and the command's work.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "args.hpp"
#include "exit.hpp"
#include "io/file_id.hpp"
#include "json.hpp"
#include "quorvel/create.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/format.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/update.hpp"

namespace tolmo::run {

// Set by the interrupt handler, never cleared. Read by progress callbacks and at the end.
extern std::atomic<bool> CANCELLED;

// The members a command works on: references into the listed rows, in archive order.
using Chosen = std::vector<const quorvel::ArchiveEntry*>;

struct Run {
    args::Options options;
    std::vector<std::string> warnings;

    // Runs the parsed command; its JSON result object or a failure.
    exit::Outcome<json::Object> execute();

    // The archives the archive argument names: one existing file, or the recognised archives a
    // wildcard in its last component matches (sorted; one entry per volume set).
    exit::Outcome<std::vector<std::filesystem::path>> archives() const;
    // The member rows of one archive (listing failures default to code 6); what the reader
    // read past is added to `notes`, for the command that warns about it.
    exit::Outcome<quorvel::Listing> entries(const std::filesystem::path& archive,
                                            std::vector<quorvel::Skipped>* notes = nullptr) const;
    // The members the member arguments and the -n and -x masks choose.
    Chosen chosen(const std::vector<quorvel::ArchiveEntry>& entries) const;

    // Records a warning, printed as "WARNING: {}" unless -json or -inul.
    void warn(std::string text);
    // One warning "{}: {}" (name, reason) for each input or member the engine left out or read
    // past.
    void warn_skipped(const std::vector<quorvel::Skipped>& skipped);
    // A progress callback printing each new member name under a label (normal output only);
    // both callbacks answer stop once the run is interrupted.
    quorvel::Progress::Callback progress(std::string_view label) const;
    static quorvel::Progress::Callback quiet_progress();

    // The password to hand the engine: none for an absent or empty one.
    std::optional<std::string> usable_password() const;
    // Headers, summaries and progress lines: without -json, -idq and -inul.
    bool normal_output() const;
    // Warnings and error lines: without -json and -inul.
    bool error_lines() const;

    exit::Outcome<json::Object> list();
    exit::Outcome<json::Object> test();
    exit::Outcome<json::Object> remove();
    exit::Outcome<json::Object> print();
    exit::Outcome<json::Object> repair();
    exit::Outcome<json::Object> extract();
    // a, m, u and f: one archive written or updated from the input files.
    exit::Outcome<json::Object> add();
    // Deletes the sources of the added inputs (files, then the folders left empty, deepest
    // first) and answers the paths deleted; a file that is one of `keep` is never deleted, nor
    // one that is no longer as the writer `read` it.
    std::vector<std::string> delete_sources(const std::vector<quorvel::CreateInput>& added,
                                            const std::vector<std::filesystem::path>& keep,
                                            const std::vector<quorvel::SourceRead>& read);
    // The engine's change of an existing archive by the inputs (a, m, u, f), with its header
    // and the warnings of inputs it could not read.
    exit::Outcome<quorvel::Report> update_existing(const std::filesystem::path& archive,
                                                   quorvel::CreateKind kind,
                                                   const std::vector<quorvel::CreateInput>& inputs,
                                                   quorvel::Progress& progress);
    // d on one archive: the member names handed to the engine; its object for "archives".
    exit::Outcome<json::Object> delete_from(const std::filesystem::path& archive,
                                            const std::vector<std::string>& names);
    quorvel::UpdateOptions update_options(quorvel::CreateKind kind) const;
};

// The level handed to the engine: 5 when none is given; bzip2 has no level 0 (its block size
// is the level), so the store level -m0 asks it for its fastest, 1.
std::uint8_t engine_level(quorvel::CreateKind kind, std::optional<std::uint8_t> level);

// The name inside the archive of a path found for an input argument whose folder is `folder`,
// by the path mode; `cwd` makes paths absolute for -ep2. None when no plain name is left.
std::optional<std::string> stored_name(const std::filesystem::path& path,
                                       const std::filesystem::path& folder, args::PathMode mode,
                                       const std::filesystem::path& cwd);

// Lower case for comparing names inside an archive (Unicode, not only ASCII).
std::string lower(std::string_view text);

// Appends the paths below `folder` that the mask names, in sorted order, depth first; with
// `recurse`, folders are entered and a matching folder brings everything under it. Entries of
// every kind are listed (FIFOs, devices and dangling links too: the caller decides); a link to
// a folder is listed but not entered. Unreadable folders add nothing.
void walk(const std::filesystem::path& folder, std::string_view mask, bool recurse,
          std::vector<std::filesystem::path>& out);

// What a path leads to (through a link), as read once: its kind, size and identity, or the error
// of reading it. Kept small: a walk holds one for every path it finds.
struct Seen {
    mode_t mode = 0;
    std::uint64_t size = 0;
    io::FileId id;
    int error = 0;

    Seen() = default;
    Seen(const struct stat& st, int e)
        : mode(st.st_mode),
          size(static_cast<std::uint64_t>(st.st_size)),
          id(io::file_id(st)),
          error(e) {}
};
Seen seen(const std::filesystem::path& path);

// The same walk, handing each path listed to `take` with what it leads to, as the walk read it.
using Listed = std::function<void(std::filesystem::path, const Seen&)>;
void walk(const std::filesystem::path& folder, std::string_view mask, bool recurse,
          const Listed& take);

// The names to hand the engine's delete for the chosen members: the chosen files, and a chosen
// folder only when nothing under it stays, because the engine takes a folder with all it holds.
std::vector<std::string> delete_names(const std::vector<quorvel::ArchiveEntry>& entries,
                                      const Chosen& chosen);

}  // namespace tolmo::run
