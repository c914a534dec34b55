// The tar, gzip, LZMA and xz archives of the shared fixtures (made by GNU tar, Go, Commons
// Compress, CPython, libarchive and the xz project): each lists its members, tests and extracts, or
// is refused as the damaged input it is. Extracted files hold what python's tarfile reads.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include "harness.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/maintain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

enum class Expect {
    Read,       // lists, tests and extracts
    ListOnly,   // too large to decode here (tens of GB of holes): listed only
    LongNames,  // lists and tests; its names are longer than any path the system holds
    Refused,    // damaged, or a compression that is no format of ours: listing fails
};

// Who tells what the extracted files must hold.
enum class Oracle {
    Python,  // tarfile
    GnuTar,  // where tarfile is too slow (it seeks through large sparse maps piece by piece)
    None,    // tarfile misreads some sparse forms, or cannot open the file; or nothing to compare
};

struct Case {
    const char* file;
    Expect expect;
    std::size_t members = 0;
    Oracle oracle = Oracle::Python;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.file;
}

// clang-format off
const Case CASES[] = {
    {"tar/tar-cc-aix.tar", Expect::Read, 3},
    {"tar/tar-cc-ant-winxp.tar", Expect::Read, 19},
    {"tar/tar-cc-bad-checksum.tar", Expect::Refused},
    {"tar/tar-cc-bla.tar.Z", Expect::Refused},
    {"tar/tar-cc-bla.tar.bz2", Expect::Read, 2},
    {"tar/tar-cc-bla.tar.xz", Expect::Read, 2},
    {"tar/tar-cc-bla.tgz", Expect::Read, 2},
    {"tar/tar-cc-checksum-4byte.tar", Expect::Read, 1},
    {"tar/tar-cc-devnums-on-files.tar", Expect::Read, 2, Oracle::None},
    {"tar/tar-cc-freebsd-pax.tar", Expect::Read, 10},
    {"tar/tar-cc-fuzz-553.tar", Expect::Refused},
    {"tar/tar-cc-fuzz-554.tar", Expect::Refused},
    {"tar/tar-cc-gnu-long-name-cut.tar", Expect::Refused},
    {"tar/tar-cc-gnu-long-name.tar", Expect::LongNames, 1},
    {"tar/tar-cc-gnu-long-symlink.tar", Expect::Read, 1},
    {"tar/tar-cc-gnu-longname-odd.tar", Expect::Read, 1},
    {"tar/tar-cc-latin1-names.tar", Expect::Read, 2},
    {"tar/tar-cc-negative-size.tar", Expect::Refused},
    {"tar/tar-cc-oldgnu-extended-sparse.tar", Expect::Read, 1},
    {"tar/tar-cc-pax-blank-lines.tar", Expect::Read, 1},
    {"tar/tar-cc-pax-long-name-cut.tar", Expect::Refused},
    {"tar/tar-cc-pax-long-name.tar", Expect::LongNames, 1},
    {"tar/tar-cc-pax-name-slash.tar", Expect::Refused},
    {"tar/tar-cc-pax-nonnumeric.tar", Expect::Refused},
    {"tar/tar-cc-pax-truncated.tar", Expect::Refused},
    {"tar/tar-cc-pax00-sparse.tar", Expect::Read, 1},
    {"tar/tar-cc-pax01-sparse.tar", Expect::Read, 1},
    {"tar/tar-cc-preepoch-posix.tar", Expect::Read, 1},
    {"tar/tar-cc-preepoch-star.tar", Expect::Read, 1},
    {"tar/tar-cc-solaris-acl.tar", Expect::Read, 10},
    {"tar/tar-cc-solaris-xheaders.tar", Expect::Read, 10},
    {"tar/tar-cc-times-bsd.tar", Expect::Read, 2},
    {"tar/tar-cc-times-exustar.tar", Expect::Read, 2},
    {"tar/tar-cc-times-oldbsdtar.tar", Expect::Read, 1},
    {"tar/tar-cc-times-star.tar", Expect::Read, 2},
    {"tar/tar-cc-times-xstar.tar", Expect::Read, 1},
    {"tar/tar-cc-times-xustar.tar", Expect::Read, 1},
    {"tar/tar-cc-trailer.tar", Expect::Read, 2},
    {"tar/tar-cc-truncated-in-content.tar", Expect::Refused},
    {"tar/tar-cc-truncated-in-padding.tar", Expect::Refused},
    {"tar/tar-cc-truncated.tar", Expect::Refused},
    {"tar/tar-gnu-longnames.tar", Expect::Read, 2},
    {"tar/tar-gnu-sparse-old.tar", Expect::Read, 3, Oracle::GnuTar},
    {"tar/tar-gnu-sparse-pax10.tar", Expect::Read, 3, Oracle::GnuTar},
    {"tar/tar-go-file-and-dir.tar", Expect::Read, 2},
    {"tar/tar-go-gnu-incremental.tar", Expect::Read, 3},
    {"tar/tar-go-gnu-long-nul.tar", Expect::Read, 1},
    {"tar/tar-go-gnu-multi-hdrs.tar", Expect::Read, 1},
    {"tar/tar-go-gnu-nil-sparse-data.tar", Expect::Read, 1},
    {"tar/tar-go-gnu-nil-sparse-hole.tar", Expect::Read, 1},
    {"tar/tar-go-gnu-not-utf8.tar", Expect::Read, 1},
    {"tar/tar-go-gnu-sparse-big.tar", Expect::ListOnly, 1},
    {"tar/tar-go-gnu-utf8.tar", Expect::Read, 1},
    {"tar/tar-go-gnu.tar", Expect::Read, 2},
    {"tar/tar-go-hardlink.tar", Expect::Read, 2},
    {"tar/tar-go-hdr-only.tar", Expect::Read, 16},
    {"tar/tar-go-invalid-go17.tar", Expect::Read, 1},
    {"tar/tar-go-issue10968.tar", Expect::Refused},
    {"tar/tar-go-issue11169.tar", Expect::Refused},
    {"tar/tar-go-issue12435.tar", Expect::Refused},
    {"tar/tar-go-neg-size.tar", Expect::Refused},
    {"tar/tar-go-nil-uid.tar", Expect::Read, 1},
    {"tar/tar-go-pax-bad-hdr-large.tar.bz2", Expect::LongNames, 1},
    {"tar/tar-go-pax-bad-hdr.tar", Expect::Refused},
    {"tar/tar-go-pax-bad-mtime.tar", Expect::Read, 1},
    {"tar/tar-go-pax-global-records.tar", Expect::Read, 4},
    {"tar/tar-go-pax-multi-hdrs.tar", Expect::Read, 1},
    {"tar/tar-go-pax-nil-sparse-data.tar", Expect::Read, 1, Oracle::None},
    {"tar/tar-go-pax-nil-sparse-hole.tar", Expect::Read, 1, Oracle::None},
    {"tar/tar-go-pax-nul-path.tar", Expect::Read, 1},
    {"tar/tar-go-pax-nul-xattrs.tar", Expect::Read, 1},
    {"tar/tar-go-pax-path-hdr.tar", Expect::Read, 0, Oracle::None},
    {"tar/tar-go-pax-pos-size.tar", Expect::Read, 1},
    {"tar/tar-go-pax-records.tar", Expect::Read, 1},
    {"tar/tar-go-pax-sparse-big.tar", Expect::ListOnly, 1},
    {"tar/tar-go-pax.tar", Expect::Read, 2},
    {"tar/tar-go-sparse-formats.tar", Expect::Read, 5},
    {"tar/tar-go-star.tar", Expect::Read, 2},
    {"tar/tar-go-trailing-slash.tar", Expect::Read, 1},
    {"tar/tar-go-ustar-file-devs.tar", Expect::Read, 1},
    {"tar/tar-go-ustar-prefix.tar", Expect::Read, 1},
    {"tar/tar-go-v7.tar", Expect::Read, 2},
    {"tar/tar-go-writer-big-long.tar", Expect::Refused},
    {"tar/tar-go-writer-big.tar", Expect::Refused},
    {"tar/tar-go-xattrs.tar", Expect::Read, 2},
    {"tar/tar-pax-filename-encoding.tar", Expect::Read, 2},
    {"tar/tar-py-testtar.tar", Expect::Read, 39},
    {"tar/tar-py-testtar.tar.xz", Expect::Read, 1},
    {"tar/tar-py-zero-length-header.tar", Expect::Refused},
    {"lzma/lzma-bad-too-big-size.lzma", Expect::Refused},
    {"lzma/lzma-bad-unknown-size-no-eopm.lzma", Expect::Refused},
    {"lzma/lzma-known-size-eopm.lzma", Expect::Read, 1, Oracle::None},
    {"lzma/lzma-known-size.lzma", Expect::Read, 1, Oracle::None},
    {"lzma/lzma-sdk-tar.tar.lzma", Expect::Read, 6},
    {"lzma/lzma-tar-trailing-junk.tar.lzma", Expect::Read, 6},
    {"lzma/lzma-tar.tar.lzma", Expect::Read, 2},
    {"lzma/lzma-unknown-size-eopm.lzma", Expect::Read, 1, Oracle::None},
    {"iso/iso-rr-moved.iso.gz", Expect::Read, 1, Oracle::None},
    {"misc/xz-arm64-filter.xz", Expect::Read, 1, Oracle::None},
    {"misc/xz-bad-crc32.xz", Expect::Refused},
    {"misc/xz-two-blocks.xz", Expect::Read, 1, Oracle::None},
    {"misc/xz-two-streams-padding.xz", Expect::Read, 1, Oracle::None},
};
// clang-format on

