/*
 * Lists, tests and extracts RAR archives by driving the unrar library through callbacks. Each
 * operation refuses .001-style parts, goes back to the first volume and reads the listing, whose
 * sizes feed the totals. `test` and `extract` then fill a `Bridge`, which the callbacks reach
 * through their context pointer. A callback can only answer with a code, so it leaves the real
 * error or the cancellation in the `Bridge`, to be read once the library returns. Extraction goes
 * either straight to the destination or, for streams, through a scratch folder.
 */
#include "quorvel/rar_fmt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "os/os.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/mark.hpp"
#include "quorvel/output.hpp"
#include "quorvel/overwrite.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/select.hpp"
#include "quorvel/sevenz_memory.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/volumes.hpp"
#include "unrar_sys/bridge.hpp"

namespace quorvel::rar_fmt {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal digits of a number plus one, zero-padded to at least `width`.
std::optional<std::string> increment(std::string_view digits, std::size_t width) {
    std::uint64_t n = 0;
    for (char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests whether n * 10 + d would pass the 64-bit limit, arranged so that the test itself
        // cannot overflow.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (n == UINT64_MAX) return std::nullopt;
    std::string s = std::to_string(n + 1);
    // Keeps the numbering's width: "009" gives "010". A number that outgrows it simply gets
    // longer, as "99" gives "100".
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

}  // namespace

std::optional<std::filesystem::path> next_volume(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    const std::string name = path.filename().native();
    if (!utf8::valid(name)) return std::nullopt;
    // Matching is done on the lowered copy, but the result is cut from `name` at the same offsets,
    // so the original letter case survives.
    const std::string lower = utf8::ascii_lower(name);
    std::string next;
    if (lower.size() >= 4 && lower.ends_with(".rar")) {
        const std::string_view stem = std::string_view(lower).substr(0, lower.size() - 4);
        const auto part = stem.rfind(".part");
        const std::string_view digits =
            part == std::string_view::npos ? std::string_view() : stem.substr(part + 5);
        bool numbered = !digits.empty();
        for (char c : digits) numbered = numbered && is_digit(c);
        if (numbered) {
            auto n = increment(digits, digits.size());
            if (!n) return std::nullopt;
            next = name.substr(0, part + 5) + *n + name.substr(name.size() - 4);
        } else {
            // Also reached by names such as x.part.rar or x.partA.rar, where what follows ".part"
            // is not a number.
            next = name.substr(0, name.size() - 4) + ".r00";
        }
    } else {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.size() - dot != 4) return std::nullopt;
        const char letter = name[dot + 1];
        const char low = static_cast<char>(letter | 0x20);
        if (!(low >= 'r' && low <= 'z') || !(letter >= 'A' && letter <= 'z') ||
            !is_digit(name[dot + 2]) || !is_digit(name[dot + 3]))
            return std::nullopt;
        // The two digits count up to 99 and then carry into the letter: r09 gives r10, while r99
        // makes 100 and so becomes s00.
        int nn = (name[dot + 2] - '0') * 10 + (name[dot + 3] - '0') + 1;
        char out_letter = letter;
        if (nn > 99) {
            nn = 0;
            out_letter = static_cast<char>(letter + 1);
        }
        next = name.substr(0, dot + 1) + out_letter + static_cast<char>('0' + nn / 10) +
               static_cast<char>('0' + nn % 10);
    }
    return path.parent_path() / next;
}

namespace fs = std::filesystem;

// Finds the volume to open when the user picked a later one. The path comes back unchanged when
// the name fits no volume scheme, is already the first, or when the first volume is not on disk,
// so the result can be passed to the library either way.
fs::path first_volume(const fs::path& path) {
    if (!path.has_filename()) return path;
    const std::string name = path.filename().native();
    if (!utf8::valid(name)) return path;
    const std::string lower = utf8::ascii_lower(name);
    std::string candidate;
    if (lower.size() >= 4 && lower.ends_with(".rar")) {
        const std::string_view stem = std::string_view(lower).substr(0, lower.size() - 4);
        const auto part = stem.rfind(".part");
        if (part == std::string_view::npos) return path;
        const std::string_view digits = stem.substr(part + 5);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return path;
        // Leading zeros are dropped before comparing, so part1, part01 and part001 all count as
        // the first volume already.
        const auto first_nonzero = digits.find_first_not_of('0');
        if (first_nonzero != std::string_view::npos && digits.substr(first_nonzero) == "1")
            return path;
        // The number is rebuilt at the same width: x.part12.rar leads to x.part01.rar, and
        // x.part003.rar to x.part001.rar.
        candidate = name.substr(0, part + 5) + std::string(digits.size() - 1, '0') + "1" +
                    name.substr(name.size() - 4);
    } else {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.size() - dot != 4) return path;
        const char low = static_cast<char>(name[dot + 1] | 0x20);
        if (!(low >= 'r' && low <= 'z') || !is_digit(name[dot + 2]) || !is_digit(name[dot + 3]))
            return path;
        candidate = name.substr(0, dot) + ".rar";
    }
    std::error_code ec;
    const fs::path first = path.parent_path() / candidate;
    // With the error code overload a failed look-up does not throw; it counts as not found and the
    // given path is kept.
    return fs::is_regular_file(first, ec) ? first : path;
}

