// ZIP archives through the engine's entry points: archives made by other tools list, test and
// extract to the bytes that went in.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"
#include "memory_limit.hpp"
#include "os/os.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/maintain.hpp"
#include "quorvel/rar_fmt.hpp"
#include "quorvel/zip_fmt.hpp"
#include "zip_bombs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

std::string random_text(std::size_t n, unsigned seed) {
    return th::text(n, seed);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    return th::noise(n, seed);
}

// A small tree of text, binary, empty and nested files.
void make_tree(const fs::path& root) {
    th::write_file(root / "readme.txt", random_text(3000, 1));
    th::write_file(root / "data.bin", random_bytes(200 * 1024, 2));
    th::write_file(root / "big.txt", random_text(700 * 1024, 3));
    th::write_file(root / "empty.txt", "");
    th::write_file(root / "docs/deep/notes.md", random_text(5000, 4));
    fs::create_directories(root / "docs/void");
}

// Lists, tests and extracts an archive, and compares the extracted tree with `expected`.
void check_roundtrip(const fs::path& archive, const fs::path& expected, const fs::path& work,
                     std::optional<std::string> password = {}) {
    auto rows = engine::list_with(archive, password);
    ASSERT_TRUE(rows) << rows.error().fmt();
    Progress progress;
    auto tested = maintain::test(archive, password, progress);
    ASSERT_TRUE(tested) << archive << ": " << tested.error().fmt();
    std::uint64_t files = 0, bytes = 0;
    for (const auto& r : *rows)
        if (!r.is_dir) files++, bytes += r.size;
    EXPECT_EQ(tested->files, files);
    EXPECT_EQ(tested->bytes, bytes);
    const fs::path dest = work / ("out-" + archive.filename().string());
    ExtractOptions options;
    options.password = password;
    Progress p2;
    auto report = engine::extract(archive, dest, options, p2);
    ASSERT_TRUE(report) << archive << ": " << report.error().fmt();
    EXPECT_EQ(report->files, files);
    EXPECT_EQ(th::compare_trees(expected, dest), "") << archive;
}

TEST(ZipRead, SevenZipMethods) {
    th::TempDir dir;
    make_tree(dir / "in");
    for (std::string method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "XZ"}) {
        const fs::path zip = dir / (method + ".zip");
        ASSERT_TRUE(
            th::peer({"7z", "a", "-tzip", "-bd", "-mm=" + method, zip.string(), "."}, dir / "in"));
        check_roundtrip(zip, dir / "in", dir.path());
        auto rows = engine::list_with(zip, {});
        ASSERT_TRUE(rows);
        const std::string expect = method == "Copy" ? "Stored" : method;
        bool seen = false;
        for (const auto& r : *rows)
            if (r.name == "big.txt") {
                seen = true;
                EXPECT_EQ(r.method, expect);
            }
        EXPECT_TRUE(seen);
    }
}

TEST(ZipRead, InfoZipAndPython) {
    th::TempDir dir;
    make_tree(dir / "in");
    ASSERT_TRUE(th::peer({"zip", "-qr", (dir / "infozip.zip").string(), "."}, dir / "in"));
    ASSERT_TRUE(th::peer({"zip", "-qr", "-fz", (dir / "zip64.zip").string(), "."}, dir / "in"));
    check_roundtrip(dir / "infozip.zip", dir / "in", dir.path());
    check_roundtrip(dir / "zip64.zip", dir / "in", dir.path());

    const std::string script = R"(
import sys, zipfile, os
src, out, method = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(out, 'w', compression=method) as z:
    for root, dirs, files in os.walk(src):
        for d in sorted(dirs):
            p = os.path.join(root, d)
            z.write(p, os.path.relpath(p, src))
        for f in sorted(files):
            p = os.path.join(root, f)
            z.write(p, os.path.relpath(p, src))
)";
    for (int method : {0, 8, 12, 14}) {
        const fs::path zip = dir / ("py" + std::to_string(method) + ".zip");
        ASSERT_TRUE(th::peer({"python3", "-c", script, (dir / "in").string(), zip.string(),
                              std::to_string(method)}));
        check_roundtrip(zip, dir / "in", dir.path());
    }
}

