// Creating archives: inputs collected from disk, the checks before writing, the ZIP writer's
// member rules, and what the peer archivers make of the result.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "data.hpp"
#include "harness.hpp"
#include "quorvel/create.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/volumes.hpp"
#include "quorvel/zip_fmt.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"
#include "zip_peers.hpp"

using namespace quorvel;

namespace {

namespace fs = std::filesystem;

std::string text_data(std::size_t n, std::uint64_t seed) {
    return th::text(n, seed);
}

std::string noise(std::size_t n, std::uint64_t seed) {
    return th::noise(n, seed);
}

// Creates the parent folders first, so a test can put nested names in any order without making
// their folders itself.
void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    th::write_file(p, data);
}

// English messages for the texts compared here; restored afterwards.
struct English {
    // Set by its member initialiser, before the constructor's body stores the English code, so it
    // holds the language in force beforehand. The destructor puts that back even when a failed
    // ASSERT leaves the test early.
    std::uint8_t saved = i18n::LANG.load();
    English() { i18n::LANG.store(2); }
    ~English() { i18n::LANG.store(saved); }
};

// An error of another kind comes back in parentheses with its full text, so a comparison with the
// wanted message fails and shows what really happened.
std::string message_of(const Error& e) {
    const auto* m = e.get<Error::Message>();
    return m ? m->text : "(not a message: " + e.fmt() + ")";
}

// A tree with text that compresses, data that does not, more than one streaming piece, an
// empty file, an empty folder and names beyond ASCII. Source times lie in 2001, so that member
// times show whether they were taken from the clock.
std::uint64_t make_tree(const fs::path& root) {
    // Six files in no sorted order, holding 5000 + 100 + 716800 + 300 + 0 + 614400 = 1336600
    // bytes. Tests compare the returned sum and the count of six with the report, so a change here
    // must be carried over to the literal 6 in them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"docs/b.txt", text_data(5000, 1)},
        {"docs/a/z", text_data(100, 2)},
        {"docs/a.txt", text_data(700 << 10, 3)},
        {"docs/中文 ñ.txt", text_data(300, 4)},
        {"docs/zero", ""},
        {"docs/nested/deep/noise.bin", noise(600 << 10, 5)},
    };
    std::uint64_t bytes = 0;
    for (const auto& [name, data] : files) {
        put(root / name, data);
        bytes += data.size();
        // Sets both the access and the modification time. It has to follow the write, which would
        // move the modification time to the present again.
        struct utimbuf t {
            978307200, 978307200
        };
        ::utime((root / name).c_str(), &t);
    }
    // The empty folder adds no bytes and no file to the totals, but it must still come out as an
    // entry of its own.
    fs::create_directories(root / "docs/e");
    return bytes;
}

// Whole seconds since the epoch, with the fraction dropped. Callers take it before and after a
// write and allow two seconds either side, because ZIP's basic time field counts in steps of two
// seconds.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each member's method and stored size against zlib's own raw deflate at `level` (0 = stored),
// and its time within [lo, hi] read as UTC.
constexpr const char* PY_LEVEL = R"(
import sys, zipfile, zlib, calendar
path, level, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with zipfile.ZipFile(path) as z:
    for i in z.infolist():
        t = calendar.timegm(i.date_time + (0, 0, 0))
        if not lo - 2 <= t <= hi + 2:
            sys.exit('%s: time %s outside the writing' % (i.filename, i.date_time))
        if i.is_dir():
            want = (0, 0)
        elif level == 0:
            want = (0, i.file_size)
        else:
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 8)
            data = z.read(i)
            want = (8, len(c.compress(data) + c.flush()))
        if (i.compress_type, i.compress_size) != want:
            sys.exit('%s: %s, not %s' % (i.filename, (i.compress_type, i.compress_size), want))
)";

// Names in the order in which the listing gives them, not sorted here, so callers can check the
// order of members too. If the listing fails, the failure is recorded and the result is empty,
// which then fails the caller's comparison as well.
std::vector<std::string> names_of(const fs::path& archive) {
    std::vector<std::string> names;
    auto rows = zip_fmt::list(archive);
    EXPECT_TRUE(rows) << rows.error().fmt();
    if (rows)
        for (const auto& r : *rows) names.emplace_back(r.name);
    return names;
}

// Names of the direct entries of `dir`, folders and hidden files included, so a leftover temporary
// shows up in a comparison. They are sorted because a directory iterator gives them in no fixed
// order.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
}

// A sink that keeps the first bytes written to it and discards the rest.
class HeadSink final : public io::Sink {
  public:
    // Bytes are kept by their position, not by their order of arrival, so a write after a seek
    // back replaces what `head` held there. A write of 200 bytes at position 4000 keeps the first
    // 96 and still moves the position to 4200.
    io::Result<void> write(std::span<const std::uint8_t> data) override {
        for (std::size_t i = 0; i < data.size() && pos_ + i < head.size(); i++)
            head[pos_ + i] = data[i];
        pos_ += data.size();
        return {};
    }
    // Accepts a position without checking it. After a seek back, `position()` gives the place of
    // the next write and no longer the amount written.
    io::Result<void> seek(std::uint64_t position) override {
        pos_ = position;
        return {};
    }
    std::uint64_t position() const override { return pos_; }
    io::Result<void> finish() override { return {}; }
    // Starts as zeros, and its size is the limit for what is kept. The header under test must fit
    // within these 4096 bytes.
    std::vector<std::uint8_t> head = std::vector<std::uint8_t>(4096);

  private:
    std::uint64_t pos_ = 0;
};

// Whether the local header at the start of `head` holds a ZIP64 extra field.
bool local_zip64(const std::vector<std::uint8_t>& h) {
    // Reads a 16-bit little-endian number. Both bytes are widened to int before the shift, so the
    // high byte is not lost.
    auto le16 = [&](std::size_t p) { return h[p] | h[p + 1] << 8; };
    // The fixed part of a local header is 30 bytes, with the name's length at 26 and the extra
    // field's length at 28. With the name "big" the extra field starts at 33, and with 20 bytes of
    // extra data it ends at 53.
    std::size_t p = 30 + static_cast<std::size_t>(le16(26));
    const std::size_t end = p + static_cast<std::size_t>(le16(28));
    // Each record is a two-byte id, a two-byte length and that many bytes, so the step is 4 plus
    // the length. The condition asks for a whole record head before `end`, so an empty extra field
    // leaves the loop at once and the answer is false.
    for (; p + 4 <= end; p += 4 + static_cast<std::size_t>(le16(p + 2)))
        if (le16(p) == 0x0001) return true;
    return false;
}

