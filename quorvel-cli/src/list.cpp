// The l, lt and lb commands.
#include "list.hpp"

#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "console.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/format.hpp"
#include "quorvel/utf8.hpp"
#include "run.hpp"
#include "time.hpp"

namespace tolmo::listing {

namespace {

// Percentages multiply by 100 before dividing, which would overflow 64 bits for sizes above about
// 1.8e17.
__extension__ typedef unsigned __int128 u128;

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: the maximum plus 1
// gives 0, which is below `a`, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Returns a view into the caller's text, so that text must outlive it. A name made only of slashes
// comes back empty.
std::string_view without_trailing_slashes(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return name;
}

// The name as l and lt show it: trailing '/' removed, '/' as '\'.
void shown_name(std::string& out, const quorvel::ArchiveEntry& e) {
    console::name_into(out, without_trailing_slashes(e.name));
}

}  // namespace

std::uint64_t saved_percent(std::uint64_t size, std::uint64_t packed) {
    // Both guards must come before the arithmetic: size 0 would divide by zero, and packed above
    // size would wrap the subtraction. The division drops the fraction, so size 1000 and packed
    // 333 give 66.
    if (size == 0 || packed > size) return 0;
    return static_cast<std::uint64_t>(u128{size - packed} * 100 / size);
}

std::string packed_share(std::uint64_t packed, std::uint64_t size) {
    if (size == 0) return "0";
    u128 share = u128{packed} * 100 / size;
    std::string digits;
    // Digits come out lowest first and are put in front: packed 1500 of size 1000 gives 150, built
    // as 0, 50, 150. The do-while form makes a share of 0 still yield one digit.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(share % 10)));
        share /= 10;
    } while (share != 0);
    return digits;
}

// Folders are only counted; any size or packed value they carry stays out of the sums.
void Totals::add(const quorvel::ArchiveEntry& e) {
    if (e.is_dir) {
        ++folders;
        return;
    }
    ++files;
    size = saturating_add(size, e.size);
    packed = saturating_add(packed, e.packed);
}

// The field widths match HEADER and RULE, so a change to one needs the same change in the others.
// A folder prints blanks of the same widths where a file has its sizes and ratio.
void row(std::string& out, const quorvel::ArchiveEntry& e) {
    auto it = std::back_inserter(out);
    const char lock = e.encrypted ? '*' : '.';
    if (e.is_dir) {
        fmt::format_to(it, " D{}{:8}  {:9}  {:9} {:5}", lock, "", "", "", "");
    } else {
        fmt::format_to(it, " .{}{:8}  {:>9}  {:>9} {:>4}%", lock, "", e.size, e.packed,
                       saved_percent(e.size, e.packed));
    }
    time::Shown when;
    if (e.modified) when = time::local(*e.modified, e.modified_is_local);
    fmt::format_to(it, "  {:<10} {:<5}  ", when.date, when.time);
    // The ten blanks stand for eight hex digits and the two spaces after them, keeping names in
    // one column when there is no checksum.
    if (e.crc32)
        fmt::format_to(it, "{:08X}  ", *e.crc32);
    else
        out.append(10, ' ');
    shown_name(out, e);
    out += '\n';
}

// The percentage here is the packed share, while a row shows the share saved: one file of 1000
// bytes packed to 250 reads 75% in its row and 25% in this line.
void totals(std::string& out, const Totals& t) {
    fmt::format_to(std::back_inserter(out), " {:10}  {:>9}  {:>9} {:>4}%{:29}{}\n", "", t.size,
                   t.packed, packed_share(t.packed, t.size), "", t.files);
}

void technical(std::string& out, const quorvel::ArchiveEntry& e) {
    // The inserter appends to the same string as the += lines, so the two can be mixed and the
    // text keeps its order. Lines for an absent time, checksum or method are left out entirely.
    auto it = std::back_inserter(out);
    out += "\n        Name: ";
    shown_name(out, e);
    fmt::format_to(it, "\n        Type: {}\n", e.is_dir ? "Directory" : "File");
    if (!e.is_dir) {
        fmt::format_to(it, "        Size: {}\n Packed size: {}\n       Ratio: {}%\n", e.size,
                       e.packed, saved_percent(e.size, e.packed));
    }
    if (e.modified) {
        const time::Shown when = time::local(*e.modified, e.modified_is_local);
        fmt::format_to(it, "       mtime: {} {}\n", when.date, when.time);
    }
    if (e.crc32) fmt::format_to(it, "       CRC32: {:08X}\n", *e.crc32);
    if (e.method) {
        out += " Compression: ";
        console::clean_into(out, *e.method);
        out += '\n';
    }
    fmt::format_to(it, "   Encrypted: {}\n", e.encrypted ? "yes" : "no");
}

