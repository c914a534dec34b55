/*
 * Lists, tests and extracts 7z archives through the sevenz component. Listing, testing and
 * extraction each open a Reader, which checks the header before the component parses it; the
 * latter two also check the decoder memory of the blocks before decoding members. Decoding happens
 * inside archive.visit callbacks, which hand a member's stream to output::member. A callback that
 * fails puts its error in slot and returns false, and slot is looked at before the result of
 * visit, so the specific error is the one reported.
 */
#include "quorvel/sevenz_fmt.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include "codecs/codec.hpp"
#include "io/endian.hpp"
#include "os/os.hpp"
#include "quorvel/limits.hpp"
#include "quorvel/mark.hpp"
#include "quorvel/output.hpp"
#include "quorvel/sevenz_memory.hpp"
#include "quorvel/sfx.hpp"
#include "sevenz/archive.hpp"

namespace quorvel::sevenz_fmt {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_THREADS = 256;
constexpr std::size_t PIECE = 256 * 1024;

// The archive's bytes as seen from the 7z archive's first byte (behind a self-extractor).
class View final : public io::Source {
  public:
    // Holds a reference, so the inner source must outlive the View and whatever reads through it.
    View(io::Source& inner, std::uint64_t offset) : inner_(inner), offset_(offset) {}
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        return inner_.read_at(offset_ + offset, buf);
    }
    // The subtraction would wrap for an offset past the end, so open_source compares the two
    // before it makes a View.
    std::uint64_t size() const override { return inner_.size() - offset_; }

  private:
    io::Source& inner_;
    std::uint64_t offset_;
};

// The archive is opened on *view. Keeping the view on the heap gives it an address that stays the
// same when the Reader is moved out in a Result, and declaring it first means it is destroyed
// after the archive.
struct Reader {
    std::unique_ptr<View> view;
    sevenz::Archive archive;
};

// The checks made before the component reads the archive: the declared header size, and the
// decoder memory of an encoded header's coders (or of any that the tail of an archive with a
// blank start header may hold). A check that cannot be made leaves the archive to the component.
Status precheck(io::Source& source) {
    const std::uint64_t length = source.size();
    if (length < sevenz::SIGNATURE_HEADER_SIZE) return {};
    std::array<std::uint8_t, sevenz::SIGNATURE_HEADER_SIZE> start{};
    if (!source.read_exact_at(0, start)) return {};
    if (!std::equal(std::begin(sevenz::SIGNATURE), std::end(sevenz::SIGNATURE), start.begin()))
        return {};
    // With everything behind the signature and version bytes blank, there is no offset or size to
    // follow, so the tail is searched instead.
    if (std::all_of(start.begin() + 8, start.end(), [](std::uint8_t b) { return b == 0; }))
        return sevenz_memory::scan_tail(source, length);
    // The checksum at byte 8 covers the 20 bytes from byte 12: the next header's offset, size and
    // own checksum. If it does not match, the offset and size are not used here.
    if (codecs::crc32(std::span(start).subspan(12, 20)) != io::le32(&start[8])) return {};
    const std::uint64_t offset = io::le64(&start[12]);
    const std::uint64_t size = io::le64(&start[20]);
    std::uint64_t at = 0;
    // The stored offset counts from the end of the 32-byte signature header, so an offset of 100
    // means byte 132. The order of the tests matters: length - at is only computed once at is
    // known to be within the length, so it cannot wrap.
    if (__builtin_add_overflow(offset, sevenz::SIGNATURE_HEADER_SIZE, &at) || at > length ||
        size > length - at)
        return {};
    // Must come before the vector below, which allocates as many bytes as the header declares.
    if (size > sevenz::HEADER_LIMIT)
        return fail(Error::message(
            "The 7z archive's header declares {}, over the {} limit; refused (the archive may be "
            "damaged or crafted)",
            "7z 压缩包的文件头声明为 {}, 超过上限 {}, 已拒绝 (压缩包可能已损坏或是被构造的)",
            limits::size_text(size), limits::size_text(sevenz::HEADER_LIMIT)));
    std::vector<std::uint8_t> header(static_cast<std::size_t>(size));
    if (!source.read_exact_at(at, header)) return {};
    return sevenz_memory::check_next_header(header);
}