// Runs `fn` in a child process that cannot read what its owner shut away: as nobody when the
// tests run as root (root reads everything). Answers what `fn` answered.
std::string unprivileged(const std::function<std::string()>& fn) {
    // The child's answer travels through this pipe. A forked child has its own copy of memory, so
    // nothing that `fn` changes in captured variables is seen by the parent.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        // The groups are dropped before the user id, since a process that has given up root may no
        // longer change its groups. If a step fails, `fn` is not run, because its answer under
        // root would mean nothing.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            out = "cannot drop privileges";
        else
            out = fn();
        // One write must take the whole answer; a short or failed one ends the child with status
        // 1. The child leaves through _exit so that it does not run the destructors and exit
        // handlers it inherited from the test process.
        ssize_t w = ::write(pipe_fds[1], out.data(), out.size());
        ::_exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own writing end by now, otherwise the loop below would never see
    // the end of the stream. It reads to the end before reaping, because a child with more output
    // than the pipe holds would block while the parent waited for it.
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(pipe_fds[0]);
    // A child that was killed, left with another status or could not be reaped adds a suffix to
    // the text. The caller's comparison then fails, yet still shows what had arrived.
    int status = 0;
    if (th::reap_child(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        got += " (child failed)";
    return got;
}

}  // namespace

// Writes the same tree at four levels and has each archive judged twice: by outside tools,
// including Python's zlib for the packed sizes, and by the project's own lister and tester. The
// write is bracketed by two clock readings that bound the members' times.
TEST(CreateZip, PeersReadItAtEveryLevel) {
    th::TempDir dir;
    const fs::path root = dir / "src";
    const std::uint64_t bytes = make_tree(root);
    struct Case {
        std::uint8_t level;
        int zlib_level;  // what the members must be deflated with; 0 = stored
    };
    // Level 1 is expected to deflate as zlib's level 2, while 5 and 9 pass through unchanged.
    // Level 0 stores, so its packed sizes must equal the plain ones.
    for (const Case c : {Case{0, 0}, Case{1, 2}, Case{5, 5}, Case{9, 9}}) {
        SCOPED_TRACE(int(c.level));
        // A new folder for each level, so an archive is not written over the one of the level
        // before.
        th::TempDir work;
        const fs::path archive = work / "out.zip";
        Progress progress;
        // Taken right before the write. The sources are dated 2001, so a member that took its time
        // from its file would fall far outside the window from `before` to `after`.
        const std::int64_t before = now_seconds();
        auto report = engine::create(
            archive, {root / "docs"},
            {.volume_size = {}, .password = {}, .kind = CreateKind::Zip, .level = c.level},
            progress);
        const std::int64_t after = now_seconds();
        ASSERT_TRUE(report) << report.error().fmt();
        // Files are counted and folders are not. The empty file counts, though it adds nothing to
        // the bytes.
        EXPECT_EQ(report->files, 6u);
        EXPECT_EQ(report->bytes, bytes);
        EXPECT_TRUE(report->skipped.empty());
        // The source was `docs`, and member names start with that folder's own name. The tree to
        // compare with is therefore its parent, `root`.
        zp::check(archive, root, work.path());
        // Passes the zlib level expected of the members, which differs from the requested level in
        // the case of level 1.
        zp::ok({"python3", "-c", PY_LEVEL, archive.string(), std::to_string(c.zlib_level),
                std::to_string(before), std::to_string(after)});

        // Our own reader agrees, times included (stored as UTC).
        auto rows = zip_fmt::list(archive);
        ASSERT_TRUE(rows) << rows.error().fmt();
        for (const auto& r : *rows) {
            // A member may come without a time, so this is asserted before the value is read.
            ASSERT_TRUE(r.modified) << r.name;
            // The slack of two seconds covers the coarse stored time: a member written at second
            // 13 may read back as second 12, just before `before`.
            EXPECT_GE(*r.modified, before - 2) << r.name;
            EXPECT_LE(*r.modified, after + 2) << r.name;
        }
        Progress again;
        // Testing reads the members through, so equal counts show that the six files and their
        // 1336600 bytes can be got back, not merely that they are listed.
        auto tested = zip_fmt::test(archive, {}, again);
        ASSERT_TRUE(tested) << tested.error().fmt();
        EXPECT_EQ(*tested, (Counts{6, bytes}));
    }
}

// Checks the encrypted archive from three sides: peers open it with the password and refuse a near
// miss, the raw rows show which members are encrypted, and our own tester tells a missing password
// from a wrong one.
TEST(CreateZip, PasswordEncryptsEveryFileAndNoFolder) {
    th::TempDir dir;
    const fs::path root = dir / "src";
    make_tree(root);
    const std::string password = "correct horse";
    const fs::path archive = dir / "aes.zip";
    Progress progress;
    auto report = engine::create(
        archive, {root / "docs"},
        {.volume_size = {}, .password = password, .kind = CreateKind::Zip, .level = 5}, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    th::TempDir work;
    zp::check(archive, root, work.path(), {.password = password, .aes = true});
    // The refused password differs from the real one in a single character, a hyphen for the
    // space.
    zp::refuses({"7z", "t", "-pcorrect-horse", archive.string()});
    zp::refuses({"7zz", "t", "-pcorrect-horse", archive.string()});
    // name|method|flags|...: folders stored and unflagged, files method 99 with bit 0 set.
    for (const auto& row : zp::py_rows(archive)) {
        // A row such as `docs/a.txt|99|1|...` has its first bar at 10. stoi then reads from 11 and
        // stops at the next bar, giving 99, and the flags are read after that second bar in the
        // same way. This relies on no name in the tree holding a bar.
        const auto bar = row.find('|');
        const bool folder = row.substr(0, bar).ends_with("/");
        const int method = std::stoi(row.substr(bar + 1));
        const int flags = std::stoi(row.substr(row.find('|', bar + 1) + 1));
        EXPECT_EQ(method, folder ? 0 : 99) << row;
        EXPECT_EQ(flags & 1, folder ? 0 : 1) << row;
    }
    Progress p1, p2, p3;
    EXPECT_TRUE(zip_fmt::test(archive, password, p1));
    // No password and a wrong password must give different errors, so that a caller can tell when
    // to ask for one and when to say that the given one is not right.
    auto none = zip_fmt::test(archive, {}, p2);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is<Error::PasswordRequired>()) << none.error().fmt();
    auto wrong = zip_fmt::test(archive, std::string("correct-horse"), p3);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is<Error::WrongPassword>()) << wrong.error().fmt();
}

