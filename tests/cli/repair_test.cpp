// The r command end to end: damaged archives made at test time by the peers (and the damaged
// fixtures), repaired by tolmo, and the rebuilt archives checked by 7-Zip, unzip and python.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "harness.hpp"
#include "json_check.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;

// What the damaging scripts share: the local records of an archive (each local header with
// everything up to the next one, or the central directory), in archive order.
constexpr std::string_view PRELUDE = R"(
import sys, zipfile, os
def records(path):
    z = zipfile.ZipFile(path)
    data = open(path, 'rb').read()
    offs = sorted(i.header_offset for i in z.infolist()) + [z.start_dir]
    return [data[a:b] for a, b in zip(offs, offs[1:])]
def write(path, parts):
    open(path, 'wb').write(b''.join(parts))
)";

th::RunOptions in(const Sandbox& sb) {
    th::RunOptions o;
    o.cwd = sb.root();
    return o;
}

void python(const Sandbox& sb, const std::string& script) {
    Output r = th::run({"python3", "-c", std::string(PRELUDE) + script}, in(sb));
    ASSERT_EQ(r.code, 0) << r.err;
}

// The rebuilt archive reads cleanly in 7-Zip, unzip and python's zipfile, and holds exactly the
// members `names`, in this order, each with the content it has in the first of the intact copies
// `originals` (names separated by ',') that holds it.
// unzip has no LZMA and python no AES: `peers` leaves them out.
enum class Peers { All, NoUnzip, SevenZipOnly };
void check_rebuilt(const Sandbox& sb, const std::string& rebuilt, const std::string& originals,
                   const std::vector<std::string>& names, const std::string& pw = {},
                   Peers peers = Peers::All) {
    const bool aes = peers == Peers::SevenZipOnly;
    std::vector<std::string> seven{"7zz", "t", "-bd", "-p" + pw, rebuilt};
    EXPECT_TRUE(th::peer(seven, sb.root())) << rebuilt;
    std::vector<std::string> unzip{"unzip", "-tqq", "-P", pw, rebuilt};
    if (peers == Peers::All) {
        EXPECT_TRUE(th::peer(unzip, sb.root())) << rebuilt;
    }
    std::string list;
    for (const auto& n : names) list += n + "\n";
    const std::string script = R"(
import zipfile, sys
new = zipfile.ZipFile(sys.argv[1])
olds = [zipfile.ZipFile(o) for o in sys.argv[2].split(',')]
names, pw, aes = sys.argv[3].split('\n')[:-1], sys.argv[4].encode() or None, sys.argv[5] == '1'
got = [i.filename for i in new.infolist()]
if got != names: sys.exit('members %r' % got)
for n in names:
    old = [o for o in olds if n in o.namelist()][0]
    if not aes and new.read(n, pwd=pw) != old.read(n, pwd=pw): sys.exit('content of ' + n)
)";
    Output r =
        th::run({"python3", "-c", script, rebuilt, originals, list, pw, aes ? "1" : "0"}, in(sb));
    EXPECT_EQ(r.code, 0) << r.err;
}

std::string json_of(const Output& r, const std::string& expr) {
    return th::py_json(r.out, "D = json.loads(lines[0])\nprint(" + expr + ")");
}

