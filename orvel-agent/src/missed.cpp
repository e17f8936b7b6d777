/*
 * Tracks which device settings and control changes are still owed, and paces retries with a
 * doubling pause. The setters and chosen() update that set, and settle() clears the retry state
 * once any() is false. tried() counts attempts and gives up at kTries, while attempted() and
 * unanswered() push retry_at_ further out.
 */
#include "orveld/missed.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orveld {

void Missed::set_settings(ApplySteps steps) {
    settings_ = steps;
    settle();
}

void Missed::set_controls(bool release, bool diversion) {
    release_ = release;
    // A pending release always counts as a pending diversion too.
    diversion_ = release || diversion;
    settle();
}

void Missed::chosen(ApplySteps steps) {
    settings_ &= ~steps;
    settle();
}

void Missed::reloading() {
    tries_ = 0;
    given_up_ = false;
}

void Missed::attempted(Clock::time_point ended) {
    if (any()) back_off(ended);
}

void Missed::unanswered(Clock::time_point ended) { back_off(ended); }

bool Missed::tried(Clock::time_point ended) {
    if (!any()) return false;
    if (++tries_ < kTries) {
        back_off(ended);
        return false;
    }
    given_up_ = true;
    return true;
}

void Missed::back_off(Clock::time_point ended) {
    // Doubles the pause, clamped between one second and kLongestPause: from zero it goes to 1 s,
    // then 2 s, then 4 s, until the cap.
    pause_ = std::clamp<Clock::duration>(pause_ * 2, std::chrono::seconds(1), kLongestPause);
    retry_at_ = ended + pause_;
}

void Missed::settle() {
    if (any()) return;
    tries_ = 0;
    given_up_ = false;
    retry_at_ = {};
    pause_ = {};
}

std::string Missed::describe() const {
    static constexpr std::array<std::string_view, 7> kNames = {
        "resolution", "wheel behaviour", "haptic intensity", "haptic panel's press force", "name", "wheel reporting",
        "thumb wheel"};
    std::string out;
    const auto add = [&](std::string_view name) {
        if (!out.empty()) out += ", ";
        out += name;
    };
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (settings_[i]) add(kNames[i]);
    if (release_) add("release of the controls");
    if (diversion_) add("diversion of the controls");
    return out;
}

}  // namespace orveld