// Covers the walk and the archive made from the same folder, because the two have different
// orders: the walk goes folder by folder, while the archive follows one sort over the full names.
TEST(CreateInputs, FoldersAreWalkedAndSortedByName) {
    English english;
    th::TempDir dir;
    const fs::path docs = dir / "docs";
    put(docs / "b.txt", "b");
    put(docs / "a/z", "z");
    put(docs / "a.txt", "a");
    put(docs / "ünï", "u");
    // The byte FF cannot occur in UTF-8. The entry's name gets U+FFFD (EF BF BD) in its place,
    // while the file must still be opened by its real name on disk, so name and source path cannot
    // be derived from each other.
    put(docs / "bad\xff", "invalid UTF-8 in the name");
    fs::create_directories(docs / "e");
    fs::create_symlink("a", docs / "link");  // to a folder: one entry, not descended into
    put(dir / "one.txt", "one");

    std::vector<CreateInput> list;
    Progress walk;
    // The name for the top of the tree is passed in, and the entries below are named under it.
    ASSERT_TRUE(engine::push_tree(list, docs, "docs", walk));
    std::vector<std::string> walked;
    for (const auto& in : list) {
        // Folders are held without a slash at the end; it is added here only to make them visible.
        // That also explains the archive's order below: `docs/a` is a prefix of `docs/a.txt` and
        // comes first, while `docs/a/z` comes after it.
        walked.push_back(in.name + (in.is_dir ? "/" : "") + " " + std::to_string(in.size));
    }
    // Pre-order, children sorted by name; a link carries its own size (that of "a").
    EXPECT_EQ(walked, (std::vector<std::string>{
                          "docs/ 0", "docs/a/ 0", "docs/a/z 1", "docs/a.txt 1", "docs/b.txt 1",
                          "docs/bad\xEF\xBF\xBD 25", "docs/e/ 0", "docs/link 1", "docs/ünï 1"}));

    // engine::create sorts the whole list: '.' before '/'. The link to a folder cannot be
    // opened as a file and is skipped; the archive is still written.
    const fs::path archive = dir / "out.zip";
    Progress progress;
    // A doubled slash and one at the end must not change the member names, which still start with
    // `docs/`. The path of a skipped entry does keep this spelling.
    const fs::path spelled = dir.path().string() + "//docs/";
    auto report = engine::create(archive, {spelled, dir / "one.txt"}, {}, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(names_of(archive),
              (std::vector<std::string>{"docs/", "docs/a/", "docs/a.txt", "docs/a/z", "docs/b.txt",
                                        "docs/bad\xEF\xBF\xBD", "docs/e/", "docs/ünï", "one.txt"}));
    // The five readable files under `docs` and one.txt. The link is neither counted nor archived,
    // and appears among the skipped entries instead.
    EXPECT_EQ(report->files, 6u);
    ASSERT_EQ(report->skipped.size(), 1u);
    EXPECT_EQ(report->skipped[0].name, (spelled / "link").string());  // the path as walked
    EXPECT_NE(report->skipped[0].reason.find("Is a directory"), std::string::npos)
        << report->skipped[0].reason;
    th::TempDir work;
    // Builds the tree that extraction should give. It has no link, since that input was skipped,
    // and the badly named file is copied under its real name first and then renamed to the form
    // stored in the archive.
    const fs::path expect = work / "expect";
    fs::create_directories(expect / "docs/a");
    fs::create_directories(expect / "docs/e");
    for (const char* f : {"docs/b.txt", "docs/a/z", "docs/a.txt", "docs/ünï", "docs/bad\xff"})
        fs::copy_file(dir / f, expect / f);
    fs::rename(expect / "docs/bad\xff", expect / "docs/bad\xEF\xBF\xBD");
    fs::copy_file(dir / "one.txt", expect / "one.txt");
    zp::check(archive, expect, work.path());
}

// Sources whose path ends in no usable name, or that do not exist, fail the whole call, even with
// a good source ahead of them. This differs from entries found unreadable inside a folder, which
// are skipped.
TEST(CreateInputs, InvalidOrMissingSourcesWriteNothing) {
    English english;
    th::TempDir dir;
    put(dir / "docs/a.txt", "a");
    const fs::path archive = dir / "out.zip";
    // None of these ends in a name that an entry could take. The last two show that the ending
    // decides, whatever stands before it.
    for (std::string source : {"/", ".", "..", "docs/..", "docs/a.txt/.."}) {
        SCOPED_TRACE(source);
        Progress progress;
        auto r = engine::create(archive, {dir / "docs", source}, {}, progress);
        ASSERT_FALSE(r);
        // The message repeats the source exactly as it was given, not in a resolved form.
        EXPECT_EQ(message_of(r.error()), "Invalid path: " + source);
    }
    Progress progress;
    // A source named by the caller but absent is an I/O error that says "not found", and does not
    // become a skipped entry.
    auto missing = engine::create(archive, {dir / "docs", dir / "nothing"}, {}, progress);
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<Error::Io>()) << missing.error().fmt();
    EXPECT_TRUE(missing.error().get<Error::Io>()->not_found());
    // The folder put there at the start is still the sole entry, so neither an archive nor a
    // temporary was left by any of the six failed calls.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"docs"}));
}

