// The x and e commands.
#include "extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "console.hpp"
#include "quorvel/engine.hpp"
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

namespace {

std::string system_text(int code) {
    return std::generic_category().message(code);
}

bool exists_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool anything_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool folder_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a chosen folder below the destination, following no link below it (as the engine
// does for the members it writes); failures are left alone.
void make_member_folder(const fs::path& dest, const fs::path& relative) {
    int cur = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : relative) {
        if (cur < 0) return;
        ::mkdirat(cur, part.c_str(), 0777);
        const int next =
            ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(cur);
        cur = next;
    }
    if (cur >= 0) ::close(cur);
}

// A chosen file member and where it goes.
struct Planned {
    const quorvel::ArchiveEntry* entry;
    fs::path relative;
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

        // Every chosen name is checked before anything is created for the archive.
        std::vector<Planned> files;
        std::vector<fs::path> folders;
        for (const auto* e : chosen) {
            auto stored = quorvel::pathutil::safe_join("", e->name);
            if (!stored)
                return exit::fail(exit::Failure::engine(stored.error(), exit::WRITE_ERROR));
            if (e->is_dir) {
                folders.push_back(std::move(*stored));
                continue;
            }
            auto relative = extract::relative_path(e->name, flat);
            if (!relative)
                return exit::fail(exit::Failure::engine(relative.error(), exit::WRITE_ERROR));
            files.push_back({e, std::move(*relative)});
        }

        const fs::path dest =
            options.archive_folder ? base / extract::archive_folder(archive) : base;
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec)
            return exit::fail(
                fmt::format("cannot create {}: {}", quorvel::utf8::path_text(dest), ec.message()),
                exit::CREATE_ERROR);
        if (normal_output())
            console::out(fmt::format("\nExtracting from {}\n\n", console::path(archive)));

        quorvel::ExtractOptions extract_options;
        extract_options.password = password;
        extract_options.selection.emplace();
        Lists lists;
        quorvel::Progress progress(this->progress("Extracting"));

        if (!staged) {
            // Only the files go to the engine: a folder name would take everything under it.
            const bool replace = options.overwrite == OverwriteMode::Overwrite;
            std::vector<const Planned*> handed;
            std::vector<fs::path> in_the_way;
            quorvel::pathutil::FolderProbe probe;  // nothing is created in this loop
            for (const auto& f : files) {
                const fs::path target = dest / f.relative;
                const bool absent = probe.folder_missing(target);
                if (!replace && !absent && exists_following(target)) {
                    lists.skipped.push_back(quorvel::utf8::path_text(f.relative));
                    continue;
                }
                // A folder where a file goes cannot be replaced by the engine's rename.
                if (replace && !absent && folder_at(target)) in_the_way.push_back(target);
                handed.push_back(&f);
                extract_options.selection->push_back(f.entry->name);
            }
            for (const auto& target : in_the_way)
                if (::rmdir(target.c_str()) != 0)
                    return exit::fail(
                        fmt::format("cannot write {}: {}", quorvel::utf8::path_text(target),
                                    system_text(errno)),
                        exit::WRITE_ERROR);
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
            for (const auto& folder : folders) make_member_folder(dest, folder);
        } else {
            const fs::path staging = dest / fmt::format(".tolmo-{}", ::getpid());
            auto scratch = scratch::Folder::create(staging, 0700);
            if (!scratch)
                return exit::fail(
                    fmt::format("cannot create {}: {}", quorvel::utf8::path_text(staging),
                                system_text(scratch.error())),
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
            std::set<fs::path> moved;
            for (const auto& f : files) {
                if (missing.contains(f.entry->name)) continue;
                auto source = quorvel::pathutil::safe_join(staging, f.entry->name);
                if (!source)
                    return exit::fail(exit::Failure::engine(source.error(), exit::WRITE_ERROR));
                // Members of one name share one staged file, which holds the last of them.
                if (!moved.insert(*source).second) continue;
                fs::path relative = f.relative;
                fs::path target = dest / relative;
                if (exists_following(target)) {
                    if (options.overwrite == OverwriteMode::Overwrite) {
                        fs::remove(target, ec);  // the move below decides
                    } else if (options.overwrite == OverwriteMode::Rename) {
                        const fs::path taken = target;
                        std::uint64_t n = 1;
                        do {
                            target = extract::numbered_name(taken, n++);
                        } while (anything_at(target));
                        relative.replace_filename(target.filename());
                    } else {
                        lists.skipped.push_back(quorvel::utf8::path_text(relative));
                        continue;
                    }
                }
                fs::create_directories(target.parent_path(), ec);
                if (ec)
                    return exit::fail(
                        fmt::format("cannot create {}: {}",
                                    quorvel::utf8::path_text(target.parent_path()), ec.message()),
                        exit::CREATE_ERROR);
                if (::rename(source->c_str(), target.c_str()) != 0)
                    return exit::fail(
                        fmt::format("cannot write {}: {}", quorvel::utf8::path_text(target),
                                    system_text(errno)),
                        exit::WRITE_ERROR);
                lists.extracted.push_back(quorvel::utf8::path_text(relative));
            }
            if (!flat)
                for (const auto& folder : folders) make_member_folder(dest, folder);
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
