/*
 * Checks GestureTracker against a decision table and a few construction cases. Each table case
 * builds a fresh tracker at a fixed start and feeds it movement reports in order, some repeated
 * many times. It then checks the result of each feed's last report, the final x and y sums, the
 * decided gesture and that the skip flag is clear. Separate tests cover the default idle tracker
 * and a custom minimum hold time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "orvel_core/gesture.h"

namespace orvel_core {
namespace {

using namespace std::chrono_literals;
using Instant = GestureTracker::Instant;

constexpr auto U = Gesture::Up;
constexpr auto D = Gesture::Down;
constexpr auto L = Gesture::Left;
constexpr auto R = Gesture::Right;
// Short name for "no gesture yet", so the table rows stay readable.
constexpr std::optional<Gesture> none;
// The int32 limits, which the saturating sums must reach and stay at.
constexpr std::int32_t kMax = 2147483647;
constexpr std::int32_t kMin = -2147483647 - 1;

struct Feed {
    std::int16_t dx, dy;
    std::chrono::milliseconds at;  // after the control went down
    std::optional<Gesture> returns;
    // Repetition pushes a sum past 32 bits: 65537 reports of -32768 total -2147516416, below kMin.
    int times = 1;  // the same report, repeatedly; `returns` is that of the last one
};

struct Case {
    const char* name;
    // When set, the tracker's first report is dropped: in "first report skipped" the 400 never
    // reaches the sums.
    bool skip_next;
    std::vector<Feed> feeds;
    std::int32_t x, y;  // the sums afterwards
    // The rows pin the minor-axis limit to the larger of 40 and 35 percent of the major sum,
    // rounded down: 117 allows 40, 118 allows 41 and 200 allows 70, with a major of at least 50.
    std::optional<Gesture> decided;
};

// The classifier's whole decision table; each case is a fresh tracker fed in order.
const Case kCases[] = {
    {"travel and floor decide right", false, {{50, 40, 160ms, R}}, 50, 40, R},
    {"minor above floor", false, {{50, 41, 160ms, none}}, 50, 41, none},
    {"travel short by one", false, {{49, 0, 160ms, none}}, 49, 0, none},
    {"left", false, {{-50, 0, 160ms, L}}, -50, 0, L},
    {"down", false, {{0, 50, 160ms, D}}, 0, 50, D},
    {"up", false, {{0, -50, 160ms, U}}, 0, -50, U},
    {"floor holds up to 117", false, {{117, 40, 160ms, R}}, 117, 40, R},
    {"floor only, 117", false, {{117, 41, 160ms, none}}, 117, 41, none},
    {"share takes over at 118", false, {{118, 41, 160ms, R}}, 118, 41, R},
    {"share of 200 is 70", false, {{200, 70, 160ms, R}}, 200, 70, R},
    {"share of 200 exceeded", false, {{200, 71, 160ms, none}}, 200, 71, none},
    {"vertical major, negative", false, {{-30, -200, 160ms, U}}, -30, -200, U},
    {"tie never decides", false, {{60, 60, 160ms, none}, {40, 40, 900ms, none}}, 100, 100, none},
    {"large tie never decides", false, {{-5000, 5000, 400ms, none}}, -5000, 5000, none},
    {"undecided until one axis runs ahead", false,
     {{60, 60, 200ms, none}, {100, 0, 210ms, none}, {40, 0, 220ms, R}}, 200, 60, R},
    {"too early, movement kept", false, {{300, 0, 159ms, none}, {0, 0, 160ms, R}}, 300, 0, R},
    {"clock before start, movement kept", false,
     {{300, 0, -5ms, none}, {0, 0, 160ms, R}}, 300, 0, R},
    {"decided once, later movement ignored", false,
     {{60, 0, 160ms, R}, {0, 500, 170ms, none}, {-500, 0, 180ms, none}}, 60, 0, R},
    {"first report skipped", true, {{400, 0, 500ms, none}}, 0, 0, none},
    {"skipped, then decided", true, {{400, 0, 500ms, none}, {60, 0, 510ms, R}}, 60, 0, R},
    {"sum saturates at the minimum", false,
     {{-32768, 0, 0ms, none, 65537}, {0, 0, 160ms, L}}, kMin, 0, L},
    {"sum saturates at the maximum", false,
     {{32767, 0, 0ms, none, 65540}, {0, 0, 160ms, R}}, kMax, 0, R},
    // |INT32_MIN| counts as INT32_MAX, whose share saturates: the limit is 21474836.
    {"limit at a saturated major", false,
     {{-32768, 0, 0ms, none, 65537}, {0, 32767, 0ms, none, 655}, {0, 12451, 0ms, none},
      {0, 0, 160ms, L}},
     kMin, 21474836, L},
    {"beyond the limit at a saturated major", false,
     {{-32768, 0, 0ms, none, 65537}, {0, 32767, 0ms, none, 655}, {0, 12452, 0ms, none},
      {0, 0, 160ms, none}},
     kMin, 21474837, none},
};

TEST(GestureTracker, DecidesByTheTable) {
    // Ten seconds past the epoch, so a negative offset such as -5ms still gives a valid instant.
    const Instant start = Instant{} + 10s;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        GestureTracker tracker(start, c.skip_next);
        for (std::size_t i = 0; i < c.feeds.size(); ++i) {
            const Feed& f = c.feeds[i];
            std::optional<Gesture> got;
            // Only the last call's result is kept, which is what Feed::returns describes.
            for (int n = 0; n < f.times; ++n) got = tracker.feed(f.dx, f.dy, start + f.at);
            EXPECT_EQ(got, f.returns) << "feed " << i;
        }
        EXPECT_EQ(tracker.x(), c.x);
        EXPECT_EQ(tracker.y(), c.y);
        EXPECT_EQ(tracker.decided(), c.decided);
        // Holds for every case, whether or not skipping was requested, because the first feed uses
        // up the skip.
        EXPECT_FALSE(tracker.skip_next());
    }
}

TEST(GestureTracker, StartsIdleWithoutAStart) {
    // A default-built tracker has no start, so it counts as idle and has decided nothing.
    const GestureTracker idle;
    EXPECT_TRUE(idle.idle());
    EXPECT_EQ(idle.decided(), std::nullopt);

    // Given a start, the tracker is active with zero sums, and the skip request is visible before
    // any feed.
    const GestureTracker held(Instant{} + 1s, true);
    EXPECT_FALSE(held.idle());
    EXPECT_TRUE(held.skip_next());
    EXPECT_EQ(held.x(), 0);
    EXPECT_EQ(held.y(), 0);
}

TEST(GestureTracker, MinimumHoldIsAParameter) {
    const Instant start = Instant{} + 1s;
    // The third argument replaces the 160ms hold that the table relies on. At 1ms the 60 is kept
    // but undecided. At 2ms a zero report decides Right from the kept sum.
    GestureTracker tracker(start, false, 2ms);
    EXPECT_EQ(tracker.feed(60, 0, start + 1ms), std::nullopt);
    EXPECT_EQ(tracker.feed(0, 0, start + 2ms), Gesture::Right);
}

}  // namespace
}  // namespace orvel_core
