// Changing existing archives end to end: a kill at any point of an update, an interrupt and a
// full disk leave the archive exactly as it was; the move deletes its sources only after the
// change is complete; d and its refusals. For 7z and tar archives, rebuilt: u and f against the
// stored times, a self-extractor that stays one, a case-folding disk that would merge two
// members, interrupts and a kill during a rebuild.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "harness.hpp"
#include "json_check.hpp"
#include "quorvel/debris.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;
using V = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using cli::tolmo_in;
using cli::zip_names;

// About 50 MB in 25 stored members m00.bin ... m24.bin of bytes that do not compress.
void big_zip(const fs::path& zip) {
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import random, sys, zipfile\n"
                          "r = random.Random(7)\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "    for i in range(25):\n"
                          "        z.writestr('m%02d.bin' % i, r.randbytes(2 << 20))\n",
                          zip.string()}));
}

// Whether two files hold the same bytes (cmp reads them without holding 50 MB in the test).
bool same_bytes(const fs::path& a, const fs::path& b) {
    return th::run({"cmp", "-s", a.string(), b.string()}).code == 0;
}

// The folder holds exactly `expected`, and besides at most temporary siblings of `archive` that
// the runs `killed` left; answers how many of those there are.
std::size_t only_with_siblings(const fs::path& folder, const V& expected,
                               const std::string& archive, const std::vector<pid_t>& killed) {
    V found = cli::tree(folder);
    const std::size_t all = found.size();
    std::erase_if(found, [&](const std::string& name) {
        const auto owner = quorvel::debris::owner(quorvel::debris::Kind::Sibling, name, archive);
        return owner && std::find(killed.begin(), killed.end(), *owner) != killed.end();
    });
    EXPECT_EQ(found, expected);
    return all - found.size();
}

void write_dated(const fs::path& p, const std::string& data, std::time_t when) {
    th::write_file(p, data);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A member's data as bsdtar reads it (7z and every tar alike).
std::string member(const fs::path& archive, const std::string& name) {
    Output r = th::run({"bsdtar", "-xOf", archive.string(), name});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// The rebuilds' scratch folders left in the sandbox's temporary folder.
V scratch_left(const Sandbox& sb) {
    V left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb.tmp(), ec))
        if (e.path().filename().string().starts_with("quorvel-update-"))
            left.push_back(e.path().filename().string());
    return left;
}

constexpr std::time_t Y2001 = 981173106, Y2005 = 1104537600, Y2010 = 1262304000, Y2011 = 1293840000;

