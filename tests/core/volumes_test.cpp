/*
 * Tests reading a numbered set of volume files as one stream, and writing such a set. On the
 * reading side, names are parsed and built, the set is found from one of its parts, and reads and
 * seeks run over the joined bytes. The `split` namespace drives `SplitWriter` through its required
 * order: write and seek, then `finish`, then `publish`, which puts the volumes under their final
 * names. Hooks passed as `Ops` count or fail the writer's system calls. Results are checked by
 * listing the folder after the writer is gone and by opening the set again with `volumes::open`.
 */
#include "quorvel/volumes.hpp"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"
#include "quorvel/compress.hpp"
#include "quorvel/format.hpp"
#include "quorvel/temporary.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::ArchiveFile;
using quorvel::Error;
using quorvel::Whence;
namespace volumes = quorvel::volumes;

std::string random_bytes(std::size_t n, unsigned seed) {
    return th::noise(n, seed);
}

// Everything the stream holds, read at the cursor in pieces of `chunk` bytes.
std::string read_all(ArchiveFile& f, std::size_t chunk = 4096) {
    std::string out;
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
        auto n = f.read(buf);
        if (!n) {
            // An error is recorded without stopping the test, and the bytes read so far are
            // returned, so the caller's comparison fails as well.
            ADD_FAILURE() << n.error().text;
            return out;
        }
        // A count of 0 is the only normal way out of the loop, so a stream that answered 0 at an
        // empty volume would come back cut short here.
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

// Turns each outcome into a string, so one `EXPECT_EQ` covers them: a set that opened by mistake
// or failed for another reason shows up as text in the failure message.
std::string missing_name(const quorvel::Result<ArchiveFile>& r) {
    if (r) return "(opened)";
    const auto* m = r.error().get<Error::MissingVolume>();
    return m ? m->path.filename().string() : r.error().fmt_in(true);
}

TEST(Volumes, NumberedNames) {
    struct Case {
        const char* path;
        std::optional<volumes::Numbered> want;
    };
    // The last field is the count of digits, which keeps leading zeros: `backup.0012` is number 12
    // with width 4. Only the text after the last dot is the number, so `x..001` keeps one dot in
    // its name. Two digits are too few, and a name with nothing before the dot is refused.
    const Case cases[] = {
        {"dir/x.7z.001", volumes::Numbered{"x.7z", 1, 3}},
        {"backup.0012", volumes::Numbered{"backup", 12, 4}},
        {"x..001", volumes::Numbered{"x.", 1, 3}},
        {"x.18446744073709551615", volumes::Numbered{"x", UINT64_MAX, 20}},
        {"x.18446744073709551616", std::nullopt},  // beyond 64 bits
        {"x.01", std::nullopt},
        {".001", std::nullopt},
        {"x.001.bak", std::nullopt},
        {"x.00a", std::nullopt},
        {"x\xff.001", std::nullopt},  // not UTF-8
        {"dir/", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(volumes::numbered(c.path), c.want) << c.path;
}

TEST(Volumes, PartNames) {
    // The width is a minimum used for padding: number 2 at width 3 gives `002`, while 1234 keeps
    // its four digits.
    EXPECT_EQ(volumes::part("d/x.7z.001", "x.7z", 2, 3), fs::path("d/x.7z.002"));
    EXPECT_EQ(volumes::part("d/x.7z.001", "x.7z", 1234, 3), fs::path("d/x.7z.1234"));
    // The width of the given name carries over, so `0007` leads to `0001` and not `001`. A name
    // without a number comes back unchanged.
    EXPECT_EQ(volumes::first("d/backup.0007"), fs::path("d/backup.0001"));
    EXPECT_EQ(volumes::first("d/a.zip"), fs::path("d/a.zip"));
    // `volume_path` takes the name without a number and pads to three digits.
    EXPECT_EQ(volumes::volume_path("d/backup", 1), fs::path("d/backup.001"));
    EXPECT_EQ(volumes::volume_path("d/backup", 12), fs::path("d/backup.012"));
    EXPECT_EQ(volumes::volume_path("d/backup", 1234), fs::path("d/backup.1234"));
    EXPECT_EQ(volumes::volume_path("d/x.7z", 3), fs::path("d/x.7z.003"));
}

TEST(Volumes, PartsFindsTheSetOrItsFirstGap) {
    th::TempDir dir;
    // Empties the folder first, so a file from the previous case can neither fill a gap nor extend
    // a set.
    auto make = [&](std::initializer_list<const char*> names) {
        for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        for (const char* n : names) th::write_file(dir / n, n);
    };
    struct Case {
        std::vector<const char*> files;
        const char* open;
        std::vector<const char*> set;  // empty: fails with `missing`
        const char* missing;
    };
    // The walk starts at part 1 whichever part is given. A missing name is a gap if the next
    // number exists or if the given part lies at or beyond it; otherwise it is the end. With 1, 2
    // and 4 present, 3 is a gap because 4 exists; with 1, 2 and 5, number 4 is absent too, so the
    // set ends at 2.
    const Case cases[] = {
        {{"x.001", "x.002", "x.003"}, "x.001", {"x.001", "x.002", "x.003"}, nullptr},
        {{"x.001", "x.002", "x.003"}, "x.003", {"x.001", "x.002", "x.003"}, nullptr},
        {{"x.001", "x.002"}, "x.002", {"x.001", "x.002"}, nullptr},
        {{"x.001"}, "x.001", {"x.001"}, nullptr},
        {{"x.001", "x.003"}, "x.001", {}, "x.002"},  // the part after the gap exists
        {{"x.001", "x.003"}, "x.003", {}, "x.002"},  // the given part lies beyond the gap
        {{"x.001", "x.003", "x.005"}, "x.005", {}, "x.002"},
        {{"x.002"}, "x.002", {}, "x.001"},
        {{"x.001", "x.002"}, "x.004", {}, "x.003"},
        {{"x.001", "x.002", "x.004"}, "x.001", {}, "x.003"},
        {{"x.001", "x.002", "x.005"}, "x.001", {"x.001", "x.002"}, nullptr},  // one past only
        {{"backup.0001", "backup.0002"}, "backup.0002", {"backup.0001", "backup.0002"}, nullptr},
        {{"x.000"}, "x.000", {}, "x.001"},  // no part 1: not an empty archive
    };
    for (const Case& c : cases) {
        for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        for (const char* n : c.files) th::write_file(dir / n, n);
        auto r = volumes::parts(dir / c.open);
        SCOPED_TRACE(c.open);
        if (c.missing) {
            ASSERT_FALSE(r);
            const auto* m = r.error().get<Error::MissingVolume>();
            ASSERT_NE(m, nullptr) << r.error().fmt_in(true);
            EXPECT_EQ(m->path, dir / c.missing);
            continue;
        }
        ASSERT_TRUE(r) << r.error().fmt_in(true);
        // The result has two layers: an error for a broken set, and an empty optional for a path
        // that is not a numbered part. Here the name is numbered, so the list must be present.
        ASSERT_TRUE(r->has_value());
        std::vector<fs::path> want;
        for (const char* n : c.set) want.push_back(dir / n);
        EXPECT_EQ(**r, want);
    }
    // A name without a number is neither a set nor a failure: the call succeeds with an empty
    // optional.
    make({"plain.zip"});
    auto r = volumes::parts(dir / "plain.zip");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());

    // A folder in the set is not a part; the gap is named by its file name only.
    make({"y.001", "y.003"});
    fs::create_directory(dir / "y.002");
    auto opened = volumes::open(dir / "y.001");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fmt_in(true),
              "Volume y.002 is missing; keep all the volumes in one folder");
    // Starting from the part behind the folder must name the same gap as starting from the first
    // part.
    EXPECT_EQ(missing_name(volumes::open(dir / "y.003")), "y.002");
}

TEST(Volumes, ASetIsOneStreamAcrossEveryBoundary) {
    th::TempDir dir;
    // An empty volume in the middle and one at the end: reads must never land on them.
    const std::vector<std::string> parts = {random_bytes(20, 1), "", random_bytes(5, 2),
                                            random_bytes(1, 3), ""};
    std::string whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        th::write_file(volumes::volume_path(dir / "x", i + 1), parts[i]);
        whole += parts[i];
    }
    // Each volume in turn is the one given, the empty ones included, and must lead to the same
    // five pieces and the same 26 bytes. Chunks of 3 do not divide 20, so a read meets the first
    // boundary with room left in its buffer.
    for (std::size_t opened = 1; opened <= parts.size(); ++opened) {
        auto f = volumes::open(volumes::volume_path(dir / "x", opened));
        ASSERT_TRUE(f) << f.error().fmt_in(true);
        ASSERT_EQ(f->pieces().size(), parts.size());
        EXPECT_EQ(f->size(), whole.size());
        EXPECT_EQ(read_all(*f, 3), whole);
    }
    auto f = volumes::open(dir / "x.003");
    ASSERT_TRUE(f);
    // The sizes are 20, 0, 5, 1 and 0, so the empty second volume and the third both start at 20.
    // A lookup by offset has to choose the one that holds bytes.
    EXPECT_EQ(f->pieces()[1].start, 20u);
    EXPECT_EQ(f->pieces()[2].start, 20u);

    // Every start, every length: the exact read matches the joined parts.
    for (std::size_t at = 0; at <= whole.size(); ++at) {
        for (std::size_t len = 0; at + len <= whole.size(); ++len) {
            std::string got(len, '\0');
            // Unlike `read_at`, the exact read must cross boundaries to fill the span. The loops
            // also include length 0 at every offset, the very end among them.
            auto r = f->read_exact_at(
                at, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
            ASSERT_TRUE(r) << at << "+" << len << ": " << r.error().text;
            ASSERT_EQ(got, whole.substr(at, len)) << at << "+" << len;
        }
    }
    // One call stays inside one volume and never answers 0 before the end.
    std::vector<std::uint8_t> buf(64);
    // The buffer of 64 is larger than the whole stream of 26 bytes, so a short count comes from
    // the volume's end: at 10 there are 10 bytes left in the first volume, at 20 the five of the
    // third. At 26 and beyond, 0 means the end of the stream and is not an error.
    const std::pair<std::uint64_t, std::size_t> single[] = {{10, 10}, {19, 1}, {20, 5},  {24, 1},
                                                            {25, 1},  {26, 0}, {1000, 0}};
    for (auto [at, want] : single) {
        auto n = f->read_at(at, buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, want) << "read at " << at;
    }
    // The count alone would not show which volume was read, so the bytes are compared as well.
    auto n = f->read_at(20, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), parts[2]);
}