Result<Reader> open_source(io::Source& source, std::uint64_t offset,
                           const std::optional<std::string>& password) {
    if (source.size() < offset) return fail(Error::io("seek before the start of the archive"));
    Reader r{std::make_unique<View>(source, offset), {}};
    if (auto checked = precheck(*r.view); !checked) return fail(checked.error());
    sevenz::OpenOptions o;
    o.password = password.value_or("");
    // Keeps an empty password that was given apart from no password at all, since both leave the
    // same text in o.password.
    o.has_password = password.has_value();
    o.memory_limit = sevenz_memory::decoder_memory_limit();
    o.threads = static_cast<unsigned>(std::min<std::uint64_t>(os::processor_count(), MAX_THREADS));
    auto archive = sevenz::Archive::open(*r.view, o);
    if (!archive) return fail(password_error(archive.error(), password.has_value()));
    r.archive = std::move(*archive);
    return r;
}

// The archive of an opened file: a numbered part is the whole set from its first byte, anything
// else may be a self-extractor with the archive behind it.
Result<Reader> open_reader(OpenArchive& opened, const std::optional<std::string>& password) {
    std::uint64_t offset = 0;
    // Where no payload is found, the archive is taken to start at the first byte of the file.
    if (!volumes::numbered(opened.path)) offset = sfx::payload_offset(opened.file).value_or(0);
    return open_source(opened.file, offset, password);
}

// Describes each folder by the ids and properties of its coders and has the whole list judged at
// once. Testing and extraction call this before visit; listing does not, as it decodes no member
// data, so it can show an archive that the other two refuse.
Status check_memory(const sevenz::Archive& archive) {
    std::vector<sevenz_memory::Block> blocks;
    blocks.reserve(archive.folders().size());
    for (const sevenz::Folder& f : archive.folders()) {
        sevenz_memory::Block b;
        for (const sevenz::Coder& c : f.coders) b.coders.push_back({c.id, c.properties});
        blocks.push_back(std::move(b));
    }
    return sevenz_memory::check_blocks(blocks);
}

std::string shown_name(const std::string& raw) {
    std::string name = raw;
    std::ranges::replace(name, '\\', '/');
    return name;
}

// A member whose attributes carry a Unix file type (the high half, flagged by 0x8000) that is
// neither a file nor a folder: a symbolic link, as 7-Zip stores one with -snl.
bool is_special(const sevenz::Member& m) {
    constexpr std::uint32_t UNIX_EXTENSION = 0x8000;
    if (!m.attributes || !(*m.attributes & UNIX_EXTENSION)) return false;
    // Attributes of 0xA1FF8000 give 0xA1FF in the high half and 0xA000 under the mask, which is a
    // symbolic link and so special. 0x81A48000 gives 0x8000, a regular file. A type of 0 says
    // nothing and counts as ordinary.
    const std::uint32_t type = (*m.attributes >> 16) & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// Builds one row for each member. Method text and encryption belong to a folder, so they are
// worked out once per folder and looked up by the member's folder index. Names and methods go
// through rows.texts.keep because shown_name returns a temporary that a row could not refer to.
Listing rows_of(const sevenz::Archive& archive) {
    Listing rows;
    rows.reserve(archive.members().size());
    std::vector<std::string_view> methods;
    std::vector<bool> encrypted;
    for (std::size_t f = 0; f < archive.folders().size(); ++f) {
        methods.push_back(rows.texts.keep(archive.method_text(f)));
        encrypted.push_back(archive.folders()[f].encrypted());
    }
    for (const sevenz::Member& m : archive.members()) {
        ArchiveEntry e;
        e.name = rows.texts.keep(shown_name(m.name));
        // The time is in ticks of 100 ns since 1601; 116444736000000000 ticks make 11644473600
        // seconds and so Unix time 0. Parts of a second are dropped, and a time of 0 leaves
        // modified unset.
        if (m.mtime != 0)
            e.modified = static_cast<std::int64_t>(m.mtime / 10'000'000) - 11'644'473'600;
        e.crc32 = m.crc;
        e.size = m.size;
        e.packed = m.packed;
        e.is_dir = m.is_dir;
        e.special = is_special(m);
        // A member without a folder has no block to describe, so method and encrypted keep their
        // defaults.
        if (m.folder) {
            e.method = methods[*m.folder];
            e.encrypted = encrypted[*m.folder];
        }
        rows.push_back(e);
    }
    return rows;
}

// The engine's error for a member's data that fail, before the format's own framing: what the
// decoder refused for memory, or could not decode at all, or a password that is missing.
std::optional<Error> refusal(const codecs::Error& e, bool given) {
    if (e.kind == codecs::ErrorKind::MemoryLimit)
        return Error::DecoderMemory{e.needed, sevenz_memory::decoder_memory_limit()};
    if (e.kind == codecs::ErrorKind::Unsupported) return Error::Unsupported{e.text};
    // A password failure with a password given falls through to nullopt, and the caller then words
    // the error itself.
    if (e.kind == codecs::ErrorKind::Password && !given) return Error::PasswordRequired{};
    return std::nullopt;
}

Error read_failure(const codecs::Error& e) {
    // The code is passed on for I/O errors only; other kinds report 0 in its place.
    return Error::io(e.text, e.kind == codecs::ErrorKind::Io ? e.code : 0);
}

// Decodes the members that have data and throws the output away, so that decoding errors and
// failed checksums come to light without writing anything. The first failure ends the run.
Result<Counts> test_reader(Reader& reader, const std::optional<std::string>& password,
                           Progress& progress) {
    sevenz::Archive& archive = reader.archive;
    if (auto checked = check_memory(archive); !checked) return fail(checked.error());
    std::uint64_t total = 0;
    for (const sevenz::Member& m : archive.members()) total += m.size;
    ExtractOptions discard;
    discard.destination = Destination::Discard;
    output::Extraction run({}, discard, progress, total);
    output::Steps steps;
    // The checksum and damage messages built in the decoder below already begin with the member's
    // name.
    steps.errors_named = true;
    std::optional<Error> slot;
    const bool given = password.has_value();
    auto visited = archive.visit([&](std::size_t i, codecs::Stream& data) {
        const sevenz::Member& m = archive.members()[i];
        // Folders, members without a stream and anti-items have no data to test; returning true
        // moves the visit on to the next member.
        if (m.is_dir || !m.has_stream || m.anti) return true;
        const std::string name = shown_name(m.name);
        output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            auto n = data.read(buf);
            if (n) return *n;
            // Asked first, so that a memory limit or an unsupported method is not reported as a
            // failed checksum.
            if (auto r = refusal(n.error(), given)) return fail(*r);
            if (given)
                return fail(Error::message("{}: checksum failed (wrong password or damaged file)",
                                           "{}: 数据校验失败 (密码错误或文件已损坏)", name));
            return fail(Error::message("{}: data is damaged ({})", "{}: 数据已损坏 ({})", name,
                                       read_failure(n.error()).fmt()));
        };
        auto tested = output::member(run, {name, false, m.size}, decode, steps);
        if (!tested) {
            slot = tested.error();
            return false;
        }
        return true;
    });
    if (slot) return fail(*slot);
    if (!visited) return fail(password_error(visited.error(), given));
    return run.counts;
}

}  // namespace

