// The a, m, u and f commands: the archive's name and kind, the inputs found on disk and named
// inside the archive, the write, the test after it and the deletion of the sources.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include "console.hpp"
#include "mask.hpp"
#include "quorvel/create.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/format.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"
#include "run.hpp"

namespace tolmo::run {

namespace fs = std::filesystem;
using args::Command;
using quorvel::CreateInput;
using quorvel::CreateKind;
using quorvel::Format;

namespace {

using quorvel::system_text;

std::string text(const fs::path& path) {
    return quorvel::utf8::path_text(path);
}

using io::FileId;

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path read component by component: repeated separators, a trailing separator and "." parts
// other than a leading one are ignored, so "docs/" and "docs/." both end in the name docs. The
// bytes are those of the path read, which must outlive its parts.
struct Part {
    enum Kind { Root, Current, Parent, Name } kind;
    std::string_view bytes;
    friend bool operator==(const Part&, const Part&) = default;
};

std::vector<Part> parts_of(const fs::path& path) {
    std::vector<Part> out;
    out.reserve(8);  // one allocation for the usual path
    std::string_view s = path.native();
    if (s.starts_with('/')) out.push_back({Part::Root, "/"});
    while (!s.empty()) {
        const std::size_t cut = s.find('/');
        const std::string_view piece = s.substr(0, cut);
        if (piece == ".") {
            if (out.empty()) out.push_back({Part::Current, "."});
        } else if (piece == "..") {
            out.push_back({Part::Parent, ".."});
        } else if (!piece.empty()) {
            out.push_back({Part::Name, piece});
        }
        if (cut == std::string_view::npos) break;
        s.remove_prefix(cut + 1);
    }
    return out;
}

fs::path path_of(std::span<const Part> parts) {
    std::string s;
    for (const auto& p : parts) {
        if (!s.empty() && s.back() != '/') s += '/';
        s += p.bytes;
    }
    return s;
}

// The argument's folder: everything before its last part, or "." when nothing is.
fs::path folder_of(const std::vector<Part>& parts) {
    if (parts.empty() || parts.back().kind == Part::Root) return ".";
    fs::path folder = path_of(std::span(parts).first(parts.size() - 1));
    return folder.empty() ? fs::path(".") : folder;
}

bool has_wildcard(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

// Whether the file name has an extension: a '.' after its first character.
bool has_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    return name.size() > 1 && name.find('.', 1) != std::string::npos;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// Modification time in whole seconds; one that cannot be read, or lies before 1970, counts as
// the latest possible, so that such a file is always taken.
std::int64_t modified(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0)
        return std::numeric_limits<std::int64_t>::max();
    return st.st_mtim.tv_sec;
}

std::string trimmed_lower(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return lower(name);
}

// Whether the engine left the input out, matched by the exact source path. A writer that gives
// only the lossy text makes every input of that text count as left out: a file that was not
// written is then never reported as added, nor deleted, even when two raw names share one text.
bool left_out(const CreateInput& in, const std::vector<quorvel::Skipped>& skipped) {
    return std::any_of(skipped.begin(), skipped.end(), [&](const quorvel::Skipped& s) {
        if (!s.source.empty()) return s.source.native() == in.source.native();
        return s.name == text(in.source);
    });
}

// Why a path found for an input does not go into the archive whole, or none when it does: only
// files and folders are archived (a FIFO or a device would stall or flood the writer), and a
// folder reached through a link that the walk did not enter goes in as an empty folder.
// `st` is its metadata through links, or `error` the reason it could not be read.
std::optional<std::string> passed_over(const fs::path& path, mode_t mode, int error,
                                       bool entered_folders) {
    if (error == 0 && (S_ISREG(mode) || (S_ISDIR(mode) && !entered_folders))) return std::nullopt;
    struct stat own {};
    const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    if (error != 0) {
        if (link) return fmt::format("the link leads to nothing readable ({})", system_text(error));
        return system_text(error);
    }
    if (S_ISDIR(mode)) {
        if (link)
            return std::string(
                "a link to a folder is stored as an empty folder; what it leads to is not "
                "archived");
        return std::nullopt;
    }
    if (S_ISFIFO(mode)) return std::string("a FIFO is not archived");
    if (S_ISSOCK(mode)) return std::string("a socket is not archived");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return std::string("a device is not archived");
    return std::string("only files and folders are archived");
}

// Whether a file is still the one the writer read: the same file, size and modification time.
bool unchanged(const quorvel::SourceRead& read, const struct stat& now) {
    return read.device == static_cast<std::uint64_t>(now.st_dev) &&
           read.inode == static_cast<std::uint64_t>(now.st_ino) &&
           read.size == static_cast<std::uint64_t>(now.st_size) &&
           read.modified_sec == now.st_mtim.tv_sec && read.modified_nsec == now.st_mtim.tv_nsec;
}

}  // namespace

std::string lower(std::string_view s) {
    if (std::all_of(s.begin(), s.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return quorvel::utf8::ascii_lower(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::uint8_t engine_level(CreateKind kind, std::optional<std::uint8_t> level) {
    const std::uint8_t chosen = level.value_or(5);
    const bool bzip2 = kind == CreateKind::TarBz2 || kind == CreateKind::BZip2;
    return bzip2 && chosen == 0 ? 1 : chosen;
}

namespace {

// stored_name with the folder already read into its parts: a walk names every path it finds
// under one folder.
std::optional<std::string> stored_name_in(const fs::path& path, const std::vector<Part>& f,
                                          args::PathMode mode, const fs::path& cwd) {
    const std::vector<Part> p = parts_of(path);
    const bool under = f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
    const std::span<const Part> rest = under ? std::span(p).subspan(f.size()) : std::span(p);

    std::string name;
    const auto add = [&](std::span<const Part> parts) {
        for (const auto& part : parts) {
            if (part.kind != Part::Name) continue;
            if (!name.empty()) name += '/';
            if (quorvel::utf8::valid(part.bytes))
                name += part.bytes;
            else
                name += quorvel::utf8::lossy(part.bytes);
        }
    };
    switch (mode) {
        case args::PathMode::AsGiven:
            if (rest.empty() || rest.front().kind != Part::Root) add(f);
            add(rest);
            break;
        case args::PathMode::NameOnly:
            if (!p.empty() && p.back().kind == Part::Name) add(std::span(p).last(1));
            break;
        case args::PathMode::Relative:
            add(rest);
            break;
        case args::PathMode::Full: {
            std::vector<Part> named;
            std::vector<Part> full;
            if (p.empty() || p.front().kind != Part::Root) {
                if (cwd.empty()) return std::nullopt;
                full = parts_of(cwd);
            }
            full.insert(full.end(), p.begin(), p.end());
            // ".." steps back over the name before it: dropping it alone would store
            // work/../up/f as work/up/f, a full path that names another place.
            for (const auto& part : full) {
                if (part.kind != Part::Parent) {
                    named.push_back(part);
                } else if (!named.empty() && named.back().kind == Part::Name) {
                    named.pop_back();
                }
            }
            add(named);
            break;
        }
    }
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> stored_name(const fs::path& path, const fs::path& folder,
                                       args::PathMode mode, const fs::path& cwd) {
    return stored_name_in(path, parts_of(folder), mode, cwd);
}

namespace {

// The archive to write and its kind.
struct Target {
    fs::path archive;
    CreateKind kind = CreateKind::Zip;
};

// The archive's name by the naming rules and the kind it asks for; refusals of names and of
// archives that exist and cannot be written.
exit::Outcome<Target> resolve_target(const args::Options& options) {
    // A trailing separator does not make the name a folder: "newdir/" names newdir, which the
    // rules below give an extension.
    std::string archive_text = options.archive.value_or("");
    while (archive_text.size() > 1 && archive_text.ends_with('/')) archive_text.pop_back();
    fs::path archive(archive_text);

    // A numbered name: with -v the set is written under its base name; without, it names one
    // part of a set, which cannot be changed.
    if (options.volume_size) {
        if (quorvel::volumes::numbered(archive)) archive.replace_extension();
    } else if (quorvel::volumes::numbered(archive) && is_regular(archive)) {
        return exit::fail(fmt::format("{}: {}", text(archive), quorvel::formats::split_reason()),
                          exit::FATAL);
    }

    std::optional<CreateKind> kind;
    if (options.sfx) {
        if (options.format && *options.format != "7z")
            return exit::fail(
                fmt::format("-sfx makes a self-extracting 7z; it cannot be combined with -af{}",
                            *options.format),
                exit::USER_ERROR);
        if (quorvel::utf8::ascii_lower(archive.extension().native()) != ".exe")
            archive.replace_extension("exe");
        if (is_regular(archive)) {
            auto format = Format::try_sniff(archive);
            if (!format || !*format)
                return exit::fail(
                    fmt::format("{} exists and is not a self-extracting archive", text(archive)),
                    exit::OPEN_ERROR);
        }
        kind = CreateKind::SevenZSfx;
    } else {
        if (is_regular(archive)) {
            auto format = Format::try_sniff(archive);
            if (format && *format && (*format)->read_only())
                return exit::fail(
                    fmt::format("{}: Quorvel reads this archive but cannot modify it. {}",
                                text(archive), quorvel::formats::read_only_reason(**format)),
                    exit::FATAL);
        }
        if (!options.format) {
            if (!has_extension(archive) && !archive.filename().empty())
                archive = with_suffix(archive, ".zip");
            if (is_regular(archive)) {
                auto format = Format::try_sniff(archive);
                if (!format || !*format)
                    return exit::fail(fmt::format("{} exists and is not an archive", text(archive)),
                                      exit::OPEN_ERROR);
            }
            if (auto refused = quorvel::formats::refused_name(text(archive)))
                return exit::fail(std::string(*refused), exit::USER_ERROR);
            kind = quorvel::formats::kind_for(text(archive));
            if (!kind)
                return exit::fail(
                    fmt::format("cannot tell the format from {}; use .zip, .7z, .exe "
                                "(self-extracting), .tar, .tar.gz, .tar.bz2, .tar.xz, .tar.zst, "
                                "or -af<format>",
                                text(archive)),
                    exit::USER_ERROR);
        } else {
            kind = quorvel::formats::kind_for("x." + *options.format);
            if (!kind)
                return exit::fail(fmt::format("-af{}: unknown format", *options.format),
                                  exit::USER_ERROR);
            if (!has_extension(archive) && !archive.filename().empty())
                archive = with_suffix(archive, "." + *options.format);
        }
    }

    return Target{archive, *kind};
}

// The rules of writing volumes (-v), checked before anything is collected; none without -v.
exit::Outcome<void> check_volumes(const args::Options& options, const fs::path& archive) {
    const bool updating = options.command == Command::Update || options.command == Command::Freshen;
    if (!options.volume_size) return {};
    if (updating)
        return exit::fail("-v: a split archive cannot be updated; volumes are written by a and m",
                          exit::USER_ERROR);
    if (options.sfx)
        return exit::fail("-v: a self-extracting archive cannot be split into volumes",
                          exit::USER_ERROR);
    if (is_regular(archive))
        return exit::fail(
            fmt::format("{} exists; a split archive is written new — choose another name",
                        text(archive)),
            exit::CREATE_ERROR);
    const fs::path first = quorvel::volumes::volume_path(archive, 1);
    if (is_regular(first) && !options.yes && options.overwrite != args::OverwriteMode::Overwrite)
        return exit::fail(fmt::format("{} exists; add -y to replace the set", text(first)),
                          exit::CREATE_ERROR);
    return {};
}

// The files that already are the archive: itself, and with -v the volumes of its set.
std::vector<FileId> own_files(const args::Options& options, const fs::path& archive) {
    std::vector<FileId> own;
    const auto own_file = [&](const fs::path& path) {
        if (auto id = io::file_id(path, true)) own.push_back(*id);
    };
    own_file(archive);
    if (options.volume_size)
        for (std::uint64_t n = 1; is_regular(quorvel::volumes::volume_path(archive, n)); ++n)
            own_file(quorvel::volumes::volume_path(archive, n));
    return own;
}

// Whether `path` is the temporary of a volume of the set `base` (base.NNN's): what a run writing
// the set, or one killed while it did, left there.
bool is_volume_temporary(const fs::path& base, const fs::path& path) {
    const std::string name = path.filename().native();
    const std::string prefix = base.filename().native() + ".";
    if (!name.starts_with(prefix)) return false;
    const std::size_t end = name.find('.', prefix.size());
    if (end == std::string::npos) return false;
    const fs::path volume = base.parent_path() / name.substr(0, end);
    return quorvel::volumes::numbered(volume) && quorvel::engine::is_temporary_of(volume, path);
}

// What one file argument looks for.
struct Found {
    fs::path folder;        // the argument's folder, where names inside the archive start
    std::string pattern;    // its last component when that is a plain name
    bool wildcard = false;  // whether that pattern is a wildcard
    bool entering = false;  // whether the walk enters the folders it finds
};

Found found_for(const args::Options& options, const fs::path& given) {
    const std::vector<Part> parts = parts_of(given);
    Found found{folder_of(parts), {}, false, options.recurse};
    if (!parts.empty() && parts.back().kind == Part::Name)
        found.pattern = quorvel::utf8::lossy(parts.back().bytes);
    found.wildcard = has_wildcard(found.pattern);
    if (!found.wildcard) found.entering = true;
    return found;
}

// Hands `take` the paths one file argument finds, in order, each as soon as it is found (while
// what the walk read of it is fresh): a wildcard walks the argument's folder; a folder brings
// everything in it, -r or not, and a file itself. False when the argument names nothing else.
bool find_paths(const args::Options& options, const fs::path& given, const Found& found,
                const Listed& take) {
    if (found.wildcard) {
        walk(found.folder, found.pattern, options.recurse, take);
        return true;
    }
    const Seen itself = seen(given);
    const bool exists = itself.error == 0;
    if (exists && S_ISDIR(itself.mode)) {
        take(given, itself);
        walk(given, "*", true, take);
    } else if (exists && S_ISREG(itself.mode)) {
        take(given, itself);
    } else {
        return false;
    }
    return true;
}

// The inputs by their names without regard to case, for finding the one that a new input's name
// repeats: open addressing over (hash, index) pairs, a few bytes an input where a map of keys
// costs a node and a copy of the name each. The inputs' names are the keys.
class NameIndex {
  public:
    explicit NameIndex(const std::vector<CreateInput>& inputs) : inputs_(inputs) {}

    // The input under the lower-cased name `key`, or none after taking `index` for it.
    std::optional<std::size_t> find_or_add(std::string_view key, std::size_t index) {
        // Filled to at most 70 %, in slots of eight bytes: a small table stays in the cache.
        if (10 * (count_ + 1) > 7 * slots_.size()) grow();
        const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[at];
            if (slot.index == EMPTY) {
                slot = {hash, static_cast<std::uint32_t>(index)};
                ++count_;
                return std::nullopt;
            }
            if (slot.hash == hash && lower(inputs_[slot.index].name) == key) return slot.index;
        }
    }

  private:
    // Indices of 32 bits: four billion inputs would not fit in memory anyway.
    static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint32_t hash = 0;  // the key's hash, cut to the bits that place it
        std::uint32_t index = EMPTY;
    };

    void grow() {
        std::vector<Slot> old =
            std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, 2 * slots_.size())));
        for (const Slot& s : old) {
            if (s.index == EMPTY) continue;
            std::size_t at = s.hash & (slots_.size() - 1);
            while (slots_[at].index != EMPTY) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = s;
        }
    }

    const std::vector<CreateInput>& inputs_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// The inputs found for the file arguments, and the paths found but not archived whole.
struct Collected {
    std::vector<CreateInput> inputs;
    std::vector<quorvel::Skipped> passed;
};

// Finds and names the inputs of every file argument (warning of what is missing or left out);
// never the archive itself, its volumes or its temporary siblings.
Collected collect_inputs(Run& run, const fs::path& archive) {
    const args::Options& options = run.options;
    // The archive and every file written for it must never be read as inputs: with no file
    // arguments the inputs are "*", which finds them, and m would then delete them.
    const std::vector<FileId> own = own_files(options, archive);
    const fs::path target = quorvel::engine::publish_target(archive);  // its siblings' folder

    const auto any_mask = [](const std::vector<std::string>& masks, std::string_view name) {
        return std::any_of(masks.begin(), masks.end(),
                           [&](const std::string& m) { return mask::member_matches(m, name); });
    };
    std::error_code cwd_error;
    const fs::path cwd = fs::current_path(cwd_error);
    const std::vector<std::string> arguments =
        options.files.empty() ? std::vector<std::string>{"*"} : options.files;
    Collected found_inputs;
    std::vector<CreateInput>& inputs = found_inputs.inputs;
    NameIndex by_name(inputs);
    std::vector<std::string> missing;
    std::vector<quorvel::Skipped>& passed = found_inputs.passed;
    for (const std::string& argument : arguments) {
        const fs::path given(argument);
        const Found found = found_for(options, given);
        const std::vector<Part> folder_parts = parts_of(found.folder);
        const auto take = [&](fs::path p, const Seen& st) {
            auto name =
                stored_name_in(p, folder_parts, options.paths, cwd_error ? fs::path() : cwd);
            if (!name) return;
            const int stat_error = st.error;
            const bool readable = stat_error == 0;
            const bool dir = readable && S_ISDIR(st.mode);
            if (dir) {
                if (options.paths == args::PathMode::NameOnly || !options.include.empty() ||
                    any_mask(options.exclude, *name))
                    return;
            } else {
                if (!options.include.empty() && !any_mask(options.include, *name)) return;
                if (any_mask(options.exclude, *name)) return;
                if (readable && std::find(own.begin(), own.end(), st.id) != own.end()) return;
                if (quorvel::engine::is_temporary_of(target, p)) return;
                if (options.volume_size && is_volume_temporary(archive, p)) return;
            }
            // The argument itself is entered through a link; a link the walk met is not. (A path
            // the walk found has a part more than the argument, so only the argument is equal.)
            const bool walked = found.wildcard || p.native() != given.native();
            if (auto why = passed_over(p, st.mode, stat_error, found.entering && walked)) {
                run.warn(fmt::format("cannot open {}: {}", text(p), *why));
                passed.push_back(quorvel::Skipped{text(p), std::move(*why), p});
                if (!dir) return;
            }
            CreateInput in{std::move(p), std::move(*name), dir || !readable ? 0 : st.size, dir,
                           readable ? std::optional(st.id) : std::nullopt};
            if (auto at = by_name.find_or_add(lower(in.name), inputs.size())) {
                CreateInput& earlier = inputs[*at];
                const auto a = earlier.id, b = in.id;
                // The same file found twice (a folder and a file inside it both named) is no loss.
                if (earlier.source != in.source && !(a && b && *a == *b))
                    run.warn(fmt::format("{} is left out: {} has the same name {} in the archive",
                                         text(earlier.source), text(in.source), in.name));
                earlier = std::move(in);
            } else {
                inputs.push_back(std::move(in));
            }
        };
        if (!find_paths(options, given, found, take)) missing.push_back(argument);
    }
    for (const auto& m : missing) run.warn(fmt::format("cannot find {}", m));

    return found_inputs;
}

// For u and f on an existing archive: only what is new (u) or newer than its stored copy.
exit::Outcome<void> keep_newer(const Run& run, const fs::path& archive,
                               std::vector<CreateInput>& inputs) {
    auto rows = run.entries(archive);
    if (!rows) return exit::fail(std::move(rows.error()));
    std::unordered_map<std::string, std::optional<std::int64_t>> stored;
    for (const auto& row : *rows) stored[trimmed_lower(row.name)] = row.modified;
    const bool update = run.options.command == Command::Update;
    std::erase_if(inputs, [&](const CreateInput& in) {
        if (in.is_dir) return !update;
        const auto it = stored.find(lower(in.name));
        if (it == stored.end()) return !update;
        if (!it->second) return false;
        // Newer by more than the two seconds a DOS time can be off; no overflow near the top.
        return !(modified(in.source) - 2 > *it->second);
    });
    return {};
}

// Writes the new archive (or its volumes) from the inputs; warns of the inputs it could not read.
exit::Outcome<quorvel::Report> write_new(Run& run, const fs::path& archive, CreateKind kind,
                                         const std::vector<CreateInput>& inputs,
                                         quorvel::Progress& progress) {
    const args::Options& options = run.options;
    if (run.normal_output()) {
        if (options.volume_size)
            console::out(fmt::format("\nCreating archive {} in volumes of {} bytes\n\n",
                                     console::path(archive), *options.volume_size));
        else
            console::out(fmt::format("\nCreating archive {}\n\n", console::path(archive)));
    }
    quorvel::CreateOptions create_options;
    create_options.volume_size = options.volume_size;
    create_options.password = run.usable_password();
    create_options.kind = kind;
    create_options.level = engine_level(kind, options.level);
    create_options.fresh = true;  // only a new archive is written here
    auto report = quorvel::engine::create_entries(archive, inputs, create_options, progress);
    if (!report) return exit::fail(exit::Failure::engine(report.error(), exit::CREATE_ERROR));
    for (const auto& s : report->skipped)
        run.warn(fmt::format("cannot open {}: {}", s.name, s.reason));
    return std::move(*report);
}

// The volumes written with -v: base.001, base.002, ... as far as they exist.
std::vector<fs::path> written_volumes(const args::Options& options, const fs::path& archive) {
    std::vector<fs::path> volumes;
    if (options.volume_size)
        for (std::uint64_t n = 1;; ++n) {
            fs::path part = quorvel::volumes::volume_path(archive, n);
            if (!is_regular(part)) break;
            volumes.push_back(std::move(part));
        }
    return volumes;
}

// The test after writing (-t).
exit::Outcome<void> test_written(const Run& run, const fs::path& result) {
    if (run.normal_output())
        console::out(fmt::format("\nTesting archive {}\n\n", console::path(result)));
    quorvel::Progress quiet(Run::quiet_progress());
    auto counts = quorvel::maintain::test(result, run.usable_password(), quiet);
    if (!counts) return exit::fail(exit::Failure::engine(counts.error(), exit::CRC_ERROR));
    if (run.normal_output()) console::out("All OK\n");
    return {};
}

// What an adding command did, for its answer.
struct Summary {
    fs::path result;  // the first volume, or the archive
    std::vector<fs::path> volumes;
    CreateKind kind = CreateKind::Zip;
    bool created = true;
    std::vector<CreateInput> added;
    bool tested = false;
    std::vector<std::string> deleted;
};

json::Object summary(const args::Options& options, const Summary& done,
                     const quorvel::Report& report, const std::vector<quorvel::Skipped>& skipped) {
    json::Object o;
    o.set("archive", text(done.result));
    if (options.volume_size) {
        json::Value::Array list;
        for (const auto& v : done.volumes) list.emplace_back(text(v));
        o.set("volumes", std::move(list));
    } else {
        o.set("volumes", nullptr);
    }
    o.set("format", done.kind.label());
    o.set("created", done.created);
    o.set("files", report.files).set("bytes", report.bytes);
    json::Value::Array names;
    for (const auto& in : done.added)
        if (!in.is_dir) names.emplace_back(in.name);
    o.set("added", std::move(names));
    json::Value::Array left;
    for (const auto& s : skipped) {
        json::Object one;
        one.set("path", s.name).set("reason", s.reason);
        left.emplace_back(std::move(one));
    }
    o.set("skipped", std::move(left));
    o.set("tested", done.tested ? json::Value(true) : json::Value(nullptr));
    o.set("deleted_sources", json::Value::array_of(done.deleted));
    return o;
}

}  // namespace

exit::Outcome<json::Object> Run::add() {
    const Command command = options.command;
    const bool updating = command == Command::Update || command == Command::Freshen;
    auto target = resolve_target(options);
    if (!target) return exit::fail(std::move(target.error()));
    const fs::path& archive = target->archive;
    const CreateKind kind = target->kind;
    if (auto checked = check_volumes(options, archive); !checked)
        return exit::fail(std::move(checked.error()));

    auto [inputs, passed] = collect_inputs(*this, archive);

    const bool created = !is_regular(archive);
    if (created && command == Command::Freshen)
        return exit::fail(fmt::format("cannot open {}: no such archive to freshen", text(archive)),
                          exit::OPEN_ERROR);
    if (!created && updating) {
        if (auto kept = keep_newer(*this, archive, inputs); !kept)
            return exit::fail(std::move(kept.error()));
    }
    if (std::none_of(inputs.begin(), inputs.end(), [](const auto& in) { return !in.is_dir; })) {
        if (!updating) return exit::fail("no files to add", exit::NO_FILES);
        if (normal_output()) console::out("Nothing to update\n");
        json::Object nothing;
        nothing.set("archive", text(archive)).set("added", json::Value::Array{});
        return nothing;
    }

    quorvel::Progress progress(this->progress("Adding"));
    const bool deleting = command == Command::Move || options.delete_sources;
    progress.keep_reads = deleting;
    auto report = created ? write_new(*this, archive, kind, inputs, progress)
                          : update_existing(archive, kind, inputs, progress);
    if (!report) return exit::fail(std::move(report.error()));

    Summary done;
    done.volumes = written_volumes(options, archive);
    done.kind = kind;
    done.created = created;
    done.result = done.volumes.empty() ? archive : done.volumes.front();
    done.added = std::move(inputs);
    std::erase_if(done.added, [&](const CreateInput& in) { return left_out(in, report->skipped); });
    if (options.test) {
        if (auto tested = test_written(*this, done.result); !tested)
            return exit::fail(std::move(tested.error()));
        done.tested = true;
    }
    if (deleting) {
        std::vector<fs::path> keep = done.volumes;
        keep.push_back(archive);
        done.deleted = delete_sources(done.added, keep, progress.read);
    }
    if (normal_output()) {
        if (!done.volumes.empty()) console::out(fmt::format("{} volumes\n", done.volumes.size()));
        console::out("Done\n");
    }
    // The answer is printed only as JSON; a long list of names is not built for nothing.
    if (!options.json) return json::Object{};
    passed.insert(passed.end(), report->skipped.begin(), report->skipped.end());
    return summary(options, done, *report, passed);
}

std::vector<std::string> Run::delete_sources(const std::vector<CreateInput>& added,
                                             const std::vector<fs::path>& keep,
                                             const std::vector<quorvel::SourceRead>& read) {
    std::vector<FileId> kept;
    for (const auto& k : keep)
        if (auto id = io::file_id(k, true)) kept.push_back(*id);
    std::unordered_map<std::string, const quorvel::SourceRead*> as_read;
    for (const auto& r : read) as_read.emplace(r.source.native(), &r);
    std::vector<std::string> deleted;
    // A file added twice (under two names, or reached by two spellings such as docs/a.txt and
    // ./docs/a.txt) is one folder entry, deleted once: a second try would only warn it is gone.
    std::vector<std::pair<FileId, std::string>> entries;
    for (const auto& in : added) {
        if (in.is_dir) continue;
        // The archive itself under another name is never deleted, whatever led to it.
        if (auto id = io::file_id(in.source, false);
            id && std::find(kept.begin(), kept.end(), *id) != kept.end())
            continue;
        const fs::path parent = in.source.has_parent_path() ? in.source.parent_path() : ".";
        if (auto folder = io::file_id(parent, true)) {
            std::pair<FileId, std::string> entry{*folder, in.source.filename().native()};
            if (std::find(entries.begin(), entries.end(), entry) != entries.end()) continue;
            entries.push_back(std::move(entry));
        }
        // Data written to the file after it was read is in no archive: such a file stays.
        std::string why;
        struct stat now {};
        const auto found = as_read.find(in.source.native());
        if (::stat(in.source.c_str(), &now) != 0)
            why = system_text(errno);
        else if (found == as_read.end())
            why = "it was not read into the archive";
        else if (!unchanged(*found->second, now))
            why = "it changed after it was read into the archive";
        else if (::unlink(in.source.c_str()) != 0)
            why = system_text(errno);
        if (why.empty())
            deleted.push_back(text(in.source));
        else
            warn(fmt::format("cannot delete {}: {}", text(in.source), why));
    }
    std::vector<const CreateInput*> folders;
    for (const auto& in : added)
        if (in.is_dir) folders.push_back(&in);
    std::stable_sort(folders.begin(), folders.end(), [](const auto* a, const auto* b) {
        return parts_of(a->source).size() > parts_of(b->source).size();
    });
    // Only folders left empty go; one that still holds anything is kept without a word.
    for (const auto* in : folders)
        if (::rmdir(in->source.c_str()) == 0) deleted.push_back(text(in->source));
    return deleted;
}

}  // namespace tolmo::run