TEST(Volumes, Seeks) {
    th::TempDir dir;
    th::write_file(dir / "x.001", "abcdefgh");
    th::write_file(dir / "x.002", "ijk");
    auto f = volumes::open(dir / "x.001");
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> buf(100);
    // The argument is a read into `buf`, which is complete before the body copies the first `n`
    // bytes out. Older bytes further along in `buf` are left out by the count.
    auto text = [&](std::size_t n) { return std::string(buf.begin(), buf.begin() + n); };

    // The stream is 8 + 3 = 11 bytes long. From 6 the first read gives `gh` and stops at the
    // volume's end, and the next one goes on with `ijk` without another seek.
    ASSERT_EQ(f->seek(Whence::Start, 6).value(), 6u);
    EXPECT_EQ(text(f->read(buf).value()), "gh");
    EXPECT_EQ(text(f->read(buf).value()), "ijk");
    EXPECT_EQ(f->read(buf).value(), 0u);
    // The cursor stands at 11 after reaching the end, so 4 back is 7, the last byte of the first
    // volume.
    ASSERT_EQ(f->seek(Whence::Current, -4).value(), 7u);
    EXPECT_EQ(text(f->read(buf).value()), "h");
    ASSERT_EQ(f->seek(Whence::End, -1).value(), 10u);
    EXPECT_EQ(text(f->read(buf).value()), "k");

    // Before the start: an error, and the position stays.
    for (auto [from, off] :
         {std::pair{Whence::End, std::int64_t{-12}}, std::pair{Whence::Current, std::int64_t{-12}},
          std::pair{Whence::Start, std::int64_t{-1}}, std::pair{Whence::Current, INT64_MIN}}) {
        // The cursor is at 11, so -12 lands on -1 from the end and from the current position
        // alike. `INT64_MIN` is included because its magnitude does not fit in a signed 64-bit
        // value, so simply negating it would overflow.
        auto r = f->seek(from, off);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "seek before the start of the archive");
        EXPECT_EQ(f->position(), 11u);
    }
    // Beyond the end is allowed; beyond 64 bits is not.
    ASSERT_EQ(f->seek(Whence::Start, 1000).value(), 1000u);
    EXPECT_EQ(f->read(buf).value(), 0u);
    // Starting at 1 makes the sum exact: 1 + 2 * (2^63 - 1) = 2^64 - 1, the largest position. One
    // step more would wrap round to 0 and has to be refused.
    ASSERT_EQ(f->seek(Whence::Start, 1).value(), 1u);
    ASSERT_TRUE(f->seek(Whence::Current, INT64_MAX));
    ASSERT_TRUE(f->seek(Whence::Current, INT64_MAX));
    EXPECT_EQ(f->position(), UINT64_MAX);
    EXPECT_FALSE(f->seek(Whence::Current, 1));

    // With size 0, one byte back from the end is already before the start, the smallest case in
    // which an unsigned subtraction would wrap.
    th::write_file(dir / "empty.bin", "");
    auto e = volumes::open(dir / "empty.bin");
    ASSERT_TRUE(e);
    auto r = e->seek(Whence::End, -1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "seek before the start of the archive");

    // An unnumbered file takes the same path as a set with a single piece, and reading past its
    // end must also give 0.
    th::write_file(dir / "five.bin", "12345");
    auto five = volumes::open(dir / "five.bin");
    ASSERT_TRUE(five);
    ASSERT_EQ(five->pieces().size(), 1u);
    ASSERT_EQ(five->seek(Whence::Start, 10).value(), 10u);
    EXPECT_EQ(five->read(buf).value(), 0u);
}

