#pragma once
// What the mouse missed because it did not answer, to be sent again once it answers: settings,
// a release of the controls, their diversion; with the tries and the back-off of the resend.
//
//   nothing missed --(a request unanswered)--> missed --(tick, ping answered, all taken)--> nothing
//   missed --(an attempt or a try ends)--> missed, next try 1, 2, 4, 8, 8... s after its end
//   missed --(kTries tries answered, still missed)--> given up --(reload, wake)--> missed / nothing
#include <bitset>
#include <chrono>
#include <cstdint>
#include <string>

namespace orveld {

// The steps of applying the settings, in their order (the wheel's reporting and direction are one).
enum class ApplyStep : std::uint8_t { Resolution, SmartShift, HapticIntensity, PanelForce, Name, Wheel, Thumbwheel };
using ApplySteps = std::bitset<7>;

inline ApplySteps step(ApplyStep which) { return ApplySteps().set(static_cast<std::size_t>(which)); }

class Missed {
public:
    using Clock = std::chrono::steady_clock;
    // Rounds in which the mouse answered the ping and still left something unanswered, before
    // the resend gives up until the next reload or wake.
    static constexpr unsigned kTries = 3;
    static constexpr auto kLongestPause = std::chrono::seconds(8);

    // The settings to send again; applying them works each out from the settings as they are
    // then, and skips one they no longer have (a preset index outside its list, no panel force).
    ApplySteps settings() const { return settings_; }
    bool release() const { return release_; }
    bool diversion() const { return diversion_; }
    bool any() const { return settings_.any() || release_ || diversion_; }

    // Set-up or a wake: the mouse is told everything afresh.
    void clear() { *this = Missed(); }
    // What the last attempt left unanswered (replacing what was missed of the same kind).
    void set_settings(ApplySteps steps);
    // A release that went unanswered is sent again with the diversion that must follow it.
    void set_controls(bool release, bool diversion);
    // Actions set these settings since: the later choice wins, and they are not sent again.
    void chosen(ApplySteps steps);
    // A reload sends what was missed, given up on or not; the tries start again.
    void reloading();

    // Whether the poll tick should try now. A tick runs a little after its instant, and so does
    // the next; ticks that catch up after a long pass come at once and are not worth a second.
    bool due(Clock::time_point now) const {
        return any() && !given_up_ && now + std::chrono::milliseconds(250) >= retry_at_;
    }
    // The pauses count from the end of what was sent, so a try that waited out a time-out is
    // never followed at once by the next, and the loop serves clicks in between.
    // A set-up, a wake or a reload that ended at `ended` left something missed.
    void attempted(Clock::time_point ended);
    // The mouse did not answer the ping of a try that ended at `ended`.
    void unanswered(Clock::time_point ended);
    // A try that ended at `ended` was sent to a mouse that answered the ping. True when it gives
    // up now: the caller warns once.
    bool tried(Clock::time_point ended);

    // "resolution, wheel behaviour, diversion", for the warning.
    std::string describe() const;

private:
    void back_off(Clock::time_point ended);
    // Once nothing is missed, the next miss starts from the first tick and the shortest pause.
    void settle();

    ApplySteps settings_;
    bool release_ = false;    // the controls a reload unbound may still be diverted
    bool diversion_ = false;  // bound controls may not be diverted
    unsigned tries_ = 0;
    bool given_up_ = false;
    Clock::time_point retry_at_{};
    Clock::duration pause_{};
};

}  // namespace orveld
