#pragma once
// The swipe classifier: decides from the raw movement reported while exactly one diverted
// control is held whether the user swiped, and in which direction. Pure computation: the
// caller passes the clock, nothing allocates.
#include <chrono>
#include <cstdint>
#include <optional>

#include "orvel_core/gesture_kind.h"

namespace orvel_core {

class GestureTracker {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // No direction is decided earlier than this after the control went down.
    static constexpr std::chrono::nanoseconds kMinimumHold = std::chrono::milliseconds(160);
    // The larger absolute sum must reach this many raw counts.
    static constexpr std::int32_t kMinimumTravel = 50;
    // The smaller absolute sum may always reach this, whatever the larger one.
    static constexpr std::int32_t kToleranceFloor = 40;
    // Otherwise it may reach this share, in percent, of the larger one.
    static constexpr std::int32_t kTolerancePercent = 35;

    // Without `start` the tracker is idle: it is neither fed nor asked for a direction.
    // `skip_next` throws the first movement report away. `minimum_hold` exists so tests that
    // run on the real clock need not wait.
    explicit GestureTracker(std::optional<Instant> start = std::nullopt, bool skip_next = false,
                            std::chrono::nanoseconds minimum_hold = kMinimumHold) noexcept
        : start_(start), skip_next_(skip_next), minimum_hold_(minimum_hold) {}

    // Adds one movement report (right and down are positive) and returns the direction that
    // this very call decided. A tracker decides at most once; afterwards it ignores
    // movement. Only a tracker with a start may be fed.
    std::optional<Gesture> feed(std::int16_t dx, std::int16_t dy, Instant now) noexcept;

    std::optional<Instant> start() const noexcept { return start_; }
    bool idle() const noexcept { return !start_; }
    std::int32_t x() const noexcept { return x_; }
    std::int32_t y() const noexcept { return y_; }
    bool skip_next() const noexcept { return skip_next_; }
    std::optional<Gesture> decided() const noexcept { return decided_; }

private:
    std::optional<Instant> start_;
    std::int32_t x_ = 0;  // saturating sums of every movement kept so far
    std::int32_t y_ = 0;
    bool skip_next_ = false;
    std::optional<Gesture> decided_;
    std::chrono::nanoseconds minimum_hold_;
};

}  // namespace orvel_core