TEST(Volumes, AVolumeThatShrinksAfterOpeningEndsEarly) {
    th::TempDir dir;
    th::write_file(dir / "x.001", std::string(100, 'a'));
    th::write_file(dir / "x.002", std::string(100, 'b'));
    auto f = volumes::open(dir / "x.002");
    ASSERT_TRUE(f);
    // The sizes were taken when the set was opened, so the stream still counts 100 bytes for this
    // volume although only 40 remain.
    fs::resize_file(dir / "x.001", 40);
    std::vector<std::uint8_t> buf(30);
    EXPECT_EQ(f->read_at(10, buf).value(), 30u);  // still there
    // Both offsets lie inside the recorded 100 bytes but at or past the file's real end. Answering
    // 0 would look like the end of the stream, and going on to the next volume would shift its
    // bytes, so an error is required.
    for (std::uint64_t at : {40u, 60u}) {
        auto r = f->read_at(at, buf);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().text, "a volume ended early");
        EXPECT_EQ(volumes::to_error(r.error()).fmt_in(true), "File error: a volume ended early");
    }
    // Offset 150 is byte 50 of the second volume. A shrunken last volume must also give an error
    // rather than pass for the normal end.
    fs::resize_file(dir / "x.002", 0);
    auto r = f->read_at(150, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "a volume ended early");
}

