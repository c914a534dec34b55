// 7z archives through the engine's entry points: archives made by 7-Zip, bsdtar and the fixture
// tools list, test and extract to the bytes that went in; passwords, damage and the memory guard
// give their results.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "codecs/codec.hpp"
#include "data.hpp"
#include "harness.hpp"
#include "io/stream.hpp"
#include "memory_limit.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/sevenz_fmt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// Builds the input tree shared by several tests: five files, one of them empty and one two levels
// down, plus an empty directory. Their sizes add up to 3000 + 153600 + 614400 + 0 + 5000 = 776000
// bytes. The writer test expects exactly five files, so adding one here means changing that count
// too.
void make_tree(const fs::path& root) {
    th::write_file(root / "readme.txt", th::text(3000, 1));
    th::write_file(root / "data.bin", th::noise(150 * 1024, 2));
    th::write_file(root / "big.txt", th::text(600 * 1024, 3));
    th::write_file(root / "empty.txt", "");
    th::write_file(root / "docs/deep/notes.md", th::text(5000, 4));
    fs::create_directories(root / "docs/void");
}

// 7-Zip's method column of each member, from its technical listing.
std::map<std::string, std::string> peer_methods(const fs::path& archive,
                                                const std::string& password = {}) {
    // The -slt switch prints one "Key = value" line per property, which is what the loop below
    // parses; the plain table would have to be cut by column.
    std::vector<std::string> argv{"7zz", "l", "-slt", archive.string()};
    // An empty password adds no switch at all, so callers can pass value_or("") for an archive
    // without one.
    if (!password.empty()) argv.push_back("-p" + password);
    const th::Output out = th::run(argv);
    std::map<std::string, std::string> methods;
    std::string path;
    // The listing first describes the archive itself, with Path and Method lines of its own.
    // Nothing is taken until the line of ten dashes, so those values are not mistaken for a
    // member's.
    bool members = false;
    for (const std::string& line : th::lines(out.out)) {
        if (line == "----------") members = true;
        if (!members) continue;
        // Path comes before Method within a member's properties, so the path read last is the key
        // for the method that follows. The offsets 7 and 9 are the lengths of "Path = " and
        // "Method = ".
        if (line.starts_with("Path = ")) path = line.substr(7);
        if (line.starts_with("Method = ") && !path.empty()) methods[path] = line.substr(9);
    }
    return methods;
}

// Lists, tests and extracts an archive and compares the tree with `expected`; the listing's
// method column with 7-Zip's.
void check_roundtrip(const fs::path& archive, const fs::path& expected, const fs::path& work,
                     std::optional<std::string> password = {}) {
    // The helper runs for many archives, and the trace puts the archive's name into each failure
    // message.
    SCOPED_TRACE(archive.filename().string());
    auto rows = engine::list_with(archive, password);
    // A failed ASSERT returns from this helper only. The calling test goes on with its next
    // archive, though it is still reported as failed.
    ASSERT_TRUE(rows) << rows.error().fmt();
    const auto methods = peer_methods(archive, password.value_or(""));
    // The listing is the yardstick for the two later steps: the test and the extraction must each
    // report the byte total summed here, and the extraction the file count as well. Directories
    // are left out of both sums.
    std::uint64_t files = 0, bytes = 0;
    for (const auto& r : *rows) {
        if (!r.is_dir) {
            files++;
            bytes += r.size;
        }
        // Only names found in both listings are compared. A row without a method counts as an
        // empty string, which matches an empty column from 7-Zip.
        auto m = methods.find(std::string(r.name));
        if (m != methods.end()) {
            EXPECT_EQ(r.method.value_or(""), m->second) << r.name;
        }
    }
    Progress progress;
    auto tested = maintain::test(archive, password, progress);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(tested->bytes, bytes);
    // The destination carries the archive's file name, for example out-a0.7z, so archives checked
    // in the same work directory do not extract over each other. Archives that share a work
    // directory therefore need different file names.
    const fs::path dest = work / ("out-" + archive.filename().string());
    ExtractOptions options;
    options.password = password;
    Progress p2;
    auto report = engine::extract(archive, dest, options, p2);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, files);
    EXPECT_EQ(report->bytes, bytes);
    // An empty string from compare_trees means that the trees match; otherwise the returned text
    // appears in the failure message.
    EXPECT_EQ(th::compare_trees(expected, dest), "");
}