void bare(std::string& out, const quorvel::ArchiveEntry& e) {
    console::name_into(out, e.name);
    out += '\n';
}

// Absent values become null instead of being dropped, so each row has the same keys. Unlike the
// text styles, a folder's size and packed values are written too.
json::Value entry_json(const quorvel::ArchiveEntry& e) {
    json::Object o;
    o.set("name", std::string(without_trailing_slashes(e.name)))
        .set("type", e.is_dir ? "dir" : "file")
        .set("size", e.size)
        .set("packed", e.packed)
        .set("modified",
             e.modified ? json::Value(time::iso(*e.modified, e.modified_is_local)) : json::Value())
        .set("crc32", e.crc32 ? json::Value(fmt::format("{:08X}", *e.crc32)) : json::Value())
        .set("method", e.method ? json::Value(*e.method) : json::Value())
        .set("encrypted", e.encrypted);
    return o;
}

}  // namespace tolmo::listing

namespace tolmo::run {

namespace {

std::string format_name(const std::filesystem::path& archive) {
    auto format = quorvel::Format::try_sniff(archive);
    // A failed sniff and an unrecognised format both give "?", so an unknown name does not stop
    // the listing.
    if (!format || !*format) return "?";
    return std::string((*format)->name());
}

}  // namespace

// Lists the archives one after another, printing text unless -json is set and building the result
// object either way. A failure on one archive ends the whole command, after the text of earlier
// archives has already been flushed.
exit::Outcome<json::Object> Run::list() {
    auto archives = this->archives();
    if (!archives) return exit::fail(std::move(archives.error()));
    json::Value::Array listed;
    console::Buffer buffer;
    std::string& out = buffer.text();
    for (const auto& archive : *archives) {
        std::vector<quorvel::Skipped> notes;
        auto entries = this->entries(archive, &notes);
        if (!entries) return exit::fail(std::move(entries.error()));
        warn_skipped(notes);
        // `chosen` holds pointers into the rows of `entries`, so `entries` must stay alive and
        // unchanged until the end of this pass.
        const Chosen chosen = this->chosen(*entries);
        const std::string format = format_name(archive);
        bool encrypted = false;
        // Looks at every member, not just the chosen ones, so the details can say encrypted
        // although no listed row carries a '*'.
        for (const auto& e : *entries) encrypted = encrypted || e.encrypted;
        listing::Totals totals;
        for (const auto* e : chosen) totals.add(*e);

        if (!options.json) {
            const auto style = options.command;
            if (style != args::Command::ListBare) {
                fmt::format_to(std::back_inserter(out), "\nArchive: {}\nDetails: {}{}\n",
                               console::path(archive), format, encrypted ? ", encrypted" : "");
            }
            if (style == args::Command::List) {
                out += '\n';
                out += listing::HEADER;
                out += '\n';
                out += listing::RULE;
                out += '\n';
            }
            for (const auto* e : chosen) {
                if (style == args::Command::List)
                    listing::row(out, *e);
                else if (style == args::Command::ListTechnical)
                    listing::technical(out, *e);
                else
                    listing::bare(out, *e);
                buffer.maybe_flush();
            }
            if (style == args::Command::List) {
                out += listing::RULE;
                out += '\n';
                listing::totals(out, totals);
            }
            buffer.flush();
        }

        // Filled only with -json; otherwise "entries" in the result is an empty array while the
        // counts and sums are still set.
        json::Value::Array rows;
        if (options.json) {
            rows.reserve(chosen.size());
            for (const auto* e : chosen) rows.push_back(listing::entry_json(*e));
        }
        json::Object o;
        o.set("archive", quorvel::utf8::path_text(archive))
            .set("format", format)
            .set("encrypted", encrypted)
            .set("files", totals.files)
            .set("folders", totals.folders)
            .set("size", totals.size)
            .set("packed", totals.packed)
            .set("entries", std::move(rows));
        listed.push_back(std::move(o));
    }
    json::Object result;
    result.set("archives", std::move(listed));
    return result;
}

}  // namespace tolmo::run