// The regular members python's tarfile reads whose extracted copy under `out` differs (a member
// extracted under another name, as names that are not UTF-8 are, is not compared); and the count
// compared, after a tab.
const char* const COMPARE = R"(
import os, sys, tarfile
same = differ = 0
with tarfile.open(sys.argv[1]) as t:
    for m in t.getmembers():
        if not m.isreg(): continue
        p = os.path.join(sys.argv[2], m.name)
        if not os.path.isfile(p): continue
        if open(p, 'rb').read() == t.extractfile(m).read(): same += 1
        else: print(m.name); differ += 1
print('\t%d' % same)
)";

// The single-stream data as the compressor's own tool reads it.
std::vector<std::string> decoder_for(const std::string& file) {
    if (file.ends_with(".lzma")) return {"xz", "--format=lzma", "-dc", file};
    if (file.ends_with(".gz")) return {"gzip", "-dc", file};
    return {"xz", "-dc", file};
}

class TarFmtFixtures : public testing::TestWithParam<Case> {};

TEST_P(TarFmtFixtures, ReadsOrIsRefused) {
    TH_NEED_FIXTURES();
    th::TempDir dir;
    const Case& c = GetParam();
    {
        const fs::path archive = th::fixture(c.file);
        auto rows = engine::list_with(archive, std::nullopt);
        if (c.expect == Expect::Refused) {
            EXPECT_FALSE(rows);
            Progress progress;
            EXPECT_FALSE(maintain::test(archive, std::nullopt, progress));
            return;
        }
        ASSERT_TRUE(rows) << rows.error().fmt();
        EXPECT_EQ(rows->size(), c.members);
        if (c.expect == Expect::ListOnly) return;
        std::uint64_t files = 0, bytes = 0;
        for (const auto& r : *rows)
            if (!r.is_dir) files++, bytes += r.size;
        Progress progress;
        auto tested = maintain::test(archive, std::nullopt, progress);
        ASSERT_TRUE(tested) << tested.error().fmt();
        EXPECT_EQ(*tested, (Counts{files, bytes}));
        const fs::path out = dir.path() / fs::path(c.file).filename();
        Progress extracting;
        ExtractOptions options;
        options.overwrite_mode = 1;  // members of one name (or of one name once made UTF-8)
        auto report = engine::extract(archive, out, options, extracting);
        if (c.expect == Expect::LongNames) {
            ASSERT_FALSE(report);
            EXPECT_NE(report.error().fmt().find("too long"), std::string::npos)
                << report.error().fmt();
            return;
        }
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_EQ(report->files, files);
        EXPECT_GE(report->bytes, bytes);  // a hard link brings its target's bytes again
        const std::string name = fs::path(c.file).filename().string();
        if (rows->size() == 1 && !name.contains(".tar")) {
            // A single compressed file: the data as the xz tool decodes it.
            const th::Output r = th::run(decoder_for(archive.string()));
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(th::read_file(out / std::string((*rows)[0].name)) == r.out);
        } else if (c.oracle == Oracle::GnuTar) {
            for (const auto& r : *rows) {
                if (r.is_dir) continue;
                const th::Output t =
                    th::run({"tar", "-xOf", archive.string(), std::string(r.name)});
                ASSERT_EQ(t.code, 0) << t.err;
                EXPECT_TRUE(th::read_file(out / std::string(r.name)) == t.out) << r.name;
            }
        } else if (c.oracle == Oracle::Python) {
            const th::Output r =
                th::run({"python3", "-c", COMPARE, archive.string(), out.string()});
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("\t")) << "differ:\n" << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, TarFmtFixtures, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = fs::path(info.param.file).filename().string();
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
