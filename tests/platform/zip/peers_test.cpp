// Archives made by other tools read back byte for byte.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "zip_support.hpp"

namespace {

using namespace zt;

// The files every peer archive is made of: compressible text, random data repeated at a
// distance past 32 KiB (so Deflate64 needs its larger window), an empty file, and folders.
struct Inputs {
    th::TempDir dir;
    fs::path in = dir / "in";
    Inputs() {
        fs::create_directories(in / "sub" / "dir");
        fs::create_directories(in / "sub" / "emptydir");
        write_bytes(in / "text.txt", text_bytes(300 * 1024, 1));
        Bytes block = random_bytes(40 * 1024, 2), rep;
        for (int i = 0; i < 3; i++) rep.insert(rep.end(), block.begin(), block.end());
        write_bytes(in / "random.bin", rep);
        write_bytes(in / "empty.txt", {});
        write_bytes(in / "sub" / "dir" / "nested.txt", bytes("nested file\n"));
    }
};

// Every file member equals its input; every folder member is a folder of the input.
void expect_same(zip::Archive& a, const fs::path& in, const zip::ReadOptions& o,
                 std::size_t files_expected = 4) {
    std::size_t files = 0;
    for (std::size_t i = 0; i < a.size(); i++) {
        const zip::Member& m = a.member(i);
        std::string name(m.name);
        SCOPED_TRACE(name);
        if (m.is_dir()) {
            EXPECT_TRUE(fs::is_directory(in / name));
            continue;
        }
        auto data = read_member(a, i, o);
        ASSERT_TRUE(data) << data.error().display();
        EXPECT_TRUE(*data == read_bytes(in / name)) << "contents differ";
        EXPECT_EQ(m.uncompressed_size, data->size());
        files++;
    }
    EXPECT_EQ(files, files_expected);
}

struct PeerCase {
    const char* label;
    std::vector<std::string> argv;  // "OUT" stands for the archive path
    zip::Method text_method;        // the method class of text.txt
    const char* password = nullptr;
};

const char* const PY_ZIP = R"(
import os, sys, zipfile
kinds = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED,
         'bzip2': zipfile.ZIP_BZIP2, 'lzma': zipfile.ZIP_LZMA}
with zipfile.ZipFile(sys.argv[1], 'w', kinds[sys.argv[2]]) as z:
    for root, dirs, files in os.walk('.'):
        dirs.sort()
        for n in sorted(dirs) + sorted(files):
            z.write(os.path.join(root, n)[2:])
)";

std::vector<std::string> sevenzip(std::vector<std::string> opts) {
    std::vector<std::string> a = {"7z", "a", "-tzip", "-bd", "-bso0"};
    a.insert(a.end(), opts.begin(), opts.end());
    for (const char* s : {"OUT", "text.txt", "random.bin", "empty.txt", "sub"}) a.emplace_back(s);
    return a;
}
std::vector<std::string> infozip(std::vector<std::string> opts) {
    std::vector<std::string> a = {"zip", "-q", "-r"};
    a.insert(a.end(), opts.begin(), opts.end());
    for (const char* s : {"OUT", "text.txt", "random.bin", "empty.txt", "sub"}) a.emplace_back(s);
    return a;
}
std::vector<std::string> python(const char* kind) {
    return {"python3", "-c", PY_ZIP, "OUT", kind};
}

