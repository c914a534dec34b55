/*
 * Compares the operating system layer with what the system says by other routes: python3 for
 * extended attributes and free space, /proc/meminfo for memory and nproc for processors. Failures
 * are checked by their errno, since callers have to tell a missing file from a missing attribute
 * or an unsupported one. The expectations are those of Linux, and the temporary folder needs a
 * file system that takes user attributes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "os/os.hpp"

namespace fs = std::filesystem;

namespace {

// Sets or unsets an environment variable for one test and puts the old value back.
class EnvVar {
  public:
    // The old value is copied before the change, because setenv and unsetenv may invalidate what
    // getenv returned. The name is kept as a bare pointer, so it must outlive the object, as a
    // string literal does.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was not set before is removed again rather than left empty.
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A view without a copy, so the text must live until the call that uses it returns.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Asks for the size first and then for the value, and cuts the result to the bytes really
// delivered. Errors come back as text, so a failed comparison prints the reason.
std::string read_attr(const fs::path& p, std::string_view name) {
    auto size = os::xattr_size(p, name);
    if (!size) return "<error " + size.error().text + ">";
    std::string out(*size, '\0');
    auto n = os::xattr_get(p, name, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    if (!n) return "<error " + n.error().text + ">";
    out.resize(*n);
    return out;
}

// Runs a python3 snippet with the file's path as argv[1] and answers its standard output.
std::string python(const std::string& code, const fs::path& p) {
    // A missing interpreter fails the test instead of skipping the comparison.
    if (!th::have("python3")) {
        ADD_FAILURE() << "peer tool python3 is missing; run scripts/setup --test";
        return {};
    }
    auto r = th::run({"python3", "-c", code, p.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(OsXattr, QuarantineNameLivesInTheUserNamespaceOnLinux) {
    EXPECT_EQ(os::QUARANTINE, "user.com.apple.quarantine");
}

TEST(OsXattr, ValueRoundTripsAndIsSeenByOtherPrograms) {
    th::TempDir dir;
    const fs::path file = dir / "f";
    th::write_file(file, "data");
    // Binary content, NUL bytes included, must survive unchanged.
    static constexpr char raw[] = "0083;65f1c2a0;Safari;\x00\xff\x01";
    // The explicit length keeps the NUL inside the value and drops the one that ends the literal,
    // leaving 24 bytes, or 48 hex digits below.
    const std::string value(raw, sizeof raw - 1);
    ASSERT_TRUE(os::xattr_set(file, os::QUARANTINE, bytes(value)));
    EXPECT_EQ(read_attr(file, os::QUARANTINE), value);
    EXPECT_EQ(python("import os,sys;sys.stdout.write(os.getxattr(sys.argv[1],"
                     "'user.com.apple.quarantine').hex())",
                     file),
              "303038333b36356631633261303b5361666172693b00ff01");

    // Written by another program, read by us.
    python("import os,sys;os.setxattr(sys.argv[1],'user.com.apple.quarantine',b'from-python')",
           file);
    EXPECT_EQ(read_attr(file, os::QUARANTINE), "from-python");

    ASSERT_TRUE(os::xattr_remove(file, os::QUARANTINE));
    auto gone = os::xattr_size(file, os::QUARANTINE);
    ASSERT_FALSE(gone);
    // An attribute that is absent must not look like a file system without attributes.
    EXPECT_TRUE(os::no_attribute(gone.error()));
    EXPECT_FALSE(os::not_supported(gone.error()));
}

TEST(OsXattr, LinksAreFollowed) {
    th::TempDir dir;
    th::write_file(dir / "target", "x");
    // The target is relative and resolves against the folder of the link, not the working
    // directory.
    fs::create_symlink("target", dir / "link");
    ASSERT_TRUE(os::xattr_set(dir / "link", os::QUARANTINE, bytes("via-link")));
    EXPECT_EQ(read_attr(dir / "target", os::QUARANTINE), "via-link");
    EXPECT_EQ(read_attr(dir / "link", os::QUARANTINE), "via-link");
}

TEST(OsXattr, FailuresCarryTheirErrno) {
    th::TempDir dir;
    auto missing = os::xattr_size(dir / "absent", os::QUARANTINE);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    // A missing file is a different failure from a file without the attribute.
    EXPECT_FALSE(os::no_attribute(missing.error()));

    // The buffer is too small for the value.
    th::write_file(dir / "f", "");
    ASSERT_TRUE(os::xattr_set(dir / "f", os::QUARANTINE, bytes("0123456789")));
    std::uint8_t small[4];
    // Ten bytes do not fit into four, and the call must fail rather than deliver the first part.
    auto short_read = os::xattr_get(dir / "f", os::QUARANTINE, small);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().code, ERANGE);

    // Without a namespace Linux refuses the name outright.
    auto bare = os::xattr_set(dir / "f", "com.apple.quarantine", bytes("v"));
    ASSERT_FALSE(bare);
    EXPECT_TRUE(os::not_supported(bare.error())) << bare.error().text;
}

TEST(OsXattr, PathWithNulIsRefusedRatherThanCut) {
    th::TempDir dir;
    th::write_file(dir / "f", "");
    // Cut at the NUL this would name the real file "f".
    const fs::path p = (dir / "f").native() + std::string("\0tail", 5);
    // The results are gathered first, so the loop below can hold all three calls to the same
    // error.
    auto set = os::xattr_set(p, os::QUARANTINE, bytes("v"));
    auto size = os::xattr_size(p, os::QUARANTINE);
    auto space = os::free_space(p);
    ASSERT_FALSE(set);
    ASSERT_FALSE(size);
    ASSERT_FALSE(space);
    for (const os::Error& e : {set.error(), size.error(), space.error()}) {
        EXPECT_EQ(e.code, EINVAL);
        EXPECT_EQ(e.text, "path contains NUL byte");
    }
    EXPECT_FALSE(os::xattr_size(dir / "f", os::QUARANTINE));  // nothing was set on "f"
}

TEST(OsFreeSpace, MatchesStatvfsAsAnotherProgramSeesIt) {
    th::TempDir dir;
    const auto theirs = [&] {
        const std::string text = python(
            "import os,sys;s=os.statvfs(sys.argv[1]);print(s.f_bavail*(s.f_frsize or s.f_bsize))",
            dir.path());
        EXPECT_FALSE(text.empty());
        // Empty text would make std::stod throw, and the failure has already been recorded.
        return text.empty() ? 0.0 : std::stod(text);
    };
    // Other processes write meanwhile, so ours is asked between two readings of theirs and may
    // stray from them by what others write in that time.
    const double before = theirs();
    auto ours = os::free_space(dir.path());
    const double after = theirs();
    ASSERT_TRUE(ours) << ours.error().text;
    EXPECT_GT(*ours, 0u);
    // Allows 256 MiB beyond either reading of the other program.
    const double a = static_cast<double>(*ours), slack = 256.0 * 1024 * 1024;
    EXPECT_GE(a, std::min(before, after) - slack) << before << " " << after;
    EXPECT_LE(a, std::max(before, after) + slack) << before << " " << after;

    auto missing = os::free_space(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(OsFullSync, SyncsFilesAndReportsBadDescriptors) {
    th::TempDir dir;
    const int fd = ::open((dir / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    EXPECT_TRUE(os::full_sync(fd));
    ::close(fd);

    // No descriptor has the number -1, while the pipe below is a valid descriptor of a kind that
    // cannot be synced. The two give different errors.
    auto bad = os::full_sync(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, EBADF);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The result is kept until both ends are closed, because a failing ASSERT leaves the test at
    // once.
    auto pipe_sync = os::full_sync(p[1]);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_FALSE(pipe_sync);
    EXPECT_EQ(pipe_sync.error().code, EINVAL);
}

TEST(OsMemory, PhysicalMemoryMatchesMeminfo) {
    auto mem = os::physical_memory();
    ASSERT_TRUE(mem);
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    // Reads the first word of each line and skips the rest until MemTotal turns up, whose value is
    // in KiB.
    while (in >> key) {
        if (key == "MemTotal:") {
            in >> kib;
            break;
        }
        in.ignore(1 << 12, '\n');
    }
    ASSERT_GT(kib, 0u);
    const double diff = static_cast<double>(*mem) - static_cast<double>(kib) * 1024.0;
    // Less than 1 MiB apart is close enough.
    EXPECT_LT(std::abs(diff), 1024.0 * 1024) << *mem << " vs " << kib << " KiB";
}

TEST(OsSelf, OwnPathIsThisTestProgram) {
    auto self = os::self_path();
    ASSERT_TRUE(self) << self.error().text;
    EXPECT_TRUE(self->is_absolute());
    EXPECT_TRUE(fs::is_regular_file(*self));
    // Tied to the name of the built test program, so renaming that target means changing this
    // line.
    EXPECT_EQ(self->filename(), "test_os");
}

TEST(OsTempDir, TmpdirElseSlashTmpAndNothingElse) {
    // Both stay set for the whole test, so reading either of them would show in the cases below.
    EnvVar tmp("TMP", "/should/not/be/read");
    EnvVar temp("TEMP", "/should/not/be/read");
    {
        EnvVar t("TMPDIR", "/some/where");
        EXPECT_EQ(os::temp_dir(), "/some/where");
    }
    {
        // An empty value counts as unset.
        EnvVar t("TMPDIR", "");
        EXPECT_EQ(os::temp_dir(), "/tmp");
    }
    {
        EnvVar t("TMPDIR", std::nullopt);
        EXPECT_EQ(os::temp_dir(), "/tmp");
    }
    {
        // A folder that does not exist is still the answer: callers report their own failure.
        EnvVar t("TMPDIR", "/no/such/folder");
        EXPECT_EQ(os::temp_dir(), "/no/such/folder");
    }
}

TEST(OsProcessors, CountMatchesNproc) {
    // nproc respects the processors this process may run on, so counting all installed ones would
    // differ under a restricted set.
    const unsigned n = os::processor_count();
    EXPECT_GE(n, 1u);
    auto r = th::run({"nproc"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(std::to_string(n) + "\n", r.out);
}
