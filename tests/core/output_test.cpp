/*
 * Drives the code that turns archive members, one after another, into files, a test run or
 * standard output. A FakeDecoder supplies known bytes, output::member() pulls them through in
 * pieces, and the fixture records each progress report as a Tick. The tests compare what is on
 * disk, what was counted and what was reported, and force failures at chosen points to see that
 * nothing half-written remains. One Extraction serves all members of a test, so its counts,
 * progress and open folder carry over between calls.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "quorvel/output.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// The buffer size member() is expected to offer, 262144 bytes. Tick positions and failure points
// below are worked out from it.
constexpr std::size_t PIECE = 256 * 1024;

// A member's decoded data: `length` bytes of a pattern, handed out as fast as asked, with an
// optional failure once `fail_after` bytes have gone out.
struct FakeDecoder {
    explicit FakeDecoder(std::uint64_t length, std::optional<std::uint64_t> fail_after = {})
        : length(length), fail_after(fail_after) {}

    std::uint64_t length;
    std::optional<std::uint64_t> fail_after;
    // Bytes handed out so far; it never passes length or fail_after.
    std::uint64_t given = 0;
    std::vector<std::size_t> asked;  // the buffer sizes it was offered

    // The value depends on the position alone, so lost, repeated or swapped pieces show. The
    // sequence runs a, h, o, v, c and repeats after 26 bytes. Since 262144 leaves 12 when divided
    // by 26, the second piece starts at g, not at a.
    static char byte(std::uint64_t i) { return static_cast<char>('a' + (i * 7) % 26); }
    static std::string content(std::uint64_t length) {
        std::string s(length, '\0');
        for (std::uint64_t i = 0; i < length; ++i) s[i] = byte(i);
        return s;
    }

    // The lambda keeps a pointer to this object, which must outlive the call using it; given and
    // asked can be read afterwards. A result of zero bytes means the end of the data.
    output::Decoder fn() {
        return [this](std::span<std::uint8_t> buf) -> Result<std::size_t> {
            asked.push_back(buf.size());
            // The failure comes on the call after the last good byte. With fail_after 10 the first
            // call returns 10 bytes, because n is cut below, and the second one fails; with 0 the
            // first call fails.
            if (fail_after && given >= *fail_after)
                return fail(Error::Message{"bad data in the member"});
            std::uint64_t n = std::min<std::uint64_t>(buf.size(), length - given);
            if (fail_after) n = std::min(n, *fail_after - given);
            for (std::uint64_t i = 0; i < n; ++i)
                buf[i] = static_cast<std::uint8_t>(byte(given + i));
            given += n;
            return static_cast<std::size_t>(n);
        };
    }
};

// Holds its own strings, so a record stays valid after the callback that delivered the event has
// returned.
struct Tick {
    std::string stage, name;
    std::uint64_t done, total, entry_done, entry_total;
};

// Everything in a folder, links not followed, as sorted relative names.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // Folders are listed along with files, so a stray empty folder shows too. The iteration order
    // is unspecified, hence the sort.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Fields are initialised in the order of declaration, and run takes dest, options and progress, so
// it has to stay last. Tests change options after construction and the next call sees it.
class Output : public testing::Test {
  protected:
    Output()
        : dest(tmp / "dest"),
          progress([this](const ProgressEvent& e) {
              ticks.push_back({std::string(e.stage), std::string(e.name), e.done, e.total,
                               e.entry_done, e.entry_total});
              // True means go on. With stop_at 2 the first tick compares 1 < 2 and continues, the
              // second 2 < 2 and stops. The tick is stored before the comparison, so the stopping
              // one is recorded too.
              return !stop_at || ticks.size() < *stop_at;
          }),
          run(dest, options, progress, 0) {
        fs::create_directory(dest);
    }

    th::TempDir tmp;
    fs::path dest;
    ExtractOptions options;
    std::vector<Tick> ticks;
    std::optional<std::size_t> stop_at;  // the tick (1-based) that answers stop
    Progress progress;
    output::Extraction run;
};

}  // namespace

TEST_F(Output, WritesInPiecesOf256KiBWithTicks) {
    const std::uint64_t size = 2 * PIECE + 1000;
    run.total = size + 5;
    FakeDecoder big{size};
    // A member is given as its name, whether it is a folder, and its declared size, which may be
    // absent.
    auto got = output::member(run, {"sub/dir/big.bin", false, size}, big.fn());
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(*got, output::Outcome::Written);
    FakeDecoder small{5};
    ASSERT_TRUE(output::member(run, {"small.txt", false, 5}, small.fn()));
    ASSERT_TRUE(output::finish(run));

    EXPECT_EQ(th::read_file(dest / "sub/dir/big.bin"), FakeDecoder::content(size));
    EXPECT_EQ(th::read_file(dest / "small.txt"), FakeDecoder::content(5));
    // Four requests for 525288 bytes: two full pieces, then 1000 bytes, then a call that returns
    // zero and so marks the end. The whole buffer is offered even when little is left.
    EXPECT_EQ(big.asked, (std::vector<std::size_t>{PIECE, PIECE, PIECE, PIECE}));
    EXPECT_EQ(run.counts, (Counts{2, size + 5}));
    EXPECT_EQ(run.done, size + 5);
    // No temporary file is left beside the results.
    EXPECT_EQ(tree(dest),
              (std::vector<std::string>{"small.txt", "sub", "sub/dir", "sub/dir/big.bin"}));

    // The columns are stage, name, bytes done in the run and bytes done in the member. A member
    // ticks once before its data and once after each piece; the closing tick comes from finish().
    const std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> want = {
        {"解压中", "sub/dir/big.bin", 0, 0},
        {"解压中", "sub/dir/big.bin", PIECE, PIECE},
        {"解压中", "sub/dir/big.bin", 2 * PIECE, 2 * PIECE},
        {"解压中", "sub/dir/big.bin", size, size},
        {"解压中", "small.txt", size, 0},
        {"解压中", "small.txt", size + 5, 5},
        {"解压完成", "", size + 5, 5},
    };
    ASSERT_EQ(ticks.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [stage, name, done, entry_done] = want[i];
        EXPECT_EQ(ticks[i].stage, stage);
        EXPECT_EQ(ticks[i].name, name);
        EXPECT_EQ(ticks[i].done, done);
        EXPECT_EQ(ticks[i].entry_done, entry_done);
        EXPECT_EQ(ticks[i].total, size + 5);
        // Rows 0 to 3 belong to big.bin. The rest carry the 5 bytes of small.txt, including the
        // closing tick, which keeps the last member's figures.
        EXPECT_EQ(ticks[i].entry_total, i < 4 ? size : 5);
    }
}

TEST_F(Output, AFailureLeavesNoPartialFileAndTheUsersFileIntact) {
    struct Case {
        const char* label;
        std::optional<std::size_t> stop_at;       // tick that answers stop
        std::optional<std::uint64_t> fail_after;  // decoder error after these bytes
        std::optional<std::uint64_t> declared;    // size the archive declares
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        bool (*expect)(const Error&);
    };
    const std::uint64_t length = 3 * PIECE;
    // Tick 1 comes before the data and tick 2 after the first piece. In the last row PIECE + 1
    // bytes are declared: the first piece fits, and the second brings the total to 2 * PIECE, so
    // the refusal comes with data already accepted.
    const std::vector<Case> cases = {
        {"stop before the data",
         1,
         {},
         length,
         [](const Error& e) { return e.is<Error::Cancelled>(); }},
        {"stop after a piece",
         2,
         {},
         length,
         [](const Error& e) { return e.is<Error::Cancelled>(); }},
        {"decoder error mid-member",
         {},
         PIECE + 10,
         length,
         [](const Error& e) {
             return e.is<Error::Message>() && e.fmt() == "docs/report.txt: bad data in the member";
         }},
        {"decoder error at once",
         {},
         0,
         length,
         [](const Error& e) { return e.is<Error::Message>(); }},
        {"more data than declared",
         {},
         {},
         PIECE + 1,
         [](const Error& e) {
             return e.is<Error::Message>() && e.fmt().find("docs/report.txt") != std::string::npos;
         }},
    };
    for (bool existing : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (existing ? ", replacing a file" : ", new file"));
            fs::remove_all(dest);
            fs::create_directory(dest);
            run.walk.forget();  // as a new run: the folder it kept open is gone
            if (existing) th::write_file(dest / "docs/report.txt", "the user's own report");
            // Mode 1 allows replacing. With the default an existing file is kept and the decoder
            // is not asked at all, so no failure would occur.
            options.overwrite_mode = 1;
            // stop_at is compared with the number of recorded ticks, which therefore has to start
            // from zero in each round.
            ticks.clear();
            stop_at = c.stop_at;
            FakeDecoder d{length, c.fail_after};
            auto got = output::member(run, {"docs/report.txt", false, c.declared}, d.fn());
            ASSERT_FALSE(got);
            EXPECT_TRUE(c.expect(got.error())) << got.error().fmt();
            if (existing) {
                EXPECT_EQ(th::read_file(dest / "docs/report.txt"), "the user's own report");
                EXPECT_EQ(tree(dest), (std::vector<std::string>{"docs", "docs/report.txt"}));
            } else {
                EXPECT_FALSE(fs::exists(dest / "docs/report.txt"));
                const auto left = tree(dest);
                // The folder made for the member may remain; a file may not.
                EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"docs"});
            }
        }
    }
    // Ten failed members later, the counts are still zero: a member is counted once it has
    // completed.
    EXPECT_EQ(run.counts, Counts{});
}

// A small member is written straight to a target that did not exist; a failure or a stop after
// its data still leaves nothing, and a file that was there is never replaced before the member
// completes.
TEST_F(Output, SmallMembersFailWithoutATrace) {
    struct Case {
        const char* label;
        std::optional<std::size_t> stop_at;
        std::optional<std::uint64_t> fail_after;
    };
    // In the last row tick 2 comes after all 100 bytes, so the stop meets a file whose data is
    // whole but which is not yet finished.
    const Case cases[] = {
        {"decoder error after some data", {}, 10},
        {"decoder error at once", {}, 0},
        {"stop after its data", 2, {}},
    };
    for (bool existing : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (existing ? ", replacing a file" : ", new file"));
            fs::remove_all(dest);
            fs::create_directory(dest);
            run.walk.forget();
            if (existing) th::write_file(dest / "s.txt", "the user's own");
            options.overwrite_mode = 1;
            ticks.clear();
            stop_at = c.stop_at;
            FakeDecoder d{100, c.fail_after};
            ASSERT_FALSE(output::member(run, {"s.txt", false, 100}, d.fn()));
            EXPECT_EQ(tree(dest),
                      existing ? std::vector<std::string>{"s.txt"} : std::vector<std::string>{});
            if (existing) {
                EXPECT_EQ(th::read_file(dest / "s.txt"), "the user's own");
            }
        }
    }
    // The last round left the user's file in place, so this success also shows that the same run
    // can still replace it after the failures.
    stop_at.reset();
    FakeDecoder whole{100};
    ASSERT_TRUE(output::member(run, {"s.txt", false, 100}, whole.fn()));
    EXPECT_EQ(th::read_file(dest / "s.txt"), FakeDecoder::content(100));
    EXPECT_EQ(tree(dest), std::vector<std::string>{"s.txt"});
}

TEST_F(Output, UnderDeclaredSizeStopsAtTheDeclaredSize) {
    // A member that declares 1 KB and inflates to 16 MiB (kept small so that a regression
    // fails the test instead of filling the disk).
    FakeDecoder bomb{64 * PIECE};
    // The first piece brings 262144 bytes against 1024 declared. The size is compared as data
    // arrives, so the member is refused without waiting for its end.
    auto got = output::member(run, {"tiny.txt", false, 1024}, bomb.fn());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<Error::Message>());
    EXPECT_EQ(bomb.asked.size(), 1u);  // refused on the first piece, nothing more decoded
    EXPECT_TRUE(tree(dest).empty());

    // Exactly the declared size is fine, and so is data whose size nobody declared.
    FakeDecoder exact{1024};
    EXPECT_TRUE(output::member(run, {"exact.txt", false, 1024}, exact.fn()));
    FakeDecoder undeclared{PIECE + 3};
    EXPECT_TRUE(output::member(run, {"stream", false, std::nullopt}, undeclared.fn()));
    EXPECT_EQ(fs::file_size(dest / "stream"), PIECE + 3);
}

TEST_F(Output, PlantedLinksAreNotFollowed) {
    const fs::path outside = tmp / "outside";
    fs::create_directory(outside);
    th::write_file(outside / "victim.txt", "outside file");
    fs::create_directory_symlink(outside, dest / "link");
    fs::create_symlink(outside / "victim.txt", dest / "file.txt");
    // The target does not exist. Writing through the link would create new.txt in the outside
    // folder, which the listing at the end would reveal.
    fs::create_symlink(outside / "new.txt", dest / "dangling.txt");
    options.overwrite_mode = 1;

    // Through a linked folder: refused, for files and folders alike, saying which path is the
    // link (the archive's names are fine).
    const auto saved = i18n::LANG.exchange(2);  // English
    // The four cases are a new file behind the link, a new folder behind it, a file that already
    // exists there, and the link itself named as a folder. In the last one an existing linked
    // folder must not pass for a real one.
    for (output::Member m :
         {output::Member{"link/evil.txt", false, 4}, output::Member{"link/sub/", true, {}},
          output::Member{"link/victim.txt", false, 4}, output::Member{"link/", true, {}}}) {
        SCOPED_TRACE(m.name);
        FakeDecoder d{4};
        auto got = output::member(run, m, d.fn());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().fmt(),
                  std::string(m.name) + ": " + (dest / "link").string() +
                      " in the destination is a link; tolmo does not write through links");
    }
    i18n::LANG = saved;
    // A link at the member's own place is replaced, never written through.
    for (const char* name : {"file.txt", "dangling.txt"}) {
        SCOPED_TRACE(name);
        FakeDecoder d{4};
        auto got = output::member(run, {name, false, 4}, d.fn());
        ASSERT_TRUE(got) << got.error().fmt();
        EXPECT_FALSE(fs::is_symlink(dest / name));
        EXPECT_EQ(th::read_file(dest / name), FakeDecoder::content(4));
    }
    EXPECT_EQ(th::read_file(outside / "victim.txt"), "outside file");
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.txt"});
}

TEST_F(Output, KeptSkippedFoldersAndUnsafeNames) {
    th::write_file(dest / "old.txt", "keep me");
    // An entry ending in a slash selects what lies below it, so d/ covers d/e/f/. The entry ../x
    // is there so that this member passes the selection and reaches the check of its path.
    options.selection = std::vector<std::string>{"old.txt", "d/", "../x", "a/"};

    FakeDecoder unused{10};
    EXPECT_EQ(output::member(run, {"old.txt", false, 10}, unused.fn()), output::Outcome::Kept);
    EXPECT_EQ(output::member(run, {"other.txt", false, 10}, unused.fn()),
              output::Outcome::NotSelected);
    EXPECT_EQ(output::member(run, {"d/e/f/", true, {}}, unused.fn()), output::Outcome::Folder);
    EXPECT_TRUE(unused.asked.empty());
    EXPECT_EQ(th::read_file(dest / "old.txt"), "keep me");
    EXPECT_TRUE(fs::is_directory(dest / "d/e/f"));
    ASSERT_EQ(ticks.size(),
              1u);  // only the kept file; folders and unselected members are not ticked
    EXPECT_EQ(ticks[0].name, "old.txt");

    auto unsafe = output::member(run, {"../x", false, 1}, unused.fn());
    ASSERT_FALSE(unsafe);
    EXPECT_TRUE(unsafe.error().is<Error::UnsafePath>());

    // A file in the way of a folder, and a folder in the way of a file: I/O errors, nothing lost.
    th::write_file(dest / "a", "plain file");
    // The inner folder g gives d/e/f some content that would be lost if the file took its place.
    fs::create_directories(dest / "d/e/f/g");
    options.selection.reset();
    FakeDecoder d{3};
    auto through_file = output::member(run, {"a/b.txt", false, 3}, d.fn());
    ASSERT_FALSE(through_file);
    EXPECT_TRUE(through_file.error().is<Error::Io>());
    auto onto_folder = output::member(run, {"d/e/f", false, 3}, d.fn());
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(onto_folder.error().is<Error::Io>());
    EXPECT_TRUE(fs::is_directory(dest / "d/e/f/g"));
    EXPECT_EQ(th::read_file(dest / "a"), "plain file");
    EXPECT_EQ(tree(dest),
              (std::vector<std::string>{"a", "d", "d/e", "d/e/f", "d/e/f/g", "old.txt"}));
    // Kept files, folders, unselected members and failures all add nothing to the counts.
    EXPECT_EQ(run.counts, Counts{});
}

TEST_F(Output, FormatStepsAndMarking) {
    std::vector<fs::path> marked;
    // This hook belongs to the whole run, whereas the Steps below are passed with a single member.
    run.mark = [&](const fs::path& p) -> Status {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));  // in place before marking
        marked.push_back(p);
        if (p.filename() == "unmarkable") return fail(Error::Message{"mark failed"});
        return {};
    };

    // Ticking first covers folders too.
    output::Steps first;
    first.tick_first = true;
    FakeDecoder none{0};
    ASSERT_TRUE(output::member(run, {"dir/", true, 0}, none.fn(), first));
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].name, "dir/");

    // A budget admitted member by member refuses before anything is created.
    output::Steps per_member;
    std::vector<fs::path> chosen;
    // The hook receives the final target path before the parent folder is made, so a refusal
    // leaves not even the folder new behind.
    per_member.before_write = [&](const fs::path& p) -> Status {
        chosen.push_back(p);
        return fail(Error::NoSpace{100, 1});
    };
    FakeDecoder d1{100};
    auto refused = output::member(run, {"new/m.bin", false, 100}, d1.fn(), per_member);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::NoSpace>());
    EXPECT_EQ(chosen, std::vector<fs::path>{dest / "new/m.bin"});
    EXPECT_FALSE(fs::exists(dest / "new"));

    // A budget admitted piece by piece: the piece that crosses the limit is not written.
    output::Steps per_piece;
    std::uint64_t admitted = 0;
    per_piece.admit_piece = [&](std::size_t n) -> Status {
        // The limit is 262154 bytes. The first piece makes 262144 and is admitted; the second
        // would make 524288 and is refused, so admitted stays at one piece. The data already taken
        // must not remain as a file either.
        if (admitted + n > PIECE + 10) return fail(Error::NoSpace{admitted + n, PIECE + 10});
        admitted += n;
        return {};
    };
    FakeDecoder d2{3 * PIECE};
    auto crossing = output::member(run, {"single", false, std::nullopt}, d2.fn(), per_piece);
    ASSERT_FALSE(crossing);
    EXPECT_TRUE(crossing.error().is<Error::NoSpace>());
    EXPECT_EQ(admitted, PIECE);
    EXPECT_FALSE(fs::exists(dest / "single"));

    // Marking follows each completed file; its failure ends the extraction, the file stays.
    FakeDecoder d3{7}, d4{7};
    ASSERT_TRUE(output::member(run, {"ok.txt", false, 7}, d3.fn()));
    auto unmarked = output::member(run, {"unmarkable", false, 7}, d4.fn());
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error().fmt(), "mark failed");
    EXPECT_EQ(marked, (std::vector<fs::path>{dest / "ok.txt", dest / "unmarkable"}));
    EXPECT_EQ(th::read_file(dest / "unmarkable"), FakeDecoder::content(7));
    // The file unmarkable is complete on disk but not counted, because a member counts only after
    // its marking has succeeded.
    EXPECT_EQ(run.counts, (Counts{1, 7}));
}

namespace {

// Standard output sent to `fd` for the life of the object.
struct StdoutTo {
    // A duplicate of the present standard output is kept for the destructor. The flush sends text
    // already buffered to the old output before the switch. fd stays the caller's to close.
    explicit StdoutTo(int fd) : saved(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StdoutTo() {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    int saved;
};

}  // namespace

// A test decodes and checks every piece but creates nothing, not even for a name that could not
// be extracted; it ticks only as data goes, under its own stage.
TEST_F(Output, DiscardCreatesNothing) {
    options.destination = Destination::Discard;
    // With no file there is nothing to mark, so a call to this hook fails the test.
    run.mark = [](const fs::path& p) -> Status {
        ADD_FAILURE() << "marked " << p;
        return {};
    };
    const std::uint64_t size = 2 * PIECE + 3;
    run.total = size + 4;
    FakeDecoder folder{0}, big{size}, empty{0}, up{4};
    EXPECT_EQ(output::member(run, {"dir/", true, 0}, folder.fn()), output::Outcome::Folder);
    EXPECT_EQ(output::member(run, {"dir/big.bin", false, size}, big.fn()),
              output::Outcome::Written);
    EXPECT_EQ(output::member(run, {"empty", false, 0}, empty.fn()), output::Outcome::Written);
    EXPECT_EQ(output::member(run, {"../up.txt", false, 4}, up.fn()), output::Outcome::Written);
    // The empty file counts as a member with zero bytes; the folder does not count. That gives
    // three members.
    EXPECT_EQ(run.counts, (Counts{3, size + 4}));
    // The parent folder is listed as well, since ../up.txt would have landed there.
    EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"dest"});
    EXPECT_EQ(tree(dest), std::vector<std::string>{});

    // Unlike extraction, a test run has no tick before the data, so the folder and the empty
    // member leave no row. The columns are name, bytes done in the run and the member's size.
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> want = {
        {"dir/big.bin", PIECE, size},
        {"dir/big.bin", 2 * PIECE, size},
        {"dir/big.bin", size, size},
        {"../up.txt", size + 4, 4}};
    ASSERT_EQ(ticks.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [name, done, entry_total] = want[i];
        EXPECT_EQ(ticks[i].stage, "正在测试");
        EXPECT_EQ(ticks[i].name, name);
        EXPECT_EQ(ticks[i].done, done);
        EXPECT_EQ(ticks[i].entry_total, entry_total);
    }

    // A decoder that names the member itself keeps its text; otherwise the member is named.
    output::Steps named;
    named.errors_named = true;
    FakeDecoder bad1{10, 3}, bad2{10, 3};
    auto kept = output::member(run, {"m", false, 10}, bad1.fn(), named);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().fmt(), "bad data in the member");
    auto prefixed = output::member(run, {"m", false, 10}, bad2.fn());
    ASSERT_FALSE(prefixed);
    EXPECT_EQ(prefixed.error().fmt(), "m: bad data in the member");
    // Makes the very next tick the stopping one, however many the failed members above have added.
    stop_at = ticks.size() + 1;
    FakeDecoder stopped{10};
    auto cancelled = output::member(run, {"s", false, 10}, stopped.fn());
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<Error::Cancelled>());
}

// Printing writes the members back to back to standard output and nothing to disk; a reader
// that went away is Error::Output with the system's text.
TEST_F(Output, StandardOutputWritesNoFile) {
    options.destination = Destination::StandardOutput;
    const std::uint64_t size = PIECE + 9;
    run.total = size + 5;
    const fs::path captured = tmp / "captured";
    {
        const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Once standard output refers to the open file, fd itself can be closed; the file stays
        // open through the second descriptor.
        StdoutTo to(fd);
        ::close(fd);
        FakeDecoder folder{0}, big{size}, small{5};
        EXPECT_EQ(output::member(run, {"dir/", true, 0}, folder.fn()), output::Outcome::Folder);
        EXPECT_EQ(output::member(run, {"dir/big", false, size}, big.fn()),
                  output::Outcome::Written);
        EXPECT_EQ(output::member(run, {"small", false, 5}, small.fn()), output::Outcome::Written);
    }
    // Read after the block has ended and standard output is back in place.
    EXPECT_EQ(th::read_file(captured), FakeDecoder::content(size) + FakeDecoder::content(5));
    EXPECT_EQ(run.counts, (Counts{2, size + 5}));
    EXPECT_EQ(tree(dest), std::vector<std::string>{});
    ASSERT_FALSE(ticks.empty());
    // Printing reports under the same stage as extraction, and the folder before this member
    // leaves no tick.
    EXPECT_EQ(ticks.front().stage, "解压中");
    EXPECT_EQ(ticks.front().name, "dir/big");

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // By default SIGPIPE would end the whole test process. While it is ignored, the write to a
    // pipe without a reader returns EPIPE instead. The earlier action is saved and put back
    // afterwards.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    // Starts as a success, so the check below fails if the call does not replace it. It lives
    // outside the block so that it is examined once standard output is restored and test messages
    // can be seen again.
    Result<output::Outcome> refused = output::Outcome::NotSelected;
    {
        StdoutTo to(ends[1]);
        FakeDecoder d{10};
        refused = output::member(run, {"gone", false, 10}, d.fn());
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
    ::close(ends[1]);
    ASSERT_FALSE(refused);
    const auto* out = refused.error().get<Error::Output>();
    ASSERT_NE(out, nullptr) << refused.error().fmt();
    EXPECT_EQ(out->code, EPIPE);
    // The text carries no member name in front, unlike a decoder error: the output failed, not the
    // member's data.
    EXPECT_EQ(refused.error().fmt(), std::strerror(EPIPE));
}
