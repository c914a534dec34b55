// Changing existing archives: the ZIP rewrite (kept members copied raw, checked byte for byte
// with python3's zipfile against the original), passwords, deletion, blank archives, the
// refusals, and what a failure or a stop leaves behind; and the rebuild of 7z and tar archives
// (plain and compressed), made by peers and read back by them with the stored times kept, with
// what would not come back as listed refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data.hpp"
#include "harness.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/update.hpp"
#include "quorvel/zip_fmt.hpp"
#include "zip_peers.hpp"

using namespace quorvel;

namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

struct English {
    std::uint8_t saved = i18n::LANG.load();
    English() { i18n::LANG.store(2); }
    ~English() { i18n::LANG.store(saved); }
};

// For each name: whether its stored bytes (found from its local header), CRC, time, comment,
// flags, method, attributes and central extra field are the same in both archives; then
// whether the archive comments are, and the new archive's names.
constexpr const char* PY_RAW = R"(
import sys, zipfile
def raw(path):
    out = {}
    with open(path, 'rb') as f, zipfile.ZipFile(path) as z:
        for i in z.infolist():
            f.seek(i.header_offset)
            h = f.read(30)
            n, m = int.from_bytes(h[26:28], 'little'), int.from_bytes(h[28:30], 'little')
            f.seek(i.header_offset + 30 + n + m)
            out[i.filename] = (f.read(i.compress_size), i.CRC, i.date_time, i.comment,
                               i.flag_bits, i.compress_type, i.external_attr, i.extra)
        return out, z.comment, z.namelist()
a, ca, _ = raw(sys.argv[1])
b, cb, names = raw(sys.argv[2])
for name in sys.argv[3:]:
    print(name, 'same' if a[name] == b[name] else 'DIFFERENT')
print('comment', 'same' if ca == cb else 'DIFFERENT')
print(' '.join(names))
)";

