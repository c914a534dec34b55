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
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "console.hpp"
#include "quorvel/debris.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/output.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/utf8.hpp"
#include "run.hpp"
#include "scratch.hpp"

namespace tolmo::extract {

namespace fs = std::filesystem;

quorvel::Result<fs::path> relative_path(std::string_view name, bool flatten) {
    std::string_view rest = name;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (flatten) {
        if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos)
            rest.remove_prefix(slash + 1);
    }
    auto joined = quorvel::pathutil::safe_join("", rest);
    if (!joined) return quorvel::fail(joined.error());
    // A file member must name a file below the destination, not the destination itself.
    if (joined->empty()) return quorvel::fail(quorvel::Error::UnsafePath{std::string(name)});
    return joined;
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

bool exists_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool folder_at(const fs::path& path) {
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

// A chosen file member and where it goes.
struct Planned {
    const quorvel::ArchiveEntry* entry;
    std::string relative;  // below the destination, '/' separated
};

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

// Moves a staged file into place, never replacing what is there unless `replace` (a rename with
// RENAME_NOREPLACE, where the file system has it). The errno value on failure.
int move_staged(int from, const std::string& source, int to, const std::string& target,
                bool replace) {
    if (!replace) {
        if (::renameat2(from, source.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
    }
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

}  // namespace

exit::Outcome<json::Object> Run::extract() {
    using args::OverwriteMode;
    const bool flat = options.command == args::Command::ExtractFlat;
    const bool staged = flat || options.overwrite == OverwriteMode::Rename;
    const fs::path base = extract::base_destination(options.destination);
    auto archives = this->archives();
    if (!archives) return exit::fail(std::move(archives.error()));
    const auto password = usable_password();

    json::Value::Array done;
    for (const auto& archive : *archives) {
        auto entries = this->entries(archive);
        if (!entries) return exit::fail(std::move(entries.error()));
        const Chosen chosen = this->chosen(*entries);
        if (chosen.empty()) continue;
        if (!password && std::any_of(chosen.begin(), chosen.end(),
                                     [](const auto* e) { return e->encrypted && !e->is_dir; }))
            return exit::fail(fmt::format("{} is encrypted; give the password with -p<password>",
                                          quorvel::utf8::path_text(archive)),
                              exit::BAD_PASSWORD);

        const fs::path dest =
            options.archive_folder ? base / extract::archive_folder(archive) : base;
        const fs::path staging = dest / quorvel::debris::name(quorvel::debris::Kind::Staging);
        // Every chosen name is checked before anything is created for the archive, the length
        // first: a name too deep for the file system is refused before it costs anything.
        std::vector<Planned> files;
        std::vector<const quorvel::ArchiveEntry*> folders;
        for (const auto* e : chosen) {
            if (auto fits = quorvel::pathutil::fits(staged ? staging : dest, e->name); !fits)
                return exit::fail(exit::Failure::engine(fits.error(), exit::WRITE_ERROR));
            auto stored = quorvel::pathutil::safe_join("", e->name);
            if (!stored)
                return exit::fail(exit::Failure::engine(stored.error(), exit::WRITE_ERROR));
            if (e->is_dir) {
                folders.push_back(e);
                continue;
            }
            auto relative = extract::relative_path(e->name, flat);
            if (!relative)
                return exit::fail(exit::Failure::engine(relative.error(), exit::WRITE_ERROR));
            files.push_back({e, relative->native()});
        }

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
        extract_options.selection.emplace();
        Lists lists;
        quorvel::Progress progress(this->progress("Extracting"));
        output::Walk into(dest);

        if (!staged) {
            // Only the files go to the engine: a folder name would take everything under it.
            const bool replace = options.overwrite == OverwriteMode::Overwrite;
            std::vector<const Planned*> handed;
            std::vector<const Planned*> in_the_way;
            quorvel::pathutil::FolderProbe probe;  // nothing is created in this loop
            for (const auto& f : files) {
                const fs::path target = dest / f.relative;
                const bool absent = probe.folder_missing(target);
                if (!replace && !absent && exists_following(target)) {
                    lists.skipped.push_back(quorvel::utf8::path_text(f.relative));
                    continue;
                }
                // A folder where a file goes cannot be replaced by the engine's rename.
                if (replace && !absent && folder_at(target)) in_the_way.push_back(&f);
                handed.push_back(&f);
                extract_options.selection->push_back(f.entry->name);
            }
            for (const auto* f : in_the_way) {
                const auto parts = parts_of(f->relative);
                const std::span<const std::string> dirs(parts.data(), parts.size() - 1);
                auto dir = into.folder(dirs, f->entry->name, false);
                if (!dir) return exit::fail(exit::Failure::engine(dir.error(), exit::WRITE_ERROR));
                if (::unlinkat(*dir, parts.back().c_str(), AT_REMOVEDIR) != 0)
                    return exit::fail(write_failure(f->entry->name, into, parts, errno));
            }
            std::unordered_set<std::string> missing;
            if (!handed.empty()) {
                extract_options.overwrite_mode = replace ? 1 : 0;
                auto report = quorvel::engine::extract(archive, dest, extract_options, progress);
                if (!report)
                    return exit::fail(exit::Failure::engine(report.error(), exit::WRITE_ERROR));
                missing = left_out(*this, *report);
            }
            for (const auto* f : handed)
                if (!missing.contains(f->entry->name))
                    lists.extracted.push_back(quorvel::utf8::path_text(f->relative));
            for (const auto* folder : folders)
                if (auto made = make_member_folder(into, folder->name); !made)
                    return exit::fail(std::move(made.error()));
        } else {
            auto scratch = scratch::Folder::create(staging, 0700);
            if (!scratch && scratch.error() == EEXIST)
                return exit::fail(
                    fmt::format("cannot create {}: {}", quorvel::utf8::path_text(staging),
                                quorvel::system_text(scratch.error())),
                    exit::CREATE_ERROR);
            if (!scratch)
                return exit::fail(
                    fmt::format("{}: cannot write into {}: {}",
                                files.empty() ? folders.front()->name : files.front().entry->name,
                                quorvel::utf8::path_text(dest),
                                quorvel::system_text(scratch.error())),
                    exit::CREATE_ERROR);
            for (const auto& f : files) extract_options.selection->push_back(f.entry->name);
            extract_options.overwrite_mode = 1;
            std::unordered_set<std::string> missing;
            if (!files.empty()) {
                auto report = quorvel::engine::extract(archive, staging, extract_options, progress);
                if (!report)
                    return exit::fail(exit::Failure::engine(report.error(), exit::WRITE_ERROR));
                missing = left_out(*this, *report);
            }
            output::Walk from(staging);
            std::unordered_set<std::string> moved;
            for (const auto& f : files) {
                const std::string_view name = f.entry->name;
                if (missing.contains(f.entry->name)) continue;
                const auto source = parts_of(name);
                // Members of one name share one staged file, which holds the last of them.
                if (source.empty() ||
                    !moved.insert(fmt::format("{}", fmt::join(source, "/"))).second)
                    continue;
                auto parts = parts_of(f.relative);
                const std::span<const std::string> dirs(parts.data(), parts.size() - 1);
                auto to = into.folder(dirs, name);
                if (!to)
                    return exit::fail(exit::Failure::engine(
                        to.error(), to.error().is<quorvel::Error::Io>() ? exit::CREATE_ERROR
                                                                        : exit::WRITE_ERROR));
                auto staged_in = from.folder(
                    std::span<const std::string>(source.data(), source.size() - 1), name, false);
                if (!staged_in) {
                    const auto* io = staged_in.error().get<quorvel::Error::Io>();
                    return exit::fail(write_failure(name, into, parts, io ? io->code : ENOENT));
                }
                auto placed =
                    place_staged(*staged_in, source.back(), *to, parts.back(), options.overwrite);
                if (!placed) return exit::fail(write_failure(name, into, parts, placed.error()));
                if (placed->empty()) {
                    lists.skipped.push_back(quorvel::utf8::path_text(f.relative));
                    continue;
                }
                const std::string leaf = std::move(parts.back());
                std::string relative = f.relative;
                relative.replace(relative.size() - leaf.size(), leaf.size(), *placed);
                lists.extracted.push_back(quorvel::utf8::path_text(relative));
            }
            if (!flat)
                for (const auto* folder : folders)
                    if (auto made = make_member_folder(into, folder->name); !made)
                        return exit::fail(std::move(made.error()));
        }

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
