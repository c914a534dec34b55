// WIM images end to end: a wimlib image with a symbolic link extracts, flat and with paths, with
// the link left out and warned about; a damaged stream fails with its member named.
#include <gtest/gtest.h>

#include "data.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using th::Output;
using th::Sandbox;

// The words that follow the member's name in the warning. The test below searches for "link: "
// plus this text, so a match also proves which member was left out.
const std::string REASON =
    "a reparse point (symbolic link or junction) in a WIM is not extracted: its data is reparse "
    "information for the filesystem, not file content";

// Packs src into i.wim with LZX. The function must return void, because gtest's ASSERT macros
// leave it with a bare return.
void image(const Sandbox& sb) {
    ASSERT_TRUE(th::have("wimlib-imagex")) << "wimlib-imagex (package wimtools) is needed";
    th::write_file(sb / "src/a.txt", th::text(50'000, 1));
    // The damage test regenerates this noise to find it in the image, so length and seed must stay
    // 40'000 and 2 in both places.
    th::write_file(sb / "src/d/b.bin", th::noise(40'000, 2));
    fs::create_symlink("a.txt", sb / "src/link");
    ASSERT_TRUE(th::peer({"wimlib-imagex", "capture", (sb / "src").string(),
                          (sb / "i.wim").string(), "--compress=lzx"}));
}

TEST(Wim, ExtractionLeavesTheLinkOutWithAWarning) {
    Sandbox sb;
    image(sb);
    for (const char* command : {"x", "e"}) {
        SCOPED_TRACE(command);
        const std::string out = std::string(command) + "-out/";
        Output r = sb.tolmo({command, "-y", "i.wim", out});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("link: " + REASON), std::string::npos) << r.out << r.err;
        EXPECT_EQ(th::read_file(sb / out / "a.txt"), th::read_file(sb / "src/a.txt"));
        // The x command keeps the folder d, while e drops it and puts b.bin directly in the output
        // folder.
        const fs::path b = std::string(command) == "x" ? sb / out / "d/b.bin" : sb / out / "b.bin";
        EXPECT_EQ(th::read_file(b), th::read_file(sb / "src/d/b.bin"));
        // symlink_status looks at the name itself, so even a link whose target is missing would be
        // found here.
        EXPECT_FALSE(fs::exists(fs::symlink_status(sb / out / "link")));
    }
    Output json = sb.tolmo({"x", "-y", "-json", "i.wim", "j/"});
    EXPECT_EQ(json.code, 1) << json.err;
    // With the quotes only a whole JSON string matches, so the word link inside a warning does not
    // count.
    EXPECT_EQ(json.out.find("\"link\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"d/b.bin\""), std::string::npos) << json.out;

    Output t = sb.tolmo({"t", "i.wim"});
    EXPECT_EQ(t.code, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("All OK"), std::string::npos);
    Output p = sb.tolmo({"p", "i.wim", "a.txt"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, th::read_file(sb / "src/a.txt"));
}

TEST(Wim, ADamagedStreamFailsNamingItsMember) {
    Sandbox sb;
    image(sb);
    std::string bytes = th::read_file(sb / "i.wim");
    const std::string noise = th::noise(40'000, 2);
    // Works only while the noise lies in the image verbatim, which the assertion below checks.
    // Offset 20'000 is the middle of b.bin.
    const std::size_t at = bytes.find(noise.substr(20'000, 64));
    ASSERT_NE(at, std::string::npos);
    // Inverting all bits is sure to change the byte and keeps the image's length.
    bytes[at] = static_cast<char>(~bytes[at]);
    th::write_file(sb / "i.wim", bytes);
    const std::string message =
        "The SHA-1 of d/b.bin is not the one the image records: the data is damaged";
    Output t = sb.tolmo({"t", "i.wim"});
    EXPECT_NE(t.code, 0);
    EXPECT_NE((t.out + t.err).find(message), std::string::npos) << t.out << t.err;
    Output x = sb.tolmo({"x", "-y", "i.wim", "out/"});
    EXPECT_NE(x.code, 0);
    EXPECT_NE((x.out + x.err).find(message), std::string::npos) << x.out << x.err;
    EXPECT_FALSE(fs::exists(sb / "out/d/b.bin"));
    // Nothing of the failed member may stay under another name either: only folders and the intact
    // a.txt are accepted.
    for (const auto& e : fs::recursive_directory_iterator(sb / "out"))
        EXPECT_TRUE(e.is_directory() || e.path().filename() == "a.txt") << e.path();
}

}  // namespace