TEST(SevenZRead, SevenZipCodersAndLayouts) {
    th::TempDir dir;
    make_tree(dir / "in");
    // Each row is one set of 7-Zip switches. The first six choose a coder and the next three a
    // filter. The -ms rows change how members are grouped into solid blocks (off, by extension, at
    // most 1 MiB), and -mhc=off leaves the archive header uncompressed.
    const std::vector<std::vector<std::string>> cases = {
        {"-m0=LZMA"},      {"-m0=LZMA2"},
        {"-m0=BZip2"},     {"-m0=Deflate"},
        {"-m0=Deflate64"}, {"-m0=Copy"},
        {"-mf=BCJ"},       {"-mf=ARM64"},
        {"-mf=Delta:4"},   {"-m0=LZMA2", "-ms=off"},
        {"-ms=e"},         {"-ms=1m", "-mx=1"},
        {"-mhc=off"},      {"-mx=0", "-mhc=off"},
    };
    int n = 0;
    for (const auto& switches : cases) {
        // Every case needs a new archive name, because 7-Zip's "a" command adds to an archive that
        // already exists and would mix members from different switch sets. The counter gives a0.7z
        // to a13.7z.
        const fs::path archive = dir / ("a" + std::to_string(n++) + ".7z");
        std::vector<std::string> argv{"7zz", "a", "-bd", "-y"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        argv.push_back(archive.string());
        // The tree is added as "." from inside dir / "in", so member names are relative to that
        // directory and the extracted tree can be compared with it directly.
        argv.push_back(".");
        ASSERT_TRUE(th::peer(argv, dir / "in")) << switches[0];
        check_roundtrip(archive, dir / "in", dir.path());
    }
}

TEST(SevenZRead, MethodColumnShowsTheChain) {
    th::TempDir dir;
    th::write_file(dir / "in/x.bin", th::text(40000, 5));
    const fs::path archive = dir / "bcj.7z";
    ASSERT_TRUE(th::peer({"7zz", "a", "-bd", "-m0=LZMA2:d=16m", "-mf=BCJ", archive.string(), "."},
                         dir / "in"));
    auto rows = engine::list_with(archive, {});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // 7-Zip shrinks the dictionary to what the data need, as its listing shows.
    EXPECT_EQ((*rows)[0].method.value_or(""), peer_methods(archive)["x.bin"]);
    // Equality with 7-Zip would also hold if both columns were empty. These two searches make sure
    // that the text really names the coder with its parameter and the filter.
    EXPECT_NE((*rows)[0].method->find("LZMA2:"), std::string::npos) << *(*rows)[0].method;
    EXPECT_NE((*rows)[0].method->find("BCJ"), std::string::npos) << *(*rows)[0].method;
}

TEST(SevenZRead, PasswordsAndEncryptedHeaders) {
    th::TempDir dir;
    make_tree(dir / "in");
    // The two passes differ in what can be seen without the password: with encrypted headers not
    // even the names can be listed, while with encrypted data only the contents are closed.
    for (const bool headers : {false, true}) {
        SCOPED_TRACE(headers ? "encrypted headers" : "encrypted data");
        const fs::path archive = dir / (headers ? "he.7z" : "data.7z");
        ASSERT_TRUE(th::peer({"7zz", "a", "-bd", "-psecret wörd", headers ? "-mhe=on" : "-mhe=off",
                              archive.string(), "."},
                             dir / "in"));
        // The password holds a non-ASCII letter on purpose. The 7z key is derived from the UTF-16
        // form of the password, so a reader that used the UTF-8 bytes would pass with plain ASCII
        // and fail here.
        check_roundtrip(archive, dir / "in", dir.path(), "secret wörd");
        auto bare = engine::list_with(archive, {});
        auto wrong = engine::list_with(archive, std::string("nope"));
        // Without a password the listing must ask for one, and with a wrong one it must say so.
        // The pass ends here, since the checks below need a listing that opens without a password.
        if (headers) {
            ASSERT_FALSE(bare);
            EXPECT_TRUE(std::holds_alternative<Error::PasswordRequired>(bare.error().value));
            ASSERT_FALSE(wrong);
            EXPECT_TRUE(std::holds_alternative<Error::WrongPassword>(wrong.error().value));
            continue;
        }
        ASSERT_TRUE(bare);
        // Encryption applies to stored data, so a member without any is not marked: readme.txt
        // with 3000 bytes must be flagged, while empty.txt and the directories must not.
        for (const auto& r : *bare) EXPECT_EQ(r.encrypted, !r.is_dir && r.size > 0) << r.name;
        Progress p;
        auto tested = maintain::test(archive, {}, p);
        ASSERT_FALSE(tested);
        EXPECT_TRUE(std::holds_alternative<Error::PasswordRequired>(tested.error().value))
            << tested.error().fmt();
        ExtractOptions options;
        options.password = "nope";
        // With a readable header the wrong password can only show once data are decoded, so this
        // case goes through the extraction and not the listing.
        auto extracted = engine::extract(archive, dir / "wrong", options, p);
        ASSERT_FALSE(extracted);
        EXPECT_TRUE(std::holds_alternative<Error::WrongPassword>(extracted.error().value))
            << extracted.error().fmt();
    }
}

// A damaged archive without encryption stays damaged when a password is given: the test names
// the member, and neither the test nor the extraction claims a wrong password.
TEST(SevenZRead, DamageWithAndWithoutPassword) {
    // The fixture archives may be absent on a machine. The test is then skipped with the reason
    // given, so a missing file is not taken for the damage it looks for.
    if (auto why = th::no_fixtures()) GTEST_SKIP() << *why;
    const fs::path archive = th::fixture("7z/7z-crc-corrupted.7z");
    Progress p;
    auto plain = maintain::test(archive, {}, p);
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().fmt().find("src/scripts/py7zr: data is damaged"), std::string::npos)
        << plain.error().fmt();
    auto with = maintain::test(archive, std::string("pw"), p);
    ASSERT_FALSE(with);
    EXPECT_NE(with.error().fmt().find("checksum failed"), std::string::npos) << with.error().fmt();
    th::TempDir dir;
    ExtractOptions options;
    options.password = "pw";
    auto extracted = engine::extract(archive, dir / "out", options, p);
    ASSERT_FALSE(extracted);
    EXPECT_FALSE(std::holds_alternative<Error::WrongPassword>(extracted.error().value))
        << extracted.error().fmt();
}