// Sets up five ways for an entry to be out of reach and one readable file, then checks both the
// order of the skipped entries and what still enters the archive.
TEST(CreateInputs, UnreadableInputsAreSkipped) {
    English english;
    th::TempDir dir;
    const fs::path docs = dir / "docs";
    put(docs / "ok.txt", "readable");
    put(docs / "locked/inside.txt", "in a folder nobody may list");
    put(docs / "closed.txt", "a file nobody may read");
    put(docs / "blind/x.txt", "in a folder that may be listed but not entered");
    // The target does not exist. The walk can still list the link itself, and the failure comes
    // when the writer opens it.
    fs::create_symlink("gone", docs / "dangling");
    ::chmod((docs / "locked").c_str(), 0);
    ::chmod((docs / "closed.txt").c_str(), 0);
    ::chmod((docs / "blind").c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(docs.c_str(), 0777);
    const fs::path archive = dir / "out.zip";

    // Runs without root's rights, since root would read the closed entries and nothing would be
    // skipped. The temporary folder was opened to everyone above so that the unprivileged child
    // can create the archive in it.
    std::string got = unprivileged([&] {
        Progress progress;
        auto r = engine::create(archive, {docs}, {}, progress);
        if (!r) return "failed: " + r.error().fmt();
        std::string s = "files " + std::to_string(r->files) + ";";
        // Paths are given relative to `docs`, as the temporary folder's own name differs from run
        // to run.
        for (const auto& k : r->skipped)
            s += " " + fs::path(k.name).lexically_relative(docs).string();
        return s;
    });
    // The folder that cannot be listed is left out whole; the one that cannot be entered is kept
    // but its entries are skipped; files that cannot be opened are skipped by the writer.
    EXPECT_EQ(got, "files 1; blind/x.txt locked closed.txt dangling");
    // The parent reads the finished archive. `docs/locked/` is missing even as an empty folder,
    // whereas `docs/blind/` is there without its file.
    EXPECT_EQ(names_of(archive), (std::vector<std::string>{"docs/", "docs/blind/", "docs/ok.txt"}));
}

// Opens nine sources in two ways, through one InputOpener and by the whole path, and demands the
// same bytes or the same reason for failure from both.
TEST(CreateInputs, EachFileOpensWithinItsFolderAsByItsWholePath) {
    English english;
    th::TempDir dir;
    put(dir / "d1/a.txt", "first a");
    put(dir / "d1/b.txt", "first b");
    put(dir / "d2/a.txt", "second a");
    put(dir / "shut/in.txt", "behind a folder that may be entered but not listed");
    fs::create_directories(dir / "d1/sub");
    // The target has to be resolved from `d1`, where the link lies. Resolved from elsewhere, it
    // would miss `d2/a.txt` or find another file.
    fs::create_symlink("../d2/a.txt", dir / "d1/link");  // relative to its own folder
    fs::create_symlink("d2", dir / "via");
    ::chmod((dir / "shut").c_str(), 0111);
    ::chmod(dir.path().c_str(), 0777);
    // Leaving a folder and coming back to it, links, a folder, what is not there.
    const std::vector<fs::path> sources = {
        dir / "d1/a.txt", dir / "d2/a.txt",   dir / "d1/b.txt",  dir / "d1/link",    dir / "d1/sub",
        dir / "d1/gone",  dir / "none/x.txt", dir / "via/a.txt", dir / "shut/in.txt"};
    // Turns an attempt into a line of text, either the file's content or why it was skipped, so
    // that two attempts can be compared as strings.
    const auto outcome = [&](std::optional<engine::OpenedInput> opened, const Progress& p) {
        if (!opened) {
            if (p.skipped.size() != 1) return std::string("not skipped once");
            // Named by the whole path, whichever way it was opened.
            const Skipped& k = p.skipped[0];
            // The reason must start with this prefix and the full path. It is cut off afterwards,
            // which leaves the system's own words, such as "Is a directory", free of the temporary
            // folder's name.
            const std::string head = "File error: Cannot read " + k.name + ": ";
            if (k.source != k.name || !k.reason.starts_with(head))
                return "skipped as " + k.name + ": " + k.reason;
            return "skipped: " + k.reason.substr(head.size());
        }
        // The buffer is longer than any content used here, so one read takes a whole file. It is
        // then cut to the count that was read.
        std::string bytes(100, '\0');
        auto n = opened->file->read_at(
            0, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        if (!n) return "unread: " + n.error().text;
        bytes.resize(*n);
        return bytes;
    };
    const std::string got = unprivileged([&] {
        // One opener serves the whole list, so anything it keeps from one call to the next is put
        // to the test when the list goes from d1 to d2 and back. An opener made inside the loop
        // would hide such a mistake.
        engine::InputOpener opener;
        std::string s;
        for (const auto& source : sources) {
            // Separate records, because `outcome` expects exactly one skipped entry for each
            // failed attempt.
            Progress by_folder, by_path;
            const std::string a = outcome(opener.open(source, by_folder), by_folder);
            const std::string b = outcome(engine::open_input(source, by_path), by_path);
            // Equal outcomes give one line. Different ones are both printed, so the comparison
            // below shows which source went wrong and how.
            s += (a == b ? a : a + " | by path: " + b) + "\n";
        }
        return s;
    });
    EXPECT_EQ(got,
              "first a\nsecond a\nfirst b\nsecond a\nskipped: Is a directory\n"
              "skipped: No such file or directory\nskipped: No such file or directory\n"
              "second a\nbehind a folder that may be entered but not listed\n");
}

// Runs a table of requests that must be refused, and after each one checks that the folder's
// listing and the old archive are as before. A last request that may pass shows that the
// single-file check does not count folders.
TEST(CreateEntries, ChecksComeBeforeAnyWriting) {
    English english;
    th::TempDir dir;
    put(dir / "a.txt", "a");
    put(dir / "b.txt", "b");
    put(dir / "old.zip", "an old archive");
    fs::create_directories(dir / "sub");
    fs::create_symlink("old.zip", dir / "link.zip");
    fs::create_hard_link(dir / "old.zip", dir / "hard.zip");
    put(dir / "set.zip.001", "a first volume");
    fs::create_symlink("set.zip.001", dir / "vol-link");

    const CreateInput a{dir / "a.txt", "a.txt", 1, false};
    const CreateInput b{dir / "b.txt", "b.txt", 1, false};
    const CreateInput folder{dir / "sub", "sub", 0, true};
    // Builds an entry by hand, without the identity a walk would have noted, so the check must
    // find out for itself which file the path leads to. The 14 is the length of both "an old
    // archive" and "a first volume".
    auto input = [](const fs::path& p) { return CreateInput{p, p.filename().string(), 14, false}; };
    // As the walk collects it, with the identity it read then.
    auto walked = [](const fs::path& p) {
        // The same file collected by the real walk. Both kinds of entry have to be refused, as
        // callers may hand over either.
        std::vector<CreateInput> list;
        Progress progress;
        EXPECT_TRUE(engine::push_tree(list, p, p.filename().string(), progress));
        return list;
    };
    const std::string refused =
        "The archive {} is one of the files being compressed; choose "
        "another name.";
    auto refusal = [&](const fs::path& p) {
        // The library checks literal format strings while compiling. This one is an ordinary
        // string, so it has to be marked as known only at run time.
        return fmt::format(fmt::runtime(refused), p.string());
    };
    struct Case {
        const char* label;
        fs::path archive;
        std::vector<CreateInput> inputs;
        CreateOptions options;
        std::string want;  // a message, or the text of Unsupported
    };
    auto zip = [](std::optional<std::uint64_t> volume = {}) {
        return CreateOptions{
            .volume_size = volume, .password = {}, .kind = CreateKind::Zip, .level = 5};
    };
    auto kind = [](CreateKind k) {
        return CreateOptions{.volume_size = {}, .password = {}, .kind = k, .level = 5};
    };
    // Where the single output file is among the inputs, the wanted message names the input in its
    // own spelling, not the archive. For volumes it names the first volume. 65535 is one byte
    // under the smallest size allowed, and 65536 in the next case gets past that check to the
    // later one.
    const std::vector<Case> cases = {
        {"no inputs", dir / "n.zip", {}, zip(), "Nothing to compress"},
        {"a stream of two files",
         dir / "x.gz",
         {a, b},
         kind(CreateKind::GZip),
         "GZip can hold a single file only"},
        {"a stream of no file",
         dir / "x.xz",
         {folder},
         kind(CreateKind::Xz),
         "XZ can hold a single file only"},
        {"the archive itself",
         dir / "old.zip",
         {a, input(dir / "old.zip")},
         zip(),
         refusal(dir / "old.zip")},
        {"another spelling of it",
         dir / "old.zip",
         {input(dir / "sub/../old.zip")},
         zip(),
         refusal(dir / "sub/../old.zip")},
        {"a symbolic link to it",
         dir / "old.zip",
         {a, input(dir / "link.zip")},
         zip(),
         refusal(dir / "link.zip")},
        {"a hard link to it",
         dir / "old.zip",
         {input(dir / "hard.zip"), a},
         zip(),
         refusal(dir / "hard.zip")},
        {"a hard link to it, as walked", dir / "old.zip", walked(dir / "hard.zip"), zip(),
         refusal(dir / "hard.zip")},
        {"a symbolic link to it, as walked", dir / "old.zip", walked(dir / "link.zip"), zip(),
         refusal(dir / "link.zip")},
        {"written through a link, reading the target",
         dir / "link.zip",
         {input(dir / "old.zip")},
         zip(),
         refusal(dir / "old.zip")},
        {"volumes below 64 KB",
         dir / "set.zip",
         {a},
         zip(65535),
         "A volume must be at least 64 KB"},
        {"a link to the first volume",
         dir / "set.zip",
         {a, input(dir / "vol-link")},
         zip(65536),
         refusal(dir / "set.zip.001")},
        {"a numbered name counts from its base",
         dir / "set.zip.003",
         {input(dir / "vol-link")},
         zip(65536),
         refusal(dir / "set.zip.001")},
        {"a self-extractor is never split",
         dir / "set.zip",
         {a},
         CreateOptions{.volume_size = 65536, .password = {}, .kind = CreateKind::SevenZSfx},
         "a self-extracting archive cannot be split into volumes"},
    };
    // Both are taken once ahead of the loop, so a change made by any case also shows in the cases
    // after it.
    const auto before = files_in(dir.path());
    const std::string old = th::read_file(dir / "old.zip");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Progress progress;
        auto r = engine::create_entries(c.archive, c.inputs, c.options, progress);
        ASSERT_FALSE(r);
        const auto* unsupported = r.error().get<Error::Unsupported>();
        // Refusals come either as Unsupported or as a plain message, and the table holds the bare
        // text for both.
        EXPECT_EQ(unsupported ? unsupported->text : message_of(r.error()), c.want);
        EXPECT_EQ(files_in(dir.path()), before);
        EXPECT_EQ(th::read_file(dir / "old.zip"), old);
    }
    // A stream of a folder and a file passes the check: the file is written.
    Progress progress;
    // The folder is passed over and the stream holds a.txt alone, hence one file in the report.
    auto stream =
        engine::create_entries(dir / "x.gz", {folder, a}, kind(CreateKind::GZip), progress);
    ASSERT_TRUE(stream) << stream.error().fmt();
    EXPECT_EQ(stream->files, 1u);
}

// Three ways to fail, each with and without an old archive and as one file or in volumes, make
// twelve runs. After each, the folder must hold exactly what it held before.
TEST(CreateEntries, FailureLeavesNoNewFileAndTheOldOneUntouched) {
    English english;
    th::TempDir dir;
    put(dir / "src/a.txt", text_data(100, 7));
    put(dir / "src/big.txt", text_data(2 << 20, 8));
    struct Case {
        const char* label;
        std::vector<CreateInput> inputs;
        std::function<bool(const ProgressEvent&)> callback;
        // A plain function pointer is enough, because the predicates capture nothing. The callback
        // above is a std::function so that it can also be empty.
        bool (*expected)(const Error&);
    };
    // big.txt holds 2 MiB so that copying it gives ticks in mid-file. The first case waits for
    // such a tick, by which time a.txt has already been written.
    const std::vector<CreateInput> files = {{dir / "src/a.txt", "a.txt", 100, false},
                                            {dir / "src/big.txt", "big.txt", 2 << 20, false}};
    std::vector<CreateInput> unreadable = files;
    // Opens, then fails to read at offset 0.
    unreadable.push_back({"/proc/self/mem", "mem", 0, false});
    // A callback that returns false stops the work. The second case refuses only the closing tick,
    // when all the data has been written but the result is not yet in place, so even that late a
    // stop must discard it.
    const std::vector<Case> cases = {
        {"stopped while a file is copied", files,
         [](const ProgressEvent& e) { return !(e.name == "big.txt" && e.entry_done > 0); },
         [](const Error& e) { return e.is<Error::Cancelled>(); }},
        {"stopped at the completion tick", files,
         [](const ProgressEvent& e) { return e.stage != stage::COMPRESSED; },
         [](const Error& e) { return e.is<Error::Cancelled>(); }},
        {"a source that cannot be read",
         unreadable,
         {},
         [](const Error& e) { return e.is<Error::Io>(); }},
    };
    for (const auto& c : cases) {
        for (const bool existed : {false, true}) {
            for (const bool split : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + (existed ? ", over an old archive" : "") +
                             (split ? ", in volumes" : ""));
                th::TempDir work;
                const fs::path archive = work / "out.zip";
                // In volumes, the old set is longer than the new one would be.
                const std::vector<std::string> old =
                    !existed ? std::vector<std::string>{}
                    : split  ? std::vector<std::string>{"out.zip.001", "out.zip.002", "out.zip.003",
                                                        "out.zip.004", "out.zip.005", "out.zip.006",
                                                        "out.zip.007", "out.zip.008"}
                             : std::vector<std::string>{"out.zip"};
                for (const auto& name : old) put(work / name, "the old " + name);
                // Noted for its inode number. Without an old archive the call fails and leaves
                // zeros, which are not looked at later.
                struct stat before {};
                ::stat((work / (split ? "out.zip.001" : "out.zip")).c_str(), &before);
                Progress progress(c.callback);
                CreateOptions options;
                if (split) options.volume_size = 65536;
                auto r = engine::create_entries(archive, c.inputs, options, progress);
                ASSERT_FALSE(r);
                EXPECT_TRUE(c.expected(r.error())) << r.error().fmt();
                // Catches leftover temporaries, new volumes and missing old ones in one
                // comparison.
                EXPECT_EQ(files_in(work.path()), old);
                for (const auto& name : old)
                    EXPECT_EQ(th::read_file(work / name), "the old " + name);
                // Equal content alone would also fit a file that had been moved away and written
                // again. The same inode shows that the old file itself stayed in place; for a set
                // of volumes the first one is checked.
                if (existed) {
                    struct stat after {};
                    ::stat((work / old.front()).c_str(), &after);
                    EXPECT_EQ(after.st_ino, before.st_ino);
                }
            }
        }
    }
}

