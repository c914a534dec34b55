/*
 * Checks how an extraction is admitted or refused before it writes anything. Member sizes and the
 * files already at the destination are turned into a claim (bytes to write) and a credit (bytes
 * that replacing frees). A Budget adds both to running totals and judges the totals against the
 * size limit, then the free space, then the unpacking ratio. The tests cover admit() alone first,
 * then the limits taken from a real disk, then the claim, and last admit_members(), which joins
 * the two. An empty optional means unknown and switches its test off.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/i18n.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Typed as 64-bit so that products such as 4 * GIB are not computed in int, where they would
// overflow.
constexpr std::uint64_t KIB = 1024, MIB = 1024 * KIB, GIB = 1024 * MIB;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// The outcome of an admission as one comparable line.
std::string outcome(const Status& s) {
    if (s) return "ok";
    const Error& e = s.error();
    // get<>() gives null for another kind of error, so the chain falls through to the kind that is
    // really held.
    if (auto* t = e.get<Error::TooLarge>())
        return fmt::format("TooLarge {} {}", t->claimed, t->limit);
    if (auto* n = e.get<Error::NoSpace>()) return fmt::format("NoSpace {} {}", n->needed, n->free);
    if (auto* b = e.get<Error::Bomb>()) return fmt::format("Bomb {} {}", b->unpacked, b->packed);
    // No expected outcome starts like this, so an unforeseen kind of error fails the row and shows
    // its own message.
    return "other: " + e.fmt_in(true);
}

// Sets the process-wide message language for one scope. The destructor puts the old value back
// even when a failed ASSERT returns early, so later tests are not affected.
class Language {
  public:
    // The old value is read in the initializer, which runs before the body overwrites it.
    explicit Language(std::uint8_t value) : saved_(i18n::LANG.load()) { i18n::LANG.store(value); }
    ~Language() { i18n::LANG.store(saved_); }

  private:
    std::uint8_t saved_;
};

}  // namespace

// Each row feeds its steps to a new Budget and compares the last outcome and both totals. The rows
// pair values on either side of a limit: 2,000,000,000 bytes from 200 is a ratio of exactly
// 10,000,000 and passes, while the same from 199 is about 10,050,251 and is a bomb.
TEST(BudgetAdmit, Table) {
    const limits::Limits standard;  // the fixed limits: ratio 10,000,000 from 1 GiB, no size limit
    limits::Limits sized = standard;
    sized.size_limit = 4 * GIB;
    limits::Limits no_ratio = standard;
    // With the optional empty the ratio is not tested, so even MAX / 2 bytes from 1 byte pass.
    no_ratio.ratio_limit.reset();

    // One call of admit(): the bytes to be written and the bytes that replaced files give back.
    struct Step {
        std::uint64_t claim, credit;
    };
    struct Row {
        const char* what;
        limits::Limits limits;
        // Empty is not the same as 0. Unknown skips the test, but 0 free bytes is a real amount
        // that only a credit can make up for, and 0 packed bytes counts as 1 in the ratio.
        std::optional<std::uint64_t> free, packed;
        std::vector<Step> steps;
        std::string expected;           // the outcome of the last step; earlier steps must pass
        // A refused step is counted too: after 4 GiB + 1 is turned down as too large, claimed
        // still reads 4 GiB + 1.
        std::uint64_t claimed, credit;  // the running totals afterwards
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"2 GiB from 100 bytes", standard, {}, 100, {{2 * GIB, 0}},
         "Bomb 2147483648 100", 2 * GIB, 0},
        {"900 MiB from 10 bytes: below the threshold", standard, {}, 10, {{900 * MIB, 0}},
         "ok", 900 * MIB, 0},
        {"just below the threshold", standard, {}, 1, {{GIB - 1, 0}},
         "ok", GIB - 1, 0},
        {"at the threshold", standard, {}, 1, {{GIB, 0}},
         "Bomb 1073741824 1", GIB, 0},
        {"ratio equal to the limit passes", standard, {}, 200, {{2'000'000'000, 0}},
         "ok", 2'000'000'000, 0},
        {"ratio just above the limit", standard, {}, 199, {{2'000'000'000, 0}},
         "Bomb 2000000000 199", 2'000'000'000, 0},
        {"packed 0 divides by 1", standard, {}, 0, {{2 * GIB, 0}},
         "Bomb 2147483648 0", 2 * GIB, 0},
        {"packed unknown: no ratio test", standard, {}, {}, {{MAX / 2, 0}},
         "ok", MAX / 2, 0},
        {"no ratio limit", no_ratio, {}, 1, {{MAX / 2, 0}},
         "ok", MAX / 2, 0},
        {"not enough room", standard, GIB, {}, {{2 * GIB, 0}},
         "NoSpace 2147483648 1073741824", 2 * GIB, 0},
        {"room exactly enough", standard, GIB, {}, {{GIB, 0}},
         "ok", GIB, 0},
        {"replacing 5 GiB by 5 GiB with 1 GiB free", standard, GIB, {}, {{5 * GIB, 5 * GIB}},
         "ok", 5 * GIB, 5 * GIB},
        {"credit only lowers what is needed", standard, GIB, {}, {{5 * GIB, 3 * GIB}},
         "NoSpace 2147483648 1073741824", 5 * GIB, 3 * GIB},
        {"credit above the claim needs nothing", standard, 0, {}, {{10, 20}},
         "ok", 10, 20},
        {"free space unknown: no space test", standard, {}, {}, {{MAX / 2, 0}},
         "ok", MAX / 2, 0},
        {"size limit equal passes", sized, {}, {}, {{4 * GIB, 0}},
         "ok", 4 * GIB, 0},
        {"size limit exceeded", sized, {}, {}, {{4 * GIB + 1, 0}},
         "TooLarge 4294967297 4294967296", 4 * GIB + 1, 0},
        {"too large is reported before no space and bomb", sized, 1, 1, {{5 * GIB, 0}},
         "TooLarge 5368709120 4294967296", 5 * GIB, 0},
        {"no space is reported before bomb", standard, 1, 1, {{2 * GIB, 0}},
         "NoSpace 2147483648 1", 2 * GIB, 0},
        {"steps are judged on the running totals", standard, 3 * GIB, {},
         {{GIB, 0}, {GIB, 0}, {GIB + 1, 0}},
         "NoSpace 3221225473 3221225472", 3 * GIB + 1, 0},
        {"bomb found on the step that crosses the threshold", standard, {}, 10,
         {{GIB / 2, 0}, {GIB / 2, 0}},
         "Bomb 1073741824 10", GIB, 0},
        {"claims saturate", standard, MAX, {}, {{MAX - 10, 0}, {100, 0}},
         "ok", MAX, 0},
        {"a saturated claim still meets a size limit", sized, {}, {}, {{4 * GIB, 0}, {MAX, 0}},
         "TooLarge 18446744073709551615 4294967296", MAX, 0},
        {"credits saturate", standard, 0, {}, {{5, MAX}, {5, MAX}},
         "ok", 10, MAX},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The totals pile up inside a Budget, so rows must not share one.
        Budget b{row.limits, row.free, row.packed};
        std::string got;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            got = outcome(b.admit(row.steps[i].claim, row.steps[i].credit));
            // Only the last step may be refused. With 3 GiB free, the steps 1 GiB, 1 GiB and 1 GiB
            // + 1 pass twice and fail on the third, at a total of 3221225473 against 3221225472.
            if (i + 1 < row.steps.size()) {
                ASSERT_EQ(got, "ok") << "step " << i;
            }
        }
        EXPECT_EQ(got, row.expected);
        EXPECT_EQ(b.claimed, row.claimed);
        EXPECT_EQ(b.credit, row.credit);
    }
}

// Pins the full wording, including rounded sizes and the ratio: 2147483648 / 100 is shown as
// 21474836, without its fraction.
TEST(BudgetAdmit, RefusalsReadAsTheUserSeesThem) {
    Budget b{limits::Limits{}, std::nullopt, 100};
    auto bomb = b.admit(2 * GIB, 0);
    ASSERT_FALSE(bomb);
    // Stays in force to the end of the test, so both fmt() texts are compared in English whatever
    // language was set before.
    Language en(2);
    EXPECT_EQ(bomb.error().fmt(),
              "The archive is 100 B but claims to unpack to 2.0 GB (a ratio above 21474836:1); it "
              "looks like a decompression bomb and was refused");
    // The packed size is left unknown, so only the space test can refuse the 1.5 GiB.
    Budget small{limits::Limits{}, 512 * MIB, std::nullopt};
    auto space = small.admit(GIB + GIB / 2, 0);
    ASSERT_FALSE(space);
    EXPECT_EQ(
        space.error().fmt(),
        "Extracting needs about 1.5 GB but the destination has only 512 MB free; make room or "
        "choose another folder");
}

TEST(BudgetForExtraction, TakesTheFixedLimitsAndTheDestinationsFreeSpace) {
    const limits::Limits fixed = limits::CURRENT.get();
    EXPECT_EQ(fixed.ratio_limit, std::optional<std::uint64_t>(10'000'000));
    EXPECT_FALSE(fixed.size_limit);
    EXPECT_EQ(fixed.ratio_threshold, GIB);
    EXPECT_TRUE(fixed.check_space);

    th::TempDir dir;
    Budget b = Budget::for_extraction(dir.path(), 1234);
    EXPECT_EQ(b.limits, fixed);
    EXPECT_EQ(b.packed, std::optional<std::uint64_t>(1234));
    EXPECT_EQ(b.claimed, 0u);
    EXPECT_EQ(b.credit, 0u);
    ASSERT_TRUE(b.free);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    // Computed in double because the product of block count and block size need not fit the
    // integer types. f_bavail counts the blocks open to ordinary users, not all the free ones.
    const double expected = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
    // Other processes may write to the disk between the two readings, so they only have to agree
    // within 256 MiB.
    EXPECT_LT(std::abs(static_cast<double>(*b.free) - expected), 256.0 * MIB);

    // More than the disk holds is refused for real, not only in a table.
    auto huge = b.admit(*b.free + GIB, 0);
    // On a large disk this claim also breaks the ratio limit for 1234 packed bytes. The space test
    // comes first, so the refusal is NoSpace either way.
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().is<Error::NoSpace>());
}

TEST(BudgetForExtraction, UnknownFreeSpaceSkipsTheSpaceCheck) {
    th::TempDir dir;
    EXPECT_FALSE(limits::free_space(dir / "not-there"));
    // The explicit length 2 keeps the NUL byte in the path; as a plain literal the text would end
    // there and add nothing.
    EXPECT_FALSE(limits::free_space((dir.path() / "x").native() + std::string("\0y", 2)));
    // A destination that does not exist yet is no failure here; the free space is simply left
    // unknown.
    Budget b = Budget::for_extraction(dir / "not-there", std::nullopt);
    EXPECT_FALSE(b.free);
    EXPECT_TRUE(b.admit(MAX / 2, 0));  // nor a ratio test: packed is unknown
}

TEST(BudgetClaim, CountsWhatWillReallyBeWritten) {
    th::TempDir dir;
    const fs::path dest = dir / "out";
    fs::create_directories(dest / "sub");
    th::write_file(dest / "old.txt", std::string(10, 'x'));
    th::write_file(dest / "big.txt", std::string(300, 'x'));
    th::write_file(dir / "outside.txt", std::string(40, 'x'));
    fs::create_symlink(dir / "outside.txt", dest / "link.txt");  // judged by what it points to
    fs::create_directories(dest / "folder.txt");                 // a folder where a file goes

    // Name, size and, for the folder, a directory mark. The 999 of "sub/" never enters a sum, and
    // "sub\new.txt" lies inside "sub/", so selecting that folder takes it too.
    const std::vector<budget::Item> members = {
        {"new.bin", 100},  {"old.txt", 50},     {"big.txt", 200}, {"link.txt", 60},
        {"folder.txt", 7}, {"sub/", 999, true}, {"../escape", 5}, {"sub\\new.txt", 3},
    };
    // The expected claim holds the bytes to write, the credit, and the size of all the members
    // taken whether written or not. Keeping gives 115, 0 and 425; replacing gives 425, 250 and
    // 425.
    struct Row {
        const char* what;
        std::uint8_t mode;
        // No selection takes every member, while an empty list takes none.
        std::optional<std::vector<std::string>> selection;
        budget::Claim expected;
        Destination destination = Destination::Files;
    };
    const std::vector<Row> rows = {
        // Existing files are kept: they claim nothing; a refused name counts as written.
        {"keep", 0, std::nullopt, {100 + 7 + 5 + 3, 0, 100 + 50 + 200 + 60 + 7 + 5 + 3}},
        // Replaced: claimed in full, credited with what the old file frees (at most its size).
        {"replace",
         1,
         std::nullopt,
         {100 + 50 + 200 + 60 + 7 + 5 + 3, 10 + 200 + 40, 100 + 50 + 200 + 60 + 7 + 5 + 3}},
        {"selection", 1, std::vector<std::string>{"old.txt", "sub/"}, {50 + 3, 10, 50 + 3}},
        {"empty selection", 1, std::vector<std::string>{}, {0, 0, 0}},
        // A stream keeps and replaces nothing on disk: everything it takes is claimed.
        {"stream",
         0,
         std::nullopt,
         {100 + 50 + 200 + 60 + 7 + 5 + 3, 0, 100 + 50 + 200 + 60 + 7 + 5 + 3},
         Destination::StandardOutput},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ExtractOptions options;
        options.overwrite_mode = row.mode;
        options.selection = row.selection;
        options.destination = row.destination;
        EXPECT_EQ(budget::claim(dest, options, members), row.expected);
    }
    // Positions take members as a selection does, and both must take one; none past the end.
    ExtractOptions by_position;
    by_position.overwrite_mode = 1;
    // Marks old.txt, "sub/" and "sub\new.txt", the same members that the selection row names, so
    // the claim is the same 50 + 3.
    by_position.positions = std::vector<bool>{false, true, false, false, false, true, false, true};
    EXPECT_EQ(budget::claim(dest, by_position, members), (budget::Claim{50 + 3, 10, 50 + 3}));
    // Shorter than the member list: "sub\new.txt" is selected but lies past the end, and new.bin
    // is marked but not selected. Only old.txt passes both.
    by_position.positions = std::vector<bool>{true, true};
    by_position.selection = std::vector<std::string>{"old.txt", "sub/"};
    EXPECT_EQ(budget::claim(dest, by_position, members), (budget::Claim{50, 10, 50}));
    // The credit is the smaller of the file's size and the new size: 300 against 1000 gives 300,
    // and against 5 gives 5. A link counts its target's 40 bytes; a folder or an absent file gives
    // 0.
    EXPECT_EQ(budget::credit(dest / "big.txt", 1000), 300u);
    EXPECT_EQ(budget::credit(dest / "big.txt", 5), 5u);
    EXPECT_EQ(budget::credit(dest / "link.txt", 1000), 40u);
    EXPECT_EQ(budget::credit(dest / "folder.txt", 1000), 0u);
    EXPECT_EQ(budget::credit(dest / "absent", 1000), 0u);
}

TEST(BudgetClaim, SumsSaturate) {
    th::TempDir dir;
    // Plain 64-bit addition would wrap to MAX - 3; the sum has to stop at MAX instead.
    const std::vector<budget::Item> members = {{"a", MAX - 1}, {"b", MAX - 1}};
    EXPECT_EQ(budget::claim(dir.path(), {}, members), (budget::Claim{MAX, 0, MAX}));
}

TEST(BudgetAdmitMembers, AdmitsTheClaimOnceAndAnswersIt) {
    th::TempDir dir;
    th::write_file(dir / "old", std::string(100, 'x'));
    ExtractOptions replace;
    replace.overwrite_mode = 1;
    const std::vector<budget::Item> members = {{"old", 150}, {"new", 20}};

    Budget roomy{limits::Limits{}, 70, std::nullopt};  // needs 150 + 20 - 100
    auto ok = roomy.admit_members(dir.path(), replace, members);
    ASSERT_TRUE(ok) << ok.error().fmt_in(true);
    EXPECT_EQ(*ok, (budget::Claim{170, 100, 170}));
    EXPECT_EQ(roomy.claimed, 170u);
    EXPECT_EQ(roomy.credit, 100u);

    // One byte less than the 70 needed, so this and the budget above mark the exact border.
    Budget tight{limits::Limits{}, 69, std::nullopt};
    auto refused = tight.admit_members(dir.path(), replace, members);
    ASSERT_FALSE(refused);
    // fail() wraps the error as a failed Status again, which is what outcome() takes.
    EXPECT_EQ(outcome(fail(refused.error())), "NoSpace 70 69");
    // Kept files need no room at all.
    Budget keep{limits::Limits{}, 20, std::nullopt};
    // The default options keep "old", which then claims nothing; the 20 bytes of "new" fit
    // exactly.
    EXPECT_TRUE(keep.admit_members(dir.path(), {}, members));
}