// Translates a library code into our own error. Whether a password was given decides two cases: 12
// means a wrong password only if there was one and otherwise stays a plain RAR error, while 22
// becomes either a wrong or a required password. Codes without a case keep their number in
// `Error::Rar`.
Error rar_error(std::int32_t code, bool password_given) {
    switch (code) {
        case 12:
            if (password_given) return Error::WrongPassword{};
            break;
        case 22:
            if (password_given) return Error::WrongPassword{};
            return Error::PasswordRequired{};
        case 24:
            return Error::WrongPassword{};
        case 14:
            return Error::Unsupported{
                i18n::text("a RAR compression method or filter program this build does not decode",
                           "本版本不能解码的 RAR 压缩方法或过滤程序")};
        // The code carries no name, so the volume's path is fetched from the bridge; it is empty
        // when the bridge has none.
        case unrar_sys::MISSING_VOLUME_CODE:
            return Error::MissingVolume{fs::path(unrar_sys::missing_volume().value_or(""))};
        default:
            break;
    }
    return Error::Rar{unrar_sys::UnrarError{code}};
}

namespace {

std::string numbered_text() {
    return i18n::text("a RAR cut into .001/.002 parts; join them into one file first",
                      "按 .001/.002 切分的 RAR, 请先合并成一个文件");
}

// A size at or above this is listed as 0 by `collect`. It then adds nothing to the totals, and
// `progress_cb` claims the member's data from the budget as it arrives.
constexpr std::uint64_t UNKNOWN_SIZE = 0x7FFFFFFF7FFFFFFFull;

// Copies a password into the library's buffer: 0 when it fits, else non-zero (no password).
std::int32_t give_password(const std::optional<std::string>& password, wchar_t* buffer,
                           std::uint32_t capacity) {
    if (!password || !buffer) return 1;
    const auto units = unrar_sys::encode_wide_str(*password);
    // One place is kept for the terminating NUL, so a buffer of 128 takes at most 127 units. A
    // longer password is refused whole, since a shortened one would be a different password.
    if (capacity == 0 || units.size() >= capacity) return 1;
    std::copy(units.begin(), units.end(), buffer);
    buffer[units.size()] = 0;
    return 0;
}

// Gives names one separator. The keys of `Bridge::sizes` and the names matched against the
// selection both go through here, so a look-up with an unconverted name could miss.
std::string slashed(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// The listing's context, and what the library told beyond the rows.
struct Listing {
    quorvel::Listing rows;
    // Kept beside the rows because `list_password_cb` receives nothing but the context pointer.
    std::optional<std::string> password;
};

// Unpacks a DOS date and time: from the top, 7 bits of years since 1980, 4 of month, 5 of day, 5
// of hour, 6 of minute and 5 of two-second steps. A low half of 0x63C5 is 12:30:10, or 45010
// seconds into the day. No time zone is applied, so the result is local time counted as if it were
// UTC. Month and day must not be 0; `collect` checks that first.
std::int64_t dos_seconds(std::uint32_t dos) {
    const int year = 1980 + static_cast<int>(dos >> 25);
    const unsigned month = (dos >> 21) & 0x0F, day = (dos >> 16) & 0x1F;
    const std::chrono::sys_days date{std::chrono::year(year) / std::chrono::month(month) /
                                     std::chrono::day(day)};
    return static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 +
           ((dos >> 11) & 0x1F) * 3600 + ((dos >> 5) & 0x3F) * 60 + (dos & 0x1F) * 2;
}

void collect(const UnrarEntry* e, void* context) {
    auto& listing = *static_cast<Listing*>(context);
    const std::string name = slashed(unrar_sys::decode_wide(e->name));
    ArchiveEntry row;
    row.name = listing.rows.texts.keep(name);
    // A Windows file time counts 100 ns steps from 1601. Dividing by 10000000 gives seconds, and
    // 11644473600 is the number of seconds from 1601 to 1970. A value of 0 is taken as absent, and
    // the DOS time is used instead.
    const std::uint64_t filetime = std::uint64_t(e->mtime_high) << 32 | e->mtime_low;
    if (filetime != 0) {
        row.modified = static_cast<std::int64_t>(filetime / 10000000) - 11644473600;
    } else {
        row.modified_is_local = true;
        if (e->dos_time != 0 && ((e->dos_time >> 21) & 0x0F) != 0 &&
            ((e->dos_time >> 16) & 0x1F) != 0)
            row.modified = dos_seconds(e->dos_time);
    }
    row.size = e->unpacked_size >= UNKNOWN_SIZE ? 0 : e->unpacked_size;
    row.packed = e->packed_size;
    row.is_dir = e->flags & 0x20;
    row.encrypted = e->flags & 0x04;
    if (!row.is_dir) row.crc32 = e->crc;
    static constexpr std::string_view METHODS[] = {"Stored", "m1", "m2", "m3", "m4", "m5"};
    // The codes 0x30 to 0x35 index the table, so 0x33 gives "m3"; the range check keeps other
    // values from reading outside it.
    row.method = e->method >= 0x30 && e->method <= 0x35 ? METHODS[e->method - 0x30] : "RAR";
    listing.rows.push_back(row);
}

std::int32_t list_password_cb(wchar_t* buffer, std::uint32_t capacity, void* context) {
    return give_password(static_cast<Listing*>(context)->password, buffer, capacity);
}

// Both `test` and `extract` go through here before they enter the library themselves. They set no
// dictionary limit of their own, so they depend on this call coming first.
Result<Listing> list_rows(const fs::path& path, const std::optional<std::string>& password) {
    if (volumes::numbered(path)) return fail(Error::Unsupported{numbered_text()});
    unrar_sys::set_dictionary_limit(sevenz_memory::decoder_memory_limit());
    Listing listing;
    listing.password = password;
    auto listed = unrar_sys::list(first_volume(path), &collect, &list_password_cb, &listing);
    if (!listed) return fail(rar_error(listed.error().code, password.has_value()));
    return listing;
}

// The refusal of members packed by the older methods, which this build does not decode.
struct Bridge {
    // What the callbacks share during one run. `test` fills in just the password, progress, sizes
    // and total, which is enough because it passes no `want_cb`; the null `budget` and `stream`
    // are what `progress_cb` checks for.
    fs::path destination;
    // Declared sizes by member name with '/' separators. When a name occurs twice, the later row's
    // size stands.
    std::map<std::string, std::uint64_t> sizes;
    const ExtractOptions* options = nullptr;
    std::optional<std::string> password;
    Progress* progress = nullptr;
    const std::optional<motw::Origin>* origin = nullptr;
    Budget* budget = nullptr;
    std::uint64_t total = 0;
    std::uint64_t admitted = 0;  // bytes the budget has taken so far
    std::string last_name;
    // A file just handed to the library, still to be given the archive's origin mark. It waits
    // until the library asks for the next member or the run ends, because before that the file may
    // be unfinished.
    std::optional<fs::path> pending_mark;
    std::vector<fs::path> extracted;
    std::vector<std::string> extracted_names;  // the member of each path in `extracted`
    // Set by a callback just before it tells the library to stop. The caller reads it ahead of the
    // library's own code, which would say less.
    std::optional<Error> failure;
    bool cancelled = false;
    std::size_t position = 0;  // of the member the library asks about next
    std::optional<output::Walk> walk;
    // Members sent to a stream go through a private scratch folder, one at a time: the library
    // writes a file there, and once it is complete it is handed to the member output.
    output::Extraction* stream = nullptr;
    fs::path scratch;
    std::optional<std::pair<std::string, fs::path>> pending_stream;
};

// Hands the scratch file of the member before to the member output, and deletes it.
Status send_pending(Bridge& b) {
    if (!b.pending_stream) return {};
    // Emptied before any work is done, so a member whose sending fails is not sent a second time.
    const auto [name, path] = *std::exchange(b.pending_stream, std::nullopt);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(Error::io(errno));
    std::uint64_t size = 0;
    if (auto found = b.sizes.find(name); found != b.sizes.end()) size = found->second;
    const output::Decoder read = [fd](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(Error::io(errno));
        }
    };
    // The descriptor is closed and the scratch file deleted before the result is looked at, so a
    // failure leaves neither behind.
    auto sent = output::member(*b.stream, {name, false, size}, read);
    ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
    if (!sent) return fail(sent.error());
    return {};
}

std::int32_t password_cb(wchar_t* buffer, std::uint32_t capacity, void* context) {
    return give_password(static_cast<Bridge*>(context)->password, buffer, capacity);
}

std::int32_t progress_cb(const wchar_t* name, std::uint64_t done, std::uint64_t total,
                         void* context) {
    auto& b = *static_cast<Bridge*>(context);
    const std::string decoded = unrar_sys::decode_wide(name);
    // The first call for a new name leaves its declared size in `pending_size`, where the next
    // `tick` picks it up as the entry's total.
    if (decoded != b.last_name) {
        b.last_name = decoded;
        if (auto found = b.sizes.find(slashed(decoded)); found != b.sizes.end())
            b.progress->pending_size = found->second;
    }
    // Data past what the budget admitted (a size the archive did not declare, or declared
    // wrong) is claimed as it comes, and stops the extraction when the budget says so.
    if (b.budget && done > b.admitted) {
        // Just the excess is claimed: with 1000 bytes admitted and 1500 done, 500 more are asked
        // for and the mark moves to 1500.
        if (auto admitted = b.budget->admit(done - b.admitted, 0); !admitted) {
            b.failure = admitted.error();
            return 0;
        }
        b.admitted = done;
    }
    if (b.stream) return 1;  // the member output ticks what it hands on
    const bool go_on =
        b.progress->tick(stage::EXTRACTING, decoded, done, b.total != 0 ? b.total : total);
    if (!go_on) b.cancelled = true;
    return go_on ? 1 : 0;
}

// Decides what happens to one member: the answer is to skip it, to write it to the exact path
// placed in `out`, or to stop with `failure` set. Being asked also means the member before is
// finished, so its mark or its sending is settled first, even if this one is then skipped.
std::int32_t want_cb(const wchar_t* raw_name, std::int32_t is_folder, wchar_t* out,
                     std::uint32_t capacity, void* context) {
    auto& b = *static_cast<Bridge*>(context);
    constexpr std::int32_t SKIP = 0, EXACT = 2, STOP = 3;
    if (b.pending_mark) {
        // The file handed over before is complete by now.
        const fs::path done = *std::exchange(b.pending_mark, std::nullopt);
        if (auto marked = engine::mark(*b.origin, done); !marked) {
            b.failure = marked.error();
            return STOP;
        }
    }
    // Counted before any test can skip the member; otherwise later positions would shift and the
    // selection by position would pick the wrong ones.
    const std::size_t position = b.position++;
    const std::string name = slashed(unrar_sys::decode_wide(raw_name));
    if (b.stream) {
        if (auto sent = send_pending(b); !sent) {
            b.failure = sent.error();
            return STOP;
        }
    }
    if (!b.options->takes_position(position) || !engine::selected(b.options->selection, name))
        return SKIP;
    if (b.stream) {
        if (is_folder) return SKIP;
        // Named by position rather than by the member's name, so nothing from the archive shapes
        // the path and two members with the same name do not collide.
        const fs::path scratch = b.scratch / std::to_string(position);
        const auto units = unrar_sys::encode_wide_path(scratch);
        if (units.size() >= capacity) return SKIP;
        std::copy(units.begin(), units.end(), out);
        out[units.size()] = 0;
        b.pending_stream.emplace(name, scratch);
        return EXACT;
    }
    auto parts = pathutil::components(name);
    // An unsafe name ends the whole extraction instead of skipping this one member.
    if (!parts) {
        b.failure = parts.error();
        return STOP;
    }
    if (auto fits = pathutil::fits(b.destination, name); !fits) {
        b.failure = fits.error();
        return STOP;
    }
    // Folders are made here, without following links, and never by the library.
    const std::span<const std::string> all(*parts);
    // For a file the last component is left out: a/b/c.txt needs the folders a and b. The empty
    // case is tested because size() - 1 would wrap around.
    const auto dirs = is_folder ? all : all.first(all.empty() ? 0 : all.size() - 1);
    if (auto folder = b.walk->folder(dirs, name); !folder) {
        b.failure = folder.error();
        return STOP;
    }
    // A folder is already made at this point, so the library has nothing left to do for it.
    if (is_folder || parts->empty()) return SKIP;
    auto target = pathutil::safe_join(b.destination, name);
    if (!target) {
        b.failure = target.error();
        return STOP;
    }
    // Without a placed path, a regular file already stands there and replacing is off. It is left
    // as it is and does not enter the counts.
    auto placed = overwrite::place(*b.options, *target);
    if (!placed) return SKIP;
    const auto units = unrar_sys::encode_wide_path(*placed);
    if (units.size() >= capacity) {
        b.failure = Error::message("Path too long: {}", "路径太长: {}", placed->string());
        return STOP;
    }
    std::copy(units.begin(), units.end(), out);
    out[units.size()] = 0;
    if (*b.origin) b.pending_mark = *placed;
    // Recorded before the library has written anything, so `extract` must check afterwards that
    // each file really exists.
    b.extracted.push_back(*placed);
    b.extracted_names.push_back(name);
    return EXACT;
}

// The members for a stream, through a scratch folder of our own.
Result<Counts> stream(const fs::path& first, Bridge& b, const ExtractOptions& options,
                      Progress& progress) {
    // `mkdtemp` writes the chosen name over the X's, which is why it needs a string that can be
    // changed.
    std::string pattern = (os::temp_dir() / "quorvel-rar-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(Error::io(errno));
    b.scratch = pattern;
    // Clears the scratch folder on every return below, early failures included.
    struct Remove {
        const fs::path& p;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } remove{b.scratch};
    output::Extraction run({}, options, progress, b.total);
    b.stream = &run;
    auto done = unrar_sys::extract(first, b.scratch, &want_cb, &progress_cb, &password_cb, &b);
    if (b.cancelled) return fail(Error::Cancelled{});
    if (b.failure) return fail(*b.failure);
    if (!done) return fail(rar_error(done.error().code, options.password.has_value()));
    // No further `want_cb` call follows the last member, so it is sent here, and this must happen
    // before the output is finished.
    if (auto sent = send_pending(b); !sent) return fail(sent.error());
    if (auto finished = output::finish(run); !finished) return fail(finished.error());
    return run.counts;
}

}  // namespace

Result<quorvel::Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                              std::vector<Skipped>* warnings) {
    (void)warnings;
    auto listing = list_rows(archive.path, password);
    if (!listing) return fail(listing.error());
    return std::move(listing->rows);
}

Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress) {
    if (volumes::numbered(archive.path)) return fail(Error::Unsupported{numbered_text()});
    const fs::path first = first_volume(archive.path);
    // A failed listing does not end the test. The counts and total stay 0, `progress_cb` falls
    // back on the library's total, and `test_all` gives the verdict.
    auto listing = list_rows(first, password);
    Bridge b;
    b.password = password;
    b.progress = &progress;
    Counts counts;
    if (listing) {
        for (const ArchiveEntry& row : listing->rows) {
            if (row.is_dir) continue;
            ++counts.files;
            counts.bytes += row.size;
            b.sizes[std::string(row.name)] = row.size;
        }
    }
    b.total = counts.bytes;
    auto tested = unrar_sys::test_all(first, &progress_cb, &password_cb, &b);
    // `failure` needs no look here: without a budget `progress_cb` does not set it.
    if (b.cancelled) return fail(Error::Cancelled{});
    if (!tested) return fail(rar_error(tested.error().code, password.has_value()));
    return counts;
}

