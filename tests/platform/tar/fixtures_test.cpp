// The shared tar fixtures (archives from other projects' test suites) read as python's tarfile
// lists them, apart from the archives where python is lenient or wrong, which read as GNU tar
// and the suites they come from say.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.hpp"
#include "memory_limit.hpp"
#include "tar_support.hpp"

namespace {

namespace fs = std::filesystem;

// One line a member (its name in hex, the type byte, the size of a member with data), and
// "error" when python stops on the archive.
constexpr std::string_view PY_LIST = R"(
import sys, tarfile
try:
    with tarfile.open(sys.argv[1]) as t:
        for m in t:
            name = m.name.encode('utf-8', 'surrogateescape').hex()
            print(name, m.type.replace(b'\0', b'0').decode(), m.size if m.isreg() else '-')
except Exception as e:
    print('error')
)";

std::string line(const tt::Row& r) {
    std::string name = r.path, hex;
    while (name.size() > 1 && name.ends_with('/')) name.pop_back();  // python drops it
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : name) hex += {digits[c >> 4], digits[c & 15]};
    const bool data = r.type == '0' || r.type == '7' || r.type == 'S';
    return hex + " " + r.type + " " + (data ? std::to_string(r.size) : "-") + "\n";
}

std::string digits(int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += "0123456789";
    return s;
}

struct Expected {
    std::vector<std::pair<std::string, std::uint64_t>> members;  // path and size; empty: fails
};

TEST(TarFixtures, ReadAsPeersReadThem) {
    TH_NEED_FIXTURES();
    // Where python's listing is not the right one.
    const std::map<std::string, Expected> instead = {
        // python takes the sparse map for data; the real size is what GNU tar and Go show
        {"tar-go-pax-nil-sparse-data.tar", {{{"sparse.db", 1000}}}},
        {"tar-go-pax-nil-sparse-hole.tar", {{{"sparse.db", 1000}}}},
        {"tar-go-pax-sparse-big.tar", {{{"pax-sparse", 60000000000}}}},
        // the last of several long-name and pax records wins, as in GNU tar
        {"tar-go-gnu-multi-hdrs.tar", {{{"GNU2/GNU2/long-path-name", 0}}}},
        {"tar-go-pax-multi-hdrs.tar", {{{"PAX2/PAX2/long-path-name", 0}}}},
        // python reads the GNU access time as a name prefix
        {"tar-go-gnu-incremental.tar",
         {{{"test2/", 14}, {"test2/foo", 64}, {"test2/sparse", 536870912}}}},
        // a header with the GNU magic has no prefix field (GNU tar agrees)
        {"tar-go-invalid-go17.tar", {{{"foo", 0}}}},
        // an emptied global path gives the members their own names back
        {"tar-go-pax-global-records.tar",
         {{{"global1", 0}, {"file2", 0}, {"file3", 0}, {"file4", 0}}}},
        // a NUL ends a name
        {"tar-go-pax-nul-path.tar", {{{digits(20), 0}}}},
        // GNU tar and bsdtar refuse these too
        {"tar-cc-fuzz-553.tar", {}},
        {"tar-go-pax-bad-hdr.tar", {}},
        // python refuses these; GNU tar reads them
        {"tar-cc-devnums-on-files.tar", {{{"test1.xml", 610}, {"test2.xml", 82}}}},
        {"tar-go-pax-path-hdr.tar", {{}}},
    };
    std::size_t read = 0;
    for (const auto& entry : fs::directory_iterator(th::fixture("tar"))) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".Z")) continue;  // compress(1): no decoder
        SCOPED_TRACE(name);
        std::optional<tar::Result<std::vector<tt::Row>>> rows;
        const int code = th::under_memory_limit(
            256u << 20, [&] { return tt::read_file(entry.path(), 1 << 20) ? 0 : 1; });
        ASSERT_TRUE(code == 0 || code == 1) << "the reader crashed or ran out of memory";
        rows = tt::read_file(entry.path(), 1 << 20);
        std::string ours;
        if (*rows)
            for (const auto& r : **rows) ours += line(r);
        if (auto it = instead.find(name); it != instead.end()) {
            if (it->second.members.empty() && name != "tar-go-pax-path-hdr.tar") {
                EXPECT_FALSE(*rows);
                continue;
            }
            ASSERT_TRUE(*rows) << (*rows).error().text;
            ASSERT_EQ((*rows)->size(), it->second.members.size());
            for (std::size_t i = 0; i < it->second.members.size(); ++i) {
                const auto& [path, size] = it->second.members[i];
                EXPECT_EQ((**rows)[i].path, path);
                if (size) {
                    EXPECT_EQ((**rows)[i].size, size);
                }
            }
            ++read;
            continue;
        }
        const auto py = th::run({"python3", "-c", std::string(PY_LIST), entry.path().string()});
        ASSERT_EQ(py.code, 0) << py.err;
        if (py.out.ends_with("error\n")) {
            // python may list what precedes the damage; the reader must fail on it too
            EXPECT_FALSE(*rows) << ours;
        } else {
            ASSERT_TRUE(*rows) << (*rows).error().text;
            EXPECT_EQ(ours, py.out);
            ++read;
        }
    }
    EXPECT_GT(read, 40u);
}

// The same file in every sparse form reads to the same bytes, holes as zeros.
TEST(TarFixtures, SparseFormsReadToTheSameBytes) {
    TH_NEED_FIXTURES();
    auto rows = tt::read_file(th::fixture("tar/tar-go-sparse-formats.tar"));
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE((*rows)[i].path);
        EXPECT_TRUE((*rows)[i].sparse);
        EXPECT_EQ((*rows)[i].data.size(), 200u);
        EXPECT_EQ((*rows)[i].data, (*rows)[0].data);
    }
    EXPECT_NE((*rows)[0].data.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ((*rows)[4].data, "end\n");
    auto old = tt::read_file(th::fixture("tar/tar-gnu-sparse-old.tar"));
    auto pax = tt::read_file(th::fixture("tar/tar-gnu-sparse-pax10.tar"));
    ASSERT_TRUE(old && pax);
    ASSERT_EQ(old->size(), pax->size());
    for (std::size_t i = 0; i < old->size(); ++i) {
        EXPECT_EQ((*old)[i].path, (*pax)[i].path);
        EXPECT_EQ((*old)[i].size, (*pax)[i].size);
        EXPECT_EQ((*old)[i].data, (*pax)[i].data);
    }
}

}  // namespace
