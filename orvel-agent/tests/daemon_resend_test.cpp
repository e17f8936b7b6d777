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
            ASSERT_TRUE(DaemonHarness::wait_until([&] {
                return std::ranges::count(daemon.recorded().keys(), std::pair<std::uint16_t, std::int32_t>{BTN_SIDE, 0}) == 1;
            })) << daemon.dump();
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
        ASSERT_TRUE(DaemonHarness::wait_until([&] {
            return std::ranges::count(daemon.recorded().keys(), std::pair<std::uint16_t, std::int32_t>{BTN_SIDE, 0}) ==
                   static_cast<std::ptrdiff_t>(n);
        })) << daemon.dump();
        std::this_thread::sleep_until(start + 1s);  // a pace, not a synchronisation
    }
    EXPECT_EQ(mouse.requests().size(), from) << daemon.dump();
    EXPECT_EQ(daemon.log().with_message(kGaveUp).size(), 1u);

    // A reload tries again, and so does the resend after it.
    mouse.simulator().clear_faults();
    reload(daemon, config, 1);
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return mouse.state([](auto& s) { return s.dpi; }) == 1600; }))
        << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
}

// After a silent spell the user steps a setting before the resend comes: the resend does not
// put the configured value back over the user's.
TEST(DaemonResend, AnActionThatSetsAMissedSettingTakesItOffTheResend) {
    struct Case {
        const char* name;
        std::string action;
        std::function<bool(Mouse&)> chosen;  // the user's value is in the mouse
    };
    const Case cases[] = {
        {"cycle_dpi", "cycle_dpi", [](Mouse& m) { return m.state([](auto& s) { return s.dpi == 1600; }); }},
        {"toggle_smartshift", "toggle_smartshift",
         [](Mouse& m) { return m.state([](auto& s) { return s.smartshift_mode == 1; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {
            const std::string bindings = "[bindings.forward]\ntap = { action = \"" + c.action + "\" }\n";
            DaemonHarness daemon("[device]\ndpi_presets = [1000, 1600]\nhaptic_intensity = 30\n" + bindings);
            daemon.set_periods(std::chrono::hours(1), 1s);
            Mouse& mouse = daemon.plug();
            daemon.start();
            wait_set_up(daemon, mouse);

            // Silent through a reload that changes the resolution, the wheel and the haptics.
            mouse.simulator().add_fault({.silent = true});
            std::size_t from = mouse.requests().size();
            reload(daemon,
                   "[device]\ndpi_presets = [900, 1600]\nsmartshift_threshold = 40\nhaptic_intensity = 40\n" + bindings,
                   1);
            // The reload's own ping and three of the resend unanswered: the next retry is 4 s away.
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return pings(mouse, from) >= 4; }, 60s)) << daemon.dump();
            mouse.simulator().clear_faults();
            from = mouse.requests().size();
            daemon.send(mouse, {held({Control::Forward}), held({})});
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return c.chosen(mouse); })) << daemon.dump();

            // The retry sends the rest, and leaves the user's choice alone.
            ASSERT_TRUE(daemon.wait_for(kAnswersAgain, 1, 60s));
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return mouse.state([](auto& s) { return s.haptic_intensity; }) == 40; }))
                << daemon.dump();
            settle(daemon, mouse);
            EXPECT_TRUE(c.chosen(mouse)) << daemon.dump();
            ASSERT_TRUE(daemon.stop().has_value());
        }();
    }
}

// The retries back off from the next tick by 1, 2, 4 s; once nothing is missed (here through a
// reload) the next miss starts from the beginning again.
TEST(DaemonResend, TheRetriesBackOffAndStartAgainOnceNothingIsMissed) {
    DaemonHarness daemon("[device]\nhaptic_intensity = 30\n");
    daemon.set_periods(std::chrono::hours(1), 1s);
    Mouse& mouse = daemon.plug();
    daemon.start();
    wait_set_up(daemon, mouse);

    // The instants of the next `n` pings, seen as the mouse receives them.
    const auto ping_times = [&](std::size_t n) {
        std::vector<Clock::time_point> times;
        std::size_t seen = pings(mouse);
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
    // Each gap near its pause, on the second's ticks; a loaded machine may stretch one, but by
    // less than the next pause.
    const auto expect_gaps = [&](const std::vector<double>& got, const std::vector<double>& wanted) {
        ASSERT_EQ(got.size(), wanted.size()) << daemon.dump();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_GT(got[i], wanted[i] - 0.5) << i << daemon.dump();
            EXPECT_LT(got[i], wanted[i] * 1.5 + 0.9) << i << daemon.dump();
        }
    };
    // A silent mouse through a reload: its own ping after the request that timed out, then
    // the resend's on the ticks.
    const auto silent_reload = [&](const std::string& config, std::size_t nth) {
        mouse.simulator().add_fault({.silent = true});
        const std::size_t from = mouse.requests().size();
        reload(daemon, config, nth);
        EXPECT_TRUE(DaemonHarness::wait_until([&] { return pings(mouse, from) >= 1; }, 60s)) << daemon.dump();
    };

    silent_reload("[device]\nhaptic_intensity = 40\n", 1);
    expect_gaps(gaps(ping_times(4)), {1, 2, 4});
    // The demonstration behind the request that timed out was cut off by the ping: never sent.
    for (const auto& warning : daemon.log().with_message("could not demonstrate the haptic strength"))
        EXPECT_EQ(*warning.find("error"), "not sent, as the mouse stopped answering");

    // The next retry is 8 s away; a reload makes up for everything first.
    mouse.simulator().clear_faults();
    reload(daemon, "[device]\nhaptic_intensity = 40\n", 2);
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return mouse.state([](auto& s) { return s.haptic_intensity; }) == 40; }))
        << daemon.dump();

    silent_reload("[device]\nhaptic_intensity = 50\n", 3);
    expect_gaps(gaps(ping_times(4)), {1, 2, 4});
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
    EXPECT_TRUE(DaemonHarness::wait_until([&] {
        return std::ranges::count(daemon.recorded().keys(), std::pair<std::uint16_t, std::int32_t>{KEY_C, 1}) == 1;
    })) << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_THAT(daemon.recorded().down(), IsEmpty());
}

}  // namespace
}  // namespace orveld::testing
