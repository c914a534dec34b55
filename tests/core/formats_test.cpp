// The format table: the kinds names ask for, and the names that cannot be created.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorvel/formats.hpp"

using quorvel::CreateKind;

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