using M = zip::Method;
const PeerCase PEER_CASES[] = {
    {"zip_deflate", infozip({}), M::Deflate},
    {"zip_store", infozip({"-0"}), M::Stored},
    {"zip_zip64", infozip({"-fz"}), M::Deflate},
    {"zip_zipcrypto", infozip({"-P", "secret"}), M::Deflate, "secret"},
    {"py_stored", python("stored"), M::Stored},
    {"py_deflate", python("deflate"), M::Deflate},
    {"py_bzip2", python("bzip2"), M::BZip2},
    {"py_lzma", python("lzma"), M::Lzma},
    {"7z_copy", sevenzip({"-mm=Copy"}), M::Stored},
    {"7z_deflate", sevenzip({"-mm=Deflate"}), M::Deflate},
    {"7z_deflate64", sevenzip({"-mm=Deflate64"}), M::Deflate64},
    {"7z_bzip2", sevenzip({"-mm=BZip2"}), M::BZip2},
    {"7z_lzma", sevenzip({"-mm=LZMA"}), M::Lzma},
    {"7z_lzma_eos", sevenzip({"-mm=LZMA:eos"}), M::Lzma},
    {"7z_ppmd", sevenzip({"-mm=PPMd"}), M::Ppmd},
    {"7z_ppmd_o2_mem1m", sevenzip({"-mm=PPMd:o=2:mem=1m"}), M::Ppmd},
    {"7z_ppmd_o16_mem64m", sevenzip({"-mm=PPMd:o=16:mem=64m"}), M::Ppmd},
    // The model outgrows 1 MiB: restarted below level 7, cut down from it on.
    {"7z_ppmd_full_restart", sevenzip({"-mx=5", "-mm=PPMd:o=16:mem=1m"}), M::Ppmd},
    {"7z_ppmd_full_cut_off", sevenzip({"-mx=9", "-mm=PPMd:o=16:mem=1m"}), M::Ppmd},
    {"7z_xz", sevenzip({"-mm=XZ"}), M::Xz},
    {"7z_aes128", sevenzip({"-mm=Deflate", "-mem=AES128", "-psecret"}), M::Aes, "secret"},
    {"7z_aes256_lzma", sevenzip({"-mm=LZMA", "-mem=AES256", "-psecret"}), M::Aes, "secret"},
    {"7z_zipcrypto", sevenzip({"-mm=BZip2", "-mem=ZipCrypto", "-psecret"}), M::BZip2, "secret"},
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.label;
}

class Peers : public testing::TestWithParam<PeerCase> {};

TEST_P(Peers, MembersReadBackByteForByte) {
    const PeerCase& c = GetParam();
    Inputs inputs;
    fs::path out = inputs.dir / "a.zip";
    auto argv = c.argv;
    for (auto& a : argv)
        if (a == "OUT") a = out.string();
    ASSERT_TRUE(th::peer(argv, inputs.in));
    auto o = open_file(out);
    ASSERT_TRUE(o.archive);
    zip::Archive& a = *o.archive;

    auto text = find(a, "text.txt");
    ASSERT_TRUE(text);
    const zip::Member& m = a.member(*text);
    EXPECT_EQ(m.method, c.text_method);
    EXPECT_EQ(m.encrypted(), c.password != nullptr);
    ASSERT_TRUE(find(a, "sub/emptydir/"));
    EXPECT_TRUE(a.member(*find(a, "sub/emptydir/")).is_dir());
    if (c.text_method == M::Aes) {
        ASSERT_TRUE(m.aes);
        EXPECT_EQ(m.aes->strength, std::string_view(c.label).starts_with("7z_aes128") ? 1 : 3);
        EXPECT_EQ(m.compression_method(), std::string_view(c.label).ends_with("lzma") ? 14 : 8);
    } else {
        EXPECT_EQ(m.crc32, codecs::crc32(read_bytes(inputs.in / "text.txt")));
    }
    if (std::string_view(c.label) == "zip_zip64") {
        EXPECT_TRUE(a.layout().zip64_end_record);
        EXPECT_TRUE(m.zip64);
    }
    zip::ReadOptions opts;
    if (c.password) opts.password = c.password;
    expect_same(a, inputs.in, opts);
}

