#pragma once
// Archives for the end-to-end tests, made by python3's zipfile with fixed member times, and the
// other pieces the end-to-end tests share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "quorvel/debris.hpp"

namespace cli {

namespace fs = std::filesystem;

struct Member {
    std::string name;  // a name ending in '/' is a folder
    std::string data;
    bool deflate = false;
};

// A tmpfs mounted on a folder of the test's own sandbox for the life of the object (the tests run
// as root); `error` says why when it could not be mounted.
struct Tmpfs {
    Tmpfs(const fs::path& at, const std::string& data, unsigned long flags) : path(at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", flags, data.c_str()) != 0)
            error = std::strerror(errno);
    }
    ~Tmpfs() {
        if (error.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    fs::path path;
    std::string error;
};

// A tolmo run of our own in the background, its output in files beside the sandbox's folders.
// Only the pid this fork returned is ever signalled, and it is reaped before the test ends.
class Background {
  public:
    Background(const th::Sandbox& sb, const fs::path& cwd, const std::vector<std::string>& args,
               const std::string& tag)
        : out_(sb / (".out-" + tag)), err_(sb / (".err-" + tag)) {
        std::vector<std::string> argv{th::tolmo_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = sb.env;
        for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(k); v && !env.contains(k)) env[k] = v;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        for (auto& e : env_text) cenv.push_back(e.data());
        cargv.push_back(nullptr);
        cenv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        EXPECT_GT(pid_, 0) << "fork failed";
    }
    ~Background() {
        th::signal_child(pid_, SIGKILL);
        th::reap_child(pid_, nullptr, 0);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { th::signal_child(pid_, sig); }
    // Waits for the end and collects what it printed.
    th::Output finish() {
        th::Output o;
        int status = 0;
        if (pid_ > 0 && th::reap_child(pid_, &status, 0) == pid_) {
            if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
        }
        pid_ = -1;
        o.out = th::read_file(out_);
        o.err = th::read_file(err_);
        return o;
    }
    // Whether the run has ended, leaving it to finish() to reap.
    bool ended() const {
        siginfo_t info{};
        return pid_ <= 0 ||
               ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
               info.si_pid != 0;
    }

  private:
    pid_t pid_ = -1;
    fs::path out_, err_;
};

// Waits until the run's temporary sibling of `archive` in `folder` holds data; false when the
// run ended first or nothing came within a minute.
inline bool writing(const Background& run, const fs::path& folder, const std::string& archive) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (quorvel::debris::owner(quorvel::debris::Kind::Sibling, e.path().filename().native(),
                                       archive) == run.pid() &&
                fs::file_size(e.path(), ec) > 0)
                return true;
        if (run.ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs tolmo as the sandbox does, but in another folder (the sandbox root holds its .tmp).
inline th::Output tolmo_in(const th::Sandbox& sb, const fs::path& cwd,
                           const std::vector<std::string>& args) {
    std::vector<std::string> argv{th::tolmo_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    th::RunOptions o;
    o.cwd = cwd;
    o.env = sb.env;
    o.clean_env = true;
    o.timeout = std::chrono::seconds(60);
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(k); v && !o.env.contains(k)) o.env[k] = v;
    return th::run(argv, o);
}

// The member names as python3's zipfile reads them, in central-directory order.
inline std::vector<std::string> zip_names(const fs::path& zip) {
    th::Output r = th::run({"python3", "-c",
                            "import sys, zipfile\n"
                            "for n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)",
                            zip.string()});
    EXPECT_EQ(r.code, 0) << "python3 zipfile cannot read " << zip << ": " << r.err;
    return th::lines(r.out);
}

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// Every member dated 2021-03-04 05:06:08 (a DOS time, no time zone).
inline void make_zip(const fs::path& zip, const std::vector<Member>& members) {
    static const std::string program = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for line in sys.stdin.read().split('\n'):
        if not line:
            continue
        n, d, f = line.split(' ')
        name = bytes.fromhex(n).decode('utf-8')
        zi = zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8))
        if name.endswith('/'):
            zi.external_attr = (0o40775 << 16) | 0x10
        zi.compress_type = zipfile.ZIP_DEFLATED if f == 'd' else zipfile.ZIP_STORED
        z.writestr(zi, bytes.fromhex(d))
)";
    std::string spec;
    for (const auto& m : members)
        spec += hex(m.name) + " " + hex(m.data) + " " + (m.deflate ? "d" : "s") + "\n";
    th::RunOptions o;
    o.input = spec;
    th::Output r = th::run({"python3", "-c", program, zip.string()}, o);
    ASSERT_EQ(r.code, 0) << "python3 zipfile failed: " << r.err;
}

// Every entry below a folder, as sorted relative paths ("name/" for folders).
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        if (e.is_directory() && !e.is_symlink()) rel += '/';
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A wrong password for the ZipCrypto member `name` of `zip`, chosen with python's zipfile (an
// independent reader). One that passes the member's check byte (one in 256 does, and then only
// the data can tell); or one that fails it for sure: a header ends in the CRC's high byte, or
// with a data descriptor in the DOS time's, and as writers disagree there the one chosen ends
// in neither. Empty, with a failure, when none of 100,000 guesses does.
inline std::string zipcrypto_guess(const fs::path& zip, const std::string& name,
                                   bool passes_check) {
    static const std::string program = R"(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
info = z.getinfo(sys.argv[2])
raw = open(sys.argv[1], 'rb').read()
at = info.header_offset
at += 30 + int.from_bytes(raw[at + 26:at + 28], 'little') + int.from_bytes(raw[at + 28:at + 30], 'little')
header = raw[at:at + 12]
h, m, s = info.date_time[3:]
candidates = {info.CRC >> 24, ((h << 11) | (m << 5) | (s // 2)) >> 8}
def crc(k, b):
    return zlib.crc32(bytes([b]), k ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
def last_header_byte(password):
    k = [0x12345678, 0x23456789, 0x34567890]
    def update(c):
        k[0] = crc(k[0], c)
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = crc(k[2], k[1] >> 24)
    for c in password:
        update(c)
    for c in header:
        t = (k[2] | 2) & 0xFFFF
        d = c ^ (((t * (t ^ 1)) >> 8) & 0xFF)
        update(d)
    return d
for i in range(100000):
    pw = 'guess%d' % i
    try:
        z.read(sys.argv[2], pwd=pw.encode())
        refused = False
    except RuntimeError as e:
        refused = 'Bad password' in str(e)
    except Exception:
        refused = False
    if sys.argv[3] == 'passes' and not refused:
        print(pw); break
    if sys.argv[3] == 'fails' and refused and last_header_byte(pw.encode()) not in candidates:
        print(pw); break
)";
    th::Output found =
        th::run({"python3", "-c", program, zip.string(), name, passes_check ? "passes" : "fails"});
    EXPECT_EQ(found.code, 0) << found.err;
    const std::string password = found.out.substr(0, found.out.find('\n'));
    EXPECT_TRUE(password.starts_with("guess")) << found.out << found.err;
    return password.starts_with("guess") ? password : std::string();
}

// Random-looking bytes that do not compress.
inline std::string noise(std::size_t n, unsigned seed = 1) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A small console program for Windows, built now by the cross compiler `compiler`.
inline std::string build_module(const th::Sandbox& sb, const std::string& compiler,
                                const std::string& name) {
    th::write_file(
        sb / "hello.c",
        "#include <stdio.h>\nint main(void){puts(\"hello from the module\");return 0;}\n");
    EXPECT_TRUE(th::peer({compiler, "-O2", "-s", "-o", name, "hello.c"}, sb.root()));
    return th::read_file(sb / name);
}

// The program copied into the sandbox, with `module` beside it as its self-extractor (none
// when empty).
inline fs::path install(const th::Sandbox& sb, const std::string& module) {
    fs::create_directories(sb / "bin");
    fs::copy_file(th::tolmo_path(), sb / "bin/tolmo", fs::copy_options::overwrite_existing);
    fs::remove(sb / "bin/quorvel-sfx.exe");
    if (!module.empty()) th::write_file(sb / "bin/quorvel-sfx.exe", module);
    return sb / "bin/tolmo";
}

inline th::Output run_installed(const th::Sandbox& sb, const fs::path& program,
                                const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    th::RunOptions o;
    o.cwd = sb.root();
    o.env = {{"TMPDIR", sb.tmp().string()}, {"LANG", "C"}, {"LC_ALL", "C"}};
    fs::create_directories(sb.tmp());
    return th::run(argv, o);
}

}  // namespace cli
