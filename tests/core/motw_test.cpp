/*
 * Checks how a download mark, kept as raw bytes in an extended attribute, is read, written and
 * copied onto extracted files. One side of the exchange is python3, so a mistake made alike in our
 * reading and writing would still show. The remaining tests separate an absent mark from an I/O
 * error and compare the messages that engine::mark() builds in two languages. They need a
 * temporary folder whose file system holds user attributes, and /dev/shm for the largest value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/mark.hpp"
#include "quorvel/motw.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Spelled out for the python side, so the tests fail if the code under test uses another name. On
// Linux the user. prefix is the namespace ordinary programs may write.
constexpr const char* ATTR = "user.com.apple.quarantine";

motw::Origin origin_of(std::string_view s) {
    return {std::vector<std::uint8_t>(s.begin(), s.end())};
}

// Another program's view of the attribute: python3 reads and writes it independently of our code.
std::string python(const std::string& code, const fs::path& p) {
    if (!th::have("python3")) {
        ADD_FAILURE() << "peer tool python3 is missing; run scripts/setup --test";
        return {};
    }
    // With -c the first argument after the code is sys.argv[1]. Passing the path that way avoids
    // quoting it inside python source.
    auto r = th::run({"python3", "-c", "import os,sys\n" + code, p.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}
// Hex carries bytes such as 00 and ff unchanged through python's text output.
std::string peer_read_hex(const fs::path& p) {
    return python(std::string("sys.stdout.write(os.getxattr(sys.argv[1],'") + ATTR + "').hex())",
                  p);
}
// python_bytes is python source for a bytes literal. C++ reduces a double backslash to one, and
// python then turns the escape into the byte.
void peer_write(const fs::path& p, const std::string& python_bytes) {
    python(std::string("os.setxattr(sys.argv[1],'") + ATTR + "'," + python_bytes + ")", p);
}

std::string hex(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: as a signed char, ff would be -1 and index before the
    // table. Byte 3b gives digits[3] and digits[11], in lower case like python's hex().
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Switches the process-wide language for one scope. The destructor restores it even when an ASSERT
// leaves the test early.
class Language {
  public:
    explicit Language(std::uint8_t value) : saved_(i18n::LANG.load()) { i18n::LANG.store(value); }
    ~Language() { i18n::LANG.store(saved_); }

  private:
    std::uint8_t saved_;
};

// A folder on tmpfs, whose attributes may be as large as the kernel allows (ext4 keeps them in
// one block).
class ShmDir {
  public:
    ShmDir() {
        std::string templ = "/dev/shm/tolmo-test-XXXXXX";
        // mkdtemp fills in the six X in place, so it needs a writable buffer. On failure path_
        // stays empty, which the test checks and the destructor takes as nothing to remove.
        if (::mkdtemp(templ.data())) path_ = templ;
    }
    ~ShmDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

TEST(MotwOrigin, ReadsWhatAnotherProgramSet) {
    th::TempDir dir;
    const fs::path archive = dir / "download.zip";
    th::write_file(archive, "PK");
    peer_write(archive, "b'0083;65f1c2a0;Safari;\\x00\\xff'");
    auto origin = motw::Origin::read(archive);
    ASSERT_TRUE(origin) << origin.error().fmt_in(true);
    ASSERT_TRUE(*origin);
    // The length 23 is 21 characters of text plus the bytes 00 and ff; without it the string would
    // end at the zero.
    const std::string expected("0083;65f1c2a0;Safari;\0\xff", 23);
    EXPECT_EQ((*origin)->bytes, std::vector<std::uint8_t>(expected.begin(), expected.end()));

    // From the file once it is open, too.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto by_fd = motw::Origin::read(fd);
    ::close(fd);
    ASSERT_TRUE(by_fd && *by_fd);
    EXPECT_EQ(**by_fd, **origin);

    // Through a link to the archive as well.
    fs::create_symlink(archive, dir / "link.zip");
    // The link carries no mark of its own, so equal bytes mean that the read went to its target.
    auto via_link = motw::Origin::read(dir / "link.zip");
    ASSERT_TRUE(via_link && *via_link);
    EXPECT_EQ(**via_link, **origin);
}

TEST(MotwOrigin, AbsentOriginsAreNoneNotErrors) {
    th::TempDir dir;
    th::write_file(dir / "plain", "x");
    th::write_file(dir / "empty-value", "x");
    // The attribute exists with length zero, which counts as having no mark.
    peer_write(dir / "empty-value", "b''");
    // /proc has no extended attributes at all.
    for (const fs::path& p :
         {dir / "plain", dir / "empty-value", dir / "missing", fs::path("/proc/self/comm")}) {
        SCOPED_TRACE(p.string());
        auto r = motw::Origin::read(p);
        ASSERT_TRUE(r) << r.error().fmt_in(true);
        EXPECT_FALSE(*r);
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the missing one
        auto by_fd = motw::Origin::read(fd);
        ::close(fd);
        ASSERT_TRUE(by_fd) << by_fd.error().fmt_in(true);
        EXPECT_FALSE(*by_fd);
    }
}

TEST(MotwOrigin, OtherFailuresAreIoErrors) {
    th::TempDir dir;
    th::write_file(dir / "file", "x");
    // A path below a regular file fails with ENOTDIR. Unlike a file that is simply missing, this
    // is reported to the caller.
    auto not_dir = motw::Origin::read(dir / "file" / "inside");
    ASSERT_FALSE(not_dir);
    ASSERT_TRUE(not_dir.error().get<Error::Io>());
    EXPECT_EQ(not_dir.error().get<Error::Io>()->code, ENOTDIR);

    // The length 2 keeps the zero byte in the path. System calls stop at a zero and would act on
    // the existing "file" instead, so both functions have to refuse the path beforehand.
    const fs::path nul = (dir / "file").native() + std::string("\0x", 2);
    auto read = motw::Origin::read(nul);
    auto apply = origin_of("v").apply(nul);
    ASSERT_FALSE(read);
    ASSERT_FALSE(apply);
    for (const Error& r : {read.error(), apply.error()}) {
        ASSERT_TRUE(r.get<Error::Io>());
        EXPECT_EQ(r.get<Error::Io>()->text, "path contains NUL byte");
    }
}

TEST(MotwOrigin, LargestValueRoundTrips) {
    ShmDir shm;
    ASSERT_FALSE(shm.path().empty()) << "cannot create a folder under /dev/shm";
    const fs::path file = shm.path() / "big";
    th::write_file(file, "x");
    // The zero at the front and the z at the end expose a value cut at a zero byte or missing its
    // tail.
    std::string value(motw::MAX_ORIGIN, 'q');
    value[0] = '\0';
    value.back() = 'z';
    ASSERT_TRUE(origin_of(value).apply(file));
    auto back = motw::Origin::read(file);
    ASSERT_TRUE(back && *back) << (back ? "none" : back.error().fmt_in(true));
    EXPECT_EQ((*back)->bytes.size(), motw::MAX_ORIGIN);
    EXPECT_EQ((*back)->bytes, origin_of(value).bytes);
}

TEST(MotwOrigin, ApplyWritesWhatOthersRead) {
    th::TempDir dir;
    th::write_file(dir / "f", "x");
    const std::string value("0081;5f00;Chrome;\x01\x80", 19);
    ASSERT_TRUE(origin_of(value).apply(dir / "f"));
    EXPECT_EQ(peer_read_hex(dir / "f"), hex(value));
    // Replacing an existing value.
    ASSERT_TRUE(origin_of("second").apply(dir / "f"));
    EXPECT_EQ(peer_read_hex(dir / "f"), hex("second"));
}

TEST(MotwOrigin, ApplyWithoutAttributeSupport) {
    // A regular file on a file system without attributes is done; a folder there is not.
    EXPECT_TRUE(origin_of("v").apply("/proc/self/comm"));
    auto folder = origin_of("v").apply("/proc/self");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().is<Error::Io>());

    th::TempDir dir;
    // A missing file must not pass for one that cannot hold attributes, although the latter counts
    // as done.
    auto missing = origin_of("v").apply(dir / "missing");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().get<Error::Io>());
    EXPECT_EQ(missing.error().get<Error::Io>()->code, ENOENT);
}

TEST(EngineMark, CopiesTheArchivesValueOntoEveryExtractedFile) {
    th::TempDir dir;
    const fs::path archive = dir / "download.7z";
    th::write_file(archive, "7z");
    peer_write(archive, "b'0083;66a1b2c3;Firefox;7A1B2C3D-0000'");
    auto origin = motw::Origin::read(archive);
    ASSERT_TRUE(origin && *origin);

    const std::vector<fs::path> files = {dir / "out" / "a.txt", dir / "out" / "sub" / "b.bin",
                                         dir / "out" / "c"};
    fs::create_directories(dir / "out" / "sub");
    for (const fs::path& f : files) {
        // The file has to exist before it is marked; a missing one is a failure, as the message
        // test below shows.
        th::write_file(f, "member data");
        ASSERT_TRUE(engine::mark(*origin, f)) << f;
    }
    for (const fs::path& f : files)
        EXPECT_EQ(peer_read_hex(f), hex("0083;66a1b2c3;Firefox;7A1B2C3D-0000")) << f;
}

TEST(EngineMark, NoOriginMarksNothing) {
    th::TempDir dir;
    th::write_file(dir / "f", "x");
    EXPECT_TRUE(engine::mark(std::nullopt, dir / "f"));
    // With no origin there is nothing to write, so even a missing path succeeds.
    EXPECT_TRUE(engine::mark(std::nullopt, dir / "missing"));
    auto r = motw::Origin::read(dir / "f");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(EngineMark, FailuresAreMessagesInBothLanguages) {
    th::TempDir dir;
    const auto origin = std::optional<motw::Origin>(origin_of("v"));
    fs::create_directories(dir / "folder");
    th::write_file(dir / "file", "x");
    // ext4 keeps attributes within one block, so the largest value does not fit there.
    const auto too_big = std::optional<motw::Origin>(origin_of(std::string(motw::MAX_ORIGIN, 'v')));

    // origin points at one of the two values above, which must therefore outlive the rows.
    struct Row {
        std::uint8_t lang;
        fs::path path;
        const std::optional<motw::Origin>* origin;
        std::string expected;
    };
    const std::string missing = (dir / "missing").string(), folder = (dir / "folder").string(),
                      file = (dir / "file").string();
    // A folder in the file's place gives the same text as a missing file. The system's own error
    // text stays as it is in both languages.
    const std::vector<Row> rows = {
        {2, dir / "missing", &origin,
         "Could not mark " + missing +
             " with its download origin (Zone.Identifier): it was not found after extracting"},
        {1, dir / "missing", &origin,
         "无法为 " + missing + " 写入来源标记 (Zone.Identifier): 解压后未找到该文件"},
        {2, dir / "folder", &origin,
         "Could not mark " + folder +
             " with its download origin (Zone.Identifier): it was not found after extracting"},
        {2, dir / "file", &too_big,
         "Could not mark " + file +
             " with its download origin (Zone.Identifier); the file may lack security protection: "
             "No space left on device"},
        {1, dir / "file", &too_big,
         "无法为 " + file +
             " 写入来源标记 (Zone.Identifier)，文件可能缺少安全保护: No space left on device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        // The error holds finished text, so the language has to be set before the call.
        Language lang(row.lang);
        auto r = engine::mark(*row.origin, row.path);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().get<Error::Message>());
        EXPECT_EQ(r.error().get<Error::Message>()->text, row.expected);
    }
}
