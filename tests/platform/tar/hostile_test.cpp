// Hostile and damaged input: declared lengths and counts capped before allocation, under a
// memory limit; the shared tar fixtures read as their makers' peers read them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "harness.hpp"
#include "memory_limit.hpp"
#include "tar_support.hpp"

namespace {

namespace fs = std::filesystem;

// Python builds each header (base-256 sizes where octal cannot hold them); a few bytes follow.
constexpr std::string_view CRAFT = R"(
import sys, tarfile
def header(name, type, size, fmt=tarfile.GNU_FORMAT, pax=None):
    t = tarfile.TarInfo(name); t.type = type; t.size = size
    if pax: t.pax_headers = pax
    return t.tobuf(fmt, 'utf-8', 'surrogateescape')
def pax_block(records):
    data = b''
    for k, v in records:
        r = ' %s=%s\n' % (k, v)
        n = len(r) + 1
        while len(str(n)) + len(r) != n: n += 1
        data += (str(n) + r).encode()
    return header('pax', tarfile.XHDTYPE, len(data)) + data.ljust((len(data) + 511) // 512 * 512, b'\0')
kind, out = sys.argv[1], sys.argv[2]
tail = b'x' * 4096
if kind == 'long-name':
    data = header('././@LongLink', tarfile.GNUTYPE_LONGNAME, 10 << 30) + tail
elif kind == 'long-link':
    data = header('././@LongLink', tarfile.GNUTYPE_LONGLINK, 1 << 62) + tail
elif kind == 'pax-header':
    data = header('pax', tarfile.XHDTYPE, 1 << 60) + tail
elif kind == 'global-header':
    data = header('pax', tarfile.XGLTYPE, 1 << 60) + tail
elif kind == 'pax-record':
    data = header('pax', tarfile.XHDTYPE, 512) + b'1152921504606846976 path=x\n'.ljust(512, b'\0')
elif kind == 'sparse-1.0':
    data = pax_block([('GNU.sparse.major', 1), ('GNU.sparse.minor', 0), ('GNU.sparse.name', 's'),
                      ('GNU.sparse.realsize', 1000)])
    data += header('s', tarfile.REGTYPE, 512) + b'1000000000\n'.ljust(512, b'\0')
elif kind == 'sparse-0.0':
    data = pax_block([('GNU.sparse.size', 1000), ('GNU.sparse.numblocks', 1000000000)])
    data += header('s', tarfile.REGTYPE, 0)
elif kind == 'sparse-0.1':
    data = pax_block([('GNU.sparse.size', 1000), ('GNU.sparse.map', ','.join(['0'] * 2000001))])
    data += header('s', tarfile.REGTYPE, 0)
elif kind == 'sparse-beyond':
    data = pax_block([('GNU.sparse.size', 1000), ('GNU.sparse.map', '900,200')])
    data += header('s', tarfile.REGTYPE, 200) + b'y' * 512
open(out, 'wb').write(data)
)";

// Each kind is built by the script into a file of its own and read under the limit, so an
// allocation sized by the declared number would fail there instead of passing unnoticed on a large
// machine.
TEST(TarHostile, DeclaredLengthsAndCountsAreCappedBeforeAllocation) {
    th::TempDir dir;
    // TooLarge is expected where a declared number is past a cap, Damaged where it contradicts the
    // bytes around it. The pax record claims 1 << 60 bytes inside a 512-byte block; the 0.1 map
    // has 2,000,001 numbers, an odd count that cannot pair into offsets and lengths; and 900 + 200
    // = 1100 runs past the real size of 1000.
    const std::map<std::string, tar::ErrorKind> cases = {
        {"long-name", tar::ErrorKind::TooLarge},    {"long-link", tar::ErrorKind::TooLarge},
        {"pax-header", tar::ErrorKind::TooLarge},   {"global-header", tar::ErrorKind::TooLarge},
        {"pax-record", tar::ErrorKind::Damaged},    {"sparse-1.0", tar::ErrorKind::TooLarge},
        {"sparse-0.0", tar::ErrorKind::TooLarge},   {"sparse-0.1", tar::ErrorKind::Damaged},
        {"sparse-beyond", tar::ErrorKind::Damaged},
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(kind);
        const fs::path file = dir / (kind + ".tar");
        // The archive is made before the limit applies, so the cap weighs on the reader and not on
        // python.
        ASSERT_TRUE(th::peer({"python3", "-c", std::string(CRAFT), kind, file.string()}));
        // The verdict comes back as a number: 1 if the archive was read, 2 if it failed with
        // another kind, 3 if the error has no text, 0 if all is as expected.
        const int code = th::under_memory_limit(256u << 20, [&] {
            auto rows = tt::read_file(file);
            if (rows) return 1;
            if (rows.error().kind != expected) return 2;
            return rows.error().text.empty() ? 3 : 0;
        });
        EXPECT_EQ(code, 0);
    }
}

// Damage anywhere fails with the reader's error, never past what the stream holds.
TEST(TarHostile, DamagedHeadersFail) {
    th::TempDir dir;
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import io, sys, tarfile\n"
                          "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
                          "i = tarfile.TarInfo('a.txt'); i.size = 1000\n"
                          "t.addfile(i, io.BytesIO(b'a' * 1000)); t.close()\n",
                          (dir / "good.tar").string()}));
    // The layout the offsets below count on: the header in bytes 0 to 511, the data in 512 to
    // 1511, zeros up to 1536, then the zero blocks that end the archive.
    const std::string good = th::read_file(dir / "good.tar");
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string bad_sum = good;
    // The first letter of the name goes from 'a' to 'b', which raises the header's sum by one
    // while the stored checksum stays.
    bad_sum[0] = 'b';
    std::string bad_size = good;
    // Offset 124 starts the size field, and '9' is no octal digit.
    bad_size[124] = '9';
    // 300 falls inside the header; 900 leaves 388 of the 1000 data bytes; 1600 is 64 bytes into
    // the block that follows the member's last, so that block cannot be filled.
    const Case cases[] = {
        {"checksum", bad_sum},
        {"size field", bad_size},
        {"cut in the header", good.substr(0, 300)},
        {"cut in the data", good.substr(0, 900)},
        {"cut in the padding", good.substr(0, 1600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        th::write_file(dir / "bad.tar", c.bytes);
        auto rows = tt::read_file(dir / "bad.tar");
        // ASSERT, because error() below may be asked for only when the read failed.
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().kind, tar::ErrorKind::Damaged) << rows.error().text;
    }
    // Cut on a block boundary after a member: the archive simply ends there.
    th::write_file(dir / "short.tar", good.substr(0, 1536));
    // 1536 is 512 of header plus 1000 bytes of data rounded up to 1024. The zero blocks are gone,
    // yet the one member is whole and must be returned.
    auto rows = tt::read_file(dir / "short.tar");
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(rows->size(), 1u);
}