Result<Counts> extract(OpenArchive& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    if (volumes::numbered(archive.path)) return fail(Error::Unsupported{numbered_text()});
    const fs::path first = first_volume(archive.path);
    auto listing = list_rows(first, options.password);
    if (!listing) return fail(listing.error());
    const quorvel::Listing& rows = listing->rows;
    // The budget is asked about the listed members before the library writes anything, so a
    // refusal leaves no extracted files.
    auto claim = budget.admit_members(dest, options, rows.size(), [&](std::size_t i) {
        return budget::Item{rows[i].name, rows[i].size, rows[i].is_dir};
    });
    if (!claim) return fail(claim.error());

    Bridge b;
    b.destination = dest;
    b.options = &options;
    b.password = options.password;
    b.progress = &progress;
    b.origin = &archive.origin;
    b.budget = &budget;
    b.total = claim->total;
    // Data up to the amount claimed above passes without a new request; `progress_cb` asks again
    // only beyond it.
    b.admitted = claim->claim;
    b.walk.emplace(dest);
    for (const ArchiveEntry& row : rows)
        if (!row.is_dir) b.sizes[std::string(row.name)] = row.size;
    if (options.destination != Destination::Files) return stream(first, b, options, progress);
    auto done = unrar_sys::extract(first, dest, &want_cb, &progress_cb, &password_cb, &b);
    // A stop comes first, then what went wrong on our side, then the library's own code: each
    // explains the ones after it.
    if (b.cancelled) return fail(Error::Cancelled{});
    if (b.failure) return fail(*b.failure);
    if (!done) return fail(rar_error(done.error().code, options.password.has_value()));
    // Only now is the last file known to be whole.
    if (b.pending_mark)
        if (auto marked = engine::mark(archive.origin, *b.pending_mark); !marked)
            return fail(marked.error());
    Counts counts;
    // Sizes are taken from the files on disk, not from the listing, so the counts cover what was
    // really written.
    for (std::size_t i = 0; i < b.extracted.size(); ++i) {
        const fs::path& p = b.extracted[i];
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (ec) {
            // A hard link or file copy whose file was not extracted with it.
            progress.skip(b.extracted_names[i],
                          Error::message("the file it links to was not extracted",
                                         "它所链接的文件没有被解压"));
            continue;
        }
        ++counts.files;
        counts.bytes += size;
    }
    // The empty name keeps `tick` from starting a new entry. Stopping here still reports a
    // cancellation, though the files are already in place.
    if (!progress.tick(stage::EXTRACTED, "", counts.bytes, counts.bytes))
        return fail(Error::Cancelled{});
    return counts;
}

}  // namespace quorvel::rar_fmt
