/*
 * Tests the limit on the memory that 7z decoders may need: how the limit follows from the machine
 * and an environment variable, what a coder's properties demand, and which archive headers are
 * refused for exceeding it. Headers are put together byte by byte or taken from archives that 7zz
 * writes, then passed to the check, whose result is compared as text. The variable belongs to the
 * whole process and is read again at each call, so tests change it through a scoped guard that
 * must be alive while the check runs. The last group searches the tail of a byte source for
 * headers whose position is not given.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"
#include "io/stream.hpp"
#include "os/os.hpp"
#include "quorvel/sevenz_memory.hpp"

using namespace quorvel;
namespace sm = quorvel::sevenz_memory;
namespace fs = std::filesystem;
using Buf = std::vector<std::uint8_t>;

namespace {

constexpr std::uint64_t KIB = 1024, MIB = 1024 * KIB, GIB = 1024 * MIB;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Sets or unsets the limit variable for one scope.
class LimitVar {
  public:
    // An empty optional removes the variable, while an empty string sets it to an empty value; the
    // tests need both states.
    explicit LimitVar(std::optional<std::string> value) {
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may no longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(NAME)) old_ = old;
        if (value)
            ::setenv(NAME, value->c_str(), 1);
        else
            ::unsetenv(NAME);
    }
    // Guards may be nested: they are destroyed in reverse order, so an inner one brings back the
    // value of the outer one, and the outermost brings back what the process started with.
    ~LimitVar() {
        if (old_)
            ::setenv(NAME, old_->c_str(), 1);
        else
            ::unsetenv(NAME);
    }
    static constexpr const char* NAME = "QUORVEL_DECODER_MEMORY_LIMIT";

  private:
    // Empty when the variable was not set before, so that the destructor unsets it instead of
    // leaving an empty value behind.
    std::optional<std::string> old_;
};

// Turns a status into text that a table row can hold, such as "refused 8388608 1048576" for a need
// of 8 MiB under a limit of 1 MiB. An error of another kind gets the prefix "other: " and so
// cannot match a row that expects a refusal or "ok".
std::string outcome(const Status& s) {
    if (s) return "ok";
    if (auto* d = s.error().get<Error::DecoderMemory>())
        return fmt::format("refused {} {}", d->needed, d->allowed);
    return "other: " + s.error().fmt_in(true);
}

// An in-memory archive.
class Memory final : public io::Source {
  public:
    explicit Memory(Buf bytes) : bytes_(std::move(bytes)) {}
    // Gives a short read at the end of the data and 0 from there on. The offset is compared with
    // the size first, since the unsigned subtraction below would otherwise wrap.
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        ++reads;
        if (offset >= bytes_.size()) return 0;
        const std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - offset);
        std::memcpy(buf.data(), bytes_.data() + offset, n);
        return n;
    }
    std::uint64_t size() const override { return bytes_.size(); }
    // Counts calls, including those that return 0 bytes, so a test can prove that the source was
    // not touched.
    int reads = 0;

  private:
    Buf bytes_;
};

Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Header pieces. A folder of one LZMA2 coder with its property byte.
Buf lzma2_folder(std::uint8_t prop) {
    // The coder's flag byte 0x21 says that the id is one byte long and that properties follow;
    // then come the id, the property length 1 and the property. The result is 5 bytes, which the
    // scan tests rely on.
    return {0x01, 0x21, 0x21, 0x01, prop};
}
// A folder of one LZMA coder with its dictionary size.
Buf lzma_folder(std::uint32_t dict) {
    // The dictionary size follows the byte 0x5D in little-endian order: 64 MiB, 0x04000000, is
    // stored as 00 00 00 04.
    return {0x01,
            0x23,
            0x03,
            0x01,
            0x01,
            0x05,
            0x5D,
            static_cast<std::uint8_t>(dict),
            static_cast<std::uint8_t>(dict >> 8),
            static_cast<std::uint8_t>(dict >> 16),
            static_cast<std::uint8_t>(dict >> 24)};
}
// Encoded-header marker, unpack information and the folder count.
Buf unpack_info(std::uint8_t folders) {
    // The count is written as a single byte, which holds for 7z numbers below 0x80. The closing
    // zero says that the folders follow inline; a row further down puts 1 there to mark them as
    // external.
    return {0x17, 0x07, 0x0B, folders, 0x00};
}

Buf file_bytes(const fs::path& p) {
    const std::string s = th::read_file(p);
    return Buf(s.begin(), s.end());
}

// Reads eight bytes in little-endian order, starting with the highest so that the byte at the
// given index ends up lowest: 01 02 followed by six zeros gives 0x0201, or 513. The caller must
// make sure that eight bytes are there.
std::uint64_t le64(const Buf& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// The next-header bytes of a 7z archive, as stored.
Buf next_header(const Buf& archive) {
    // The signature header is 32 bytes long and holds the next header's offset at 12 and its size
    // at 20. The offset counts from the end of those 32 bytes, hence the 32 added to both ends of
    // the range, which must lie inside the archive.
    const std::uint64_t off = le64(archive, 12), size = le64(archive, 20);
    return Buf(archive.begin() + static_cast<std::ptrdiff_t>(32 + off),
               archive.begin() + static_cast<std::ptrdiff_t>(32 + off + size));
}

// A 7z archive made by 7zz with enough members that it compresses (and, with a password,
// encrypts) its header.
Buf peer_archive(const th::TempDir& dir, bool encrypted) {
    // The input folder is named relative to the directory in which 7zz runs, so the temporary path
    // does not get into the member names and change the header.
    fs::create_directories(dir / "in");
    for (int i = 1; i <= 200; ++i) th::write_file(dir / "in" / fmt::format("file_{}.txt", i), "x");
    const fs::path out = dir / (encrypted ? "enc.7z" : "plain.7z");
    std::vector<std::string> argv = {"7zz", "a", "-bd", out.string(), "in"};
    if (encrypted) {
        argv.push_back("-pabc");
        argv.push_back("-mhe=on");
    }
    // An ASSERT macro cannot be used here because it returns without a value; callers check the
    // size of the result instead.
    EXPECT_TRUE(th::peer(argv, dir.path()));
    return file_bytes(out);
}

// A real archive's header coder, found through the limit: refused at 0 with a plausible LZMA
// dictionary, still refused one byte below that need, and passed at exactly the need.
void expect_boundary(const std::function<Status()>& check) {
    // Filled from the first refusal, so the test needs no fixed dictionary size and does not
    // depend on the one that 7zz picks.
    std::uint64_t need = 0;
    {
        // Under a limit of 0 a coder with a need above zero is refused, and the error then tells
        // the need. The block ends the guard's life before the next limit is set.
        LimitVar zero("0");
        const Status s = check();
        ASSERT_FALSE(s) << "the header's LZMA coder was not found";
        const auto* d = s.error().get<Error::DecoderMemory>();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->allowed, 0u);
        need = d->needed;
    }
    // 7-Zip sizes the header's dictionary to the header: 2^n or 3 * 2^n bytes, from 4 KiB.
    EXPECT_GE(need, 4 * KIB);
    EXPECT_LE(need, 64 * MIB);
    // A size such as 6144 has two bits set and fails the first test, but divided by 3 it leaves
    // 2048, a power of two.
    EXPECT_TRUE(std::has_single_bit(need) || (need % 3 == 0 && std::has_single_bit(need / 3)))
        << need;
    {
        LimitVar below(std::to_string(need - 1));
        EXPECT_EQ(outcome(check()), fmt::format("refused {} {}", need, need - 1));
    }
    // A need equal to the limit must pass, so together with the step above this pins the
    // comparison to the exact byte.
    LimitVar equal(std::to_string(need));
    EXPECT_EQ(outcome(check()), "ok");
}

}  // namespace

TEST(DecoderMemoryLimit, MachineLimitTable) {
    // The limit is three quarters of the memory, capped at 4 GiB. Dividing first loses the
    // remainder: 5,726,623,063 / 4 is 1,431,655,765, times 3 is 4,294,967,295, one below the cap,
    // while one more byte of memory gives 4,294,967,298, which is cut to the cap. It also keeps
    // the largest 64-bit value from overflowing. A size of 0 counts as unknown and gets the cap,
    // unlike 3, which gives a limit of 0.
    const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> rows = {
        {16 * GIB, 4 * GIB},
        {4 * GIB, 3 * GIB},
        {5'726'623'063, 4'294'967'295},
        {5'726'623'064, 4 * GIB},
        {7, 3},  // divided by 4 first, then times 3
        {3, 0},
        {0, 4 * GIB},
        {std::nullopt, 4 * GIB},
        {MAX, 4 * GIB},
    };
    for (auto [memory, limit] : rows)
        EXPECT_EQ(sm::machine_limit(memory), limit) << (memory ? *memory : 0);
}

// Without the variable the limit is the machine's: on any machine of 5,726,623,064 bytes or
// more (the project's machines have 24 GiB at least) that is the 4 GiB cap exactly.
TEST(DecoderMemoryLimit, ThisMachine) {
    LimitVar unset(std::nullopt);
    const auto memory = os::physical_memory();
    ASSERT_TRUE(memory);
    // With less memory the limit is below the cap and the fixed numbers that follow would not
    // hold.
    if (*memory < 5'726'623'064)
        GTEST_SKIP() << "this machine has " << *memory << " bytes, below the 4 GiB cap's reach";
    EXPECT_EQ(sm::decoder_memory_limit(), 4'294'967'296u);
    // The stream limit is the decoder limit plus 1 MiB: 4,294,967,296 + 1,048,576.
    EXPECT_EQ(sm::stream_memory_limit(), 4'296'015'872u);
}

TEST(DecoderMemoryLimit, VariableCanOnlyLower) {
    LimitVar unset(std::nullopt);
    // Read while the variable is unset, so this is the machine's own limit, to which the rows
    // compare.
    const std::uint64_t machine = sm::decoder_memory_limit();
    // Keeps the rows of 1 MiB meaningful: on a lower machine limit they could not show that the
    // variable lowers it.
    ASSERT_GT(machine, 2 * MIB);
    // A number below the machine's limit replaces it; a larger one, or text that is not a plain
    // decimal number, leaves it as it was. White space is trimmed at the ends but not accepted
    // inside, and one plus sign is allowed directly before the digits. The text with the byte 0xFF
    // is split in two literals because the hex escape would otherwise take in the digit 5.
    const std::vector<std::pair<std::string, std::uint64_t>> rows = {
        {"1048576", MIB},
        {" 1048576 ", MIB},
        {"\t\n1048576\r ", MIB},
        {"\u3000\u00a01048576\u2028", MIB},  // Unicode white space is trimmed too
        {"+1048576", MIB},
        {"0", 0},
        {"000123", 123},
        {std::to_string(machine - 1), machine - 1},
        {std::to_string(machine), machine},
        {std::to_string(machine + 1), machine},
        {"18446744073709551615", machine},
        {"99999999999999999999", machine},  // does not fit 64 bits
        {"18446744073709551616", machine},
        {"1M", machine},
        {"-5", machine},
        {"+", machine},
        {"", machine},
        {"   ", machine},
        {"++5", machine},
        {"+ 5", machine},
        {"5 5", machine},
        {"0x10", machine},
        {"\xff"
         "5",
         machine},                  // not valid UTF-8
        {"\xef\xbc\x95", machine},  // a full-width digit is not a digit
    };
    for (const auto& [value, limit] : rows) {
        // Prints the value with escapes, since several rows differ just in white space or in bytes
        // that cannot be displayed.
        SCOPED_TRACE(testing::PrintToString(value));
        LimitVar set(value);
        EXPECT_EQ(sm::decoder_memory_limit(), limit);
    }
    // The limit cannot show this difference, as both values end at the machine's limit: 2^64 - 1
    // still parses, while 2^64 gives no value.
    EXPECT_EQ(sm::parse_variable("18446744073709551615"), MAX);
    EXPECT_FALSE(sm::parse_variable("18446744073709551616"));
}

// A limit kept from the first call would still be 5 after the second guard sets 7.
TEST(DecoderMemoryLimit, ReadAfreshAtEveryCall) {
    LimitVar a("5");
    EXPECT_EQ(sm::decoder_memory_limit(), 5u);
    EXPECT_EQ(sm::stream_memory_limit(), 5 + MIB);
    LimitVar b("7");
    EXPECT_EQ(sm::decoder_memory_limit(), 7u);
}

TEST(DecoderMemoryNeed, Table) {
    const Buf lzma2 = {0x21}, lzma = {0x03, 0x01, 0x01}, ppmd = {0x03, 0x04, 0x01};
    struct Row {
        const char* what;
        Buf id, props;
        // Wide enough for the largest need in the table, 4,294,967,295, which is one byte short of
        // 4 GiB.
        std::uint32_t need;
    };
    // For LZMA2 the low six bits of the first property byte count: 0x56 is 64 + 22 and so reads as
    // 22. An even value p means 2 shifted left by p / 2 + 11, an odd one 3 shifted likewise, so 22
    // gives 8 MiB and 1 gives 6144; 40 is the special largest size and values above it give 0.
    // LZMA and PPMd hold their size in bytes 1 to 4, little-endian. A need of 0 also stands for
    // other coders and for properties that are too short.
    const std::vector<Row> rows = {
        {"LZMA2 0", lzma2, {0}, 4096},
        {"LZMA2 1", lzma2, {1}, 6144},
        {"LZMA2 22", lzma2, {22}, 8 * MIB},
        {"LZMA2 top bits ignored", lzma2, {0x56}, 8 * MIB},
        {"LZMA2 39", lzma2, {39}, 3 * GIB},
        {"LZMA2 40", lzma2, {40}, 4'294'967'295u},
        {"LZMA2 40 with top bits", lzma2, {0xE8}, 4'294'967'295u},
        {"LZMA2 41", lzma2, {41}, 0},
        {"LZMA2 63", lzma2, {0x3F}, 0},
        {"LZMA2 without properties", lzma2, {}, 0},
        {"LZMA2 with extra bytes", lzma2, {24, 0xFF}, 16 * MIB},
        {"a two-byte id is not LZMA2", {0x21, 0x00}, {22}, 0},
        {"LZMA", lzma, {0x5D, 0x00, 0x00, 0x00, 0x04}, 64 * MIB},
        {"LZMA largest", lzma, {0x5D, 0xFF, 0xFF, 0xFF, 0xFF}, 4'294'967'295u},
        {"LZMA with 4 property bytes", lzma, {0x5D, 0x00, 0x00, 0x00}, 0},
        {"PPMd", ppmd, {0x06, 0x00, 0x00, 0x00, 0x10}, 256 * MIB},
        {"PPMd short", ppmd, {0x06}, 0},
        {"copy", {0x00}, {}, 0},
        {"BCJ", {0x03, 0x03, 0x01, 0x03}, {}, 0},
        {"AES", {0x06, 0xF1, 0x07, 0x01}, {0x53, 0x0F, 0x05, 0x45, 0x45}, 0},
        {"LZMA id with a fourth byte", {0x03, 0x01, 0x01, 0x00}, {0x5D, 0, 0, 0, 4}, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(sm::coder_need(r.id, r.props), r.need) << r.what;
}

TEST(DecoderMemoryCheck, BlocksAreCheckedInOrderAndEqualPasses) {
    const sm::Coder bcj{{0x03, 0x03, 0x01, 0x03}, {}};
    // Property 20 gives 2 shifted left by 21, or 4 MiB.
    const sm::Coder lzma2_4m{{0x21}, {20}};
    const sm::Coder lzma_64m{{0x03, 0x01, 0x01}, {0x5D, 0x00, 0x00, 0x00, 0x04}};
    const sm::Coder lzma2_0{{0x21}, {0}};
    struct Row {
        std::string limit;
        std::vector<sm::Block> blocks;
        std::string expected;
    };
    // The error carries the need of the first coder above the limit, not the largest: with 4 MiB
    // before 64 MiB and a limit of 1 MiB, 4194304 is reported. Raising the limit to 4194304 lets
    // that block pass by equality and moves the refusal to the next one. BCJ has a need of 0 and
    // passes even under a limit of 0, as does a block without coders.
    const std::vector<Row> rows = {
        {"1048576", {{{bcj, lzma2_4m}}}, "refused 4194304 1048576"},
        {"1048576", {{{bcj}}, {{lzma2_4m}}, {{lzma_64m}}}, "refused 4194304 1048576"},
        {"4194304", {{{lzma2_4m}}, {{lzma_64m}}}, "refused 67108864 4194304"},
        {"67108864", {{{lzma2_4m}}, {{lzma_64m}}}, "ok"},
        {"4096", {{{lzma2_0}}}, "ok"},
        {"0", {{{lzma2_0}}}, "refused 4096 0"},
        {"0", {{{bcj}}, {}}, "ok"},
        {"0", {}, "ok"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.limit);
        LimitVar set(r.limit);
        EXPECT_EQ(outcome(sm::check_blocks(r.blocks)), r.expected);
    }
}

TEST(DecoderMemoryCheck, OnMachinesCappedAt4GiBNoSingleCoderIsRefused) {
    LimitVar unset(std::nullopt);
    if (sm::decoder_memory_limit() != 4 * GIB) GTEST_SKIP() << "this machine has under 5.4 GiB";
    // One block holds the largest LZMA2 and the largest LZMA dictionary. Each needs 4,294,967,295
    // bytes, one below the cap, and the block passes because needs are compared one by one and not
    // added up.
    const std::vector<sm::Block> blocks = {
        {{{{0x21}, {40}}, {{0x03, 0x01, 0x01}, {0, 0xFF, 0xFF, 0xFF, 0xFF}}}}};
    EXPECT_TRUE(sm::check_blocks(blocks));
}

TEST(DecoderMemoryCheck, NextHeaderTable) {
    // The three forms of pack information that may stand before the folders: sizes, sizes with a
    // digest, and a digest whose presence is given by a bit field. The parser must step over each
    // by its exact length to find the folders behind it.
    const Buf pack_info = {0x06, 0x00, 0x01, 0x09, 0x05, 0x00};
    const Buf pack_digests = {0x06, 0x00, 0x01, 0x09, 0x05, 0x0A, 0x01, 1, 2, 3, 4, 0x00};
    const Buf pack_bits = {0x06, 0x00, 0x01, 0x0A, 0x00, 0x80, 1, 2, 3, 4, 0x00};
    struct Row {
        const char* what;
        Buf bytes;
        std::string expected;  // with a limit of 1 MiB
    };
    // A header that cannot be parsed passes, so "ok" covers both small coders and broken bytes. A
    // folder counts once it is complete: with the bind pair cut short, its 16 MiB coder is not
    // reported. Property 22 stands for 8 MiB throughout, well above the limit, so a row that
    // expects "ok" with it shows that parsing stopped rather than that the need was low.
    const std::vector<Row> rows = {
        {"without pack information", cat({unpack_info(1), lzma2_folder(22)}),
         "refused 8388608 1048576"},
        {"with pack sizes", cat({{0x17}, pack_info, {0x07, 0x0B, 0x01, 0x00}, lzma2_folder(22)}),
         "refused 8388608 1048576"},
        {"with pack digests",
         cat({{0x17}, pack_digests, {0x07, 0x0B, 0x01, 0x00}, lzma2_folder(22)}),
         "refused 8388608 1048576"},
        {"with a digest bit field",
         cat({{0x17}, pack_bits, {0x07, 0x0B, 0x01, 0x00}, lzma2_folder(22)}),
         "refused 8388608 1048576"},
        {"the first refusal counts", cat({unpack_info(2), lzma2_folder(22), lzma_folder(64 * MIB)}),
         "refused 8388608 1048576"},
        {"small coders pass", cat({unpack_info(2), lzma2_folder(0), lzma_folder(MIB)}), "ok"},
        {"data after the header is not read", cat({unpack_info(1), lzma2_folder(22), {1, 2, 3}}),
         "refused 8388608 1048576"},
        {"two coders bound together",
         cat({unpack_info(1),
              {0x02, 0x21, 0x21, 0x01, 24, 0x04, 0x03, 0x03, 0x01, 0x03, 0x01, 0x00}}),
         "refused 16777216 1048576"},
        {"bind pair missing",
         cat({unpack_info(1), {0x02, 0x21, 0x21, 0x01, 24, 0x04, 0x03, 0x03, 0x01, 0x03, 0x01}}),
         "ok"},
        {"four packed streams, then another folder",
         cat({unpack_info(2),
              {0x01, 0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x01, 0, 1, 2, 3},
              lzma2_folder(22)}),
         "refused 8388608 1048576"},
        {"packed stream indices missing",
         cat({unpack_info(1), {0x01, 0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x01, 0, 1, 2}}), "ok"},
        {"no output streams", cat({unpack_info(1), {0x01, 0x31, 0x21, 0x01, 0x00, 0x01, 22}}),
         "ok"},
        {"fewer inputs than bindings",
         cat({unpack_info(1), {0x01, 0x31, 0x21, 0x00, 0x02, 0x01, 22, 0x00, 0x00}}), "ok"},
        {"alternative-methods flag", cat({unpack_info(1), {0x01, 0xA1, 0x21, 0x01, 22}}), "ok"},
        {"folder count beyond the bytes", cat({unpack_info(0x7F), lzma2_folder(22)}), "ok"},
        {"no folders", unpack_info(0), "ok"},
        {"external folders", cat({{0x17, 0x07, 0x0B, 0x01, 0x01}, lzma2_folder(22)}), "ok"},
        {"coder count 0", cat({unpack_info(1), {0x00}}), "ok"},
        {"properties cut short", cat({unpack_info(1), {0x01, 0x21, 0x21, 0x02, 22}}), "ok"},
        {"id cut short", cat({unpack_info(1), {0x01, 0x23, 0x03, 0x01}}), "ok"},
        {"last byte missing",
         [] {
             Buf b = cat({unpack_info(1), lzma2_folder(22)});
             // Drops the property byte itself, although the length before it still promises one.
             b.pop_back();
             return b;
         }(),
         "ok"},
        {"a plain header", cat({{0x01}, {0x07, 0x0B, 0x01, 0x00}, lzma2_folder(22)}), "ok"},
        {"not the folders marker", cat({{0x17, 0x07, 0x0C, 0x01, 0x00}, lzma2_folder(22)}), "ok"},
        {"pack information not ended",
         cat({{0x17, 0x06, 0x00, 0x01, 0x09, 0x05, 0x01, 0x07, 0x0B, 0x01, 0x00},
              lzma2_folder(22)}),
         "ok"},
        {"pack count beyond the bytes",
         cat({{0x17, 0x06, 0x00, 0x7F, 0x00}, {0x07, 0x0B, 0x01, 0x00}, lzma2_folder(22)}), "ok"},
        {"the marker alone", {0x17}, "ok"},
        {"empty", {}, "ok"},
    };
    LimitVar set("1048576");
    for (const Row& r : rows)
        EXPECT_EQ(outcome(sm::check_next_header(r.bytes)), r.expected) << r.what;
}

TEST(DecoderMemoryCheck, NextHeadersWrittenBy7zz) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "AES and LZMA" : "LZMA");
        th::TempDir dir;
        const Buf archive = peer_archive(dir, encrypted);
        // The offset and size fields lie within the first 32 bytes, so this must hold before the
        // next header is located.
        ASSERT_GT(archive.size(), 32u);
        const Buf header = next_header(archive);
        ASSERT_FALSE(header.empty());
        // A plain header has no coder of its own to check, and the boundary search below would
        // find nothing to refuse.
        ASSERT_EQ(header[0], 0x17) << "7zz did not encode its header";
        // With encryption the header passes through AES as well, whose need is 0, so the refusal
        // still names the LZMA dictionary.
        expect_boundary([&] { return sm::check_next_header(header); });
    }
}

TEST(DecoderMemoryScan, FindsAnEncodedHeaderInTheLastMebibyte) {
    const Buf refusing = cat({unpack_info(1), lzma2_folder(22)});  // 10 bytes
    ASSERT_EQ(refusing.size(), 10u);
    LimitVar set("1048576");
    struct Row {
        const char* what;
        std::size_t length;
        std::size_t at;  // where the header starts
        std::string expected;
    };
    // The scan covers the last mebibyte but starts no earlier than byte 32. A length of 100 + 1
    // MiB puts its first byte at 100, so a marker there is found and one at 99 is not. The lengths
    // 42 and 41 place the 10 bytes at the very end, starting at 32 and at 31.
    const std::vector<Row> rows = {
        {"right after the signature header", 42, 32, "refused 8388608 1048576"},
        {"one byte into the signature header is not scanned", 41, 31, "ok"},
        {"at the start of the last mebibyte", 100 + MIB, 100, "refused 8388608 1048576"},
        {"just before the last mebibyte", 100 + MIB, 99, "ok"},
        {"at the very end", 2 * MIB, 2 * MIB - 10, "refused 8388608 1048576"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The filler differs from the marker 0x17, so the planted header is the one candidate.
        Buf bytes(r.length, 0x55);
        std::copy(refusing.begin(), refusing.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(r.at));
        Memory src(bytes);
        EXPECT_EQ(outcome(sm::scan_tail(src, r.length)), r.expected);
    }
}

TEST(DecoderMemoryScan, EveryCandidateIsTriedLastFirst) {
    LimitVar set("1048576");
    // Stray markers after the real header do not hide it.
    const Buf bytes = cat({Buf(32, 0), unpack_info(1), lzma2_folder(22), {0x17, 0x17, 0x07, 0x17}});
    Memory src(bytes);
    EXPECT_EQ(outcome(sm::scan_tail(src, bytes.size())), "refused 8388608 1048576");
    // Two headers: the later one is reported.
    const Buf two =
        cat({Buf(32, 0), unpack_info(1), lzma2_folder(22), unpack_info(1), lzma2_folder(24)});
    Memory src2(two);
    // Property 24 means 16 MiB and belongs to the later header; a scan from the front would report
    // 8388608.
    EXPECT_EQ(outcome(sm::scan_tail(src2, two.size())), "refused 16777216 1048576");
}

TEST(DecoderMemoryScan, ShortArchivesAndFailedReadsPass) {
    // With a limit of 0 even the smallest dictionary would be refused, so "ok" here means that no
    // header was found.
    LimitVar set("0");
    Buf bytes = cat({Buf(32, 0), unpack_info(1), lzma2_folder(22)});
    {
        Memory src(Buf(bytes.begin(), bytes.begin() + 32));
        EXPECT_EQ(outcome(sm::scan_tail(src, 32)), "ok");
        EXPECT_EQ(src.reads, 0);  // nothing past the signature header to read
    }
    {
        // A length below 32 is a case of its own, because subtracting the signature header from it
        // would wrap.
        Memory src(Buf(bytes.begin(), bytes.begin() + 30));
        EXPECT_EQ(outcome(sm::scan_tail(src, 30)), "ok");
    }
    {
        // The length promises more than the source holds: the read fails, the scan passes.
        Memory src(bytes);
        EXPECT_EQ(outcome(sm::scan_tail(src, bytes.size() + 5)), "ok");
    }
}

TEST(DecoderMemoryScan, Blanked7zzArchive) {
    th::TempDir dir;
    Buf archive = peer_archive(dir, false);
    ASSERT_GT(archive.size(), 32u);
    // A start header lost to damage: the encoded header is still somewhere in the tail.
    std::fill(archive.begin() + 12, archive.begin() + 32, 0);
    // With bytes 12 to 31 zeroed, the offset and size of the next header are gone, so the scan has
    // to find the marker by itself.
    Memory src(archive);
    expect_boundary([&] { return sm::scan_tail(src, archive.size()); });
}

TEST(DecoderMemoryScan, CraftedTailsCannotMakeTheScanQuadratic) {
    LimitVar set("1048576");
    // Each pattern repeats to fill the mebibyte, and every marker in it starts a parse that
    // would run on for most of what follows: through tens of thousands of folders whose coder
    // ids hold the next marker, or through 65,535 pack sizes.
    const Buf folders = {0x01, 0x0F, 0x17, 0x07, 0x0B, 0xC0, 0xFF, 0xFF, 0x00,
                         0x01, 0x06, 1,    2,    3,    4,    5,    6};
    // The bytes C0 FF FF are one 7z number, 65,535, so a parse started at a marker reads sizes
    // across the repeats that follow.
    const Buf pack_sizes = {0x17, 0x06, 0x00, 0xC0, 0xFF, 0xFF, 0x09};
    for (const Buf* pattern : {&folders, &pack_sizes}) {
        SCOPED_TRACE(pattern == &folders ? "folders" : "pack sizes");
        // A refusing header near the start is the last candidate the scan reaches, after the
        // crafted ones have spent its work: it must still be found.
        Buf bytes = cat({Buf(32, 0), unpack_info(1), lzma2_folder(22)});
        // Stops before the length passes 32 bytes plus 1 MiB. The scanned part then begins at byte
        // 32 or earlier and still includes the refusing header.
        while (bytes.size() + pattern->size() <= 32 + MIB)
            bytes.insert(bytes.end(), pattern->begin(), pattern->end());
        Memory src(bytes);
        // The steady clock does not jump when the system time is changed, and building the data is
        // left out of the measurement.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(sm::scan_tail(src, bytes.size())), "refused 8388608 1048576");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Unbounded, the folder pattern takes well over a minute even in an optimised build.
        EXPECT_LT(seconds, 60.0);
    }
}
