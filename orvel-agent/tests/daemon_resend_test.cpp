// What the mouse missed, sent again: never more than the settings as they are now, never over a
// later choice, a bounded number of times; and presses around a wake or a lost link.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "daemon_harness.h"
#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/root.h"
#include "hidpp/feature/unified_battery.h"

namespace orveld::testing {
namespace {

using orvel_core::Control;
using orvel_testing::Fault;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGaveUp = "the mouse does not take what it missed; it is sent again at the next reload or wake";
constexpr std::string_view kAnswersAgain = "the mouse answers again; sending what it missed";

std::size_t pings(const Mouse& mouse, std::size_t from = 0) { return calls(mouse, hidpp::Root::kId, 1, 3, from).size(); }
std::size_t resolutions(const Mouse& mouse, std::size_t from = 0) {
    return calls(mouse, hidpp::AdjustableDpi::kId, 3, 3, from).size();
}

// The resolution request goes unanswered, whatever else the mouse answers.
Fault resolution_lost(Mouse& mouse, unsigned times = Fault::kAlways) {
    return Fault{.match = {.feature_index = mouse.index_of(hidpp::AdjustableDpi::kId), .function = 3},
                 .times = times,
                 .lost = true};
}

// Set-up's own passes (the status, the battery's first tick) are over.
void wait_set_up(DaemonHarness& daemon, Mouse& mouse) {
    ASSERT_TRUE(daemon.wait_for("listening"));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return calls(mouse, hidpp::UnifiedBattery::kId, 1).size() >= 2; }))
        << daemon.dump();
    settle(daemon, mouse);
}

// The `nth` reload: from the poll tick, where the harness polls; a hang-up as well could come
// before the tick or after it, and reload twice.
void reload(DaemonHarness& daemon, const std::string& config, std::size_t nth, bool ticks = true) {
    daemon.write_config(config);
    if (!ticks) daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", nth));
}

// A resolution the mouse missed is sent again only from the presets as they are now: one that
// no longer exists is neither read nor sent, and no reload brings the daemon down.
TEST(DaemonResend, AMissedResolutionIsNeverReadFromAPresetThatNoLongerExists) {
    struct Case {
        const char* name;
        std::string last;
    };
    const Case cases[] = {
        {"an empty preset list", "[device]\ndpi_presets = []\n"},
        {"a preset past the end of the list", "[device]\ndpi_presets = [800]\ndpi_preset = 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {
            DaemonHarness daemon("[bindings.back]\ntap = { action = \"mouse_back\" }\n");
            daemon.set_periods(std::chrono::hours(1), 1s);
            Mouse& mouse = daemon.plug();
            daemon.start();
            wait_set_up(daemon, mouse);
            mouse.simulator().add_fault(resolution_lost(mouse));
            reload(daemon, "[device]\ndpi_presets = [900, 1600]\n[bindings.back]\ntap = { action = \"mouse_back\" }\n", 1);
            settle(daemon, mouse);
            ASSERT_GE(resolutions(mouse), 2u) << daemon.dump();  // set-up's and the missed one

            const std::size_t from = mouse.requests().size();
            reload(daemon, c.last + "[bindings.back]\ntap = { action = \"mouse_back\" }\n", 2);
            // A click behind the reload and two poll ticks: the daemon is up and sent no resolution.
            daemon.send(mouse, {held({Control::Back}), held({})});
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().count(BTN_SIDE, 0) == 1; }))
                << daemon.dump();
            // A retry from before the reload may have sent the preset that existed then; nothing else.
            for (const auto& params : calls(mouse, hidpp::AdjustableDpi::kId, 3, 3, from))
                EXPECT_THAT(params, ::testing::ElementsAre(0x00, 0x03, 0x84)) << daemon.dump();  // 900
            const std::size_t reloaded = mouse.requests().size();
            std::this_thread::sleep_for(2500ms);  // ticks that would resend: nothing is to come of them
            EXPECT_EQ(resolutions(mouse, reloaded), 0u) << daemon.dump();
            ASSERT_TRUE(daemon.stop().has_value());
        }();
    }
}

