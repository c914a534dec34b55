#pragma once
// Archives for the end-to-end tests, made by python3's zipfile with fixed member times.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace cli {

namespace fs = std::filesystem;

struct Member {
    std::string name;  // a name ending in '/' is a folder
    std::string data;
    bool deflate = false;
};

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

}  // namespace cli