// Writes over an existing archive twice, by its real path and then through a symbolic link, and
// checks what must survive the exchange: the link, the permissions and the folder's listing.
TEST(CreateEntries, SuccessReplacesTheOldArchiveWhole) {
    th::TempDir dir;
    put(dir / "src/a.txt", text_data(1000, 9));
    const std::vector<CreateInput> inputs = {{dir / "src/a.txt", "a.txt", 1000, false}};
    // A long old file: nothing of it may remain after the new, shorter archive.
    put(dir / "real/out.zip", noise(1 << 20, 10));
    ::chmod((dir / "real/out.zip").c_str(), 0640);
    fs::create_symlink("real/out.zip", dir / "out.zip");
    // The second round replaces the archive that the first one made, this time reached by way of
    // the link.
    for (const fs::path& archive : {dir / "real/out.zip", dir / "out.zip"}) {
        SCOPED_TRACE(archive.string());
        Progress progress;
        auto r = engine::create_entries(archive, inputs, {}, progress);
        ASSERT_TRUE(r) << r.error().fmt();
        // Replacing the name `out.zip` itself would turn the link into a plain file and leave the
        // real archive as it was. The target has to be replaced instead.
        EXPECT_TRUE(fs::is_symlink(dir / "out.zip"));
        EXPECT_EQ(names_of(dir / "real/out.zip"), (std::vector<std::string>{"a.txt"}));
        // The source is 1000 bytes and the old file was 1 MiB, so a size under 2000 rules out a
        // tail of the old content.
        EXPECT_LT(fs::file_size(dir / "real/out.zip"), 2000u);
        // The mode 0640 was set on the old file, and the new one must take it over instead of
        // having the default for new files.
        EXPECT_EQ(fs::status(dir / "real/out.zip").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(files_in(dir / "real"), (std::vector<std::string>{"out.zip"}));
        zp::ok({"7z", "t", archive.string()});
    }
}

// A new archive never replaces what appeared at its name while it was written (another run's
// archive, or a file another program wrote): the write fails plainly and the newcomer stays.
TEST(CreateEntries, ANewArchiveDoesNotReplaceAFileThatAppearedMeanwhile) {
    English english;
    th::TempDir dir;
    put(dir / "src/a.txt", text_data(1000, 11));
    const std::vector<CreateInput> inputs = {{dir / "src/a.txt", "a.txt", 1000, false}};
    th::TempDir work;
    const fs::path archive = work / "same.zip";
    // The newcomer is created at the first tick, when the write has begun. The existence check
    // keeps later ticks from writing it again, and returning true means the failure cannot come
    // from a cancellation.
    Progress progress([&](const ProgressEvent&) {
        if (!fs::exists(archive)) th::write_file(archive, "written by another run");
        return true;
    });
    auto r = engine::create_entries(archive, inputs, {}, progress);
    ASSERT_FALSE(r);
    const std::string expected =
        archive.string() +
        " was created by another program while this archive was being written; it is left as it "
        "was, and the new archive is discarded";
    EXPECT_EQ(message_of(r.error()), expected);
    EXPECT_EQ(th::read_file(archive), "written by another run");
    EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"same.zip"}));

    // A caller that found no archive does not replace one that came before the write began.
    CreateOptions fresh;
    // The file now exists before the call, which without this option would mean replacing it, as
    // the test above does. With it, the call fails with the same message as for a late arrival.
    fresh.fresh = true;
    Progress quiet;
    r = engine::create_entries(archive, inputs, fresh, quiet);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), expected);
    EXPECT_EQ(th::read_file(archive), "written by another run");
    EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"same.zip"}));
}