TEST(ZipRead, DataDescriptorsFromAPipe) {
    th::TempDir dir;
    const std::string data = random_text(300 * 1024, 9);
    th::write_file(dir / "data.txt", data);
    th::RunOptions in_dir;
    in_dir.cwd = dir.path();
    th::Output r = th::run({"bash", "-c", "zip -q - - < data.txt > piped.zip"}, in_dir);
    ASSERT_EQ(r.code, 0) << r.err;
    auto rows = engine::list_with(dir / "piped.zip", {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].name, "-");
    ExtractOptions options;
    Progress progress;
    ASSERT_TRUE(engine::extract(dir / "piped.zip", dir / "out", options, progress));
    EXPECT_EQ(th::read_file(dir / "out" / "-"), data);
}

TEST(ZipRead, EncryptedMembers) {
    th::TempDir dir;
    make_tree(dir / "in");
    ASSERT_TRUE(th::peer({"zip", "-qr", "-P", "s3cret", (dir / "zipcrypto.zip").string(), "."},
                         dir / "in"));
    for (std::string aes : {"AES128", "AES256"})
        ASSERT_TRUE(th::peer({"7z", "a", "-tzip", "-bd", "-mem=" + aes, "-ps3cret",
                              (dir / (aes + ".zip")).string(), "."},
                             dir / "in"));
    for (std::string name : {"zipcrypto.zip", "AES128.zip", "AES256.zip"}) {
        const fs::path zip = dir / name;
        check_roundtrip(zip, dir / "in", dir.path(), "s3cret");
        auto rows = engine::list_with(zip, {});
        ASSERT_TRUE(rows);
        for (const auto& r : *rows) EXPECT_TRUE(r.is_dir || r.encrypted) << name << " " << r.name;

        Progress progress;
        auto no_password = maintain::test(zip, {}, progress);
        ASSERT_FALSE(no_password);
        EXPECT_TRUE(no_password.error().is<Error::PasswordRequired>()) << no_password.error().fmt();

        auto wrong = maintain::test(zip, "wrong", progress);
        ASSERT_FALSE(wrong);
        // The quick check usually catches it; when it passes by chance the data check does.
        EXPECT_TRUE(wrong.error().is<Error::WrongPassword>() ||
                    wrong.error().fmt().find("checksum failed (wrong password or damaged file)") !=
                        std::string::npos)
            << wrong.error().fmt();

        ExtractOptions options;
        options.password = "wrong";
        auto extracted = engine::extract(zip, dir / ("wrong-" + name), options, progress);
        ASSERT_FALSE(extracted);
        EXPECT_TRUE(extracted.error().is<Error::WrongPassword>()) << extracted.error().fmt();
    }
}

TEST(ZipRead, SplitSets) {
    th::TempDir dir;
    make_tree(dir / "in");
    ASSERT_TRUE(th::peer({"7z", "a", "-tzip", "-bd", "-v100k", (dir / "v7.zip").string(), "."},
                         dir / "in"));
    ASSERT_TRUE(fs::exists(dir / "v7.zip.003"));
    check_roundtrip(dir / "v7.zip.001", dir / "in", dir.path());
    ASSERT_TRUE(th::peer({"zip", "-qr", (dir / "whole.zip").string(), "."}, dir / "in"));
    ASSERT_TRUE(th::peer({"split", "-b", "65536", "-d", "-a", "3", "--numeric-suffixes=1",
                          (dir / "whole.zip").string(), (dir / "split.zip.").string()}));
    check_roundtrip(dir / "split.zip.002", dir / "in", dir.path());
    // A missing part names itself.
    fs::remove(dir / "split.zip.002");
    auto rows = engine::list_with(dir / "split.zip.001", {});
    ASSERT_FALSE(rows);
    ASSERT_TRUE(rows.error().is<Error::MissingVolume>()) << rows.error().fmt();
    EXPECT_EQ(rows.error().get<Error::MissingVolume>()->path.filename(), "split.zip.002");
}

