/*
 * Checks how leftover temporary entries are tied to the process that made them, and that sweeping
 * deletes only those whose process is gone. The first test feeds generated names back through the
 * owner lookup and expects this process's id, then tries near-miss names that must yield no owner.
 * The second fills one folder with entries named after an ended and a running process, sweeps it
 * through a directory descriptor, and checks what remains. Both process ids must exist before the
 * entries are written, since the ids are part of the names.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <string>

#include "harness.hpp"
#include "live_child.hpp"
#include "quorvel/debris.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// The id of a process of our own that has ended and been reaped: no process holds it now (a
// new one could take it later, which would only keep debris a while longer).
long ended_pid() {
    const pid_t child = ::fork();
    // _exit skips exit handlers and stdio flushing, so the child cannot print the parent's
    // buffered test output a second time.
    if (child == 0) ::_exit(0);
    EXPECT_GT(child, 0) << "fork failed";
    th::reap_child(child, nullptr, 0);
    return child;
}

// Permissions are replaced last, giving exactly 0700 whatever the umask. The nested file means
// that removing the folder takes a recursive delete.
void make_private_folder(const fs::path& p) {
    fs::create_directories(p / "inner");
    th::write_file(p / "inner" / "decrypted.txt", "secret");
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

TEST(Debris, NamesCarryTheirOwnerAndNothingElseMatches) {
    const long me = ::getpid();
    EXPECT_EQ(debris::owner(debris::Kind::Part, debris::name(debris::Kind::Part, {}, 7)), me);
    EXPECT_EQ(debris::owner(debris::Kind::Staging, debris::name(debris::Kind::Staging)), me);
    EXPECT_EQ(debris::owner(debris::Kind::Print, debris::name(debris::Kind::Print)), me);
    EXPECT_EQ(debris::owner(debris::Kind::Update, debris::name(debris::Kind::Update, {}, 9)), me);
    // The archive name goes into both calls because a sibling's name is built from it and matched
    // against it.
    for (unsigned n : {0u, 2u})
        EXPECT_EQ(debris::owner(debris::Kind::Sibling,
                                debris::name(debris::Kind::Sibling, "a.zip", n), "a.zip"),
                  me);
    struct Case {
        debris::Kind kind;
        const char* entry;
    };
    // Each entry breaks one part of a pattern: a missing or empty counter, a non-numeric or zero
    // id, trailing characters, another archive's name, or an id too large for 64 bits.
    // ".tolmo-part-12-1" does start with the staging prefix, but "part-12-1" is not a number.
    const Case strangers[] = {
        {debris::Kind::Part, ".tolmo-part-12"},
        {debris::Kind::Part, ".tolmo-part-12-"},
        {debris::Kind::Part, ".tolmo-part-x-1"},
        {debris::Kind::Part, ".tolmo-part-0-1"},
        {debris::Kind::Part, ".tolmo-part-12-1a"},
        {debris::Kind::Staging, ".tolmo-"},
        {debris::Kind::Staging, ".tolmo-12a"},
        {debris::Kind::Staging, ".tolmo-part-12-1"},
        {debris::Kind::Print, "tolmo-print-"},
        {debris::Kind::Print, "tolmo-print-1 2"},
        {debris::Kind::Sibling, "a.zip.quorvel-new"},
        {debris::Kind::Sibling, "b.zip.12.quorvel-new"},
        {debris::Kind::Sibling, "a.zip.12-.quorvel-new"},
        {debris::Kind::Sibling, "a.zipx.12.quorvel-new"},
        {debris::Kind::Staging, ".tolmo-99999999999999999999999"},
        {debris::Kind::Update, "quorvel-update-12"},
        {debris::Kind::Update, "quorvel-update-12-x"},
        {debris::Kind::Update, ".tolmo-part-12-1"},
    };
    for (const auto& c : strangers)
        EXPECT_FALSE(debris::owner(c.kind, c.entry, "a.zip")) << c.entry;
}

TEST(Debris, SweepRemovesOnlyWhatEndedOwnersLeft) {
    th::TempDir tmp;
    const fs::path d = tmp.path();
    const std::string dead = std::to_string(ended_pid());
    th::LiveChild live;
    const std::string alive = std::to_string(live.pid);

    th::write_file(d / (".tolmo-part-" + dead + "-1"), "partial");
    th::write_file(d / (".tolmo-part-" + alive + "-1"), "being written");
    th::write_file(d / "outside.txt", "kept");
    // The name alone would qualify for removal, so the entry's type must save it; the target's
    // content is checked later to show that the link was not followed.
    fs::create_symlink(d / "outside.txt", d / (".tolmo-part-" + dead + "-2"));
    make_private_folder(d / (".tolmo-" + dead));
    make_private_folder(d / (".tolmo-" + alive));
    // Appending a digit keeps the name well formed: 4321 becomes 43210.
    fs::create_directories(d / (".tolmo-" + dead + "0"));  // a user's folder: not private
    fs::permissions(d / (".tolmo-" + dead + "0"), fs::perms::all, fs::perm_options::replace);
    th::write_file(d / ("a.zip." + dead + ".quorvel-new"), "stale");
    th::write_file(d / ("a.zip." + dead + "-3.quorvel-new"), "stale");
    th::write_file(d / ("a.zip." + alive + ".quorvel-new"), "live");
    th::write_file(d / ("b.zip." + dead + ".quorvel-new"), "another archive's");

    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    // Stops the test here if the open failed, so no sweep runs on descriptor -1.
    ASSERT_GE(fd, 0);
    debris::sweep(fd, debris::Kind::Part);
    debris::sweep(fd, debris::Kind::Staging);
    debris::sweep(fd, debris::Kind::Sibling, "a.zip");
    ::close(fd);

    EXPECT_FALSE(fs::exists(d / (".tolmo-part-" + dead + "-1")));
    EXPECT_TRUE(fs::exists(d / (".tolmo-part-" + alive + "-1")));
    EXPECT_TRUE(fs::is_symlink(d / (".tolmo-part-" + dead + "-2")));  // only regular files
    EXPECT_EQ(th::read_file(d / "outside.txt"), "kept");
    EXPECT_FALSE(fs::exists(d / (".tolmo-" + dead)));
    // Looks for the innermost file, since a sweep that emptied the folder but left it standing
    // would pass a check on the folder alone.
    EXPECT_TRUE(fs::exists(d / (".tolmo-" + alive) / "inner" / "decrypted.txt"));
    EXPECT_TRUE(fs::exists(d / (".tolmo-" + dead + "0")));
    EXPECT_FALSE(fs::exists(d / ("a.zip." + dead + ".quorvel-new")));
    EXPECT_FALSE(fs::exists(d / ("a.zip." + dead + "-3.quorvel-new")));
    EXPECT_TRUE(fs::exists(d / ("a.zip." + alive + ".quorvel-new")));
    EXPECT_TRUE(fs::exists(d / ("b.zip." + dead + ".quorvel-new")));
}
