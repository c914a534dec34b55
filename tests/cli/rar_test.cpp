// RAR archives end to end: passwords, volumes and refusals as the command line reports them.
#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "harness.hpp"

namespace {

using th::Output;
using th::Sandbox;
namespace fs = std::filesystem;

TEST(Rar, PasswordsGiveExitEleven) {
    TH_NEED_FIXTURES();
    Sandbox sb;
    // Both archives must give the same code, whether the password is absent or wrong and whether
    // the command tests or extracts.
    for (const char* file : {"rar/rar5-encrypted-data.rar", "rar/rar5-encrypted-headers.rar"}) {
        const std::string path = th::fixture(file).string();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"t", path},
              {"t", "-pwrong", path},
              {"x", "-pwrong", path, (sb / "out").string() + "/"}}) {
            const Output r = sb.tolmo(args);
            EXPECT_EQ(r.code, 11) << file << " " << args[1] << "\n" << r.err;
        }
        const Output ok = sb.tolmo({"x", "-ppassword", path, (sb / "ok").string() + "/"});
        EXPECT_EQ(ok.code, 0) << file << "\n" << ok.err;
        EXPECT_EQ(th::read_file(sb / "ok/stest1.txt").size(), 2048u);
        // Without this, the second archive would find stest1.txt from the first already in place,
        // and the size check could pass on the old file.
        fs::remove_all(sb / "ok");
    }
}

TEST(Rar, AMissingVolumeIsNamed) {
    TH_NEED_FIXTURES();
    Sandbox sb;
    // The copies get a new base name and sit alone in the sandbox, so the third volume cannot be
    // found and its reported name must follow from the names used here.
    fs::copy_file(th::fixture("rar/rar5-lzvols.part01.rar"), sb / "set.part01.rar");
    fs::copy_file(th::fixture("rar/rar5-lzvols.part02.rar"), sb / "set.part02.rar");
    const Output r = sb.tolmo({"t", (sb / "set.part01.rar").string()});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("set.part03.rar"), std::string::npos) << r.err;
}

TEST(Rar, ByteSplitSetsAreRefused) {
    TH_NEED_FIXTURES();
    Sandbox sb;
    const Output r = sb.tolmo(
        {"x", th::fixture("rar/rar4-bytesplit.rar.001").string(), (sb / "out").string() + "/"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("join them into one file first"), std::string::npos) << r.err;
    // The refusal has to come before anything is extracted.
    EXPECT_FALSE(fs::exists(sb / "out/exe"));
}

TEST(Rar, PrintSendsTheMembersInArchiveOrder) {
    TH_NEED_FIXTURES();
    Sandbox sb;
    const std::string path = th::fixture("rar/rar5-lzvols.part01.rar").string();
    const Output ours = sb.tolmo({"p", path});
    ASSERT_EQ(ours.code, 0) << ours.err;
    const Output theirs = th::run({"unar", "-q", "-o", "-", path});
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    // The two members are sent back to back with nothing between them, 510280 bytes in total, so a
    // banner or message in the output would break the sum.
    EXPECT_EQ(ours.out.size(), 144608u + 365672u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both half-megabyte outputs.
    EXPECT_TRUE(ours.out == theirs.out);
}

TEST(Rar, DictionariesAboveTheDecoderLimitAreRefused) {
    TH_NEED_FIXTURES();
    Sandbox sb;
    sb.env["QUORVEL_DECODER_MEMORY_LIMIT"] = std::to_string(16 << 20);  // the archive needs 32 MiB
    const std::string path = th::fixture("rar/rar5-dict32m-64mb.rar").string();
    const Output refused = sb.tolmo({"t", path});
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("dictionary too large"), std::string::npos) << refused.err;
    // Only the limit changes, from 16 MiB to 64 MiB, so the pass shows that the refusal above came
    // from the limit and not from the archive.
    sb.env["QUORVEL_DECODER_MEMORY_LIMIT"] = std::to_string(64 << 20);
    const Output passed = sb.tolmo({"t", path});
    EXPECT_EQ(passed.code, 0) << passed.err;
}

}  // namespace