TEST(ZipRead, NamesAndTimes) {
    th::TempDir dir;
    // Raw names written by python: UTF-8, a cp437 name (flag clear), backslashes, a folder.
    const std::string script = R"(
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    def add(raw, data, date=(1980, 1, 1, 0, 0, 0)):
        i = zipfile.ZipInfo('x', date)
        i.filename = raw
        z.writestr(i, data)
    add('ünï/çode.txt', b'utf8')
    add('dir\\file.txt', b'backslash', (2024, 2, 29, 23, 59, 58))
    add('folder\\', b'')
    add('plain/', b'')
    z.fp.flush()
# Rewrite one name as raw cp437 bytes (0x81 0x82 is "üé" there) with the UTF-8 flag clear.
data = bytearray(open(sys.argv[1], 'rb').read())
old = 'ünï/çode.txt'.encode('utf-8')
new = b'\x81\x82' + b'x' * (len(old) - 2)
assert data.count(old) == 2
data = data.replace(old, new)
i = 0
while True:
    i = data.find(b'PK', i)
    if i < 0: break
    sig = data[i:i+4]
    if sig == b'PK\x03\x04': data[i+7] &= ~0x08
    if sig == b'PK\x01\x02': data[i+9] &= ~0x08
    i += 4
open(sys.argv[1], 'wb').write(data)
)";
    ASSERT_TRUE(th::peer({"python3", "-c", script, (dir / "names.zip").string()}));
    auto rows = engine::list_with(dir / "names.zip", {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].name, "üé" + std::string(std::string("ünï/çode.txt").size() - 2, 'x'));
    EXPECT_EQ((*rows)[1].name, "dir/file.txt");
    EXPECT_EQ((*rows)[1].modified, 1709251198);
    EXPECT_FALSE((*rows)[1].modified_is_local);
    EXPECT_EQ((*rows)[0].modified, 315532800);
    EXPECT_EQ((*rows)[2].name, "folder/");
    EXPECT_TRUE((*rows)[2].is_dir);
    EXPECT_TRUE((*rows)[3].is_dir);
    EXPECT_EQ((*rows)[0].crc32.has_value(), true);

    // Counting: files only.
    Progress progress;
    auto tested = maintain::test(dir / "names.zip", {}, progress);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(tested->files, 2u);
    EXPECT_EQ(tested->bytes, 4u + 9u);
    ExtractOptions options;
    ASSERT_TRUE(engine::extract(dir / "names.zip", dir / "out", options, progress));
    EXPECT_EQ(th::read_file(dir / "out/dir/file.txt"), "backslash");
    EXPECT_TRUE(fs::is_directory(dir / "out/folder"));
}

TEST(ZipRead, DosTimeConversion) {
    EXPECT_EQ(zip_fmt::dos_time_utc(33, 0), 315532800);
    // 2024-02-29 23:59:58
    const std::uint16_t date = ((2024 - 1980) << 9) | (2 << 5) | 29;
    const std::uint16_t time = (23 << 11) | (59 << 5) | 29;
    EXPECT_EQ(zip_fmt::dos_time_utc(date, time), 1709251198);
}

