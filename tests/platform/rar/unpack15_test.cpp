// The RAR 1.5 decoder against unar. No tool here writes RAR 1.5 and the fixtures hold no solid
// stream, so the solid archives are built from pseudo-random codes: every bit string is a
// valid stream of this format until a match runs past the member's end, so random bytes
// reach every list, average and mode the decoder keeps. The peer must decode them to the
// same bytes, and their CRC-32s come from our decoding.
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "memory_limit.hpp"
#include "rar/dll.hpp"
#include "unpack.hpp"
#include "unrar_sys/bridge.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Member {
    Bytes packed;
    std::uint64_t size = 0;
};

// Decodes members one after another in one stream; answers the last code and the bytes.
int decode(const std::vector<Member>& members, bool solid, std::vector<Bytes>* out = nullptr) {
    rar::Unpack15 unpack;
    for (std::size_t m = 0; m < members.size(); ++m) {
        std::size_t at = 0;
        const Bytes& data = members[m].packed;
        rar::PackedSource source;
        source.read = [&](std::uint8_t* o, std::size_t n) {
            const std::size_t k = std::min(n, data.size() - at);
            std::memcpy(o, data.data() + at, k);
            at += k;
            return static_cast<long>(k);
        };
        Bytes got;
        const int rc = unpack.decode(
            source,
            [&](const std::uint8_t* d, std::size_t n) {
                got.insert(got.end(), d, d + n);
                return 0;
            },
            members[m].size, solid && m > 0);
        if (rc != 0) return rc;
        if (got.size() != members[m].size) return -1;
        if (out) out->push_back(std::move(got));
    }
    return 0;
}

// Members of random codes, each sized where a code of its stream ends. A place code beyond
// the flag list is damage in any decoder, so a member whose bytes hold one early is drawn again.
std::vector<Member> random_members(unsigned seed, std::size_t count, bool solid) {
    std::mt19937 rng(seed);
    std::vector<Member> members;
    while (members.size() < count) {
        Member next;
        next.packed.resize(1000 + rng() % 1000);
        for (auto& b : next.packed) b = static_cast<std::uint8_t>(rng());
        members.push_back(next);
        bool fits = false;
        for (std::uint64_t size = next.packed.size() / 2; !fits && size < next.packed.size();
             ++size) {
            members.back().size = size;
            fits = decode(members, solid) == 0;
        }
        if (!fits) members.pop_back();
    }
    return members;
}

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A header of the 2.9 layout: its CRC-16 (the low half of the CRC-32) over the rest.
std::string header(unsigned type, unsigned flags, const std::string& body) {
    std::string rest;
    rest += static_cast<char>(type);
    put16(rest, flags);
    put16(rest, static_cast<unsigned>(body.size() + 7));
    rest += body;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
    std::string out;
    put16(out, crc & 0xFFFF);
    return out + rest;
}

std::string archive15(const std::vector<Member>& members, const std::vector<Bytes>& data,
                      bool solid) {
    std::string out("Rar!\x1A\x07\x00", 7);
    out += header(0x73, solid ? 0x08 : 0, std::string(6, '\0'));
    for (std::size_t m = 0; m < members.size(); ++m) {
        std::string body;
        put32(body, static_cast<std::uint32_t>(members[m].packed.size()));
        put32(body, static_cast<std::uint32_t>(members[m].size));
        body += '\0';  // made on MS-DOS
        put32(body, static_cast<std::uint32_t>(
                        crc32(0, data[m].data(), static_cast<uInt>(data[m].size()))));
        put32(body, 0x5A210000);  // 2025-01-01
        body += '\x0F';           // RAR 1.5
        body += '\x33';
        const std::string name = "M" + std::to_string(m) + ".BIN";
        put16(body, static_cast<unsigned>(name.size()));
        put32(body, 0x20);
        body += name;
        out += header(0x74, 0x8000 | (solid && m > 0 ? 0x10 : 0), body);
        out.append(members[m].packed.begin(), members[m].packed.end());
    }
    return out + header(0x7B, 0x4000, "");
}

