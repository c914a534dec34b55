#pragma once
// Archives written by tolmo checked by the peer archivers: each peer tests the archive and
// extracts it, and every extraction must hold exactly the expected tree. A missing peer fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace zp {

namespace fs = std::filesystem;

// Runs a tool with a UTF-8 locale (unzip and bsdtar map names by it).
inline th::Output tool(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    th::RunOptions o;
    o.cwd = cwd;
    o.env = {{"LC_ALL", "C.UTF-8"}};
    return th::run(argv, o);
}

inline std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += a + " ";
    return s;
}

// A peer command that must succeed; a missing tool fails the test too.
inline bool ok(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    if (!th::have(argv[0])) {
        ADD_FAILURE() << "peer tool " << argv[0] << " is missing; run scripts/setup --test";
        return false;
    }
    th::Output r = tool(argv, cwd);
    if (r.code != 0) {
        ADD_FAILURE() << "peer command failed (" << r.code << "): " << joined(argv) << "\n"
                      << r.out << r.err;
        return false;
    }
    return true;
}

// A peer command that must fail (a wrong password).
inline void refuses(const std::vector<std::string>& argv) {
    if (!th::have(argv[0])) {
        ADD_FAILURE() << "peer tool " << argv[0] << " is missing; run scripts/setup --test";
        return;
    }
    th::Output r = tool(argv);
    EXPECT_NE(r.code, 0) << joined(argv) << " accepted it:\n" << r.out << r.err;
}

inline constexpr const char* PY_TEST_EXTRACT = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if len(sys.argv) > 3:
        z.setpassword(sys.argv[3].encode())
    bad = z.testzip()
    if bad is not None:
        sys.exit('bad member: ' + bad)
    z.extractall(sys.argv[2])
)";

// One line per member as python3's zipfile reads the central directory:
// name|compress_type|flag_bits|Y-M-D h:m:s|file_size|compress_size|mode (octal).
inline constexpr const char* PY_ROWS = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        d = i.date_time
        print('%s|%d|%d|%04d-%02d-%02d %02d:%02d:%02d|%d|%d|%o' % ((i.filename, i.compress_type,
              i.flag_bits) + d + (i.file_size, i.compress_size, i.external_attr >> 16)))
)";

inline std::vector<std::string> py_rows(const fs::path& archive) {
    std::vector<std::string> argv{"python3", "-c", PY_ROWS, archive.string()};
    if (!th::have("python3")) {
        ADD_FAILURE() << "peer tool python3 is missing; run scripts/setup --test";
        return {};
    }
    th::Output r = tool(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    return th::lines(r.out);
}

struct Peers {
    std::optional<std::string> password;
    bool aes = false;  // unzip and python3 cannot decrypt WinZip AES: only 7z and bsdtar
    bool extract = true;
};

// Every peer tests the archive, then extracts it into its own folder under `work`, which must
// equal `expected`.
inline void check(const fs::path& archive, const fs::path& expected, const fs::path& work,
                  const Peers& peers = {}) {
    const std::string a = archive.string();
    std::vector<std::string> pw7;
    if (peers.password) pw7.push_back("-p" + *peers.password);
    auto with = [](std::vector<std::string> argv, const std::vector<std::string>& more) {
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    auto compare = [&](const fs::path& out, const char* who) {
        if (peers.extract) {
            EXPECT_EQ(th::compare_trees(expected, out), "") << who << " of " << a;
        }
    };
    for (const char* sz : {"7z", "7zz"}) {
        ok(with({sz, "t", a}, pw7));
        if (!peers.extract) continue;
        const fs::path out = work / (std::string("x-") + sz);
        ok(with({sz, "x", "-y", "-o" + out.string(), a}, pw7));
        compare(out, sz);
    }
    std::vector<std::string> pw_tar;
    if (peers.password) pw_tar = {"--passphrase", *peers.password};
    ok(with({"bsdtar", "-tf", a}, pw_tar));
    if (peers.extract) {
        const fs::path out = work / "x-bsdtar";
        fs::create_directories(out);
        ok(with({"bsdtar", "-xf", a, "-C", out.string()}, pw_tar));
        compare(out, "bsdtar");
    }
    if (peers.aes) return;
    std::vector<std::string> pw_unzip;
    if (peers.password) pw_unzip = {"-P", *peers.password};
    ok(with({"unzip", "-t", "-qq"}, with(pw_unzip, {a})));
    std::vector<std::string> py{"python3", "-c", PY_TEST_EXTRACT, a};
    if (peers.extract) {
        const fs::path out = work / "x-unzip";
        ok(with({"unzip", "-qq"}, with(pw_unzip, {a, "-d", out.string()})));
        compare(out, "unzip");
        const fs::path pyout = work / "x-python";
        py.push_back(pyout.string());
        if (peers.password) py.push_back(*peers.password);
        ok(py);
        compare(pyout, "python3 zipfile");
    } else {
        // Test only: big archives are not extracted onto the disk.
        ok({"python3", "-c",
            "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
            "b = z.testzip()\nsys.exit(0 if b is None else 'bad member: ' + b)",
            a});
    }
}

}  // namespace zp