TEST(ZipRead, ZstandardMember) {
    th::TempDir dir;
    const std::string data = random_text(400 * 1024, 5);
    th::write_file(dir / "plain.txt", data);
    ASSERT_TRUE(th::peer(
        {"zstd", "-q", "-19", (dir / "plain.txt").string(), "-o", (dir / "plain.zst").string()}));
    // Wrap the tool's frame as method 93 in a one-member archive.
    const std::string script = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read(); comp = open(sys.argv[2], 'rb').read()
name = b'plain.txt'; crc = zlib.crc32(data)
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, 93, 0, 33, crc, len(comp), len(data), len(name), 0) + name
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, 0, 93, 0, 33, crc, len(comp), len(data), len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local) + len(comp), 0)
open(sys.argv[3], 'wb').write(local + comp + central + end)
)";
    ASSERT_TRUE(th::peer({"python3", "-c", script, (dir / "plain.txt").string(),
                          (dir / "plain.zst").string(), (dir / "zstd.zip").string()}));
    auto rows = engine::list_with(dir / "zstd.zip", {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    EXPECT_EQ((*rows)[0].method, "Zstd");
    ExtractOptions options;
    Progress progress;
    auto report = engine::extract(dir / "zstd.zip", dir / "out", options, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(th::read_file(dir / "out/plain.txt"), data);
}

TEST(ZipRead, DamageIsReportedByTest) {
    th::TempDir dir;
    th::write_file(dir / "in/a.txt", random_text(50000, 7));
    ASSERT_TRUE(th::peer({"zip", "-q", "-0", (dir / "a.zip").string(), "a.txt"}, dir / "in"));
    std::string bytes = th::read_file(dir / "a.zip");
    bytes[100] ^= 0x20;  // inside the stored data
    th::write_file(dir / "bad.zip", bytes);
    Progress progress;
    auto tested = maintain::test(dir / "bad.zip", {}, progress);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().fmt().rfind("a.txt: data is damaged (File error: ", 0), 0u)
        << tested.error().fmt();
    // Extraction leaves no partial file behind.
    ExtractOptions options;
    auto extracted = engine::extract(dir / "bad.zip", dir / "out", options, progress);
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(extracted.error().is<Error::Io>()) << extracted.error().fmt();
    EXPECT_FALSE(fs::exists(dir / "out/a.txt"));
}

TEST(ZipRead, LzmaDictionaryAboveTheLimitIsRefused) {
    th::TempDir dir;
    th::write_file(dir / "in/a.txt", random_text(100000, 8));
    // python's zipfile writes LZMA members with an 8 MiB dictionary.
    ASSERT_TRUE(th::peer(
        {"python3", "-c",
         "import zipfile,sys; zipfile.ZipFile(sys.argv[1],'w',14).write(sys.argv[2],'a.txt')",
         (dir / "l.zip").string(), (dir / "in/a.txt").string()}));
    setenv("QUORVEL_DECODER_MEMORY_LIMIT", "4194304", 1);
    Progress progress;
    auto tested = maintain::test(dir / "l.zip", {}, progress);
    ExtractOptions options;
    auto extracted = engine::extract(dir / "l.zip", dir / "out", options, progress);
    unsetenv("QUORVEL_DECODER_MEMORY_LIMIT");
    ASSERT_FALSE(tested);
    ASSERT_TRUE(tested.error().is<Error::DecoderMemory>()) << tested.error().fmt();
    EXPECT_EQ(tested.error().get<Error::DecoderMemory>()->needed, 8u << 20);
    EXPECT_EQ(tested.error().get<Error::DecoderMemory>()->allowed, 4u << 20);
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(extracted.error().is<Error::DecoderMemory>());
    EXPECT_FALSE(fs::exists(dir / "out/a.txt"));
    EXPECT_TRUE(maintain::test(dir / "l.zip", {}, progress));
}

TEST(EngineDispatch, BlankAndUnrecognised) {
    th::TempDir dir;
    th::write_file(dir / "blank.zip", "");
    th::write_file(dir / "x.bin", "");
    th::write_file(dir / "notes.txt", "just some text, no archive");
    int ticks = 0;
    Progress progress([&](const ProgressEvent&) { return ++ticks, true; });
    auto blank = maintain::test(dir / "blank.zip", {}, progress);
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, (Counts{0, 0}));
    EXPECT_EQ(ticks, 0);
    auto rows = engine::list_with(dir / "blank.zip", {});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    ExtractOptions options;
    auto report = engine::extract(dir / "blank.zip", dir / "out1", options, progress);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->files, 0u);
    EXPECT_TRUE(fs::is_directory(dir / "out1"));

    for (const char* name : {"x.bin", "notes.txt"}) {
        auto t = maintain::test(dir / name, {}, progress);
        ASSERT_FALSE(t);
        EXPECT_TRUE(t.error().is<Error::Unrecognised>());
        auto e = engine::extract(dir / name, dir / "out2", options, progress);
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().is<Error::Unrecognised>());
        EXPECT_TRUE(fs::is_directory(dir / "out2"));
    }
}

TEST(EngineDispatch, QuarantineComesFromTheArchiveOrItsFirstVolume) {
    th::TempDir dir;
    th::write_file(dir / "in/a.txt", random_text(200000, 3));
    th::write_file(dir / "in/b.txt", random_text(1000, 4));
    ASSERT_TRUE(
        th::peer({"7z", "a", "-tzip", "-bd", "-mm=Copy", "-v70k", (dir / "v.zip").string(), "."},
                 dir / "in"));
    const std::string value = "0083;65f1a2b3;Browser;";
    ASSERT_TRUE(
        os::xattr_set(dir / "v.zip.001", os::QUARANTINE,
                      std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
    ExtractOptions options;
    Progress progress;
    ASSERT_TRUE(engine::extract(dir / "v.zip.002", dir / "out", options, progress));
    for (const char* f : {"a.txt", "b.txt"}) {
        std::vector<std::uint8_t> buf(256);
        auto got = os::xattr_get(dir / "out" / f, os::QUARANTINE, buf);
        ASSERT_TRUE(got) << f;
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)), value);
    }
}

