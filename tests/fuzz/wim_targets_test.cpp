// The WIM targets really decode: a wimlib image passes whole, its chunks decode, and damage
// ends with a reason.
#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"
#include "lzx_target.hpp"
#include "wim_target.hpp"
#include "xpress_target.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

TEST(WimTargets, AnImageAndItsDamage) {
    ASSERT_TRUE(th::have("wimlib-imagex")) << "wimlib-imagex (package wimtools) is needed";
    th::TempDir dir;
    th::write_file(dir / "src/a.txt", th::text(90'000, 1));
    th::write_file(dir / "src/d/b.bin", th::noise(5000, 2));
    ASSERT_TRUE(th::peer({"wimlib-imagex", "capture", (dir / "src").string(),
                          (dir / "i.wim").string(), "--compress=lzx"}));
    const std::string s = th::read_file(dir / "i.wim");
    Bytes image(s.begin(), s.end());
    const fuzz::Outcome whole = fuzz::check_wim(image);
    EXPECT_TRUE(whole.done) << whole.error;
    EXPECT_EQ(whole.entries, 3u);
    EXPECT_EQ(whole.files, 2u);
    image.resize(image.size() / 2);
    const fuzz::Outcome cut = fuzz::check_wim(image);
    EXPECT_FALSE(cut.done);
    EXPECT_FALSE(cut.error.empty());
}

TEST(WimTargets, ChunksOfBothDecoders) {
    // The size prefix, then a chunk stored at its size: copied by either target.
    Bytes raw = {4, 0, 'a', 'b', 'c', 'd', 'e'};
    EXPECT_TRUE(fuzz::check_xpress(raw).done);
    EXPECT_TRUE(fuzz::check_lzx(raw).done);
    // An XPRESS table with no codes, an LZX block of type 0.
    Bytes empty(2 + 300, 0);
    empty[0] = 9;
    const fuzz::Outcome x = fuzz::check_xpress(empty);
    EXPECT_FALSE(x.done);
    EXPECT_FALSE(x.error.empty());
    const fuzz::Outcome l = fuzz::check_lzx(empty);
    EXPECT_FALSE(l.done);
    EXPECT_FALSE(l.error.empty());
}

}  // namespace