// Past 65,535 members the end record's 16-bit counts cannot hold the count: ZIP64 end records
// must carry it. Tiny stored members written straight through the ZIP component keep this cheap.
TEST(CreateZip, MoreThan65535MembersUseZip64Records) {
    th::TempDir dir;
    // Just above the limit of a 16-bit count, which ends at 65535.
    constexpr std::size_t count = 65'600;
    const fs::path archive = dir / "many.zip";
    {
        // The sink lives in a block of its own, so it is gone before the file is read back below.
        auto sink = io::FileSink::open(archive, O_CREAT | O_TRUNC);
        ASSERT_TRUE(sink) << sink.error().text;
        zip::Writer w = zip::Writer::create(**sink);
        zip::EntryOptions stored;
        stored.method = zip::Compression::Stored;
        for (std::size_t i = 0; i < count; i++) {
            char name[32];
            // Padding to six digits makes the order of writing the same as the order by name, so
            // the last member is m/065599.txt.
            std::snprintf(name, sizeof name, "m/%06zu.txt", i);
            const std::string body = std::to_string(i);  // a CRC of its own for every member
            // Made over a span of `body`, which stays in scope until `add_file` has read it.
            auto data = codecs::memory(
                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            auto r = w.add_file(name, stored, *data);
            ASSERT_TRUE(r) << r.error().display();
        }
        // The central directory and the end records are complete only after this call, so it must
        // come before the reading below.
        auto end = w.finish();
        ASSERT_TRUE(end) << end.error().display();
    }
    // The end record says "see the ZIP64 record" (0xFFFF), and the ZIP64 record that its
    // locator points at holds the real count.
    const std::string bytes = th::read_file(archive);
    // The least room for the three closing records: 22 bytes for the end record, 20 for the
    // locator and 56 for the ZIP64 record. It also keeps the subtractions below from wrapping
    // round.
    ASSERT_GT(bytes.size(), 22u + 20u + 56u);
    // Reads `n` bytes as a little-endian number, from the highest down: 50 4B 05 06 gives
    // 0x06054B50. `at` throws on an offset outside the file, so a wrong locator fails the test
    // instead of reading stray memory.
    const auto le = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
        return v;
    };
    // The end record takes the last 22 bytes only because this archive has no comment. The locator
    // stands directly before it.
    const std::size_t end = bytes.size() - 22, locator = end - 20;
    ASSERT_EQ(le(end, 4), 0x06054b50u);
    // The count is stored twice, for this disk and for the whole archive. Both fields must hold
    // the marker, and both fields of the ZIP64 record must hold 65600.
    EXPECT_EQ(le(end + 8, 2), 0xFFFFu);
    EXPECT_EQ(le(end + 10, 2), 0xFFFFu);
    ASSERT_EQ(le(locator, 4), 0x07064b50u);
    // The offset comes from the locator instead of being computed backwards, so the locator itself
    // is tested too.
    const std::size_t record = le(locator + 8, 8);
    ASSERT_EQ(le(record, 4), 0x06064b50u);
    EXPECT_EQ(le(record + 24, 8), count);
    EXPECT_EQ(le(record + 32, 8), count);

    // Extraction is switched off, as it would create 65600 files.
    zp::check(archive, {}, dir.path(), {.password = {}, .aes = false, .extract = false});
    // Reading the last member's content, and not just the names, shows that the offsets kept in
    // the directory still hold at the far end.
    th::Output py = zp::tool({"python3", "-c",
                              "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                              "n = z.namelist()\nprint(len(n), n[0], n[-1], z.read(n[-1]))",
                              archive.string()});
    EXPECT_EQ(py.out, "65600 m/000000.txt m/065599.txt b'65599'\n") << py.err;
    auto source = io::FileSource::open(archive);
    ASSERT_TRUE(source);
    auto opened = zip::Archive::open(**source);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(opened->layout().zip64_end_record);
    EXPECT_EQ(opened->size(), count);
}

TEST(CreateZip, LargeFileSettingFollowsTheOpenedFile) {
    // A symbolic link lists its own few bytes, and a listed size may be stale: ZIP64 is decided
    // from the file opened. The copy is stopped once the member's header is out.
    th::TempDir dir;
    // The setting switches on at exactly this size, 3221225472 bytes. The cases lie on it and one
    // byte below.
    constexpr std::uint64_t threshold = 3ull << 30;
    struct Case {
        const char* label;
        std::uint64_t real;
        bool via_link;
        std::uint64_t listed;  // when not through a link
        bool zip64;
    };
    // In each case the listed size would lead to the opposite answer from the real one: a link or
    // 10 bytes against 3 GiB, and 4 GiB against one byte less than 3 GiB.
    const Case cases[] = {
        {"exactly 3 GiB through a link", threshold, true, 0, true},
        {"3 GiB listed as 10 bytes", threshold, false, 10, true},
        {"one byte less listed as 4 GiB", threshold - 1, false, 4ull << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The first two cases have the same size and thus the same name, which is one reason why
        // the file is removed at the end of each round.
        const fs::path big = dir / ("big-" + std::to_string(c.real));
        {
            int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            // Sets the length without writing data, so 3 GiB take next to no disk space and read
            // back as zeros.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.real)), 0);  // a sparse file
            ::close(fd);
        }
        std::vector<CreateInput> inputs;
        if (c.via_link) {
            const fs::path link = dir / ("link-" + std::to_string(c.real));
            fs::create_symlink(big.filename(), link);
            Progress walk;
            // The walk lists the link by the length of its target's name: `big-3221225472` gives
            // 14 bytes, hence the bound of 100 below.
            ASSERT_TRUE(engine::push_tree(inputs, link, "big", walk));
            ASSERT_LT(inputs.at(0).size, 100u);
        } else {
            inputs.push_back({big, "big", c.listed, false});
        }
        HeadSink sink;
        zip::Writer writer = zip::Writer::create(sink);
        // Returns false once 4 MiB have been read, so the gigabytes that follow are not copied.
        // This is why Cancelled is the expected result.
        Progress progress([](const ProgressEvent& e) { return e.done < (4u << 20); });
        auto r = zip_fmt::append(writer, inputs, 0, {}, progress);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<Error::Cancelled>()) << r.error().fmt();
        // A position beyond 1 MiB means that member data has followed the header, so `head` holds
        // a header to look at.
        ASSERT_GT(sink.position(), 1u << 20) << "the header should be out";
        EXPECT_EQ(local_zip64(sink.head), c.zip64);
        fs::remove(big);
    }
}

