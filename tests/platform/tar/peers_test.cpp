// Archives made by GNU tar, bsdtar and python's tarfile read through the reader; archives the
// writer makes read back by all three.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"
#include "sources.hpp"
#include "tar/writer.hpp"
#include "tar_support.hpp"

namespace {

namespace fs = std::filesystem;
using tt::Row;

// Checks the tar reader and writer against other programs in both directions. For reading,
// make_tree lays out files, a peer archives what entries() names, tt::read_file turns the archive
// into rows and expect_tree compares them; these three helpers share names, contents and this
// time, and must be given the same `longs`. For writing, members go through the writer into a file
// that is finished before peers extract it. The last tests check single header fields in python
// and compare the reader's two ways of handing out data, read() and view().
constexpr std::int64_t TIME = 1500000000;
const std::string LONG_DIR = std::string(60, 'd');
// 60 + 1 + 94 bytes: too long for the 100-byte name field, but it splits at the slash into a
// prefix of 60 and a name of 94, which ustar can hold.
const std::string LONG_NAME = LONG_DIR + "/" + std::string(90, 'n') + ".txt";  // 155 bytes
// Past the 100 bytes of the link field, and with no slash in it. The link points at nothing, since
// only its text matters.
const std::string LONG_TARGET = std::string(150, 't');

// A tree of a file, a folder with a binary file, a symbolic and a hard link, and (when `longs`)
// a 155-byte name and a 150-byte link target; every time set to TIME.
void make_tree(const fs::path& root, bool longs) {
    fs::create_directories(root / "dir");
    th::write_file(root / "a.txt", "alpha\n");
    // expect_tree makes the same noise again from the same size and seed, so both calls must
    // change together. 70000 is no multiple of 512, so the data ends in a padded block.
    th::write_file(root / "dir/b.bin", th::noise(70000, 1));
    fs::create_symlink("a.txt", root / "link");
    // Both names share one inode, so an archiver that has already stored a.txt writes this one as
    // a link to it, without data.
    fs::create_hard_link(root / "a.txt", root / "hard");
    if (longs) {
        fs::create_directories(root / LONG_DIR);
        th::write_file(root / LONG_NAME, "long\n");
        fs::create_symlink(LONG_TARGET, root / "longlink");
    }
    // The times are set last, because adding a file to a folder changes the folder's own time. -h
    // sets the time of a symbolic link itself and not that of its target; longlink has no target
    // to touch. The number must stay equal to TIME.
    ASSERT_TRUE(
        th::peer({"find", root.string(), "-exec", "touch", "-h", "-d", "@1500000000", "{}", "+"}));
}

// The order matters: a.txt comes before hard, so that hard is the one stored as a link and
// expect_tree finds type '1' with a.txt as its target.
std::vector<std::string> entries(bool longs) {
    std::vector<std::string> e = {"a.txt", "dir", "link", "hard"};
    // The folder is named alone; the peers descend into it and bring the file with the 155-byte
    // name along.
    if (longs) e.insert(e.end(), {LONG_DIR, "longlink"});
    return e;
}

// Rows are looked up by path, so their order in the archive is free. Folders are searched with
// dir_suffix appended, as the archives name them with a trailing slash. An ASSERT that fails in
// here leaves this function alone; the calling test goes on.
void expect_tree(const std::vector<Row>& rows, bool longs, std::string_view dir_suffix = "/") {
    const Row* a = tt::find(rows, "a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, '0');
    EXPECT_EQ(a->data, "alpha\n");
    EXPECT_EQ(a->mtime, TIME);
    const Row* dir = tt::find(rows, "dir" + std::string(dir_suffix));
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->type, '5');
    const Row* b = tt::find(rows, "dir/b.bin");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, 70000u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes of noise.
    EXPECT_TRUE(b->data == th::noise(70000, 1));
    const Row* link = tt::find(rows, "link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, '2');
    EXPECT_EQ(link->link, "a.txt");
    // A symbolic link carries its target in the header and has no data, so its size must read as
    // 0.
    EXPECT_EQ(link->size, 0u);
    const Row* hard = tt::find(rows, "hard");
    ASSERT_TRUE(hard);
    // Type '1' is a hard link; its target is the name of the earlier member, not a path on disk.
    EXPECT_EQ(hard->type, '1');
    EXPECT_EQ(hard->link, "a.txt");
    if (longs) {
        const Row* l = tt::find(rows, LONG_NAME);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->data, "long\n");
        const Row* ll = tt::find(rows, "longlink");
        ASSERT_TRUE(ll);
        EXPECT_EQ(ll->link, LONG_TARGET);
    }
}

// Each format gets a tree and an archive of its own, so nothing added for one shows up in another.
TEST(TarPeers, GnuTarFormatsRead) {
    th::TempDir dir;
    // v7 holds neither names nor targets of 100 bytes; ustar splits the long name over its
    // prefix but has no long targets, so it gets the long name alone.
    struct Case {
        const char* format;
        bool longs;
    };
    for (const Case c : {Case{"v7", false}, Case{"ustar", false}, Case{"gnu", true},
                         Case{"oldgnu", true}, Case{"posix", true}}) {
        SCOPED_TRACE(c.format);
        const fs::path root = dir / c.format;
        make_tree(root, c.longs);
        // With -C the members are named relative to the root, which gives the bare names
        // expect_tree looks for.
        std::vector<std::string> argv = {"tar", std::string("--format=") + c.format,
                                         "-cf", (dir / (std::string(c.format) + ".tar")).string(),
                                         "-C",  root.string()};
        for (const auto& e : entries(c.longs)) argv.push_back(e);
        // Added after make_tree and named by its full path, so the file is stored without its
        // folder as a member. Its time is not the shared one and is not checked.
        if (std::string_view(c.format) == "ustar") {
            fs::create_directories(root / LONG_DIR);
            th::write_file(root / LONG_NAME, "long\n");
            argv.push_back(LONG_NAME);
        }
        ASSERT_TRUE(th::peer(argv));
        auto rows = tt::read_file(dir / (std::string(c.format) + ".tar"));
        ASSERT_TRUE(rows) << rows.error().text;
        expect_tree(*rows, c.longs);
        if (std::string_view(c.format) == "ustar") {
            // The reader has to join prefix and name with a slash to give back the 155 bytes: 60 +
            // 1 + 94.
            const Row* l = tt::find(*rows, LONG_NAME);
            ASSERT_TRUE(l);
            EXPECT_EQ(l->data, "long\n");
        }
    }
}

// A 12 MiB file of three data regions among holes, in the old GNU form and the three pax forms.
TEST(TarPeers, GnuTarSparseFormatsRead) {
    th::TempDir dir;
    const fs::path file = dir / "sparse.img";
    // Sets the length without writing data: 12,582,912 bytes that are one hole until dd fills
    // parts of it.
    ASSERT_TRUE(th::peer({"truncate", "-s", "12M", file.string()}));
    for (const char* seek : {"0", "5000", "11000"}) {  // in KiB
        // The offset is also the seed, so the three pieces differ and a region put in another's
        // place would show.
        th::write_file(dir / "piece", th::noise(3000, std::stoul(seek)));
        // notrunc keeps dd from cutting the file off after the piece. With bs=1024 the seek counts
        // KiB, so the pieces start at bytes 0, 5,120,000 and 11,264,000.
        ASSERT_TRUE(
            th::peer({"dd", "if=" + (dir / "piece").string(), "of=" + file.string(), "bs=1024",
                      "seek=" + std::string(seek), "conv=notrunc", "status=none"}));
    }
    // Holes read as zeros, so this is the full content the reader must rebuild.
    const std::string expected = th::read_file(file);
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    // The forms differ in where the map of regions lives: in the header for the old GNU form, in
    // pax records for 0.0 and 0.1, and in front of the member's data for 1.0.
    const Case cases[] = {
        {"oldgnu", {"--format=gnu", "--sparse"}},
        {"0.0", {"--format=posix", "--sparse", "--sparse-version=0.0"}},
        {"0.1", {"--format=posix", "--sparse", "--sparse-version=0.1"}},
        {"1.0", {"--format=posix", "--sparse", "--sparse-version=1.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / (std::string(c.name) + ".tar");
        std::vector<std::string> argv = {"tar"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-cf", archive.string(), "-C", dir.path().string(), "sparse.img"});
        ASSERT_TRUE(th::peer(argv));
        EXPECT_LT(fs::file_size(archive), 1u << 20);  // the holes are not stored
        auto rows = tt::read_file(archive);
        ASSERT_TRUE(rows) << rows.error().text;
        ASSERT_EQ(rows->size(), 1u);
        const Row& r = rows->front();
        // The 0.1 and 1.0 forms put a made-up name in the header and the real one in a pax record;
        // the real one must win.
        EXPECT_EQ(r.path, "sparse.img");
        EXPECT_TRUE(r.sparse);
        // The size is that of the expanded file, not of the three stored regions.
        EXPECT_EQ(r.size, expected.size());
        EXPECT_TRUE(r.data == expected);
    }
}

TEST(TarPeers, BsdtarFormatsRead) {
    th::TempDir dir;
    for (const char* format : {"ustar", "pax"}) {
        SCOPED_TRACE(format);
        // The 150-byte link target needs pax records, so the ustar round goes without the long
        // names.
        const bool longs = std::string_view(format) == "pax";
        const fs::path root = dir / format;
        make_tree(root, longs);
        const fs::path archive = dir / (std::string(format) + ".tar");
        std::vector<std::string> argv = {"bsdtar", std::string("--format=") + format,
                                         "-cf",    archive.string(),
                                         "-C",     root.string()};
        for (const auto& e : entries(longs)) argv.push_back(e);
        ASSERT_TRUE(th::peer(argv));
        auto rows = tt::read_file(archive);
        ASSERT_TRUE(rows) << rows.error().text;
        // The flag is the one the tree and the list of entries were made with; another value would
        // look for members never archived.
        expect_tree(*rows, longs);
    }
}

TEST(TarPeers, PythonTarfileFormatsRead) {
    th::TempDir dir;
    const fs::path root = dir / "src";
    make_tree(root, true);
    const std::string script = R"(
import os, sys, tarfile
root, out = sys.argv[1], sys.argv[2]
for name, fmt in [('gnu', tarfile.GNU_FORMAT), ('pax', tarfile.PAX_FORMAT)]:
    with tarfile.open(os.path.join(out, name + '.tar'), 'w', format=fmt) as t:
        for e in sys.argv[3:]:
            t.add(os.path.join(root, e), arcname=e)
        # A pax time before 1970 and a name beyond ASCII.
        info = tarfile.TarInfo('caf\u00e9-old.txt'); info.size = 3; info.mtime = -90.5
        import io; t.addfile(info, io.BytesIO(b'old'))
)";
    // The order is the script's sys.argv: root, output folder, then the entries from the third
    // argument on.
    std::vector<std::string> argv = {"python3", "-c", script, root.string(), dir.path().string()};
    for (const auto& e : entries(true)) argv.push_back(e);
    ASSERT_TRUE(th::peer(argv));
    for (const char* name : {"gnu", "pax"}) {
        SCOPED_TRACE(name);
        auto rows = tt::read_file(dir / (std::string(name) + ".tar"));
        ASSERT_TRUE(rows) << rows.error().text;
        expect_tree(*rows, true);
        // The same name as in the script, in its UTF-8 bytes; the accented letter takes two.
        const Row* old = tt::find(*rows, "caf\xc3\xa9-old.txt");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->data, "old");
        // The GNU header holds python's whole seconds; the pax record the fraction, which reads
        // as whole seconds towards the past.
        EXPECT_EQ(old->mtime, std::string_view(name) == "gnu" ? -90 : -91);
    }
}

// The same tree goes through four compressors. read_file picks the decoder by the first bytes, and
// the reader gets the decoded stream in place of the file.
TEST(TarPeers, CompressedTarsReadForwards) {
    th::TempDir dir;
    const fs::path root = dir / "src";
    make_tree(root, true);
    for (const char* option : {"--gzip", "--bzip2", "--xz", "--zstd"}) {
        SCOPED_TRACE(option);
        // The two dashes are dropped, giving names such as gzip.tar. The name does not choose the
        // decoder.
        const fs::path archive = dir / (std::string(option).substr(2) + ".tar");
        std::vector<std::string> argv = {"tar", option,       "-cf", archive.string(),
                                         "-C",  root.string()};
        for (const auto& e : entries(true)) argv.push_back(e);
        ASSERT_TRUE(th::peer(argv));
        auto rows = tt::read_file(archive);
        ASSERT_TRUE(rows) << rows.error().text;
        expect_tree(*rows, true);
    }
}

// The writer's archive: a folder, files (one empty, one past a 256 KiB piece, one with a long
// name), each extracted by GNU tar, bsdtar and python to the same tree.
TEST(TarPeers, WrittenArchivesReadByPeers) {
    th::TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    // 70 + 1 + 80 bytes, past the 100-byte name field, so the writer has to store the name some
    // other way that all three peers understand.
    const std::string long_name = std::string(70, 'x') + "/" + std::string(80, 'y');  // 151
    // This one table gives the member names, the sources' contents and the expected tree. 300000
    // is past 262144, so big.bin cannot pass through in a single 256 KiB piece.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"docs/a.txt", "alpha\n"},
        {"docs/empty", ""},
        {"docs/big.bin", th::noise(300000, 2)},
        {long_name, "long\n"},
    };
    const fs::path archive = dir / "out.tar";
    {
        // The block ends the writer's and the sink's lives before a peer opens the archive.
        auto sink = io::FileSink::open(archive, O_CREAT | O_TRUNC);
        ASSERT_TRUE(sink);
        tar::Writer w(**sink);
        // Folders come before the files inside them. The type byte is set by hand, the trailing
        // slash marks the name as a folder's, and the time is left as gnu_header gives it, which
        // the last check below relies on.
        for (const std::string& folder : {std::string("docs"), std::string(70, 'x')}) {
            tar::Header h = tar::gnu_header();
            h.bytes[tar::field::TYPE.at] = tar::type::DIRECTORY;
            h.set_number(tar::field::MODE, 0755);
            ASSERT_TRUE(w.append(h, folder + "/"));
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            // The sources are stored as 0, 1, 2 and 3: the member's name comes from the table, not
            // from the path on disk.
            const fs::path p = src / std::to_string(i);
            th::write_file(p, files[i].second);
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            tar::Header h = tar::gnu_header();
            // Mode, ids, size and time come from the stat of the very file that is opened next, so
            // the declared size and the bytes to copy agree and no warning is due.
            tar::fill_from(h, st);
            auto source = io::FileSource::open(p);
            ASSERT_TRUE(source);
            auto r = w.append(h, files[i].first, **source);
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->copied, files[i].second.size());
            EXPECT_FALSE(r->warning);
        }
        // The writer goes first, since its end of archive still has to pass through the sink; the
        // sink is finished after it.
        ASSERT_TRUE(w.finish());
        ASSERT_TRUE((*sink)->finish());
    }
    const fs::path expected = dir / "expected";
    for (const auto& [name, data] : files) {
        fs::create_directories((expected / name).parent_path());
        th::write_file(expected / name, data);
    }
    const std::string extract_py =
        "import sys, tarfile\n"
        "tarfile.open(sys.argv[1]).extractall(sys.argv[2])\n";
    // Each command line is left one argument short: the output folder, which is appended for each
    // peer and completes -C or becomes the script's second argument.
    struct Peer {
        const char* name;
        std::vector<std::string> argv;
    };
    for (const Peer& p : {Peer{"gnu", {"tar", "-xf", archive.string(), "-C"}},
                          Peer{"bsdtar", {"bsdtar", "-xf", archive.string(), "-C"}},
                          Peer{"python", {"python3", "-c", extract_py, archive.string()}}}) {
        SCOPED_TRACE(p.name);
        // A folder for each peer, so files one of them extracted cannot hide what another left
        // out.
        const fs::path out = dir / p.name;
        fs::create_directories(out);
        std::vector<std::string> argv = p.argv;
        argv.push_back(out.string());
        ASSERT_TRUE(th::peer(argv));
        // An empty answer means no difference; otherwise its text appears in the failure.
        EXPECT_EQ(th::compare_trees(expected, out), "");
    }
    // The stream ends with two zero blocks and is not padded to a record.
    const std::uint64_t size = fs::file_size(archive);
    EXPECT_EQ(size % 512, 0u);
    const std::string bytes = th::read_file(archive);
    EXPECT_EQ(bytes.substr(size - 1024), std::string(1024, '\0'));
    auto rows = tt::read_file(archive);
    ASSERT_TRUE(rows) << rows.error().text;
    // Two folders and four files. Whatever carries the 151-byte name must not show up as a member
    // of its own.
    ASSERT_EQ(rows->size(), 6u);
    EXPECT_EQ((*rows)[0].path, "docs/");
    EXPECT_EQ((*rows)[0].mtime, 0);
}

