// Changing existing archives: the ZIP rewrite (kept members copied raw, checked byte for byte
// with python3's zipfile against the original), passwords, deletion, blank archives, the
// refusals, and what a failure or a stop leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data.hpp"
#include "harness.hpp"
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

// A stop at any tick of an update or a deletion: Cancelled, the archive as it was, nothing left.
TEST(Update, AStopAtAnyPointLeavesTheArchiveAsItWas) {
    Peered a;
    const std::string before = th::read_file(a.zip);
    const std::vector<CreateInput> inputs{a.input("docs/a.txt", th::noise(600000, 4)),
                                          a.input("more.txt", "more")};
    for (bool deleting : {false, true}) {
        int ticks = 0;
        Progress counting([&](const ProgressEvent&) {
            ++ticks;
            return true;
        });
        const auto change = [&](Progress& p) {
            return deleting ? update::delete_members(a.zip, {"plain.bin"}, {}, p)
                            : update::update_entries(a.zip, inputs, {}, p);
        };
        ASSERT_TRUE(change(counting));
        ASSERT_GT(ticks, 3);
        th::write_file(a.zip, before);
        for (int stop = 0; stop < ticks; ++stop) {
            SCOPED_TRACE(stop);
            int seen = 0;
            Progress p([&](const ProgressEvent&) { return seen++ < stop; });
            auto r = change(p);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<Error::Cancelled>()) << r.error().fmt();
            EXPECT_EQ(th::read_file(a.zip), before);
            EXPECT_EQ(entries(a.t.path()), (V{"in", "original.zip", "src", "x.zip"}));
        }
    }
}

}  // namespace