// A kill (SIGKILL) at points spread over a whole update or deletion of a 50 MB archive leaves
// it byte for byte as it was, with at most the killed run's temporary beside it; an interrupt
// leaves not even that; and the next run neither takes the leftovers as inputs nor trips over
// them.
TEST(UpdateAtomicity, AKillOrAnInterruptAtAnyPointLeavesTheArchiveAsItWas) {
    Sandbox sb;
    const fs::path w = sb / "w";
    fs::create_directories(w);
    const fs::path original = sb / "original.zip";
    big_zip(original);
    fs::copy_file(original, w / "big.zip");
    th::write_file(w / "small.txt", "small");
    const V plain{"big.zip", "small.txt"};
    const auto restore = [&] {
        fs::copy_file(original, w / "big.zip", fs::copy_options::overwrite_existing);
    };
    // The run's output files exist even when it is killed before it opens them.
    const auto background = [&](const V& args, const std::string& tag) {
        th::write_file(sb / (".out-" + tag), "");
        th::write_file(sb / (".err-" + tag), "");
        return std::make_unique<cli::Background>(sb, w, args, tag);
    };

    // Interrupted while it writes: cancelled, and the temporary goes.
    for (const V& args : {V{"d", "big.zip", "m03.bin"}, V{"a", "big.zip", "small.txt"}}) {
        SCOPED_TRACE(args[0]);
        auto run = background(args, "int");
        if (cli::writing(*run, w, "big.zip")) {
            run->signal(SIGINT);
            Output r = run->finish();
            EXPECT_EQ(r.code, 255) << r.out << r.err;
            EXPECT_EQ(cli::tree(w), plain);
            EXPECT_TRUE(same_bytes(w / "big.zip", original));
        } else {
            std::cerr << args[0] << " ended before it could be interrupted\n";
            run->finish();
            restore();
        }
    }

    // How long a whole deletion takes here, to spread the kills over it.
    const fs::path timing = sb / "timing";
    fs::create_directories(timing);
    fs::copy_file(original, timing / "big.zip");
    const auto start = Clock::now();
    ASSERT_EQ(tolmo_in(sb, timing, {"d", "big.zip", "m03.bin"}).code, 0);
    const auto whole = Clock::now() - start;
    fs::remove_all(timing);

    // Every other kill is blind, spread over a whole run (start, listing, writing, renaming);
    // the others come while the temporary is being written.
    std::vector<pid_t> killed;
    std::size_t mid_write = 0;
    constexpr int POINTS = 16;
    for (int i = 0; i < POINTS; ++i) {
        const bool adding = i % 4 >= 2;
        const V args = adding ? V{"a", "big.zip", "small.txt"} : V{"d", "big.zip", "m03.bin"};
        SCOPED_TRACE(std::to_string(i) + " " + args[0]);
        auto run = background(args, "kill");
        const bool blind = i % 2 == 0;
        if (blind)
            std::this_thread::sleep_for(whole * i / POINTS);
        else if (!cli::writing(*run, w, "big.zip"))
            std::cerr << "run " << i << " ended before it wrote\n";
        run->signal(SIGKILL);
        killed.push_back(run->pid());
        Output r = run->finish();
        EXPECT_TRUE(r.signal == SIGKILL || r.code == 0) << r.out << r.err;
        const std::size_t left = only_with_siblings(w, plain, "big.zip", killed);
        if (same_bytes(w / "big.zip", original)) {
            if (!blind && left > 0) ++mid_write;
            continue;
        }
        // Killed after the rename (or not at all): the change is complete.
        V names = zip_names(w / "big.zip");
        EXPECT_EQ(names.size(), adding ? 26u : 24u);
        EXPECT_EQ(std::count(names.begin(), names.end(), "m03.bin"), adding ? 1 : 0);
        restore();
    }
    EXPECT_GT(mid_write, 0u) << "no kill came while a temporary was being written";

    // With no file arguments the inputs are "*": the leftovers are no input, and they go.
    Output r = tolmo_in(sb, w, {"a", "-json", "big.zip"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'added'))"), "['small.txt']\n");
    EXPECT_EQ(cli::tree(w), plain);
    const V names = zip_names(w / "big.zip");
    ASSERT_EQ(names.size(), 26u);
    EXPECT_EQ(names.back(), "small.txt");
}

