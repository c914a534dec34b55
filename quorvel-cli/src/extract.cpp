// The x and e commands.
#include "extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "console.hpp"
#include "quorvel/debris.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/output.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/tar_fmt.hpp"
#include "quorvel/temporary.hpp"
#include "quorvel/utf8.hpp"
#include "run.hpp"
#include "scratch.hpp"

namespace tolmo::extract {

namespace fs = std::filesystem;

quorvel::Result<std::string> relative_text(std::string_view name, bool flatten) {
    std::string_view rest = name;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (flatten) {
        if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos)
            rest.remove_prefix(slash + 1);
    }
    auto joined = quorvel::pathutil::joined_components(rest);
    if (!joined) return quorvel::fail(joined.error());
    // A file member must name a file below the destination, not the destination itself.
    if (joined->empty()) return quorvel::fail(quorvel::Error::UnsafePath{std::string(name)});
    return joined;
}

quorvel::Result<fs::path> relative_path(std::string_view name, bool flatten) {
    auto text = relative_text(name, flatten);
    if (!text) return quorvel::fail(text.error());
    return fs::path(std::move(*text));
}

fs::path archive_folder(const fs::path& archive) {
    const std::string name = archive.filename().native();
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (stem.empty() || stem == "." || stem == "..") return name;
    return stem;
}

fs::path numbered_name(const fs::path& target, std::uint64_t n) {
    return target.parent_path() /
           fmt::format("{} ({}){}", target.stem().native(), n, target.extension().native());
}

fs::path base_destination(const std::optional<std::string>& typed) {
    if (!typed) return ".";
    std::string text = *typed;
    if (text.ends_with('\\')) {
        while (text.ends_with('\\')) text.pop_back();
        text += '/';
    }
    return text;
}

}  // namespace tolmo::extract

