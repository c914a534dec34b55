// Faults of ZIP extraction seen from the command line.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

TEST(ZipFaults, AWriteFailureInAnEncryptedMemberIsAFileErrorNotAWrongPassword) {
    th::Sandbox sb;
    std::string data(512 * 1024, 'x');
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    th::write_file(sb / "in/big.txt", data);
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "s3cret", (sb / "enc.zip").string(), "big.txt"},
                         sb / "in"));
    // A file size limit makes every write past 64 KiB fail (EFBIG), with SIGXFSZ ignored.
    th::RunOptions o;
    o.cwd = sb.root();
    o.env = sb.env;
    o.clean_env = true;
    th::Output r = th::run({"bash", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" x -y enc.zip out/ -ps3cret",
                            th::tolmo_path().string()},
                           o);
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("File error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Wrong password"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(sb / "out/big.txt"));

    // The same archive with a wrong password is a wrong password.
    r = sb.tolmo({"x", "-y", "enc.zip", "out2/", "-pnope"});
    EXPECT_EQ(r.code, 11) << r.err;
}

}  // namespace