std::string raw_check(const fs::path& before, const fs::path& after, const V& kept) {
    V argv{"python3", "-c", PY_RAW, before.string(), after.string()};
    argv.insert(argv.end(), kept.begin(), kept.end());
    th::Output r = th::run(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// name|compress_type|flag_bits per member.
std::string methods(const fs::path& zip) {
    th::Output r =
        th::run({"python3", "-c",
                 "import sys, zipfile\n"
                 "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                 "    print('%s|%d|%d' % (i.filename, i.compress_type, i.flag_bits & 1))",
                 zip.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// The folder's entry names, sorted.
V entries(const fs::path& dir) {
    V out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An archive of Info-ZIP's making (an encrypted member, extra fields, a folder, an archive
// comment) with one stored member with a comment added by python3.
struct Peered {
    th::TempDir t;
    fs::path zip = t / "x.zip";
    fs::path src = t / "src";
    Peered() {
        fs::create_directories(src / "docs");
        th::write_file(src / "secret.txt", th::text(5000, 1));
        th::write_file(src / "docs/a.txt", th::text(3000, 2));
        th::write_file(src / "plain.bin", th::noise(2000, 3));
        EXPECT_TRUE(zp::ok({"zip", "-q", "-P", "pw", zip.string(), "secret.txt"}, src));
        EXPECT_TRUE(zp::ok({"zip", "-q", zip.string(), "docs/", "docs/a.txt", "plain.bin"}, src));
        EXPECT_TRUE(zp::ok({"python3", "-c",
                            "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
                            "    i = zipfile.ZipInfo('noted.txt', (2001, 2, 3, 4, 5, 6))\n"
                            "    i.comment = b'a member comment'\n"
                            "    z.writestr(i, 'noted' * 40)\n"
                            "    z.comment = b'the archive comment'\n",
                            zip.string()}));
        fs::copy_file(zip, t / "original.zip");
    }
    fs::path original() const { return t / "original.zip"; }
    CreateInput input(const std::string& name, const std::string& data) const {
        const fs::path p = t / "in" / name;
        fs::create_directories(p.parent_path());
        th::write_file(p, data);
        return CreateInput{p, name, data.size(), false};
    }
};

TEST(ZipRewrite, KeptMembersAreCopiedRawAndNewOnesFollow) {
    Peered a;
    const V all{"secret.txt", "docs/", "docs/a.txt", "plain.bin", "noted.txt"};
    // Nothing replaced: the old bytes up to the directory are copied whole.
    Progress p;
    auto r = update::update_entries(a.zip, {a.input("new.txt", "new")}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(raw_check(a.original(), a.zip, all),
              "secret.txt same\ndocs/ same\ndocs/a.txt same\nplain.bin same\nnoted.txt same\n"
              "comment same\nsecret.txt docs/ docs/a.txt plain.bin noted.txt new.txt\n");
    // A replaced member: the others are copied one by one, the replacement follows them.
    const fs::path step = a.t / "step.zip";
    fs::copy_file(a.zip, step);
    r = update::update_entries(a.zip, {a.input("docs/a.txt", "replaced")}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(raw_check(step, a.zip, {"secret.txt", "docs/", "plain.bin", "noted.txt", "new.txt"}),
              "secret.txt same\ndocs/ same\nplain.bin same\nnoted.txt same\nnew.txt same\n"
              "comment same\nsecret.txt docs/ plain.bin noted.txt new.txt docs/a.txt\n");
    // And a deletion.
    fs::copy_file(a.zip, step, fs::copy_options::overwrite_existing);
    r = update::delete_members(a.zip, {"plain.bin"}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(r->bytes, 2000u);
    EXPECT_EQ(raw_check(step, a.zip, {"secret.txt", "docs/", "noted.txt", "new.txt", "docs/a.txt"}),
              "secret.txt same\ndocs/ same\nnoted.txt same\nnew.txt same\ndocs/a.txt same\n"
              "comment same\nsecret.txt docs/ noted.txt new.txt docs/a.txt\n");
    // Every peer reads the result, the old encrypted member with its old password.
    EXPECT_TRUE(zp::ok({"7z", "t", "-ppw", a.zip.string()}));
    EXPECT_TRUE(zp::ok({"unzip", "-tq", "-Ppw", a.zip.string()}));
    EXPECT_TRUE(zp::ok({"bsdtar", "-tf", a.zip.string()}));
    const fs::path out = a.t / "out";
    fs::create_directories(out);
    EXPECT_TRUE(
        zp::ok({"bsdtar", "-xf", a.zip.string(), "--passphrase", "pw", "-C", out.string()}));
    EXPECT_EQ(th::read_file(out / "docs/a.txt"), "replaced");
    EXPECT_EQ(th::read_file(out / "secret.txt"), th::text(5000, 1));
    Progress t;
    auto tested = zip_fmt::test(a.zip, std::string("pw"), t);
    ASSERT_TRUE(tested) << tested.error().fmt();
    EXPECT_EQ(tested->files, 4u);
}

TEST(ZipRewrite, APasswordEncryptsTheNewMembersAndMustOpenTheOldOnes) {
    English en;
    Peered a;
    Progress p;
    // The right password: the new member is AES-encrypted, the ZipCrypto one stays as it was.
    UpdateOptions right{std::string("pw"), 5};
    auto r = update::update_entries(a.zip, {a.input("new.txt", "new")}, right, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(methods(a.zip),
              "secret.txt|8|1\ndocs/|0|0\ndocs/a.txt|8|0\nplain.bin|0|0\nnoted.txt|0|0\n"
              "new.txt|99|1\n");
    EXPECT_TRUE(zp::ok({"7z", "t", "-ppw", a.zip.string()}));
    // A wrong one would leave an archive of two passwords: refused, nothing changed or left.
    const std::string before = th::read_file(a.zip);
    UpdateOptions wrong{std::string("not it"), 5};
    for (bool deleting : {false, true}) {
        r = deleting ? update::delete_members(a.zip, {"plain.bin"}, wrong, p)
                     : update::update_entries(a.zip, {a.input("b.txt", "b")}, wrong, p);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<Error::WrongPassword>()) << r.error().fmt();
        EXPECT_EQ(th::read_file(a.zip), before);
        EXPECT_EQ(entries(a.t.path()), (V{"in", "original.zip", "src", "x.zip"}));
    }
    // One wrong password in 256 passes ZipCrypto's header check: the data must still refuse it.
    th::Output found = th::run({"python3", "-c",
                                "import sys, zipfile, zlib\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "for i in range(1 << 16):\n"
                                "    pw = b'w%d' % i\n"
                                "    try:\n"
                                "        z.read('secret.txt', pwd=pw)\n"
                                "    except RuntimeError:\n"
                                "        continue\n"
                                "    except (zipfile.BadZipFile, zlib.error):\n"
                                "        print(pw.decode()); break\n",
                                a.zip.string()});
    ASSERT_EQ(found.code, 0) << found.err;
    const std::string lucky = found.out.substr(0, found.out.find('\n'));
    ASSERT_FALSE(lucky.empty());
    r = update::update_entries(a.zip, {a.input("b.txt", "b")}, UpdateOptions{lucky, 5}, p);
    ASSERT_FALSE(r) << lucky;
    EXPECT_TRUE(r.error().is<Error::WrongPassword>()) << r.error().fmt();
    EXPECT_EQ(th::read_file(a.zip), before);
    // No password is needed to keep an encrypted member, which is copied as it is.
    r = update::delete_members(a.zip, {"docs"}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(methods(a.zip), "secret.txt|8|1\nplain.bin|0|0\nnoted.txt|0|0\nnew.txt|99|1\n");
    EXPECT_TRUE(zp::ok({"7z", "t", "-ppw", a.zip.string()}));

    // An archive without encrypted members still gets its new members encrypted.
    th::TempDir t;
    const fs::path plain = t / "plain.zip";
    ASSERT_TRUE(zp::ok({"zip", "-q", plain.string(), "plain.bin"}, a.src));
    r = update::update_entries(plain, {a.input("new.txt", "new")}, right, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(methods(plain), "plain.bin|0|0\nnew.txt|99|1\n");
    zp::refuses({"7z", "t", "-pwrong", plain.string()});
    EXPECT_TRUE(zp::ok({"7z", "t", "-ppw", plain.string()}));
}

TEST(ZipRewrite, DeletesExactlyTheNamedMembersAndFolders) {
    th::TempDir t;
    const fs::path zip = t / "d.zip";
    ASSERT_TRUE(zp::ok({"python3", "-c",
                        "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    for n in ['docs/', 'docs/a.txt', 'docs/sub/b.txt', 'docs2/x.txt', "
                        "'top.txt', 'dos\\\\c.txt']:\n"
                        "        z.writestr(n, '' if n.endswith('/') else n * 3)\n",
                        zip.string()}));
    const std::string original = th::read_file(zip);
    struct Case {
        V names;
        std::string left;
        std::uint64_t files;
    };
    const std::vector<Case> cases{
        {{"docs/"}, "docs2/x.txt top.txt dos\\c.txt\n", 2},
        {{"docs"}, "docs2/x.txt top.txt dos\\c.txt\n", 2},
        {{"docs/sub//", "top.txt"}, "docs/ docs/a.txt docs2/x.txt dos\\c.txt\n", 2},
        {{"dos/c.txt"}, "docs/ docs/a.txt docs/sub/b.txt docs2/x.txt top.txt\n", 1},  // as listed
        {{"nothing", "doc"}, "docs/ docs/a.txt docs/sub/b.txt docs2/x.txt top.txt dos\\c.txt\n", 0},
        {{"docs", "docs2", "top.txt", "dos"}, "\n", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front());
        th::write_file(zip, original);
        Progress p;
        auto r = update::delete_members(zip, c.names, {}, p);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->files, c.files);
        th::Output names = th::run({"python3", "-c",
                                    "import sys, zipfile\n"
                                    "print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))",
                                    zip.string()});
        EXPECT_EQ(names.out, c.left) << names.err;
        EXPECT_TRUE(zp::ok({"7z", "t", zip.string()}));
    }
    EXPECT_TRUE(update::is_doomed({"docs/"}, "docs"));
    EXPECT_TRUE(update::is_doomed({"docs//"}, "docs/x/"));
    EXPECT_FALSE(update::is_doomed({"docs"}, "docs2/x"));
    EXPECT_FALSE(update::is_doomed({"Docs"}, "docs/x"));
    EXPECT_FALSE(update::is_doomed({}, "docs"));
}

// Two directory entries over one member's data would be copied twice each time the archive is
// rewritten: refused as overlapping, before anything is written.
TEST(ZipRewrite, RefusesMembersThatShareTheirData) {
    English en;
    th::TempDir t;
    const fs::path zip = t / "twice.zip";
    ASSERT_TRUE(zp::ok({"python3", "-c",
                        "import io, struct, sys, zipfile\n"
                        "b = io.BytesIO()\n"
                        "with zipfile.ZipFile(b, 'w') as z:\n"
                        "    z.writestr('a', 'shared data' * 100)\n"
                        "    z.writestr('c', 'other')\n"
                        "raw = b.getvalue()\n"
                        "cd = struct.unpack('<I', raw[-6:-2])[0]\n"
                        "n, m, k = struct.unpack('<HHH', raw[cd + 28:cd + 34])\n"
                        "a = raw[cd:cd + 46 + n + m + k]\n"
                        "entries = raw[cd:-22] + a[:46] + b'b' + a[47:]\n"
                        "end = raw[-22:-14] + struct.pack('<HHII', 3, 3, len(entries), cd) + "
                        "raw[-2:]\n"
                        "open(sys.argv[1], 'wb').write(raw[:cd] + entries + end)\n",
                        zip.string()}));
    const std::string before = th::read_file(zip);
    Progress p;
    auto r = update::delete_members(zip, {"c"}, {}, p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Bomb>()) << r.error().fmt();
    EXPECT_NE(r.error().fmt().find("The members a and b share data"), std::string::npos);
    EXPECT_EQ(th::read_file(zip), before);
    EXPECT_EQ(entries(t.path()), V{"twice.zip"});
}

TEST(Update, RefusesWhatCannotBeChanged) {
    English en;
    th::TempDir t;
    const auto put = [&](const std::string& name, const std::string& data) {
        th::write_file(t / name, data);
        return t / name;
    };
    th::write_file(t / "in.txt", "in");
    ASSERT_TRUE(zp::ok({"zip", "-q", (t / "x.zip").string(), "in.txt"}, t.path()));
    fs::copy_file(t / "x.zip", t / "x.zip.001");
    ASSERT_TRUE(zp::ok({"sh", "-c", "gzip -c in.txt > one.gz && tar cf - in.txt | gzip > t.tgz"},
                       t.path()));
    ASSERT_TRUE(zp::ok({"7z", "a", "-bso0", (t / "x.7z").string(), "in.txt"}, t.path()));
    struct Case {
        fs::path archive;
        std::optional<std::string> why;
    };
    const std::vector<Case> cases{
        {t / "x.zip", std::nullopt},
        {put("blank.zip", ""), std::nullopt},
        {put("blank.tar.gz", ""), std::nullopt},
        {t / "t.tgz", std::nullopt},
        {t / "x.7z", std::nullopt},
        {t / "x.zip.001",
         "A split archive cannot be changed: extract it, or use the parts joined into one file."},
        {t / "one.gz",
         "GZip is a single-file format: it holds one file, and nothing can be added to it."},
        {put("x.rar", std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(64, '\0')),
         "RAR archives are read-only: Quorvel does not create or modify RAR archives."},
        {put("noise.zip", th::noise(300, 9)), "Unrecognised archive format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive.filename().string());
        EXPECT_EQ(update::cannot_update(c.archive), c.why);
        if (!c.why) continue;
        const std::string before = th::read_file(c.archive);
        Progress p;
        auto r = update::update_entries(c.archive, {{t / "in.txt", "n.txt", 2, false}}, {}, p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(), "Unsupported format or feature: " + *c.why);
        auto d = update::delete_members(c.archive, {"in.txt"}, {}, p);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().fmt(), "Unsupported format or feature: " + *c.why);
        EXPECT_EQ(th::read_file(c.archive), before);
    }
    Progress p;
    EXPECT_EQ(update::rebuild_kind(t / "t.tgz", Format::GZip), CreateKind::TarGz);
    EXPECT_FALSE(update::rebuild_kind(t / "x.zip", Format::Zip));

    // A blank ZIP is written fresh, encrypted when a password is given; a blank one has nothing
    // to delete.
    auto r = update::update_entries(t / "blank.zip", {{t / "in.txt", "n.txt", 2, false}},
                                    {std::string("pw"), 5}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(methods(t / "blank.zip"), "n.txt|99|1\n");
    r = update::delete_members(t / "blank.tar.gz", {"x"}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(fs::file_size(t / "blank.tar.gz"), 0u);
    // Nothing to add, nothing to delete.
    r = update::update_entries(t / "x.zip", {}, {}, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "Nothing to add");
    r = update::delete_members(t / "x.zip", {}, {}, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "Nothing is selected for deletion");
}

// The new archive keeps the old one's permission bits and quarantine value from the moment it
// is created, and its temporary is created exclusively: a link planted at its name is not
// followed.
TEST(Update, TheChangedArchiveKeepsItsModeAndQuarantineAndFollowsNoLink) {
    Peered a;
    ASSERT_EQ(::chmod(a.zip.c_str(), 0600), 0);
    const std::string origin = "0083;5f000000;Safari;";
    const bool xattrs = ::setxattr(a.zip.c_str(), "user.com.apple.quarantine", origin.data(),
                                   origin.size(), 0) == 0;
    const fs::path victim = a.t / "victim";
    th::write_file(victim, "untouched");
    const fs::path planted = a.t / ("x.zip." + std::to_string(::getpid()) + ".quorvel-new");
    fs::create_symlink(victim, planted);
    Progress p;
    auto r = update::update_entries(a.zip, {a.input("new.txt", "new")}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(th::read_file(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(planted));
    struct stat st {};
    ASSERT_EQ(::stat(a.zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (xattrs) {
        char value[64] = {};
        const ssize_t n =
            ::getxattr(a.zip.c_str(), "user.com.apple.quarantine", value, sizeof value);
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), origin);
    } else {
        std::cerr << "no user attributes here; the quarantine check is left out\n";
    }
}

// Runs an update or a deletion once to count its ticks, then once stopping at each of them:
// every stop is Cancelled, leaves the archive as it was and what `nothing_left` checks.
void stop_at_every_tick(const fs::path& archive, bool deleting,
                        const std::function<Result<Report>(Progress&)>& change,
                        const std::function<void()>& nothing_left) {
    SCOPED_TRACE(deleting ? "deleting" : "adding");
    const std::string before = th::read_file(archive);
    int ticks = 0;
    Progress counting([&](const ProgressEvent&) { return ++ticks > 0; });
    ASSERT_TRUE(change(counting));
    ASSERT_GT(ticks, 3);
    th::write_file(archive, before);
    for (int stop = 0; stop < ticks; ++stop) {
        SCOPED_TRACE(stop);
        int seen = 0;
        Progress p([&](const ProgressEvent&) { return seen++ < stop; });
        auto r = change(p);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<Error::Cancelled>()) << r.error().fmt();
        EXPECT_EQ(th::read_file(archive), before);
        nothing_left();
    }
}

// A stop at any tick of an update or a deletion: Cancelled, the archive as it was, nothing left.
TEST(Update, AStopAtAnyPointLeavesTheArchiveAsItWas) {
    Peered a;
    const std::vector<CreateInput> inputs{a.input("docs/a.txt", th::noise(600000, 4)),
                                          a.input("more.txt", "more")};
    for (bool deleting : {false, true}) {
        stop_at_every_tick(
            a.zip, deleting,
            [&](Progress& p) {
                return deleting ? update::delete_members(a.zip, {"plain.bin"}, {}, p)
                                : update::update_entries(a.zip, inputs, {}, p);
            },
            [&] {
                EXPECT_EQ(entries(a.t.path()), (V{"in", "original.zip", "src", "x.zip"}));
            });
    }
}

// --- 7z and tar archives, rebuilt ---------------------------------------------------------

// The rebuilds' temporary folder is one of the test's own while this lives, so that what they
// leave there can be seen.
struct OwnTemporaryFolder {
    fs::path dir;
    std::optional<std::string> saved;
    explicit OwnTemporaryFolder(fs::path d) : dir(std::move(d)) {
        fs::create_directories(dir);
        if (const char* t = std::getenv("TMPDIR")) saved = t;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~OwnTemporaryFolder() {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    bool empty() const { return fs::is_empty(dir); }
};

constexpr std::int64_t STORED = 981173106;  // 2001-02-03 04:05:06 UTC

std::int64_t mtime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

struct Kind {
    const char* file;
    const char* make;  // a shell command run in the work folder
    Format format;
};

const Kind KINDS[] = {
    {"x.7z", "7zz a -bso0 x.7z src", Format::SevenZ},
    {"x.tar", "bsdtar -cf x.tar src", Format::Tar},
    {"x.tar.gz", "tar -cf - src | gzip > x.tar.gz", Format::GZip},
    {"x.tar.bz2", "bsdtar -cjf x.tar.bz2 src", Format::BZip2},
    {"x.tar.xz", "tar -cf - src | xz > x.tar.xz", Format::Xz},
    {"x.tar.zst", "tar -cf - src | zstd -q > x.tar.zst", Format::Zstandard},
};

// The source tree the peers archive, and inputs to add.
struct Tree {
    th::TempDir t;
    OwnTemporaryFolder tmp{t / "tmp"};
    fs::path work = t / "w";
    Tree() {
        th::write_file(work / "src/docs/a.txt", th::text(3000, 1));
        th::write_file(work / "src/docs/sub/b.bin", th::noise(2000, 2));
        th::write_file(work / "src/top.txt", "top");
        const struct timespec times[2] = {{STORED, 0}, {STORED, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (work / "src/docs/a.txt").c_str(), times, 0), 0);
    }
    fs::path make(const Kind& kind) const;
    CreateInput input(const std::string& name, const std::string& data) const {
        const fs::path p = t / "in" / name;
        fs::create_directories(p.parent_path());
        th::write_file(p, data);
        return CreateInput{p, name, data.size(), false};
    }
};

fs::path Tree::make(const Kind& kind) const {
    EXPECT_TRUE(zp::ok({"sh", "-c", kind.make}, work));
    return work / kind.file;
}

// Each peer that reads the kind extracts it whole; each extraction must be `expected`.
void peers_read(const fs::path& archive, const fs::path& expected, bool sevenz,
                const fs::path& scratch) {
    const fs::path bsd = scratch / "bsd", py = scratch / "py", own = scratch / "own";
    fs::create_directories(bsd);
    EXPECT_TRUE(zp::ok({"7zz", "t", archive.string()}));
    EXPECT_TRUE(zp::ok({"bsdtar", "-xf", archive.string(), "-C", bsd.string()}));
    EXPECT_EQ(th::compare_trees(expected, bsd), "");
    EXPECT_EQ(mtime(bsd / "src/docs/a.txt"), STORED);
    const char* python =
        sevenz ? "import py7zr, sys\n"
                 "with py7zr.SevenZipFile(sys.argv[1]) as z: z.extractall(sys.argv[2])"
               : "import sys, tarfile\n"
                 "with tarfile.open(sys.argv[1]) as t: t.extractall(sys.argv[2])";
    // python3's tarfile reads no Zstandard.
    if (sevenz || archive.extension() != ".zst") {
        EXPECT_TRUE(zp::ok({"/usr/bin/python3", "-c", python, archive.string(), py.string()}));
        EXPECT_EQ(th::compare_trees(expected, py), "");
    }
    Progress p;
    ExtractOptions all;
    auto r = engine::extract(archive, own, all, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(th::compare_trees(expected, own), "");
}

TEST(Rebuild, EveryKindTakesNewAndReplacedMembersAndLosesDeletedOnes) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.file);
        Tree tree;
        const fs::path archive = tree.make(kind);
        fs::create_directories(tree.t / "expected");
        fs::copy(tree.work / "src", tree.t / "expected/src", fs::copy_options::recursive);
        const fs::path expected = tree.t / "expected";

        Progress p;
        auto r = update::update_entries(
            archive, {tree.input("src/top.txt", "replaced"), tree.input("src/new.txt", "new")}, {},
            p);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->files, 2u);
        EXPECT_EQ(r->bytes, 11u);
        th::write_file(expected / "src/top.txt", "replaced");
        th::write_file(expected / "src/new.txt", "new");
        peers_read(archive, expected, kind.format == Format::SevenZ, tree.t / "after-update");

        auto d = update::delete_members(archive, {"src/docs/sub"}, {}, p);
        ASSERT_TRUE(d) << d.error().fmt();
        EXPECT_EQ(d->files, 1u);
        EXPECT_EQ(d->bytes, 2000u);
        fs::remove_all(expected / "src/docs/sub");
        peers_read(archive, expected, kind.format == Format::SevenZ, tree.t / "after-delete");

        // Still of its kind (a compressed tar stays compressed alike), nothing left beside it or
        // in the temporary folder.
        auto opened = formats::open(archive);
        ASSERT_TRUE(opened) << opened.error().fmt();
        EXPECT_EQ(opened->format, kind.format);
        EXPECT_EQ(entries(tree.work), (V{"src", kind.file}));
        EXPECT_TRUE(tree.tmp.empty());
    }
}

TEST(Rebuild, DeletingEverythingIsRefusedAndNamesThatMatchNothingStillRebuild) {
    English en;
    for (const Kind& kind : {KINDS[0], KINDS[2]}) {
        SCOPED_TRACE(kind.file);
        Tree tree;
        const fs::path archive = tree.make(kind);
        const std::string before = th::read_file(archive);
        Progress p;
        auto r = update::delete_members(archive, {"src"}, {}, p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(),
                  "The archive would be empty; to remove the whole archive, delete it in its "
                  "folder");
        EXPECT_EQ(th::read_file(archive), before);

        r = update::delete_members(archive, {"nothing", "src/doc"}, {}, p);
        ASSERT_TRUE(r) << r.error().fmt();
        EXPECT_EQ(r->files, 0u);
        auto rows = engine::list_with(archive, std::nullopt);
        ASSERT_TRUE(rows) << rows.error().fmt();
        V names;
        for (const auto& row : *rows) names.emplace_back(row.name);
        std::sort(names.begin(), names.end());
        const bool sevenz = kind.format == Format::SevenZ;
        const V folders =
            sevenz ? V{"src", "src/docs", "src/docs/sub"} : V{"src/", "src/docs/", "src/docs/sub/"};
        const V expected{folders[0], folders[1],           "src/docs/a.txt",
                         folders[2], "src/docs/sub/b.bin", "src/top.txt"};
        EXPECT_EQ(names, expected);
        EXPECT_EQ(entries(tree.work), (V{"src", kind.file}));
        EXPECT_TRUE(tree.tmp.empty());
    }
}

// Members that an extraction cannot give back as they are listed (links, devices, FIFOs, a
// name outside the destination): the change is refused, naming the member, before anything is
// written.
TEST(Rebuild, RefusesMembersThatWouldNotComeBackAsListed) {
    English en;
    Tree tree;
    const fs::path w = tree.work;
    constexpr const char* MAKE_TAR = R"(
import io, sys, tarfile
kinds = {'symlink': tarfile.SYMTYPE, 'hard': tarfile.LNKTYPE, 'fifo': tarfile.FIFOTYPE,
         'device': tarfile.CHRTYPE, 'outside': tarfile.REGTYPE}
with tarfile.open(sys.argv[1], 'w') as t:
    def add(name, kind, data=b'', link=''):
        i = tarfile.TarInfo(name)
        i.type, i.linkname, i.mtime, i.size = kind, link, 1000000000, len(data)
        t.addfile(i, io.BytesIO(data))
    add('ok.txt', tarfile.REGTYPE, b'ok')
    which = sys.argv[2]
    name = '../evil.txt' if which == 'outside' else 'odd'
    add(name, kinds[which], b'x' if which == 'outside' else b'', 'ok.txt')
)";
    struct Case {
        std::string archive;
        std::string member;  // named by the refusal
    };
    std::vector<Case> cases;
    for (const char* which : {"symlink", "hard", "fifo", "device", "outside"}) {
        const std::string name = std::string(which) + ".tar";
        ASSERT_TRUE(zp::ok({"python3", "-c", MAKE_TAR, (w / name).string(), which}));
        cases.push_back({name, std::string(which) == "outside" ? "../evil.txt" : "odd"});
    }
    // 7-Zip stores a symbolic link as a link with -snl.
    fs::create_directories(w / "l");
    th::write_file(w / "l/target.txt", "target");
    fs::create_symlink("target.txt", w / "l/link");
    ASSERT_TRUE(zp::ok(
        {"7zz", "a", "-bso0", "-snl", (w / "link.7z").string(), "target.txt", "link"}, w / "l"));
    fs::remove_all(w / "l");
    cases.push_back({"link.7z", "link"});
    fs::remove_all(w / "src");

    V all;
    for (const auto& c : cases) all.push_back(c.archive);
    std::sort(all.begin(), all.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path archive = w / c.archive;
        const std::string before = th::read_file(archive);
        for (bool deleting : {false, true}) {
            Progress p;
            auto r = deleting ? update::delete_members(archive, {"ok.txt"}, {}, p)
                              : update::update_entries(archive, {tree.input("n.txt", "n")}, {}, p);
            ASSERT_FALSE(r);
            const std::string text = r.error().fmt();
            if (c.member == "../evil.txt") {
                EXPECT_NE(text.find("../evil.txt"), std::string::npos) << text;
            } else {
                EXPECT_NE(text.find(c.member + ": this member cannot be carried into the changed "
                                               "archive: it is a link, a device or a FIFO"),
                          std::string::npos)
                    << text;
            }
            EXPECT_EQ(th::read_file(archive), before);
            EXPECT_EQ(entries(w), all);
            EXPECT_TRUE(tree.tmp.empty());
        }
    }
}

// With the password, an encrypted 7z (header included) stays encrypted; without it, or with a
// wrong one, the change is refused with the password error and nothing is written.
TEST(Rebuild, AnEncryptedSevenZipKeepsItsEncryption) {
    Tree tree;
    const fs::path archive = tree.work / "s.7z";
    ASSERT_TRUE(
        zp::ok({"7zz", "a", "-bso0", "-ppw", "-mhe=on", archive.string(), "src"}, tree.work));
    const std::string before = th::read_file(archive);
    for (const auto& [password, refusal] :
         {std::pair<std::optional<std::string>, int>{std::nullopt, 0}, {std::string("wrong"), 1}}) {
        Progress p;
        auto r = update::update_entries(archive, {tree.input("n.txt", "n")}, {password, 5}, p);
        ASSERT_FALSE(r);
        if (refusal == 0)
            EXPECT_TRUE(r.error().is<Error::PasswordRequired>()) << r.error().fmt();
        else
            EXPECT_TRUE(r.error().is<Error::WrongPassword>()) << r.error().fmt();
        EXPECT_EQ(th::read_file(archive), before);
        EXPECT_TRUE(tree.tmp.empty());
    }
    Progress p;
    auto r = update::update_entries(archive, {tree.input("n.txt", "n")}, {std::string("pw"), 5}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    auto d = update::delete_members(archive, {"src/top.txt"}, {std::string("pw"), 5}, p);
    ASSERT_TRUE(d) << d.error().fmt();
    zp::refuses({"7zz", "l", "-pwrong", archive.string()});
    EXPECT_TRUE(zp::ok({"7zz", "t", "-ppw", archive.string()}));
    th::Output names = th::run({"/usr/bin/python3", "-c",
                                "import py7zr, sys\n"
                                "with py7zr.SevenZipFile(sys.argv[1], password='pw') as z:\n"
                                "    print(z.needs_password(), sorted(z.getnames()))",
                                archive.string()});
    EXPECT_EQ(names.out,
              "True ['n.txt', 'src', 'src/docs', 'src/docs/a.txt', 'src/docs/sub', "
              "'src/docs/sub/b.bin']\n")
        << names.err;
    EXPECT_TRUE(tree.tmp.empty());
}

// While a rebuild runs, its scratch folder is a private folder of its own (not a link, mode
// 0700 whatever the creation mask); what a killed run left is swept by the next one.
TEST(Rebuild, TheScratchFolderIsPrivateAndFresh) {
    Tree tree;
    const fs::path archive = tree.make(KINDS[0]);
    const std::string stale = "quorvel-update-" + std::to_string(0x7ffffff0) + "-1";
    fs::create_directories(tree.tmp.dir / stale / "inner");
    fs::permissions(tree.tmp.dir / stale, fs::perms::owner_all, fs::perm_options::replace);
    const mode_t mask = ::umask(0077);
    std::vector<std::string> seen;
    Progress p([&](const ProgressEvent&) {
        for (const auto& e : fs::directory_iterator(tree.tmp.dir)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0) continue;
            seen.push_back(e.path().filename().string() + " " +
                           (S_ISDIR(st.st_mode) ? "folder " : "other ") +
                           std::to_string(st.st_mode & 07777));
        }
        return true;
    });
    auto r = update::update_entries(archive, {tree.input("n.txt", "n")}, {}, p);
    ::umask(mask);
    ASSERT_TRUE(r) << r.error().fmt();
    ASSERT_FALSE(seen.empty());
    const std::string mine = "quorvel-update-" + std::to_string(::getpid()) + "-";
    for (const auto& s : seen) {
        EXPECT_TRUE(s.starts_with(mine)) << s;
        EXPECT_TRUE(s.ends_with(" folder " + std::to_string(0700))) << s;
    }
    EXPECT_TRUE(tree.tmp.empty());
}

// A stop at any tick of a rebuild: Cancelled, the archive as it was, nothing left anywhere.
TEST(Rebuild, AStopAtAnyPointLeavesTheArchiveAsItWas) {
    for (const Kind& kind : {KINDS[0], KINDS[2]}) {
        SCOPED_TRACE(kind.file);
        Tree tree;
        const fs::path archive = tree.make(kind);
        const std::vector<CreateInput> inputs{tree.input("src/top.txt", th::noise(300000, 4)),
                                              tree.input("more.txt", "more")};
        for (bool deleting : {false, true}) {
            stop_at_every_tick(
                archive, deleting,
                [&](Progress& p) {
                    return deleting ? update::delete_members(archive, {"src/top.txt"}, {}, p)
                                    : update::update_entries(archive, inputs, {}, p);
                },
                [&] {
                    EXPECT_EQ(entries(tree.work), (V{"src", kind.file}));
                    EXPECT_TRUE(tree.tmp.empty());
                });
        }
    }
}

// An input that cannot be read is skipped and reported, and the rest is written; the member it
// would have replaced stays.
TEST(Rebuild, AnUnreadableInputIsSkippedAndItsMemberKept) {
    Tree tree;
    const fs::path archive = tree.make(KINDS[1]);
    const CreateInput gone{tree.t / "in/missing", "src/top.txt", 3, false};
    Progress p;
    auto r = update::update_entries(archive, {gone, tree.input("n.txt", "n")}, {}, p);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(r->files, 1u);
    ASSERT_EQ(r->skipped.size(), 1u);
    EXPECT_EQ(r->skipped[0].source, gone.source);
    th::Output top = th::run({"bsdtar", "-xOf", archive.string(), "src/top.txt"});
    EXPECT_EQ(top.out, "top");
    // The input file as it was read, for a move to delete; the scratch copies are none of it.
    ASSERT_EQ(p.read.size(), 1u);
    EXPECT_EQ(p.read[0].source, tree.t / "in/n.txt");
}

}  // namespace