TEST(Volumes, OpenFailuresAreFileErrors) {
    th::TempDir dir;
    auto missing = volumes::open(dir / "nothing.zip");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<Error::Io>());
    // The cause stays readable through the error: a missing plain file is told apart from other
    // file errors, and it is not reported as a missing volume.
    EXPECT_TRUE(missing.error().get<Error::Io>()->not_found());
    fs::create_directory(dir / "folder.zip");
    auto folder = volumes::open(dir / "folder.zip");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().is<Error::Io>()) << folder.error().fmt_in(true);
}

TEST(Volumes, SetMadeBySplitReadsAsTheOriginal) {
    th::TempDir dir;
    const std::string original = random_bytes(100000, 7);
    th::write_file(dir / "orig.bin", original);
    // Numbering starts at 1 with three digits, as `volumes::open` expects. 100000 bytes in pieces
    // of 30000 make three full parts and one of 10000, hence the checks that part 4 exists and
    // part 5 does not.
    ASSERT_TRUE(th::peer({"split", "-b", "30000", "-d", "-a", "3", "--numeric-suffixes=1",
                          (dir / "orig.bin").string(), (dir / "part.bin.").string()}));
    ASSERT_TRUE(fs::exists(dir / "part.bin.004"));
    ASSERT_FALSE(fs::exists(dir / "part.bin.005"));
    for (const char* name : {"part.bin.001", "part.bin.003", "part.bin.004"}) {
        auto f = volumes::open(dir / name);
        ASSERT_TRUE(f) << f.error().fmt_in(true);
        EXPECT_EQ(f->pieces().size(), 4u);
        // Comparing to a bool keeps a failure from printing both 100000-byte strings. The chunk of
        // 7777 does not divide 30000, so boundaries fall in the middle of a chunk.
        EXPECT_EQ(read_all(*f, 7777) == original, true) << name;
    }
}

TEST(Volumes, SetMadeBy7zOpensAsOneArchive) {
    const std::string seven = th::have("7zz") ? "7zz" : "7z";
    th::TempDir dir;
    const std::string data = random_bytes(200000, 9);
    th::write_file(dir / "in" / "data.bin", data);
    // `-mx0` stores the data uncompressed, so 200000 bytes need more than three volumes of 65536
    // (196608) and a fourth must appear. The command runs inside `in`, so the archive holds plain
    // `data.bin`, the path read back after extraction.
    ASSERT_TRUE(th::peer(
        {seven, "a", "-bd", "-mx0", "-v64k", (dir / "arc.7z").string(), "data.bin"}, dir / "in"));
    ASSERT_TRUE(fs::exists(dir / "arc.7z.004"));
    // The archive's signature is at the start of the first volume, so the kind can be told from
    // `.002` only by looking at the joined set.
    auto kind = quorvel::Format::try_sniff(dir / "arc.7z.002");
    ASSERT_TRUE(kind) << kind.error().fmt_in(true);
    EXPECT_EQ(*kind, quorvel::Format::SevenZ);

    auto f = volumes::open(dir / "arc.7z.004");
    ASSERT_TRUE(f) << f.error().fmt_in(true);
    // The expected size comes from the files on disk, independently of how the stream adds up its
    // pieces.
    std::uint64_t sum = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("arc.7z.")) sum += e.file_size();
    EXPECT_EQ(f->size(), sum);
    // The joined stream, written out, is an archive the peer extracts.
    th::write_file(dir / "joined.7z", read_all(*f, 65536));
    ASSERT_TRUE(
        th::peer({seven, "x", "-bd", "-o" + (dir / "out").string(), (dir / "joined.7z").string()}));
    EXPECT_EQ(th::read_file(dir / "out" / "data.bin") == data, true);
}