// Feeds an endless source to the writer and expects TooLarge. The sink throws the bytes away, so
// getting to the limit needs neither disk nor memory.
TEST(CreateZip, ASourceThatOutgrowsItsSizeIsRefusedAt4GiB) {
    // /dev/zero opens with a size of 0 and never ends: without ZIP64 the member must fail once
    // it reaches 4 GiB, neither cut to 32 bits nor written on until the disk is full.
    class Discard final : public io::Sink {
      public:
        // Only counts, so that the test can tell how far the writer got.
        io::Result<void> write(std::span<const std::uint8_t> d) override {
            pos_ += d.size();
            return {};
        }
        io::Result<void> seek(std::uint64_t p) override {
            pos_ = p;
            return {};
        }
        std::uint64_t position() const override { return pos_; }
        io::Result<void> finish() override { return {}; }

      private:
        std::uint64_t pos_ = 0;
    } sink;
    zip::Writer writer = zip::Writer::create(sink);
    Progress progress;
    // The listed size of 0 agrees with what the device reports, so nothing known ahead of the copy
    // calls for ZIP64.
    auto r = zip_fmt::append(writer, {{"/dev/zero", "zero", 0, false}}, 0, {}, progress);
    ASSERT_FALSE(r);
    const auto* z = r.error().get<Error::Zip>();
    ASSERT_TRUE(z) << r.error().fmt();
    EXPECT_EQ(z->error.kind, zip::ErrorKind::TooLarge) << r.error().fmt();
    // Shows that the writer stopped before its output passed what a 32-bit field can hold.
    EXPECT_LT(sink.position(), 0xFFFFFFFFull);
}

// Passes listed sizes that are wrong on purpose, and one missing file, to separate what is planned
// from what is really read. Totals during the work come from the list; the report, the read
// records and the closing tick come from the bytes read.
TEST(CreateZip, EveryInputIsTickedAndTheBytesAreThoseRead) {
    th::TempDir dir;
    fs::create_directories(dir / "d");
    put(dir / "a.txt", "ten bytes!");              // listed as 1000: it shrank
    put(dir / "b.txt", text_data(300 << 10, 11));  // listed as 3: it grew
    const std::vector<CreateInput> inputs = {{dir / "d", "d", 0, true},
                                             {dir / "a.txt", "a.txt", 1000, false},
                                             {dir / "gone", "gone", 5, false},
                                             {dir / "b.txt", "b.txt", 3, false}};
    struct Tick {
        std::string stage, name;
        std::uint64_t done, total;
    };
    std::vector<Tick> ticks;
    Progress progress([&](const ProgressEvent& e) {
        // Stage and name are copied into strings, as the ticks are looked at after the write has
        // ended.
        ticks.push_back({std::string(e.stage), std::string(e.name), e.done, e.total});
        return true;
    });
    const fs::path archive = dir / "out.zip";
    auto r = engine::create_entries(archive, inputs, {}, progress);
    ASSERT_TRUE(r) << r.error().fmt();
    // 10 + 307200 = 307210, the real sizes of the two files, not the 1003 bytes listed for them.
    const std::uint64_t bytes = 10 + (300 << 10);
    EXPECT_EQ(r->files, 2u);
    EXPECT_EQ(r->bytes, bytes);
    ASSERT_EQ(r->skipped.size(), 1u);
    EXPECT_EQ(r->skipped[0].name, (dir / "gone").string());
    // What was read of each file that went in: the file itself and the bytes taken from it.
    ASSERT_EQ(progress.read.size(), 2u);
    for (const auto& [row, size] : {std::pair{progress.read[0], std::uint64_t{10}},
                                    std::pair{progress.read[1], std::uint64_t{300 << 10}}}) {
        struct stat st {};
        ASSERT_EQ(::stat(row.source.c_str(), &st), 0) << row.source;
        // The record holds the device, the inode, the bytes taken and the modification time to the
        // nanosecond. The size is the amount read, 10 for the first file and not the listed 1000.
        EXPECT_EQ(row, (SourceRead{row.source, st.st_dev, st.st_ino, size, st.st_mtim.tv_sec,
                                   st.st_mtim.tv_nsec}));
    }
    EXPECT_EQ(progress.read[0].source, dir / "a.txt");
    EXPECT_EQ(progress.read[1].source, dir / "b.txt");

    // Each input's first tick, in order, before any of its bytes; then the closing tick.
    std::vector<std::string> firsts;
    for (std::size_t i = 0; i < ticks.size(); i++) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_GE(ticks[i].done, ticks[i - 1].done);
        }
        // A change of name marks the start of the next input. The missing file gets its tick too,
        // at 10, the amount read by then, and the closing tick has no name and so appears as
        // `@307210`.
        if (i == 0 || ticks[i].name != ticks[i - 1].name)
            firsts.push_back(ticks[i].name + "@" + std::to_string(ticks[i].done));
        if (ticks[i].stage == stage::COMPRESSING) {
            // The sum of the listed sizes, 0 + 1000 + 5 + 3. As b.txt grew, `done` goes past this
            // total, so a reader of these ticks must not count on `done` staying within it.
            EXPECT_EQ(ticks[i].total, 1008u);
        }
    }
    EXPECT_EQ(firsts, (std::vector<std::string>{"d@0", "a.txt@0", "gone@10", "b.txt@10",
                                                "@" + std::to_string(bytes)}));
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back().stage, stage::COMPRESSED);
    EXPECT_EQ(ticks.back().total, bytes);
    EXPECT_EQ(names_of(archive), (std::vector<std::string>{"d/", "a.txt", "b.txt"}));
    // The 300 KiB file is read in 256 KiB pieces: its ticks are the start, one full piece and
    // the rest.
    std::vector<std::uint64_t> read;
    // Takes off the 10 bytes of a.txt to get the progress within b.txt, and leaves out a value
    // that repeats the one before it.
    for (const auto& t : ticks)
        if (t.name == "b.txt" && (read.empty() || read.back() != t.done - 10))
            read.push_back(t.done - 10);
    EXPECT_EQ(read, (std::vector<std::uint64_t>{0, 256 << 10, 300 << 10}));
}

namespace {

// Joins volumes from number 1 and stops at the first number that is missing, so a gap hides those
// after it. Callers can compare the number of sizes with what they expect. Sizes are appended to
// the vector, which is not cleared.
std::string joined_volumes(const fs::path& base, std::vector<std::uint64_t>* sizes = nullptr) {
    std::string all;
    for (std::uint64_t n = 1; fs::is_regular_file(volumes::volume_path(base, n)); ++n) {
        const std::string part = th::read_file(volumes::volume_path(base, n));
        if (sizes) sizes->push_back(part.size());
        all += part;
    }
    return all;
}

}  // namespace

