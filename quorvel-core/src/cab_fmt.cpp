/*
 * Lists, tests and extracts cabinets through a library that is shown each member under a unique
 * placeholder instead of its stored name. open_layout reads the raw layout, patches the names in
 * an overlay and opens the cabinet on that; members puts the real names back, and data_of finds a
 * member by its placeholder and pushes its decoded bytes to the output. test and extract refuse
 * chained cabinets and the Quantum members they would need before they decode anything, while list
 * applies neither refusal.
 */
#include "quorvel/cab_fmt.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "quorvel/i18n.hpp"
#include "quorvel/mark.hpp"
#include "quorvel/output.hpp"
#include "quorvel/pathutil.hpp"
#include "quorvel/select.hpp"
#include "quorvel/utf8.hpp"
#include "quorvel/zip_fmt.hpp"

namespace quorvel::cab_fmt {

namespace fs = std::filesystem;

namespace {

// The 62 digits of placeholder, each a single byte and each different, so that different numbers
// give different names.
constexpr std::string_view ALPHABET =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

Error chained() {
    return Error::Unsupported{i18n::text(
        "This is one volume of a chained cabinet (data1.cab, data2.cab, …); only single cabinets "
        "are supported. Use Windows' expand.exe or 7-Zip for the whole set.",
        "这是多卷 CAB 的一卷 (data1.cab、data2.cab 这种)，本程序只支持单卷 CAB；请用 Windows 的 "
        "expand.exe 或 7-Zip 解开整套。")};
}

Error quantum_refused() {
    return Error::Unsupported{
        i18n::text("This cabinet is Quantum-compressed, which this program cannot decode; use "
                   "Windows' expand.exe or 7-Zip.",
                   "这个 CAB 用 Quantum 压缩，本程序不能解码 Quantum；请用 Windows 的 expand.exe "
                   "或 7-Zip 解开。")};
}

// With single_only either flag is enough to refuse: the first volume of a set has only a next
// cabinet, the last only a previous one.
Result<cab::Layout> layout_of(io::Source& archive, bool single_only) {
    io::Reader reader(archive);
    auto layout = cab::read_layout(reader);
    if (!layout) return fail(volumes::to_error(layout.error()));
    if (single_only && (layout->flags & (cab::PREVIOUS_CABINET | cab::NEXT_CABINET)))
        return fail(chained());
    return std::move(*layout);
}

// Two members may carry the same name, and the library is asked for members by name, so each gets
// a placeholder of its own. It is as long as the stored name, which lets the overlay replace bytes
// in place without moving any offset. Two 5-byte names become 00000 and 00001; a 3-byte name after
// them becomes 000, since names of different length cannot clash and each length has its own
// counter.
Result<Opened> open_layout(io::Source& archive, bool single_only) {
    auto layout = layout_of(archive, single_only);
    if (!layout) return fail(layout.error());

    // One slot for each length from 0 to MAX_STRING; a longer name from the layout would index
    // past the end.
    std::array<std::uint64_t, cab::MAX_STRING + 1> seen{};  // names so far, by length
    std::vector<cab::Patch> patches;
    patches.reserve(layout->files.size());
    std::unordered_map<std::string, std::string> names;
    for (const cab::RawFile& f : layout->files) {
        auto key = placeholder(seen[f.name.size()]++, f.name.size());
        if (!key)
            return fail(Error::message(
                "The cabinet has too many short names of the same length to tell its members "
                "apart; refused",
                "CAB 中同样长度的短文件名太多，无法逐个区分成员，已拒绝"));
        // This must come before the next line, which moves the key away. Only the text for display
        // is made valid UTF-8; the patch works by offset and does not need the name.
        names[*key] = utf8::lossy(f.name);
        patches.push_back({f.offset, std::move(*key)});
    }
    // On the heap, so that the overlay keeps its address when Opened is moved and the cabinet
    // opened on it still refers to a live object.
    auto overlay = std::make_unique<cab::Overlay>(archive, std::move(patches));
    auto cabinet = cab::Cabinet::open(*overlay);
    if (!cabinet) return fail(volumes::to_error(cabinet.error()));
    return Opened{std::move(overlay), std::move(layout->folder_types), std::move(layout->files),
                  std::move(names), std::move(*cabinet)};
}

// The low bits choose the method and higher bits hold its parameter: for LZX, bits 8 to 12, so a
// type of 0x1503 gives LZX:21.
std::string method_text(std::uint16_t type) {
    switch (type & cab::COMPRESSION_MASK) {
        case cab::STORED:
            return std::string(i18n::pick("Stored", "存储"));
        case cab::MSZIP:
            return "MSZIP";
        case cab::QUANTUM:
            return fmt::format("Quantum {}", (type >> 4) & 0xf);
        case cab::LZX:
            return fmt::format("LZX:{}", (type >> 8) & 0x1f);
        default:
            return fmt::format("{}", type & cab::COMPRESSION_MASK);
    }
}

// The DOS date and time as the library split them, read as UTC; none when they are no time.
std::optional<std::int64_t> modified(const cab::File& f) {
    // These ranges also keep each field within its bits when packed below: the year offset has 7
    // bits, hence at most 127.
    if (f.year < 1980 || f.year > 1980 + 127 || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 59)
        return std::nullopt;
    // For 2024-03-15 this is 44 << 9 | 3 << 5 | 15 = 22639. The time below keeps seconds in steps
    // of two, so an odd second is rounded down.
    const auto date = static_cast<std::uint16_t>((f.year - 1980) << 9 | f.month << 5 | f.day);
    const auto time = static_cast<std::uint16_t>(f.hour << 11 | f.minute << 5 | f.second / 2);
    return zip_fmt::dos_time_utc(date, time);
}

// The member's data, asked of the library by the placeholder it knows the member by and pushed
// into the output as the library writes it.
Result<output::Pusher> data_of(Opened& opened, const Member& m) {
    auto file = opened.cabinet.find(m.key);
    if (!file) return fail(Error::io("the cabinet has no file " + m.key));
    // The returned function holds a reference to opened, so it must run while opened is alive.
    return [&opened, index = *file](const output::Put& put) -> Status {
        // The library's callback can only say stop, so the output's own error is kept here. It is
        // looked at before the decoder's result, as a stop asked for by the output would otherwise
        // be reported as a decoding failure.
        std::optional<Error> refused;
        auto decoded = opened.cabinet.decode(index, [&](std::span<const std::uint8_t> piece) {
            auto ok = put(piece);
            if (!ok) refused = std::move(ok.error());
            return ok.has_value();
        });
        if (refused) return fail(std::move(*refused));
        if (!decoded) return fail(volumes::to_error(decoded.error()));
        return {};
    };
}

}  // namespace

// Writes k in base 62, right-aligned and filled with zeros, or gives nothing when the digits do
// not fit. With length 2, 61 gives 0z, 62 gives 10, and 3844 (62 * 62) no longer fits. Length 0
// has room for k = 0 only.
std::optional<std::string> placeholder(std::uint64_t k, std::size_t length) {
    std::string s(length, '0');
    for (std::size_t i = length; i-- > 0 && k > 0; k /= ALPHABET.size())
        s[i] = ALPHABET[k % ALPHABET.size()];
    if (k > 0) return std::nullopt;
    return s;
}

Result<Opened> open(io::Source& archive) {
    return open_layout(archive, false);
}

Result<Opened> open_checked(io::Source& archive) {
    return open_layout(archive, true);
}

// The result is ordered by folder, then by file order within the folder: files in folders 1, 0, 1
// come out as the second, the first, the third. Positions in the options refer to this order, so
// listing and extraction must both take their members from here.
std::vector<Member> members(const Opened& opened) {
    const auto& folders = opened.cabinet.folders();
    const auto& files = opened.cabinet.files();
    std::vector<std::vector<std::size_t>> by_folder(folders.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_folder[files[i].folder].push_back(i);
    std::vector<std::string> methods;
    methods.reserve(folders.size());
    for (const cab::Folder& f : folders) methods.push_back(method_text(f.type));

    std::vector<Member> out;
    out.reserve(files.size());
    for (std::size_t folder = 0; folder < folders.size(); ++folder) {
        // The library does not say which table entry a folder is; its folders are the table's
        // in order, and the layout's own type decides whether the folder is Quantum.
        const std::uint16_t type = folder < opened.folder_types.size() ? opened.folder_types[folder]
                                                                       : folders[folder].type;
        for (std::size_t i : by_folder[folder]) {
            const cab::File& f = files[i];
            Member m;
            m.modified = modified(f);
            // The key stays the placeholder, because data_of looks the member up by it; only the
            // name below is translated back.
            m.key = f.name;
            auto named = opened.names.find(f.name);
            m.name = named == opened.names.end() ? f.name : named->second;
            // Cabinets separate folders with a backslash; the path checks and the selector get
            // forward slashes.
            for (char& c : m.name)
                if (c == '\\') c = '/';
            m.method = methods[folder];
            m.size = f.size;
            m.quantum = (type & cab::COMPRESSION_MASK) == cab::QUANTUM;
            out.push_back(std::move(m));
        }
    }
    return out;
}

Result<Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                     std::vector<Skipped>* warnings) {
    (void)password;
    (void)warnings;
    auto opened = open(archive.file);
    if (!opened) return fail(opened.error());
    Listing rows;
    const std::vector<Member> all = members(*opened);
    rows.reserve(all.size());
    std::string_view method;  // members of one folder share one kept text
    for (const Member& m : all) {
        // Comparing with the previous row is enough because members arrive grouped by folder.
        if (method != m.method) method = rows.texts.keep(m.method);
        ArchiveEntry e;
        e.name = rows.texts.keep(m.name);
        // Members of a folder are compressed together, so none has a packed size of its own and
        // the plain size stands in.
        e.size = e.packed = m.size;
        e.modified = m.modified;
        // DOS times carry no zone: the digits were read as if UTC, and this flag marks them as
        // local time.
        e.modified_is_local = true;
        e.method = method;
        rows.push_back(e);
    }
    return rows;
}

namespace {

// The Quantum refusal when a taken member lies in a Quantum folder.
Status refuse_quantum(const std::vector<Member>& all, const ExtractOptions& options) {
    const engine::Selector selector(options.selection);
    // A Quantum member that is not taken does not stop the others. The index must be a position in
    // the order of members, as extract uses it.
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].quantum && options.takes_position(i) && selector.takes(all[i].name))
            return fail(quantum_refused());
    return {};
}

}  // namespace