// Old tars summed the header's bytes as signed chars: both sums are accepted, nothing else.
TEST(TarHostile, ChecksumIsTheUnsignedOrTheSignedSum) {
    th::TempDir dir;
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import io, sys, tarfile\n"
                          "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
                          "i = tarfile.TarInfo('caf\\u00e9-\\u00fc.txt'); i.size = 3\n"
                          "t.addfile(i, io.BytesIO(b'abc')); t.close()\n",
                          (dir / "made.tar").string()}));
    const std::string made = th::read_file(dir / "made.tar");
    ASSERT_GE(made.size(), 512u);
    long unsigned_sum = 0, signed_sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        // The checksum field, bytes 148 to 155, counts as eight spaces in its own sum, whatever it
        // holds now.
        const char c = i >= 148 && i < 156 ? ' ' : made[i];
        unsigned_sum += static_cast<unsigned char>(c);
        // A byte with the top bit set counts 256 less here. The two accented letters take four
        // such bytes in UTF-8, so the sums differ by 1024.
        signed_sum += static_cast<signed char>(c);
    }
    ASSERT_NE(unsigned_sum, signed_sum);  // the name has bytes with the top bit set
    // Gives a copy of the archive with another stored checksum and everything else untouched, so
    // the outcome hangs on that field alone.
    const auto with_sum = [&](long sum) {
        std::string bytes = made;
        char field[8];
        // Six octal digits are enough: 512 bytes of 255 sum to 130560, which is 377000 in octal.
        // snprintf fills seven bytes with its NUL, and the eighth is set next.
        std::snprintf(field, sizeof field, "%06lo", static_cast<unsigned long>(sum));
        field[7] = ' ';  // six digits, a NUL and a space
        // The count is given because the field has a NUL inside; taken as a C string it would stop
        // there and shorten the header.
        bytes.replace(148, 8, field, 8);
        return bytes;
    };
    // The wrong sums lie just outside the two right ones. The unsigned sum is the larger, so one
    // more than it and one less than the signed sum can match neither.
    const struct {
        const char* name;
        long sum;
        bool reads;
    } cases[] = {
        {"unsigned", unsigned_sum, true},
        {"signed", signed_sum, true},
        {"one more than unsigned", unsigned_sum + 1, false},
        {"one less than signed", signed_sum - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::write_file(dir / "sum.tar", with_sum(c.sum));
        auto rows = tt::read_file(dir / "sum.tar");
        // EXPECT lets the remaining sums run after a wrong outcome; the branch below then checks
        // whichever result came back.
        EXPECT_EQ(static_cast<bool>(rows), c.reads);
        if (rows) {
            ASSERT_EQ(rows->size(), 1u);
        } else {
            EXPECT_EQ(rows.error().kind, tar::ErrorKind::Damaged);
        }
    }
}

}  // namespace