TEST(Volumes, RemoveDeletesUpToTheFirstMissingName) {
    th::TempDir dir;
    // Number 4 is left out, so the walk ends there and `base.005` survives. `base.0001` has
    // another width and is therefore not a name of this set.
    for (int i : {1, 2, 3, 5}) th::write_file(volumes::volume_path(dir / "base", i), "v");
    th::write_file(dir / "base.0001", "other width");
    volumes::remove(dir / "base");
    for (int i : {1, 2, 3}) EXPECT_FALSE(fs::exists(volumes::volume_path(dir / "base", i))) << i;
    EXPECT_TRUE(fs::exists(dir / "base.005"));  // after the gap
    EXPECT_TRUE(fs::exists(dir / "base.0001"));

    // A volume that cannot be deleted (a non-empty folder) does not stop the later ones.
    th::write_file(dir / "b2.001", "v");
    th::write_file(dir / "b2.002" / "inside", "v");
    th::write_file(dir / "b2.003", "v");
    volumes::remove(dir / "b2");
    EXPECT_FALSE(fs::exists(dir / "b2.001"));
    EXPECT_TRUE(fs::exists(dir / "b2.002"));
    EXPECT_FALSE(fs::exists(dir / "b2.003"));
}

}  // namespace

// --- The splitting writer ----------------------------------------------------------------------

namespace split {

using quorvel::SplitWriter;
// The smallest volume size `create` accepts: a later test passes `V - 1` and is refused. Using the
// minimum keeps sets of several volumes small.
constexpr std::uint64_t V = 65536;

// The span only points at the caller's bytes. A temporary string passed in lives until the end of
// the full expression, which is long enough for a direct `write` call but not for a span kept in a
// variable.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failure is recorded here but does not stop the test; callers get null and must check it before
// use. An empty hook in `ops` leaves that step to the writer's own behaviour.
std::unique_ptr<SplitWriter> make(const fs::path& base, SplitWriter::Ops ops = {}) {
    auto w = SplitWriter::create(base, V, std::move(ops));
    EXPECT_TRUE(w) << (w ? "" : w.error().text);
    return w ? std::move(*w) : nullptr;
}

// The names in the folder, sorted.
std::vector<std::string> names(const fs::path& dir) {
    // Directory order is unspecified, so the names are sorted to make them comparable with a fixed
    // list.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Counts from volume 1 and stops at the first name that is not a regular file, so an empty result
// means there is no volume 1, and anything behind a gap is not seen.
std::vector<std::uint64_t> sizes(const fs::path& base) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n = 1; fs::is_regular_file(volumes::volume_path(base, n)); ++n)
        out.push_back(fs::file_size(volumes::volume_path(base, n)));
    return out;
}

