// Changing existing archives end to end: a kill at any point of an update, an interrupt and a
// full disk leave the archive exactly as it was; the move deletes its sources only after the
// change is complete; d and its refusals.
#include <signal.h>
#include <sys/mount.h>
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

// A disk that fills up while the changed archive is written: the failure names it, the archive
// is as it was, and nothing is left beside it.
TEST(UpdateAtomicity, AFullDiskLeavesTheArchiveAsItWas) {
    Sandbox sb;
    cli::Tmpfs full(sb / "full", "size=1m", 0);
    if (!full.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs (" << full.error << ")";
    cli::make_zip(sb / "full" / "x.zip", {{"a.bin", cli::noise(600 << 10)}, {"b.txt", "b"}});
    th::write_file(sb / "more.bin", cli::noise(500 << 10, 2));
    const std::string before = th::read_file(sb / "full" / "x.zip");
    for (const V& args : {V{"a", "full/x.zip", "more.bin"}, V{"d", "full/x.zip", "b.txt"},
                          V{"m", "full/x.zip", "more.bin"}}) {
        SCOPED_TRACE(args[0]);
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, args[0] == "d" ? 2 : 9) << r.out << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(th::read_file(sb / "full" / "x.zip"), before);
        EXPECT_EQ(cli::tree(sb / "full"), V{"x.zip"});
        EXPECT_TRUE(fs::exists(sb / "more.bin"));
    }
}

// m deletes its sources only once the changed archive is in place (and tested, with -t); a
// change that fails deletes nothing.
TEST(UpdateMove, SourcesGoOnlyAfterTheChangeIsComplete) {
    Sandbox sb;
    th::write_file(sb / "old.txt", "old");
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "pw", (sb / "x.zip").string(), "old.txt"}, sb.root()));
    th::write_file(sb / "new.txt", "new");
    const std::string before = th::read_file(sb / "x.zip");
    Output r = sb.tolmo({"m", "-json", "-pwrong", "x.zip", "new.txt"});
    EXPECT_EQ(r.code, 11) << r.out << r.err;
    EXPECT_EQ(th::read_file(sb / "x.zip"), before);
    EXPECT_TRUE(fs::exists(sb / "new.txt"));

    r = sb.tolmo({"m", "-t", "-ppw", "x.zip", "new.txt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nUpdating archive x.zip\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nTesting archive x.zip\n\nAll OK\nDone\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(sb / "new.txt"));
    EXPECT_EQ(zip_names(sb / "x.zip"), (V{"old.txt", "new.txt"}));
    EXPECT_TRUE(th::peer({"7z", "t", "-ppw", (sb / "x.zip").string()}));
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

}  // namespace