TEST(RarNaming, NextVolume) {
    const std::pair<const char*, const char*> cases[] = {
        {"x.part01.rar", "x.part02.rar"},
        {"x.part9.rar", "x.part10.rar"},
        {"X.Part1.RAR", "X.Part2.RAR"},
        {"x.rar", "x.r00"},
        {"x.part.rar", "x.part.r00"},
        {"x.r00", "x.r01"},
        {"x.r99", "x.s00"},
        {"x.S41", "x.S42"},
        {"d/a.part2.rar", "d/a.part3.rar"},
    };
    for (const auto& [from, to] : cases) {
        auto next = rar_fmt::next_volume(from);
        ASSERT_TRUE(next) << from;
        EXPECT_EQ(next->string(), to);
    }
    for (const char* none : {"x.zip", "x.q00", "x.r0", "x.r0a", "x"})
        EXPECT_FALSE(rar_fmt::next_volume(none)) << none;
}

}  // namespace

namespace {

TEST(ZipRead, EncryptedLzmaDictionaryIsCheckedToo) {
    th::TempDir dir;
    th::write_file(dir / "in/a.txt", random_text(600 * 1024, 11));
    ASSERT_TRUE(th::peer({"7z", "a", "-tzip", "-bd", "-mm=LZMA", "-mem=AES256", "-ps3cret",
                          (dir / "l.zip").string(), "a.txt"},
                         dir / "in"));
    setenv("QUORVEL_DECODER_MEMORY_LIMIT", "65536", 1);
    Progress progress;
    auto tested = maintain::test(dir / "l.zip", "s3cret", progress);
    unsetenv("QUORVEL_DECODER_MEMORY_LIMIT");
    ASSERT_FALSE(tested);
    ASSERT_TRUE(tested.error().is<Error::DecoderMemory>()) << tested.error().fmt();
    EXPECT_EQ(tested.error().get<Error::DecoderMemory>()->allowed, 65536u);
    EXPECT_TRUE(maintain::test(dir / "l.zip", "s3cret", progress));
}

TEST(ZipRead, ABombIsRefusedBeforeAnythingIsWritten) {
    th::TempDir dir;
    // One tiny member whose central directory claims 2 GiB.
    const std::string script = R"(
import struct, sys, zlib
data = b'tiny'; name = b'a.txt'; crc = zlib.crc32(data)
claim = 2 * 1024 ** 3
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 33, crc, len(data), len(data), len(name), 0) + name + data
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 33, crc, len(data), claim, len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)
open(sys.argv[1], 'wb').write(local + central + end)
)";
    ASSERT_TRUE(th::peer({"python3", "-c", script, (dir / "bomb.zip").string()}));
    ExtractOptions options;
    Progress progress;
    auto report = engine::extract(dir / "bomb.zip", dir / "out", options, progress);
    ASSERT_FALSE(report);
    ASSERT_TRUE(report.error().is<Error::Bomb>()) << report.error().fmt();
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Central-directory entries over one piece of data (the overlapping-member bomb): each one
// alone passes the ratio check, so the overlap itself is refused, by test and by extract, before
// anything is decoded or written.
TEST(ZipRead, OverlappingMembersAreRefusedAsABomb) {
    th::TempDir dir;
    for (const char* kind : {"stored", "deflated", "nested"}) {
        SCOPED_TRACE(kind);
        const fs::path zip = dir / (std::string(kind) + ".zip");
        ASSERT_TRUE(th::peer(
            {"python3", "-c", std::string(th::OVERLAP_SCRIPT), kind, "200", zip.string()}));
        auto rows = engine::list_with(zip, {});  // listing is not refused
        ASSERT_TRUE(rows) << rows.error().fmt();
        const fs::path dest = dir / (std::string(kind) + "-out");
        const int code = th::under_memory_limit(256u << 20, [&] {
            const auto is_bomb = [](const Error& e) {
                const auto* b = e.get<Error::Bomb>();
                return b && b->first == "m0000" && b->second.starts_with("m000") &&
                       e.fmt().find("overlapping members") != std::string::npos;
            };
            Progress progress;
            auto tested = maintain::test(zip, {}, progress);
            if (tested || !is_bomb(tested.error())) return 1;
            auto report = engine::extract(zip, dest, ExtractOptions{}, progress);
            if (report || !is_bomb(report.error())) return 2;
            return progress.last_name.empty() && fs::is_empty(dest) ? 0 : 3;
        });
        EXPECT_EQ(code, 0);
    }
}