TEST(SplitWriter, CutsTheStreamIntoVolumesOfTheSize) {
    struct Case {
        const char* label;
        std::uint64_t seek;  // before the one write
        std::size_t length;
        std::vector<std::uint64_t> want;
    };
    // An exact fit must not leave an empty second volume, while an empty stream still makes one
    // volume of 0 bytes. The jump to 3 * V + 10 followed by one byte gives a length of 3 * V + 11:
    // three full volumes and one of 11.
    const Case cases[] = {
        {"exactly one volume", 0, V, {V}},
        {"one byte more", 0, V + 1, {V, 1}},
        {"nothing", 0, 0, {0}},
        // The volumes jumped over read as zeros, like a hole in one file.
        {"a jump over two volumes", 3 * V + 10, 1, {V, V, V, 11}},
        {"several volumes in one write", 0, 3 * V + 5, {V, V, V, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        th::TempDir dir;
        const std::string data = random_bytes(c.length, 3);
        auto w = make(dir / "set.zip");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->seek(c.seek));
        ASSERT_TRUE(w->write(bytes(data)));
        ASSERT_TRUE(w->finish());
        // Nothing under the volumes' names before the set is published.
        EXPECT_EQ(sizes(dir / "set.zip"), std::vector<std::uint64_t>{});
        // With `false`, `publish` refuses to take over existing names. It returns the number of
        // volumes put in place.
        auto count = w->publish(false);
        ASSERT_TRUE(count) << count.error().text;
        EXPECT_EQ(*count, c.want.size());
        EXPECT_EQ(sizes(dir / "set.zip"), c.want);
        std::vector<std::string> want_names;
        for (std::uint64_t n = 1; n <= c.want.size(); ++n)
            want_names.push_back(volumes::volume_path("set.zip", n).string());
        EXPECT_EQ(names(dir.path()), want_names);  // no temporary left
        auto set = volumes::open(dir / "set.zip.001");
        ASSERT_TRUE(set);
        std::string joined = read_all(*set);
        // The written bytes must start exactly at the seek position, and what lies before them
        // must read as zeros.
        EXPECT_EQ(joined.substr(c.seek), data);
        EXPECT_EQ(joined.substr(0, c.seek), std::string(c.seek, '\0'));
    }
}

// Going back into an earlier volume (as a writer completing a header does) overwrites bytes
// there, across a boundary too, and leaves the rest; each volume left is synchronised.
TEST(SplitWriter, GoesBackAcrossVolumes) {
    th::TempDir dir;
    std::vector<int> synced;
    // The hook records each synchronisation and reports success without doing one, so the size of
    // `synced` shows when the writer leaves a volume.
    auto w = make(dir / "x", {.sync =
                                  [&](int fd) {
                                      synced.push_back(fd);
                                      return 0;
                                  },
                              .write = {}});
    ASSERT_TRUE(w);
    std::string data = random_bytes(3 * V - 7, 5);
    ASSERT_TRUE(w->write(bytes(data)));
    const std::size_t before = synced.size();
    EXPECT_EQ(before, 2u);  // the first two volumes, as they were left
    ASSERT_TRUE(w->seek(0));
    ASSERT_TRUE(w->write(bytes(std::string(32, 'A'))));
    EXPECT_EQ(synced.size(), before + 1);  // the third, left for the first
    // Two bytes of `HDR!` end the first volume and two begin the second, so the position becomes V
    // + 2 while the length stays at 3 * V - 7.
    ASSERT_TRUE(w->seek(V - 2));
    ASSERT_TRUE(w->write(bytes("HDR!")));  // straddles the first boundary
    EXPECT_EQ(w->position(), V + 2);
    EXPECT_EQ(w->length(), 3 * V - 7);
    // The end is the full length, not the furthest point of the last write. Three more bytes bring
    // the total to 3 * V - 4, so the last volume grows to V - 4.
    ASSERT_TRUE(w->seek(quorvel::Whence::End, 0));
    ASSERT_TRUE(w->write(bytes("end")));
    ASSERT_TRUE(w->finish());
    ASSERT_TRUE(w->publish(false));
    data.replace(0, 32, std::string(32, 'A'));
    data.replace(V - 2, 4, "HDR!");
    data += "end";
    auto set = volumes::open(dir / "x.002");
    ASSERT_TRUE(set);
    EXPECT_EQ(read_all(*set) == data, true);
    EXPECT_EQ(sizes(dir / "x"), (std::vector<std::uint64_t>{V, V, V - 4}));
}

TEST(SplitWriter, RefusesWhatItCannotDo) {
    th::TempDir dir;
    auto small = SplitWriter::create(dir / "x", V - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text, "volume size too small");
    EXPECT_EQ(small.error().code, EINVAL);
    auto w = make(dir / "x");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(bytes("12345")));
    // Five bytes were written, so 6 back from the end is -1. The refused seek must leave the
    // position at 5.
    auto back = w->seek(quorvel::Whence::End, -6);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().text, quorvel::SEEK_BEFORE_START);
    EXPECT_EQ(w->position(), 5u);
    // `finish` is required first, even when replacing is allowed, and the refused call must leave
    // the writer able to finish.
    EXPECT_FALSE(w->publish(true));  // not finished
    ASSERT_TRUE(w->finish());
    // The name is taken after the writer was created, so only a check made at publishing time can
    // notice it.
    th::write_file(dir / "x.001", "appeared meanwhile");
    auto taken = w->publish(false);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, EEXIST);
    // Destroying the writer removes its temporaries, so the folder is listed only afterwards.
    w.reset();
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"x.001"});
    EXPECT_EQ(th::read_file(dir / "x.001"), "appeared meanwhile");
}

// An older, longer set stays whole until the new one is published; then its later volumes go,
// up to the first name that is not a regular file.
TEST(SplitWriter, ReplacesAnOlderSetOnlyWhenTheNewOneIsWhole) {
    // The new set has two volumes. With five old files, volumes 3 to 5 are removed. With a folder
    // at 4, the removal takes 3 and stops there, so `s.004` and `s.005` stay.
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder at volume 4" : "five old volumes");
        th::TempDir dir;
        for (int n = 1; n <= 5; ++n)
            if (!(folder && n == 4))
                th::write_file(volumes::volume_path(dir / "s", n), "old " + std::to_string(n));
        if (folder) fs::create_directory(dir / "s.004");
        const auto old = names(dir.path());
        auto w = make(dir / "s");
        ASSERT_TRUE(w);
        const std::string data = random_bytes(V + 100, 9);
        ASSERT_TRUE(w->write(bytes(data)));
        ASSERT_TRUE(w->finish());
        // `finish` completes the data under temporary names only; until `publish`, the old volumes
        // must still read as before.
        EXPECT_EQ(th::read_file(dir / "s.001"), "old 1");
        EXPECT_EQ(th::read_file(dir / "s.002"), "old 2");
        ASSERT_TRUE(w->publish(true));
        EXPECT_EQ(th::read_file(dir / "s.001") + th::read_file(dir / "s.002"), data);
        const std::vector<std::string> want =
            folder ? std::vector<std::string>{"s.001", "s.002", "s.004", "s.005"}
                   : std::vector<std::string>{"s.001", "s.002"};
        EXPECT_EQ(names(dir.path()), want);
    }
}