INSTANTIATE_TEST_SUITE_P(Zip, Peers, testing::ValuesIn(PEER_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// Streaming writers put the sizes after the data: Info-ZIP reading a pipe and writing to one,
// and python writing to an unseekable stream.
TEST(Descriptors, StreamingPeersReadBack) {
    th::TempDir dir;
    Bytes plain = text_bytes(200 * 1024, 7);
    th::RunOptions ro;
    ro.input = text(plain);
    auto r = th::run({"zip", "-q", "-", "-"}, ro);
    ASSERT_EQ(r.code, 0) << "zip from a pipe failed (is zip installed?): " << r.err;
    write_bytes(dir / "pipe.zip", bytes(r.out));

    write_bytes(dir / "in.bin", plain);
    auto py = th::run(
        {"python3", "-c",
         "import sys, zipfile\n"
         "class W:\n"
         "    def __init__(s, f): s.f = f\n"
         "    def write(s, b): return s.f.write(b)\n"
         "    def flush(s): s.f.flush()\n"
         "with zipfile.ZipFile(W(open(sys.argv[1], 'wb')), 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.write(sys.argv[2], 'in.bin')\n"
         "    z.writestr('small.txt', b'x' * 10)\n",
         (dir / "py.zip").string(), (dir / "in.bin").string()});
    ASSERT_EQ(py.code, 0) << py.err;

    for (const char* name : {"pipe.zip", "py.zip"}) {
        SCOPED_TRACE(name);
        auto o = open_file(dir / name);
        ASSERT_TRUE(o.archive);
        zip::Archive& a = *o.archive;
        ASSERT_GE(a.size(), 1u);
        EXPECT_TRUE(a.member(0).has_data_descriptor());
        auto raw = a.open_raw(0);
        ASSERT_TRUE(raw) << raw.error().display();
        EXPECT_GT(raw->next_offset, raw->data_end);  // the descriptor was found and matched
        auto data = read_member(a, 0);
        ASSERT_TRUE(data) << data.error().display();
        EXPECT_TRUE(*data == plain);
    }
}

// A Zstandard member (method 93) from the zstd tool's frame, with headers written here.
TEST(Methods, ZstandardMember) {
    Bytes plain = text_bytes(500 * 1024, 9);
    th::RunOptions ro;
    ro.input = text(plain);
    auto r = th::run({"zstd", "-q", "-c", "-19"}, ro);
    ASSERT_EQ(r.code, 0) << "zstd failed (is it installed?): " << r.err;
    Entry e = Entry::coded("z.txt", bytes(r.out), 93, plain);
    MemorySource src(build({e}).bytes);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->member(0).method, M::Zstd);
    auto data = read_member(*a, 0);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_TRUE(*data == plain);
}

// Makes an archive with 7z in a fresh folder from one file; answers its path.
fs::path seven(const th::TempDir& dir, const Bytes& content, std::vector<std::string> opts) {
    write_bytes(dir / "f.bin", content);
    std::vector<std::string> argv = {"7z", "a", "-tzip", "-bd", "-bso0"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back((dir / "a.zip").string());
    argv.push_back("f.bin");
    EXPECT_TRUE(th::peer(argv, dir.path()));
    return dir / "a.zip";
}

TEST(Passwords, MissingWrongAndDamaged) {
    Bytes plain = text_bytes(100 * 1024, 3);
    for (const char* mode : {"ZipCrypto", "AES256"}) {
        SCOPED_TRACE(mode);
        th::TempDir dir;
        fs::path p = seven(dir, plain, {"-mm=Deflate", std::string("-mem=") + mode, "-psecret"});
        auto o = open_file(p);
        ASSERT_TRUE(o.archive);
        zip::Archive& a = *o.archive;

        auto none = a.open(0);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, zip::ErrorKind::UnsupportedArchive);
        EXPECT_EQ(none.error().text, zip::PASSWORD_REQUIRED);

        // A wrong password that fails the quick check is refused on opening.
        bool refused = false;
        for (int i = 0; i < 8 && !refused; i++) {
            std::string pw = "wrong" + std::to_string(i);
            auto w = a.open(0, {.password = pw});
            if (!w) {
                EXPECT_EQ(w.error().kind, zip::ErrorKind::InvalidPassword);
                refused = true;
            }
        }
        EXPECT_TRUE(refused);

        auto right = read_member(a, 0, {.password = "secret"});
        ASSERT_TRUE(right) << right.error().display();
        EXPECT_TRUE(*right == plain);
    }
}

// One wrong ZipCrypto password in 256 passes the check byte: reading must still fail.
TEST(Passwords, WrongPasswordPassingTheCheckFailsOnRead) {
    th::TempDir dir;
    Bytes plain = text_bytes(50 * 1024, 4);
    write_bytes(dir / "f.txt", plain);
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "secret", "a.zip", "f.txt"}, dir.path()));
    auto o = open_file(dir / "a.zip");
    ASSERT_TRUE(o.archive);
    int passed = 0;
    for (int i = 0; i < 5000 && passed < 3; i++) {
        std::string pw = "guess" + std::to_string(i);
        auto r = o.archive->open(0, {.password = pw});
        if (!r) {
            ASSERT_EQ(r.error().kind, zip::ErrorKind::InvalidPassword);
            continue;
        }
        passed++;
        auto data = drain(*r);
        ASSERT_FALSE(data) << "a wrong password decoded";
        EXPECT_EQ(data.error().kind, zip::ErrorKind::Io);
    }
    EXPECT_EQ(passed, 3);
}