// A source that shrank is padded with zeros and reported, one that grew is cut: the members
// after them stay where their headers say, for GNU tar as for the reader.
TEST(TarPeers, SourcesThatChangedSizeKeepTheLayout) {
    th::TempDir dir;
    const fs::path archive = dir / "changed.tar";
    // 1000 bytes offered as the content of three members, whose headers declare 3000, 600000 and
    // 500.
    const std::string data = th::text(1000, 3);
    {
        auto sink = io::FileSink::open(archive, O_CREAT | O_TRUNC);
        ASSERT_TRUE(sink);
        tar::Writer w(**sink);
        // The header's size and the source's content are given apart, which stands for a file that
        // changed between its stat and its reading. A fresh header and source serve each call.
        const auto member = [&](const char* name, std::uint64_t size, std::string_view content) {
            tar::Header h = tar::gnu_header();
            h.set_number(tar::field::MODE, 0644);
            h.set_number(tar::field::SIZE, static_cast<std::int64_t>(size));
            th::TestSource source(content, 97);
            return w.append(h, name, source);
        };
        auto shrank = member("shrank.txt", 3000, data);
        ASSERT_TRUE(shrank);
        // The count is of bytes taken from the source; the 2000 zeros that fill up to 3000 are not
        // in it.
        EXPECT_EQ(shrank->copied, 1000u);
        // ASSERT, as the warning is dereferenced on the next line.
        ASSERT_TRUE(shrank->warning);
        EXPECT_NE(shrank->warning->find("shrank.txt"), std::string::npos) << *shrank->warning;
        // Zeros for more than the writer's buffer holds.
        auto far = member("far.txt", 600000, data);
        ASSERT_TRUE(far);
        EXPECT_EQ(far->copied, 1000u);
        // The first 500 of the 1000 bytes are stored. The member is as long as its header says, so
        // no warning is expected.
        auto grew = member("grew.txt", 500, data);
        ASSERT_TRUE(grew);
        EXPECT_EQ(grew->copied, 500u);
        EXPECT_FALSE(grew->warning);
        // A member after the changed ones: had any of them taken more or fewer blocks than
        // declared, its header would not be found where GNU tar looks for it.
        ASSERT_TRUE(member("after.txt", 5, "after"));
        ASSERT_TRUE(w.finish());
        ASSERT_TRUE((*sink)->finish());
    }
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ASSERT_TRUE(th::peer({"tar", "-xf", archive.string(), "-C", out.string()}));
    // The expected lengths are the declared ones: 1000 + 2000 = 3000 here and 1000 + 599000 =
    // 600000 for far.txt.
    EXPECT_EQ(th::read_file(out / "shrank.txt"), data + std::string(2000, '\0'));
    EXPECT_EQ(th::read_file(out / "far.txt"), data + std::string(599000, '\0'));
    EXPECT_EQ(th::read_file(out / "grew.txt"), data.substr(0, 500));
    EXPECT_EQ(th::read_file(out / "after.txt"), "after");
}