// Turns a component error into the engine's own. Whether a password was given decides between
// wrong and required, whichever of the two kinds the component reported.
Error password_error(const sevenz::Error& error, bool given) {
    switch (error.kind) {
        case sevenz::ErrorKind::PasswordRequired:
        case sevenz::ErrorKind::WrongPassword:
            if (given) return Error::WrongPassword{};
            return Error::PasswordRequired{};
        case sevenz::ErrorKind::MemoryLimit:
            return Error::DecoderMemory{error.needed, sevenz_memory::decoder_memory_limit()};
        default:
            break;
    }
    // The component names the failures of encrypted blocks itself, so an unencrypted archive
    // that is damaged stays a damaged archive when a password was given.
    if (!given) {
        std::string lower = error.text;
        // std::tolower is defined only for unsigned char values and EOF, so the parameter type
        // keeps bytes above 127 from arriving as negative numbers.
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("password") != std::string::npos) return Error::PasswordRequired{};
    }
    return Error::SevenZ{error.text};
}

Result<Listing> list(OpenArchive& opened, const std::optional<std::string>& password,
                     std::vector<Skipped>*) {
    auto reader = open_reader(opened, password);
    if (!reader) return fail(reader.error());
    return rows_of(reader->archive);
}

// Takes the archive to start at byte 0 of the source, with no search for a self-extractor in front
// of it.
Result<Listing> list(io::Source& source, const std::optional<std::string>& password) {
    auto reader = open_source(source, 0, password);
    if (!reader) return fail(reader.error());
    return rows_of(reader->archive);
}

Result<Counts> test(OpenArchive& opened, const std::optional<std::string>& password,
                    Progress& progress) {
    auto reader = open_reader(opened, password);
    if (!reader) return fail(reader.error());
    return test_reader(*reader, password, progress);
}

Result<Counts> test(io::Source& source, const std::optional<std::string>& password,
                    Progress& progress) {
    auto reader = open_source(source, 0, password);
    if (!reader) return fail(reader.error());
    return test_reader(*reader, password, progress);
}