namespace tolmo::run {

namespace fs = std::filesystem;
namespace output = quorvel::output;

namespace {

bool exists_following(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool folder_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The components of a name already made safe (a relative path or an archived name that passed
// the checks).
std::vector<std::string> parts_of(std::string_view name) {
    auto parts = quorvel::pathutil::components(name);
    return parts ? std::move(*parts) : std::vector<std::string>{};
}

exit::Failure write_failure(std::string_view member, const output::Walk& walk,
                            const std::vector<std::string>& parts, int code) {
    return exit::Failure::engine(output::write_error(member, walk.shown(parts), code),
                                 exit::WRITE_ERROR);
}

// Creates a chosen folder below the destination through the walk, so no link is followed; a
// link on the way is refused, other failures are left alone.
exit::Outcome<void> make_member_folder(output::Walk& walk, std::string_view name) {
    auto made = walk.folder(parts_of(name), name);
    if (!made && !made.error().is<quorvel::Error::Io>())
        return exit::fail(exit::Failure::engine(made.error(), exit::WRITE_ERROR));
    return {};
}

// A chosen file member: its name (a view into the listing's storage) and its position in the
// listing. Where it goes is worked out again when needed, as a path per member would cost more
// than the member's row.
struct Planned {
    std::string_view name;
    std::size_t position = 0;
};

// Where a file member that passed the checks goes below the destination, '/' separated.
std::string relative_of(std::string_view name, bool flat) {
    auto relative = extract::relative_text(name, flat);
    return relative ? std::move(*relative) : std::string();
}

struct Lists {
    std::vector<std::string> extracted;
    std::vector<std::string> skipped;
};

// The members the engine left out, warned about; they are neither listed nor moved.
std::unordered_set<std::string> left_out(Run& run, const quorvel::Report& report) {
    std::unordered_set<std::string> names;
    for (const auto& s : report.skipped) {
        run.warn(fmt::format("{}: {}", s.name, s.reason));
        names.insert(s.name);
    }
    return names;
}

// Moves a staged file into place, never replacing what is there unless `replace`. The errno
// value on failure.
int move_staged(int from, const std::string& source, int to, const std::string& target,
                bool replace) {
    if (!replace) return quorvel::temporary::rename_new(from, source, to, target);
    return ::renameat(from, source.c_str(), to, target.c_str()) == 0 ? 0 : errno;
}

bool anything_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves the staged file `source` of the open folder `from` to `leaf` in the open folder `to` by
// the overwrite mode: the file name it took, empty when it was left alone because the target
// exists (links followed), or the errno value of the failure.
std::expected<std::string, int> place_staged(int from, const std::string& source, int to,
                                             const std::string& leaf, args::OverwriteMode mode) {
    using args::OverwriteMode;
    struct stat st {};
    const bool exists = ::fstatat(to, leaf.c_str(), &st, 0) == 0;
    if (mode == OverwriteMode::Overwrite) {
        // The move below decides when this fails.
        if (exists && ::unlinkat(to, leaf.c_str(), 0) != 0 && errno == EISDIR)
            ::unlinkat(to, leaf.c_str(), AT_REMOVEDIR);
        if (const int e = move_staged(from, source, to, leaf, true); e != 0)
            return std::unexpected(e);
        return leaf;
    }
    if (mode != OverwriteMode::Rename) {
        if (exists) return std::string();
        const int e = move_staged(from, source, to, leaf, false);
        if (e == EEXIST) return std::string();  // it appeared meanwhile
        if (e != 0) return std::unexpected(e);
        return leaf;
    }
    // A taken name, even one held by a dangling link, is passed over, never replaced.
    for (std::uint64_t n = exists ? 1 : 0; n < UINT64_MAX; ++n) {
        std::string name = n == 0 ? leaf : extract::numbered_name(leaf, n).native();
        if (n > 0 && anything_at(to, name)) continue;
        const int e = move_staged(from, source, to, name, false);
        if (e == 0) return name;
        if (e != EEXIST) return std::unexpected(e);
    }
    return std::unexpected(EEXIST);
}

// The chosen members of one archive, checked before anything is created for it.
struct Plan {
    std::vector<Planned> files;
    std::vector<std::string_view> folders;
    std::size_t listed = 0;  // the members of the listing, for the positions handed on
};

// Every chosen name is checked before anything is created for the archive, the length first: a
// name too deep for the file system is refused before it costs anything.
exit::Outcome<Plan> plan_members(const Chosen& chosen, const quorvel::Listing& entries,
                                 const fs::path& root, bool flat) {
    Plan plan;
    plan.listed = entries.size();
    std::vector<std::string> parts;
    for (const auto* e : chosen) {
        if (auto fits = quorvel::pathutil::fits(root, e->name); !fits)
            return exit::fail(exit::Failure::engine(fits.error(), exit::WRITE_ERROR));
        auto stored = quorvel::pathutil::components_into(e->name, parts);
        if (!stored) return exit::fail(exit::Failure::engine(stored.error(), exit::WRITE_ERROR));
        if (e->is_dir) {
            plan.folders.push_back(e->name);
            continue;
        }
        auto relative = extract::relative_text(e->name, flat);
        if (!relative)
            return exit::fail(exit::Failure::engine(relative.error(), exit::WRITE_ERROR));
        plan.files.push_back({e->name, static_cast<std::size_t>(e - entries.data())});
    }
    return plan;
}

// One archive's extraction into its destination folder.
struct Job {
    Run& run;
    const fs::path& archive;
    const fs::path& dest;
    bool flat = false;
    quorvel::ExtractOptions& options;
    quorvel::Progress& progress;
    output::Walk& into;
    Lists& lists;
};

// The folder members, made after the files; those in `reached` (as '/'-joined text) are there
// already, made or swept by the engine's own walk, and are passed over.
exit::Outcome<void> make_folders(Job& job, const Plan& plan,
                                 const std::unordered_set<std::string>* reached = nullptr) {
    for (const auto folder : plan.folders) {
        if (reached) {
            auto text = quorvel::pathutil::joined_components(folder);
            if (text && reached->contains(*text)) continue;
        }
        if (auto made = make_member_folder(job.into, folder); !made)
            return exit::fail(std::move(made.error()));
    }
    return {};
}

// Adds the folders that hold `relative` (a '/'-joined file path), itself excluded, to `into`.
void add_holders(std::unordered_set<std::string>& into, std::string_view relative) {
    for (std::size_t cut = relative.rfind('/'); cut != std::string_view::npos && cut > 0;
         cut = relative.rfind('/', cut - 1)) {
        if (!into.emplace(relative.substr(0, cut)).second) return;  // its own holders are in
    }
}

// `x` without -or: the engine writes straight into the destination, existing files left alone
// unless -y/-o+ replace them.
exit::Outcome<void> extract_direct(Job& job, const Plan& plan) {
    using args::OverwriteMode;
    // Only the files go to the engine: a folder name would take everything under it.
    const bool replace = job.run.options.overwrite == OverwriteMode::Overwrite;
    std::vector<bool>& handed = *job.options.positions;
    std::vector<const Planned*> in_the_way;
    quorvel::pathutil::FolderProbe probe;  // nothing is created in this loop
    std::string target;
    // The folders the engine walks to, when it writes every file handed to it.
    std::unordered_set<std::string> reached;
    std::string last_folder;
    std::uint64_t count = 0;  // of the files handed
    for (const auto& f : plan.files) {
        const std::string relative = relative_of(f.name, job.flat);
        // As text: a fresh destination needs no path per member, only one look-up per folder.
        target.assign(job.dest.native());
        if (!target.empty() && target.back() != '/') target += '/';
        target += relative;
        const bool absent = probe.folder_missing(std::string_view(target));
        if (!replace && !absent && exists_following(target)) {
            job.lists.skipped.push_back(quorvel::utf8::path_text(relative));
            continue;
        }
        // A folder where a file goes cannot be replaced by the engine's rename.
        if (replace && !absent && folder_at(target)) in_the_way.push_back(&f);
        handed[f.position] = true;
        ++count;
        const std::size_t cut = relative.rfind('/');
        const std::string_view folder = cut == std::string::npos
                                            ? std::string_view()
                                            : std::string_view(relative).substr(0, cut);
        if (folder != last_folder) {
            last_folder.assign(folder);
            add_holders(reached, relative);
        }
    }
    for (const auto* f : in_the_way) {
        const auto parts = parts_of(relative_of(f->name, job.flat));
        const std::span<const std::string> dirs(parts.data(), parts.size() - 1);
        auto dir = job.into.folder(dirs, f->name, false);
        if (!dir) return exit::fail(exit::Failure::engine(dir.error(), exit::WRITE_ERROR));
        if (::unlinkat(*dir, parts.back().c_str(), AT_REMOVEDIR) != 0)
            return exit::fail(write_failure(f->name, job.into, parts, errno));
    }
    std::unordered_set<std::string> missing;
    if (count > 0) {
        job.options.overwrite_mode = replace ? 1 : 0;
        auto report = quorvel::engine::extract(job.archive, job.dest, job.options, job.progress);
        if (!report) return exit::fail(exit::Failure::engine(report.error(), exit::WRITE_ERROR));
        missing = left_out(job.run, *report);
        if (report->files != count || !report->skipped.empty()) reached.clear();
    }
    // The list of files only shows in JSON: without it, it would cost a path per member.
    if (job.run.options.json)
        for (const auto& f : plan.files)
            if (handed[f.position] && !missing.contains(std::string(f.name)))
                job.lists.extracted.push_back(
                    quorvel::utf8::path_text(relative_of(f.name, job.flat)));
    return make_folders(job, plan, &reached);
}

// The most members of one name that renaming places, each costing a pass over the archive.
constexpr std::size_t MAX_ROUNDS = 64;

// `e`, and `x -or`: the engine writes into a private staging folder, and each file is moved into
// place by the overwrite mode.
exit::Outcome<void> extract_staged(Job& job, const Plan& plan, const fs::path& staging) {
    auto scratch = scratch::Folder::create(staging, 0700);
    if (!scratch && scratch.error() == EEXIST)
        return exit::fail(fmt::format("cannot create {}: {}", quorvel::utf8::path_text(staging),
                                      quorvel::system_text(scratch.error())),
                          exit::CREATE_ERROR);
    if (!scratch)
        return exit::fail(
            fmt::format("{}: cannot write into {}: {}",
                        plan.files.empty() ? plan.folders.front() : plan.files.front().name,
                        quorvel::utf8::path_text(job.dest), quorvel::system_text(scratch.error())),
            exit::CREATE_ERROR);
    // Members of one name share one staged file, which holds the last of them. Renaming must
    // keep every one: the n-th member of each staged name is then staged and placed in round n,
    // each round a pass over the archive, so their number is bounded.
    const bool renaming = job.run.options.overwrite == args::OverwriteMode::Rename;
    std::vector<std::vector<const Planned*>> rounds;
    {
        // Per staged name: how many were seen, and where the first sits in round 0.
        std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> taken;
        for (const auto& f : plan.files) {
            const auto source = parts_of(f.name);
            if (source.empty()) continue;
            auto& [seen, at] = taken[fmt::format("{}", fmt::join(source, "/"))];
            if (!renaming && seen > 0) {
                rounds[0][at] = &f;  // the staged file holds the last of them
                continue;
            }
            if (seen == 0) at = rounds.empty() ? 0 : rounds[0].size();
            const std::size_t round = seen++;
            if (round == MAX_ROUNDS)
                return exit::fail(
                    fmt::format("{}: more than {} members of this name; extract them without -or",
                                f.name, MAX_ROUNDS),
                    exit::WRITE_ERROR);
            if (rounds.size() <= round) rounds.emplace_back();
            rounds[round].push_back(&f);
        }
    }
    job.options.overwrite_mode = 1;
    output::Walk from(staging);
    std::optional<std::vector<io::FileId>> own;  // the archive's files, looked up when first needed
    std::vector<bool>& handed = *job.options.positions;
    for (const auto& round : rounds) {
        std::fill(handed.begin(), handed.end(), false);
        for (const Planned* f : round) handed[f->position] = true;
        auto report = quorvel::engine::extract(job.archive, staging, job.options, job.progress);
        if (!report) return exit::fail(exit::Failure::engine(report.error(), exit::WRITE_ERROR));
        const std::unordered_set<std::string> missing = left_out(job.run, *report);
        for (const Planned* f : round) {
            const std::string_view name = f->name;
            if (missing.contains(std::string(name))) continue;
            const auto source = parts_of(name);
            std::string relative = relative_of(name, job.flat);
            auto parts = parts_of(relative);
            const std::span<const std::string> dirs(parts.data(), parts.size() - 1);
            auto to = job.into.folder(dirs, name);
            if (!to)
                return exit::fail(exit::Failure::engine(
                    to.error(),
                    to.error().is<quorvel::Error::Io>() ? exit::CREATE_ERROR : exit::WRITE_ERROR));
            auto staged_in = from.folder(
                std::span<const std::string>(source.data(), source.size() - 1), name, false);
            if (!staged_in) {
                const auto* io = staged_in.error().get<quorvel::Error::Io>();
                return exit::fail(write_failure(name, job.into, parts, io ? io->code : ENOENT));
            }
            // Replacing a file named like the archive must not replace the archive itself.
            if (job.run.options.overwrite == args::OverwriteMode::Overwrite) {
                struct stat st {};
                if (!own) own = quorvel::engine::archive_files(job.archive);
                if (::fstatat(*to, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    std::find(own->begin(), own->end(), io::file_id(st)) != own->end())
                    return exit::fail(exit::Failure::engine(
                        output::onto_archive(name, job.dest / relative), exit::WRITE_ERROR));
            }
            auto placed = place_staged(*staged_in, source.back(), *to, parts.back(),
                                       job.run.options.overwrite);
            if (!placed) return exit::fail(write_failure(name, job.into, parts, placed.error()));
            if (placed->empty()) {
                job.lists.skipped.push_back(quorvel::utf8::path_text(relative));
                continue;
            }
            const std::string leaf = std::move(parts.back());
            relative.replace(relative.size() - leaf.size(), leaf.size(), *placed);
            if (job.run.options.json)
                job.lists.extracted.push_back(quorvel::utf8::path_text(relative));
        }
    }
    if (job.flat) return {};
    return make_folders(job, plan);
}

}  // namespace

exit::Outcome<json::Object> Run::extract() {
    using args::OverwriteMode;
    const bool flat = options.command == args::Command::ExtractFlat;
    const bool staged = flat || options.overwrite == OverwriteMode::Rename;
    const fs::path base = extract::base_destination(options.destination);
    auto archives = this->archives();
    if (!archives) return exit::fail(std::move(archives.error()));
    const auto password = usable_password();
    // Each archive is listed, then extracted: a compressed tar is decoded once for both.
    quorvel::tar_fmt::keep_listings(true);

    json::Value::Array done;
    for (const auto& archive : *archives) {
        auto entries = this->entries(archive);
        if (!entries) return exit::fail(std::move(entries.error()));
        Chosen chosen = this->chosen(*entries);
        if (chosen.empty()) continue;
        if (!password && std::any_of(chosen.begin(), chosen.end(),
                                     [](const auto* e) { return e->encrypted && !e->is_dir; }))
            return exit::fail(fmt::format("{} is encrypted; give the password with -p<password>",
                                          quorvel::utf8::path_text(archive)),
                              exit::BAD_PASSWORD);

        const fs::path dest =
            options.archive_folder ? base / extract::archive_folder(archive) : base;
        const fs::path staging = dest / quorvel::debris::name(quorvel::debris::Kind::Staging);
        auto plan = plan_members(chosen, *entries, staged ? staging : dest, flat);
        if (!plan) return exit::fail(std::move(plan.error()));
        // The engine is handed the files by their positions, not their names; the rows are done
        // with, and only the names chosen stay while it works (in the listing's storage).
        chosen = {};
        std::vector<quorvel::ArchiveEntry>().swap(*entries);

        quorvel::ExtractOptions taken;  // what the format is asked about before dest is made
        taken.positions.emplace(plan->listed, false);
        for (const auto& f : plan->files) (*taken.positions)[f.position] = true;
        if (auto can = quorvel::engine::check_extractable(archive, taken); !can)
            return exit::fail(exit::Failure::engine(can.error(), exit::WRITE_ERROR));

        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec)
            return exit::fail(
                fmt::format("cannot create {}: {}", quorvel::utf8::path_text(dest), ec.message()),
                exit::CREATE_ERROR);
        if (normal_output())
            console::out(fmt::format("\nExtracting from {}\n\n", console::path(archive)));
        // The staging folders of killed runs, with the data they hold, go before this one starts.
        scratch::sweep(dest, quorvel::debris::Kind::Staging);

        quorvel::ExtractOptions extract_options;
        extract_options.password = password;
        extract_options.positions.emplace(plan->listed, false);
        Lists lists;
        quorvel::Progress progress(this->progress("Extracting"));
        output::Walk into(dest);
        Job job{*this, archive, dest, flat, extract_options, progress, into, lists};
        auto extracted = staged ? extract_staged(job, *plan, staging) : extract_direct(job, *plan);
        if (!extracted) return exit::fail(std::move(extracted.error()));

        for (const auto& text : lists.skipped)
            warn(fmt::format("{} already exists; skipped (use -o+ or -y to overwrite)",
                             quorvel::utf8::path_text(dest / text)));
        json::Object o;
        o.set("archive", quorvel::utf8::path_text(archive))
            .set("destination", quorvel::utf8::path_text(dest))
            .set("extracted", json::Value::array_of(lists.extracted))
            .set("skipped", json::Value::array_of(lists.skipped));
        done.push_back(std::move(o));
    }
    if (done.empty()) return exit::fail("no files to extract", exit::NO_FILES);
    if (normal_output()) console::out(warnings.empty() ? "All OK\n" : "Done, with warnings\n");
    json::Object result;
    result.set("archives", std::move(done));
    return result;
}

}  // namespace tolmo::run