// Header fields as peers read them: the whole mode with its type bits, numeric ids, and sizes
// and times past the octal fields in base-256.
TEST(TarPeers, HeaderFieldsReadByPython) {
    th::TempDir dir;
    tar::Header h = tar::gnu_header();
    struct stat st {};
    st.st_mode = S_IFREG | 0640;
    st.st_uid = 1234;
    st.st_gid = 5678;
    // Eleven octal digits end at 8,589,934,591. This is 9,663,676,423, so it needs base-256; the 7
    // shows that the low bits survive.
    st.st_size = (std::int64_t{9} << 30) + 7;  // past 8 GiB - 1
    // One day before 1970. The octal form has no sign, so a negative time takes base-256 as well.
    st.st_mtime = -86400;
    tar::fill_from(h, st);
    h.set_text(tar::field::NAME, "big.bin");
    // Last, because the checksum covers the other fields; a change after it would make python
    // refuse the header.
    h.set_checksum();
    // The 512 header bytes alone, with no data or end blocks: frombuf parses a single header.
    th::write_file(dir / "h.bin", std::string(h.bytes.begin(), h.bytes.end()));
    const auto out = th::run({"python3", "-c",
                              "import sys, tarfile\n"
                              "t = tarfile.TarInfo.frombuf(open(sys.argv[1],'rb').read(), "
                              "'utf-8', 'strict')\n"
                              "print(t.name, oct(t.mode), t.uid, t.gid, t.size, t.mtime)\n",
                              (dir / "h.bin").string()});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, "big.bin 0o100640 1234 5678 9663676423 -86400\n");
    // The same fields through the header's own number(), so that both directions of the base-256
    // form are checked, not just what python makes of it.
    EXPECT_EQ(h.number(tar::field::SIZE), (std::int64_t{9} << 30) + 7);
    EXPECT_EQ(h.number(tar::field::MTIME), -86400);
}

}  // namespace