// Members of every kind a writer lays out one after another: a stored member holding the bytes
// of a local header signature, a deflated one, a folder and a nested stored ZIP whose own
// headers must not become members. The copy is preceded by a self-extractor-like stub, has
// garbage between its members, and its central directory is cut off.
TEST(Repair, CutDirectoryGarbageAndPrefix) {
    Sandbox sb;
    python(sb, R"(
inner = zipfile.ZipFile('inner.zip', 'w')
inner.writestr('inner-a.txt', 'inside the inner archive')
inner.writestr('inner-b.txt', 'also inside')
inner.close()
z = zipfile.ZipFile('a.zip', 'w')
z.writestr('sig.bin', b'before PK\x03\x04 after')
z.writestr(zipfile.ZipInfo('docs/'), '')
z.writestr('docs/text.txt', 'amber birch cedar ' * 500, zipfile.ZIP_DEFLATED)
z.write('inner.zip', 'inner.zip')
z.close()
r = records('a.zip')
write('damaged.zip', [b'MZ stub of a self-extractor ' * 40] + [x + b'garbage PK\x01\x02 junk' for x in r])
)");
    Output r = sb.tolmo({"r", "damaged.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n\nRepairing damaged.zip\n\nRecovered 4 members into "
                         "rebuilt.damaged.zip\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    check_rebuilt(sb, "rebuilt.damaged.zip", "a.zip",
                  {"sig.bin", "docs/", "docs/text.txt", "inner.zip"});
}

// Members damaged in the middle are lost with the reader's reason, signatures inside them are
// still looked at, and a later intact copy of the same name (an archive appended to) is
// recovered.
TEST(Repair, DamagedMemberAndLaterCopy) {
    Sandbox sb;
    python(sb, R"(
z = zipfile.ZipFile('orig.zip', 'w')
z.writestr('a.txt', ''.join('line %d of the first member\n' % i for i in range(3000)), zipfile.ZIP_DEFLATED)
z.writestr('b.txt', 'stored and intact')
z.writestr('c.txt', 'stored, and damaged in the copy ' * 100)
z.close()
a, b, c = records('orig.zip')
bad = bytearray(a)
bad[len(bad) // 2] ^= 0x55
worse = bytearray(c)
worse[-10] ^= 0x01
write('damaged.zip', [bytes(bad), bytes(worse), b, a])
)");
    Output r = sb.tolmo({"r", "damaged.zip", "-json"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(json_of(r, "D['archives'][0]['recovered'], D['archives'][0]['output']"),
              "['b.txt', 'a.txt'] rebuilt.damaged.zip\n");
    EXPECT_EQ(json_of(r,
                      "[(l['name'], l['reason'].startswith('damaged: ')) for l in "
                      "D['archives'][0]['lost']], len(D['warnings'])"),
              "[('a.txt', True), ('c.txt', True)] 2\n");
    // A stored member is checked as it is copied, and dropped from the copy when it fails.
    EXPECT_EQ(json_of(r, "D['archives'][0]['lost'][1]['reason']"), "damaged: Invalid checksum\n");
    check_rebuilt(sb, "rebuilt.damaged.zip", "orig.zip", {"b.txt", "a.txt"});
    // Without -json the reason is a warning line, and the exit code says so.
    r = sb.tolmo({"r", "-y", "damaged.zip"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("WARNING: a.txt: damaged: ", 0), 0u) << r.err;
}

// Members whose sizes follow their data: python's zipfile writing to a pipe (stored, Deflate,
// BZip2, LZMA with its end marker, each with a signed descriptor) and Info-ZIP from a pipe.
TEST(Repair, DataDescriptorMembers) {
    Sandbox sb;
    python(sb, R"(
import io
class Pipe(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
text = ''.join('row %d amber birch\n' % i for i in range(4000))
with open('streamed.zip', 'wb') as f:
    z = zipfile.ZipFile(Pipe(f), 'w')
    z.writestr('s.txt', 'stored PK\x07\x08 with a descriptor signature inside')
    for name, method in [('d.txt', zipfile.ZIP_DEFLATED), ('b.txt', zipfile.ZIP_BZIP2), ('l.txt', zipfile.ZIP_LZMA)]:
        z.writestr(name, text + name, method)
    z.close()
if not all(i.flag_bits & 8 for i in zipfile.ZipFile('streamed.zip').infolist()): sys.exit('no descriptors')
)");
    Output pipe = th::run({"sh", "-c", "seq 1 30000 | zip -q - - > pipe.zip"}, in(sb));
    ASSERT_EQ(pipe.code, 0) << pipe.err;
    python(sb, "write('damaged.zip', records('streamed.zip') + records('pipe.zip'))");
    Output r = sb.tolmo({"r", "damaged.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Recovered 5 members into rebuilt.damaged.zip\n"), std::string::npos)
        << r.out;
    check_rebuilt(sb, "rebuilt.damaged.zip", "streamed.zip,pipe.zip",
                  {"s.txt", "d.txt", "b.txt", "l.txt", "-"}, "", Peers::NoUnzip);
}

// Encrypted members (ZipCrypto by Info-ZIP, AES-256 by 7-Zip) next to a plain one: without a
// password and with a wrong one they are lost with that reason; with the right one they are
// recovered and stay encrypted, copied as they were stored.
TEST(Repair, EncryptedMembers) {
    struct Case {
        const char* kind;
        std::vector<std::string> make;
        bool aes;
    };
    const Case cases[] = {
        {"ZipCrypto", {"zip", "-q", "-P", "right", "enc.zip", "notes.txt", "secret.txt"}, false},
        {"AES",
         {"7zz", "a", "-bd", "-tzip", "-pright", "-mem=AES256", "enc.zip", "secret.txt",
          "notes.txt"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Sandbox sb;
        th::write_file(sb / "secret.txt", "top secret\n");
        std::string notes;
        for (int i = 0; i < 2000; ++i) notes += "note " + std::to_string(i) + "\n";
        th::write_file(sb / "notes.txt", notes);
        ASSERT_TRUE(th::peer(c.make, sb.root()));
        python(sb, R"(
z = zipfile.ZipFile('plain.zip', 'w')
z.writestr('plain.txt', 'not encrypted')
z.close()
write('damaged.zip', records('enc.zip') + records('plain.zip'))
)");
        Output r = sb.tolmo({"r", "damaged.zip"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err,
                  "WARNING: notes.txt: encrypted, needs a password\n"
                  "WARNING: secret.txt: encrypted, needs a password\n");
        check_rebuilt(sb, "rebuilt.damaged.zip", "plain.zip", {"plain.txt"});

        r = sb.tolmo({"r", "-y", "-pwrong", "damaged.zip", "-json"});
        EXPECT_EQ(r.code, 1);
        // ZipCrypto's check byte lets one wrong password in 256 through, to fail its CRC.
        EXPECT_EQ(json_of(r,
                          "[(l['name'], l['reason'] == 'wrong password' or "
                          "l['reason'].startswith('damaged: ')) for l in "
                          "D['archives'][0]['lost']]"),
                  "[('notes.txt', True), ('secret.txt', True)]\n");

        r = sb.tolmo({"r", "-y", "-pright", "damaged.zip"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("Recovered 3 members into rebuilt.damaged.zip\n"
                             "notes.txt: kept encrypted, copied as stored\n"
                             "secret.txt: kept encrypted, copied as stored\n"),
                  std::string::npos)
            << r.out;
        check_rebuilt(sb, "rebuilt.damaged.zip", "enc.zip,plain.zip",
                      {"notes.txt", "secret.txt", "plain.txt"}, "right",
                      c.aes ? Peers::SevenZipOnly : Peers::All);
        // Nothing was written in clear: the members are still encrypted, and the bytes of the
        // secret appear nowhere in the rebuilt archive.
        python(sb, R"(
z = zipfile.ZipFile('rebuilt.damaged.zip')
if [i.flag_bits & 1 for i in z.infolist()] != [1, 1, 0]: sys.exit('flags')
if b'top secret' in open('rebuilt.damaged.zip', 'rb').read(): sys.exit('in clear')
)");
    }
}

// A ZIP64 member (Info-ZIP's -fz): its local ZIP64 field is read and the rebuilt archive stays
// readable; the ZIP64 fixture with a descriptor too.
TEST(Repair, Zip64Members) {
    Sandbox sb;
    std::string data;
    for (int i = 0; i < 5000; ++i) data += "zip64 row " + std::to_string(i) + "\n";
    th::write_file(sb / "big.txt", data);
    th::write_file(sb / "small.txt", "small");
    ASSERT_TRUE(th::peer({"zip", "-q", "-fz", "z.zip", "big.txt", "small.txt"}, sb.root()));
    python(sb, R"(
for r in records('z.zip'):
    n, x = int.from_bytes(r[26:28], 'little'), int.from_bytes(r[28:30], 'little')
    if b'\x01\x00\x10\x00' not in r[30 + n:30 + n + x]: sys.exit('no ZIP64 field in a local header')
write('damaged.zip', records('z.zip'))
)");
    Output r = sb.tolmo({"r", "damaged.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    check_rebuilt(sb, "rebuilt.damaged.zip", "z.zip", {"big.txt", "small.txt"});
}

// The first part x.zip.001 of a set is repaired into rebuilt.x.zip, the name of the joined set:
// rebuilt.x.zip.001 would be taken for part one of a set and joined with a stale .002.
TEST(Repair, NumberedVolumesGiveTheSetsName) {
    Sandbox sb;
    python(sb, R"(
z = zipfile.ZipFile('x.zip', 'w')
z.writestr('one.txt', 'first member ' * 100)
z.writestr('two.txt', 'second member ' * 100)
z.close()
data = b''.join(records('x.zip'))
open('x.zip.001', 'wb').write(data[:700])
open('x.zip.002', 'wb').write(data[700:])
open('rebuilt.x.zip.002', 'wb').write(b'stale part of an older set')
)");
    Output r = sb.tolmo({"r", "x.zip.001"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Recovered 2 members into rebuilt.x.zip\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(sb / "rebuilt.x.zip.001"));
    EXPECT_EQ(th::read_file(sb / "rebuilt.x.zip.002"), "stale part of an older set");
    check_rebuilt(sb, "rebuilt.x.zip", "x.zip", {"one.txt", "two.txt"});
}

// An existing output is replaced only with -y or -o+; otherwise the archive is passed over with
// the "already exists" warning and its exit code.
TEST(Repair, ExistingOutputFollowsTheOverwriteMode) {
    Sandbox sb;
    python(sb, R"(
z = zipfile.ZipFile('a.zip', 'w')
z.writestr('a.txt', 'member')
z.close()
write('b.zip', records('a.zip'))
)");
    th::write_file(sb / "rebuilt.b.zip", "an earlier output");
    for (const char* mode : {"", "-o-", "-or"}) {
        std::vector<std::string> args{"r", "b.zip"};
        if (*mode) args.push_back(mode);
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, 1) << mode;
        EXPECT_EQ(r.err,
                  "WARNING: rebuilt.b.zip already exists; skipped (use -o+ or -y to overwrite)\n");
        EXPECT_EQ(th::read_file(sb / "rebuilt.b.zip"), "an earlier output");
    }
    Output r = sb.tolmo({"r", "b.zip", "-json"});
    EXPECT_EQ(json_of(r, "D['archives'][0]['skipped'], D['exit_code']"), "True 1\n");
    for (const char* mode : {"-y", "-o+"}) {
        th::write_file(sb / "rebuilt.b.zip", "an earlier output");
        r = sb.tolmo({"r", mode, "b.zip"});
        EXPECT_EQ(r.code, 0) << mode << r.err;
        check_rebuilt(sb, "rebuilt.b.zip", "a.zip", {"a.txt"});
    }
}

// What cannot be repaired fails cleanly, leaving no output and no temporary file behind.
TEST(Repair, FailuresLeaveNothingBehind) {
    Sandbox sb;
    th::write_file(sb / "notes.txt", "not an archive at all");
    ASSERT_TRUE(th::peer({"7zz", "a", "-bd", "a.7z", "notes.txt"}, sb.root()));
    for (const char* name : {"notes.txt", "a.7z"}) {
        Output r = sb.tolmo({"r", name});
        EXPECT_EQ(r.code, 2) << name;
        EXPECT_NE(r.err.find("ERROR: Unsupported format or feature: Only ZIP archives can be "
                             "repaired (repairing RAR needs "
                             "WinRAR's recovery record)"),
                  std::string::npos)
            << r.err;
    }
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "pw", "enc.zip", "notes.txt"}, sb.root()));
    python(sb, "write('lost.zip', records('enc.zip'))");
    Output r = sb.tolmo({"r", "lost.zip"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "WARNING: notes.txt: encrypted, needs a password\n"
              "ERROR: No recoverable files were found\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(sb.root()))
        if (e.path().filename().native()[0] != '.') left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.7z", "enc.zip", "lost.zip", "notes.txt"}));
    EXPECT_EQ(sb.tolmo({"r", "none.zip"}).code, 6);
}

// An LZMA member whose dictionary exceeds the decoder memory limit is refused before decoding.
TEST(Repair, LzmaDictionaryAboveTheLimit) {
    Sandbox sb;
    python(sb, R"(
z = zipfile.ZipFile('l.zip', 'w', zipfile.ZIP_LZMA)
z.writestr('l.txt', 'lzma data ' * 1000)
z.close()
write('damaged.zip', records('l.zip'))
)");
    Sandbox& box = sb;
    box.env["QUORVEL_DECODER_MEMORY_LIMIT"] = "65536";
    Output r = box.tolmo({"r", "damaged.zip"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("WARNING: l.txt: Unpacking this archive needs 8.0 MB of decoder memory"),
              std::string::npos)
        << r.err;
    box.env.erase("QUORVEL_DECODER_MEMORY_LIMIT");
    r = box.tolmo({"r", "damaged.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    check_rebuilt(sb, "rebuilt.damaged.zip", "l.zip", {"l.txt"}, "", Peers::NoUnzip);
}

// The damaged and unusual archives of other projects, read in place through a link.
TEST(Repair, Fixtures) {
    TH_NEED_FIXTURES();
    struct Case {
        const char* file;
        const char* password;
        int code;
        std::vector<std::string> recovered;
        std::vector<std::string> lost;  // name: reason prefix
    };
    const Case cases[] = {
        {"zip-with-prefix.zip", "", 0, {"file0", "build.sh"}, {}},
        {"zip-nested-stored.zip", "", 0, {"small.zip", "file.txt"}, {}},
        {"zip-size-exceeds-declared.zip",
         "",
         1,
         {"second"},
         {"first: damaged: data is longer than its declared size"}},
        {"zip-implode.zip",
         "",
         1,
         {"JPG/TEST.JPG"},
         {"EXE/TEST.EXE: cannot be read: ", "ΓÑßΓ.txt: cannot be read: "}},
        {"zip-go-dd-sig.zip", "", 0, {"foo.txt", "bar.txt"}, {}},
        {"zip-go-dd-nosig.zip",
         "",
         2,
         {},
         {"foo.txt: its sizes follow its data and cannot be found: ",
          "bar.txt: its sizes follow its data and cannot be found: "}},
        {"zip-cc-deflate64-dd.zip",
         "",
         0,
         {"META-INF/MANIFEST.MF", "test2.xml", "test1.xml", ".classpath", ".project"},
         {}},
        {"zip-zip64.zip", "", 0, {"-"}, {}},
        {"zip-lzma-eos.zipx", "", 0, {"vimrc"}, {}},
        {"zip-zipcrypto.zip", "12345678", 0, {"bar.txt", "foo.txt"}, {}},
        {"zip-aes256.zip", "password", 0, {"README"}, {}},
        {"zip-malformed.zip", "", 2, {}, {"0000: damaged: the archive ends inside its data"}},
        {"zip-go-notzip.zip", "", 0, {"README"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Sandbox sb;
        fs::create_symlink(th::fixture(std::string("zip/") + c.file), sb / c.file);
        std::vector<std::string> args{"r", c.file, "-json"};
        if (*c.password) args.push_back(std::string("-p") + c.password);
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, c.code) << r.out;
        std::string lost = json_of(r, "''.join(w + '\\n' for w in D['warnings']), end=''");
        std::vector<std::string> warned = th::lines(lost);
        ASSERT_EQ(warned.size(), c.lost.size()) << lost;
        for (std::size_t i = 0; i < warned.size(); ++i)
            EXPECT_EQ(warned[i].rfind(c.lost[i], 0), 0u) << warned[i];
        if (c.recovered.empty()) {
            EXPECT_FALSE(fs::exists(sb / (std::string("rebuilt.") + c.file)));
            continue;
        }
        const std::string out = std::string("rebuilt.") + c.file;
        EXPECT_TRUE(th::peer({"7zz", "t", "-bd", std::string("-p") + c.password, out}, sb.root()));
        Output names =
            th::run({"python3", "-c",
                     "import zipfile,sys\nprint(*zipfile.ZipFile(sys.argv[1]).namelist(), "
                     "sep='\\n')",
                     out},
                    in(sb));
        EXPECT_EQ(th::lines(names.out), c.recovered) << names.err;
    }
}

}  // namespace