// A write or a synchronisation that fails (a full disk, an I/O error) fails the write, and the
// dropped writer leaves no volume of its own and the old set exactly as it was.
TEST(SplitWriter, AFailureLeavesNothingButTheOldSet) {
    struct Case {
        const char* label;
        int write_fails_at;  // the Nth write fails with this errno, 0: none
        int sync_error;
        int want;  // errno of the failure, 0: success
    };
    const Case cases[] = {
        {"the disk fills in the third volume", 3, 0, ENOSPC},
        {"a volume cannot be synchronised", 0, EIO, EIO},
        {"synchronisation is not supported", 0, EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        th::TempDir dir;
        th::write_file(dir / "s.001", "old 1");
        th::write_file(dir / "s.002", "old 2");
        int writes = 0;
        // The two hooks report failure differently: `sync` returns the error number itself, 0 for
        // success, while `write` returns -1 and sets `errno`, as `pwrite` does.
        SplitWriter::Ops ops{
            .sync = [&](int) { return c.sync_error; },
            .write = [&](int fd, std::span<const std::uint8_t> d, std::uint64_t at) -> long {
                if (++writes == c.write_fails_at) {
                    errno = ENOSPC;
                    return -1;
                }
                return ::pwrite(fd, d.data(), d.size(), static_cast<off_t>(at));
            }};
        auto w = make(dir / "s", ops);
        ASSERT_TRUE(w);
        const std::string data = random_bytes(4 * V, 11);
        auto r = w->write(bytes(data));
        // `finish` runs only after a successful write, so the first error is kept. A
        // synchronisation error can already arise during the write, when a full volume is left for
        // the next.
        if (r) r = w->finish();
        // `EINVAL` from the synchronisation means the file does not support it, so it is not
        // counted as a failure, whereas `EIO` is.
        if (c.want == 0) {
            ASSERT_TRUE(r) << r.error().text;
            ASSERT_TRUE(w->publish(true));
            EXPECT_EQ(sizes(dir / "s"), (std::vector<std::uint64_t>{V, V, V, V}));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.want);
        w.reset();
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"s.001", "s.002"}));
        EXPECT_EQ(th::read_file(dir / "s.001"), "old 1");
        EXPECT_EQ(th::read_file(dir / "s.002"), "old 2");
    }
}

