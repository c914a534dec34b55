// Archive and member selection, warnings and the progress callbacks shared by the commands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <expected>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "console.hpp"
#include "mask.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/format.hpp"
#include "quorvel/rar_fmt.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"
#include "run.hpp"

namespace tolmo::run {

namespace fs = std::filesystem;

namespace {

using quorvel::system_text;

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in a folder, "." and ".." left out; an errno value when it cannot be read.
std::vector<std::string> names_in(DIR* dir) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

std::expected<std::vector<std::string>, int> folder_names(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(errno);
    std::vector<std::string> names = names_in(dir);
    ::closedir(dir);
    return names;
}

// The archives a wildcard keeps, each volume set once, by its first volume.
std::vector<fs::path> one_per_set(std::vector<std::pair<fs::path, quorvel::Format>> taken) {
    std::set<fs::path> later_rar;
    std::set<fs::path> rar;
    for (const auto& [path, format] : taken)
        if (format == quorvel::Format::Rar) rar.insert(path);
    // A RAR volume that follows another taken volume by the naming rules is part of its set.
    for (const auto& path : rar)
        if (auto next = quorvel::rar_fmt::next_volume(path); next && rar.contains(*next))
            later_rar.insert(*next);
    std::vector<fs::path> out;
    for (auto& [path, format] : taken)
        if (!later_rar.contains(path)) out.push_back(std::move(path));
    return out;
}

}  // namespace

std::optional<std::string> Run::usable_password() const {
    if (options.password && !options.password->empty()) return options.password;
    return std::nullopt;
}

bool Run::normal_output() const {
    return !options.json && options.messages == args::MessageLevel::Normal;
}

bool Run::error_lines() const {
    return !options.json && options.messages != args::MessageLevel::Silent;
}

exit::Outcome<std::vector<fs::path>> Run::archives() const {
    const std::string argument = options.archive.value_or("");
    const fs::path given(argument);
    const std::string pattern = given.filename().native();
    const bool plain_name = !pattern.empty() && pattern != "." && pattern != "..";
    if (!plain_name || pattern.find_first_of("*?") == std::string::npos) {
        if (!is_regular(given))
            return exit::fail(fmt::format("cannot open {}: no such file", argument),
                              exit::OPEN_ERROR);
        return std::vector<fs::path>{given};
    }

    fs::path folder = given.parent_path();
    if (folder.empty()) folder = ".";
    auto names = folder_names(folder);
    if (!names)
        return exit::fail(fmt::format("cannot read {}: {}", quorvel::utf8::path_text(folder),
                                      system_text(names.error())),
                          exit::OPEN_ERROR);
    const std::string mask = quorvel::utf8::lossy(pattern);
    std::vector<std::pair<fs::path, quorvel::Format>> taken;
    std::set<fs::path> seen;  // volume sets already looked at, by their first volume
    for (const std::string& name : *names) {
        if (!mask::matches(mask, quorvel::utf8::lossy(name))) continue;
        fs::path path = folder / name;
        if (!is_regular(path)) continue;
        // Every part of a numbered set stands for the whole set, from its first part.
        if (quorvel::volumes::numbered(path)) path = quorvel::volumes::first(path);
        if (!seen.insert(path).second) continue;
        auto format = quorvel::Format::try_sniff(path);
        if (!format || !*format) continue;
        taken.emplace_back(std::move(path), **format);
    }
    std::vector<fs::path> out = one_per_set(std::move(taken));
    if (out.empty())
        return exit::fail(fmt::format("no archives match {}", argument), exit::NO_FILES);
    std::sort(out.begin(), out.end());
    return out;
}

exit::Outcome<quorvel::Listing> Run::entries(const fs::path& archive,
                                             std::vector<quorvel::Skipped>* notes) const {
    auto rows = quorvel::engine::list_with(archive, usable_password(), notes);
    if (!rows) return exit::fail(exit::Failure::engine(rows.error(), exit::OPEN_ERROR));
    return std::move(*rows);
}

Chosen Run::chosen(const std::vector<quorvel::ArchiveEntry>& entries) const {
    std::vector<std::string_view> wanted;
    for (const auto& m : options.files) wanted.push_back(m);
    for (const auto& m : options.include) wanted.push_back(m);
    const auto any = [](const std::vector<std::string_view>& masks, std::string_view name) {
        return std::any_of(masks.begin(), masks.end(),
                           [&](std::string_view m) { return mask::member_matches(m, name); });
    };
    const std::vector<std::string_view> unwanted(options.exclude.begin(), options.exclude.end());
    Chosen out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        if (!wanted.empty() && !any(wanted, e.name)) continue;
        if (any(unwanted, e.name)) continue;
        out.push_back(&e);
    }
    return out;
}