// Answers from the layout alone when it can, and opens the cabinet only if some folder is Quantum.
Status check_extractable(OpenArchive& archive, const ExtractOptions& options) {
    auto layout = layout_of(archive.file, true);
    if (!layout) return fail(layout.error());
    // Without a Quantum folder no member needs the library's word on which folder it lies in.
    if (std::none_of(layout->folder_types.begin(), layout->folder_types.end(),
                     [](auto type) { return (type & cab::COMPRESSION_MASK) == cab::QUANTUM; }))
        return {};
    auto opened = open_checked(archive.file);
    if (!opened) return fail(opened.error());
    return refuse_quantum(members(*opened), options);
}

Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress) {
    (void)password;
    auto opened = open_checked(archive.file);
    if (!opened) return fail(opened.error());
    const std::vector<Member> all = members(*opened);
    std::uint64_t total = 0;
    // One Quantum member fails the whole test here, before any data is decoded.
    for (const Member& m : all) {
        if (m.quantum) return fail(quantum_refused());
        total += m.size;
    }
    ExtractOptions discard;
    discard.destination = Destination::Discard;
    output::Extraction run({}, discard, progress, total);
    for (const Member& m : all) {
        auto data = data_of(*opened, m);
        if (!data) return fail(data.error());
        auto tested = output::member_pushed(run, {m.name, false, m.size}, *data);
        if (!tested) return fail(tested.error());
    }
    // The last tick reports the bytes really counted as both done and total; a false answer still
    // cancels the test.
    if (!progress.tick(stage::TESTED, "", run.counts.bytes, run.counts.bytes))
        return fail(Error::Cancelled{});
    return run.counts;
}