// Writes the chosen members in one pass over the archive. Memory and budget are settled first,
// then which members are wanted and which must be decoded only to reach later ones, and only then
// does visit run.
Result<Counts> extract(OpenArchive& opened, const fs::path& dest, const ExtractOptions& options,
                       Progress& progress, Budget& budget) {
    auto reader = open_reader(opened, options.password);
    if (!reader) return fail(reader.error());
    sevenz::Archive& archive = reader->archive;
    if (auto checked = check_memory(archive); !checked) return fail(checked.error());
    const auto& members = archive.members();

    std::string name;  // the item's name, until the next item
    auto claim = budget.admit_members(dest, options, members.size(), [&](std::size_t i) {
        name = shown_name(members[i].name);
        return budget::Item{name, members[i].size, members[i].is_dir};
    });
    if (!claim) return fail(claim.error());

    const std::optional<motw::Origin>& origin = opened.origin;
    // The total starts at 0 and is summed up below, once it is known which members will be
    // decoded.
    output::Extraction run(dest, options, progress, 0, engine::marker(origin));
    // A member is decoded through when a later member of its block needs the decoder past it.
    std::vector<bool> drain(members.size());
    for (std::size_t f = 0; f < archive.folders().size(); ++f) {
        const auto& in_block = archive.folder_members(f);
        // For a block holding members 4, 5 and 6 this marks 4 and 5; the last one has nothing
        // behind it. Writing the test as k + 1 < size keeps an empty block from wrapping around.
        for (std::size_t k = 0; k + 1 < in_block.size(); ++k) drain[in_block[k]] = true;
    }
    std::vector<bool> selected(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        selected[i] = options.takes_position(i) && !members[i].anti &&
                      run.selector().takes(shown_name(members[i].name));
        // Drained members count too, because skip() adds their bytes to run.done. With members of
        // 10, 20 and 30 bytes in one block and only the second selected, the total is 30: 10
        // drained and 20 written.
        if (selected[i] || drain[i]) run.total += members[i].size;
    }

    output::Steps steps;
    steps.tick_first = true;
    const bool given = options.password.has_value();
    std::optional<Error> slot;
    std::vector<std::uint8_t> discard;
    // Reads past a member that is not written, when a later one of its block follows.
    auto skip = [&](std::size_t i, codecs::Stream& data, const std::string& shown) -> bool {
        // An empty member, or the last one of its block, can be left unread.
        if (members[i].size == 0 || !drain[i]) return true;
        // The buffer is shared by all calls, so it is allocated on the first skip and reused
        // afterwards.
        discard.resize(PIECE);
        for (;;) {
            auto n = data.read(discard);
            if (!n) {
                const bool encrypted =
                    members[i].folder && archive.folders()[*members[i].folder].encrypted();
                if (auto r = refusal(n.error(), given)) {
                    slot = *r;
                } else if (given && encrypted) {
                    slot = Error::WrongPassword{};
                } else {
                    slot = read_failure(n.error());
                }
                return false;
            }
            // A read of zero bytes is the end of this member, and the decoder now stands at the
            // next one.
            if (*n == 0) return true;
            run.done += *n;
            if (!progress.tick(stage::SKIPPING, shown, run.done, run.total)) {
                slot = Error::Cancelled{};
                return false;
            }
        }
    };
    auto visited = archive.visit([&](std::size_t i, codecs::Stream& data) {
        const sevenz::Member& m = members[i];
        const std::string shown = shown_name(m.name);
        if (!selected[i]) return skip(i, data, shown);
        const bool encrypted = m.folder && archive.folders()[*m.folder].encrypted();
        output::Decoder decode = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            auto n = data.read(buf);
            if (n) return *n;
            // The order decides the message: memory, unsupported methods and a missing password
            // come first, then a wrong password, then the plain read error. I/O errors are kept
            // out of the wrong password case because they say nothing about the key.
            if (auto r = refusal(n.error(), given)) return fail(*r);
            // Data of an encrypted block that fail are what a wrong password looks like.
            if (given && encrypted && n.error().kind != codecs::ErrorKind::Io)
                return fail(Error::WrongPassword{});
            return fail(read_failure(n.error()));
        };
        auto written = output::member(run, {shown, m.is_dir, m.size}, decode, steps);
        if (!written) {
            slot = written.error();
            return false;
        }
        // The data were not written after all, so the member is treated like an unselected one and
        // drained if its block goes on.
        if (*written == output::Outcome::Kept || *written == output::Outcome::NotSelected)
            return skip(i, data, shown);
        return true;
    });
    if (slot) return fail(*slot);
    if (!visited) return fail(password_error(visited.error(), given));
    // Reached only when no member failed and visit succeeded; an earlier error or a cancellation
    // returns without finish.
    if (auto finished = output::finish(run); !finished) return fail(finished.error());
    return run.counts;
}

}  // namespace quorvel::sevenz_fmt