void Run::warn(std::string text) {
    if (error_lines()) console::err(fmt::format("WARNING: {}\n", console::clean(text)));
    warnings.push_back(std::move(text));
}

void Run::warn_skipped(const std::vector<quorvel::Skipped>& skipped) {
    for (const auto& s : skipped) warn(fmt::format("{}: {}", s.name, s.reason));
}

quorvel::Progress::Callback Run::progress(std::string_view label) const {
    // The label is padded once and the line's storage reused: a line per member of many.
    return [label = fmt::format("{:<12}", label), prints = normal_output(), last = std::string(),
            line = std::string()](const quorvel::ProgressEvent& e) mutable {
        if (CANCELLED.load() || !prints) return !CANCELLED.load();
        if (e.name.empty() || e.name == last) return true;
        last = e.name;
        line.assign(label);
        console::name_into(line, e.name);
        line += '\n';
        console::out(line);
        return true;
    };
}

quorvel::Progress::Callback Run::quiet_progress() {
    return [](const quorvel::ProgressEvent&) { return !CANCELLED.load(); };
}

namespace {

using Ancestors = std::vector<io::FileId>;

// `folder` joined with one of its entry names, as the path operator joins them.
fs::path joined(const fs::path& folder, std::string_view name) {
    std::string path = folder.native();
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return fs::path(std::move(path));
}

// One entry of a folder as the walk read it: its own status, and what it leads to.
struct Entry {
    std::string name;
    bool link = false;
    Seen seen;
};

// The entries of a folder in name order, each read by its name within the open folder (one
// short look-up each, not the whole path again); none when the folder cannot be read, and an
// entry that vanished is left out.
std::vector<Entry> entries_of(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {};
    std::vector<std::string> names = names_in(dir);
    // Byte by byte, as paths compare; inline, as the names are short.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    });
    const int fd = ::dirfd(dir);
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (auto& name : names) {
        struct stat own {};
        if (::fstatat(fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only a link needs a second look, at what it leads to.
        const bool link = S_ISLNK(own.st_mode);
        struct stat st {};
        Seen seen(own, 0);
        if (link) seen = ::fstatat(fd, name.c_str(), &st, 0) == 0 ? Seen(st, 0) : Seen(own, errno);
        entries.push_back(Entry{std::move(name), link, seen});
    }
    ::closedir(dir);
    return entries;
}

void walk_into(const fs::path& folder, std::string_view mask, bool recurse, const Listed& take,
               Ancestors& ancestors) {
    for (const Entry& e : entries_of(folder)) {
        // Every kind of entry is listed: the caller says why one that is not a file or folder
        // cannot be archived.
        const bool hit = mask == "*" || mask::matches(mask, quorvel::utf8::lossy(e.name));
        // A link to a folder is listed but never entered: its target may lie outside the tree
        // (and m would delete what it holds) or above it.
        const bool enter = S_ISDIR(e.seen.mode) && recurse && !e.link;
        if (!hit && !enter) continue;
        fs::path path = joined(folder, e.name);
        if (hit) {
            if (!enter) {
                take(std::move(path), e.seen);
                continue;
            }
            take(path, e.seen);
        }
        const io::FileId& id = e.seen.id;
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
        ancestors.push_back(id);
        walk_into(path, hit ? std::string_view("*") : mask, true, take, ancestors);
        ancestors.pop_back();
    }
}

}  // namespace

void walk(const fs::path& folder, std::string_view mask, bool recurse, const Listed& take) {
    Ancestors ancestors;
    if (auto id = io::file_id(folder)) ancestors.push_back(*id);
    walk_into(folder, mask, recurse, take, ancestors);
}

void walk(const fs::path& folder, std::string_view mask, bool recurse, std::vector<fs::path>& out) {
    walk(folder, mask, recurse,
         [&](fs::path path, const Seen&) { out.push_back(std::move(path)); });
}

Seen seen(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Seen(st, errno);
    return Seen(st, 0);
}

std::vector<std::string> delete_names(const std::vector<quorvel::ArchiveEntry>& entries,
                                      const Chosen& chosen) {
    const auto slashed = [](std::string_view name) {
        std::string s(name);
        std::replace(s.begin(), s.end(), '\\', '/');
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    std::set<const quorvel::ArchiveEntry*> doomed(chosen.begin(), chosen.end());
    // Every folder that holds a member which stays.
    std::set<std::string> holding;
    for (const auto& e : entries) {
        if (doomed.contains(&e)) continue;
        const std::string name = slashed(e.name);
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            holding.insert(name.substr(0, slash));
    }
    std::vector<std::string> out;
    out.reserve(chosen.size());
    for (const auto* e : chosen) {
        if (e->is_dir && holding.contains(slashed(e->name))) continue;
        out.emplace_back(e->name);
    }
    return out;
}

}  // namespace tolmo::run