// Restores the decoder memory variable however the test ends.
struct MemoryVariable {
    // The last argument of setenv replaces a value that is already set. The environment belongs to
    // the whole process, so the object's scope should cover just the calls that are meant to meet
    // the limit; its end removes the variable.
    explicit MemoryVariable(const char* value) {
        ::setenv("QUORVEL_DECODER_MEMORY_LIMIT", value, 1);
    }
    ~MemoryVariable() { ::unsetenv("QUORVEL_DECODER_MEMORY_LIMIT"); }
};

// The guard has to act on what the archive declares: listing works, while testing and extracting
// are both refused with the same error.
TEST(SevenZRead, MemoryGuardRefusesBeforeDecoding) {
    th::TempDir dir;
    // The input is 3 MiB so that the dictionary stays above the 1 MiB limit set below, even if
    // 7-Zip shrinks the requested 8 MiB to the size of the data.
    th::write_file(dir / "in/big.txt", th::text(3 * 1024 * 1024, 6));
    const fs::path archive = dir / "dict.7z";
    ASSERT_TRUE(th::peer({"7zz", "a", "-bd", "-m0=LZMA2:d=8m", archive.string(), "."}, dir / "in"));
    MemoryVariable limit("1048576");
    ASSERT_TRUE(engine::list_with(archive, {}));  // the header is small
    Progress p;
    auto tested = maintain::test(archive, {}, p);
    ASSERT_FALSE(tested);
    EXPECT_TRUE(std::holds_alternative<Error::DecoderMemory>(tested.error().value));
    auto extracted = engine::extract(archive, dir / "out", {}, p);
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(std::holds_alternative<Error::DecoderMemory>(extracted.error().value));
    // The refusal comes before the member's file is created, so not even an empty or partial one
    // may be left.
    EXPECT_FALSE(fs::exists(dir / "out/big.txt"));
}