// The overlap check judges the data by where it lies, whatever order the central directory lists
// the members in: members listed backwards are fine, and data that holds another member is
// refused, listed either way.
TEST(ZipRead, OverlapsAreJudgedInAnyDirectoryOrder) {
    th::TempDir dir;
    const std::string script = R"(
import struct, sys, zlib
kind, out = sys.argv[1], sys.argv[2]
def local(name, data):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 33, zlib.crc32(data), len(data),
                       len(data), len(name), 0) + name + data
def central(name, size, crc, at):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 33, crc, size, size,
                       len(name), 0, 0, 0, 0, 0, at) + name
parts = [(b'm%04d' % i, bytes([65 + i]) * 100) for i in range(3)]
body, cd = b'', []
for name, data in parts:
    cd.append(central(name, len(data), zlib.crc32(data), len(body)))
    body += local(name, data)
if kind == 'nested':  # the first member's data reach over the second member
    name, data = parts[0]
    cd[0] = central(name, len(body) - 35, zlib.crc32(body[35:]), 0)
cd = b''.join(reversed(cd))
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 3, 3, len(cd), len(body), 0)
open(out, 'wb').write(body + cd + end)
)";
    const fs::path backwards = dir / "backwards.zip";
    const fs::path nested = dir / "nested.zip";
    ASSERT_TRUE(th::peer({"python3", "-c", script, "plain", backwards.string()}));
    ASSERT_TRUE(th::peer({"python3", "-c", script, "nested", nested.string()}));

    Progress progress;
    auto tested = maintain::test(backwards, {}, progress);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(tested->files, 3u);
    ASSERT_TRUE(engine::extract(backwards, dir / "out", ExtractOptions{}, progress));
    EXPECT_EQ(th::read_file(dir / "out/m0000"), std::string(100, 'A'));
    EXPECT_EQ(th::read_file(dir / "out/m0002"), std::string(100, 'C'));

    auto refused = maintain::test(nested, {}, progress);
    ASSERT_FALSE(refused);
    const auto* bomb = refused.error().get<Error::Bomb>();
    ASSERT_TRUE(bomb) << refused.error().fmt();
    EXPECT_EQ(bomb->first, "m0001");
    EXPECT_EQ(bomb->second, "m0000");
}

// Members handed by their positions in the listing: only those are written and claimed, and a
// name selection given too must take them as well.
TEST(ZipRead, PositionsChooseTheMembers) {
    th::TempDir dir;
    const std::string script = R"(
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name in ('a.txt', 'same.txt', 'd/', 'd/b.txt', 'same.txt'):
        z.writestr(name, b'' if name.endswith('/') else name.encode() * 3)
)";
    const fs::path zip = dir / "five.zip";
    ASSERT_TRUE(th::peer({"python3", "-c", script, zip.string()}));
    auto rows = engine::list_with(zip, {});
    ASSERT_TRUE(rows) << rows.error().fmt();
    ASSERT_EQ(rows->size(), 5u);

    ExtractOptions options;
    options.positions = std::vector<bool>{false, true, false, true};  // none past the end
    std::uint64_t total = 0;  // what the budget claimed, as the progress total
    Progress progress([&](const ProgressEvent& e) {
        total = e.total;
        return true;
    });
    auto report = engine::extract(zip, dir / "out", options, progress);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 2u);
    EXPECT_EQ(total, 8u * 3 + 7u * 3);
    EXPECT_EQ(th::read_file(dir / "out/same.txt"), "same.txtsame.txtsame.txt");
    EXPECT_EQ(th::read_file(dir / "out/d/b.txt"), "d/b.txtd/b.txtd/b.txt");
    EXPECT_FALSE(fs::exists(dir / "out/a.txt"));

    options.selection = std::vector<std::string>{"a.txt", "d/"};
    Progress both;
    report = engine::extract(zip, dir / "both", options, both);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->files, 1u);
    EXPECT_TRUE(fs::exists(dir / "both/d/b.txt"));
    EXPECT_FALSE(fs::exists(dir / "both/a.txt"));
    EXPECT_FALSE(fs::exists(dir / "both/same.txt"));
}