// A mouse that answers pings but never one request costs a few tries, then is left alone until
// the next reload: clicks are handled at once meanwhile.
TEST(DaemonResend, ARequestTheMouseNeverAnswersIsTriedAFewTimesThenLeftUntilTheNextReload) {
    const std::string config =
        "[device]\ndpi_presets = [1600]\n[bindings.back]\ntap = { action = \"mouse_back\" }\n";
    DaemonHarness daemon(config);
    daemon.set_periods(std::chrono::hours(1), 1s);
    Mouse& mouse = daemon.plug();
    mouse.simulator().add_fault(resolution_lost(mouse));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    // Set-up's try and the retries: each one a request time-out, the ping and a back-off.
    ASSERT_TRUE(daemon.wait_for(kGaveUp, 1, 120s));
    const auto warning = daemon.log().with_message(kGaveUp);
    EXPECT_EQ(*warning[0].find("missed"), "resolution");
    EXPECT_EQ(resolutions(mouse), 1u + Missed::kTries);

    // Left alone: clicks come through tick after tick, and no retry holds the loop, as nothing
    // more is sent.
    const std::size_t from = mouse.requests().size();
    for (std::size_t n = 1; n <= 4; ++n) {
        const auto start = Clock::now();
        daemon.send(mouse, {held({Control::Back}), held({})});
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().count(BTN_SIDE, 0) == n; })) << daemon.dump();
        std::this_thread::sleep_until(start + 1s);  // a pace, not a synchronisation
    }
    EXPECT_EQ(mouse.requests().size(), from) << daemon.dump();
    EXPECT_EQ(daemon.log().with_message(kGaveUp).size(), 1u);

    // A reload tries again, and the tries start again after it: its own request is lost as well,
    // and the resend after it is what the mouse takes.
    mouse.simulator().clear_faults();
    mouse.simulator().add_fault(resolution_lost(mouse, 1));
    reload(daemon, config, 1);
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return mouse.state([](auto& s) { return s.dpi; }) == 1600; }, 60s))
        << daemon.dump();
    EXPECT_EQ(resolutions(mouse, from), 2u) << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
}

// A try that waits out a time-out is followed by its pause, counted from its end, and the loop
// serves clicks in that pause: the tries never run back to back.
TEST(DaemonResend, ATimedOutTryIsFollowedByItsPauseInWhichClicksAreServed) {
    DaemonHarness daemon("[device]\ndpi_presets = [1600]\n[bindings.back]\ntap = { action = \"mouse_back\" }\n");
    daemon.set_periods(std::chrono::hours(1), 1s);
    Mouse& mouse = daemon.plug();
    mouse.simulator().add_fault(resolution_lost(mouse));
    daemon.start();
    // After set-up's attempt and each try: the pause before the next.
    const std::chrono::milliseconds pauses[] = {1s, 2s, 4s};
    for (std::size_t n = 1; n <= std::size(pauses); ++n) {
        SCOPED_TRACE(n);
        // The n-th request timed out.
        ASSERT_TRUE(daemon.wait_for("could not set the resolution", n, 60s));
        const auto timed_out = Clock::now();
        ASSERT_EQ(resolutions(mouse), n) << daemon.dump();
        if (n > 1) {
            // A click now is served before the next try.
            daemon.send(mouse, {held({Control::Back}), held({})});
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().count(BTN_SIDE, 0) == n - 1; }))
                << daemon.dump();
            RecordProperty("click_ms_" + std::to_string(n),
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - timed_out)
                                              .count()));
            EXPECT_EQ(resolutions(mouse), n) << "the next try came first\n" << daemon.dump();
        }
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return resolutions(mouse) == n + 1; }, 60s)) << daemon.dump();
        // A tick may come a quarter second early.
        EXPECT_GT(Clock::now() - timed_out, pauses[n - 1] - 300ms) << daemon.dump();
    }
    ASSERT_TRUE(daemon.stop().has_value());
}