TEST(SevenZRead, OneMemberOfASolidBlockCountsWhatWasWritten) {
    th::TempDir dir;
    // Each file has its own length, 50000 to 50003 bytes, so the byte count in the report shows
    // which member was written.
    for (int i = 0; i < 4; ++i)
        th::write_file(dir / ("in/f" + std::to_string(i)), th::text(50000 + i, i));
    const fs::path archive = dir / "solid.7z";
    ASSERT_TRUE(
        th::peer({"7zz", "a", "-bd", archive.string(), "f0", "f1", "f2", "f3"}, dir / "in"));
    ExtractOptions options;
    options.selection = std::vector<std::string>{"f1"};
    std::vector<std::string> skipped;
    // Collects the names reported as skipped. One member can raise several events in a row, so a
    // name equal to the last one stored is not added again. Returning true lets the extraction go
    // on.
    Progress p([&](const ProgressEvent& e) {
        if (e.stage == stage::SKIPPING && (skipped.empty() || skipped.back() != e.name))
            skipped.emplace_back(e.name);
        return true;
    });
    auto report = engine::extract(archive, dir / "out", options, p);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 1u);
    // 50001 is the size of f1 alone. The members decoded only to reach it, or after it, do not
    // count as written.
    EXPECT_EQ(report->bytes, 50001u);
    EXPECT_EQ(th::read_file(dir / "out/f1"), th::read_file(dir / "in/f1"));
    EXPECT_FALSE(fs::exists(dir / "out/f0"));
    // The members before it and after it are decoded past, but not the block's last one.
    const auto rows = engine::list_with(archive, {});
    ASSERT_TRUE(rows);
    // With f0 to f3 in one block and f1 selected, the two names are f0 and f2; nothing is reported
    // for f3, which ends the block.
    EXPECT_EQ(skipped.size(), 2u);
}