TEST(ZipRead, UnsafeNamesAreRefusedWithoutWritingOutside) {
    th::TempDir dir;
    for (const char* name : {"../evil.txt", "/abs/evil.txt", "a/../../evil.txt"}) {
        const std::string script =
            "import zipfile,sys\n"
            "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
            "    z.writestr('ok.txt', b'fine')\n"
            "    i = zipfile.ZipInfo('x'); i.filename = sys.argv[2]; z.writestr(i, b'evil')\n";
        const fs::path zip = dir / "unsafe.zip";
        ASSERT_TRUE(th::peer({"python3", "-c", script, zip.string(), name}));
        ExtractOptions options;
        Progress progress;
        const fs::path dest = dir / "deep/out";
        auto report = engine::extract(zip, dest, options, progress);
        ASSERT_FALSE(report) << name;
        EXPECT_TRUE(report.error().is<Error::UnsafePath>()) << report.error().fmt();
        EXPECT_FALSE(fs::exists(dir / "deep/evil.txt"));
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists("/abs/evil.txt"));
        fs::remove_all(dir / "deep");
    }
}

}  // namespace

namespace {

// The bomb check weighs the claim against every volume of a set, not the one part named.
TEST(EngineDispatch, PackedSizeCountsEveryVolume) {
    th::TempDir dir;
    // One stored member of 400 bytes whose headers claim 2 GiB: against the whole set (about
    // 500 bytes) the ratio stays under the limit, against its first part of 200 bytes it would not.
    const std::string script = R"(
import struct, sys
data = bytes(range(256)) + bytes(144); name = b'a.bin'; claim = 2 * 1024 ** 3
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 33, 0, len(data), claim, len(name), 0) + name + data
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 33, 0, len(data), claim, len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local), 0)
open(sys.argv[1], "wb").write(local + central + end)
)";
    ASSERT_TRUE(th::peer({"python3", "-c", script, (dir / "whole.zip").string()}));
    const std::string bytes = th::read_file(dir / "whole.zip");
    ASSERT_GT(bytes.size(), 430u);
    ASSERT_LT(bytes.size(), 600u);
    th::write_file(dir / "set.zip.001", bytes.substr(0, 200));
    th::write_file(dir / "set.zip.002", bytes.substr(200));

    ExtractOptions options;
    Progress progress;
    for (const char* part : {"set.zip.001", "set.zip.002"}) {
        SCOPED_TRACE(part);
        auto report = engine::extract(dir / part, dir / "out", options, progress);
        // Admitted, then found short of its claim while it is read.
        ASSERT_FALSE(report);
        EXPECT_FALSE(report.error().is<Error::Bomb>()) << report.error().fmt();
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
    // The control: the same claim over the first part alone is a bomb.
    Budget alone = Budget::for_extraction(dir / "out", 200);
    EXPECT_TRUE(alone.admit(2ull << 30, 0).error().is<Error::Bomb>());
}

// An xz member's decoder is allowed the limit plus 1 MiB (the stream's own buffers); an LZMA
// member's dictionary alone is held against the limit.
TEST(ZipRead, XzMembersGetTheLimitAndOneMebibyte) {
    th::TempDir dir;
    th::write_file(dir / "in/a.txt", random_text(5 << 20, 12));
    ASSERT_TRUE(th::peer(
        {"7z", "a", "-tzip", "-bd", "-bso0", "-mm=XZ:d=4m", (dir / "xz.zip").string(), "a.txt"},
        dir / "in"));
    struct Case {
        std::uint64_t limit;
        bool ok;
    } cases[] = {{4 << 20, true}, {3 << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        setenv("QUORVEL_DECODER_MEMORY_LIMIT", std::to_string(c.limit).c_str(), 1);
        Progress progress;
        auto tested = maintain::test(dir / "xz.zip", {}, progress);
        unsetenv("QUORVEL_DECODER_MEMORY_LIMIT");
        if (c.ok) {
            EXPECT_TRUE(tested) << tested.error().fmt();
            continue;
        }
        ASSERT_FALSE(tested);
        const auto* memory = tested.error().get<Error::DecoderMemory>();
        ASSERT_NE(memory, nullptr) << tested.error().fmt();
        EXPECT_EQ(memory->allowed, c.limit + (1 << 20));
        EXPECT_GT(memory->needed, 4u << 20);
    }
}

}  // namespace