// After a spell in which the mouse took nothing, what the user chose since wins over the
// configuration the resend sends: a cycle it took stays, a cycle it did not take is what the
// resend sends, and a toggle keeps its mode while the missed threshold still goes.
TEST(DaemonResend, TheResendSendsWhatTheUserChoseSince) {
    const auto state = [](Mouse& m, auto read) { return m.state([&](auto& s) { return read(s); }); };
    const auto dpi = [&](Mouse& m) { return state(m, [](auto& s) { return s.dpi; }); };
    struct Case {
        const char* name;
        std::string action;
        bool taken;                          // the mouse takes the action
        std::function<bool(Mouse&)> before;  // in the mouse once the action ran
        std::function<bool(Mouse&)> after;   // in the mouse once it answers again
    };
    const Case cases[] = {
        {"a cycle the mouse took", "cycle_dpi", true, [&](Mouse& m) { return dpi(m) == 1600; },
         [&](Mouse& m) { return dpi(m) == 1600; }},
        {"a cycle the mouse did not take", "cycle_dpi", false, [&](Mouse& m) { return dpi(m) == 1000; },
         [&](Mouse& m) { return dpi(m) == 1600; }},
        {"a toggle after a missed threshold", "toggle_smartshift", true,
         [&](Mouse& m) { return state(m, [](auto& s) { return s.smartshift_mode == 1 && s.auto_disengage == 20; }); },
         [&](Mouse& m) { return state(m, [](auto& s) { return s.smartshift_mode == 1 && s.auto_disengage == 40; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {
            const std::string bindings = "[bindings.forward]\ntap = { action = \"" + c.action + "\" }\n";
            DaemonHarness daemon("[device]\ndpi_presets = [1000, 1600]\nsmartshift_threshold = 20\nhaptic_intensity = 30\n" +
                                 bindings);
            daemon.set_periods(std::chrono::hours(1), 1s);
            Mouse& mouse = daemon.plug();
            daemon.start();
            wait_set_up(daemon, mouse);

            // The mouse takes nothing of a reload that changes the resolution, the wheel and the
            // haptics, nor of the pings after it.
            mouse.simulator().add_fault({.lost = true});
            const std::size_t from = mouse.requests().size();
            reload(daemon,
                   "[device]\ndpi_presets = [900, 1600]\nsmartshift_threshold = 40\nhaptic_intensity = 40\n" + bindings,
                   1);
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return pings(mouse, from) >= 2; }, 60s)) << daemon.dump();
            if (c.taken) {
                // It takes the action, and still no ping.
                mouse.simulator().clear_faults();
                mouse.simulator().add_fault({.match = {.feature_index = 0}, .lost = true});
            }
            daemon.send(mouse, {held({Control::Forward}), held({})});
            if (c.taken)
                ASSERT_TRUE(DaemonHarness::wait_until([&] { return c.before(mouse); })) << daemon.dump();
            else
                ASSERT_TRUE(daemon.wait_for("the action failed", 1, 60s));
            ASSERT_TRUE(c.before(mouse)) << daemon.dump();
            ASSERT_EQ(state(mouse, [](auto& s) { return s.haptic_intensity; }), 30);

            // The mouse answers again: the retry sends the rest with the user's choice.
            mouse.simulator().clear_faults();
            ASSERT_TRUE(daemon.wait_for(kAnswersAgain, 1, 60s));
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return state(mouse, [](auto& s) { return s.haptic_intensity; }) == 40; }))
                << daemon.dump();
            settle(daemon, mouse);
            EXPECT_TRUE(c.after(mouse)) << daemon.dump();
            if (c.action == "cycle_dpi") {
                // The position and the mouse agree: the next cycle goes to the first preset.
                daemon.send(mouse, {held({Control::Forward}), held({})});
                EXPECT_TRUE(DaemonHarness::wait_until([&] { return dpi(mouse) == 900; })) << daemon.dump();
            }
            ASSERT_TRUE(daemon.stop().has_value());
        }();
    }
}

// The retries back off by 1, 2, 4 s from the end of the try before; once nothing is missed (here
// through a reload) the next miss starts from the beginning again.
TEST(DaemonResend, TheRetriesBackOffAndStartAgainOnceNothingIsMissed) {
    DaemonHarness daemon("[device]\nhaptic_intensity = 30\n");
    daemon.set_periods(std::chrono::hours(1), 1s);
    Mouse& mouse = daemon.plug();
    daemon.start();
    wait_set_up(daemon, mouse);

    // The instants of `n` pings after the first `seen`, seen as the mouse receives them.
    const auto ping_times = [&](std::size_t n, std::size_t seen) {
        std::vector<Clock::time_point> times;
        while (times.size() < n) {
            if (!DaemonHarness::wait_until([&] { return pings(mouse) > seen; }, 60s)) break;
            seen = pings(mouse);
            times.push_back(Clock::now());
        }
        return times;
    };
    const auto gaps = [](const std::vector<Clock::time_point>& times) {
        std::vector<double> out;
        for (std::size_t i = 1; i < times.size(); ++i)
            out.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
        return out;
    };
    // Each gap near its pause and the unanswered ping before it (half a second), on the second's
    // ticks; a loaded machine may stretch one, but by less than the next pause.
    const auto expect_gaps = [&](const std::vector<double>& got, const std::vector<double>& wanted) {
        ASSERT_EQ(got.size(), wanted.size()) << daemon.dump();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_GT(got[i], wanted[i] - 0.5) << i << daemon.dump();
            EXPECT_LT(got[i], wanted[i] * 1.5 + 0.9) << i << daemon.dump();
        }
    };
    // A mouse that takes nothing through a reload: its own ping after the request that timed
    // out, then the resend's on the ticks.
    // Returns the pings before it.
    const auto silent_reload = [&](const std::string& config, std::size_t nth) {
        mouse.simulator().add_fault({.lost = true});
        const std::size_t before = pings(mouse);
        reload(daemon, config, nth);
        return before;
    };

    expect_gaps(gaps(ping_times(4, silent_reload("[device]\nhaptic_intensity = 40\n", 1))), {1.5, 2.5, 4.5});
    // The demonstration behind the request that timed out was cut off by the ping: never sent.
    for (const auto& warning : daemon.log().with_message("could not demonstrate the haptic strength"))
        EXPECT_EQ(*warning.find("error"), "not sent, as the mouse stopped answering");

    // The next retry is 8 s away; a reload makes up for everything first. The mouse took none
    // of the 40 before, and the reload is over before the next silence.
    mouse.simulator().clear_faults();
    ASSERT_EQ(mouse.state([](auto& s) { return s.haptic_intensity; }), 30);
    reload(daemon, "[device]\nhaptic_intensity = 40\n", 2);
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return mouse.state([](auto& s) { return s.haptic_intensity; }) == 40; }))
        << daemon.dump();
    settle(daemon, mouse);

    expect_gaps(gaps(ping_times(4, silent_reload("[device]\nhaptic_intensity = 50\n", 3))), {1.5, 2.5, 4.5});
    mouse.simulator().clear_faults();
    ASSERT_TRUE(daemon.stop().has_value());
}