// A tree written as ZIP volumes of the smallest size: every volume but the last of exactly that
// size, read by our reader and 7-Zip from the first volume and by every peer from the joined bytes.
TEST(CreateSplit, ZipVolumesReadEverywhere) {
    th::TempDir dir;
    const fs::path root = dir / "src";
    const std::uint64_t bytes = make_tree(root);
    // A folder for the volumes alone, so that its listing can be compared with their number.
    const fs::path out = dir / "out";
    fs::create_directories(out);
    Progress progress;
    // A numbered name counts from its base.
    auto report =
        engine::create(out / "t.zip.003", {root / "docs"},
                       {.volume_size = 65536, .password = {}, .kind = CreateKind::Zip}, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 6u);
    EXPECT_EQ(report->bytes, bytes);
    std::vector<std::uint64_t> sizes;
    const std::string all = joined_volumes(out / "t.zip", &sizes);
    // The 600 KiB of noise do not compress and by themselves fill more than nine volumes of 64
    // KiB, so the loop below has full volumes to look at.
    ASSERT_GT(sizes.size(), 3u);
    // Written as `i + 1 < size` to leave out the last volume, which may be shorter.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 65536u) << i;
    EXPECT_LE(sizes.back(), 65536u);
    // Equal counts also rule out a volume beyond a gap in the numbers, and a file under the name
    // t.zip or t.zip.003.
    EXPECT_EQ(files_in(out).size(), sizes.size());  // no temporary left

    Progress again;
    auto tested = zip_fmt::test(out / "t.zip.001", {}, again);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(*tested, (Counts{6, bytes}));
    const fs::path x7 = dir / "x-7zz-volumes";
    zp::ok({"7zz", "t", (out / "t.zip.001").string()});
    zp::ok({"7zz", "x", "-y", "-o" + x7.string(), (out / "t.zip.001").string()});
    // An empty answer means that no difference was found.
    EXPECT_EQ(th::compare_trees(root, x7), "");
    const fs::path whole = dir / "joined.zip";
    th::write_file(whole, all);
    th::TempDir work;
    zp::check(whole, root, work.path());
}

// A member's local header that straddles two volumes is completed in both; the joined volumes are
// byte for byte what the same writer gives one file, wherever the boundary falls in the header.
TEST(CreateSplit, AHeaderAcrossABoundaryIsCompletedInBothVolumes) {
    // A source that owns its data and gives it out in order, so each `write` below can start from
    // fresh streams.
    class Bytes final : public codecs::Stream {
      public:
        explicit Bytes(std::string data) : data_(std::move(data)) {}
        // Gives at most what is left, and 0 once everything has been read, which ends the member.
        codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
            const std::size_t n = std::min(out.size(), data_.size() - at_);
            std::memcpy(out.data(), data_.data() + at_, n);
            at_ += n;
            return n;
        }

      private:
        std::string data_;
        std::size_t at_ = 0;
    };
    zip::EntryOptions stored;
    stored.method = zip::Compression::Stored;
    // Writes two stored members and returns where the second one's header begins, taken between
    // the two calls. The fixed seeds give the same data for the same length, without which the
    // split and the plain archive could not be compared byte for byte.
    const auto write = [&](io::Sink& sink, std::size_t first) {
        zip::Writer w = zip::Writer::create(sink);
        Bytes a(noise(first, 1)), b(noise(1000, 2));
        EXPECT_TRUE(w.add_file("a.bin", stored, a));
        const std::uint64_t header = w.position();
        EXPECT_TRUE(w.add_file("b.bin", stored, b));
        EXPECT_TRUE(w.finish());
        return header;
    };
    th::TempDir dir;
    // The second header's offset when the first member holds one byte.
    std::uint64_t overhead = 0;
    {
        auto probe = io::FileSink::open(dir / "probe.zip", O_CREAT | O_TRUNC);
        ASSERT_TRUE(probe);
        // What stands before the second header besides the first member's data. Stored data takes
        // exactly its own length, so this amount also holds for the longer first members below.
        overhead = write(**probe, 1) - 1;
    }
    // The header starts 1, 16 (its CRC-32 across), 20 (its packed size across) and 29 bytes before
    // the end of the first volume.
    for (const std::uint64_t before : {1, 16, 20, 29}) {
        SCOPED_TRACE(before);
        // Puts the second header at 65536 - before. With 16 it starts at 65520, and the CRC-32, 14
        // bytes into the header, takes up 65534 to 65537, two bytes in each volume. With 20 the
        // same happens to the packed size, at 18.
        const std::size_t first = 65536 - before - overhead;
        const fs::path plain = dir / ("plain" + std::to_string(before) + ".zip");
        const fs::path base = dir / ("split" + std::to_string(before) + ".zip");
        {
            auto sink = io::FileSink::open(plain, O_CREAT | O_TRUNC);
            ASSERT_TRUE(sink);
            // Confirms the placing, without which the header might not touch the boundary at all
            // and the comparison would prove little.
            EXPECT_EQ(write(**sink, first), 65536 - before);
            ASSERT_TRUE((*sink)->close());
        }
        auto split = SplitWriter::create(base, 65536);
        ASSERT_TRUE(split);
        write(**split, first);
        // Comes before the volumes are read under their final names.
        ASSERT_TRUE((*split)->publish(false));
        std::vector<std::uint64_t> sizes;
        EXPECT_TRUE(joined_volumes(base, &sizes) == th::read_file(plain));
        // The first volume ends inside the second header. The rest of that header, 1000 bytes of
        // data and the closing records fit easily into one more.
        EXPECT_EQ(sizes.size(), 2u);
        // Only the plain file is tested, which is enough: the joined volumes have just been
        // compared with it byte for byte.
        zp::ok({"unzip", "-t", "-qq", plain.string()});
    }
}

// A synchronisation that fails with an I/O error fails the creation, which leaves nothing.
TEST(CreateSplit, ASyncFailureIsAWriteFailure) {
    th::TempDir dir;
    put(dir / "src/noise.bin", noise(200000, 3));
    const std::vector<CreateInput> inputs = {{dir / "src/noise.bin", "noise.bin", 200000, false}};
    fs::create_directories(dir / "out");
    Progress progress;
    // The sync hook stands in for the real call and reports EIO, so the failure can be provoked on
    // a healthy disk. The write hook is left empty.
    auto r = engine::create_split(dir / "out/n.zip", 65536,
                                  {.volume_size = {}, .password = {}, .level = 0}, inputs, progress,
                                  {.sync = [](int) { return EIO; }, .write = {}});
    ASSERT_FALSE(r);
    const auto* io = r.error().get<Error::Io>();
    ASSERT_TRUE(io) << r.error().fmt();
    // The code given by the hook must reach the caller unchanged.
    EXPECT_EQ(io->code, EIO);
    // The source lies in another folder, so an empty listing here means that neither a volume nor
    // a temporary was left.
    EXPECT_EQ(files_in(dir / "out"), std::vector<std::string>{});
}