TEST(Rar15, RandomCodesDecodeAsThePeerDecodesThem) {
    th::TempDir dir;
    for (const bool solid : {false, true}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const auto members = random_members(seed, 3, solid);
            ASSERT_FALSE(members.empty());
            std::vector<Bytes> data;
            ASSERT_EQ(decode(members, solid, &data), 0);
            const std::string name = (solid ? "solid" : "plain") + std::to_string(seed);
            const fs::path archive = dir / (name + ".rar");
            th::write_file(archive, archive15(members, data, solid));
            // The library tests it, the peer tests it and extracts the same bytes.
            ASSERT_TRUE(unrar_sys::test_all(archive, nullptr, nullptr, nullptr)) << name;
            ASSERT_TRUE(th::peer({"lsar", "-t", archive.string()})) << name;
            const fs::path theirs = dir / name;
            ASSERT_TRUE(th::peer({"unar", "-q", "-D", "-o", theirs.string(), archive.string()}));
            for (std::size_t m = 0; m < data.size(); ++m) {
                const std::string file = th::read_file(theirs / ("M" + std::to_string(m) + ".BIN"));
                EXPECT_TRUE(file == std::string(data[m].begin(), data[m].end()))
                    << name << " member " << m;
            }
        }
    }
}

// The packed data of each compressed member of an archive of the 2.9 layout.
std::vector<Member> members_of(const std::string& a) {
    std::vector<Member> out;
    auto u16 = [&](std::size_t at) {
        return unsigned(std::uint8_t(a[at])) | unsigned(std::uint8_t(a[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | std::uint32_t(u16(at + 2)) << 16; };
    for (std::size_t at = 7; at + 7 <= a.size();) {
        const unsigned type = std::uint8_t(a[at + 2]), flags = u16(at + 3), size = u16(at + 5);
        std::uint32_t data = flags & 0x8000 ? u32(at + 7) : 0;
        if (type == 0x74 && std::uint8_t(a[at + 25]) != 0x30 && data > 0) {
            Member m;
            m.packed.assign(a.begin() + static_cast<long>(at + size),
                            a.begin() + static_cast<long>(at + size + data));
            m.size = u32(at + 11);
            out.push_back(std::move(m));
        }
        at += size + data;
    }
    return out;
}

TEST(Rar15, DamagedStreamsFailCleanlyWithinBounds) {
    TH_NEED_FIXTURES();
    const auto members = members_of(th::read_file(th::fixture("rar/rar15-compressed.rar")));
    ASSERT_EQ(members.size(), 3u);
    for (std::size_t m = 0; m < members.size(); ++m) {
        std::vector<Bytes> whole;
        ASSERT_EQ(decode({members[m]}, false, &whole), 0) << m;
        const int code = th::under_memory_limit(std::uint64_t(256) << 20, [&] {
            std::mt19937 rng(static_cast<unsigned>(m));
            for (int round = 0; round < 40; ++round) {
                Member bad = members[m];
                if (round % 2 == 0) {
                    // Cut short: a failure, unless only bytes past the last code went.
                    bad.packed.resize(rng() % bad.packed.size());
                    std::vector<Bytes> got;
                    const int rc = decode({bad}, false, &got);
                    if (rc != ERAR_BAD_DATA && !(rc == 0 && got == whole)) return 1;
                } else {
                    for (int flips = 0; flips < 4; ++flips)
                        bad.packed[rng() % bad.packed.size()] ^=
                            static_cast<std::uint8_t>(1 + rng() % 255);
                    const int rc = decode({bad}, false);
                    if (rc != 0 && rc != ERAR_BAD_DATA) return 2;
                }
            }
            return 0;
        });
        EXPECT_EQ(code, 0) << "member " << m;
    }
    // Through the library, a damaged member leaves no file behind.
    th::TempDir dir;
    std::string archive = th::read_file(th::fixture("rar/rar15-comment.rar"));
    const auto at = archive.find("FILE1.TXT");
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = at - 32;  // its header; the comment inside it comes before the data
    const std::size_t data =
        start + (std::uint8_t(archive[start + 5]) | std::uint8_t(archive[start + 6]) << 8);
    archive[data + 2] ^= 0x55;
    th::write_file(dir / "bad.rar", archive);
    EXPECT_FALSE(
        unrar_sys::extract(dir / "bad.rar", dir / "out", nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(fs::exists(dir / "out" / "FILE1.TXT"));
}

}  // namespace