namespace {

// Every member's data through view(), as the extraction takes plain members.
tar::Result<std::vector<Row>> view_members(const fs::path& path) {
    // File, stream and reader are each built on the one before, so all three stay in this function
    // until the last member is copied out.
    auto file = io::FileSource::open(path);
    if (!file) return std::unexpected(tar::Error::io(file.error().text));
    auto in = codecs::source_range(**file, 0, (*file)->size());
    tar::Reader reader(*in);
    std::vector<Row> rows;
    for (;;) {
        auto m = reader.next();
        if (!m) return std::unexpected(m.error());
        // An empty result without an error is the end of the archive, the one way out with rows.
        if (!*m) return rows;
        Row row{(*m)->path, (*m)->link, (*m)->type, (*m)->size, (*m)->mtime, (*m)->sparse, {}};
        for (;;) {
            auto piece = reader.view();
            if (!piece) return std::unexpected(piece.error());
            // An empty piece ends the member, so a member of size 0 gives a row with no data.
            if (piece->empty()) break;
            row.data.append(reinterpret_cast<const char*>(piece->data()), piece->size());
        }
        rows.push_back(std::move(row));
    }
}

}  // namespace

// Sizes around a block and around the reader's buffer, so that pieces start and end mid-buffer.
TEST(TarPeers, ViewsHoldWhatReadsGive) {
    th::TempDir dir;
    // 511, 512 and 513 lie around one block; 262144 is exactly 256 KiB, 300001 a little more, and
    // 1048579 is 1 MiB + 3. The last must stay the largest by far, as the cut below relies on it.
    const std::vector<std::size_t> sizes = {0, 1, 511, 512, 513, 100000, 262144, 300001, 1048579};
    std::vector<std::string> argv = {"tar", "-cf", (dir / "v.tar").string(), "-C",
                                     (dir / "in").string()};
    fs::create_directories(dir / "in");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        // Another seed for each file, so data taken from a neighbouring member would not compare
        // equal.
        th::write_file(dir / "in" / name, th::noise(sizes[i], i + 1));
        argv.push_back(name);
    }
    ASSERT_TRUE(th::peer(argv));
    // The same archive is read once through read() and once through view(). The lengths are also
    // compared with `sizes`, so both being wrong in the same way would still show.
    auto read = tt::read_file(dir / "v.tar");
    ASSERT_TRUE(read) << read.error().text;
    auto viewed = view_members(dir / "v.tar");
    ASSERT_TRUE(viewed) << viewed.error().text;
    ASSERT_EQ(viewed->size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ((*viewed)[i].path, "f" + std::to_string(i));
        EXPECT_EQ((*viewed)[i].data.size(), sizes[i]);
        EXPECT_TRUE((*viewed)[i].data == (*read)[i].data);
    }
    // Cut inside the last member's data: its view ends in damage, not in a short member.
    const auto whole = fs::file_size(dir / "v.tar");
    // Takes 610,240 bytes off the end. The zeros there fill little more than one 10,240-byte
    // record, and the last member has 1,048,579 bytes, so the cut falls inside its data however
    // the end was padded.
    fs::resize_file(dir / "v.tar", whole - 10240 - 600000);
    auto cut = view_members(dir / "v.tar");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, tar::ErrorKind::Damaged);
}