TEST(SevenZRead, VolumesEmptyMembersAndOtherWriters) {
    th::TempDir dir;
    make_tree(dir / "in");
    ASSERT_TRUE(
        th::peer({"7zz", "a", "-bd", "-v100k", (dir / "vol.7z").string(), "."}, dir / "in"));
    // Only the first volume is named, and the reader has to find the following ones itself. 7-Zip
    // gets the same path when the helper asks it for the method column.
    check_roundtrip(dir / "vol.7z.001", dir / "in", dir.path());
    ASSERT_TRUE(th::peer({"bsdtar", "--format", "7zip", "-cf", (dir / "bsd.7z").string(), "."},
                         dir / "in"));
    auto rows = engine::list_with(dir / "bsd.7z", {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    Progress p;
    // The bsdtar archive is judged by its extracted tree alone, without the comparison of method
    // columns that check_roundtrip makes.
    auto report = engine::extract(dir / "bsd.7z", dir / "bsd", {}, p);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(th::compare_trees(dir / "in", dir / "bsd"), "");
}

// Every 7z fixture that a peer decodes extracts as 7-Zip extracts it; the ones it cannot decode
// (Zstandard) pass their CRCs; damaged ones fail.
TEST(SevenZRead, Fixtures) {
    if (auto why = th::no_fixtures()) GTEST_SKIP() << *why;
    th::TempDir dir;
    // Fixtures not named here are opened without a password, by 7-Zip and by this reader alike.
    const std::map<std::string, std::string> passwords = {{"7z-encrypted-data.7z", "12345678"},
                                                          {"7z-encrypted-headers.7z", "12345678"},
                                                          {"7z-encrypted-partial.7z", "12345678"},
                                                          {"7z-encrypted-headers-2.7z", "hello"},
                                                          {"7z-cc-aes.7z", "foo"}};
    const std::vector<std::string> good = {"7z-arm.7z",
                                           "7z-arm64.7z",
                                           "7z-armt.7z",
                                           "7z-bcj-x86.7z",
                                           "7z-bzip2.7z",
                                           "7z-cc-aes.7z",
                                           "7z-cc-archive-properties.7z",
                                           "7z-cc-bzip2-solid.7z",
                                           "7z-cc-deflate-solid.7z",
                                           "7z-cc-empty-entries.7z",
                                           "7z-cc-empty-mhc-off.7z",
                                           "7z-cc-hello-mhc-off-copy.7z",
                                           "7z-cc-hello-mhc-off-lzma2.7z",
                                           "7z-cc-lzma-eos.7z",
                                           "7z-cc-lzma.7z",
                                           "7z-cc-times.7z",
                                           "7z-copy.7z",
                                           "7z-deflate.7z",
                                           "7z-deflate64.7z",
                                           "7z-delta.7z",
                                           "7z-delta4.7z",
                                           "7z-empty-file.7z",
                                           "7z-encrypted-data.7z",
                                           "7z-encrypted-headers-2.7z",
                                           "7z-encrypted-headers.7z",
                                           "7z-encrypted-partial.7z",
                                           "7z-ia64.7z",
                                           "7z-lzma1.7z",
                                           "7z-ppc.7z",
                                           "7z-sparc.7z",
                                           "7z-two-blocks-lzma-lzma2.7z",
                                           "7z-win-attrib.7z",
                                           "7z-sfx.exe",
                                           "7z-ppmd.7z",
                                           "7z-ppmd-16mib.7z",
                                           "7z-cc-ppmd-nonsolid.7z",
                                           "7z-bcj2.7z",
                                           "7z-bcj2-copy.7z",
                                           "7z-bcj2-lzma2.7z",
                                           "7z-riscv.7z",
                                           "7z-volumes.7z.001",
                                           "7z-cc-volumes.7z.001"};
    for (const std::string& name : good) {
        SCOPED_TRACE(name);
        const fs::path archive = th::fixture("7z/" + name);
        std::optional<std::string> password;
        if (auto p = passwords.find(name); p != passwords.end()) password = p->second;
        // The contents of the fixtures are not written down anywhere in the test, so 7-Zip's own
        // extraction serves as the expected tree. Each fixture gets a directory of its own, so one
        // tree never contains files from another.
        const fs::path expected = dir / ("peer-" + name);
        // 7-Zip wants the output directory joined to -o without a space, and -y answers its
        // questions so that the run cannot wait for input.
        std::vector<std::string> argv{"7zz", "x", "-bd", "-y", "-o" + expected.string()};
        if (password) argv.push_back("-p" + *password);
        argv.push_back(archive.string());
        ASSERT_TRUE(th::peer(argv));
        check_roundtrip(archive, expected, dir.path(), password);
    }
    for (const char* name : {"7z-zstd.7z", "7z-zstd-bcj.7z"}) {
        Progress p;
        auto tested = maintain::test(th::fixture(std::string("7z/") + name), {}, p);
        ASSERT_TRUE(tested) << name << ": " << tested.error().fmt();
        // There is no reference tree for these two, so besides success the test asks for a byte
        // count above zero; otherwise a run that decoded nothing would pass.
        EXPECT_GT(tested->bytes, 0u);
    }
    for (const char* name :
         {"7z-data-corrupted.7z", "7z-crc-corrupted.7z", "7z-malformed.7z",
          "7z-cc-bad-start-header-1.7z", "7z-cc-bad-end-header-1.7z", "7z-cc-bad-substreams.7z",
          "7z-cc-bad-int-size.7z", "7z-cc-no-end-header-offset.7z", "7z-cc-aes-numcycles30.7z"}) {
        // A password is passed for every damaged archive, so a complaint about a missing one
        // cannot stand in for the expected failure. Only the failure itself is required, whatever
        // its kind.
        Progress p;
        EXPECT_FALSE(
            maintain::test(th::fixture(std::string("7z/") + name), std::string("secret"), p))
            << name;
    }
    {
        // A PPMd model above the limit is refused before anything is decoded.
        MemoryVariable limit("8388608");
        // The limit of 8388608 bytes is 8 MiB. It applies inside these braces only, so the listing
        // after them runs without it.
        Progress p;
        auto tested = maintain::test(th::fixture("7z/7z-ppmd-16mib.7z"), {}, p);
        ASSERT_FALSE(tested);
        EXPECT_TRUE(std::holds_alternative<Error::DecoderMemory>(tested.error().value));
    }
    // An archive without members is a valid result: the listing succeeds with no rows instead of
    // returning an error.
    auto empty = engine::list_with(th::fixture("7z/7z-empty-archive.7z"), {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The start of a 7z archive whose plain header is `header`.
std::string archive_of(const std::string& header) {
    // The fixed part of a 7z file is 32 bytes: signature and version (8), checksum of the last 20
    // bytes (4), header offset (8), header size (8) and header checksum (4). The offset stays zero
    // because the header follows directly. The length 8 is given explicitly since the literal
    // contains a zero byte.
    std::string a = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(24, '\0');
    // Writes the low n bytes of v at position at, lowest byte first, as the format stores its
    // numbers. A header of 12 bytes, put at 20 with n = 8, becomes 0C followed by seven zero
    // bytes.
    auto put = [&](std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) a[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(20, header.size(), 8);
    put(28, codecs::crc32({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()}),
        4);
    // This checksum must come last, because it covers bytes 12 to 31, where the size and the
    // header's checksum have just been written. With both checksums correct, the reader gets past
    // them and reaches the declared counts.
    put(8, codecs::crc32({reinterpret_cast<const std::uint8_t*>(a.data()) + 12, 20}), 4);
    return a + header;
}

// Headers that declare huge counts and sizes are refused at once, within a small memory room.
TEST(SevenZRead, HugeDeclaredCountsAreRefusedInBoundedMemory) {
    // Each string is built with an explicit length, as the literals are full of zero bytes and
    // would otherwise end at the first one. Editing a literal means updating the number behind it.
    const std::vector<std::string> headers = {
        // 2^40 files
        std::string("\x01\x05\xFC\x00\x00\x00\x00\x00\x01\x00\x00\x00", 12),
        // a files property of 2^60 bytes
        std::string("\x01\x05\x01\x11\xFF\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00", 15),
        // 2^40 blocks, then 2^40 pack streams
        std::string("\x01\x04\x07\x0B\xFC\x00\x00\x00\x00\x00\x01\x00\x00", 13),
        std::string("\x01\x04\x06\x00\xFC\x00\x00\x00\x00\x00\x01\x09\x00\x00", 14),
        // an encoded header whose decoded size is 2^40 bytes
        std::string("\x17\x06\x00\x01\x09\x01\x00\x07\x0B\x01\x00\x01\x00\x0C\xFC\x00\x00"
                    "\x00\x00\x00\x01\x00\x00",
                    23),
        // 2^40 substreams in one block
        std::string("\x01\x04\x07\x0B\x01\x00\x01\x01\x21\x0C\x05\x00\x08\x0D\xFC\x00\x00\x00\x00"
                    "\x00\x01\x00\x00\x00",
                    24),
    };
    for (const std::string& header : headers) {
        const std::string bytes = archive_of(header);
        // The allowance is 64 MiB, far below what the declared counts would need if memory were
        // reserved for them. The result code tells the outcomes apart: 0 for a refusal by a cap, 1
        // for an accepted header and 2 for a refusal on other grounds.
        const int rc = th::under_memory_limit(64 << 20, [&] {
            io::MemorySource source(
                {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            auto rows = sevenz_fmt::list(source, {});
            if (rows) return 1;
            // Refused by a cap, not by some later part of the grammar.
            const std::string text = rows.error().fmt();
            // The check goes by wording, so changing these phrases in the reader's messages means
            // changing them here as well.
            for (const char* cap : {"exceeds", "over the limit", "runs past"})
                if (text.find(cap) != std::string::npos) return 0;
            return 2;
        });
        // The header's length identifies the failing case, since all six lengths differ.
        EXPECT_EQ(rc, 0) << header.size();
    }
}

// The writer's rules: what is read back by this reader and by 7-Zip, skipped sources, the counts,
// the level, an empty password and a stop at the closing tick.
TEST(SevenZWrite, CreateIntoFollowsTheRules) {
    th::TempDir dir;
    // The tree lies one level down because push_tree stores its members under "in". Extracting
    // therefore recreates that directory, and the comparison below is made with dir / "src".
    make_tree(dir / "src/in");
    std::vector<CreateInput> inputs;
    Progress walk;
    ASSERT_TRUE(engine::push_tree(inputs, dir / "src/in", "in", walk));
    // The sum is taken before the missing file is added, so the 7 bytes declared for that one stay
    // out of the expected total.
    std::uint64_t listed = 0;
    for (const auto& in : inputs)
        if (!in.is_dir) listed += in.size;
    inputs.push_back({dir / "gone.txt", "gone.txt", 7, false});  // cannot be opened

    // The list of inputs is captured by reference, so every archive written below includes the
    // missing source as well.
    auto write = [&](const fs::path& path, std::optional<std::string> password,
                     Progress& progress) {
        CreateOptions options;
        options.kind = CreateKind::SevenZ;
        options.password = std::move(password);
        return sevenz_fmt::create(path, inputs, options, progress);
    };
    for (const std::optional<std::string>& password :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"pw"}}) {
        SCOPED_TRACE(password ? "password '" + *password + "'" : "no password");
        // The three passes give w-none.7z, w.7z and wpw.7z, so none of them writes over another's
        // archive.
        const fs::path archive = dir / ("w" + password.value_or("-none") + ".7z");
        Progress progress;
        auto counts = write(archive, password, progress);
        ASSERT_TRUE(counts) << counts.error().fmt();
        // The five files of make_tree count, the empty one included; directories do not, and
        // neither does the source that cannot be opened. That source is noted in progress.skipped
        // and does not make the whole archive fail.
        EXPECT_EQ(counts->files, 5u);
        EXPECT_EQ(counts->bytes, listed);
        ASSERT_EQ(progress.skipped.size(), 1u);
        EXPECT_NE(progress.skipped[0].name.find("gone.txt"), std::string::npos);
        const bool secret = password && !password->empty();
        // An empty password leaves both the data and the header in the clear.
        EXPECT_EQ(engine::list_with(archive, std::nullopt).has_value(), !secret);
        // For the empty password the helper gets no password at all, which proves that the archive
        // is readable without one.
        check_roundtrip(archive, dir / "src", dir.path(), secret ? password : std::nullopt);
    }

    // A stop at the closing tick: cancelled, though the archive is complete.
    Progress stop([](const ProgressEvent& e) { return !e.name.empty(); });
    // The callback returns true for events that carry a name, so the members are written, and
    // false for the first event without one, which asks for the stop.
    auto stopped = write(dir / "stopped.7z", std::nullopt, stop);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is<Error::Cancelled>());
    EXPECT_TRUE(th::peer({"7zz", "t", (dir / "stopped.7z").string()}));
}

}  // namespace