// The refusals come first, in order: chained set, Quantum member, budget, unsafe name. Only then
// does the writing loop start, so none of them leaves a half-written result.
Result<Counts> extract(OpenArchive& archive, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    auto opened = open_checked(archive.file);
    if (!opened) return fail(opened.error());
    const std::vector<Member> all = members(*opened);
    if (auto allowed = refuse_quantum(all, options); !allowed) return fail(allowed.error());

    auto claim = budget.admit_members(dest, options, all.size(), [&](std::size_t i) {
        return budget::Item{all[i].name, all[i].size, false};
    });
    if (!claim) return fail(claim.error());

    // The progress total includes members that will be kept rather than overwritten, as
    // claim->total counts them too.
    output::Extraction run(dest, options, progress, claim->total, engine::marker(archive.origin));
    // An unsafe name among the taken members is refused before anything is written.
    if (options.destination == Destination::Files)
        for (std::size_t i = 0; i < all.size(); ++i)
            if (options.takes_position(i) && run.selector().takes(all[i].name))
                if (auto parts = pathutil::components(all[i].name); !parts)
                    return fail(parts.error());

    output::Steps steps;
    steps.tick_first = true;  // each member is ticked before its name is joined
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!options.takes_position(i)) continue;
        const Member& m = all[i];
        auto data = data_of(*opened, m);
        if (!data) return fail(data.error());
        auto written = output::member_pushed(run, {m.name, false, m.size}, *data, steps);
        if (!written) return fail(written.error());
    }
    if (auto finished = output::finish(run); !finished) return fail(finished.error());
    return run.counts;
}

}  // namespace quorvel::cab_fmt
