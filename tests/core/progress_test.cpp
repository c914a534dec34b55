/*
 * Checks how progress of a whole job is turned into events about the current entry, and how a
 * callback's wish to stop travels back through code that only reads a source. Progress subtracts
 * the position where an entry began from the running count and passes the event to the callback.
 * Watched wraps a source and ticks after its reads; when a tick answers false, the read fails, the
 * reader wraps that failure in an error of its own, and resolve() turns it back into a
 * cancellation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/progress.hpp"
#include "sources.hpp"

using namespace quorvel;

namespace {

// One call of tick() and the event it must cause. The done value counts over the whole job,
// whereas entry_done is measured from where the entry began.
struct Step {
    std::optional<std::uint64_t> pending;  // pending_size set before the tick
    std::string name;
    std::uint64_t done;
    std::uint64_t entry_done;  // what the callback must see
    std::uint64_t entry_total;
};

struct TickCase {
    const char* label;
    std::vector<Step> steps;
};

}  // namespace

TEST(Progress, TickRules) {
    // In the first case the entry starts at 500 with size 100, so a count of 650 would be 150 and
    // is clamped to 100. In the third, b starts at 10 without a size, so 5000 gives 4990
    // unclamped. In the fourth, the size 7 set before the nameless tick waits: that tick still
    // reports 40 of 100, and the next "a" uses the 7 and starts again at 60 with 0 of 7.
    const std::vector<TickCase> cases = {
        {"a new name starts an entry and done is clamped to its size",
         {{100, "a", 500, 0, 100}, {{}, "a", 650, 100, 100}}},
        {"a pending size starts a new entry even for the same name",
         {{100, "a", 0, 0, 100},
          {{}, "a", 60, 60, 100},
          {50, "a", 100, 0, 50},
          {{}, "a", 120, 20, 50}}},
        {"a name change without a pending size has no entry size and no clamp",
         {{10, "a", 0, 0, 10}, {{}, "b", 10, 0, 0}, {{}, "b", 5000, 4990, 0}}},
        {"an empty name reports the current entry and leaves the pending size alone",
         {{100, "a", 0, 0, 100}, {7, "", 40, 40, 100}, {{}, "a", 60, 0, 7}}},
        {"done below the entry's start reports 0", {{10, "a", 500, 0, 10}, {{}, "a", 400, 0, 10}}},
        {"an empty name before any entry", {{{}, "", 30, 30, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ProgressEvent> seen;
        std::vector<std::string> names;
        Progress p([&](const ProgressEvent& e) {
            seen.push_back(e);
            // The name is copied while the callback runs, so the checks after the loop do not
            // depend on what the event's name refers to.
            names.emplace_back(e.name);
            return true;
        });
        for (const auto& s : c.steps) {
            // Set only when the step gives one, so a size left unused by an earlier tick stays in
            // place for the next.
            if (s.pending) p.pending_size = s.pending;
            ASSERT_TRUE(p.tick(stage::EXTRACTING, s.name, s.done, 9999));
        }
        ASSERT_EQ(seen.size(), c.steps.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].stage, stage::EXTRACTING);
            EXPECT_EQ(names[i], c.steps[i].name);
            EXPECT_EQ(seen[i].done, c.steps[i].done);
            EXPECT_EQ(seen[i].total, 9999u);
            EXPECT_EQ(seen[i].entry_done, c.steps[i].entry_done);
            EXPECT_EQ(seen[i].entry_total, c.steps[i].entry_total);
        }
    }
}

TEST(Progress, WithoutCallbackTicksGoOnAndStateFollowsTheRules) {
    Progress p;
    p.pending_size = 100;
    EXPECT_TRUE(p.tick(stage::COMPRESSING, "a", 500, 0));
    EXPECT_EQ(p.last_name, "a");
    EXPECT_EQ(p.entry_start, 500u);
    EXPECT_EQ(p.entry_total, 100u);
    // The tick that starts the entry uses up the pending size; otherwise the next tick would start
    // the entry anew.
    EXPECT_FALSE(p.pending_size);
    EXPECT_TRUE(p.tick(stage::COMPRESSED, "", 600, 0));
    EXPECT_EQ(p.last_name, "a");  // a closing tick starts nothing
    EXPECT_EQ(p.entry_start, 500u);
}

TEST(Progress, StopIsTheCallbacksAnswerAndSkipKeepsTheReason) {
    int calls = 0;
    // Answers true to the first event and false to the second.
    Progress p([&](const ProgressEvent&) { return ++calls < 2; });
    EXPECT_TRUE(p.tick(stage::TESTING, "a", 1, 2));
    EXPECT_FALSE(p.tick(stage::TESTING, "a", 2, 2));
    p.skip("src/missing.txt", Error::io(ENOENT));
    p.skip("b", Error::Cancelled{});
    ASSERT_EQ(p.skipped.size(), 2u);
    // The reason is kept as formatted text, so it is compared with the text of an equal error and
    // not with fixed wording.
    EXPECT_EQ(p.skipped[0], (Skipped{"src/missing.txt", Error(Error::io(ENOENT)).fmt()}));
    EXPECT_EQ(p.skipped[1], (Skipped{"b", Error(Error::Cancelled{}).fmt()}));
}

namespace {

using Chunky = th::TestSource;  // at most `step` bytes a read: every read a separate step

// What a writer component does with its source: it sees only an I/O error and builds its own.
Status fake_writer(io::Source& source) {
    // The buffer takes the whole source in one request, so read_exact_at has to go on over the
    // short reads that the inner source returns.
    std::vector<std::uint8_t> buf(source.size());
    // Only the text of the read error survives here; its type and code are lost, as the caller
    // sees nothing but a SevenZ error.
    if (auto r = source.read_exact_at(0, buf); !r)
        return fail(Error::SevenZ{"reading the input failed: " + r.error().text});
    return {};
}

}  // namespace

TEST(Watched, TicksEveryReadStepWithItsBase) {
    struct Seen {
        std::string stage, name;
        std::uint64_t done, total;
    };
    std::vector<Seen> seen;
    Progress p([&](const ProgressEvent& e) {
        seen.push_back({std::string(e.stage), std::string(e.name), e.done, e.total});
        return true;
    });
    Chunky inner("0123456789", 4);
    Watched w(p, "dir/file.txt", 1000, 5000, inner);
    ASSERT_TRUE(fake_writer(w));
    // done() counts the bytes of this source alone; the base of 1000 is added only in the events,
    // giving 1004, 1008 and 1010.
    EXPECT_EQ(w.done(), 10u);
    EXPECT_FALSE(w.cancelled());
    ASSERT_EQ(seen.size(), 3u);  // 4 + 4 + 2 bytes
    for (const auto& s : seen) {
        EXPECT_EQ(s.stage, "压缩中");
        EXPECT_EQ(s.name, "dir/file.txt");
        EXPECT_EQ(s.total, 5000u);
    }
    EXPECT_EQ(seen[0].done, 1004u);
    EXPECT_EQ(seen[1].done, 1008u);
    EXPECT_EQ(seen[2].done, 1010u);

    // Reading on past the end: the empty read still ticks, then the short read fails.
    std::vector<std::uint8_t> more(4);
    auto r = w.read_exact_at(10, more);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "unexpected end of file");
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Watched, StopFailsTheReadWithCancelledAndTheOwnerReportsCancelled) {
    int ticks = 0;
    Progress p([&](const ProgressEvent&) { return ++ticks < 1; });  // stop on the first tick
    Chunky inner(std::string(100, 'x'), 10);
    Watched w(p, "a", 0, 100, inner);

    std::vector<std::uint8_t> buf(100);
    auto direct = w.read_at(0, buf);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text, "cancelled");
    EXPECT_EQ(direct.error().code, 0);
    // An I/O error rebuilt from just this text and code must still be known as a stop, so the two
    // values have to stay together.
    EXPECT_TRUE(Error::io(direct.error().text, direct.error().code).is_cancelled_io());
    EXPECT_TRUE(w.cancelled());

    // Once stopped it stays stopped, without asking the callback or the file again.
    const int reads = inner.reads;
    auto again = fake_writer(w);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<Error::SevenZ>());                // the component's own error...
    EXPECT_TRUE(w.resolve(again.error()).is<Error::Cancelled>());  // ...reported as a stop
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(inner.reads, reads);
}

TEST(Watched, AReadFailureIsNotAStop) {
    int ticks = 0;
    // Counts the ticks and always lets the work go on, so a failure here cannot come from the
    // callback.
    Progress p([&](const ProgressEvent&) { return ++ticks > 0; });
    Chunky inner(std::string(100, 'x'), 10);
    // With 10 bytes a read, the reads at 0 and 10 succeed and the one at 20 fails.
    inner.fail_at = 20;
    Watched w(p, "a", 0, 100, inner);
    auto r = fake_writer(w);
    ASSERT_FALSE(r);
    EXPECT_FALSE(w.cancelled());
    // Without a stop, resolve() must hand back the component's own error.
    EXPECT_TRUE(w.resolve(r.error()).is<Error::SevenZ>());
    EXPECT_EQ(ticks, 2);  // the two good reads only
    EXPECT_EQ(w.done(), 20u);
}
