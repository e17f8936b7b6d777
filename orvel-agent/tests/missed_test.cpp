// The resend's bookkeeping on explicit instants: when a try is due, how the pauses grow from the
// end of what was sent, when it gives up, and what starts it afresh.
#include <gtest/gtest.h>

#include "orveld/missed.h"

namespace orveld {
namespace {

using namespace std::chrono_literals;
using Clock = Missed::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1h;

// The first instant, in steps of 10 ms, at which a try is due: none within a minute.
std::optional<Clock::duration> due_after(const Missed& missed, Clock::time_point from) {
    for (auto at = 0ms; at <= 60s; at += 10ms)
        if (missed.due(from + at)) return at;
    return std::nullopt;
}

TEST(Missed, PausesGrowFromTheEndOfEachTryAndATickAQuarterSecondEarlyCounts) {
    Missed missed;
    EXPECT_EQ(due_after(missed, kStart), std::nullopt);  // nothing missed

    missed.set_settings(step(ApplyStep::Resolution));
    missed.attempted(kStart);  // a reload that waited out its time-out ended here
    EXPECT_EQ(due_after(missed, kStart), 750ms);
    // Unanswered pings back off 2, 4, 8, 8 s, each from the end of its try.
    auto ended = kStart + 1s + 500ms;
    for (const auto pause : {2s, 4s, 8s, 8s}) {
        missed.unanswered(ended);
        EXPECT_EQ(due_after(missed, ended), pause - 250ms);
        ended += pause + 500ms;
    }
}

TEST(Missed, GivesUpAfterItsTriesUntilAReloadAndStartsAfreshOnceNothingIsMissed) {
    Missed missed;
    missed.set_settings(step(ApplyStep::Resolution) | step(ApplyStep::HapticIntensity));
    missed.attempted(kStart);
    auto ended = kStart;
    for (unsigned n = 1; n < Missed::kTries; ++n) {
        ended += 10s;
        EXPECT_FALSE(missed.tried(ended)) << n;
    }
    ended += 10s;
    EXPECT_TRUE(missed.tried(ended));  // the caller warns once
    EXPECT_EQ(missed.describe(), "resolution, haptic intensity");
    EXPECT_EQ(due_after(missed, ended), std::nullopt);

    // A reload sends it again, and the tries start again: as many as before.
    missed.reloading();
    missed.attempted(ended);
    EXPECT_TRUE(due_after(missed, ended).has_value());
    for (unsigned n = 1; n < Missed::kTries; ++n) EXPECT_FALSE(missed.tried(ended)) << n;
    EXPECT_TRUE(missed.tried(ended));

    // What the user chose since is off the resend; once nothing is missed the pause starts at
    // one second again, not at the eight it had reached.
    missed.chosen(step(ApplyStep::Resolution));
    EXPECT_EQ(missed.describe(), "haptic intensity");
    missed.set_settings({});
    EXPECT_FALSE(missed.any());
    missed.set_settings(step(ApplyStep::Name));
    missed.attempted(ended);
    EXPECT_EQ(due_after(missed, ended), 750ms);
}

TEST(Missed, AReleaseThatWentUnansweredBringsTheDiversionWithIt) {
    Missed missed;
    missed.set_controls(true, false);
    EXPECT_TRUE(missed.release());
    EXPECT_TRUE(missed.diversion());
    EXPECT_EQ(missed.describe(), "release of the controls, diversion of the controls");
    missed.set_controls(false, false);
    EXPECT_FALSE(missed.any());
}

}  // namespace
}  // namespace orveld
