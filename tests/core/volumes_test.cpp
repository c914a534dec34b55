#include "quorvel/volumes.hpp"

#include <climits>
#include <random>

#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"
#include "quorvel/format.hpp"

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
            ADD_FAILURE() << n.error().text;
            return out;
        }
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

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
    EXPECT_EQ(volumes::part("d/x.7z.001", "x.7z", 2, 3), fs::path("d/x.7z.002"));
    EXPECT_EQ(volumes::part("d/x.7z.001", "x.7z", 1234, 3), fs::path("d/x.7z.1234"));
    EXPECT_EQ(volumes::first("d/backup.0007"), fs::path("d/backup.0001"));
    EXPECT_EQ(volumes::first("d/a.zip"), fs::path("d/a.zip"));
    EXPECT_EQ(volumes::volume_path("d/backup", 1), fs::path("d/backup.001"));
    EXPECT_EQ(volumes::volume_path("d/backup", 12), fs::path("d/backup.012"));
    EXPECT_EQ(volumes::volume_path("d/backup", 1234), fs::path("d/backup.1234"));
    EXPECT_EQ(volumes::volume_path("d/x.7z", 3), fs::path("d/x.7z.003"));
}

TEST(Volumes, PartsFindsTheSetOrItsFirstGap) {
    th::TempDir dir;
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
        ASSERT_TRUE(r->has_value());
        std::vector<fs::path> want;
        for (const char* n : c.set) want.push_back(dir / n);
        EXPECT_EQ(**r, want);
    }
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
    for (std::size_t opened = 1; opened <= parts.size(); ++opened) {
        auto f = volumes::open(volumes::volume_path(dir / "x", opened));
        ASSERT_TRUE(f) << f.error().fmt_in(true);
        ASSERT_EQ(f->pieces().size(), parts.size());
        EXPECT_EQ(f->size(), whole.size());
        EXPECT_EQ(read_all(*f, 3), whole);
    }
    auto f = volumes::open(dir / "x.003");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pieces()[1].start, 20u);
    EXPECT_EQ(f->pieces()[2].start, 20u);

    // Every start, every length: the exact read matches the joined parts.
    for (std::size_t at = 0; at <= whole.size(); ++at) {
        for (std::size_t len = 0; at + len <= whole.size(); ++len) {
            std::string got(len, '\0');
            auto r = f->read_exact_at(
                at, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
            ASSERT_TRUE(r) << at << "+" << len << ": " << r.error().text;
            ASSERT_EQ(got, whole.substr(at, len)) << at << "+" << len;
        }
    }
    // One call stays inside one volume and never answers 0 before the end.
    std::vector<std::uint8_t> buf(64);
    const std::pair<std::uint64_t, std::size_t> single[] = {{10, 10}, {19, 1}, {20, 5},  {24, 1},
                                                            {25, 1},  {26, 0}, {1000, 0}};
    for (auto [at, want] : single) {
        auto n = f->read_at(at, buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, want) << "read at " << at;
    }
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
    auto text = [&](std::size_t n) { return std::string(buf.begin(), buf.begin() + n); };

    ASSERT_EQ(f->seek(Whence::Start, 6).value(), 6u);
    EXPECT_EQ(text(f->read(buf).value()), "gh");
    EXPECT_EQ(text(f->read(buf).value()), "ijk");
    EXPECT_EQ(f->read(buf).value(), 0u);
    ASSERT_EQ(f->seek(Whence::Current, -4).value(), 7u);
    EXPECT_EQ(text(f->read(buf).value()), "h");
    ASSERT_EQ(f->seek(Whence::End, -1).value(), 10u);
    EXPECT_EQ(text(f->read(buf).value()), "k");

    // Before the start: an error, and the position stays.
    for (auto [from, off] :
         {std::pair{Whence::End, std::int64_t{-12}}, std::pair{Whence::Current, std::int64_t{-12}},
          std::pair{Whence::Start, std::int64_t{-1}}, std::pair{Whence::Current, INT64_MIN}}) {
        auto r = f->seek(from, off);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "seek before the start of the archive");
        EXPECT_EQ(f->position(), 11u);
    }
    // Beyond the end is allowed; beyond 64 bits is not.
    ASSERT_EQ(f->seek(Whence::Start, 1000).value(), 1000u);
    EXPECT_EQ(f->read(buf).value(), 0u);
    ASSERT_EQ(f->seek(Whence::Start, 1).value(), 1u);
    ASSERT_TRUE(f->seek(Whence::Current, INT64_MAX));
    ASSERT_TRUE(f->seek(Whence::Current, INT64_MAX));
    EXPECT_EQ(f->position(), UINT64_MAX);
    EXPECT_FALSE(f->seek(Whence::Current, 1));

    th::write_file(dir / "empty.bin", "");
    auto e = volumes::open(dir / "empty.bin");
    ASSERT_TRUE(e);
    auto r = e->seek(Whence::End, -1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "seek before the start of the archive");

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
    fs::resize_file(dir / "x.001", 40);
    std::vector<std::uint8_t> buf(30);
    EXPECT_EQ(f->read_at(10, buf).value(), 30u);  // still there
    for (std::uint64_t at : {40u, 60u}) {
        auto r = f->read_at(at, buf);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().text, "a volume ended early");
        EXPECT_EQ(volumes::to_error(r.error()).fmt_in(true), "File error: a volume ended early");
    }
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
    ASSERT_TRUE(th::peer({"split", "-b", "30000", "-d", "-a", "3", "--numeric-suffixes=1",
                          (dir / "orig.bin").string(), (dir / "part.bin.").string()}));
    ASSERT_TRUE(fs::exists(dir / "part.bin.004"));
    ASSERT_FALSE(fs::exists(dir / "part.bin.005"));
    for (const char* name : {"part.bin.001", "part.bin.003", "part.bin.004"}) {
        auto f = volumes::open(dir / name);
        ASSERT_TRUE(f) << f.error().fmt_in(true);
        EXPECT_EQ(f->pieces().size(), 4u);
        EXPECT_EQ(read_all(*f, 7777) == original, true) << name;
    }
}

TEST(Volumes, SetMadeBy7zOpensAsOneArchive) {
    const std::string seven = th::have("7zz") ? "7zz" : "7z";
    th::TempDir dir;
    const std::string data = random_bytes(200000, 9);
    th::write_file(dir / "in" / "data.bin", data);
    ASSERT_TRUE(th::peer(
        {seven, "a", "-bd", "-mx0", "-v64k", (dir / "arc.7z").string(), "data.bin"}, dir / "in"));
    ASSERT_TRUE(fs::exists(dir / "arc.7z.004"));
    auto kind = quorvel::Format::try_sniff(dir / "arc.7z.002");
    ASSERT_TRUE(kind) << kind.error().fmt_in(true);
    EXPECT_EQ(*kind, quorvel::Format::SevenZ);

    auto f = volumes::open(dir / "arc.7z.004");
    ASSERT_TRUE(f) << f.error().fmt_in(true);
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