// A disk that fills up, where the changed archive is written (a ZIP rewritten, a 7z or a tar
// rebuilt) or where a rebuild's scratch folder is: the failure names it, the archive is as it
// was, and nothing is left beside it or in the temporary folder.
TEST(UpdateAtomicity, AFullDiskLeavesTheArchiveAsItWas) {
    Sandbox sb;
    cli::Tmpfs full(sb / "full", "size=1m", 0);
    if (!full.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs (" << full.error << ")";
    th::write_file(sb / "src/a.bin", cli::noise(600 << 10));
    th::write_file(sb / "src/b.txt", "b");
    th::write_file(sb / "more.bin", cli::noise(500 << 10, 2));
    for (const std::string name : {"x.zip", "x.7z", "x.tar.gz"}) {
        SCOPED_TRACE(name);
        const fs::path archive = sb / "full" / name;
        if (name == "x.zip")
            cli::make_zip(archive, {{"a.bin", cli::noise(600 << 10)}, {"b.txt", "b"}});
        else
            ASSERT_TRUE(th::peer({"bsdtar", "-caf", archive.string(), "-C", (sb / "src").string(),
                                  "a.bin", "b.txt"}));
        const std::string before = th::read_file(archive);
        for (const V& args : {V{"a", "full/" + name, "more.bin"}, V{"d", "full/" + name, "b.txt"},
                              V{"m", "full/" + name, "more.bin"}}) {
            SCOPED_TRACE(args[0]);
            Output r = sb.tolmo(args);
            EXPECT_EQ(r.code, args[0] == "d" ? 2 : 9) << r.out << r.err;
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
            EXPECT_EQ(th::read_file(archive), before);
            EXPECT_EQ(cli::tree(sb / "full"), V{name});
            EXPECT_TRUE(fs::exists(sb / "more.bin"));
            EXPECT_EQ(scratch_left(sb), V{});
        }
        fs::remove(archive);
    }

    // The scratch folder's disk is the one that is full.
    cli::Tmpfs small(sb / "small-tmp", "size=256k", 0);
    ASSERT_EQ(small.error, "");
    Sandbox elsewhere;
    elsewhere.env = sb.env;
    elsewhere.env["TMPDIR"] = (sb / "small-tmp").string();
    const fs::path archive = sb / "x.7z";
    ASSERT_TRUE(th::peer(
        {"bsdtar", "-caf", archive.string(), "-C", (sb / "src").string(), "a.bin", "b.txt"}));
    const std::string before = th::read_file(archive);
    Output r = cli::tolmo_in(elsewhere, sb.root(), {"a", "x.7z", "more.bin"});
    EXPECT_EQ(r.code, 9) << r.out << r.err;
    EXPECT_EQ(th::read_file(archive), before);
    EXPECT_TRUE(fs::is_empty(sb / "small-tmp"));
    EXPECT_EQ(cli::tree(sb.root()), (V{".tmp/", "full/", "more.bin", "small-tmp/", "src/",
                                       "src/a.bin", "src/b.txt", "x.7z"}));
}

// m deletes its sources only once the changed archive is in place (and tested, with -t): a ZIP
// rewritten, a 7z rebuilt; a change that fails deletes nothing.
TEST(UpdateMove, SourcesGoOnlyAfterTheChangeIsComplete) {
    for (const std::string archive : {"x.zip", "x.7z"}) {
        SCOPED_TRACE(archive);
        const bool zip = archive == "x.zip";
        Sandbox sb;
        th::write_file(sb / "old.txt", "old");
        ASSERT_TRUE(th::peer(zip ? V{"zip", "-q", "-P", "pw", archive, "old.txt"}
                                 : V{"7zz", "a", "-bso0", "-ppw", "-mhe=on", archive, "old.txt"},
                             sb.root()));
        th::write_file(sb / "new.txt", "new");
        const std::string before = th::read_file(sb / archive);
        // A wrong password for the ZIP; none for the 7z, whose header is encrypted.
        Output r = sb.tolmo(zip ? V{"m", "-json", "-pwrong", archive, "new.txt"}
                                : V{"m", "-json", archive, "new.txt"});
        EXPECT_EQ(r.code, 11) << r.out << r.err;
        EXPECT_EQ(th::read_file(sb / archive), before);
        EXPECT_TRUE(fs::exists(sb / "new.txt"));

        r = sb.tolmo({"m", "-t", "-ppw", archive, "new.txt"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\nUpdating archive " + archive + "\n\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nTesting archive " + archive + "\n\nAll OK\nDone\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(sb / "new.txt"));
        EXPECT_TRUE(th::peer({"7z", "t", "-ppw", (sb / archive).string()}));
        if (zip) {
            EXPECT_EQ(zip_names(sb / archive), (V{"old.txt", "new.txt"}));
        } else {
            Output listed = th::run({"7zz", "l", "-ba", "-slt", "-ppw", (sb / archive).string()});
            EXPECT_NE(listed.out.find("Path = new.txt"), std::string::npos) << listed.out;
            EXPECT_NE(listed.out.find("Path = old.txt"), std::string::npos) << listed.out;
        }
    }
}

TEST(ChangingCommands, DeleteShowsWhatGoesAndBothRefuseWhatCannotChange) {
    Sandbox sb;
    cli::make_zip(sb / "a.zip",
                  {{"docs/", ""}, {"docs/x.txt", "x"}, {"docs/y.txt", "y"}, {"top.txt", "t"}});
    Output r = sb.tolmo({"d", "a.zip", "docs"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\nDeleting from a.zip\n\nDeleting    docs\\\nDeleting    docs\\x.txt\n"
                         "Deleting    docs\\y.txt\nDone\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(zip_names(sb / "a.zip"), V{"top.txt"});
    // Deleting every member leaves an empty archive that the peers read.
    r = sb.tolmo({"d", "-json", "a.zip", "*"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::py_json(r.out,
                          "print([(get(a,'archive'), get(a,'deleted')) for a in "
                          "get(doc,'archives')])"),
              "[('a.zip', ['top.txt'])]\n");
    EXPECT_EQ(zip_names(sb / "a.zip"), V{});
    EXPECT_TRUE(th::peer({"7z", "t", (sb / "a.zip").string()}));

    // A split archive is refused with the reason, and so is emptying a 7z; nothing changes.
    cli::make_zip(sb / "b.zip", {{"b.txt", "b"}});
    fs::copy_file(sb / "b.zip", sb / "s.zip.001");
    ASSERT_TRUE(th::peer({"7z", "a", "-bso0", (sb / "c.7z").string(), (sb / "b.zip").string()}));
    for (const auto& [archive, reason] :
         {std::pair<std::string, std::string>{"s.zip.001", "A split archive cannot be changed"},
          {"c.7z",
           "The archive would be empty; to remove the whole archive, delete it in its "
           "folder"}}) {
        SCOPED_TRACE(archive);
        const std::string kept = th::read_file(sb / archive);
        r = sb.tolmo({"d", archive, "*"});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(th::read_file(sb / archive), kept);
    }
    // Adding: the same refusals, and a single compressed stream holds one file only.
    ASSERT_TRUE(th::peer({"sh", "-c", "gzip -c b.zip > one.gz"}, sb.root()));
    for (const auto& [archive, reason] :
         {std::pair<std::string, std::string>{"s.zip.001", "A split archive cannot be changed"},
          {"one.gz",
           "GZip is a single-file format: it holds one file, and nothing can be "
           "added to it."}}) {
        SCOPED_TRACE(archive);
        const std::string kept = th::read_file(sb / archive);
        r = sb.tolmo({"a", archive, "b.zip"});
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(th::read_file(sb / archive), kept);
    }
}

// --- 7z and tar archives, rebuilt ---------------------------------------------------------

// A rebuild keeps every member's stored time, so u and f go on comparing against it: a source
// changed after the rebuild but dated before it still replaces its member.
TEST(RebuildCommands, UAndFCompareWithTheStoredTimesOfARebuiltArchive) {
    for (const char* archive : {"x.7z", "x.tar.gz"}) {
        SCOPED_TRACE(archive);
        Sandbox sb;
        write_dated(sb / "a.txt", "v1", Y2001);
        th::write_file(sb / "b.txt", "b");
        ASSERT_TRUE(th::peer({"bsdtar", "-caf", archive, "a.txt", "b.txt"}, sb.root()));
        th::write_file(sb / "c.txt", "c");
        Output r = sb.tolmo({"a", archive, "c.txt"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;

        write_dated(sb / "a.txt", "v2", Y2010);
        r = sb.tolmo({"u", archive, "a.txt"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(member(sb / archive, "a.txt"), "v2");
        // Older than the member now stored: kept out.
        write_dated(sb / "a.txt", "v3", Y2005);
        r = sb.tolmo({"f", archive, "a.txt"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Nothing to update"), std::string::npos) << r.out;
        EXPECT_EQ(member(sb / archive, "a.txt"), "v2");
        write_dated(sb / "a.txt", "v4", Y2011);
        r = sb.tolmo({"f", archive, "a.txt"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(member(sb / archive, "a.txt"), "v4");
        EXPECT_EQ(member(sb / archive, "b.txt"), "b");
        EXPECT_EQ(member(sb / archive, "c.txt"), "c");
        EXPECT_EQ(scratch_left(sb), V{});
    }
}

// m deletes its sources only once a compressed tar is rebuilt and tested; python3's tarfile
// reads the result.
TEST(RebuildCommands, MoveIntoACompressedTar) {
    Sandbox sb;
    th::write_file(sb / "old.txt", "old");
    ASSERT_TRUE(th::peer({"sh", "-c", "tar -cf - old.txt | xz > y.tar.xz"}, sb.root()));
    th::write_file(sb / "more.txt", "more");
    Output r = sb.tolmo({"m", "-t", "y.tar.xz", "more.txt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(sb / "more.txt"));
    Output names = th::run({"python3", "-c",
                            "import sys, tarfile\n"
                            "print(tarfile.open(sys.argv[1], 'r:xz').getnames())",
                            (sb / "y.tar.xz").string()});
    EXPECT_EQ(names.out, "['more.txt', 'old.txt']\n") << names.err;
    EXPECT_EQ(scratch_left(sb), V{});
}

// A self-extracting archive changed by a or d is still one: the module as it was, its marker,
// and the changed 7z archive behind it, which 7-Zip and tolmo read.
TEST(RebuildCommands, ASelfExtractorStaysOne) {
    Sandbox sb;
    th::write_file(sb / "in/a.txt", "alpha");
    th::write_file(sb / "in/b.txt", "beta");
    th::write_file(sb / "more.txt", "more");
    const std::string image = cli::build_module(sb, "x86_64-w64-mingw32-gcc", "stub.exe");
    ASSERT_FALSE(image.empty());
    const fs::path tolmo = cli::install(sb, image);
    Output r = cli::run_installed(sb, tolmo, {"a", "-sfx", "out", "in"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string made = th::read_file(sb / "out.exe");
    const std::size_t marker = made.find("QuorvelSFX");
    ASSERT_NE(marker, std::string::npos);

    r = cli::run_installed(sb, tolmo, {"a", "out.exe", "more.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = cli::run_installed(sb, tolmo, {"d", "out.exe", "in/a.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string changed = th::read_file(sb / "out.exe");
    EXPECT_EQ(changed.substr(0, marker + 16), made.substr(0, marker + 16));
    ASSERT_TRUE(th::peer({"7zz", "t", "out.exe"}, sb.root()));
    Output listed = th::run({"7zz", "l", "-ba", "-slt", (sb / "out.exe").string()});
    EXPECT_NE(listed.out.find("Path = more.txt"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Path = in/b.txt"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Path = in/a.txt"), std::string::npos) << listed.out;
    r = sb.tolmo({"x", "out.exe", "own/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(th::read_file(sb / "own/more.txt"), "more");
    EXPECT_EQ(th::read_file(sb / "own/in/b.txt"), "beta");
    EXPECT_FALSE(fs::exists(sb / "own/in/a.txt"));
}

// On a disk that folds case, README and readme come out of the archive as one file: the
// rebuild sees one member missing and refuses, rather than write an archive without it.
TEST(RebuildCommands, ACaseFoldingDiskCannotMergeTwoMembers) {
    Sandbox sb;
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import io, sys, tarfile\n"
                          "with tarfile.open(sys.argv[1], 'w') as t:\n"
                          "    for name, data in (('README', b'upper'), ('readme', b'lower!')):\n"
                          "        i = tarfile.TarInfo(name); i.size = len(data)\n"
                          "        t.addfile(i, io.BytesIO(data))\n",
                          (sb / "x.tar").string()}));
    th::write_file(sb / "n.txt", "n");
    const std::string before = th::read_file(sb / "x.tar");
    Sandbox folded;
    folded.env = sb.env;
    folded.env["LD_PRELOAD"] = TOLMO_CASE_FOLD_SHIM;
    folded.env["TOLMO_SHIM_FOLD"] = "1";
    // The shim comes before the sanitizer's runtime in the preload order.
    const char* asan = std::getenv("ASAN_OPTIONS");
    folded.env["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    Output r = cli::tolmo_in(folded, sb.root(), {"a", "x.tar", "n.txt"});
    EXPECT_EQ(r.code, 9) << r.out << r.err;
    EXPECT_NE(r.err.find("README: this member cannot be carried into the changed archive: it "
                         "does not come out of the archive under its own name"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(th::read_file(sb / "x.tar"), before);
    EXPECT_EQ(cli::tree(sb.root()), (V{".tmp/", "n.txt", "x.tar"}));
    EXPECT_EQ(scratch_left(sb), V{});

    // Where names keep their case, both members are carried over.
    r = sb.tolmo({"a", "x.tar", "n.txt"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(member(sb / "x.tar", "README"), "upper");
    EXPECT_EQ(member(sb / "x.tar", "readme"), "lower!");
}

// An interrupt (SIGINT) while the archive is extracted into the scratch folder or while the
// new archive is written: cancelled, the archive as it was, no temporary and no scratch folder.
// A kill (SIGKILL) leaves at most the killed run's temporary and scratch folder, which the next
// run neither takes as inputs nor trips over, and sweeps.
TEST(RebuildAtomicity, AnInterruptOrAKillLeavesTheArchiveAsItWas) {
    Sandbox sb;
    const fs::path w = sb / "w";
    for (int i = 0; i < 4; ++i)
        th::write_file(w / ("m" + std::to_string(i) + ".bin"), cli::noise(1 << 20, i + 1));
    ASSERT_TRUE(th::peer(
        {"7zz", "a", "-bso0", "-mx1", "big.7z", "m0.bin", "m1.bin", "m2.bin", "m3.bin"}, w));
    for (int i = 0; i < 4; ++i) fs::remove(w / ("m" + std::to_string(i) + ".bin"));
    th::write_file(w / "small.txt", "small");
    const std::string original = th::read_file(w / "big.7z");
    const V plain{"big.7z", "small.txt"};
    const auto background = [&](const V& args, const std::string& tag) {
        th::write_file(sb / (".out-" + tag), "");
        th::write_file(sb / (".err-" + tag), "");
        return std::make_unique<cli::Background>(sb, w, args, tag);
    };
    // Waits until the run's scratch folder holds something.
    const auto extracting = [&](const cli::Background& run) {
        const std::string mine = "quorvel-update-" + std::to_string(run.pid()) + "-";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && !run.ended()) {
            for (const auto& s : scratch_left(sb)) {
                std::error_code ec;
                if (s.starts_with(mine) && !fs::is_empty(sb.tmp() / s, ec)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };

    for (bool writing : {false, true}) {
        for (const V& args : {V{"d", "big.7z", "m1.bin"}, V{"a", "big.7z", "small.txt"}}) {
            SCOPED_TRACE(args[0] + (writing ? " writing" : " extracting"));
            auto run = background(args, "int");
            const bool caught = writing ? cli::writing(*run, w, "big.7z") : extracting(*run);
            ASSERT_TRUE(caught) << "the run ended before it could be interrupted";
            run->signal(SIGINT);
            Output r = run->finish();
            EXPECT_EQ(r.code, 255) << r.out << r.err;
            EXPECT_EQ(cli::tree(w), plain);
            EXPECT_EQ(th::read_file(w / "big.7z"), original);
            EXPECT_EQ(scratch_left(sb), V{});
        }
    }

    auto run = background({"a", "big.7z", "small.txt"}, "kill");
    ASSERT_TRUE(cli::writing(*run, w, "big.7z"));
    run->signal(SIGKILL);
    const pid_t killed = run->pid();
    Output r = run->finish();
    EXPECT_EQ(r.signal, SIGKILL) << r.out << r.err;
    EXPECT_EQ(th::read_file(w / "big.7z"), original);
    V left = cli::tree(w);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(quorvel::debris::owner(quorvel::debris::Kind::Sibling, left[1], "big.7z"), killed);
    EXPECT_EQ(scratch_left(sb).size(), 1u);

    // With no file arguments the inputs are "*": the leftovers are no input, and they go.
    r = cli::tolmo_in(sb, w, {"a", "-json", "big.7z"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'added'))"), "['small.txt']\n");
    EXPECT_EQ(cli::tree(w), plain);
    EXPECT_EQ(scratch_left(sb), V{});
    EXPECT_EQ(member(w / "big.7z", "small.txt"), "small");
    EXPECT_EQ(member(w / "big.7z", "m3.bin"), cli::noise(1 << 20, 4));
}

}  // namespace
