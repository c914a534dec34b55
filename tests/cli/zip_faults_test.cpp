// Faults of ZIP reading seen from the command line, and the formats not read yet.
#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "harness.hpp"
#include "json_check.hpp"

namespace {

TEST(ZipFaults, AWriteFailureInAnEncryptedMemberIsAFileErrorNotAWrongPassword) {
    th::Sandbox sb;
    std::string data(512 * 1024, 'x');
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    th::write_file(sb / "in/big.txt", data);
    ASSERT_TRUE(
        th::peer({"zip", "-q", "-P", "s3cret", (sb / "enc.zip").string(), "big.txt"}, sb / "in"));
    // A file size limit makes every write past 64 KiB fail (EFBIG), with SIGXFSZ ignored.
    th::RunOptions o;
    o.cwd = sb.root();
    o.env = sb.env;
    o.clean_env = true;
    th::Output r =
        th::run({"bash", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" x -y enc.zip out/ -ps3cret",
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

// A wrong password that passes the check byte, chosen by python's zipfile (an independent
// reader): test reports the member as failing its checksum, and extract and print fail as a wrong
// password without leaving a file behind.
TEST(ZipFaults, AWrongPasswordPassingTheCheckByte) {
    th::Sandbox sb;
    std::string data;
    for (int i = 0; data.size() < 60000; ++i)
        data += "line " + std::to_string(i * 7919 % 1000) + "\n";
    th::write_file(sb / "in/f.txt", data);
    ASSERT_TRUE(
        th::peer({"zip", "-q", "-P", "secret", (sb / "enc.zip").string(), "f.txt"}, sb / "in"));
    const std::string password = cli::zipcrypto_guess(sb / "enc.zip", "f.txt", true);
    ASSERT_FALSE(password.empty());

    th::Output r = sb.tolmo({"t", "enc.zip", "-p" + password});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("ERROR: f.txt: checksum failed (wrong password or damaged file)\n"),
              std::string::npos)
        << r.err;
    for (const char* command : {"x", "e"}) {
        SCOPED_TRACE(command);
        r = sb.tolmo({command, "enc.zip", std::string(command) + "-out/", "-p" + password});
        EXPECT_EQ(r.code, 11) << r.err;
        EXPECT_TRUE(r.err.ends_with("ERROR: Wrong password\n")) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(sb / (std::string(command) + "-out")));
    }
    r = sb.tolmo({"p", "enc.zip", "-p" + password, "-json"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.out.find("line "), std::string::npos);  // no wrongly decrypted bytes
    EXPECT_TRUE(std::filesystem::is_empty(sb.tmp()));
    EXPECT_EQ(sb.tolmo({"t", "enc.zip", "-psecret"}).code, 0);
}

// Recognition goes by the bytes, never by the name.
TEST(ZipFaults, RecognitionGoesByTheBytes) {
    th::Sandbox sb;
    th::write_file(sb / "in/f.txt", "some text for the peers\n");
    ASSERT_TRUE(th::peer({"7z", "a", "-bd", "-bso0", "../a.7z", "f.txt"}, sb / "in"));
    std::filesystem::copy_file(sb / "a.7z", sb / "seven.zip");
    th::Output r = sb.tolmo({"lb", "seven.zip", "-idq"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "f.txt\n");
    ASSERT_TRUE(th::peer({"zip", "-q", "../real.zip", "f.txt"}, sb / "in"));
    for (const char* name : {"zip.7z", "zip-without-extension"}) {
        std::filesystem::copy_file(sb / "real.zip", sb / name);
        r = sb.tolmo({"lb", name, "-json"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(th::py_json(r.out,
                              "a = get(doc,'archives')[0]\n"
                              "print(get(a,'format'), get(get(a,'entries')[0],'name'))"),
                  "ZIP f.txt\n")
            << name;
    }
}

// A central directory cut short or a damaged local header fails the listing, and so every
// command that lists first; nothing is extracted.
TEST(ZipFaults, DamagedStructuresFailTheListing) {
    th::Sandbox sb;
    ASSERT_TRUE(th::peer({"python3", "-c",
                          "import zipfile, sys\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "    z.writestr('a.txt', b'a' * 100)\n"
                          "    z.writestr('b.txt', b'b' * 100)\n"
                          "d = open(sys.argv[1], 'rb').read()\n"
                          "c = d.find(b'PK\\x01\\x02')\n"
                          "open('cut.zip', 'wb').write(d[:c + 20] + d[c + 40:])\n"
                          "l = d.find(b'PK\\x03\\x04', 10)\n"
                          "open('local.zip', 'wb').write(d[:l + 1] + b'Q' + d[l + 2:])\n",
                          (sb / "good.zip").string()},
                         sb.root()));
    const std::pair<const char*, const char*> cases[] = {
        {"cut.zip", "ZIP error: invalid Zip archive: "},
        {"local.zip", "ZIP error: invalid Zip archive: bad local file header signature of 'b.txt'"},
    };
    for (const auto& [archive, message] : cases) {
        for (const char* command : {"l", "t", "x", "p"}) {
            SCOPED_TRACE(std::string(archive) + " " + command);
            th::Output r = sb.tolmo({command, archive, "out/"});
            EXPECT_EQ(r.code, 6);
            EXPECT_NE(r.err.find(std::string("ERROR: ") + message), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
            EXPECT_FALSE(std::filesystem::exists(sb / "out"));
        }
    }
    EXPECT_EQ(sb.tolmo({"t", "good.zip"}).code, 0);
}

}  // namespace