// A flipped byte inside AES data fails the authentication code (AE-2 has no CRC).
TEST(Passwords, DamagedAesDataFailsOnRead) {
    th::TempDir dir;
    Bytes plain = random_bytes(30 * 1024, 5);
    fs::path p = seven(dir, plain, {"-mm=Copy", "-mem=AES128", "-psecret"});
    Bytes z = read_bytes(p);
    {
        auto o = open_file(p);
        ASSERT_TRUE(o.archive);
        auto raw = o.archive->open_raw(0);
        ASSERT_TRUE(raw);
        // The stored bytes are salt, verifier, data and code: the data plus 8 + 2 + 10.
        auto stored = o.archive->open_stored(0);
        ASSERT_TRUE(stored);
        auto bytes = drain(*stored);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), plain.size() + 20);
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(),
                               z.begin() + static_cast<std::ptrdiff_t>(raw->data_offset)));
        z[raw->data_offset + 1000] ^= 0x40;
    }
    MemorySource src(z);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a);
    auto r = a->open(0, {.password = "secret"});
    ASSERT_TRUE(r) << r.error().display();
    auto data = drain(*r);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().kind, zip::ErrorKind::Io);
}

// The dictionary of an LZMA member is refused before decoding, also when the member is
// encrypted; an xz member's decoder gets the limit too.
TEST(Methods, DecoderMemoryLimit) {
    // 7-Zip shrinks the dictionary to the data: the data must be larger than it.
    Bytes plain = text_bytes(5 << 20, 6);
    struct Case {
        std::vector<std::string> opts;
        const char* password;
    };
    for (const Case& c : {Case{{"-mm=LZMA:d=4m"}, nullptr},
                          Case{{"-mm=LZMA:d=4m", "-mem=AES256", "-psecret"}, "secret"},
                          Case{{"-mm=XZ:d=4m"}, nullptr}}) {
        SCOPED_TRACE(c.opts[0]);
        th::TempDir dir;
        fs::path p = seven(dir, plain, c.opts);
        auto o = open_file(p);
        ASSERT_TRUE(o.archive);
        zip::ReadOptions opts{.memory_limit = 1 << 20};
        if (c.password) opts.password = c.password;
        auto data = read_member(*o.archive, 0, opts);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().kind, zip::ErrorKind::MemoryLimit) << data.error().display();
        EXPECT_EQ(data.error().limit, 1u << 20);
        if (c.opts[0].starts_with("-mm=LZMA")) {
            EXPECT_EQ(data.error().needed, 4u << 20);
        }
        opts.memory_limit = 64 << 20;
        auto ok = read_member(*o.archive, 0, opts);
        ASSERT_TRUE(ok) << ok.error().display();
        EXPECT_TRUE(*ok == plain);
    }
}

// Names as stored: a code page 437 name without the UTF-8 flag, a UTF-8 one with it, and
// backslash names (one ending in a backslash is a folder).
TEST(Names, RawBytesAndFlags) {
    th::TempDir dir;
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import sys, zipfile\n"
                          "class Cp437(zipfile.ZipInfo):\n"
                          "    def _encodeFilenameFlags(self):\n"
                          "        return self.filename.encode('cp437'), self.flag_bits\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "    z.writestr(Cp437('caf\\u00e9-\\u00fc.txt'), b'cp437')\n"
                          "    z.writestr('\\u65e5\\u672c.txt', b'utf8')\n"
                          "    z.writestr('dir\\\\file.txt', b'back')\n"
                          "    z.writestr(zipfile.ZipInfo('folder\\\\'), b'')\n",
                          (dir / "n.zip").string()}));
    auto o = open_file(dir / "n.zip");
    ASSERT_TRUE(o.archive);
    zip::Archive& a = *o.archive;
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a.member(0).name, "caf\x82-\x81.txt");
    EXPECT_FALSE(a.member(0).utf8());
    EXPECT_EQ(a.member(1).name, "\xe6\x97\xa5\xe6\x9c\xac.txt");
    EXPECT_TRUE(a.member(1).utf8());
    EXPECT_EQ(a.member(2).name, "dir\\file.txt");
    EXPECT_FALSE(a.member(2).is_dir());
    EXPECT_TRUE(a.member(3).is_dir());
    auto data = read_member(a, 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), "cp437");
}

}  // namespace