// A press that comes right behind a wake or a link that is back holds its chord until its own
// release: only what was held before the broadcast is let go.
TEST(DaemonResend, APressRightAfterAWakeOrARestoredLinkHoldsItsChordUntilItsRelease) {
    const std::string config = "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n";
    struct Case {
        const char* name;
        bool behind_receiver;
    };
    for (const Case c : {Case{"a wake broadcast", false}, Case{"a link lost and back", true}}) {
        SCOPED_TRACE(c.name);
        [&] {
            DaemonHarness daemon(config);
            Mouse& mouse = c.behind_receiver ? daemon.plug_behind_receiver(3) : daemon.plug();
            daemon.start();
            ASSERT_TRUE(daemon.wait_for("listening"));
            for (std::size_t n = 1; n <= 20; ++n) {
                SCOPED_TRACE(n);
                // Held before, as the mouse went away: let go then.
                daemon.send(mouse, {held({Control::Forward})});
                ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; }))
                    << daemon.dump();
                if (c.behind_receiver) {
                    mouse.link_lost();
                    mouse.link_back();
                } else {
                    daemon.send(mouse, {reconnected()});
                }
                daemon.send(mouse, {held({Control::Forward})});
                ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again", n));
                settle(daemon, mouse);
                EXPECT_EQ(daemon.recorded().down(), (std::vector<std::uint16_t>{kCtrl, KEY_A})) << daemon.dump();
                daemon.send(mouse, {held({})});
                settle(daemon, mouse);
                EXPECT_THAT(daemon.recorded().down(), IsEmpty()) << daemon.dump();
            }
            ASSERT_TRUE(daemon.stop().has_value());
        }();
    }
}

// A chord held as the mouse went to sleep goes up at the wake, before the mouse is set up
// again: not once a slow first answer of the set-up came, whichever input the loop takes first.
TEST(DaemonResend, AChordHeldAcrossAWakeGoesUpBeforeTheSlowSetUp) {
    DaemonHarness daemon("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
    // The set-up's first request times out only long after the let-go, loaded or not.
    Mouse& mouse = daemon.plug(orvel_testing::mx_master_4(), 10s);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    settle(daemon, mouse);
    for (std::size_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        daemon.send(mouse, {held({Control::Forward})});
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; })) << daemon.dump();
        // The set-up's first request (the resolution) is answered only once the test lets it.
        mouse.simulator().add_fault({.match = {.feature_index = mouse.index_of(hidpp::AdjustableDpi::kId), .function = 3},
                                     .times = 1,
                                     .hold = true});
        const std::size_t from = mouse.requests().size();
        daemon.send(mouse, {reconnected()});
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); }, 60s)) << daemon.dump();
        // Let go before the set-up's request could time out, which is warned of.
        EXPECT_THAT(daemon.log().with_message("could not set the resolution"), IsEmpty()) << daemon.dump();
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return resolutions(mouse, from) == 1; })) << daemon.dump();
        mouse.simulator().release_held();
        ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again", n));
        settle(daemon, mouse);
    }
    EXPECT_THAT(daemon.log().with_message("could not set the resolution"), IsEmpty()) << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
}

// A chord a reload let go early marks its control: the release of that press runs nothing. A
// wake in between means that release never comes, and the next press clears the mark, so that
// its own release runs the new tap.
TEST(DaemonResend, APressAfterAWakeClearsTheMarkOfAChordAReloadLetGo) {
    DaemonHarness daemon("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    daemon.send(mouse, {held({Control::Forward})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; })) << daemon.dump();
    reload(daemon, "[bindings.forward]\ntap = { action = \"copy\" }\n", 1, false);
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); })) << daemon.dump();

    daemon.send(mouse, {reconnected()});
    ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again"));
    settle(daemon, mouse);
    daemon.send(mouse, {held({Control::Forward}), held({})});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().count(KEY_C, 1) == 1; })) << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_THAT(daemon.recorded().down(), IsEmpty());
}

}  // namespace
}  // namespace orveld::testing
