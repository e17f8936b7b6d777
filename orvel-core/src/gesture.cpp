#include "orvel_core/gesture.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace orvel_core {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t value) noexcept {
    return static_cast<std::int32_t>(std::clamp(value, kMin, kMax));
}

// |INT32_MIN| does not fit; it counts as INT32_MAX.
std::int32_t saturating_abs(std::int32_t value) noexcept {
    return saturate(value < 0 ? -static_cast<std::int64_t>(value) : value);
}

}  // namespace

std::optional<Gesture> GestureTracker::feed(std::int16_t dx, std::int16_t dy,
                                            Instant now) noexcept {
    assert(start_ && "an idle tracker is never fed");
    if (!start_) return std::nullopt;
    if (skip_next_) {
        skip_next_ = false;
        return std::nullopt;
    }
    if (decided_) return std::nullopt;

    // Kept even when too early to decide, so a later report can decide on the whole swipe.
    x_ = saturate(std::int64_t{x_} + dx);
    y_ = saturate(std::int64_t{y_} + dy);

    if (now < *start_ || now - *start_ < minimum_hold_) return std::nullopt;

    const std::int32_t ax = saturating_abs(x_);
    const std::int32_t ay = saturating_abs(y_);
    const std::int32_t major = std::max(ax, ay);
    const std::int32_t minor = std::min(ax, ay);
    if (major < kMinimumTravel) return std::nullopt;

    // Equal sums never pass: the limit stays below the major for any major of 50 or more.
    const std::int32_t limit =
        std::max(saturate(std::int64_t{major} * kTolerancePercent) / 100, kToleranceFloor);
    if (minor > limit) return std::nullopt;

    if (ax >= ay)
        decided_ = x_ > 0 ? Gesture::Right : Gesture::Left;
    else
        decided_ = y_ > 0 ? Gesture::Down : Gesture::Up;
    return decided_;
}

}  // namespace orvel_core