// A rename that fails while the finished set is put in place (each one in turn) takes the new
// volumes out again and puts back what stood under the set's names: the set that opens is the old
// one, or none, never a mix of old and new volumes; no temporary stays. A folder planted at a
// volume's name fails the same way.
TEST(SplitWriter, AFailedRenameWhilePublishingPutsTheOldSetBack) {
    const std::string data = random_bytes(2 * V + 1, 19);  // three volumes
    const auto old_name = [](int n) { return "old " + std::to_string(n); };
    const auto check_old = [&](const fs::path& dir, int old_count) {
        std::string joined;
        for (int n = 1; n <= old_count; ++n) joined += old_name(n);
        auto set = volumes::open(dir / "s.001");
        if (old_count == 0) {
            EXPECT_FALSE(set);
        } else {
            ASSERT_TRUE(set);
            EXPECT_EQ(read_all(*set), joined);
        }
    };
    // Covers no old set, one shorter than the three new volumes and one longer, where old volumes
    // past the new end must come back too.
    for (const int old_count : {0, 2, 5}) {
        // Has no upper bound: each round fails a later rename, until `fail_at` exceeds the number
        // `publish` makes and the call succeeds, which leaves the loop.
        for (int fail_at = 1;; ++fail_at) {
            SCOPED_TRACE(::testing::Message()
                         << old_count << " old volumes, rename " << fail_at << " fails");
            th::TempDir dir;
            for (int n = 1; n <= old_count; ++n)
                th::write_file(volumes::volume_path(dir / "s", n), old_name(n));
            const auto before = names(dir.path());
            int renames = 0;
            SplitWriter::Ops ops{.sync = {},
                                 .write = {},
                                 .rename = [&](int d, const std::string& from,
                                               const std::string& to, bool replace) -> int {
                                     // Only the one rename whose number matches fails. The later
                                     // ones work, and these include the renames that put the old
                                     // volumes back.
                                     if (++renames == fail_at) return EIO;
                                     if (!replace)
                                         return quorvel::temporary::rename_new(d, from, d, to);
                                     return ::renameat(d, from.c_str(), d, to.c_str()) == 0 ? 0
                                                                                            : errno;
                                 }};
            auto w = make(dir / "s", ops);
            ASSERT_TRUE(w);
            ASSERT_TRUE(w->write(bytes(data)));
            ASSERT_TRUE(w->finish());
            // Replacing is allowed only when there is an old set, so the case without one also
            // exercises publishing to free names.
            auto placed = w->publish(old_count > 0);
            // The writer goes before the folder is examined, so a temporary still found there is a
            // real leftover.
            w.reset();
            if (placed) {  // no rename left to fail
                // One rename for each old volume plus three for the new ones succeed, so the first
                // number never reached is `old_count + 4`: with two old volumes, five renames
                // happen and round 6 succeeds.
                EXPECT_EQ(fail_at, old_count + 4);
                EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"s.001", "s.002", "s.003"}));
                auto set = volumes::open(dir / "s.001");
                ASSERT_TRUE(set);
                EXPECT_EQ(read_all(*set) == data, true);
                break;
            }
            EXPECT_EQ(placed.error().code, EIO);
            EXPECT_EQ(names(dir.path()), before);
            check_old(dir.path(), old_count);
        }
    }

    th::TempDir dir;
    th::write_file(dir / "s.001", old_name(1));
    th::write_file(dir / "s.002", old_name(2));
    // The folder stands where the third new volume belongs, behind a complete old set of two.
    // `publish` must fail with `EISDIR` even though replacing is allowed, keep the folder, and
    // leave the first two names with their old contents.
    fs::create_directory(dir / "s.003");
    auto w = make(dir / "s");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(bytes(data)));
    ASSERT_TRUE(w->finish());
    auto placed = w->publish(true);
    w.reset();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, EISDIR);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"s.001", "s.002", "s.003"}));
    EXPECT_TRUE(fs::is_directory(dir / "s.003"));
    check_old(dir.path(), 2);
}

// A link planted at a volume's name is replaced, never written through.
TEST(SplitWriter, ALinkAtAVolumeNameRedirectsNothing) {
    th::TempDir dir;
    fs::create_directory(dir / "set");
    th::write_file(dir / "victim", "keep me");
    // The links point at a file outside the set's folder, at the first volume and at a later one,
    // so that more than the first name is tested.
    fs::create_symlink(dir / "victim", dir / "set" / "s.003");
    fs::create_symlink(dir / "victim", dir / "set" / "s.001");
    auto w = make(dir / "set" / "s");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(bytes(random_bytes(3 * V + 1, 13))));
    ASSERT_TRUE(w->finish());
    ASSERT_TRUE(w->publish(true));
    EXPECT_EQ(th::read_file(dir / "victim"), "keep me");
    // `sizes` follows links and could not tell a link to a regular file from a real volume, so the
    // links are checked for separately.
    EXPECT_FALSE(fs::is_symlink(dir / "set" / "s.003"));
    EXPECT_FALSE(fs::is_symlink(dir / "set" / "s.001"));
    EXPECT_EQ(sizes(dir / "set" / "s"), (std::vector<std::uint64_t>{V, V, V, 1}));
}

// A compressing sink over the writer, as the streams are written into volumes: the joined volumes
// are one gzip stream that gzip itself decodes.
TEST(SplitWriter, CarriesACompressedStream) {
    th::TempDir dir;
    const std::string data = random_bytes(3 * V, 17);
    auto w = make(dir / "data.gz");
    ASSERT_TRUE(w);
    auto gz = quorvel::compress::Sink::make(*w, quorvel::CreateKind::GZip, 1);
    ASSERT_TRUE(gz);
    ASSERT_TRUE((*gz)->write(bytes(data)));
    // The order matters: the sink's `finish` still writes the end of the gzip stream into `w`, so
    // it has to come before the writer's own `finish`, and `publish` comes last.
    ASSERT_TRUE((*gz)->finish());
    ASSERT_TRUE(w->finish());
    ASSERT_TRUE(w->publish(false));
    const auto parts = sizes(dir / "data.gz");
    // Noise does not compress, so 3 * V bytes plus the gzip header and trailer run just past three
    // volumes into a fourth.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], V);
    auto set = volumes::open(dir / "data.gz.001");
    ASSERT_TRUE(set);
    th::write_file(dir / "joined.gz", read_all(*set));
    th::Output r = th::run({"gzip", "-dc", (dir / "joined.gz").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == data);
}

}  // namespace split
