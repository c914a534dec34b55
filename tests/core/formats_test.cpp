// The format table: the kinds names ask for, and the names that cannot be created.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "harness.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/formats.hpp"

using quorvel::CreateKind;
namespace fs = std::filesystem;

TEST(Formats, KindByNameEnding) {
    struct Case {
        const char* name;
        std::optional<CreateKind> kind;
    } cases[] = {
        {"a.zip", CreateKind::Zip},
        {"A.ZIPX", CreateKind::Zip},
        {"lib.Jar", CreateKind::Zip},
        {"b.7z", CreateKind::SevenZ},
        {"setup.EXE", CreateKind::SevenZSfx},
        {"c.tar.gz", CreateKind::TarGz},
        {"c.tgz", CreateKind::TarGz},
        {"d.tar.bz2", CreateKind::TarBz2},
        {"d.tbz", CreateKind::TarBz2},
        {"d.tbz2", CreateKind::TarBz2},
        {"e.tar.xz", CreateKind::TarXz},
        {"e.txz", CreateKind::TarXz},
        {"f.tar.zst", CreateKind::TarZst},
        {"f.tzst", CreateKind::TarZst},
        {"g.tar", CreateKind::Tar},
        {"h.gz", CreateKind::GZip},
        {"i.bz2", CreateKind::BZip2},
        {"j.xz", CreateKind::Xz},
        {"k.zst", CreateKind::Zstandard},
        {"dir.zip/notes", std::nullopt},
        {"x.rar", std::nullopt},
        {"plain", std::nullopt},
        {"x.zip.001", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kind = quorvel::formats::kind_for(c.name);
        ASSERT_EQ(kind.has_value(), c.kind.has_value());
        if (kind) {
            EXPECT_EQ(CreateKind::Value(*kind), CreateKind::Value(*c.kind));
        }
    }
}

TEST(Formats, NamesThatCannotBeCreated) {
    const struct {
        const char* name;
        const char* starts;  // the refusal's start; null: not refused
    } cases[] = {
        {"x.rar", "Quorvel cannot create RAR"},
        {"X.RAR", "Quorvel cannot create RAR"},
        {"d.iso", "Quorvel cannot create ISO"},
        {"d.cab", "Quorvel cannot create CAB"},
        {"i.wim", "Quorvel cannot create WIM"},
        {"i.swm", "Quorvel cannot create WIM"},
        {"i.Esd", "Quorvel cannot create WIM"},
        {"s.lzma", "Quorvel cannot write a bare"},
        {"x.rar.zip", nullptr},
        {"x.zip", nullptr},
        {"rar", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto refused = quorvel::formats::refused_name(c.name);
        ASSERT_EQ(refused.has_value(), c.starts != nullptr) << c.name;
        if (refused) {
            EXPECT_TRUE(refused->starts_with(c.starts)) << c.name << ": " << *refused;
        }
    }
    // No name asks both for a kind and for a refusal.
    for (const auto& c : cases)
        if (c.starts) {
            EXPECT_EQ(quorvel::formats::kind_for(c.name), std::nullopt) << c.name;
        }
}

// The endings are tried in the writers' order: none may be the tail of one further down, which
// it would take first (.gz before .tar.gz).
TEST(Formats, NoEndingHidesALaterOne) {
    const auto writers = quorvel::formats::writers();
    for (std::size_t i = 0; i < writers.size(); ++i)
        for (std::string_view early : writers[i].endings)
            for (std::size_t j = i; j < writers.size(); ++j)
                for (std::string_view late : writers[j].endings) {
                    if (early.empty() || late == early) continue;
                    EXPECT_FALSE(late.ends_with(early)) << early << " hides " << late;
                }
}

// Every step after the opening reads the file that was opened: an archive renamed over the path
// in between is not seen, neither by the test nor by the extraction.
TEST(Formats, AnOpenedArchiveKeepsItsFile) {
    th::TempDir dir;
    th::write_file(dir / "one/a.txt", "the first archive\n");
    th::write_file(dir / "two/b.txt", "the second archive\n");
    th::write_file(dir / "two/c.txt", "and another file\n");
    ASSERT_TRUE(th::peer({"zip", "-qr", (dir / "x.zip").string(), "."}, dir / "one"));
    ASSERT_TRUE(th::peer({"zip", "-qr", (dir / "y.zip").string(), "."}, dir / "two"));

    auto opened = quorvel::formats::open(dir / "x.zip");
    ASSERT_TRUE(opened) << opened.error().fmt();
    ASSERT_FALSE(opened->blank);
    ASSERT_EQ(opened->format, quorvel::Format::Zip);
    ASSERT_EQ(std::rename((dir / "y.zip").c_str(), (dir / "x.zip").c_str()), 0);

    const quorvel::formats::Reader& zip = quorvel::formats::reader(quorvel::Format::Zip);
    quorvel::Progress progress;
    auto tested = zip.test(*opened, {}, progress);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(tested->files, 1u);
    quorvel::Budget budget = quorvel::Budget::for_extraction(dir / "out", opened->file.size());
    fs::create_directories(dir / "out");
    auto extracted = zip.extract(*opened, dir / "out", quorvel::ExtractOptions{}, progress, budget);
    ASSERT_TRUE(extracted) << extracted.error().fmt();
    EXPECT_EQ(th::read_file(dir / "out/a.txt"), "the first archive\n");
    EXPECT_FALSE(fs::exists(dir / "out/b.txt"));
    // The path itself now lists the other archive.
    auto rows = quorvel::engine::list_with(dir / "x.zip", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
}
